# The two commands of the README: `make demo` and `make test`. Each runs the
# idempotent setup first.
.PHONY: setup demo test bench bench-quick clean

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
