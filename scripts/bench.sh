#!/usr/bin/env bash
# Developer benchmarks: builds the Google Benchmark program in its own Release
# build directory (build/bench; the test build is untouched), runs it, then runs
# the Python harness, which reads the native JSON results, measures the Python
# side and prints one table. Not part of the tests' pass/fail.
# Extra arguments go to the native program (for example --benchmark_filter=Map).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/bench
pybind11_dir=$(.venv/bin/python -m pybind11 --cmakedir)
echo "bench: building the native benchmarks in $dir" >&2
.venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIO_BUILD_BENCHMARKS=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -Dpybind11_DIR="$pybind11_dir" \
  -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
.venv/bin/cmake --build "$dir" --target tarvio_benchmarks > "$dir.build.log" 2>&1 || { tail -50 "$dir.build.log"; exit 1; }

# The programs' own notices (recorder queue overflows, device logs) go to logs
# beside the results, so that the console shows the figures.
echo "bench: running the native benchmarks (notices in $dir/native.log)" >&2
{ "$dir/tests/bench/tarvio_benchmarks" --benchmark_out="$dir/native.json" --benchmark_out_format=json \
    --benchmark_format=console "$@" 2>"$dir/native.log"; } >&2
echo "bench: running the Python harness (notices in $dir/python.log)" >&2
.venv/bin/python tests/bench/run_benchmarks.py --native "$dir/native.json" 2>"$dir/python.log" || {
  tail -30 "$dir/python.log" >&2
  exit 1
}
