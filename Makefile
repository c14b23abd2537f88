.PHONY: setup test demo sanitize fuzz

setup:
	./scripts/setup.sh

test: setup
	./scripts/run_tests.sh

demo: setup
	.venv/bin/python examples/robot_demo.py

# Native tests under AddressSanitizer+UBSan and under ThreadSanitizer.
sanitize: setup
	./scripts/sanitizers.sh

# Short libFuzzer runs of the ftmap reader and the calibration store (clang).
fuzz:
	./scripts/fuzz.sh 20
