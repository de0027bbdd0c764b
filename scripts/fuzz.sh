#!/usr/bin/env bash
# Builds the record-decoder fuzz targets with clang's libFuzzer and runs each for a bounded time
# (FUZZ_SECONDS, default 30). libstdc++ 12 gates std::expected on a concepts level that clang 16
# implements but does not announce, hence the macro.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-30}
CC=clang-16 CXX=clang++-16 CXXFLAGS="-Wno-builtin-macro-redefined -D__cpp_concepts=202002L" \
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_PURE_ONLY=ON \
  -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target quarn_protocol_fuzz_control_record quarn_protocol_fuzz_datagram
for target in control_record datagram; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  status=0
  "$build/quarn_protocol/quarn_protocol_fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
    "$corpus" > "$build/$target.log" 2>&1 || status=$?
  grep -E '^(Done|==[0-9]+==ERROR|SUMMARY)' "$build/$target.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$build/$target.log" >&2
    echo "fuzz: $target found a failing input (exit $status)" >&2
    exit 1
  fi
done
