# Thin front over scripts/deps.sh, CMake and CTest.
BUILD ?= build
JOBS ?= $(shell nproc)
TEST_JOBS ?= $(JOBS)

SANITIZE_BUILD ?= build-sanitize

# The sources that clang-format keeps in shape.
FORMAT_DIRS := src tests bench

.PHONY: all deps configure build run test bench format format-check sanitize clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; \
	fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Builds the program and the libraries it links, nothing else (no tests, benchmarks or
# link checks), then starts it with its defaults: a free port on 127.0.0.1 (the address
# is the first line it prints), data in ./data, documentation pages from ./static.
# Whatever the build says goes to standard error, so that the address is the first line
# on standard output (`make run | head -1`).
run:
	@$(MAKE) --no-print-directory configure >&2
	@cmake --build $(BUILD) -j $(JOBS) --target kuv-control >&2
	@exec $(BUILD)/kuv-control

# The format check comes first: it takes a second and names the files to fix.
test: format-check build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b" || exit 1; done

# The suite under ASan and UBSan, in its own build folder; slow, not part of CI.
sanitize: deps
	@if [ ! -f $(SANITIZE_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DKUV_SANITIZE=ON >/dev/null; \
	fi
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target kuv_all_tests
	@cd $(SANITIZE_BUILD) && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 1800

format: deps
	@find $(FORMAT_DIRS) \( -name '*.cc' -o -name '*.h' \) -print0 | xargs -0 clang-format -i

format-check: deps
	@find $(FORMAT_DIRS) \( -name '*.cc' -o -name '*.h' \) -print0 | \
	  xargs -0 clang-format --dry-run -Werror || \
	  { echo "format-check: the files above are not formatted; 'make format' fixes them" >&2; \
	    exit 1; }

clean:
	@rm -rf $(BUILD)
