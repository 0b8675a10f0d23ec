# The two commands a user needs: `make run` and `make test`.
BUILD    ?= build
WERROR   ?= OFF
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test package demo captures clean windows windows-test

all: build

deps:
	@scripts/install-deps

# The tests are always on here: a folder that `make run` set up without them gets them.
configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=$(WERROR) -DKV_TESTS=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The window needs a display; without one `make run` and `make demo` say so before
# anything is installed or built. QT_QPA_PLATFORM is a display of the user's choosing.
define need_display
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY$$QT_QPA_PLATFORM" ]; then \
	  echo "make $@: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): the window needs a desktop session, so run it in one; nothing was built. From a terminal, kvboot does the same work: make build, then $(BUILD)/cli/kvboot --help" >&2; \
	  exit 1; \
	fi
endef

# The window and kvboot only, with only the packages they need. A new folder is set
# up without the tests; one that has them keeps them.
run:
	$(need_display)
	@scripts/install-deps --run
	@tests=$$([ -f $(BUILD)/CMakeCache.txt ] || echo -DKV_TESTS=OFF); \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=$(WERROR) $$tests $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target kv-usb-boot-helper kvboot
	$(BUILD)/ui/kv-usb-boot-helper

# With the Windows prefix there (made by `make windows`), the Windows set under Wine
# as well; without it, nothing builds it here: that takes half an hour on two cores.
WINDOWS_TESTS ?= auto
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@if [ "$(WINDOWS_TESTS)" = no ]; then :; \
	elif scripts/windows-prefix --check >/dev/null; then $(MAKE) --no-print-directory windows-test; \
	else echo "make test: no Windows prefix, so no tests under Wine (make windows makes one)"; fi

# A Debian package of the window, kvboot and the udev rule, in $(BUILD)/.
package: build
	@cmake --build $(BUILD) --target package

# The window on a virtual board in Maskrom mode, with a sample image to select and boot;
# booted, the board comes back in fastboot mode, and Erase reboots it into Maskrom mode.
# It runs in $(BUILD)/demo/, beside the sample, so that Select opens there.
demo:
	$(need_display)
	@$(MAKE) --no-print-directory build
	@mkdir -p $(BUILD)/demo
	cd $(BUILD)/demo && umockdev-wrapper $(abspath $(BUILD))/tests/support/kv-vboard-host -- $(abspath $(BUILD))/ui/kv-usb-boot-helper

# Renews the virtual board's own captures in tests/captures/, each replayed by a test.
captures: build
	@umockdev-wrapper $(BUILD)/tests/kv-record-captures tests/captures

clean:
	rm -rf $(BUILD)

# The Windows x86_64 zip, in $(WIN_BUILD)/, cross-built with MinGW-w64 against libusb
# and Qt built from Debian's sources (scripts/windows-prefix, cached under ~/.cache).
WIN_BUILD ?= build-windows
windows: deps
	@scripts/install-deps g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 fonts-wine
	@prefix=$$(scripts/windows-prefix) && \
	  cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	        -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/mingw-w64.cmake) -DKV_WIN_PREFIX=$$prefix \
	        -DQT_HOST_PATH=/usr "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DKV_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS)
	@cd $(WIN_BUILD) && cpack -G ZIP >/dev/null && ls -l $(abspath $(WIN_BUILD))/*.zip

windows-test: windows
	cd $(WIN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Fuzzing with clang's libFuzzer (`make fuzz`: FUZZ_SECONDS per target, on FUZZ_JOBS
# processes, from the seed corpus; FUZZ_KEEP=1 goes on from the last run's inputs) and
# the benchmarks (`make bench`).
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_JOBS    ?= $(JOBS)
FUZZ_FLAGS   ?= -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer

.PHONY: fuzz bench stress stress-boots

fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	       -DKV_FUZZ=ON -DKV_WERROR=$(WERROR) -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_bl2 fuzz_tools
	@fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

bench: build
	@umockdev-wrapper $(BUILD)/bench/kv_bench

# The whole suite beside a busy loop on every core (scripts/stress): what fails here
# and not on an idle machine waits for a time instead of an event.
stress: build
	@scripts/stress $(BUILD) $(JOBS)

# Four kvboot runs started at the same instant on four boards, 20 rounds, and 20 more
# 20 ms apart: how often the emulated bus keeps libusb from starting (not in `make test`).
stress-boots: build
	@cd $(BUILD) && umockdev-wrapper tests/test_boards --gtest_also_run_disabled_tests --gtest_filter='*ParallelBootsTwentyRounds'
