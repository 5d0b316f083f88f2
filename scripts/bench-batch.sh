#!/usr/bin/env bash
# Batch runs of the benchmark programs on the built-in KR-5: virtual seconds per wall second
# (speed_x) and G-code lines per wall second, each with the run's peak resident size; then the
# feed moves under each drive model, whose speed_x must stay at 1 or more for a live twin to keep
# pace on one thread. Usage:
# scripts/bench-batch.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
exe="${1:-build}/kr5sim"
# Each run's peak resident size (the kernel's maximum RSS of the finished child, in KiB) goes
# beside its speed.
peak_file=$(mktemp)
trap 'rm -f "$peak_file"' EXIT
sim() {
  python3 -c 'import resource, subprocess, sys
r = subprocess.run(sys.argv[2:])
open(sys.argv[1], "w").write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.exit(r.returncode)' "$peak_file" "$exe" "$@"
}
peak() { awk '{ printf "%.0f", $1 / 1024 }' "$peak_file"; }
for name in bench-moves bench-pocket bench-fine; do
  out=$(sim scenarios/kr5-settings.nc "scenarios/$name.nc")
  wall=$(grep -o '"wall_s": [0-9.]*' <<<"$out" | grep -o '[0-9.]*$')
  speed=$(grep -o '"speed_x": [0-9.]*' <<<"$out" | grep -o '[0-9.]*$')
  lines=$(grep -o '"lines_sent": [0-9]*' <<<"$out" | grep -o '[0-9]*$')
  awk -v n="$name" -v s="$speed" -v l="$lines" -v w="$wall" -v m="$(peak)" \
    'BEGIN { printf "batch %-13s speed_x %7.1f   %6d lines in %6.2f s wall, %8.0f lines/s   peak %4d MiB\n", n, s, l, w, l / w, m }'
done
# Cutting: the pocket into a block at 0.1 mm cells on 1 and 8 threads; the two summaries must
# agree but for the wall time and the speed.
cut_args=(--stock 50,150,25,125,-60,-80,0.1 --tool "flat 6 n2" scenarios/kr5-settings.nc scenarios/bench-cut.nc)
one=$(sim --threads 1 "${cut_args[@]}")
peak_one=$(peak)
eight=$(sim --threads 8 "${cut_args[@]}")
peak_eight=$(peak)
for t in 1 8; do
  out=$([ "$t" = 1 ] && echo "$one" || echo "$eight")
  speed=$(grep -o '"speed_x": [0-9.]*' <<<"$out" | grep -o '[0-9.]*$')
  removed=$(grep -o '"removed_mm3": [0-9.]*' <<<"$out" | grep -o '[0-9.]*$')
  awk -v t="$t" -v s="$speed" -v r="$removed" -v m="$([ "$t" = 1 ] && echo "$peak_one" || echo "$peak_eight")" \
    'BEGIN { printf "cut   bench-cut %d thread%s speed_x %7.1f   %.1f mm3 removed   peak %4d MiB\n", t, (t == 1 ? " " : "s"), s, r, m }'
done
strip() { sed -E 's/"(wall_s|speed_x)": [0-9.]+//g'; }
if ! diff <(strip <<<"$one") <(strip <<<"$eight") >/dev/null; then
  echo "cut   bench-cut: the summaries on 1 and 8 threads differ" >&2
  exit 1
fi
# Cutting at 0.1 mm cells on 8 threads with the chatter check, each beside the firmware-only run of
# the same program (no workpiece) as a ratio; then the chatter check's share of bench-cut's time
# (the same run with the dynamics off, so no check runs).
cam="${1:-build}/bench-cam-pocket.nc"
[ -f "$cam" ] || python3 scripts/make-cut-programs.py cam "$cam"
field() { grep -o "\"$1\": [0-9.]*" | head -1 | grep -o '[0-9.]*$'; }
block=(--stock 50,150,25,125,-60,-80,0.1)
while read -r label tool program; do
  cut=$("$exe" --threads 8 "${block[@]}" --tool "${tool//_/ }" scenarios/kr5-settings.nc "$program")
  alone=$("$exe" --threads 8 scenarios/kr5-settings.nc "$program")
  awk -v n="$label" -v s="$(field speed_x <<<"$cut")" -v f="$(field speed_x <<<"$alone")" \
      -v m="$(field max_margin <<<"$cut")" \
    'BEGIN { printf "cut   %-12s 8 threads speed_x %7.1f   firmware only %7.1f   ratio %.3f   chatter margin %s\n",
             n, s, f, (f > 0 ? s / f : 0), m }'
done <<LIST
slot-pocket flat_6_n2 scenarios/bench-slot-pocket.nc
ball-finish ball_6_n2 scenarios/bench-finish.nc
bull-finish bull_6_r1_n2 scenarios/bench-finish.nc
bench-cut flat_6_n2 scenarios/bench-cut.nc
cam-40k flat_3.175_n2 $cam
LIST
# The share in line (a batch run's default) and with the check on its own thread (a real-time
# run's default, `--chatter-async on` here); both give the same summary.
on=$("$exe" --threads 8 "${block[@]}" --tool "flat 6 n2" scenarios/kr5-settings.nc scenarios/bench-cut.nc)
bg=$("$exe" --threads 8 --chatter-async on "${block[@]}" --tool "flat 6 n2" scenarios/kr5-settings.nc \
  scenarios/bench-cut.nc)
off=$("$exe" --threads 8 --set cutting.dynamics.tool_fn_hz=0 "${block[@]}" --tool "flat 6 n2" \
  scenarios/kr5-settings.nc scenarios/bench-cut.nc)
b=$(field wall_s <<<"$off")
for mode in "in line" "own thread"; do
  a=$(field wall_s <<<"$([ "$mode" = "in line" ] && echo "$on" || echo "$bg")")
  awk -v m="$mode" -v a="$a" -v b="$b" \
    'BEGIN { printf "cut   chatter share of bench-cut (8 threads, %-10s): %5.1f %% (%.2f s with the check, %.2f s without)\n",
             m, (a > 0 ? 100 * (a - b) / a : 0), a, b }'
done
if ! diff <(strip <<<"$on") <(strip <<<"$bg") >/dev/null; then
  echo "cut   bench-cut: the summaries with the check in line and on its own thread differ" >&2
  exit 1
fi
# The models step each axis 10,000 times a virtual second while it moves, L2 and L3 in 5 or 20
# sub-steps each; the rate printed is what speed_x amounts to with all three axes moving.
while read -r label sub args; do
  # shellcheck disable=SC2086
  out=$(sim $args scenarios/kr5-settings.nc scenarios/bench-moves.nc)
  speed=$(grep -o '"speed_x": [0-9.]*' <<<"$out" | grep -o '[0-9.]*$')
  alarms=$(grep -o '"drive_alarms": \[[0-9, ]*\]' <<<"$out" | grep -o '\[.*' || echo "-")
  awk -v n="$label" -v s="$speed" -v k="$sub" -v a="$alarms" -v m="$(peak)" \
    'BEGIN { printf "drive %-5s bench-moves  speed_x %7.1f (%s real time)   %6.1f M model steps/s   alarms %s   peak %4d MiB\n",
             n, s, (s >= 1 ? "keeps" : "BELOW"), s * 10000 * 3 * k / 1e6, a, m }'
done <<'LIST'
L0 0 --drive L0
L1 1 --drive L1
L2 5 --drive L2
L2/3 20 --drive L2 --set drives.l2.masses=3
L3 20 --drive L3
LIST
# The recorders on the per-pulse path: bench-moves plain, then with each recording, as ratios to
# the plain run.
rec_dir=$(mktemp -d)
trap 'rm -rf "$rec_dir" "$peak_file"' EXIT
plain=""
while read -r label args; do
  # shellcheck disable=SC2086
  out=$(sim $args scenarios/kr5-settings.nc scenarios/bench-moves.nc)
  speed=$(grep -o '"speed_x": [0-9.]*' <<<"$out" | grep -o '[0-9.]*$')
  [ -z "$plain" ] && plain=$speed
  awk -v n="$label" -v s="$speed" -v p="$plain" -v m="$(peak)" \
    'BEGIN { printf "rec   %-9s bench-moves  speed_x %7.1f   %.2f of the plain run   peak %4d MiB\n", n, s, (p > 0 ? s / p : 0), m }'
done <<LIST
plain
--mcap --mcap $rec_dir/r.mcap
--vcd --vcd $rec_dir/r.vcd
--hil-log --hil-log $rec_dir/r.hil
LIST
