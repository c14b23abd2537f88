.PHONY: setup test demo

setup:
	./scripts/setup.sh

test: setup
	./scripts/run_tests.sh

demo: setup
	.venv/bin/python examples/robot_demo.py
