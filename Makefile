# Thin front over scripts/deps.sh, CMake and CTest.
BUILD ?= build
JOBS ?= $(shell nproc)
TEST_JOBS ?= $(JOBS)

.PHONY: all deps configure build run test bench format clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; \
	fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Starts the control process with its defaults: a free port on 127.0.0.1 (the address is
# the first line it prints), data in ./data, documentation pages from ./static.
run: build
	@exec $(BUILD)/kuv-control

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b" || exit 1; done

format:
	@find src tests bench -name '*.cc' -o -name '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD)
