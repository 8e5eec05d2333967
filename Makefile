# Newcomer entry points: `make run` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
STAT ?= Kills
BUILD := build

.PHONY: setup test run release clean fuzz example bench tsan

setup:
	@bash scripts/setup.sh

test: setup
	@cmake -S . -B $(BUILD)/test -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON >/dev/null
	@cmake --build $(BUILD)/test -j $(JOBS)
	cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS)

release: setup
	@cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)/release -j $(JOBS) --target stats stats-accountname >&2

# Runs on a scratch copy: loading may import and delete a pending accounts.txt.
# Only the page goes to standard output (the build reports on standard error).
run: release
	@rm -rf $(BUILD)/run && mkdir -p $(BUILD)/run && cp -R examples/server $(BUILD)/run/server
	@cd $(BUILD)/run/server && ../../release/stats/stats "$(STAT)"

# Writes examples/server again with the store's own writers.
example: setup
	@cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)/release -j $(JOBS) --target makeserver
	@rm -rf examples/server
	@$(BUILD)/release/examples/makeserver --dir examples/server

# Every libFuzzer target for FUZZ_SECONDS each; fails on any finding.
FUZZ_SECONDS ?= 60
fuzz:
	@SETUP_EXTRA_PACKAGES="clang libclang-rt-14-dev" bash scripts/setup.sh
	@cmake -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DFUZZ=ON >/dev/null
	@cmake --build $(BUILD)/fuzz -j $(JOBS) --target fuzzers -- --no-print-directory
	@bash fuzz/run.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

# Generates synthetic servers, times every figure against its floor and
# prints the table (progress on standard error). BENCH_REPS runs each.
bench:
	@SETUP_EXTRA_PACKAGES="libbenchmark-dev" bash scripts/setup.sh
	@cmake -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON \
	  -DBUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)/bench -j $(JOBS) \
	  --target stats makeserver store_bench readfloor timecmd >&2
	@bash bench/run.sh $(BUILD)/bench

clean:
	rm -rf $(BUILD)

# The stats programs, whose account reading is threaded, and their tests
# under ThreadSanitizer.
tsan: setup
	@cmake -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
	@cmake --build $(BUILD)/tsan -j $(JOBS) --target stats_tests
	cd $(BUILD)/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) \
	  -R '^(Stats|BrowserTest|PageFilesTest|ServerDirTest|Seeds/RandomServerTest)'
