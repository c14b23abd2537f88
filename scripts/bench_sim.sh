#!/usr/bin/env bash
# Reports simulator ticks per second (items_per_second) for a moving mecanum robot
# on the competition table. Builds first; extra arguments go to the benchmark
# (for example --benchmark_repetitions=5).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
binary=build/cmake/tests/native/sim/sim_tick_benchmark
if [ ! -x "$binary" ]; then
  echo "bench_sim: $binary was not built (is libbenchmark-dev installed?)" >&2
  exit 1
fi
exec "$binary" "$@"
