# The two commands a user needs: `make run` and `make test`.
BUILD    ?= build
WERROR   ?= OFF
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test package clean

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

clean:
	rm -rf $(BUILD)
