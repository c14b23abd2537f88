.PHONY: setup test demo soak bench sanitize fuzz

setup:
	./scripts/setup.sh

test: setup
	./scripts/run_tests.sh

demo: setup
	.venv/bin/python examples/table_route.py

# Soak and fault tests, each in its own processes (about 35 s): localization
# under load with a recording, heartbeat election across processes, SIGTERM
# during a drive loop. Not part of `make test`.
soak: setup
	.venv/bin/python -m pytest tests/soak -v -s

# Developer benchmarks, native and through Python, printed as one table.
bench: setup
	./scripts/bench.sh

# Native tests under AddressSanitizer+UBSan and under ThreadSanitizer.
sanitize: setup
	./scripts/sanitizers.sh

# Short libFuzzer runs of the ftmap reader and the calibration store (clang).
fuzz:
	./scripts/fuzz.sh 20
