# The two commands of the README: `make run` and `make test`. Both install
# what is missing first (scripts/setup.sh).
#
# `make test` builds a Debug tree with AddressSanitizer, UBSan and warnings as
# errors; `make run` and `make bench` share an optimised tree. A tree is
# configured once: later calls only build, so nothing is rebuilt when nothing
# changed (CMake re-runs itself when a CMakeLists.txt changes).
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
JOBS ?= $(shell nproc)
DATA ?= ./data
SANITIZE ?= address,undefined
# ON embeds the placeholder page instead of building the web console (no Node).
CONSOLE_PLACEHOLDER ?= OFF
export CONSOLE_PLACEHOLDER

TEST_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DTALVEN_SANITIZE=$(SANITIZE) -DTALVEN_WERROR=ON \
	-DTALVEN_CONSOLE_PLACEHOLDER=$(CONSOLE_PLACEHOLDER)
RELEASE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DTALVEN_BUILD_TESTS=OFF \
	-DTALVEN_CONSOLE_PLACEHOLDER=$(CONSOLE_PLACEHOLDER)

.PHONY: setup build test run bench clean format tsan

setup:
	@scripts/setup.sh

# configure <dir> <flags>: only when the tree is new or was made with other flags.
configure = f='$(2)'; if [ ! -f $(1)/build.ninja ] || [ "$$(cat $(1)/.talven-flags 2>/dev/null)" != "$$f" ]; then \
	  cmake -S . -B $(1) -G Ninja $(2) >/dev/null && echo "$$f" > $(1)/.talven-flags; fi

build: setup
	@$(call configure,$(BUILD_DIR),$(TEST_FLAGS))
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

run: setup
	@$(call configure,$(RELEASE_DIR),$(RELEASE_FLAGS))
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target talven
	@exec $(RELEASE_DIR)/cmd/talven/talven daemon -data $(DATA)

bench: setup
	@$(call configure,$(RELEASE_DIR),$(RELEASE_FLAGS))
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

# ThreadSanitizer, for local runs: its own tree.
tsan: setup
	@$(call configure,build-tsan,-DCMAKE_BUILD_TYPE=Debug -DTALVEN_SANITIZE=thread)
	@cmake --build build-tsan -j $(JOBS)
	@ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD_DIR) $(RELEASE_DIR) build-tsan
