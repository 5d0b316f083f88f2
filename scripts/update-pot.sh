#!/usr/bin/env bash
# Regenerates the template of the program's own texts, twin/lang/kr5sim.pot, from the texts the
# sources pass to i18n_gettext and i18n_ngettext, and the browser view's (twin/web) to _ and ngettext. Run it after adding or changing such a text,
# then bring the packs up to date, e.g. msgmerge --update twin/lang/de.po twin/lang/kr5sim.pot.
# Usage: scripts/update-pot.sh [OUTPUT]   (default twin/lang/kr5sim.pot)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/twin/lang/kr5sim.pot}"
version="$(sed -n 's/^project(kr5sim VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"

cd "$root"
mapfile -t sources < <(find twin/core/src -name '*.cpp' -o -name '*.h' | LC_ALL=C sort)
tmp="$(mktemp "$out.XXXXXX")"
trap 'rm -f "$tmp" "$tmp.cpp" "$tmp.js"' EXIT

xgettext --language=C++ --from-code=UTF-8 --no-wrap --sort-by-file \
  --keyword= --keyword=i18n_gettext:1c,2 --keyword=i18n_gettext:2 \
  --keyword=i18n_ngettext:1c,2,3 --keyword=i18n_ngettext:2,3 --keyword=i18n_mark:1c,2 \
  --add-comments=TRANSLATORS: \
  --package-name=kr5sim --package-version="$version" --msgid-bugs-address= \
  --output="$tmp.cpp" "${sources[@]}" 2> >(grep -v -e 'msgid-bugs-address' -e "'Makevars'" \
                                     -e 'MSGID_BUGS_ADDRESS' -e 'command line option' >&2)
# The browser view's texts: _(text[, context]), ngettext(one, many, n[, context]) in twin/web.
xgettext --language=JavaScript --from-code=UTF-8 --no-wrap --sort-by-file \
  --keyword= --keyword=_:1 --keyword=_:1,2c --keyword=ngettext:1,2 --keyword=ngettext:1,2,4c \
  --add-comments=TRANSLATORS: --package-name=kr5sim --package-version="$version" \
  --output="$tmp.js" twin/web/*.js 2> >(grep -v -e 'msgid-bugs-address' >&2)
# An empty context is no context for our lookups, so it is left out before the two are joined.
sed -i '/^msgctxt ""$/d' "$tmp.cpp"
msgcat --no-wrap --use-first "$tmp.cpp" "$tmp.js" |
  # Our header: UTF-8, metric units, and no creation date, so the same sources give the same
  # file. An empty context is no context for our lookups, so it is left out.
  sed -e '/^"POT-Creation-Date: /d' \
      -e '/^msgctxt ""$/d' \
      -e '1s/.*/# Texts of kr5sim (Ferrowvale Studio) to translate./' \
      -e 's/charset=CHARSET/charset=UTF-8/' \
      -e 's/^"Content-Transfer-Encoding: 8bit\\n"$/&\n"X-KR5-Units: metric\\n"/' > "$tmp"
chmod 0644 "$tmp"
mv "$tmp" "$out"
rm -f "$tmp.cpp" "$tmp.js"
trap - EXIT
echo "$(grep -c '^msgid ' "$out" | awk '{print $1 - 1}') texts -> $out"
