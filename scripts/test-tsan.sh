#!/usr/bin/env bash
# Builds the transport library, the data-parallel pool and the column water model with their tests
# under ThreadSanitizer and runs those tests: the loopback tests run the client on several threads
# and the pool's and the model's tests run passes on pools of up to eight, so data races there fail
# the run. The render bridge's worker suites and the local world's water worker run the same way.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="${QUARN_TSAN_BUILD_DIR:-$root/build/tsan}"
jobs=${QUARN_JOBS:-$(nproc)}
# The compiler cache keys on paths below the checkout, so the uninstrumented libraries are the
# objects of the test build (scripts/test.sh): the same flags, so its objects are reused.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
# One full configuration (the two settings of the older, reduced configuration are reset, so a
# tree configured before keeps working). The transport, the pool and the water model are instrumented with every
# library they use, as their tests drive them from several threads. The render bridge's worker
# suites (terrain rebuild, bodies, foliage) run in the window tests and the local world's column
# water worker in the world tests: those libraries and tests are instrumented, the libraries below
# them that no other instrumented test needs are not (they hand nothing between threads except
# under locks, which the runtime sees in any code).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON -DQUARN_LINE_TABLES=ON -DQUARN_BUILD_BENCH=OFF \
  -DQUARN_UNITY_LIBS=ON \
  -DQUARN_PURE_ONLY=OFF -DQUARN_EXTRA_LIBRARIES= \
  -DQUARN_TSAN_TARGETS="quarn_net_tests;quarn_jobs_tests;quarn_fluid_tests" \
  -DQUARN_TSAN_TARGETS_ALONE="quarn_client_window;quarn_client_window_tests;quarn_client_audio_testsupport;quarn_sim;quarn_sim_tests" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$build" --target quarn_net_tests quarn_jobs_tests quarn_fluid_tests quarn_client_window_tests quarn_sim_tests -j "$jobs"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Only some tests are built here: select them by their suites.
suites=$(for t in quarn_net/quarn_net_tests quarn_jobs/quarn_jobs_tests quarn_fluid/quarn_fluid_tests; do
  "$build/$t" --gtest_list_tests | grep -E '^[A-Za-z0-9_]+\.$' | tr -d '.'
done | paste -sd '|')
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 \
  -R "^(${suites}|TerrainRebuildWorker|TerrainRebuildPass|BridgeShared|BodyWorker|FoliageWorker|ColumnWaterWorker|FrameSound)\."
