#!/usr/bin/env bash
# Builds the libraries that decode outside input (core, voxel, protocol, net, server, asset) and
# their tests with AddressSanitizer and UndefinedBehaviorSanitizer, and runs those tests; so too
# the ecology's decoders of what the server sends (the vegetation frame and its cover field),
# whose library is built with the two it needs and of whose tests only those decoders' suites run;
# and the replica, which applies every record the server sends, built with the libraries it needs
# (whose own tests do not run here).
# Warnings are not errors here: under the instrumentation gcc reports values as maybe
# uninitialized that are set.
# Each test executable runs all its tests in one process: started once per test, the sanitizers'
# start-up cost two thirds of the run's CPU time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/sanitize"
jobs=${QUARN_JOBS:-$(nproc)}
# Compiler-cache keys relative to the checkout, so build trees with the same flags share objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
extra_libraries=(quarn_jobs quarn_worldgen quarn_ecology)
replica_needs=(quarn_mesh quarn_physics quarn_gpu quarn_render)
ecology_suites='CoverCodec.*:VegetationVisual.*'
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON -DQUARN_PURE_ONLY=ON \
  -DQUARN_EXTRA_LIBRARIES="$(IFS=';'; echo "${extra_libraries[*]};${replica_needs[*]};quarn_replica")" \
  -DQUARN_BUILD_BENCH=OFF -DQUARN_LINE_TABLES=ON -DQUARN_UNITY_LIBS=ON -DQUARN_LINKER=lld -DQUARN_TESTS_PER_EXECUTABLE=ON
# Every test executable of the pure libraries (one ctest test each, named as the executable) and
# the replica's, and the ecology's, of which only the decoder suites run; the other extra
# libraries' tests are not built.
not_run=("${extra_libraries[@]}" "${replica_needs[@]}")
# (a test executable not built yet is listed with a suffix, such as quarn_mesh_tests_NOT_BUILT)
extra_tests="^($(IFS='|'; echo "${not_run[*]/%/_[A-Za-z_]*}"))\$"
mapfile -t pure_tests < <(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | grep -Ev "$extra_tests")
cmake --build "$build" -j "$jobs" --target "${pure_tests[@]}" quarn_ecology_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
listed=$("$build/quarn_ecology/quarn_ecology_tests" --gtest_list_tests --gtest_filter="$ecology_suites")
if ! grep -q '^  ' <<<"$listed"; then
  echo "test-sanitize: no test of the ecology decoder suites ($ecology_suites) is built" >&2
  exit 1
fi
"$build/quarn_ecology/quarn_ecology_tests" --gtest_filter="$ecology_suites" --gtest_brief=1 &
ecology=$!
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 -R "^($(IFS='|'; echo "${pure_tests[*]}"))\$" ||
  status=$?
wait "$ecology" || status=1
exit "$status"
