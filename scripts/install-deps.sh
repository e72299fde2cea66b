#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test servers need.
# Idempotent: packages already present are skipped; apt-get update runs at most once.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  clang clang-16 libclang-rt-16-dev
  libboost1.81-dev
  libgnutls28-dev libssl-dev libsodium-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libcurl4-openssl-dev libexpat1-dev
  nlohmann-json3-dev libzstd-dev liblz4-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libimgui-dev libsdl2-dev libstb-dev libwebp-dev libpng-dev libjpeg62-turbo-dev zlib1g-dev libfreetype-dev libfontconfig-dev libicu-dev
  libsdbus-c++-dev libsecret-1-dev
  fonts-dejavu-core fontconfig
  curl rclone s3cmd b3sum coturn iproute2 nftables dbus dbus-x11 gnome-keyring libsecret-tools python3-dbusmock strace libvips-tools
  xvfb xauth imagemagick libgl1-mesa-dri libegl-mesa0 xdotool weston libx11-dev unzip
  xdg-utils desktop-file-utils

)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm come with the machine image when not from Debian; add Debian's only where missing.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "[install] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The object-store tests use moto's threaded server from the machine's python (moto 5.2.1 with
# its server extras); without it they skip and say so.
if ! python3 -c 'from moto.server import ThreadedMotoServer' >/dev/null 2>&1; then
  echo "[install] moto (python) is missing: the moto object-store tests will skip"
fi

# coturn's package enables a system service; tests start their own instances.
if command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now coturn >/dev/null 2>&1 || true
fi

# npm test servers live in a folder git ignores.
if [ -f "$here/tests/support/npm/package.json" ]; then
  if [ ! -d "$here/tests/support/npm/node_modules" ] || \
     [ "$here/tests/support/npm/package.json" -nt "$here/tests/support/npm/node_modules" ]; then
    echo "[install] npm test servers"
    # Without the registry the tests that need these servers skip; the rest still runs.
    (cd "$here/tests/support/npm" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules) ||
      echo "[install] npm test servers could not be installed; the tests that need them will skip"
  fi
fi
