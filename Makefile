# The two set-up commands: `make run` builds and runs the main job, `make test` builds and runs every test.
# `make bench` builds and runs the benchmarks (the compressor and decoder beside python3's zlib).
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: run test bench build configure deps clean fuzz

# A batch run of the built-in machine: its settings, then homing and moves; prints the summary.
# Only the program and the libraries it links are built.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target kr5sim
	./$(BUILD)/kr5sim scenarios/kr5-settings.nc scenarios/home-and-move.nc

# The optimised build makes the program and the tests of optimised code, and runs those tests;
# the clang build compiles the rest, benchmarks included, with warnings as errors and runs every test
# under the sanitizers; then the fuzz targets run. Prints each stage's time and the slowest tests.
test:
	BUILD=$(BUILD) JOBS=$(JOBS) ./scripts/test-all.sh

# The libFuzzer targets under fuzz/, built with clang in $(BUILD)/fuzz, 30 seconds each on their
# seed corpora.
fuzz: deps
	FUZZ_OUT=$(BUILD)/fuzz CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) ./fuzz/run.sh

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target kr5sim kr5_bench kr5_bench_widgets kr5_bench_view3d kr5_bench_deflate kr5_bench_dxf kr5_bench_editor kr5_bench_listing kr5_bench_window kr5_bench_panels kr5_bench_mesh kr5_bench_ai kr5_bench_ai_runs kr5_bench_ai_tools kr5_bench_setup kr5_bench_region kr5_bench_nest kr5_bench_gen kr5_bench_cam3d kr5_bench_pocket kr5_bench_adaptive kr5_bench_ai_http kr5_bench_ai_checks kr5_bench_manual
	./$(BUILD)/kr5_bench
	./$(BUILD)/kr5_bench_widgets
	./$(BUILD)/kr5_bench_view3d
	./$(BUILD)/kr5_bench_editor
	./$(BUILD)/kr5_bench_listing
	./$(BUILD)/kr5_bench_window
	./$(BUILD)/kr5_bench_panels
	./$(BUILD)/kr5_bench_mesh
	./$(BUILD)/kr5_bench_ai
	./$(BUILD)/kr5_bench_ai_runs
	./$(BUILD)/kr5_bench_ai_tools
	./$(BUILD)/kr5_bench_setup
	./$(BUILD)/kr5_bench_nest
	./$(BUILD)/kr5_bench_gen
	./$(BUILD)/kr5_bench_cam3d
	./$(BUILD)/kr5_bench_pocket
	./$(BUILD)/kr5_bench_adaptive
	./$(BUILD)/kr5_bench_ai_http
	./$(BUILD)/kr5_bench_ai_checks
	./$(BUILD)/kr5_bench_manual
	cmake --build $(BUILD) -j $(JOBS) --target kr5_bench_png kr5_bench_support kr5_bench_panels_paint kr5_bench_rapids kr5_bench_ai_collect
	./$(BUILD)/kr5_bench_png
	./$(BUILD)/kr5_bench_support
	./$(BUILD)/kr5_bench_panels_paint
	./$(BUILD)/kr5_bench_rapids
	./$(BUILD)/kr5_bench_ai_collect
	@./scripts/bench-batch.sh $(BUILD)
	@python3 scripts/bench-deflate.py $(BUILD)
	@/usr/bin/python3 benchmarks/bench_dxf.py $(BUILD)
	@/usr/bin/python3 benchmarks/bench_region.py $(BUILD)
	@python3 benchmarks/bench_selftest.py $(BUILD)

# Everything, tests included, in the optimised build.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

deps:
	./scripts/install-deps.sh

clean:
	rm -rf $(BUILD)
