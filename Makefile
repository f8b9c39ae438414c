# Two commands do all set-up on a fresh Debian 12 machine: `make test` and `make demo`.
BUILD_DIR ?= build
SANITIZE ?= 0
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

ifeq ($(SANITIZE),1)
  BUILD_DIR := build-asan
  CMAKE_FLAGS += -DKIVO_SANITIZE=ON -DKIVO_BENCH=OFF
endif
# WERROR=1 (CI): a compiler warning fails the build. Without it the build
# folder keeps what it was configured with.
ifeq ($(WERROR),1)
  CMAKE_FLAGS += -DKIVO_WERROR=ON
endif

.PHONY: all deps configure build test demo windows clean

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

# The Windows program (runner.exe, static: it needs no DLL but the system's),
# cross-built with MinGW-w64. Its libraries are built once from Debian's
# source packages and kept outside the tree (scripts/win-deps.sh). The program
# compiles as a unity build, eight files a unit: on two cores that is less than
# half the time of file by file.
WIN_BUILD_DIR ?= build-win
WIN_JOBS ?= 2
windows:
	@bash scripts/install-deps.sh --windows
	@deps="$$(KIVO_WIN_JOBS=$(WIN_JOBS) bash scripts/win-deps.sh)" && \
	  cmake -S . -B $(WIN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DKIVO_WIN_DEPS="$$deps" \
	    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 \
	    -DKIVO_TESTS=OFF -DKIVO_BENCH=OFF >/dev/null
	@cmake --build $(WIN_BUILD_DIR) -j $(WIN_JOBS) --target runner platform_probe

clean:
	rm -rf build build-asan build-win
	@if [ -L runner ]; then rm -f runner; fi
