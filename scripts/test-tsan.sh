#!/usr/bin/env bash
# Builds the transport and serving libraries, the data-parallel pool and the column water model
# with their tests under ThreadSanitizer and runs those tests: the loopback tests run the client on
# several threads and the pool's and the model's tests run passes on pools of up to eight, so data
# races there fail the run. So too the voxel model's and the replica's tests, whose volume copies
# are released on worker threads while their owner edits the same bricks. The render bridge's
# worker suites, the local world's water worker and the protocol's segment decodes with their
# helper threads run the same way. The pool's tests hash bricks on its workers as the process's first
# hashes, so a lazy first choice of BLAKE3's SIMD path on several threads at once fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="${QUARN_TSAN_BUILD_DIR:-$root/build/tsan}"
jobs=${QUARN_JOBS:-$(nproc)}
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
# The libraries left uninstrumented are those of the test build (scripts/test.sh), whose flags are
# the same: where that tree exists they are linked from it (and brought up to date there), so
# nothing compiles twice even without a compiler cache.
reuse=
[ -f "$root/build/test/CMakeCache.txt" ] && reuse="$root/build/test"
# One full configuration (the two settings of the older, reduced configuration are reset, so a
# tree configured before keeps working). The transport, the pool and the water model are instrumented with every
# library they use, as their tests drive them from several threads. The render bridge's worker
# suites (terrain rebuild, bodies, foliage) run in the window tests and the local world's column
# water worker in the world tests, the segment decodes' helpers in the protocol tests (the protocol
# library is instrumented already, as the transport uses it): of those test executables only the
# files that define these suites are built, and of their libraries only the files these suites
# run (the bridge and its workers; the world's water and its profiling spans), all instrumented. The libraries below them
# that no other instrumented test needs are not (they hand nothing between threads except under
# locks, which the runtime sees in any code).
# Test executables instrumented with every library they link.
names=(quarn_net_tests quarn_server_tests quarn_jobs_tests quarn_fluid_tests quarn_voxel_tests quarn_replica_tests)
alone_suites=(TerrainRebuildWorker TerrainRebuildPass BridgeShared BodyWorker FoliageWorker ColumnWaterWorker
  SegmentDecoderHelper)
window_sources='src/window/(bridge/(bridge_shared|instances|worker_fault|terrain_(mesh|lod|view|carve)|occupancy_fill|bodies|foliage)|foliage_cubes|nearest_brick_first|platform/(client_run_error|event_loop))[.]cpp'
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON -DQUARN_LINE_TABLES=ON -DQUARN_BUILD_BENCH=OFF \
  -DQUARN_UNITY_LIBS=ON -DQUARN_TEST_OPTIMIZE=-O1 -DQUARN_LINKER=lld -DQUARN_TESTS_PER_EXECUTABLE=ON \
  -DQUARN_PURE_ONLY=OFF -DQUARN_EXTRA_LIBRARIES= \
  -DQUARN_TSAN_TARGETS="$(IFS=';'; echo "${names[*]}")" \
  -DQUARN_TSAN_TARGETS_ALONE="quarn_client_window;quarn_client_window_tests;quarn_sim;quarn_sim_tests;quarn_protocol_tests" \
  -DQUARN_TSAN_SUITES="$(IFS=';'; echo "${alone_suites[*]}")" \
  -DQUARN_TSAN_SOURCES="quarn_client_window:${window_sources};quarn_sim:src/(water/[a-z_]+|prof)[.]cpp" \
  -DQUARN_TSAN_REUSE_BUILD="$reuse" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
alone_tests=(quarn_client/quarn_client_window_tests quarn_sim/quarn_sim_tests quarn_protocol/quarn_protocol_tests)
for t in "${alone_tests[@]}"; do names+=("${t##*/}"); done
cmake --build "$build" --target "${names[@]}" -j "$jobs"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Each test executable runs in one process, those built alone only their named suites (a filter
# registered with them). A named suite without a test would pass unseen, so it fails the run.
for suite in "${alone_suites[@]}"; do
  found=
  for t in "${alone_tests[@]}"; do
    listed=$("$build/$t" --gtest_list_tests --gtest_filter="${suite}.*")
    if grep -q '^  ' <<<"$listed"; then
      found=1
    fi
  done
  if [ -z "$found" ]; then
    echo "test-tsan: no test of the suite $suite is built" >&2
    exit 1
  fi
done
# The water step on pools of up to eight takes most of the water model's time here: on a fresh
# tree its executable starts first (usual seconds), not alone at the end.
"$root/scripts/seed-test-costs.sh" "$build" quarn_fluid_tests=120 quarn_net_tests=60
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 -R "^($(IFS='|'; echo "${names[*]}"))\$"
