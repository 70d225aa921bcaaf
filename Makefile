# Front door over CMake. `make run` and `make test` set up a fresh
# Debian 12 machine: they install what is missing, build, then run.
BUILD ?= build
JOBS  ?= $(shell nproc)
PROMPT ?= List the files in this directory and say in one sentence what this project is.
CMAKE_FLAGS ?=
GEN := cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

.PHONY: all deps configure build run test test-binaries test-asan bench fuzz fuzz-run clang-check build-report clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@$(GEN) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# No model configured yet? `$(BUILD)/src/cmd/brelm/brelm setup` stores a key.
run: build
	@$(BUILD)/src/cmd/brelm/brelm run "$(PROMPT)"

test: build clang-check
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@scripts/test-binaries $(BUILD) $(JOBS)

# Every test binary once as one process, its tests shuffled (part of
# `make test`): finds a test that depends on what ran before it.
test-binaries: build
	@scripts/test-binaries $(BUILD) $(JOBS)

# The fuzz targets of a configured build folder.
fuzz_targets = $$(ninja -C $(1) -t targets all | grep -oE '^[a-z0-9_]+_fuzz:' | grep -v '^cmake_object' | tr -d ':' | sort -u)

# libFuzzer needs clang, and g++ accepts some code clang does not: every
# source a fuzz target links is compiled and linked with clang here too, so
# such code fails `make test` the day it is written, not the day someone
# fuzzes. Unoptimised and without sanitizers: it checks that clang builds
# the code, which is all it is for (`make fuzz` builds the real thing).
clang-check: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD)-clang -G Ninja -DBRELM_FUZZ=ON -DCMAKE_BUILD_TYPE=None >/dev/null
	@cmake --build $(BUILD)-clang -j $(JOBS) --target $(call fuzz_targets,$(BUILD)-clang) >$(BUILD)-clang/check.log 2>&1 || \
	  { grep -E -A8 'error:|FAILED:' $(BUILD)-clang/check.log | head -60; \
	    echo "clang-check: the fuzz targets no longer build with clang 14 (whole log: $(BUILD)-clang/check.log)"; exit 1; }

# The whole suite under AddressSanitizer, LeakSanitizer and UBSan, in its
# own build folder; never part of `make test`. UBSan only prints what it
# finds unless told to stop: halt_on_error makes each finding fail its test.
# The components are shared libraries there and carry line tables only
# (-g1: a report's stack still names file and line): instrumented and
# linked statically into every test binary, the folder needs 50 GB.
test-asan: deps
	@cmake -S . -B $(BUILD)-asan -G Ninja -DASAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBRELM_SHARED_COMPONENTS=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

bench:
	@scripts/install-deps --bench
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELM_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@for b in $$(find $(BUILD)-bench/bench -type f -name "*_bench" -perm -u+x); do echo "== $$b"; $$b; done

fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD)-fuzz -G Ninja -DBRELM_FUZZ=ON -DASAN=ON -DBRELM_SHARED_COMPONENTS=OFF >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS) --target $(call fuzz_targets,$(BUILD)-fuzz)
	@echo "fuzz binaries:"; find $(BUILD)-fuzz -name "*_fuzz" -type f -perm -u+x

# Every fuzz target from its corpus for FUZZ_SECONDS, JOBS at a time; a
# finding lands in fuzz/corpus/<name>/, which `make test` replays.
FUZZ_SECONDS ?= 60
fuzz-run: fuzz
	@scripts/fuzz-run $(BUILD)-fuzz $(FUZZ_SECONDS) $(JOBS)

# Clean build of what `make test` builds, without ccache, into build-report/;
# prints CPU-seconds, peak compile memory and the slowest sources.
build-report: deps
	@scripts/build-report -j $(JOBS)

clean:
	@rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-clang build-report
