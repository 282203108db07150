# Two commands do all the set-up on a fresh Debian 12 machine:
#   make test   installs what is needed, builds, runs every test
#   make demo   installs what is needed, builds, runs the installer's main job
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The demo needs only its own programs, not the whole test suite.
DEMO_TARGETS = PlayHarborInstaller.exe regtool stamp make_packages ipc_tool

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
