#!/usr/bin/env bash
# Runs on an X server of its own: starts kavri on its settings overlay, chooses the light theme with a
# click through xdotool, waits until gui_settings.json holds it, stops kavri, starts it again
# and checks that it opens in the light theme; there the status bar's route element opens the
# connection window and Escape closes it. Prints what it saw as "key value" lines.
#   settings_restart_xvfb.sh KAVRI_EXE OUT_DIR CONFIG_ROOT
set -u
exe="$1"
out="$2"
cfg="$3"
mkdir -p "$out"

. "$(dirname "$0")/../../shell/tests/window_steps.sh"

theme_in_file() { grep -o '"theme": "[a-z]*"' "$cfg/gui_settings.json" 2>/dev/null | head -n1; }

start_kavri first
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
stop_kavri exit-first

start_kavri second
shot_until restarted 1000 600 "F3F6FB"
# The status bar's route element opens the connection window over a dimmed page; Escape
# closes it again.
xdotool windowfocus --sync "$wid"
xdotool mousemove --window "$wid" 61 "$(( HEIGHT - 10 ))" click 1
shot_until dimmed 1000 600 "F3F6FB" not
dim=$(pixel_at "$out/dimmed.png" 1000 600)
# The window itself over the dimmed page (an auto-sized window shows from its second frame).
shot_until connection 640 560 "$dim" not
xdotool key Escape
shot_until closed 1000 600 "F3F6FB"
stop_kavri exit-second
echo "final $(theme_in_file)"
