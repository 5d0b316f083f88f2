# The two set-up commands: `make run` builds and runs the main job, `make test` builds and runs every test.
# `make bench` builds and runs the benchmarks (the compressor and decoder beside python3's zlib).
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: run test bench build deps clean fuzz

# A batch run of the built-in machine: its settings, then homing and moves; prints the summary.
run: build
	./$(BUILD)/kr5sim scenarios/kr5-settings.nc scenarios/home-and-move.nc

# The fuzz build folder builds the whole tree here: it is the check that clang, with warnings
# as errors, builds everything gcc does; the tests then run there under the sanitizers.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) fuzz FUZZ_BUILD_ALL=1

# The libFuzzer targets under fuzz/, built with clang in $(BUILD)/fuzz, 30 seconds each on their
# seed corpora.
FUZZ_BUILD_ALL ?= 0
fuzz: deps
	FUZZ_OUT=$(BUILD)/fuzz FUZZ_BUILD_ALL=$(FUZZ_BUILD_ALL) CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) ./fuzz/run.sh

bench: build
	./$(BUILD)/kr5_bench
	./$(BUILD)/kr5_bench_widgets
	./$(BUILD)/kr5_bench_view3d
	@./scripts/bench-batch.sh $(BUILD)
	@python3 scripts/bench-deflate.py $(BUILD)

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

deps:
	./scripts/install-deps.sh

clean:
	rm -rf $(BUILD)
