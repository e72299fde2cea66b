#!/usr/bin/env bash
# Registers Kavri for this user: its desktop entry, kavri.desktop (so that kavri:// links open
# the program given), and the window's icon in the hicolor theme, both under $XDG_DATA_HOME
# (~/.local/share); the entry becomes the handler of kavri:// links.
#   register-desktop.sh <kavri program> <icon.png>
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -ne 2 ]; then
  echo "usage: register-desktop.sh <kavri program> <icon.png>" >&2
  exit 2
fi
exe="$(realpath -e "$1")"
icon="$2"
template="$here/gui/desktop/kavri.desktop.in"

data="${XDG_DATA_HOME:-}"
case "$data" in /*) ;; *) data="$HOME/.local/share" ;; esac
apps="$data/applications"
icons="$data/icons/hicolor/64x64/apps"

# The Exec value: a path with a reserved character goes in double quotes with " ` $ \
# escaped, and the value's own escaping then doubles every backslash; % is written twice.
field="$exe"
case "$field" in
  *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]*)
    field="${field//\\/\\\\}"
    field="${field//\"/\\\"}"
    field="${field//\`/\\\`}"
    field="${field//\$/\\\$}"
    field="\"$field\""
    field="${field//\\/\\\\}"
    ;;
esac
field="${field//%/%%}"

mkdir -p "$apps" "$icons"
entry="$(cat "$template")"
entry="${entry//@KAVRI_EXEC@/"$field"}"
tmp="$apps/.kavri.desktop.$$"
printf '%s\n' "$entry" >"$tmp"
chmod 644 "$tmp"
mv -f "$tmp" "$apps/kavri.desktop"
install -m 644 "$icon" "$icons/kavri.png"

# The desktop's own caches, when their tools are there: the handler list and the default.
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default kavri.desktop x-scheme-handler/kavri || true
fi
echo "[register] kavri:// links open $exe ($apps/kavri.desktop)"
