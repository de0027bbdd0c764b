#!/usr/bin/env bash
# Builds the libraries that decode outside input (core, voxel, protocol, net, asset) and their tests
# with AddressSanitizer and UndefinedBehaviorSanitizer, and runs those tests. Warnings are not
# errors here: under the instrumentation gcc reports values as maybe uninitialized that are set.
# Each test executable runs all its tests in one process: started once per test, the sanitizers'
# start-up cost two thirds of the run's CPU time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/sanitize"
jobs=${QUARN_JOBS:-$(nproc)}
# Compiler-cache keys relative to the checkout, so build trees with the same flags share objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON -DQUARN_PURE_ONLY=ON \
  -DQUARN_BUILD_BENCH=OFF -DQUARN_LINE_TABLES=ON -DQUARN_UNITY_LIBS=ON -DQUARN_LINKER=lld -DQUARN_TESTS_PER_EXECUTABLE=ON
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900
