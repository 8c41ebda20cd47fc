#!/usr/bin/env bash
# Sets up, builds, and runs every test: the C++ unit tests through CTest and
# the Python tests through pytest, all in the virtual environment .venv and on
# the oneTBB it takes from the package index. Exits non-zero on any failure,
# including a pytest run that collects no test. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
export PATH="$PWD/.venv/bin:$PATH"
py="$PWD/.venv/bin/python"

# vellox installed as a user installs it (isolated build), with the test tools.
"$py" -m pip install -q ".[test]"
# The C++ tests and the probe module build against the same oneTBB: the build
# requirements (tbb-devel pinned) go into .venv too, with CMake and Ninja.
requires=$("$py" -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"], sep="\n")')
mapfile -t build_requires <<<"$requires"
"$py" -m pip install -q "${build_requires[@]}" "cmake>=3.24" ninja

build=build/tests
cmake -S . -B "$build" -G Ninja -DVELLOX_BUILD_TESTS=ON -DVELLOX_BUILD_MODULE=ON -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

VELLOX_PROBE_DIR="$PWD/$build" "$py" -m pytest tests/python -q -p no:cacheprovider
