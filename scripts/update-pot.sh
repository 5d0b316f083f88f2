#!/usr/bin/env bash
# Regenerates the template of the program's own texts, twin/lang/kr5sim.pot, from the texts the
# sources pass to i18n_gettext and i18n_ngettext (and to the wrappers that end in them: the window's
# T and sm_text, and the audit log's audit_tr, audit_pad and audit_handwheel), and the browser
# view's (twin/web) to _ and ngettext, the browser page's labels (the elements of
# twin/web/index.html marked data-i18n), and the shipped examples' titles (context "example"). Run
# it after adding or changing such a text, then bring the packs up to date, e.g. msgmerge --update
# twin/lang/de.po twin/lang/kr5sim.pot.
# Usage: scripts/update-pot.sh [OUTPUT]   (default twin/lang/kr5sim.pot)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/twin/lang/kr5sim.pot}"
version="$(sed -n 's/^project(kr5sim VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"

cd "$root"
mapfile -t sources < <(find twin/core/src -name '*.cpp' -o -name '*.h' | LC_ALL=C sort)
tmp="$(mktemp "$out.XXXXXX")"
trap 'rm -f "$tmp" "$tmp.cpp" "$tmp.audit" "$tmp.ctx" "$tmp.js" "$tmp.html" "$tmp.ex"' EXIT

xgettext --language=C++ --from-code=UTF-8 --no-wrap --sort-by-file \
  --keyword= --keyword=i18n_gettext:1c,2 --keyword=i18n_gettext:2 \
  --keyword=i18n_ngettext:1c,2,3 --keyword=i18n_ngettext:2,3 --keyword=i18n_mark:1c,2 \
  --keyword=T:1c,2 --keyword=T:2 --keyword=sm_text:1c,2 --keyword=sm_text:2 \
  --add-comments=TRANSLATORS: \
  --package-name=kr5sim --package-version="$version" --msgid-bugs-address= \
  --output="$tmp.cpp" "${sources[@]}" 2> >(grep -v -e 'msgid-bugs-address' -e "'Makevars'" \
                                     -e 'MSGID_BUGS_ADDRESS' -e 'command line option' >&2)
# The audit log's wrappers look their format up in the context "audit", which they do not take as
# an argument: xgettext cannot give a keyword a fixed context, so they are read on their own and
# the context is put in after.
xgettext --language=C++ --from-code=UTF-8 --no-wrap --sort-by-file \
  --keyword= --keyword=audit_tr:7 --keyword=audit_pad:4 --keyword=audit_handwheel:4 \
  --add-comments=TRANSLATORS: --package-name=kr5sim --package-version="$version" \
  --output="$tmp.audit" "${sources[@]}" 2> >(grep -v -e 'msgid-bugs-address' >&2)
if [[ -f "$tmp.audit" ]]; then
  awk 'seen && /^msgid / { print "msgctxt \"audit\"" } /^msgid / { seen = 1 } { sub(/charset=CHARSET/, "charset=UTF-8"); print }' \
    "$tmp.audit" > "$tmp.ctx"
  mv "$tmp.ctx" "$tmp.audit"
else
  printf 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n' > "$tmp.audit"
fi
# The browser view's texts: _(text[, context]), ngettext(one, many, n[, context]) in twin/web.
xgettext --language=JavaScript --from-code=UTF-8 --no-wrap --sort-by-file \
  --keyword= --keyword=_:1 --keyword=_:1,2c --keyword=ngettext:1,2 --keyword=ngettext:1,2,4c \
  --add-comments=TRANSLATORS: --package-name=kr5sim --package-version="$version" \
  --output="$tmp.js" twin/web/*.js 2> >(grep -v -e 'msgid-bugs-address' >&2)
# The page's labels: the text of each element marked data-i18n (or the attribute's own value),
# with the context of data-i18n-ctx, as the page looks them up when the language changes.
python3 - "$tmp.html" <<'PY'
import html.parser, sys

def po(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'

class Labels(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open, self.found = None, []
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "data-i18n" in a:
            self.open = [a["data-i18n"] or "", a.get("data-i18n-ctx") or "", self.getpos()[0], ""]
    def handle_data(self, data):
        if self.open is not None:
            self.open[3] += data
    def handle_endtag(self, tag):
        if self.open is not None:
            text, ctx, line, inner = self.open
            self.found.append((text or inner.strip(), ctx, line))
            self.open = None

path = "twin/web/index.html"
p = Labels()
with open(path, encoding="utf-8") as f:
    p.feed(f.read())
where = {}
for text, ctx, line in p.found:
    if text:
        where.setdefault((ctx, text), []).append("%s:%d" % (path, line))
with open(sys.argv[1], "w", encoding="utf-8") as out:
    out.write('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n')
    for (ctx, text), refs in where.items():
        out.write("\n#: %s\n" % " ".join(refs))
        if ctx:
            out.write("msgctxt %s\n" % po(ctx))
        out.write("msgid %s\nmsgstr \"\"\n" % po(text))
PY
# The examples' titles, which the loader looks up in the context "example": index.json's and each
# example.json's "title", referenced by the files that hold them.
python3 - "$tmp.ex" <<'PY'
import glob, json, sys

def po(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'

where = {}
def add(title, path):
    if isinstance(title, str) and title:
        where.setdefault(title, [])
        if path not in where[title]:
            where[title].append(path)

with open("twin/examples/index.json", encoding="utf-8") as f:
    for e in json.load(f).get("examples", []):
        add(e.get("title"), "twin/examples/index.json")
for path in sorted(glob.glob("twin/examples/*/example.json")):
    with open(path, encoding="utf-8") as f:
        add(json.load(f).get("title"), path)
with open(sys.argv[1], "w", encoding="utf-8") as out:
    out.write('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n')
    for title in sorted(where, key=lambda t: (sorted(where[t])[0], t)):
        out.write("\n#: %s\nmsgctxt \"example\"\nmsgid %s\nmsgstr \"\"\n" % (" ".join(sorted(where[title])), po(title)))
PY
# An empty context is no context for our lookups, so it is left out before the four are joined.
sed -i '/^msgctxt ""$/d' "$tmp.cpp"
msgcat --no-wrap --use-first "$tmp.cpp" "$tmp.audit" "$tmp.js" "$tmp.html" "$tmp.ex" |
  # Our header: UTF-8, metric units, and no creation date, so the same sources give the same
  # file. An empty context is no context for our lookups, so it is left out.
  sed -e '/^"POT-Creation-Date: /d' \
      -e '/^msgctxt ""$/d' \
      -e '1s/.*/# Texts of kr5sim (Ferrowvale Studio) to translate./' \
      -e 's/charset=CHARSET/charset=UTF-8/' \
      -e 's/^"Content-Transfer-Encoding: 8bit\\n"$/&\n"X-KR5-Units: metric\\n"/' > "$tmp"
chmod 0644 "$tmp"
mv "$tmp" "$out"
rm -f "$tmp.cpp" "$tmp.audit" "$tmp.js" "$tmp.html" "$tmp.ex"
trap - EXIT
echo "$(grep -c '^msgid ' "$out" | awk '{print $1 - 1}') texts -> $out"
