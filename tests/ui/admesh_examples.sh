#!/bin/sh
# Every shipped part mesh, read by admesh: one part, and nothing it had to fix.
set -u
command -v admesh >/dev/null 2>&1 || { echo "admesh is not installed (scripts/install-deps.sh)" >&2; exit 77; }
examples=$1
status=0
count=0
for stl in "$examples"/*/*_part.stl; do
  [ -e "$stl" ] || continue
  count=$((count + 1))
  out=$(admesh "$stl" 2>&1) || { echo "$stl: admesh failed" >&2; status=1; continue; }
  echo "$out" | grep -Eq 'Number of parts +: +1( |$)' || { echo "$stl: not one part" >&2; status=1; }
  for what in 'Degenerate facets' 'Edges fixed' 'Facets removed' 'Facets added' 'Facets reversed' \
              'Backwards edges' 'Normals fixed'; do
    echo "$out" | grep -Eq "$what +: +0( |$)" || { echo "$stl: $(echo "$out" | grep "$what")" >&2; status=1; }
  done
done
[ "$count" -gt 0 ] || { echo "no part meshes under $examples" >&2; exit 1; }
echo "$count part meshes checked"
exit $status
