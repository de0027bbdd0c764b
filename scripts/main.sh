#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it with the given arguments
# (with none, it prints its options).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/main"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)"
client="$build/examples/brimlet/src/bin/brimlet-client/brimlet-client"
if [ ! -x "$client" ]; then
  echo "main: the program is not built yet" >&2
  exit 1
fi
if [ $# -eq 0 ]; then
  set -- --help
fi
exec "$client" "$@"
