#!/usr/bin/env bash
# Runs on an X server of its own: starts kavri, waits for its window, takes screenshots while typing
# shortcuts into it through xdotool, and prints what it saw as "key value" lines.
#   kavri_xvfb.sh KAVRI_EXE OUT_DIR
set -u
exe="$1"
out="$2"
mkdir -p "$out"

. "$(dirname "$0")/window_steps.sh"

start_kavri
echo "opened ${X}x${Y}"

# Until the title row differs from (or again equals) a reference screenshot. The keys are
# typed again before every try: keys that reach the window before it has taken the keyboard
# focus are lost, and each of these shortcuts does the same when typed twice.
shot_title_until() {  # name reference differ|same keys
  local name="$1" ref="$2" mode="$3" keys="$4" d=""
  for _ in $(seq 1 100); do
    xdotool key $keys
    import -window root "$out/$name.png" 2>/dev/null || continue
    # Only the title's own box: the lines below it change as the pages fill in.
    d=$(compare -metric AE -crop "220x40+$(( X + 220 ))+$(( Y + 20 ))" "$out/$name.png" "$out/$ref.png" null: 2>&1 || true)
    if [ "$mode" = differ ] && [ "$d" != "0" ]; then break; fi
    if [ "$mode" = same ] && [ "$d" = "0" ]; then break; fi
  done
  echo "$name-diff $d"
}

shot_until first 700 500 "202020"
# The first frame may have moved the window to fit the screen.
eval "$(xdotool getwindowgeometry --shell "$wid")"
# No window manager runs under Xvfb: give the window the keyboard, then type through XTEST.
xdotool windowfocus --sync "$wid"
xdotool mousemove --window "$wid" 700 500
shot_title_until settings first differ ctrl+comma
shot_title_until closed settings differ Escape
eval "$(xdotool getwindowgeometry --shell "$wid")"
echo "size ${WIDTH}x${HEIGHT}"
echo "origin ${X}x${Y}"

stop_kavri exit
