# Entry points. `make test` and `make demo` set up a fresh machine first.
BUILD      ?= build
JOBS       ?= 2
PYTHON_BIN  = $(shell scripts/setup.sh | tail -n 1)
# ctest fails when a build registers no test at all.
CTEST       = ctest --output-on-failure --no-tests=error -j $(JOBS)
# Sanitized tests run slower; every hang bound in the tests scales with this.
SANITIZER_ENV = FLOWLOOM_TEST_TIMEOUT_MULTIPLIER=4

.PHONY: setup build test demo bench test-asan test-tsan check-thread-safety fuzz fault-injection crash-test check-install check-wheel clean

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
	PYTHONPATH=$(BUILD) "$(PYTHON_BIN)" examples/python/flowloom_demo.py
	PYTHONPATH=$(BUILD) "$(PYTHON_BIN)" examples/python/workflow.py
	PYTHONPATH=$(BUILD) "$(PYTHON_BIN)" examples/python/document_review.py
	PYTHONPATH=$(BUILD) "$(PYTHON_BIN)" examples/python/async_agent.py
	PYTHONPATH=$(BUILD) "$(PYTHON_BIN)" examples/python/durable_demo.py
	PYTHONPATH=$(BUILD) "$(PYTHON_BIN)" examples/python/payment.py

# BUSY=n runs each benchmark program while n busy-loop processes compete for
# the CPUs; they start with it and end with it.
BUSY ?= 0
bench: build
	scripts/with_busy_load.sh $(BUSY) $(BUILD)/bench/flowloom_bench
	scripts/with_busy_load.sh $(BUSY) scripts/pg_private_cluster.sh $(BUILD)/bench/flowloom_pg_bench
	PYTHONPATH=$(BUILD) scripts/with_busy_load.sh $(BUSY) "$(PYTHON_BIN)" bench/bench_python.py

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

# Every file, tests included, built with clang and its thread-safety analysis
# as errors (which lock guards which field); then the tests of that build,
# whose fault-injection sweeps (every allocation in `make test`'s build)
# take every third allocation.
check-thread-safety: setup
	@scripts/setup.sh --fuzz >/dev/null
	$(call configure_and_build,build-clang,Debug,-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" -DFLOWLOOM_FAULT_STRIDE=3)
	cd build-clang && $(CTEST)

# Fuzzes each target for FUZZ_SECONDS (clang, libFuzzer, ASan and UBSan),
# starting from its seed corpus in fuzz/corpus/; fails on the first crash,
# leaving the input in build-fuzz/artifacts/ (keep it in fuzz/crashes/<target>/).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = json_round_trip wait_records callback_envelope c_api_script
fuzz:
	@scripts/setup.sh --fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DFLOWLOOM_FUZZ=ON \
	  -DFLOWLOOM_BUILD_PYTHON=OFF -DFLOWLOOM_BUILD_TESTING=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	@for target in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$target build-fuzz/artifacts/$$target && \
	  echo "fuzz: $$target for $(FUZZ_SECONDS) s" && \
	  log=build-fuzz/fuzz_$$target.log; \
	  UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" ASAN_OPTIONS=detect_leaks=0 \
	  build-fuzz/fuzz/fuzz_$$target -max_total_time=$(FUZZ_SECONDS) -timeout=20 -max_len=4096 \
	    -artifact_prefix=build-fuzz/artifacts/$$target/ \
	    build-fuzz/corpus/$$target fuzz/corpus/$$target >$$log 2>&1 \
	    || { tail -n 60 $$log; echo "fuzz: $$target failed" >&2; exit 1; }; \
	  grep -E "^(#[0-9]+ +DONE|Done)" $$log | tail -n 1; \
	done

# Fault injection: every scenario of both hosts, with the Nth allocation or
# thread start failing for every N, FAULT_REPEAT times over (thread timing
# varies between sweeps). `make test` runs one sweep of each host.
FAULT_REPEAT ?= 3
# Durable runs killed with SIGKILL at 250 random moments, each resumed.
crash-test: build
	$(BUILD)/fault_injection/store_crash 250

fault-injection: build
	"$(PYTHON_BIN)" fault_injection/sweep.py --shim $(BUILD)/fault_injection/libfault_shim.so \
	  --scenarios engine_life,run,run_handle,publish_wait,streams,nested_wait,store --repeat $(FAULT_REPEAT) \
	  -- $(BUILD)/fault_injection/fault_scenarios
	PYTHONPATH=$(BUILD) "$(PYTHON_BIN)" fault_injection/sweep.py --shim $(BUILD)/fault_injection/libfault_shim.so \
	  --scenarios engine_life,run,publish_wait,streams,nested_wait,run_handle --repeat $(FAULT_REPEAT) \
	  "--known-limit=cannot allocate memory for thread-local data" \
	  -- "$(PYTHON_BIN)" fault_injection/py_scenarios.py

# A C-only build installed into a temporary prefix, used through find_package
# and pkg-config by examples/consumer.
check-install:
	scripts/check_install.sh

# pip builds the wheel offline, installs it into a fresh venv and runs a graph.
check-wheel:
	scripts/check_wheel.sh

clean:
	rm -rf build build-asan build-tsan build-clang build-fuzz
