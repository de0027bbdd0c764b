# Shared by the scripts that build and run the programs; sourced, never run. Each script sets
# quarn_script (the name its messages start with) before calling these.

quarn_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

quarn_fail() {
  echo "$quarn_script: $*" >&2
  exit 1
}

# quarn_build_main: installs what is missing and brings the programs' build (build/main, Release,
# libraries in batches, linked with lld) up to date; sets quarn_build to its folder.
quarn_build_main() {
  "$quarn_root/scripts/install-deps.sh"
  quarn_build="$quarn_root/build/main"
  local jobs=${QUARN_JOBS:-$(nproc)}
  # Compiler-cache keys relative to the checkout, as in the test build.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$quarn_root}" CCACHE_NOHASHDIR=1
  cmake -S "$quarn_root" -B "$quarn_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF \
    -DQUARN_BUILD_BENCH=OFF -DQUARN_UNITY_LIBS=ON -DQUARN_LINKER=lld
  cmake --build "$quarn_build" -j "$jobs"
}

# quarn_programs_build: the build to take the programs from, QUARN_TOUR_BUILD when it names one
# (nothing is built then), else build/main brought up to date; sets quarn_build.
quarn_programs_build() {
  if [ -n "${QUARN_TOUR_BUILD:-}" ]; then
    quarn_build=$QUARN_TOUR_BUILD
  else
    quarn_build_main
  fi
}

# quarn_stop PID...: asks each process still running to stop and waits for it.
quarn_stop() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}

# quarn_on_exit FUNCTION: runs FUNCTION when the script ends, also on an interrupt or a TERM.
quarn_on_exit() {
  trap "$1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

# quarn_start_server RUN PROGRAM ARGS...: starts a world server (brimlet-server or the test world
# server) with its fingerprint, join token, address and log in RUN and waits for its address. Sets
# server_pid and server_address; a server that stops or writes no address ends the script.
quarn_start_server() {
  local run=$1
  shift
  rm -f "$run/server.addr"
  "$@" --fingerprint-file "$run/server.fp" --join-token-file "$run/join.token" --address-file "$run/server.addr" \
    >"$run/server.log" 2>&1 &
  server_pid=$!
  local _
  for _ in $(seq 100); do
    [ -s "$run/server.addr" ] && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      cat "$run/server.log" >&2
      quarn_fail "the world server did not start"
    fi
    sleep 0.1
  done
  [ -s "$run/server.addr" ] || quarn_fail "the world server did not write its address"
  server_address=$(cat "$run/server.addr")
}

# quarn_start_xvfb LOG FIRST SIZE: starts an Xvfb of SIZE (WxHxDEPTH) on the first free display
# from FIRST, ready once its socket exists, and exports DISPLAY. Sets xvfb_pid; returns 1, with
# nothing left running, when it does not come up.
quarn_start_xvfb() {
  local log=$1 n=$2 size=$3 _
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 "$size" -nolisten tcp >"$log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -S "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -S "/tmp/.X11-unix/X$n" ]; then
    quarn_stop "$xvfb_pid"
    xvfb_pid=
    return 1
  fi
  export DISPLAY=":$n"
}

# quarn_list_pictures PNG...: one line per picture with its width x height (from the PNG header)
# and its size in bytes.
quarn_list_pictures() {
  local picture width height
  for picture in "$@"; do
    width=$(od -An -tu1 -j16 -N4 "$picture" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
    height=$(od -An -tu1 -j20 -N4 "$picture" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }')
    echo "$picture ${width}x${height} $(stat -c %s "$picture") bytes"
  done
}
