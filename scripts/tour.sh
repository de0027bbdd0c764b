#!/usr/bin/env bash
# Runs a screenshot tour of the interactive client against the world server and lists the
# pictures it wrote. Builds like main.sh, starts the world server on 127.0.0.1 for the "bridge-cut"
# scene, starts an Xvfb display of its own when DISPLAY is unset, runs the client with
# --interactive --shots STEPS, waits for the client to close by itself after its last shot, stops
# the server and the display, and checks that the server's world hash is the one it started with.
#
#   scripts/tour.sh [STEPS]
#
# QUARN_TOUR_BUILD names a build tree to take the programs from instead of building; QUARN_TOUR_OUT
# the pictures' folder (default .local/screenshots/tour); QUARN_TOUR_TIMEOUT the seconds the client
# may take (default 300).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
default_tour="0.4,3.5,0.5,90,-35; walk; 2.75,1.5,5,0,-5; env:sunset; 2.75,1.5,5,0,-5; menu"
tour=${1:-$default_tour}

if [ -n "${QUARN_TOUR_BUILD:-}" ]; then
  build=$QUARN_TOUR_BUILD
else
  "$root/scripts/install-deps.sh"
  build="$root/build/main"
  jobs=${QUARN_JOBS:-$(nproc)}
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF
  cmake --build "$build" -j "$jobs"
fi
client="$build/examples/brimlet/src/bin/brimlet-client/brimlet-client"
server="$build/testsupport/world_server/quarn-world-server"
for program in "$client" "$server"; do
  if [ ! -x "$program" ]; then
    echo "tour: $program is not built" >&2
    exit 1
  fi
done

out=${QUARN_TOUR_OUT:-$root/.local/screenshots/tour}
run="$root/.local/tour-run"
[ -n "${QUARN_TOUR_BUILD:-}" ] && run="$out/run"
mkdir -p "$out" "$run"
rm -f "$out"/shot-*.png "$run/server.addr"

server_pid=
xvfb_pid=
stop_all() {
  for pid in $server_pid $xvfb_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}
trap stop_all EXIT

# The world as it starts, for the comparison at the end.
"$server" --scene bridge-cut --fingerprint-file "$run/fresh.fp" --join-token-file "$run/fresh.token" \
  --run-ms 1 >"$run/fresh.log" 2>&1
fresh_hash=$(sed -n 's/.*world hash=\([0-9a-f]\{64\}\).*/\1/p' "$run/fresh.log")

"$server" --scene bridge-cut --fingerprint-file "$run/server.fp" --join-token-file "$run/join.token" \
  --address-file "$run/server.addr" >"$run/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$run/server.addr" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$run/server.log" >&2
    echo "tour: the world server did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$run/server.addr" ]; then
  echo "tour: the world server did not write its address" >&2
  exit 1
fi
address=$(cat "$run/server.addr")
echo "tour: world server for \"bridge-cut\" on $address"

if [ -z "${DISPLAY:-}" ]; then
  n=140
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x720x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -S "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -S "/tmp/.X11-unix/X$n" ]; then
    echo "tour: Xvfb did not start (see $run/xvfb.log)" >&2
    exit 1
  fi
  export DISPLAY=":$n"
  echo "tour: display $DISPLAY"
fi

echo "tour: $tour"
started=$(date +%s.%N)
status=0
timeout "${QUARN_TOUR_TIMEOUT:-300}" "$client" --connect "$address" --server-fingerprint "$run/server.fp" \
  --join-token-file "$run/join.token" --scene bridge-cut --interactive --shots "$tour" --shots-dir "$out" \
  --log-json "$run/client.jsonl" >"$run/client.out" 2>"$run/client.err" || status=$?
ended=$(date +%s.%N)
if kill -0 "$server_pid" 2>/dev/null; then
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
fi
server_pid=
stop_all
xvfb_pid=
trap - EXIT

echo "tour: the client ran $(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", b - a }') s (exit code $status)"
if [ "$status" -ne 0 ]; then
  tail -n 20 "$run/client.err" >&2
  echo "tour: the client failed (logs in $run)" >&2
  exit 1
fi
if ! grep -q "capture tour complete\|shot step" "$run/client.out"; then
  echo "tour: the client ran no tour step (logs in $run)" >&2
  exit 1
fi

# Each picture with its size: bytes, and width x height from the PNG header.
shopt -s nullglob
pictures=("$out"/shot-*.png)
for picture in "${pictures[@]}"; do
  width=$(od -An -tu1 -j16 -N4 "$picture" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
  height=$(od -An -tu1 -j20 -N4 "$picture" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
  echo "$picture ${width}x${height} $(stat -c %s "$picture") bytes"
done
if [ ${#pictures[@]} -eq 0 ]; then
  echo "tour: no pictures in $out (logs in $run)" >&2
  exit 1
fi

server_hash=$(sed -n 's/.*world hash=\([0-9a-f]\{64\}\).*/\1/p' "$run/server.log")
echo "tour: server world hash ${server_hash:-unknown}"
if [ -z "$server_hash" ] || [ "$server_hash" != "$fresh_hash" ]; then
  echo "tour: the server's world hash changed (started as ${fresh_hash:-unknown})" >&2
  exit 1
fi
