# The two commands: `make run` and `make test`.
BUILD  ?= build
JOBS   ?= $(shell nproc)
# Most system cases wait on timers, not on the processor: a small machine runs more of them at once
# than it has cores.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 6 ] && echo 6 || echo $$n)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# No "Entering directory" lines from this make nor from the ones the build runs.
MAKEFLAGS += --no-print-directory

.PHONY: all deps build test run test-asan test-tsan fuzz bench install clean windows test-windows

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

test: build
	@scripts/run-tests.sh $(BUILD) -j$(TEST_JOBS) --timeout 300

# A run already going on is said before anything is built or changed.
run:
	@scripts/run.sh --check
	@$(MAKE) --no-print-directory build
	@scripts/run.sh $(BUILD)

# Unit and system tests under AddressSanitizer+UBSan, and the threaded suites under ThreadSanitizer.
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DOVL_SANITIZE=address
	cmake --build build-asan -j$(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 scripts/run-tests.sh build-asan -j$(TEST_JOBS) --timeout 300

test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DOVL_SANITIZE=thread
	cmake --build build-tsan -j$(JOBS)
	@TSAN_OPTIONS=halt_on_error=1 scripts/run-tests.sh build-tsan -j$(TEST_JOBS) --timeout 300 -L tsan

# libFuzzer targets, each run for a bounded time.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DOVL_FUZZ=ON
	cmake --build build-fuzz -j$(JOBS) --target fuzzers
	scripts/run-fuzzers.sh build-fuzz $${FUZZ_SECONDS:-30}

# Benchmarks, on demand only: a Release build in build-bench/, each program run in turn, tables printed
# and the results kept as JSON in build-bench/bench-results/. BENCH_ARGS adds options, e.g. a filter.
BENCHES = bench_log bench_store bench_engine bench_cipher bench_logserver bench_com bench_paths bench_upload
BENCH_MIN_TIME ?= 0.2
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j$(JOBS) --target benchmarks
	@mkdir -p build-bench/bench-results
	@set -e; for b in $(BENCHES); do \
	  echo "== $$b"; \
	  build-bench/bin/$$b --benchmark_min_time=$(BENCH_MIN_TIME) --benchmark_out_format=json \
	    --benchmark_out=build-bench/bench-results/$$b.json $(BENCH_ARGS); \
	done

# The Windows build (32-bit, mingw-w64) in build-win32/, laid out as an install folder in
# build-win32/install; test-windows runs its tests under wine.
WINBUILD ?= build-win32
windows:
	@scripts/install-deps.sh --windows
	@test -f $(WINBUILD)/CMakeCache.txt || cmake -S . -B $(WINBUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
	cmake --build $(WINBUILD) -j$(JOBS)
	cmake --install $(WINBUILD) --prefix $(WINBUILD)/install >/dev/null

test-windows: windows
	@scripts/test-windows.sh $(WINBUILD)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) build-win32 build-asan build-tsan build-fuzz build-bench
