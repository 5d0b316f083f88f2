#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, and only what is missing.
# Safe to run again: installed packages are left alone and apt is updated only when needed.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config ccache lld libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  python3 python3-pil pngcheck admesh openscad assimp-utils python3-ezdxf python3-shapely inkscape csvkit libreoffice-calc-nogui
  lrzsz socat jq poppler-utils
  gettext
  clang libclang-rt-14-dev
  libwxgtk3.2-dev libfontconfig-dev libpango1.0-dev libxml2-utils xvfb openbox libgtk-3-dev xdotool x11-xkb-utils
  xclip xdg-utils locales-all
  libepoxy-dev libgl1-mesa-dri libegl-dev libegl-mesa0 xauth mesa-utils
  fonts-noto-cjk fonts-noto-core fonts-noto-mono fonts-dejavu-core fonts-wqy-microhei
  fonts-cantarell fonts-thai-tlwg fonts-liberation fonts-wqy-zenhei
  libstb-dev hershey-fonts-data python3-fonttools
  dpkg-dev debian-archive-keyring
  chromium
  qpdf poppler-data
  netpbm
  tidy python3-html5lib
  libcurl4 openssl ca-certificates
  gnome-keyring dbus-bin libsecret-1-0 libsecret-tools
  libarchive-tools p7zip-full unzip curl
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

# Sources that Debian 12 lacks come from the source packages of Debian unstable, fetched with
# apt-get source under an apt configuration of our own in build/deps (its own sources.list,
# lists and cache; the system's are neither read nor changed). No root needed. The build
# compiles them; nothing of them is committed.
root="$(cd "$(dirname "$0")/.." && pwd)"
deps="$root/build/deps"
apt_dir="$deps/apt"
apt_updated=0
# Sets apt_opts for apt-get under our own configuration and updates its lists once.
unstable_apt() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
    "$apt_dir/preferences.d"
  printf 'deb%s [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian unstable main\n' \
    -src "" >"$apt_dir/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
            -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
            -o "Dir::Etc::Preferences=$apt_dir/preferences"
            -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
            -o "Dir::State::Lists=$apt_dir/lists"
            -o "Dir::Cache=$apt_dir/cache"
            -o "Debug::NoLocking=1"
            -o "APT::Sandbox::User=$(id -un)")
  if [ "$apt_updated" -eq 0 ]; then
    apt-get "${apt_opts[@]}" update -q >/dev/null
    apt_updated=1
  fi
  rm -rf "$deps/fetch"
  mkdir -p "$deps/fetch"
}
# Unpacks source package $1 into $deps/fetch and prints the folder it made (none on failure).
unstable_source() {
  echo "install-deps: fetching the $1 source package of Debian unstable into $deps" >&2
  (cd "$deps/fetch" && apt-get "${apt_opts[@]}" source -q "$1" >/dev/null) || true
  find "$deps/fetch" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1
}

# Dear ImGui 1.92.
if [ ! -f "$deps/imgui/imgui.h" ]; then
  unstable_apt
  src=$(unstable_source imgui)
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

# Clipper2 2.0 with Z values on its points (the polygon booleans of the CAM's regions): Debian 12
# has no C++ Clipper2. The build compiles the source package into a static library of its own.
# When the mirror has only the binary packages of it, their headers and Z library serve instead
# (build/deps/clipper2/usr); that library was built against a newer libstdc++ whose iostream
# start-up marker it names without using it, so that one version need is made weak.
c2="$deps/clipper2"
if [ ! -f "$c2/CPP/Clipper2Lib/include/clipper2/clipper.h" ] && [ ! -f "$c2/usr/include/clipper2/clipper.h" ]; then
  unstable_apt
  src=$(unstable_source clipper2)
  if [ -n "$src" ] && [ -f "$src/CPP/Clipper2Lib/include/clipper2/clipper.h" ]; then
    header="$src/CPP/Clipper2Lib/include/clipper2/clipper.version.h"
  else
    echo "install-deps: no clipper2 sources on the mirror; taking its binary packages" >&2
    (cd "$deps/fetch" && apt-get "${apt_opts[@]}" download -q libclipper2-dev libclipper2z2 >/dev/null) || true
    src="$deps/fetch/unpacked"
    for deb in "$deps"/fetch/libclipper2*.deb; do
      [ -f "$deb" ] && dpkg-deb -x "$deb" "$src"
    done
    header="$src/usr/include/clipper2/clipper.version.h"
  fi
  if [ ! -f "$header" ]; then
    echo "install-deps: neither the clipper2 source package nor its binary packages could be fetched" \
         "from Debian unstable" >&2; exit 1
  fi
  version=$(sed -n 's/.*CLIPPER2_VERSION[[:space:]]*=[[:space:]]*"\([^"]*\)".*/\1/p' "$header")
  case "$version" in
    2.0|2.0.*) ;;
    *) echo "install-deps: Debian unstable's clipper2 is version ${version:-unknown};" \
            "the build needs 2.0.x (point $apt_dir/sources.list at a Debian snapshot that has it)" >&2
       exit 1 ;;
  esac
  if [ -d "$src/usr" ]; then
    lib=$(find "$src/usr/lib" -name 'libClipper2Z.so.2.*' | head -n 1)
    [ -n "$lib" ] || { echo "install-deps: the clipper2 binary packages hold no Z library" >&2; exit 1; }
    mkdir -p "$src/usr/z"
    cp "$lib" "$src/usr/z/libClipper2Z.so.2"
    python3 "$root/scripts/weak_version_need.py" "$src/usr/z/libClipper2Z.so.2" _ZSt21ios_base_library_initv
    rm -rf "$c2"
    mkdir -p "$c2"
    mv "$src/usr" "$c2/usr"
  else
    rm -rf "$c2"
    mv "$src" "$c2"
  fi
  rm -rf "$deps/fetch"
  echo "install-deps: clipper2 $version in $c2"
fi

# The PNG test images of Debian 12's libpng source package (contrib/pngsuite and
# contrib/testpngs), which the picture viewer's reader is compared on against Pillow and netpbm.
# Fetched like the unstable sources above, under an apt configuration of our own for Debian 12.
if [ ! -d "$deps/pngsuite/pngsuite" ] || [ ! -d "$deps/pngsuite/testpngs" ]; then
  png_apt="$deps/apt-bookworm"
  mkdir -p "$png_apt/sources.list.d" "$png_apt/lists/partial" "$png_apt/cache/archives/partial" \
    "$png_apt/preferences.d" "$deps/fetch-png"
  echo 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main' \
    >"$png_apt/sources.list"
  png_opts=(-o "Dir::Etc::SourceList=$png_apt/sources.list" -o "Dir::Etc::SourceParts=$png_apt/sources.list.d"
            -o "Dir::Etc::Preferences=$png_apt/preferences" -o "Dir::Etc::PreferencesParts=$png_apt/preferences.d"
            -o "Dir::State::Lists=$png_apt/lists" -o "Dir::Cache=$png_apt/cache"
            -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)")
  echo "install-deps: fetching the libpng1.6 source package of Debian 12 into $deps" >&2
  apt-get "${png_opts[@]}" update -q >/dev/null
  (cd "$deps/fetch-png" && apt-get "${png_opts[@]}" source -q libpng1.6 >/dev/null) || true
  src=$(find "$deps/fetch-png" -mindepth 1 -maxdepth 1 -type d -name 'libpng1.6-*' | head -n 1)
  if [ -z "$src" ] || [ ! -d "$src/contrib/pngsuite" ] || [ ! -d "$src/contrib/testpngs" ]; then
    echo "install-deps: the libpng1.6 source package did not unpack into $deps/fetch-png" >&2; exit 1
  fi
  rm -rf "$deps/pngsuite"
  mkdir -p "$deps/pngsuite"
  mv "$src/contrib/pngsuite" "$src/contrib/testpngs" "$deps/pngsuite/"
  rm -rf "$deps/fetch-png"
  echo "install-deps: the PNG test images in $deps/pngsuite"
fi
