#!/usr/bin/env bash
# Runs the benchmarks that the project's goal files name and prints each figure beside its goal.
#
#   scripts/bench-goals.sh [LIBRARY ...]      e.g. scripts/bench-goals.sh quarn_render quarn_client_window
#
# The goal files are every library's `quarn_*/bench/goals.txt` and every program's
# `examples/*/src/bin/<program>/bench/goals.txt`, one goal a line, `#` starting a comment:
#
#   LIBRARY  BENCHMARK  <   VALUE            the median real time in µs below VALUE (or <=)
#   LIBRARY  BENCHMARK  <=  @OTHER * K       the median real time at most K times OTHER's, both
#                                            from the same executable (or <, >=, >; "* K" may go)
#   LIBRARY  BENCHMARK  >=  COUNTER VALUE    a user counter's median at least VALUE (or >, <=, <)
#
# LIBRARY names the executable: <build>/<LIBRARY>/<LIBRARY>_bench, or beside the program's folder
# for a program's goal file. Each benchmark runs in a process of its own, its repetitions'
# median taken (QUARN_BENCH_REPETITIONS, 5 by default).
#
# QUARN_BENCH_BUILD names a build to take as it is; without it build/test is configured as
# scripts/test.sh configures it and the benchmark executables of the goals are built. Window
# benchmarks get an Xvfb display started here when DISPLAY is unset. Exit status 1 when a goal
# is missed or its benchmark gave no figure; nothing is changed.
set -euo pipefail
quarn_script=bench-goals.sh
source "$(dirname "$0")/lib.sh"
root=${QUARN_BENCH_ROOT:-$quarn_root}
cd "$root"

goal_files=()
for f in quarn_*/bench/goals.txt examples/*/src/bin/*/bench/goals.txt; do
  [ -f "$f" ] && goal_files+=("$f")
done
[ ${#goal_files[@]} -gt 0 ] || quarn_fail "no goals.txt under $root"

# The executables the goals (of the libraries asked for) name: LIBRARY folder:LIBRARY lines.
executables=$(awk -v wanted=" $* " '
  { sub(/#.*/, "") }
  NF >= 4 && (wanted == "  " || index(wanted, " " $1 " ")) {
    dir = FILENAME; sub(/\/bench\/goals\.txt$/, "", dir)
    if (dir ~ /^quarn_/) dir = $1
    print $1, dir
  }' "${goal_files[@]}" | sort -u)
[ -n "$executables" ] || quarn_fail "no goals for: $*"

if [ -n "${QUARN_BENCH_BUILD:-}" ]; then
  build=$QUARN_BENCH_BUILD
else
  "$quarn_root/scripts/install-deps.sh"
  build="$root/build/test"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WERROR=ON -DQUARN_LINE_TABLES=ON \
    -DQUARN_UNITY_LIBS=ON -DQUARN_TEST_OPTIMIZE=-O0 -DQUARN_LINKER=lld -DQUARN_TESTS_PER_SUITE=ON >/dev/null
  targets=$(awk '{ print $1 "_bench" }' <<<"$executables")
  # shellcheck disable=SC2086  # one target a word
  cmake --build "$build" -j "${QUARN_JOBS:-$(nproc)}" --target $targets
fi

xvfb_pid=
xvfb_log=
stop_xvfb() {
  quarn_stop "$xvfb_pid"
  [ -z "$xvfb_log" ] || rm -f "$xvfb_log"
}
quarn_on_exit stop_xvfb
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  xvfb_log=$(mktemp -t bench-goals-xvfb.XXXXXX)
  quarn_start_xvfb "$xvfb_log" 150 1920x1080x24 ||
    echo "bench-goals.sh: Xvfb did not start; the window benchmarks skip" >&2
fi

QUARN_BENCH_EXECUTABLES=$executables QUARN_BENCH_BUILD=$build python3 - "${goal_files[@]}" <<'PY'
import json, os, re, subprocess, sys, tempfile

build = os.environ["QUARN_BENCH_BUILD"]
folders = dict(line.split() for line in os.environ["QUARN_BENCH_EXECUTABLES"].splitlines())
repetitions = os.environ.get("QUARN_BENCH_REPETITIONS", "5")
to_us = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
runs = {}


def median(library, name):
    """The median aggregate of one benchmark, its real time in µs as "_us"; None when it gave none."""
    if (library, name) in runs:
        return runs[library, name]
    exe = os.path.join(build, folders[library], library + "_bench")
    found = None
    if os.access(exe, os.X_OK):
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "out.json")
            subprocess.run([exe, "--benchmark_filter=^" + re.escape(name) + "(/|$)",
                            "--benchmark_repetitions=" + repetitions, "--benchmark_report_aggregates_only=true",
                            "--benchmark_out=" + out, "--benchmark_out_format=json"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, QUARN_LOG="off"))
            try:
                with open(out) as f:
                    report = json.load(f)
            except (OSError, ValueError):
                report = {}
        for b in report.get("benchmarks", []):
            if b.get("aggregate_name") == "median" and not b.get("error_occurred"):
                found = dict(b, _us=b["real_time"] * to_us[b.get("time_unit", "ns")])
                break
    runs[library, name] = found
    return found


holds = {"<": lambda a, b: a < b, "<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b, ">": lambda a, b: a > b}
missed = 0
for path in sys.argv[1:]:
    for number, line in enumerate(open(path), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        where = f"{path}:{number}"
        if len(words) < 4 or words[2] not in holds:
            print(f"BAD      {where}: {line.strip()}")
            missed += 1
            continue
        library, name, op, rest = words[0], words[1], words[2], words[3:]
        if library not in folders:
            continue  # a library not asked for
        b = median(library, name)
        if b is None:
            print(f"MISSING  {library} {name}")
            missed += 1
            continue
        try:
            if rest[0].startswith("@"):
                other = rest[0][1:]
                factor = float(rest[2]) if len(rest) >= 3 and rest[1] == "*" else 1.0
                o = median(library, other)
                if o is None:
                    print(f"MISSING  {library} {other}")
                    missed += 1
                    continue
                ratio = b["_us"] / o["_us"]
                ok = holds[op](ratio, factor)
                shown = f"{b['_us']:.4g} us = {ratio:.3g} x {other} (goal {op} {factor:g} x)"
            elif len(rest) >= 2:
                counter, goal = rest[0], float(rest[1])
                value = b.get(counter)
                ok = value is not None and holds[op](value, goal)
                figure = f"{value:.4g} {counter}" if value is not None else f"no counter {counter}"
                shown = f"{figure} (goal {op} {goal:.4g})"
            else:
                goal = float(rest[0])
                ok = holds[op](b["_us"], goal)
                shown = f"{b['_us']:.4g} us (goal {op} {goal:g} us)"
        except ValueError:
            print(f"BAD      {where}: {line.strip()}")
            missed += 1
            continue
        print(f"{'ok   ' if ok else 'SHORT'}    {library} {name}: {shown}")
        missed += 0 if ok else 1
sys.exit(1 if missed else 0)
PY
