#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh [build-dir] [extra cmake args...]
# KAVRI_BUILD_TARGET names one target to build instead of everything.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$here/build}"; shift || true
jobs="$(nproc)"
cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$jobs" ${KAVRI_BUILD_TARGET:+--target "$KAVRI_BUILD_TARGET"}
