#!/usr/bin/env bash
# Usage: scripts/seed-test-costs.sh COSTS BUILD
# Gives ctest in BUILD the tests' times in COSTS (scripts/test-costs/, "name seconds" lines) when
# it has no record of its own, as in a fresh clone: ctest would otherwise start the tests in the
# order they are declared, and on two cores a long one started last is waited for alone.
set -euo pipefail
record=$2/Testing/Temporary/CTestCostData.txt
[ -s "$record" ] && exit 0
mkdir -p "$(dirname "$record")"
# ctest's own format: name, number of runs, average seconds.
awk '!/^#/ && NF == 2 { print $1, 1, $2 }' "$1" >"$record"
