#!/usr/bin/env bash
# Builds the transport library and its tests with ThreadSanitizer and runs the transport tests:
# the loopback tests run the client on several threads, so data races there fail the run.
# (Asio's fences are not modelled by the sanitizer, hence -Wno-tsan; its locks and atomics are.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="${QUARN_TSAN_BUILD_DIR:-$root/build/tsan}"
jobs=${QUARN_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_PURE_ONLY=ON -DQUARN_BUILD_BENCH=OFF -DQUARN_LINE_TABLES=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" -DCMAKE_C_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$build" --target quarn_net_tests -j "$jobs"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Only the transport's tests are built here: select them by their suites.
suites=$("$build/quarn_net/quarn_net_tests" --gtest_list_tests | grep -E '^[A-Za-z0-9_]+\.$' | tr -d '.' | paste -sd '|')
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 -R "^(${suites})\."
