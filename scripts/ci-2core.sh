#!/usr/bin/env bash
# Runs .ci/run as CI would on a small machine, before landing a big change: in a fresh clone of
# this repository's HEAD (committed work only), pinned to two cores, with a cold compiler cache
# of its own. Prints the stage times at the end (scripts/test-all.sh).
# Usage: scripts/ci-2core.sh [FOLDER]   (default: a new folder under /tmp, kept for a look);
# CORES=2,3 picks two other cores (to leave 0 and 1 to another measurement).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
dir=${1:-$(mktemp -d /tmp/kr5-ci-2core.XXXXXX)}
if [ -e "$dir/src" ]; then echo "ci-2core: $dir/src is in the way" >&2; exit 2; fi
mkdir -p "$dir"
git clone -q "$repo" "$dir/src"
cores=${CORES:-0,1}
echo "ci-2core: $(git -C "$dir/src" log --oneline -1) in $dir/src, cores $cores"
cd "$dir/src"
start=$(date +%s)
rc=0
CCACHE_DIR="$dir/ccache" CMAKE_BUILD_PARALLEL_LEVEL=2 CTEST_PARALLEL_LEVEL=2 JOBS=2 CI=true \
  taskset -c "$cores" bash .ci/run </dev/null || rc=$?
echo "ci-2core: exit status $rc after $(( $(date +%s) - start )) s"
exit $rc
