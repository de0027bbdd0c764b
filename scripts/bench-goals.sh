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
# median taken (QUARN_BENCH_REPETITIONS, 5 by default; at 1, the one run's figure).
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
scratch=$(mktemp -d -t bench-goals.XXXXXX)
stop() {
  quarn_stop "$xvfb_pid"
  [ -z "$xvfb_log" ] || rm -f "$xvfb_log"
  rm -rf "$scratch"
}
quarn_on_exit stop
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  xvfb_log=$(mktemp -t bench-goals-xvfb.XXXXXX)
  quarn_start_xvfb "$xvfb_log" 150 1920x1080x24 ||
    echo "bench-goals.sh: Xvfb did not start; the window benchmarks skip" >&2
fi

# figures LIBRARY NAME: the file of the benchmark's median (or single run's) figures, one "key value" line each, its
# real time in µs as "_us"; empty when the benchmark gave none. Each benchmark runs once.
figures() {
  local library=$1 name=$2 file exe folder pattern
  file="$scratch/$(printf '%s %s' "$library" "$name" | md5sum | cut -c1-32)"
  if [ ! -e "$file" ]; then
    : >"$file"
    folder=$(awk -v l="$library" '$1 == l { print $2 }' <<<"$executables")
    exe="$build/$folder/${library}_bench"
    if [ -x "$exe" ]; then
      pattern=$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$name")
      QUARN_LOG=off "$exe" "--benchmark_filter=^$pattern(/|\$)" "--benchmark_repetitions=${QUARN_BENCH_REPETITIONS:-5}" \
        --benchmark_report_aggregates_only=true "--benchmark_out=$scratch/out.json" --benchmark_out_format=json \
        </dev/null >/dev/null 2>&1 || true
      # The report writes one member a line; the first median without an error is the figure. A
      # single repetition has no aggregates, only its run: then that run's figure is the one.
      [ -e "$scratch/out.json" ] && awk '
        function shown(   unit, scale, k, text) {
          unit = v["time_unit"] == "" ? "ns" : v["time_unit"]
          scale = unit == "ns" ? 1e-3 : unit == "us" ? 1 : unit == "ms" ? 1e3 : 1e6
          text = sprintf("_us %.17g\n", v["real_time"] * scale)
          for (k = 1; k <= n; k++)
            if (v[keys[k]] ~ /^[-+]?[0-9.]+([eE][-+]?[0-9]+)?$/)
              text = text keys[k] " " v[keys[k]] "\n"
          return text
        }
        /"benchmarks": \[/ { inside = 1; next }
        !inside || done { next }
        /^ *\{ *$/ { n = 0; split("", v); next }
        /^ *\},? *$/ {
          if (v["error_occurred"] == "true") next
          if (v["aggregate_name"] == "median") {
            printf "%s", shown()
            done = 1
          } else if (v["run_type"] == "iteration" && v["repetitions"] == "1" && single == "")
            single = shown()
          else if (v["run_type"] == "aggregate")
            aggregated = 1
          next
        }
        /^ *"/ {
          line = $0
          sub(/^ *"/, "", line)
          key = substr(line, 1, index(line, "\"") - 1)
          value = substr(line, index(line, "\":") + 2)
          sub(/^ */, "", value); sub(/,$/, "", value); gsub(/"/, "", value)
          keys[++n] = key
          v[key] = value
        }
        END { if (!done && !aggregated) printf "%s", single }' "$scratch/out.json" >"$file"
      rm -f "$scratch/out.json"
    fi
  fi
  echo "$file"
}

# figure FILE KEY: the value of KEY in a figures file, nothing when it has none.
figure() { awk -v k="$2" '$1 == k { print $2; exit }' "$1"; }
# holds A OP B: whether A OP B holds for the numbers A and B.
holds() { awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN { a += 0; b += 0
  exit !((op == "<" && a < b) || (op == "<=" && a <= b) || (op == ">=" && a >= b) || (op == ">" && a > b)) }'; }
number() { [[ $1 =~ ^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$ ]]; }
fmt() { awk -v f="$1" -v x="$2" 'BEGIN { printf f, x }'; }

missed=0
for path in "${goal_files[@]}"; do
  number_in_file=0
  while IFS= read -r line || [ -n "$line" ]; do
    number_in_file=$((number_in_file + 1))
    read -r -a words <<<"${line%%#*}"
    [ ${#words[@]} -gt 0 ] || continue
    library=${words[0]} name=${words[1]:-} op=${words[2]:-}
    case $op in "<" | "<=" | ">=" | ">") ;; *) op= ;; esac
    if [ ${#words[@]} -lt 4 ] || [ -z "$op" ]; then
      echo "BAD      $path:$number_in_file: $line"
      missed=$((missed + 1))
      continue
    fi
    grep -q "^$library " <<<"$executables" || continue  # a library not asked for
    file=$(figures "$library" "$name")
    if [ ! -s "$file" ]; then
      echo "MISSING  $library $name"
      missed=$((missed + 1))
      continue
    fi
    us=$(figure "$file" _us)
    rest=("${words[@]:3}")
    if [[ ${rest[0]} == @* ]]; then
      other=${rest[0]#@} factor=1
      if [ ${#rest[@]} -ge 3 ] && [ "${rest[1]}" = "*" ]; then factor=${rest[2]}; fi
      if ! number "$factor"; then
        echo "BAD      $path:$number_in_file: $line"
        missed=$((missed + 1))
        continue
      fi
      other_file=$(figures "$library" "$other")
      if [ ! -s "$other_file" ]; then
        echo "MISSING  $library $other"
        missed=$((missed + 1))
        continue
      fi
      ratio=$(awk -v a="$us" -v b="$(figure "$other_file" _us)" 'BEGIN { printf "%.17g", a / b }')
      holds "$ratio" "$op" "$factor" && ok=1 || ok=0
      shown="$(fmt %.4g "$us") us = $(fmt %.3g "$ratio") x $other (goal $op $(fmt %g "$factor") x)"
    elif [ ${#rest[@]} -ge 2 ]; then
      counter=${rest[0]} goal=${rest[1]}
      if ! number "$goal"; then
        echo "BAD      $path:$number_in_file: $line"
        missed=$((missed + 1))
        continue
      fi
      value=$(figure "$file" "$counter")
      if [ -n "$value" ]; then
        holds "$value" "$op" "$goal" && ok=1 || ok=0
        shown="$(fmt %.4g "$value") $counter (goal $op $(fmt %.4g "$goal"))"
      else
        ok=0
        shown="no counter $counter (goal $op $(fmt %.4g "$goal"))"
      fi
    else
      goal=${rest[0]}
      if ! number "$goal"; then
        echo "BAD      $path:$number_in_file: $line"
        missed=$((missed + 1))
        continue
      fi
      holds "$us" "$op" "$goal" && ok=1 || ok=0
      shown="$(fmt %.4g "$us") us (goal $op $(fmt %g "$goal") us)"
    fi
    if [ "$ok" -eq 1 ]; then echo "ok       $library $name: $shown"; else
      echo "SHORT    $library $name: $shown"
      missed=$((missed + 1))
    fi
  done <"$path"
done
[ "$missed" -eq 0 ]
