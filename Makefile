# The two commands of the README: `make demo` and `make test`. Each runs the
# idempotent setup first.
PY := .venv/bin/python
CMAKE := .venv/bin/cmake
CTEST := .venv/bin/ctest
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DVIREO_BUILD_MODULE=OFF

.PHONY: setup demo test test-cpp test-asan test-tsa test-format test-python bench bench-quick clean

setup:
	@scripts/setup.sh

demo: setup
	.venv/bin/vireo demo

test: setup
	@scripts/run_tests.sh

bench: setup
	@scripts/bench.sh full

bench-quick: setup
	@scripts/bench.sh quick

clean:
	rm -rf build
