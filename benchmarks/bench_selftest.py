#!/usr/bin/env python3
"""The whole CAM self-test (kr5sim --cam-selftest) timed check by check.

Usage: benchmarks/bench_selftest.py BUILD_DIR (the optimised build)
Each check's time is the wall time from the line before it to its own line, as the lines arrive;
a test function that prints several checks counts its work to the first of them, and row 1 the
program's start. Prints the ten slowest rows, the rows with budgets of their own and the total.
The targets: the whole run under 5 % of CI's 90 minutes (270 s), row 13 under 30 s, row 87 under
5 s, row 89 under 1 s, the nesting group (rows 8 to 14, 54 and 55) under 2 % of CI's time
(108 s). Exits 1 when one is missed.
"""
import os
import subprocess
import sys
import tempfile
import time

BUDGET_TOTAL = 0.05 * 90 * 60
BUDGETS = {13: 30.0, 87: 5.0, 89: 1.0}
# Check groups with a budget of their own: their rows and seconds.
GROUPS = {"nesting": ((8, 9, 10, 11, 12, 13, 14, 54, 55), 0.02 * 90 * 60)}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    exe = os.path.join(sys.argv[1], "kr5sim")
    with tempfile.TemporaryDirectory(prefix="kr5-bench-selftest-") as root:
        env = dict(os.environ, TMPDIR=root, FERROWVALE_STATE_DIR=os.path.join(root, "state"), FERROWVALE_LANG="en")
        os.mkdir(os.path.join(root, "state"))
        rows = []
        start = last = time.monotonic()
        with subprocess.Popen([exe, "--cam-selftest"], stdout=subprocess.PIPE, env=env, text=True) as p:
            for line in p.stdout:
                now = time.monotonic()
                if line.startswith(("ok   ", "FAIL ")):
                    rows.append((now - last, len(rows) + 1, line.rstrip("\n")))
                last = now
        total = time.monotonic() - start
    print("cam self-test: the ten slowest rows")
    for secs, row, line in sorted(rows, reverse=True)[:10]:
        print(f"  {secs:8.3f} s  row {row:3d}  {line[:100]}")
    missed = []
    for row, budget in BUDGETS.items():
        secs = rows[row - 1][0] if row <= len(rows) else float("nan")
        print(f"  row {row:3d}: {secs:8.3f} s (budget {budget:.0f} s)")
        if not secs < budget:
            missed.append(f"row {row}")
    for name, (members, budget) in GROUPS.items():
        secs = sum(rows[row - 1][0] if row <= len(rows) else float("nan") for row in members)
        print(f"  {name} (rows {', '.join(map(str, members))}): {secs:8.3f} s (budget {budget:.0f} s)")
        if not secs < budget:
            missed.append(f"the {name} group")
    print(f"cam self-test: {len(rows)} rows in {total:.2f} s (budget {BUDGET_TOTAL:.0f} s), exit code {p.returncode}")
    if not total < BUDGET_TOTAL:
        missed.append("the whole run")
    if missed:
        print("cam self-test: over budget: " + ", ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    main()
