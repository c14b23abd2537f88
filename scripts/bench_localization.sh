#!/usr/bin/env bash
# Reports the cost of one localization tick (128 particles) and of one observation
# with four line/wall sightings on the competition table: natively (Google
# Benchmark; needs libbenchmark-dev, which setup installs) and through Python.
# Extra arguments go to the native benchmark (for example --benchmark_repetitions=5).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
binary=build/cmake/tests/native/localization/localization_benchmark
if [ ! -x "$binary" ]; then
  echo "bench_localization: $binary was not built (is libbenchmark-dev installed?)" >&2
  exit 1
fi
echo "== native"
# The recorded-tick benchmark offers frames far faster than any writer formats
# them, so its queue-overflow notices are left out.
"$binary" "$@" 2> >(grep -v 'queue overflow' >&2)
echo "== through Python"
.venv/bin/python tests/python/localization/localization_bench.py
