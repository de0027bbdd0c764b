#!/usr/bin/env bash
# Installs what is missing, builds everything (libraries, program, tests, benchmarks) and runs the
# whole test suite. Window tests (label "display") run under an Xvfb display started here and
# stopped on exit; without one they skip.
set -euo pipefail
quarn_script=test.sh
source "$(dirname "$0")/lib.sh"
root=$quarn_root
"$root/scripts/install-deps.sh"
build="$root/build/test"
jobs=${QUARN_JOBS:-$(nproc)}
# Compiler-cache keys relative to the checkout, so build trees with the same flags share objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
# Test executables at -O0 compile in less CPU time than at -O1 (1286 against 1397 CPU-s, side by
# side) and their run takes about as long (652 against 632 CPU-s), as the code they test is the
# libraries', which keep -O2 like the benchmarks.
# One ctest test per suite: started once per test, the processes took 540 CPU-s of the run against
# 386 per suite, in the same wall time.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON -DQUARN_LINE_TABLES=ON \
  -DQUARN_UNITY_LIBS=ON -DQUARN_TEST_OPTIMIZE=-O0 -DQUARN_LINKER=lld -DQUARN_TESTS_PER_SUITE=ON
cmake --build "$build" -j "$jobs"

# One Xvfb on the first free display number from 90.
xvfb_pid=
stop_xvfb() { quarn_stop "$xvfb_pid"; }
quarn_on_exit stop_xvfb
if command -v Xvfb >/dev/null; then
  quarn_start_xvfb "$build/xvfb.log" 90 1920x1080x24 ||
    echo "test.sh: Xvfb did not start (see $build/xvfb.log); the display tests skip" >&2
else
  echo "test.sh: no Xvfb; the display tests skip" >&2
fi
# The tours, the interactive window tests and the server's program tests take minutes of the run and are
# listed last: on a fresh tree they start first (usual seconds).
"$root/scripts/seed-test-costs.sh" "$build" brimlet_server_program_tests.BrimletServerHostile=116 \
  BrimletServerWindowPlayer.DigsBuildsLightsATorchAndCraftsThroughTheWindow=91 \
  brimlet_server_program_tests.BrimletServerPlay=81 brimlet_server_program_tests.BrimletServerProgram=76 \
  brimlet_server_reset_tests.BrimletServerReset=59 TourAcceptance.TheLivingWorldShowsPlantsAndWaterUnderTheSky=58 \
  brimlet_server_program_tests.BrimletServerItems=40 TourAcceptance.TheDefaultTourWritesPicturesOfTheWorld=39 \
  BrimletServerWindowReset.TheWindowPlaysOnInTheFreshWorldAfterItAsksForAReset=33 \
  LostServer.AKilledServerIsTheSessionsFailure=30 quarn_client_tests.Session=26 brimlet_client_tests.HeadlessWorld=24 \
  TourAcceptance.WithoutAudioTheTourRunsTheSame=17 quarn_render_tests.ShadowLayers=11
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
