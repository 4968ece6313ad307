# Thin wrapper over CMake. `make test` and `make demo` work on a fresh Debian 12 machine (as root).
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
BENCH_ARGS ?=
FUZZ_SECONDS ?= 600

.PHONY: all deps configure build test run demo test-asan clean

all: build

deps:
	@sh scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

configure: $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	./$(BUILD)/qx14flash

demo: deps
	$(MAKE) build
	./$(BUILD)/qx14flash-demo

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DQX14_SANITIZE=ON -DQX14_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

.PHONY: test-vm package screenshots bench fuzz
# Boots a kernel under qemu with the instrument behind /dev/uhid and runs the Linux backend there.
test-vm: deps
	$(MAKE) build
	sh scripts/vm/test-vm $(BUILD)

package: deps
	$(MAKE) build
	cd $(BUILD) && cpack -G DEB

screenshots: deps
	$(MAKE) build
	sh scripts/screenshots $(BUILD)

# Figures against the simulated instrument (not tests: nothing fails on a time). BENCH_ARGS are
# passed on, e.g. BENCH_ARGS=--reps=5.
bench: deps
	$(MAKE) build
	sh scripts/bench $(BUILD) $(BENCH_ARGS)

# The parsers of outside input under libFuzzer, FUZZ_SECONDS each (`make test` runs 30 s each).
fuzz: deps
	sh scripts/fuzz $(BUILD)/fuzz $(FUZZ_SECONDS)
