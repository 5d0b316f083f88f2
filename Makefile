# The two set-up commands: `make run` builds and runs the main job, `make test` builds and runs every test.
# `make bench` builds and runs the benchmarks.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: run test bench build deps clean

run: build
	./$(BUILD)/kr5sim --version
	./$(BUILD)/kr5sim --waker-check 1

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	./$(BUILD)/kr5_bench

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

deps:
	./scripts/install-deps.sh

clean:
	rm -rf $(BUILD)
