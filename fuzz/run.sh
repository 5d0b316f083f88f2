#!/usr/bin/env bash
# Builds every fuzz target fuzz/fuzz_NAME.cpp with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) together with the sources it reads (the firmware and the test
# board, the JSON reader, or the translation readers), and runs
# it on its seed corpus fuzz/corpus/NAME for FUZZ_SECONDS (60) seconds. Any crash or sanitizer
# report fails the run. The seed is fixed (FUZZ_SEED, 1) so that a run can be repeated.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${FUZZ_OUT:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
mkdir -p "$out"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for src in fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  name=${name#fuzz_}
  bin="$out/fuzz_$name"
  case $name in
    json) sources=(-Itwin/core/src twin/core/src/foundation/json.cpp) ;;
    po) sources=(-Itwin/core/src twin/core/src/foundation/i18n_po.cpp twin/core/src/foundation/i18n_plural.cpp
                 twin/core/src/foundation/tr_format.cpp) ;;
    *)  sources=(-Itwin/kernel -Itests/kernel twin/kernel/kn_*.cpp tests/kernel/test_board.cpp) ;;
  esac
  echo "fuzz: building $name"
  clang++ -std=c++20 -g -O1 \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    "${sources[@]}" "$src" -o "$bin"
  mkdir -p "$out/corpus-$name" "$out/crashes-$name"
  echo "fuzz: running $name for $seconds s"
  "$bin" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -max_len=1024 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/crashes-$name/" "$out/corpus-$name" "fuzz/corpus/$name"
done
echo "fuzz: $(ls fuzz/fuzz_*.cpp | wc -l) passed, 0 failed"
