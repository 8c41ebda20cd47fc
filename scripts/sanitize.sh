#!/usr/bin/env bash
# Builds the module and the C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build folder and runs both suites
# under them; any report fails the run. Not part of CI (the sanitized build is
# slow). Needs what scripts/setup.sh installs; installs nothing itself and
# imports the sanitized module from its build folder, never an installed one.
#
#   bash scripts/sanitize.sh            # build/sanitize, as many jobs as CPUs
#   JOBS=3 bash scripts/sanitize.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/sanitize
jobs=${JOBS:-$(nproc)}
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$build" -G Ninja -DVELLOX_BUILD_TESTS=ON -DVELLOX_BUILD_MODULE=ON \
  -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="$sanitizers -g" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" \
  -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers" \
  -DCMAKE_MODULE_LINKER_FLAGS="$sanitizers" >/dev/null
cmake --build "$build" -j "$jobs"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

ctest --test-dir "$build" --output-on-failure -j "$jobs"

# The interpreter itself is not instrumented: the ASan runtime must be loaded
# before it, with the C++ runtime right after so that the runtime finds the
# exception machinery it wraps, and the interpreter's own allocations at exit
# are not leaks of ours. pytest captures standard error, so reports go to
# files and are shown here.
asan_runtime=$(${CXX:-c++} -print-file-name=libasan.so)
cxx_runtime=$(${CXX:-c++} -print-file-name=libstdc++.so)
for lib in "$asan_runtime" "$cxx_runtime"; do
  if [[ ! -e "$lib" ]]; then
    echo "sanitize.sh: runtime library not found ($lib)" >&2
    exit 1
  fi
done
reports="$PWD/$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
export LD_PRELOAD="$asan_runtime $cxx_runtime"
# The Python tests that run out of memory on purpose skip themselves here: the
# sanitizer ends the process on a failed allocation instead of throwing.
export ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan"
export UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan"
export PYTHONPATH="$PWD/$build" VELLOX_PROBE_DIR="$PWD/$build"
python3 -c "import os, sys, vellox; sys.exit(not vellox.__file__.startswith(os.environ['PYTHONPATH']))" || {
  echo "sanitize.sh: vellox does not import from $build" >&2
  exit 1
}
status=0
# The installation tests check how an installed module finds its libraries,
# with the preload removed; they do not apply to a module in a build folder.
python3 -m pytest tests/python -q -p no:cacheprovider --ignore=tests/python/test_install.py || status=$?
if compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/* >&2
  status=1
fi
exit "$status"
