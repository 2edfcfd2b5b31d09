# Entry points. `make test` and `make demo` set up a fresh machine first.
BUILD      ?= build
JOBS       ?= 2
PYTHON_BIN  = $(shell scripts/setup.sh | tail -n 1)
# ctest fails when a build registers no test at all.
CTEST       = ctest --output-on-failure --no-tests=error -j $(JOBS)
# Sanitized tests run slower; every hang bound in the tests scales with this.
SANITIZER_ENV = FLOWLOOM_TEST_TIMEOUT_MULTIPLIER=4

.PHONY: setup build test demo bench test-asan test-tsan clean

setup:
	@scripts/setup.sh >/dev/null

define configure_and_build
	cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=$(2) -DFLOWLOOM_PYTHON="$(PYTHON_BIN)" $(3) >/dev/null
	cmake --build $(1) -j $(JOBS)
endef

build: setup
	$(call configure_and_build,$(BUILD),RelWithDebInfo,)

test: build
	cd $(BUILD) && $(CTEST)

demo: build
	@test -x $(BUILD)/examples/c/flowloom_c_example || \
	  { echo "demo: the C example (examples/c/main.c) is not built yet" >&2; exit 1; }
	$(BUILD)/examples/c/flowloom_c_example
	@if [ -f examples/python/workflow.py ]; then \
	  PYTHONPATH=$(BUILD) "$(PYTHON_BIN)" examples/python/workflow.py; fi

bench: build
	$(BUILD)/bench/flowloom_bench
	@if [ -f bench/bench_python.py ]; then \
	  PYTHONPATH=$(BUILD) "$(PYTHON_BIN)" bench/bench_python.py; fi

test-asan: setup
	$(call configure_and_build,build-asan,Debug,-DFLOWLOOM_SANITIZE=address)
	cd build-asan && $(SANITIZER_ENV) \
	  UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" $(CTEST)

# Only races whose innermost frame is inside Asio are suppressed (see
# scripts/tsan.supp); any other report ends the test process and fails it.
test-tsan: setup
	$(call configure_and_build,build-tsan,Debug,-DFLOWLOOM_SANITIZE=thread)
	cd build-tsan && $(SANITIZER_ENV) \
	  TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp halt_on_error=1 exitcode=66" $(CTEST)

clean:
	rm -rf build build-asan build-tsan
