# Two commands do all the set-up on a fresh Debian 12 machine:
#   make test   installs what is needed, builds, runs every test (and each
#               fuzz target for a few seconds)
#   make demo   installs what is needed, builds, runs the installer's main job
#               silently, then once more through its window
# and one for fuzzing:
#   make fuzz   runs every fuzz target at once, FUZZ_TIME seconds each
BUILD ?= build
JOBS ?= $(shell nproc)
# The fuzz targets are built with clang in a tree of their own.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 600
FUZZ_SMOKE_TIME ?= 5
FUZZ_CC ?= clang-14
FUZZ_CXX ?= clang++-14

.PHONY: all deps configure build test demo clean fuzz-configure fuzz-build fuzz fuzz-smoke

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build fuzz-build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	bash fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_TIME)

fuzz-configure: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVELMARS_FUZZ=ON \
	  -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)

# Only the libraries and the targets, not the tests and tools.
fuzz-build: fuzz-configure
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target velmars_fuzz_targets

fuzz: fuzz-build
	bash fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_TIME)

fuzz-smoke: fuzz-build
	bash fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_TIME)

# The demo needs only its own programs, not the whole test suite.
DEMO_TARGETS = PlayHarborInstaller.exe regtool stamp make_packages ipc_tool install_window_driver

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
