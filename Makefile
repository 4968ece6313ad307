# Thin wrapper over CMake. `make test` and `make demo` work on a fresh Debian 12 machine (as root).
BUILD      ?= build
ASAN_BUILD ?= build-asan
PACKAGE_BUILD ?= build-package
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
BENCH_ARGS ?=
FUZZ_SECONDS ?= 600

.PHONY: all deps deps-demo deps-package configure configure-full build test run demo test-asan clean

all: build

# Everything the targets below need; `make demo` and `make package` ask only for their part.
deps:
	@sh scripts/install-deps
deps-demo:
	@sh scripts/install-deps demo
deps-package:
	@sh scripts/install-deps package

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

configure: $(BUILD)/CMakeCache.txt

# Tests and benchmarks back on, should `make demo` have configured the tree without them.
configure-full:
	cmake -S . -B $(BUILD) -DQX14_BUILD_TESTS=ON -DQX14_BUILD_BENCH=ON $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) configure-full
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	./$(BUILD)/qx14flash

# A fresh tree is configured without tests and benchmarks: their libraries are not installed.
# qx14ctl comes along (it is small), so that its --sim can be tried beside the demo.
demo: deps-demo
	test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DQX14_BUILD_TESTS=OFF -DQX14_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target qx14flash-demo qx14ctl
	./$(BUILD)/qx14flash-demo

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DQX14_SANITIZE=ON -DQX14_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(PACKAGE_BUILD)

.PHONY: test-vm package screenshots bench fuzz
# Boots a kernel under qemu with the instrument behind /dev/uhid and runs the Linux backend there.
test-vm: deps
	$(MAKE) configure-full
	$(MAKE) build
	sh scripts/vm/test-vm $(BUILD)

# The .deb from a tree of its own, without tests and benchmarks: their libraries and tools are
# neither installed nor built for it, and the developer's tree keeps its configuration.
package: deps-package
	cmake -S . -B $(PACKAGE_BUILD) -DQX14_BUILD_TESTS=OFF -DQX14_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB

screenshots: deps
	$(MAKE) configure-full
	$(MAKE) build
	sh scripts/screenshots $(BUILD)

# Figures against the simulated instrument (not tests: nothing fails on a time). BENCH_ARGS are
# passed on, e.g. BENCH_ARGS=--reps=5.
bench: deps
	$(MAKE) configure-full
	$(MAKE) build
	sh scripts/bench $(BUILD) $(BENCH_ARGS)

# The parsers of outside input under libFuzzer, FUZZ_SECONDS each (`make test` runs 30 s each).
fuzz: deps
	sh scripts/fuzz $(BUILD)/fuzz $(FUZZ_SECONDS)
