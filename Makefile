# The two commands a user needs: `make run` and `make test`.
BUILD    ?= build
WERROR   ?= OFF
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test package demo captures clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/ui/kv-usb-boot-helper

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# A Debian package of the window, kvboot and the udev rule, in $(BUILD)/.
package: build
	@cmake --build $(BUILD) --target package

# The window on a virtual board in Maskrom mode, with a sample image to select and boot;
# booted, the board comes back in fastboot mode, and Erase reboots it into Maskrom mode.
# It runs in $(BUILD)/demo/, beside the sample, so that Select opens there.
demo:
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  echo "make demo: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): the demo opens a window, so run it in a desktop session" >&2; \
	  exit 1; \
	fi
	@$(MAKE) --no-print-directory build
	@mkdir -p $(BUILD)/demo
	cd $(BUILD)/demo && umockdev-wrapper $(abspath $(BUILD))/tests/support/kv-vboard-host -- $(abspath $(BUILD))/ui/kv-usb-boot-helper

# Renews the virtual board's own captures in tests/captures/, each replayed by a test.
captures: build
	@umockdev-wrapper $(BUILD)/tests/kv-record-captures tests/captures

clean:
	rm -rf $(BUILD)

# Fuzzing with clang's libFuzzer (`make fuzz`: FUZZ_SECONDS per target, on FUZZ_JOBS
# processes) and the benchmarks (`make bench`).
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_JOBS    ?= $(JOBS)
FUZZ_FLAGS   ?= -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer

.PHONY: fuzz bench stress

fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	       -DKV_FUZZ=ON -DKV_WERROR=$(WERROR) -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_bl2 fuzz_tools
	@fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

bench: build
	@umockdev-wrapper $(BUILD)/bench/kv_bench

# Four kvboot runs started at the same instant on four boards, 20 rounds, and 20 more
# 20 ms apart: how often the emulated bus keeps libusb from starting (not in `make test`).
stress: build
	@cd $(BUILD) && umockdev-wrapper tests/test_boards --gtest_also_run_disabled_tests --gtest_filter='*ParallelBootsTwentyRounds'
