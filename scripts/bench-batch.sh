#!/usr/bin/env bash
# Batch runs of the benchmark programs on the built-in KR-5: virtual seconds per wall second
# (speed_x) and G-code lines per wall second. Usage: scripts/bench-batch.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
exe="${1:-build}/kr5sim"
for name in bench-moves bench-pocket bench-fine; do
  out=$("$exe" scenarios/kr5-settings.nc "scenarios/$name.nc")
  wall=$(grep -o '"wall_s": [0-9.]*' <<<"$out" | grep -o '[0-9.]*$')
  speed=$(grep -o '"speed_x": [0-9.]*' <<<"$out" | grep -o '[0-9.]*$')
  lines=$(grep -o '"lines_sent": [0-9]*' <<<"$out" | grep -o '[0-9]*$')
  awk -v n="$name" -v s="$speed" -v l="$lines" -v w="$wall" \
    'BEGIN { printf "batch %-13s speed_x %7.1f   %6d lines in %6.2f s wall, %8.0f lines/s\n", n, s, l, w, l / w }'
done
