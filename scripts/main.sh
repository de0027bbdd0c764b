#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it with the given arguments.
# With none, it shows a headless run: it starts the world server on 127.0.0.1 for the
# "bridge-cut" scene, runs the client against it with one scripted cut and a tick limit, prints
# the run's summary and stops the server.
set -euo pipefail
quarn_script=main
source "$(dirname "$0")/lib.sh"
quarn_build_main
client="$quarn_build/examples/brimlet/src/bin/brimlet-client/brimlet-client"
[ -x "$client" ] || quarn_fail "the program is not built yet"
if [ $# -gt 0 ]; then
  exec "$client" "$@"
fi

run="$quarn_root/.local/main-run"
mkdir -p "$run"
rm -f "$run/summary.json"
server_pid=
stop_server() { quarn_stop "$server_pid"; }
quarn_on_exit stop_server
quarn_start_server "$run" "$quarn_build/testsupport/world_server/quarn-world-server" --scene bridge-cut
address=$server_address
echo "main: world server for \"bridge-cut\" on $address"

# One cut through the bridge's pillar at tick 30; the run ends once the server reaches tick 240.
status=0
"$client" --connect "$address" --server-fingerprint "$run/server.fp" --join-token-file "$run/join.token" \
  --scene bridge-cut --cut 30:10,4,1:3 --run-ticks 240 --timeout-ms 20000 \
  --log-json "$run/client.jsonl" --summary-json "$run/summary.json" >"$run/client.log" 2>&1 || status=$?
stop_server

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
