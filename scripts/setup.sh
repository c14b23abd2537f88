#!/usr/bin/env bash
# Prepares a fresh machine: Debian packages, a Python 3.13 venv in .venv, the
# build tools, and the tarvio package built (with its native tests) and installed.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(g++ make cmake ninja-build libyaml-cpp-dev libeigen3-dev libfmt-dev libspdlog-dev libgtest-dev
              libbenchmark-dev util-linux)
PY_PACKAGES=("scikit-build-core>=0.10" "pybind11==2.13.6" "cmake>=3.25" "ninja" "numpy" "pytest" "pytest-timeout" "pyyaml" "matplotlib")

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_updated=0
apt_install() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing Debian packages: ${missing[*]}"
  if [ "$apt_updated" -eq 0 ]; then
    as_root apt-get update -qq
    apt_updated=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

is_python313() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' >/dev/null 2>&1
}

find_python() {
  if command -v python3.13 >/dev/null 2>&1 && is_python313 python3.13; then
    command -v python3.13
    return
  fi
  local root=""
  if command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root)
  elif [ -d "$HOME/.pyenv" ]; then
    root="$HOME/.pyenv"
  fi
  if [ -n "$root" ]; then
    for candidate in "$root"/versions/3.13*/bin/python3.13; do
      if [ -x "$candidate" ] && is_python313 "$candidate"; then
        echo "$candidate"
        return
      fi
    done
  fi
  return 1
}

apt_install "${DEB_PACKAGES[@]}"

if ! PYTHON=$(find_python); then
  # Debian 13 ships Python 3.13 as a package.
  apt_install python3.13 python3.13-venv python3.13-dev
  PYTHON=$(find_python) || { echo "setup: no Python 3.13 found" >&2; exit 1; }
fi
if [ "$PYTHON" = /usr/bin/python3.13 ]; then
  apt_install python3.13-venv python3.13-dev
fi

if [ ! -x .venv/bin/python ] || ! is_python313 .venv/bin/python; then
  rm -rf .venv
  "$PYTHON" -m venv .venv
fi

stamp=.venv/.tarvio-tools
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "${PY_PACKAGES[*]}" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q "${PY_PACKAGES[@]}"
  echo "${PY_PACKAGES[*]}" > "$stamp"
fi

# Incremental build in build/cmake (see pyproject.toml); tests are always built so
# that the test and demo commands share one configuration.
.venv/bin/python -m pip install -q --no-build-isolation --no-deps \
  -C cmake.define.TARVIO_BUILD_TESTS=ON .
