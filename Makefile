# Thin wrapper over CMake + Ninja.
#   make run                  build (Release) and start the daemon in ./run
#   make test                 install missing packages, build, run every test
#   make test SANITIZE=address|thread   the same under ASan+UBSan or TSan
#   make bench                build and run the benchmarks
#   make fuzz                 build the fuzz targets with clang 14 (libFuzzer, ASan, UBSan)
#                             in build/fuzz and run each for FUZZ_SECONDS (default 60), or
#                             until FUZZ_RUNS inputs ran when that comes first
SANITIZE ?=
JOBS ?= $(shell nproc)
BUILD_DIR := build/$(if $(SANITIZE),$(SANITIZE),release)
CTEST_EXCLUDE := $(if $(filter thread,$(SANITIZE)),-LE grpc,)

.PHONY: deps configure build test bench fuzz run clean

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSANITIZE=$(SANITIZE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure --timeout 600 -j $(JOBS) $(CTEST_EXCLUDE)

bench: build
	@./bench/run.sh $(BUILD_DIR)

FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DFUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	@./fuzz/run.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The shell execs the daemon, so the daemon's parent is make, which the
# shell knows as its own parent (PPID).
run: build
	@mkdir -p run
	@cd run && exec ../$(BUILD_DIR)/server/cmd/core/core -pid $$PPID -port-file port.txt

clean:
	rm -rf build
