#!/bin/sh
# `kr5sim --cam-selftest` as CI runs it: the temporary folder and the state folder in a fresh
# folder; one line a row in the run's order, then the summary, whose counts and exit code agree
# with the lines; the failing rows exactly those of the list (selftest_unbuilt.txt), both ways;
# and nothing left in the temporary folder afterwards.
# Usage: selftest_run.sh KR5SIM LIST [SANITIZERS]. With SANITIZERS true (the sanitizer build, far
# slower) rows 13, 87 and 89 may fail on their time budgets alone.
set -u
exe=$1
list=$2
case ${3:-0} in 1 | ON | on | TRUE | true) san=1 ;; *) san=0 ;; esac
# The sanitizer build's own program takes many minutes over the 3D rows; the run judges the
# CAM's results, so the optimised program of the same tree runs it when the test run names one
# (KR5_CUT_TWIN, as for the cut checks), with its time budgets.
if [ "$san" = 1 ] && [ -n "${KR5_CUT_TWIN:-}" ] && [ -x "${KR5_CUT_TWIN:-}" ]; then
    exe=$KR5_CUT_TWIN
    san=0
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/kr5-selftest-XXXXXX") || exit 1
trap 'rm -rf "$root"' EXIT
mkdir "$root/tmp" "$root/state"
TMPDIR=$root/tmp FERROWVALE_STATE_DIR=$root/state FERROWVALE_LANG=en "$exe" --cam-selftest >"$root/out" 2>"$root/err"
code=$?

awk -v code="$code" -v san="$san" -v list="$list" '
# Whether a failed row failed on its time budget alone: all else its detail says is as it passes.
function timed(row, line,    at, w) {
    if (row == 13 && match(line, /: 6 placed in [0-9.]+ s; overlap [^ ]+ mm2, -?[0-9.]+ mm out$/)) {
        split(substr(line, RSTART), w, " ")
        return w[8] + 0 < 1e-6 && w[10] + 0 <= 0.001
    }
    if (row == 87) return line ~ / - 20000 paths, [0-9.]+ s$/
    if (row == 89) return index(line, "repeated in arrays") > 0 && line ~ / - [0-9.]+ s$/
    return 0
}
BEGIN {
    rows = 121
    while ((getline entry < list) > 0) {
        if (entry ~ /^#/ || entry ~ /^[ \t]*$/) continue
        n = entry
        sub(/ .*/, "", n)
        if (n !~ /^[0-9]+$/ || n + 0 < 1 || n + 0 > rows) {
            printf "cam_selftest: the list has a line that names no row: %s\n", entry
            bad = 1
            continue
        }
        name = substr(entry, length(n) + 2)
        at = index(name, " | issue ")
        if (at) name = substr(name, 1, at - 1)
        listed[n + 0] = name
    }
}
NR <= rows {
    word = substr($0, 1, 5)
    if (word != "ok   " && word != "FAIL ") {
        printf "cam_selftest: line %d is not a check: %s\n", NR, $0
        bad = 1
        next
    }
    if (word == "ok   ") held++
    else failed++
    if (NR in listed) {
        if (index(substr($0, 6), listed[NR]) != 1) {
            printf "cam_selftest: row %d is not the listed check %s:\n  %s\n", NR, listed[NR], $0
            bad = 1
        } else if (word == "ok   ") {
            printf "cam_selftest: row %d holds now; delete it from the list:\n  %s\n", NR, $0
            bad = 1
        }
    } else if (word == "FAIL ") {
        if (san && timed(NR, $0)) {
            printf "cam_selftest: row %d over its time budget under the sanitizers:\n  %s\n", NR, $0
            next
        }
        printf "cam_selftest: row %d fails:\n  %s\n", NR, $0
        bad = 1
    }
    next
}
NR == rows + 1 { summary = $0; next }
{
    printf "cam_selftest: line %d after the summary: %s\n", NR, $0
    bad = 1
}
END {
    if (NR < rows + 1) {
        printf "cam_selftest: %d lines; want %d checks and the summary\n", NR, rows
        bad = 1
    }
    want = sprintf("{\"passed\":%d,\"failed\":%d}", held, failed)
    if (summary != want) {
        printf "cam_selftest: the summary is %s; the lines say %s\n", summary, want
        bad = 1
    }
    if (code != (failed > 0 ? 1 : 0)) {
        printf "cam_selftest: exit code %d with %d failed\n", code, failed
        bad = 1
    }
    if (!bad) printf "cam_selftest: %d rows, %d held, %d failing as listed or timed\n", rows, held, failed
    exit bad
}' "$root/out"
rc=$?

left=$(ls -A "$root/tmp")
if [ -n "$left" ]; then
    echo "cam_selftest: left in the temporary folder:" $left
    rc=1
fi
if [ "$rc" != 0 ] && [ -s "$root/err" ]; then
    echo "cam_selftest: standard error:"
    head -c 4000 "$root/err"
fi
exit "$rc"
