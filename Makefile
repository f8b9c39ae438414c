# Two commands do all set-up on a fresh Debian 12 machine: `make test` and `make demo`.
BUILD_DIR ?= build
SANITIZE ?= 0
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

ifeq ($(SANITIZE),1)
  BUILD_DIR := build-asan
  CMAKE_FLAGS += -DKIVO_SANITIZE=ON -DKIVO_BENCH=OFF
endif

.PHONY: all deps configure build test demo clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Only what the demo runs: the program and the Tally simulator.
demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target runner tally_sim
	@bash scripts/demo.sh $(BUILD_DIR)

clean:
	rm -rf build build-asan
