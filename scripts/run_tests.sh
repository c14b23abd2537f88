#!/usr/bin/env bash
# Runs the Python and the native test suites; fails when either fails.
set -uo pipefail
cd "$(dirname "$0")/.."
status=0
.venv/bin/python -m pytest "$@" || status=1
.venv/bin/ctest --test-dir build/cmake --output-on-failure -j "$(nproc)" || status=1
exit $status
