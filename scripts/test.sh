#!/usr/bin/env bash
# Sets up, builds, and runs every test: the C++ unit tests through CTest and
# the Python tests through pytest. Exits non-zero on any failure, including a
# pytest run that collects no test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=build/tests
cmake -S . -B "$build" -G Ninja -DVELLOX_BUILD_TESTS=ON -DVELLOX_BUILD_MODULE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

VELLOX_PROBE_DIR="$PWD/$build" python3 -m pytest tests/python -q -p no:cacheprovider
