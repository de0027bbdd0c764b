#!/usr/bin/env bash
# Builds the transport library, the data-parallel pool and the column water model with their tests
# under ThreadSanitizer and runs those tests: the loopback tests run the client on several threads
# and the pool's and the model's tests run passes on pools of up to eight, so data races there fail
# the run.
# (Asio's fences are not modelled by the sanitizer, hence -Wno-tsan; its locks and atomics are.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="${QUARN_TSAN_BUILD_DIR:-$root/build/tsan}"
jobs=${QUARN_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_PURE_ONLY=ON -DQUARN_EXTRA_LIBRARIES="quarn_jobs;quarn_fluid" -DQUARN_BUILD_BENCH=OFF -DQUARN_LINE_TABLES=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" -DCMAKE_C_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$build" --target quarn_net_tests quarn_jobs_tests quarn_fluid_tests -j "$jobs"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Only these tests are built here: select them by their suites.
suites=$(for t in quarn_net/quarn_net_tests quarn_jobs/quarn_jobs_tests quarn_fluid/quarn_fluid_tests; do
  "$build/$t" --gtest_list_tests | grep -E '^[A-Za-z0-9_]+\.$' | tr -d '.'
done | paste -sd '|')
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 -R "^(${suites})\."

# The render bridge's worker suites (terrain rebuild, bodies, foliage) and the local world's column
# water worker: their targets link libraries outside the pure set, so they run in a second, full
# configuration.
wbuild="${QUARN_TSAN_WINDOW_BUILD_DIR:-$root/build/tsan-window}"
cmake -S "$root" -B "$wbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_BUILD_BENCH=OFF -DQUARN_LINE_TABLES=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" -DCMAKE_C_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$wbuild" --target quarn_client_window_tests quarn_sim_tests -j "$jobs"
ctest --test-dir "$wbuild" -j "$jobs" --output-on-failure --timeout 900 \
  -R '^(TerrainRebuildWorker|TerrainRebuildPass|BridgeShared|BodyWorker|FoliageWorker|ColumnWaterWorker)\.'
