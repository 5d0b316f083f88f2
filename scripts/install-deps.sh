#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, and only what is missing.
# Safe to run again: installed packages are left alone and apt is updated only when needed.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 pngcheck
  lrzsz
  gettext
  clang libclang-rt-14-dev
  libwxgtk3.2-dev libfontconfig-dev libpango1.0-dev libxml2-utils xvfb
  libepoxy-dev libgl1-mesa-dri libegl-dev libegl-mesa0 xauth mesa-utils
  fonts-noto-cjk fonts-noto-core fonts-noto-mono fonts-dejavu-core fonts-wqy-microhei
  fonts-cantarell fonts-thai-tlwg
  chromium
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else echo "install-deps: '$*' needs root; run this script as root or install sudo" >&2; exit 1
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node and npm from Debian for the checks that run under Node (the glTF validator of the design
# model, the MCAP reader of recordings, the WebSocket client of the browser server), then the
# packages pinned in twin/web's lock file.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: installing nodejs npm"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nodejs npm
fi
web="$(cd "$(dirname "$0")/.." && pwd)/twin/web"
if [ ! -f "$web/node_modules/.package-lock.json" ] || ! cmp -s "$web/package-lock.json" "$web/node_modules/.kr5-lock"; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.kr5-lock)
fi
