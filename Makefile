# Thin wrapper over CMake + Ninja.
#   make run                  build (Release) and start the daemon in ./run
#   make test                 install missing packages, build, run every test
#   make test SANITIZE=address|thread   the same under ASan+UBSan or TSan
#   make bench                build and run the benchmarks
SANITIZE ?=
JOBS ?= $(shell nproc)
BUILD_DIR := build/$(if $(SANITIZE),$(SANITIZE),release)
CTEST_EXCLUDE := $(if $(filter thread,$(SANITIZE)),-LE grpc,)

.PHONY: deps configure build test bench run clean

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

# The shell execs the daemon, so the daemon's parent is make, which the
# shell knows as its own parent (PPID).
run: build
	@mkdir -p run
	@cd run && exec ../$(BUILD_DIR)/server/cmd/core/core -pid $$PPID -port-file port.txt

clean:
	rm -rf build
