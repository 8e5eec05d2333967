# Newcomer entry points: `make run` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
STAT ?= Kills
BUILD := build

.PHONY: setup test run release clean

setup:
	@bash scripts/setup.sh

test: setup
	@cmake -S . -B $(BUILD)/test -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON >/dev/null
	@cmake --build $(BUILD)/test -j $(JOBS)
	cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS)

release: setup
	@cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)/release -j $(JOBS) --target stats stats-accountname

# Runs on a scratch copy: loading may import and delete a pending accounts.txt.
run: release
	@rm -rf $(BUILD)/run && mkdir -p $(BUILD)/run && cp -R examples/server $(BUILD)/run/server
	@cd $(BUILD)/run/server && ../../release/stats/stats "$(STAT)"

clean:
	rm -rf $(BUILD)
