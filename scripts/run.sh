#!/usr/bin/env bash
# Installs what is missing, builds, and starts Kavri. Extra arguments are passed to the program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" "$here/build" -DKAVRI_TESTS=OFF -DKAVRI_BENCH=OFF
exec "$here/build/gui/kavri" "$@"
