#!/usr/bin/env bash
# Installs what is missing, builds, and starts Kavri. Extra arguments are passed to the program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
# A tree of its own: the test tree (build/) keeps its tests, whichever script ran first.
bash "$here/scripts/build.sh" "$here/build-run" -DKAVRI_TESTS=OFF -DKAVRI_BENCH=OFF
# kavri:// links open this program: its desktop entry and icon for the user.
bash "$here/scripts/register-desktop.sh" "$here/build-run/gui/kavri" "$here/build-run/gui/kavri.png" ||
  echo "[run] the desktop entry for kavri:// links could not be registered" >&2
exec "$here/build-run/gui/kavri" "$@"
