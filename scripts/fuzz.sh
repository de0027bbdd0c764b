#!/usr/bin/env bash
# Builds the decoder and file reader fuzz targets (the pure libraries', the ecology's decoders of
# the vegetation frame and its cover field, and the replica applying the server's records, built
# with the libraries they need) with clang's libFuzzer and runs each for a bounded time
# (FUZZ_SECONDS per target, default 30), with inputs up to the size each decoder accepts, as many
# targets at a time as there are jobs (QUARN_JOBS).
# libstdc++ 12 gates std::expected on a concepts level that clang 16 implements but does not
# announce, hence the macro; the mesher's tables, which the replica's libraries build at compile
# time, take more constant-evaluation steps than clang allows by default.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-30}
jobs=${QUARN_JOBS:-$(nproc)}
# Compiler-cache keys relative to the checkout, so build trees with the same flags share objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
# The flags are given on the command line, so a tree configured before takes them too.
CC=clang-16 CXX=clang++-16 \
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_PURE_ONLY=ON \
  -DCMAKE_CXX_FLAGS="-Wno-builtin-macro-redefined -D__cpp_concepts=202002L -fconstexpr-steps=50000000" \
  -DQUARN_EXTRA_LIBRARIES="quarn_jobs;quarn_worldgen;quarn_ecology;quarn_mesh;quarn_physics;quarn_gpu;quarn_render;quarn_replica" \
  -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF -DQUARN_LINE_TABLES=ON -DQUARN_UNITY_LIBS=ON -DQUARN_LINKER=lld
# Library, target and its longest input: the codec's cap, plus the mode byte where the target
# reads one.
targets=(
  protocol:control_record:65536       # control record cap
  protocol:datagram:1101              # datagram cap
  protocol:baseline_segment:67175457  # segment frame limit at the largest budget
  protocol:baseline_stream:1048576    # ops that describe bodies up to a few MiB
  protocol:baseline_world:67108865    # whole-world transfer size
  protocol:split_blob:28674           # one byte over the blob cap
  protocol:column_water:49153         # column water payload limit
  asset:qnvx:1048577                  # files well past the chunk sizes the reader's tests use
  ecology:vegetation_frame:4194305    # one byte over the frame limit
  ecology:cover_field:2097155         # the side's two bytes and one byte over the field's byte limit
  replica:records:16448               # 64 steps of a kind, a length and up to 255 bytes
)
names=()
for entry in "${targets[@]}"; do
  IFS=: read -r lib target _ <<< "$entry"
  names+=("quarn_${lib}_fuzz_${target}")
done
cmake --build "$build" -j "$jobs" --target "${names[@]}"
# Undefined behaviour stops a target like a crash (the sanitizer only reports it otherwise).
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Each fuzzer is one single-threaded process: they run side by side, as many at a time as there
# are jobs, each for the same bounded time.
run_target() {
  local lib target max_len
  IFS=: read -r lib target max_len <<< "$1"
  local corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  local status=0
  "$build/quarn_$lib/quarn_${lib}_fuzz_$target" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
    "$corpus" > "$build/$target.log" 2>&1 || status=$?
  echo "$status" > "$build/$target.status"
}
rm -f "$build"/*.status
running=0
for entry in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$entry" &
  running=$((running + 1))
done
wait
failed=0
for entry in "${targets[@]}"; do
  IFS=: read -r _ target _ <<< "$entry"
  status=$(cat "$build/$target.status" 2>/dev/null || echo 1)
  echo "fuzz: $target"
  grep -E '^(Done|==[0-9]+==ERROR|SUMMARY)' "$build/$target.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$build/$target.log" >&2
    echo "fuzz: $target found a failing input (exit $status)" >&2
    failed=1
  fi
done
exit "$failed"
