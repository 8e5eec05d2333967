# Newcomer entry points: `make run` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
STAT ?= Kills
BUILD := build
# `make test SLOWDISK_MS=3`: every sync of the tests 3 ms slower;
# `make test BUSY=30`: the tests beside 30 busy processes.
SLOWDISK_MS ?=
BUSY ?=
TEST_UNDER := $(if $(BUSY),$(CURDIR)/tests/support/busy $(BUSY)) \
  $(if $(SLOWDISK_MS),env SLOWDISK_MS=$(SLOWDISK_MS) $(CURDIR)/tests/support/slowdisk/run)
MAKEFLAGS += --no-print-directory

# $(call build,DIR,CMAKE OPTIONS,TARGETS): configures and builds with the
# output in DIR/build.log, shown only when something fails.
define build
	@mkdir -p $(1)
	@{ cmake -S . -B $(1) $(2) && \
	  cmake --build $(1) -j $(JOBS) $(if $(3),--target $(3)); } >$(1)/build.log 2>&1 || \
	  { cat $(1)/build.log >&2; echo "build failed; log in $(1)/build.log" >&2; exit 1; }
endef

RELEASE_OPTIONS := -DCMAKE_BUILD_TYPE=Release -DACCOUNTSTORE_BUILD_TESTS=OFF
FUZZ_OPTIONS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DACCOUNTSTORE_FUZZ=ON
BENCH_OPTIONS := -DCMAKE_BUILD_TYPE=Release -DACCOUNTSTORE_BUILD_BENCH=ON -DACCOUNTSTORE_BUILD_TESTS=OFF

.PHONY: setup test run release example demo fuzz bench format clean tsan

setup:
	@bash scripts/setup.sh

test:
	@bash scripts/setup.sh gtest chromium python3 website
	@echo "test: building with ASan and UBSan (log in $(BUILD)/test/build.log)" >&2
	$(call build,$(BUILD)/test,-DCMAKE_BUILD_TYPE=Debug -DACCOUNTSTORE_SANITIZE=ON)
	@cd $(BUILD)/test && $(strip $(TEST_UNDER)) ctest --output-on-failure -j $(JOBS)

# The optimised programs, for `make run` and `make example`.
release: setup
	@echo "release: building stats, accountcheck, accountbackup, makeserver and gameloop (log in $(BUILD)/release/build.log)" >&2
	$(call build,$(BUILD)/release,$(RELEASE_OPTIONS),stats stats-accountname accountcheck accountbackup makeserver gameloop)

# stats only reads, so it runs on the example itself. Only the page goes to
# standard output.
run: release
	@$(BUILD)/release/stats/stats --dir examples/server "$(STAT)"
	@[ ! -t 1 ] || echo "run: make run > page.html to open it in a browser" >&2

# Writes examples/server again with the store's own writers.
example: release
	@rm -rf examples/server
	@$(BUILD)/release/examples/makeserver --dir examples/server

# The reference web site, a game loop and a ranking refresh on a copy of
# examples/server in a scratch folder, until Ctrl-C.
demo: release
	@bash scripts/setup.sh python3 website
	@bash scripts/demo.sh $(BUILD)/release

# Every libFuzzer target for FUZZ_SECONDS each; fails on any finding.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/setup.sh clang
	$(call build,$(BUILD)/fuzz,$(FUZZ_OPTIONS),fuzzers)
	@bash fuzz/run.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

# Generates synthetic servers, times every figure against its floor, prints
# the table (progress on standard error) and fails when a target is missed.
bench:
	@bash scripts/setup.sh benchmark python3
	$(call build,$(BUILD)/bench,$(BENCH_OPTIONS))
	@bash bench/run.sh $(BUILD)/bench

# Formats every C++ file with the committed .clang-format.
format:
	@bash scripts/setup.sh clang-format
	@bash scripts/format.sh --fix

clean:
	rm -rf $(BUILD)

# The threaded parts under ThreadSanitizer: the stats programs, whose
# account reading is threaded, and the store's background writer.
tsan:
	@bash scripts/setup.sh gtest chromium python3
	$(call build,$(BUILD)/tsan,-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread,stats_tests accountstore_tests readside_tests)
	@cd $(BUILD)/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) \
	  -R '^(Stats|HeadReaderTest|ListReaderTest|BrowserTest|PageFilesTest|ServerDirTest|Seeds/RandomServerTest|WriteQueueTest|WriterTest|DeletionScanTest|EveryWrite/WriterFaultTest|EveryWrite/RegistrationFaultTest|NamesWriterTest|EveryWrite/NamesWriterFaultTest|ListSaveTest|Edits/ListEditTest|EveryWrite/ListFaultTest|WhileItWrites/HeldWriteTest|EveryWay/FewDescriptorsTest|HeldWriter/WriterLatchTest|NamedOrNot/FirstSaveTest|MutexTest)'
