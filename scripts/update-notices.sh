#!/usr/bin/env bash
# Regenerates twin/notices: parts.json and one <id>.txt licence text per outside part that this
# build really links or ships. Versions come from the installed Debian packages (dpkg-query),
# the fetched sources in build/deps (Dear ImGui, Clipper2) and twin/web's lock file (three.js);
# licence texts from each package's copyright file or the source's own licence.
# Usage: scripts/update-notices.sh [BUILD_DIR]   (default build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
deps="${1:-$root/build}/deps"
out="$root/twin/notices"
mkdir -p "$out"

# The upstream part of a Debian version: no epoch, no Debian revision, no +dfsg or ~ suffix.
upstream() { sed -e 's/^[0-9]*://' -e 's/-[^-]*$//' -e 's/[+~].*$//' -e 's/[.]dfsg.*$//' <<<"$1"; }
pkg_version() { upstream "$(dpkg-query -W -f '${Version}' "$1")"; }

entries=()
# id, name, version, what, url, licence, licence text file
add() {
  local id="$1" text="$7"
  [ -r "$text" ] || { echo "update-notices: no licence text for $id at $text" >&2; exit 1; }
  cp "$text" "$out/$id.txt.tmp" && mv "$out/$id.txt.tmp" "$out/$id.txt"
  entries+=("$(jq -cn --arg id "$id" --arg name "$2" --arg version "$3" --arg what "$4" --arg url "$5" \
    --arg licence "$6" '{id:$id,name:$name,version:$version,what:$what,url:$url,licence:$licence,text:($id+".txt")}')")
}
doc() { echo "/usr/share/doc/$1/copyright"; }

add wxwidgets wxWidgets "$(pkg_version libwxgtk3.2-dev)" "the windows, menus and native controls of the interface" \
  https://www.wxwidgets.org "the wxWindows Library Licence 3.1" "$(doc libwxgtk3.2-dev)"
add libpng libpng "$(pkg_version libpng-dev)" "reads and writes PNG pictures" http://www.libpng.org/pub/png/libpng.html \
  "the PNG Reference Library License version 2" "$(doc libpng-dev)"
add libjpeg "The IJG JPEG library (libjpeg-turbo)" "$(pkg_version libjpeg62-turbo-dev)" "reads and writes JPEG pictures" \
  https://libjpeg-turbo.org "the IJG licence and BSD 3-Clause" "$(doc libjpeg62-turbo-dev)"
add libtiff LibTIFF "$(pkg_version libtiff-dev)" "reads and writes TIFF pictures" https://libtiff.gitlab.io/libtiff/ \
  "the LibTIFF licence" "$(doc libtiff-dev)"
add libwebp libwebp "$(pkg_version libwebp-dev)" "reads and writes WebP pictures" https://chromium.googlesource.com/webm/libwebp \
  "BSD 3-Clause, with Google's patent grant" "$(doc libwebp-dev)"
add zlib zlib "$(pkg_version zlib1g-dev)" "compression in pictures and archives" https://zlib.net "the zlib licence" \
  "$(doc zlib1g-dev)"
add expat Expat "$(pkg_version libexpat1-dev)" "reads XML" https://libexpat.github.io MIT "$(doc libexpat1-dev)"
add dear-imgui "Dear ImGui" "$(sed -n 's/^#define IMGUI_VERSION[[:space:]]*"\([^"]*\)".*/\1/p' "$deps/imgui/imgui.h")" \
  "the 3D view's overlays: its keys and readings drawn over the view" https://github.com/ocornut/imgui MIT \
  "$deps/imgui/LICENSE.txt"
add three-js three.js "$(jq -r '.packages["node_modules/three"].version // empty' "$root/twin/web/package-lock.json")" \
  "the web view's 3D" https://threejs.org MIT "$root/twin/web/node_modules/three/LICENSE"
add clipper2 Clipper2 "$(sed -n 's/.*CLIPPER2_VERSION[[:space:]]*=[[:space:]]*"\([^"]*\)".*/\1/p' \
  "$deps"/clipper2/usr/include/clipper2/clipper.version.h "$deps"/clipper2/CPP/Clipper2Lib/include/clipper2/clipper.version.h 2>/dev/null | head -1)" \
  "the CAM engine's 2D geometry: boolean operations on polygons" https://github.com/AngusJohnson/Clipper2 \
  "the Boost Software License 1.0" "$(ls "$deps"/clipper2/usr/share/doc/libclipper2-dev/copyright "$deps"/clipper2/LICENSE 2>/dev/null | head -1)"
add hershey "The Hershey fonts" "" "the single-stroke lettering for engraving" https://packages.debian.org/hershey-fonts-data \
  "for any use, with the acknowledgements below" "$(doc hershey-fonts-data)"
add boost-polygon Boost.Polygon "$(pkg_version libboost-dev)" "its Voronoi diagram: the CAM engine's medial axis for V-carving" \
  https://www.boost.org/libs/polygon "the Boost Software License 1.0" "$(doc libboost-dev)"
add stb-truetype stb_truetype "$(sed -n 's/^\/\/ stb_truetype.h - v\([0-9.]*\).*/\1/p' /usr/include/stb/stb_truetype.h)" \
  "reads fonts for outline lettering" https://github.com/nothings/stb "MIT, or public domain" "$(doc libstb-dev)"
add noto-sans "Noto Sans" "" "the outline font that comes with the program" https://notofonts.github.io \
  "the SIL Open Font License 1.1" "$(doc fonts-noto-core)"
add gcc-runtime "the GNU C++ runtime (libstdc++ and libgcc)" "$(pkg_version libstdc++6 | cut -d. -f1)" "the compiler's runtime" \
  https://gcc.gnu.org "the GNU GPL version 3 with the GCC Runtime Library Exception 3.1" "$(doc libstdc++6)"

printf '%s\n' "${entries[@]}" | jq -s '{parts: .}' > "$out/parts.json.tmp"
mv "$out/parts.json.tmp" "$out/parts.json"
echo "update-notices: ${#entries[@]} parts in $out"
