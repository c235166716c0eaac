# The two commands of the README: `make run` and `make test`. Both install
# what is missing first (scripts/setup.sh).
BUILD_DIR ?= build
BENCH_DIR ?= build-release
JOBS ?= $(shell nproc)
DATA ?= ./data

.PHONY: setup configure build test run bench clean format

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

run: build
	@exec $(BUILD_DIR)/cmd/talven/talven daemon -data $(DATA)

bench: setup
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEN_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD_DIR) $(BENCH_DIR)
