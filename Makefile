# Two commands do all the set-up on a fresh Debian 12 machine:
#   make test   installs what is needed, builds, runs every test (and each
#               fuzz target for a few seconds)
#   make demo   installs what is needed, builds, runs the installer's main job
#               silently, then once more through its window
#   make check-layers  fails when a file of src/ includes from a folder above
#               its own (make test runs it first)
# and for fuzzing and race checks:
#   make fuzz   runs every fuzz target at once, FUZZ_TIME seconds each
#   make tsan   builds the tests of the threaded subsystems with
#               ThreadSanitizer and runs them (not part of make test)
BUILD ?= build
JOBS ?= $(shell nproc)
# Test cases mostly wait (on servers, child processes, time limits), so they
# run three to a core, at most 16 at once.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n * 3 > 16 ? 16 : n * 3 )))
# The fuzz targets are built with clang in a tree of their own.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 600
FUZZ_SMOKE_TIME ?= 5
FUZZ_CC ?= clang-14
FUZZ_CXX ?= clang++-14
# The ThreadSanitizer tests, also with clang in a tree of their own.
TSAN_BUILD ?= build-tsan
TSAN_JOBS ?= 3

.PHONY: all deps configure build check-layers test demo clean fuzz-configure fuzz-build fuzz fuzz-smoke tsan-configure tsan-build tsan

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The folders of src/ are layers; the order is in scripts/check_layers.py.
check-layers:
	scripts/check_layers.py src

test: check-layers build fuzz-build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300
	bash fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_TIME)

# A build tree of clang's (the fuzz and the ThreadSanitizer trees).
CLANG_CONFIGURE = cmake -S . -G Ninja -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)

fuzz-configure: deps
	$(CLANG_CONFIGURE) -B $(FUZZ_BUILD) -DVELMARS_FUZZ=ON

# Only the libraries and the targets, not the tests and tools.
fuzz-build: fuzz-configure
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target velmars_fuzz_targets

fuzz: fuzz-build
	bash fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_TIME)

fuzz-smoke: fuzz-build
	bash fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_TIME)

tsan-configure: deps
	$(CLANG_CONFIGURE) -B $(TSAN_BUILD) -DVELMARS_TSAN=ON

tsan-build: tsan-configure
	cmake --build $(TSAN_BUILD) -j $(TSAN_JOBS) --target velmars_tsan_tests

# Every report fails its test (exit code 66), also in the tools they start.
tsan: tsan-build
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(TSAN_JOBS) --timeout 600

# The demo needs only its own programs, not the whole test suite.
DEMO_TARGETS = PlayHarborInstaller.exe regtool stamp make_packages ipc_tool install_window_driver

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
