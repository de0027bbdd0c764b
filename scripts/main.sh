#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it with the given arguments.
# With none, it shows a headless run: it starts the world server on 127.0.0.1 for the
# "bridge-cut" scene, runs the client against it with one scripted cut and a tick limit, prints
# the run's summary and stops the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/main"
jobs=${QUARN_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF \
  -DQUARN_UNITY_LIBS=ON
cmake --build "$build" -j "$jobs"
client="$build/examples/brimlet/src/bin/brimlet-client/brimlet-client"
if [ ! -x "$client" ]; then
  echo "main: the program is not built yet" >&2
  exit 1
fi
if [ $# -gt 0 ]; then
  exec "$client" "$@"
fi

server="$build/testsupport/world_server/quarn-world-server"
run="$root/.local/main-run"
mkdir -p "$run"
rm -f "$run/server.addr" "$run/summary.json"
"$server" --scene bridge-cut --fingerprint-file "$run/server.fp" --join-token-file "$run/join.token" \
  --address-file "$run/server.addr" >"$run/server.log" 2>&1 &
server_pid=$!
stop_server() {
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT
for _ in $(seq 100); do
  [ -s "$run/server.addr" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$run/server.log" >&2
    echo "main: the world server did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$run/server.addr" ]; then
  echo "main: the world server did not write its address" >&2
  exit 1
fi
address=$(cat "$run/server.addr")
echo "main: world server for \"bridge-cut\" on $address"

# One cut through the bridge's pillar at tick 30; the run ends once the server reaches tick 240.
status=0
"$client" --connect "$address" --server-fingerprint "$run/server.fp" --join-token-file "$run/join.token" \
  --scene bridge-cut --cut 30:10,4,1:3 --run-ticks 240 --timeout-ms 20000 \
  --log-json "$run/client.jsonl" --summary-json "$run/summary.json" >"$run/client.log" 2>&1 || status=$?
stop_server
trap - EXIT

field() { sed -n "s/^  \"$1\": \"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}$/\1/p" "$run/summary.json" | head -n 1; }
if [ ! -s "$run/summary.json" ]; then
  tail -n 20 "$run/client.log" >&2
  echo "main: the client wrote no summary (exit code $status)" >&2
  exit 1
fi
server_hash=$(sed -n 's/.*world hash=\([0-9a-f]\{64\}\).*/\1/p' "$run/server.log")
echo "result: $(field result)"
echo "applied transactions: $(field transactions_applied)"
echo "world hash: $(field final_world_hash)"
echo "server world hash: ${server_hash:-unknown}"
echo "(logs and summary in $run)"
exit "$status"
