#!/usr/bin/env bash
# Two interactive players on one living world, and what each sees of the other. Starts
# brimlet-server with its files in a run folder of its own, starts an Xvfb display of its own when
# DISPLAY is unset, runs two interactive clients side by side, then stops everything and lists the
# pictures, A's and B's apart. The run folder (the join token, the logs) is removed however the
# script ends; when something failed, the logs' last lines are printed first.
#
#   scripts/two-players.sh [--swim]
#
# By default (seed 1) player A walks about the spawn while player B's camera looks at the spawn
# from 6 m away. Once B has taken its first shots of the spawn's ground, a headless client joins
# and cuts the spawn's ground cell (128,205,128, radius 2 cells); B's later shots show the hole.
#
# With --swim the world is seed 9, whose arena has a lake beside the spawn (seed 1's has no water
# deep enough to swim near it): player A walks east into the lake and swims about while B's camera
# watches from above the water, and A's client must report that it swam.
#
# QUARN_TOUR_BUILD names a build tree to take the programs from instead of building like main.sh
# (the same build function);
# QUARN_TOUR_OUT the pictures' folder (default .local/screenshots/two-players, or two-players-swim
# with --swim, with a/ and b/); QUARN_TOUR_TIMEOUT the seconds the clients may take (default 300);
# QUARN_WINDOW_SIZE the windows' size (default 640x360). QUARN_TWO_PLAYERS_A and
# QUARN_TWO_PLAYERS_B replace the two tours.
set -euo pipefail
quarn_script=two-players
source "$(dirname "$0")/lib.sh"
mode=dig
if [ "${1:-}" = "--swim" ]; then
  mode=swim
  shift
fi
if [ $# -gt 0 ]; then
  echo "two-players: unknown argument \"$1\" (only --swim)" >&2
  exit 2
fi

# Yaw 0 looks along -z, yaw 90 along +x. The server's day lasts 1,200 s from a morning start; both
# tours still hold daylight so that A's and B's pictures, taken at different times, light alike.
if [ "$mode" = dig ]; then
  seed=1
  # The spawn's feet are at (32.1, 51.5, 32.1) m.
  default_a="env:daylight; wait:7; move:3,1,0; move:3,-1,0; move:2,0,-1; move:2,0,1; 32.1,55,40,0,-20"
  default_b="env:daylight; wait:7; 32.1,54,38.5,0,-15; 32.1,54,38.5,0,-15; 32.1,54,38.5,0,-15; 32.1,54.5,35,0,-45; wait:6; 32.1,54.5,35,0,-45; wait:6; 32.1,54.5,35,0,-45"
  out_default=$quarn_root/.local/screenshots/two-players
else
  seed=9
  # The spawn's feet are at (32.3, 52.75, 32.0) m; the lake's surface lies at 51.75 m and its
  # deep part (over 1.1 m, where a player swims) from x = 33.5 m eastwards. A waits on the shore
  # for B's first shot, walks east into the lake and swims west and east in it; B looks down on
  # the shore and the water from 3.5 m north of them. A's last wait keeps it afloat until B's last
  # shot.
  default_a="env:daylight; wait:12; move:1,1,0; wait:2; move:0.5,-1,0; wait:2; move:0.5,1,0; wait:2; move:0.5,-1,0; wait:2; move:0.5,1,0; wait:2; move:0.5,-1,0; wait:2; move:0.5,1,0; wait:20"
  default_b="env:daylight; 34.5,53.8,28.5,180,-28; 34.5,53.8,28.5,180,-28; 34.5,53.8,28.5,180,-28; 34.5,53.8,28.5,180,-28; 34.5,53.8,28.5,180,-28; 34.5,53.8,28.5,180,-28"
  out_default=$quarn_root/.local/screenshots/two-players-swim
fi
tour_a=${QUARN_TWO_PLAYERS_A:-$default_a}
tour_b=${QUARN_TWO_PLAYERS_B:-$default_b}
# The headless cutter starts once B has saved this many pictures (the "before" shots).
cut_after_shots=${QUARN_TWO_PLAYERS_CUT_AFTER:-4}

quarn_programs_build
build=$quarn_build
client="$build/examples/brimlet/src/bin/brimlet-client/brimlet-client"
server="$build/examples/brimlet/src/bin/brimlet-server/brimlet-server"
for program in "$client" "$server"; do
  [ -x "$program" ] || quarn_fail "$program is not built"
done

out=$(realpath -m "${QUARN_TOUR_OUT:-$out_default}")
mkdir -p "$out/a" "$out/b"
rm -f "$out"/a/shot-*.png "$out"/b/shot-*.png

server_pid=
xvfb_pid=
a_pid=
b_pid=
cutter_pid=
run=
status=0
stop_all() { quarn_stop "$a_pid" "$b_pid" "$cutter_pid" "$server_pid" "$xvfb_pid"; }
# Stops everything and removes the run folder; a run that fails, or is cut short, shows its logs'
# last lines first.
clean_up() {
  local code=$? log
  stop_all
  [ -n "$run" ] && [ -d "$run" ] || return 0
  if [ "$code" -ne 0 ] || [ "$status" -ne 0 ]; then
    for log in "$run"/*.log "$run"/*.out "$run"/*.err; do
      [ -s "$log" ] || continue
      echo "--- ${log##*/}" >&2
      tail -n 10 "$log" >&2
    done
  fi
  rm -rf "$run"
}
quarn_on_exit clean_up
run=$(mktemp -d "${TMPDIR:-/tmp}/two-players.XXXXXX")

quarn_start_server "$run" "$server" --admin --seed "$seed" --hash-log "$run/hashes.txt"
server_started=$(date +%s.%N)
address=$server_address
echo "two-players: brimlet-server on $address"

if [ -z "${DISPLAY:-}" ]; then
  quarn_start_xvfb "$run/xvfb.log" 140 1280x720x24 || quarn_fail "Xvfb did not start"
  echo "two-players: display $DISPLAY"
fi
export QUARN_WINDOW_SIZE=${QUARN_WINDOW_SIZE:-640x360}

join=(--connect "$address" --server-fingerprint "$run/server.fp" --join-token-file "$run/join.token" --late-join)
limit=${QUARN_TOUR_TIMEOUT:-300}
# The clients run in the run folder, so their journals (.local/runs) go with it.
in_run() { (cd "$run" && exec "$@"); }
echo "two-players: A: $tour_a"
echo "two-players: B: $tour_b"
in_run timeout "$limit" "$client" "${join[@]}" --client-index 1 --interactive --shots "$tour_a" --shots-dir "$out/a" \
  >"$run/a.out" 2>"$run/a.err" &
a_pid=$!
in_run timeout "$limit" "$client" "${join[@]}" --client-index 2 --interactive --shots "$tour_b" --shots-dir "$out/b" \
  >"$run/b.out" 2>"$run/b.err" &
b_pid=$!

shopt -s nullglob
if [ "$mode" = dig ]; then
  # The cut comes after B's "before" shots. Its tick is reckoned from the server's start at 60
  # ticks a second plus 4 s for the cutter to join; a server running behind only makes the cut
  # come later.
  while kill -0 "$b_pid" 2>/dev/null; do
    shots=("$out"/b/shot-*.png)
    [ ${#shots[@]} -ge "$cut_after_shots" ] && break
    sleep 0.5
  done
  cut_tick=$(awk -v a="$server_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%d", (b - a + 4) * 60 }')
  echo "two-players: the headless client cuts 128,205,128 (radius 2) at tick $cut_tick"
  in_run timeout "$limit" "$client" "${join[@]}" --client-index 3 --cut "$cut_tick:128,205,128:2" \
    --run-ticks $((cut_tick + 240)) --log-json "$run/cutter.jsonl" --summary-json "$run/cutter.json" >"$run/cutter.out" 2>"$run/cutter.err" &
  cutter_pid=$!
fi

watched=(a b)
[ "$mode" = dig ] && watched+=(cutter)
for who in "${watched[@]}"; do
  pid_var=${who}_pid
  code=0
  wait "${!pid_var}" || code=$?
  printf -v "$pid_var" '%s' ""
  echo "two-players: client $who exit code $code"
  [ "$code" -eq 0 ] || status=1
done
server_status=0
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || server_status=$?
server_pid=
stop_all
xvfb_pid=

if [ "$mode" = dig ]; then
  # The dig must have committed, and the cutter's replica must have reached a hash the server
  # logged.
  committed=$(grep -o '"scripted_actions_committed": *[0-9]*' "$run/cutter.json" 2>/dev/null | grep -o '[0-9]*$' || true)
  cutter_hash=$(sed -n 's/.*passed.* hash=\([0-9a-f]\{64\}\).*/\1/p' "$run/cutter.out")
  echo "two-players: the cut committed ${committed:-0} time(s); the cutter's final hash ${cutter_hash:-unknown}"
  if [ "${committed:-0}" != 1 ]; then
    echo "two-players: the headless client's cut did not commit" >&2
    status=1
  elif [ -z "$cutter_hash" ] || ! grep -q " $cutter_hash\$" "$run/hashes.txt"; then
    echo "two-players: the cutter's final hash is not in the server's hash log" >&2
    status=1
  fi
fi
if [ "$mode" = swim ]; then
  # A swam when its client's readout put its feet more than 1.1 m under the lake's surface.
  deepest=$(sed -n 's/.*| feet ([^,]*, \([-0-9.]*\), [^)]*) m |.*/\1/p' "$run/a.err" | sort -g | head -n 1)
  if [ -n "$deepest" ] && awk -v y="$deepest" 'BEGIN { exit !(y <= 51.75 - 1.1) }'; then
    echo "two-players: A swam (its feet reached $deepest m, $(awk -v y="$deepest" 'BEGIN { printf "%.2f", 51.75 - y }') m under the lake's surface)"
  else
    echo "two-players: A never swam (its lowest feet at ${deepest:-unknown} m)" >&2
    status=1
  fi
fi
for who in a b; do
  pictures=("$out/$who"/shot-*.png)
  quarn_list_pictures "${pictures[@]}"
  if [ ${#pictures[@]} -eq 0 ]; then
    echo "two-players: player $who took no pictures" >&2
    status=1
  fi
done
tail -n 1 "$run/server.log"
if [ "$server_status" -ne 0 ]; then
  echo "two-players: the server did not stop cleanly (exit code $server_status)" >&2
  status=1
fi
[ "$status" -eq 0 ] || echo "two-players: something failed" >&2
exit "$status"
