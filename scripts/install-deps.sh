#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, and only what is missing.
# Safe to run again: installed packages are left alone and apt is updated only when needed.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config ccache lld
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  python3 pngcheck admesh python3-ezdxf inkscape csvkit libreoffice-calc-nogui
  lrzsz socat jq
  gettext
  clang libclang-rt-14-dev
  libwxgtk3.2-dev libfontconfig-dev libpango1.0-dev libxml2-utils xvfb openbox libgtk-3-dev xdotool x11-xkb-utils
  libepoxy-dev libgl1-mesa-dri libegl-dev libegl-mesa0 xauth mesa-utils
  fonts-noto-cjk fonts-noto-core fonts-noto-mono fonts-dejavu-core fonts-wqy-microhei
  fonts-cantarell fonts-thai-tlwg
  dpkg-dev debian-archive-keyring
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

# Dear ImGui 1.92 is not in Debian 12: the source package of Debian unstable, fetched with
# apt-get source under an apt configuration of our own in build/deps (its own sources.list,
# lists and cache; the system's are neither read nor changed). No root needed. The build
# compiles its core files; nothing of it is committed.
root="$(cd "$(dirname "$0")/.." && pwd)"
deps="$root/build/deps"
if [ ! -f "$deps/imgui/imgui.h" ]; then
  apt_dir="$deps/apt"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
    "$apt_dir/preferences.d"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian unstable main" \
    >"$apt_dir/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
            -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
            -o "Dir::Etc::Preferences=$apt_dir/preferences"
            -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
            -o "Dir::State::Lists=$apt_dir/lists"
            -o "Dir::Cache=$apt_dir/cache"
            -o "Debug::NoLocking=1"
            -o "APT::Sandbox::User=$(id -un)")
  echo "install-deps: fetching the imgui source package of Debian unstable into $deps"
  apt-get "${apt_opts[@]}" update -q >/dev/null
  rm -rf "$deps/fetch"
  mkdir -p "$deps/fetch"
  (cd "$deps/fetch" && apt-get "${apt_opts[@]}" source -q imgui >/dev/null)
  src=$(find "$deps/fetch" -mindepth 1 -maxdepth 1 -type d -name 'imgui-*' | head -n 1)
  if [ -z "$src" ] || [ ! -f "$src/imgui.h" ]; then
    echo "install-deps: the imgui source package did not unpack into $deps/fetch" >&2; exit 1
  fi
  version=$(sed -n 's/^#define IMGUI_VERSION[[:space:]]*"\([^"]*\)".*/\1/p' "$src/imgui.h")
  case "$version" in
    1.92|1.92.*) ;;
    *) echo "install-deps: Debian unstable's imgui source package is version ${version:-unknown};" \
            "the build needs 1.92.x (point $apt_dir/sources.list at a Debian snapshot that has it)" >&2
       exit 1 ;;
  esac
  rm -rf "$deps/imgui"
  mv "$src" "$deps/imgui"
  rm -rf "$deps/fetch"
  echo "install-deps: imgui $version in $deps/imgui"
fi
