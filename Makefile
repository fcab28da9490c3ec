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

run: build
	@if [ -x $(BUILD)/kuv-control ]; then \
	  exec $(BUILD)/kuv-control -d data -s static; \
	else \
	  echo "kuv-control is not built yet: the entry point does not exist."; \
	fi

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b" || exit 1; done

format:
	@find src tests bench -name '*.cc' -o -name '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD)
