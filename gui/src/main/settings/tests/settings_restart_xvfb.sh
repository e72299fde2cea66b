#!/usr/bin/env bash
# Runs inside xvfb-run: starts kavri on its settings overlay, chooses the light theme with a
# click through xdotool, waits until gui_settings.json holds it, stops kavri, starts it again
# and checks that it opens in the light theme; there the status bar's route element opens the
# connection window and Escape closes it. Prints what it saw as "key value" lines.
#   settings_restart_xvfb.sh KAVRI_EXE OUT_DIR CONFIG_ROOT
set -u
exe="$1"
out="$2"
cfg="$3"
mkdir -p "$out"

start() {  # name
  "$exe" > "$out/kavri-$1.log" 2>&1 &
  pid=$!
  wid=$(timeout 60 xdotool search --sync --onlyvisible --class kavri | head -n1)
  echo "window-$1 ${wid:-none}"
  [ -n "$wid" ] || { kill "$pid"; exit 0; }
  eval "$(xdotool getwindowgeometry --shell "$wid")"
}

# Screenshots until the pixel at (x, y) of the window has the colour wanted; each try is
# one screenshot, so a slow machine only takes longer.
shot_until() {  # name x y colour
  local name="$1" c=""
  for _ in $(seq 1 100); do
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    import -window root "$out/$name.png" 2>/dev/null || continue
    c=$(convert "$out/$name.png" -format "%[hex:p{$(( X + $2 )),$(( Y + $3 ))}]" info:)
    [ "$c" = "$4" ] && break
  done
  echo "$name $c"
}

# Screenshots until the pixel no longer has the colour given.
shot_until_not() {  # name x y colour
  local name="$1" c=""
  for _ in $(seq 1 100); do
    import -window root "$out/$name.png" 2>/dev/null || continue
    c=$(convert "$out/$name.png" -format "%[hex:p{$(( X + $2 )),$(( Y + $3 ))}]" info:)
    [ -n "$c" ] && [ "$c" != "$4" ] && break
  done
  echo "$name $c"
}

theme_in_file() { grep -o '"theme": "[a-z]*"' "$cfg/gui_settings.json" 2>/dev/null | head -n1; }

start first
shot_until first 1000 600 "202020"
xdotool windowfocus --sync "$wid"
# The "Light" option of the General section's theme row.
xdotool mousemove --window "$wid" 572 160 click 1
for _ in $(seq 1 300); do
  [ "$(theme_in_file)" = '"theme": "light"' ] && break
  sleep 0.1
done
echo "saved $(theme_in_file)"
shot_until changed 1000 600 "F3F6FB"
kill "$pid"
wait "$pid"
echo "exit-first $?"

start second
shot_until restarted 1000 600 "F3F6FB"
# The status bar's route element opens the connection window over a dimmed page; Escape
# closes it again.
xdotool windowfocus --sync "$wid"
xdotool mousemove --window "$wid" 61 "$(( HEIGHT - 10 ))" click 1
shot_until_not dimmed 1000 600 "F3F6FB"
dim=$(convert "$out/dimmed.png" -format "%[hex:p{$(( X + 1000 )),$(( Y + 600 ))}]" info:)
# The window itself over the dimmed page (an auto-sized window shows from its second frame).
shot_until_not connection 640 560 "$dim"
xdotool key Escape
shot_until closed 1000 600 "F3F6FB"
kill "$pid"
wait "$pid"
echo "exit-second $?"
echo "final $(theme_in_file)"
