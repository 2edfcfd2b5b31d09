# Entry points. `make test` and `make demo` set up a fresh machine first.
BUILD      ?= build
JOBS       ?= 2
PYTHON_BIN  = $(shell scripts/setup.sh | tail -n 1)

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
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	$(BUILD)/examples/c/flowloom_c_example
	@if [ -f examples/python/workflow.py ]; then \
	  PYTHONPATH=$(BUILD) "$(PYTHON_BIN)" examples/python/workflow.py; fi

bench: build
	$(BUILD)/bench/flowloom_bench
	@if [ -f bench/bench_python.py ]; then \
	  PYTHONPATH=$(BUILD) "$(PYTHON_BIN)" bench/bench_python.py; fi

test-asan: setup
	$(call configure_and_build,build-asan,Debug,-DFLOWLOOM_SANITIZE=address)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: setup
	$(call configure_and_build,build-tsan,Debug,-DFLOWLOOM_SANITIZE=thread)
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp halt_on_error=1" ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan
