#!/usr/bin/env bash
# Runs a command with DISPLAY set to an X server of its own (a 1600x1000x24 screen unless
# KAVRI_XVFB_SCREEN names another). The server chooses a free display number itself
# (-displayfd), so servers started side by side never race for one number, as xvfb-run's do
# when they look for a free one first. The command's exit status is the script's.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/kavri-xvfb.XXXXXX") || exit 1
mkfifo "$dir/display" || exit 1
Xvfb -displayfd 3 -screen 0 "${KAVRI_XVFB_SCREEN:-1600x1000x24}" -nolisten tcp -noreset \
  3>"$dir/display" </dev/null >"$dir/log" 2>&1 &
xpid=$!
cpid=""
stop() {
  kill "$xpid" 2>/dev/null
  wait "$xpid" 2>/dev/null
  rm -rf "$dir"
}
trap '[ -n "$cpid" ] && kill "$cpid" 2>/dev/null; stop; exit 143' TERM INT HUP
number=""
read -r -t 120 number <"$dir/display"
if [ -z "$number" ]; then
  echo "with_xvfb: Xvfb did not report a display:" >&2
  cat "$dir/log" >&2
  stop
  exit 1
fi
DISPLAY=":$number" "$@" &
cpid=$!
wait "$cpid"
rc=$?
stop
exit "$rc"
