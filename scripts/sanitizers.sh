#!/usr/bin/env bash
# Builds the native test suite with AddressSanitizer + UndefinedBehaviorSanitizer
# and with ThreadSanitizer, and runs it under each. Expects scripts/setup.sh to
# have run (it provides the venv with pybind11 and cmake).
set -euo pipefail
cd "$(dirname "$0")/.."

kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)
pybind11_dir=$(.venv/bin/python -m pybind11 --cmakedir)
status=0

for kind in "${kinds[@]}"; do
  case "$kind" in
    asan) flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" ;;
    tsan) flags="-fsanitize=thread -fno-omit-frame-pointer" ;;
    *) echo "unknown sanitizer build: $kind" >&2; exit 2 ;;
  esac
  dir="build/$kind"
  echo "== $kind: building native tests in $dir"
  .venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIO_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" -Dpybind11_DIR="$pybind11_dir" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  .venv/bin/cmake --build "$dir" > "$dir.build.log" 2>&1 || { tail -50 "$dir.build.log"; exit 1; }
  echo "== $kind: running native tests"
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    .venv/bin/ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" || status=1
done
exit $status
