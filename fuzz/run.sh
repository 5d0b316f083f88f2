#!/usr/bin/env bash
# Builds the fuzz targets fuzz/fuzz_NAME.cpp (fuzz/CMakeLists.txt) in a clang build folder of
# their own, FUZZ_OUT (build/fuzz), where every library is built with AddressSanitizer and
# UndefinedBehaviorSanitizer (those the targets read through with libFuzzer's coverage too), and
# runs each on its seed corpus fuzz/corpus/NAME for FUZZ_SECONDS (30) seconds. Any crash or
# sanitizer report fails the run.
# The seed is fixed (FUZZ_SEED, 1) so that a run can be repeated. With FUZZ_BUILD_ALL=1 (as
# `make test` does) the whole tree is built in that folder too: clang, warnings as errors.
# Usage: fuzz/run.sh [build|tests|run]: build the targets, run every test there under the
# sanitizers (every report of theirs, leaks included, failing it; FUZZ_TESTS_EXCLUDE, a ctest -E
# pattern, leaves some out), or run the fuzz targets;
# with no word, build and run.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${FUZZ_OUT:-build/fuzz}
seconds=${FUZZ_SECONDS:-30}
names=()
targets=()
for src in fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  names+=("${name#fuzz_}")
  targets+=("$name")
done
if [ "${FUZZ_BUILD_ALL:-0}" = 1 ]; then targets+=(all); fi
mode=${1:-all}
jobs_max=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

build() {
  echo "fuzz: building ${targets[*]} with clang in $out"
  # Light optimisation with line tables (enough for the sanitizers' reports), assertions kept.
  cmake -S . -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKR5_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" >/dev/null
  cmake --build "$out" --target "${targets[@]}"
}

tests() {
  echo "fuzz: running the tests under the sanitizers in $out"
  # An exit status of its own, so that a report is never taken for an exit a test expects. Tests
  # make allocations fail on purpose, which the program handles: those return null. The order
  # of static initialisation is checked too.
  asan=halt_on_error=1:detect_leaks=1:allocator_may_return_null=1:exitcode=86
  asan+=:check_initialization_order=1:strict_init_order=1
  # This runtime's __tls_get_addr interceptor can take a glibc dynamic TLS block for an older
  # layout by the block's address alone, and the leak check at exit then crashes reading it
  # ("Tracer caught signal 11"), now and then, in programs with many threads.
  asan+=:intercept_tls_get_addr=0
  ./scripts/seed-test-costs.sh scripts/test-costs/sanitizer.txt "$out"
  # One test more than there are jobs: many wait on real time (twins at their real rate, browsers,
  # X servers), and the cores would otherwise idle through those waits.
  ASAN_OPTIONS=$asan UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86 \
    ctest --test-dir "$out" --output-on-failure -j "$((jobs_max + 1))" ${FUZZ_TESTS_EXCLUDE:+-E "$FUZZ_TESTS_EXCLUDE"} \
      2>&1 | tee "$out/ctest.log"
  return "${PIPESTATUS[0]}"
}

# The targets run side by side, as many at once as there are build jobs, each into its own log:
# their time is fixed, so on a small machine this is what keeps the whole run short.
fuzz_one() {
  local name=$1 bin="$out/fuzz_$1"
  mkdir -p "$out/corpus-$name" "$out/crashes-$name"
  "$bin" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -max_len=1024 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/crashes-$name/" "$out/corpus-$name" "fuzz/corpus/$name" >"$out/fuzz-$name.log" 2>&1
}

# A few lines a failure can be told and replayed from, for the end of `make test`'s output (a CI
# log may keep only its tail): the report's first lines and the input, base64 (inputs are short).
failed_summary() {
  local name=$1 input
  echo "fuzz: $name FAILED"
  grep -E '^==[0-9]+==ERROR|^SUMMARY|runtime error|^ +#[0-5] |ALARM|out-of-memory|malloc\(' \
    "$out/fuzz-$name.log" | head -n 14 | sed 's/^/  /'
  input=$(ls -t "$out/crashes-$name/" 2>/dev/null | head -n 1)
  if [ -n "$input" ]; then
    echo "  input $input, base64 (fuzz/corpus/$name takes it as a seed):"
    base64 -w 96 "$out/crashes-$name/$input" | head -n 20 | sed 's/^/    /'
  fi
}

run() {
  rm -f "$out/failures.txt"
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  local name failed=0
  declare -A pid_of=()
  for name in "${names[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
    echo "fuzz: running $name for $seconds s"
    fuzz_one "$name" &
    pid_of[$name]=$!
  done
  for name in "${names[@]}"; do
    if wait "${pid_of[$name]}"; then
      grep -E '^(stat::number_of_executed_units|Done )' "$out/fuzz-$name.log" | sed "s/^/fuzz: $name: /" || true
    else
      echo "fuzz: $name FAILED; its log:"
      tail -n 60 "$out/fuzz-$name.log"
      failed_summary "$name" >>"$out/failures.txt"
      failed=$((failed + 1))
    fi
  done
  echo "fuzz: $((${#names[@]} - failed)) passed, $failed failed"
  [ "$failed" = 0 ]
}

case $mode in
  build) build ;;
  tests) tests ;;
  run) run ;;
  all) build && run ;;
  *) echo "usage: fuzz/run.sh [build|tests|run]" >&2; exit 2 ;;
esac
