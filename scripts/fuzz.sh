#!/usr/bin/env bash
# Short libFuzzer runs of the ftmap reader and the calibration store's YAML
# reading. Usage: scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

./scripts/setup.sh
missing=()
for package in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g"
dir=build/fuzz
CC=clang CXX=clang++ .venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVIO_BUILD_FUZZERS=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" > "$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log"; exit 1; }
.venv/bin/cmake --build "$dir" --target fuzz_ftmap fuzz_calibration_store

status=0
# Paths are absolute: a target may change its working directory.
run() {
  local target=$1
  shift
  local corpus="$PWD/$dir/corpus-$target"
  local seeds=()
  for seed in "$@"; do
    [ -d "$seed" ] && seeds+=("$PWD/$seed")
  done
  mkdir -p "$corpus"
  echo "== $target for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=0 "$PWD/$dir/tests/fuzz/$target" "$corpus" "${seeds[@]}" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$PWD/$dir/$target-" -print_final_stats=1 || status=1
}
run fuzz_ftmap tests/fuzz/corpus/ftmap examples/tables
run fuzz_calibration_store tests/fuzz/corpus/calibration
exit $status
