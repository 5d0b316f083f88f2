#!/usr/bin/env bash
# `make test`: every stage of the test run, each timed, then a table of the stage times and the
# ten slowest tests. The tree is compiled twice in all: the optimised gcc build ($BUILD) makes
# kr5sim and the tests that exist to check optimised code (label "optimised");
# the clang build ($BUILD/fuzz) compiles everything, benchmarks included, with warnings as errors and runs every test
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz targets run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
jobs=${JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

times=()
logs=()
report() {
  local status=$?
  set +e
  echo
  echo "test: stage times"
  local line
  for line in "${times[@]}"; do echo "  $line"; done
  # Room left where the builds and the tests write: a full disk fails tests far from its cause.
  echo "test: free disk $(df -Pm "$build" | awk 'NR == 2 { print $4 }') MB by the build, $(df -Pm /tmp | awk 'NR == 2 { print $4 }') MB in /tmp, the build $(du -sm "$build" 2>/dev/null | cut -f1) MB"
  local have=() log
  for log in "${logs[@]}"; do [ -f "$log" ] && have+=("$log"); done
  if [ ${#have[@]} -gt 0 ]; then
    echo "test: the ten slowest tests"
    # ctest's result lines: "  12/345 Test  #67: Name ....   Passed    1.23 sec"
    sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\2 \1/p' "${have[@]}" |
      sort -rn | awk 'NR <= 10 { printf "  %8.2f s  %s\n", $1, $2 }'   # reads all: no broken pipe
    # Both builds' counts in one closing line: "100% tests passed, 0 tests failed out of 16".
    sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests failed out of ([0-9]+)$/\1 \2/p' "${have[@]}" |
      awk '{ f += $1; n += $2 } END { if (n) printf "tests: %d passed, %d failed\n", n - f, f }'
    # Named again here, last, as a CI log may keep only its tail.
    sed -n '/^The following tests FAILED:/,/^Errors while running/p' "${have[@]}" | grep -v '^Errors'
  fi
  [ -f "$build/fuzz/failures.txt" ] && cat "$build/fuzz/failures.txt"
  exit $status
}
trap report EXIT

stage() {
  local name=$1 t0 rc=0 ds
  shift
  echo "test: stage '$name'"
  t0=$(date +%s%N)
  "$@" || rc=$?
  ds=$(( ($(date +%s%N) - t0) / 100000000 ))
  times+=("$(printf '%-16s %6d.%d s%s' "$name" $((ds / 10)) $((ds % 10)) "$([ $rc = 0 ] || echo '  FAILED')")")
  return $rc
}

# ctest's output goes to the terminal and to a log for the slowest-tests table.
optimised_tests() {
  logs+=("$build/ctest.log")
  ./scripts/seed-test-costs.sh scripts/test-costs/optimised.txt "$build"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -L '^optimised$' 2>&1 | tee "$build/ctest.log"
  return "${PIPESTATUS[0]}"
}

rm -f "$build/ctest.log" "$build/fuzz/ctest.log" "$build/fuzz/failures.txt"
stage dependencies ./scripts/install-deps.sh
stage configure cmake -S . -B "$build" -G Ninja
stage build cmake --build "$build" --target kr5_optimised
stage tests optimised_tests
stage keyring ./scripts/keyring-tests.sh "$build"
stage sanitizer-build env FUZZ_OUT="$build/fuzz" FUZZ_BUILD_ALL=1 ./fuzz/run.sh build
logs+=("$build/fuzz/ctest.log")
# The cut checks judge generated programs on the twin: the optimised build's twin runs them, the
# sanitizer build's own twin being checked by its own tests.
cut_twin=$(cd "$build" && pwd)/kr5sim
# The CAM self-test there would run the same optimised program the optimised stage just ran.
stage sanitizer-tests env FUZZ_OUT="$build/fuzz" KR5_CUT_TWIN="$cut_twin" FUZZ_TESTS_EXCLUDE='^cam_selftest$' \
  ./fuzz/run.sh tests
# The fuzz targets share about a minute of the machine: 30 s each when the jobs allow it, less
# (never under 3 s) when there are many targets for few cores, so the stage stays bounded as
# targets are added; every run replays its whole corpus first. Longer runs: `make fuzz`.
targets=$(ls fuzz/fuzz_*.cpp | wc -l)
fuzz_seconds=$(( 60 * jobs / targets ))
fuzz_seconds=$(( fuzz_seconds > 30 ? 30 : fuzz_seconds < 3 ? 3 : fuzz_seconds ))
stage fuzzing env FUZZ_OUT="$build/fuzz" FUZZ_SECONDS="${FUZZ_SECONDS:-$fuzz_seconds}" ./fuzz/run.sh run
