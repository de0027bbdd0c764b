#!/usr/bin/env bash
# Runs a screenshot tour of the interactive client against a world server and lists the pictures
# it wrote. Builds like main.sh, starts the server on 127.0.0.1, starts an Xvfb display of its own
# when DISPLAY is unset, runs the client with --interactive --shots STEPS, waits for the client to
# close by itself after its last shot, then stops the server and the display.
#
#   scripts/tour.sh [--world bridge-cut|living] [--seed N] [STEPS]
#
# The world "bridge-cut" (the default) is the test world server's fixed scene; the tour checks that
# the server's world hash is the one it started with. The world "living" is brimlet-server's
# generated arena with its plants, water, weather and creatures; the client joins it late (its
# whole baseline streamed) and the tour checks that the server stops cleanly, since a living
# world's hash keeps changing. The living arena is seed 9 unless --seed says otherwise: the
# server's default seed 1 has no lake near its spawn, seed 9 has one beside it.
#
# QUARN_TOUR_BUILD names a build tree to take the programs from instead of building; QUARN_TOUR_OUT
# the pictures' folder (default .local/screenshots/tour); QUARN_TOUR_TIMEOUT the seconds the client
# may take (default 300).
set -euo pipefail
quarn_script=tour
source "$(dirname "$0")/lib.sh"
world=bridge-cut
if [ "${1:-}" = "--world" ]; then
  world=${2:-}
  shift 2 || { echo "tour: --world needs a name (bridge-cut or living)" >&2; exit 2; }
fi
seed=9
if [ "${1:-}" = "--seed" ]; then
  seed=${2:-}
  shift 2 || { echo "tour: --seed needs a number" >&2; exit 2; }
  case "$seed" in
    '' | *[!0-9]*) echo "tour: --seed needs a number, not \"$seed\"" >&2; exit 2 ;;
  esac
  [ "$world" = living ] || { echo "tour: --seed is for the living world" >&2; exit 2; }
fi
case "$world" in
  bridge-cut) default_tour="0.4,3.5,0.5,90,-35; walk; 2.75,1.5,5,0,-5; env:sunset; 2.75,1.5,5,0,-5; menu" ;;
  # Around the spawn (feet at 32.1, 52.75, 32.1 m on seed 9; hills close in to the west and south):
  # the lake and the ground cover north and north-east of it, the same from above at sunset, and
  # the landing. The last wait lets the last picture be written before the window closes.
  living) default_tour="wait:8; 32.1,54.5,32.1,0,-15; 32.1,55,32.1,45,-20; env:sunset; 32.1,62,32.1,30,-30; 32.1,58,32.1,60,-25; walk; wait:3" ;;
  *) echo "tour: unknown world \"$world\" (bridge-cut or living)" >&2; exit 2 ;;
esac
tour=${1:-$default_tour}

quarn_programs_build
build=$quarn_build
client="$build/examples/brimlet/src/bin/brimlet-client/brimlet-client"
if [ "$world" = living ]; then
  server="$build/examples/brimlet/src/bin/brimlet-server/brimlet-server"
else
  server="$build/testsupport/world_server/quarn-world-server"
fi
for program in "$client" "$server"; do
  [ -x "$program" ] || quarn_fail "$program is not built"
done

out=${QUARN_TOUR_OUT:-$quarn_root/.local/screenshots/tour}
run="$quarn_root/.local/tour-run"
[ -n "${QUARN_TOUR_BUILD:-}" ] && run="$out/run"
mkdir -p "$out" "$run"
rm -f "$out"/shot-*.png "$run/server.addr"

server_pid=
xvfb_pid=
stop_all() { quarn_stop "$server_pid" "$xvfb_pid"; }
quarn_on_exit stop_all

if [ "$world" = living ]; then
  quarn_start_server "$run" "$server" --seed "$seed"
  client_world=(--late-join)
else
  # The world as it starts, for the comparison at the end.
  "$server" --scene bridge-cut --fingerprint-file "$run/fresh.fp" --join-token-file "$run/fresh.token" \
    --run-ms 1 >"$run/fresh.log" 2>&1
  fresh_hash=$(sed -n 's/.*world hash=\([0-9a-f]\{64\}\).*/\1/p' "$run/fresh.log")
  quarn_start_server "$run" "$server" --scene bridge-cut
  client_world=(--scene bridge-cut)
fi
address=$server_address
if [ "$world" = living ]; then
  echo "tour: world server for \"$world\" (seed $seed) on $address"
else
  echo "tour: world server for \"$world\" on $address"
fi

if [ -z "${DISPLAY:-}" ]; then
  quarn_start_xvfb "$run/xvfb.log" 140 1280x720x24 || quarn_fail "Xvfb did not start (see $run/xvfb.log)"
  echo "tour: display $DISPLAY"
fi

echo "tour: $tour"
started=$(date +%s.%N)
status=0
timeout "${QUARN_TOUR_TIMEOUT:-300}" "$client" --connect "$address" --server-fingerprint "$run/server.fp" \
  --join-token-file "$run/join.token" "${client_world[@]}" --interactive --shots "$tour" --shots-dir "$out" \
  --log-json "$run/client.jsonl" >"$run/client.out" 2>"$run/client.err" || status=$?
ended=$(date +%s.%N)
server_status=0
if kill -0 "$server_pid" 2>/dev/null; then
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || server_status=$?
else
  server_status=1
fi
server_pid=
stop_all
xvfb_pid=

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
quarn_list_pictures "${pictures[@]}"
if [ ${#pictures[@]} -eq 0 ]; then
  echo "tour: no pictures in $out (logs in $run)" >&2
  exit 1
fi

server_hash=$(sed -n 's/.*world hash=\([0-9a-f]\{64\}\).*/\1/p' "$run/server.log")
echo "tour: server world hash ${server_hash:-unknown}"
if [ "$world" = living ]; then
  # The living world keeps changing: it must have lived through the tour and stopped cleanly.
  if [ "$server_status" -ne 0 ] || [ -z "$server_hash" ]; then
    tail -n 20 "$run/server.log" >&2
    echo "tour: the living world's server did not stop cleanly (exit code $server_status)" >&2
    exit 1
  fi
  exit 0
fi
if [ -z "$server_hash" ] || [ "$server_hash" != "$fresh_hash" ]; then
  echo "tour: the server's world hash changed (started as ${fresh_hash:-unknown})" >&2
  exit 1
fi
