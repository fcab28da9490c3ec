# Thin front over scripts/deps.sh, CMake and CTest.
BUILD ?= build
JOBS ?= $(shell nproc)
TEST_JOBS ?= $(JOBS)

SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
# What the ThreadSanitizer build needs beyond the compiler: scripts/tsan/README.md.
TSAN_SHIM := scripts/tsan/tsan_clocklock_shim.c
TSAN_SUPPRESSIONS := $(CURDIR)/scripts/tsan/tsan.supp
TSAN_TARGETS ?= kuv_tests
TSAN_FILTER ?= *EngineUpdates*:*UpdateMeanwhile*
TSAN_REPEAT ?= 10

# The sources that clang-format keeps in shape.
FORMAT_DIRS := src tests bench

.PHONY: all deps configure build run test bench format format-check sanitize tsan clean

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
	    -DKUV_SANITIZE=ON -DKUV_WERROR=OFF >/dev/null; \
	fi
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target kuv_all_tests
	@cd $(SANITIZE_BUILD) && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 1800

# One test executable under ThreadSanitizer, in its own build folder (where it runs, as
# ctest runs the others), running one filter over and over; slow, not part of `make test`. libstdc++ 12 takes timed mutexes and
# timed reader-writer locks through calls GCC 12's TSan runtime does not intercept, so
# a shim routes them to the forms it does (without it TSan reports unlocks of unlocked
# mutexes). The heavy tests scale down as in the sanitizer build. Reports whose two
# accesses are both inside V8 (uninstrumented) are not ours and are suppressed; any
# other report fails the run (scripts/tsan/README.md).
tsan: deps
	@mkdir -p $(TSAN_BUILD)
	@gcc -c -O1 -fsanitize=thread $(TSAN_SHIM) -o $(TSAN_BUILD)/tsan_clocklock_shim.o
	@if [ ! -f $(TSAN_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKUV_WERROR=OFF \
	    -DCMAKE_C_FLAGS="-fsanitize=thread -g -O1 -DKUV_SANITIZE" \
	    -DCMAKE_CXX_FLAGS="-fsanitize=thread -g -O1 -DKUV_SANITIZE" \
	    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-g -O1 -DNDEBUG" \
	    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-g -O1 -DNDEBUG" \
	    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread $(CURDIR)/$(TSAN_BUILD)/tsan_clocklock_shim.o" \
	    >/dev/null; \
	fi
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	@cd $(TSAN_BUILD) && for t in $(TSAN_TARGETS); do \
	  TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 report_signal_unsafe=0 history_size=4 suppressions=$(TSAN_SUPPRESSIONS)" \
	    ./$$t --gtest_filter='$(TSAN_FILTER)' --gtest_repeat=$(TSAN_REPEAT) || exit 1; \
	done

format: deps
	@find $(FORMAT_DIRS) \( -name '*.cc' -o -name '*.h' \) -print0 | xargs -0 clang-format -i

format-check: deps
	@find $(FORMAT_DIRS) \( -name '*.cc' -o -name '*.h' \) -print0 | \
	  xargs -0 clang-format --dry-run -Werror || \
	  { echo "format-check: the files above are not formatted; 'make format' fixes them" >&2; \
	    exit 1; }

clean:
	@rm -rf $(BUILD)
