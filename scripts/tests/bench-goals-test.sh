#!/usr/bin/env bash
# bench-goals.sh over a fake tree: goal files of a library and of a program, and benchmark
# executables that print fixed Google Benchmark JSON. Every kind of goal is met once and missed
# once, a benchmark that errs or is absent is missing, a single repetition's run is read as five's
# median is, and naming a library runs only its goals.
set -euo pipefail
script="$(cd "$(dirname "$0")/.." && pwd)/bench-goals.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree/quarn_fake/bench" "$tree/examples/demo/src/bin/demo-prog/bench" \
  "$tree/build/quarn_fake" "$tree/build/examples/demo/src/bin/demo-prog"
cat >"$tree/quarn_fake/bench/goals.txt" <<'GOALS'
# A comment line, and goals with comments after them.
quarn_fake  BM_fast      <   50                    # 40 us
quarn_fake  BM_fast      <=  @BM_base * 1.5        # 2 x
quarn_fake  BM_fast      >=  @BM_base * 2
quarn_fake  BM_fast      >=  bytes_per_second 1e9
quarn_fake  BM_fast      <=  draws 25
quarn_fake  BM_fast      <=  frames 3
quarn_fake  BM_slow      <   2500                  # 3 ms
quarn_fake  BM_slow/4    <=  @BM_fast
quarn_fake  BM_skipped   <   10
quarn_fake  BM_gone      <   10
GOALS
cat >"$tree/examples/demo/src/bin/demo-prog/bench/goals.txt" <<'GOALS'
demo_prog  BM_prog  <  10
GOALS

# The fake executable: the benchmark its filter names, reported as the real ones report it (one
# member a line, the context first, a mean before the median; a single repetition is its one run
# alone, with no aggregates).
fake='#!/bin/sh
repetitions=1
for a in "$@"; do
  case $a in
    --benchmark_filter=*) name=${a#--benchmark_filter=^}; name=${name%"(/|\$)"} ;;
    --benchmark_out=*) out=${a#--benchmark_out=} ;;
    --benchmark_repetitions=*) repetitions=${a#--benchmark_repetitions=} ;;
  esac
done
echo "$name" >>"$(dirname "$0")/runs.log"
case $name in
  BM_fast) rows="\"real_time\": 4.0000000000000000e+01,
      \"time_unit\": \"us\",
      \"bytes_per_second\": 2.0000000000000000e+09,
      \"draws\": 3.0000000000000000e+01" ;;
  BM_base) rows="\"real_time\": 2.0000000000000000e+04,
      \"time_unit\": \"ns\"" ;;
  BM_slow) rows="\"real_time\": 3.0000000000000000e+00,
      \"time_unit\": \"ms\"" ;;
  BM_slow/4) rows="\"real_time\": 3.0000000000000000e-02,
      \"time_unit\": \"ms\"" ;;
  BM_skipped) rows="\"error_occurred\": true,
      \"error_message\": \"no display: none, at all\"" ;;
  BM_prog) rows="\"real_time\": 5.0000000000000000e+03,
      \"time_unit\": \"ns\"" ;;
  *) rows= ;;
esac
{
  echo "{"
  echo "  \"context\": {"
  echo "    \"caches\": ["
  echo "      {"
  echo "        \"type\": \"Data\","
  echo "        \"size\": 49152"
  echo "      }"
  echo "    ]"
  echo "  },"
  echo "  \"benchmarks\": ["
  if [ -n "$rows" ] && [ "$repetitions" -eq 1 ]; then
    echo "    {"
    echo "      \"name\": \"${name}\","
    echo "      \"run_type\": \"iteration\","
    echo "      \"repetitions\": 1,"
    echo "      \"repetition_index\": 0,"
    echo "      \"iterations\": 100,"
    echo "      $rows"
    echo "    }"
  elif [ -n "$rows" ]; then
    echo "    {"
    echo "      \"name\": \"${name}_mean\","
    echo "      \"aggregate_name\": \"mean\","
    echo "      \"real_time\": 1.0000000000000000e+09,"
    echo "      \"time_unit\": \"ns\""
    echo "    },"
    echo "    {"
    echo "      \"name\": \"${name}_median\","
    echo "      \"run_type\": \"aggregate\","
    echo "      \"aggregate_name\": \"median\","
    echo "      $rows"
    echo "    }"
  fi
  echo "  ]"
  echo "}"
} >"$out"'
printf '%s\n' "$fake" >"$tree/build/quarn_fake/quarn_fake_bench"
printf '%s\n' "$fake" >"$tree/build/examples/demo/src/bin/demo-prog/demo_prog_bench"
chmod +x "$tree/build/quarn_fake/quarn_fake_bench" "$tree/build/examples/demo/src/bin/demo-prog/demo_prog_bench"

run() {
  QUARN_BENCH_ROOT=$tree QUARN_BENCH_BUILD=$tree/build QUARN_BENCH_REPETITIONS=$repetitions DISPLAY=:none "$script" "$@"
}
fail() {
  echo "bench-goals-test: $*" >&2
  exit 1
}

# The medians of five repetitions and the figures of a single run give the same verdicts.
for repetitions in 5 1; do
rm -f "$tree/build/quarn_fake/runs.log"
status=0
got=$(run) || status=$?
expected='ok       quarn_fake BM_fast: 40 us (goal < 50 us)
SHORT    quarn_fake BM_fast: 40 us = 2 x BM_base (goal <= 1.5 x)
ok       quarn_fake BM_fast: 40 us = 2 x BM_base (goal >= 2 x)
ok       quarn_fake BM_fast: 2e+09 bytes_per_second (goal >= 1e+09)
SHORT    quarn_fake BM_fast: 30 draws (goal <= 25)
SHORT    quarn_fake BM_fast: no counter frames (goal <= 3)
SHORT    quarn_fake BM_slow: 3000 us (goal < 2500 us)
ok       quarn_fake BM_slow/4: 30 us = 0.75 x BM_fast (goal <= 1 x)
MISSING  quarn_fake BM_skipped
MISSING  quarn_fake BM_gone
ok       demo_prog BM_prog: 5 us (goal < 10 us)'
[ "$got" = "$expected" ] || fail "the whole run at $repetitions repetitions printed:
$got
instead of:
$expected"
[ "$status" -eq 1 ] || fail "a missed goal gave exit status $status"
# Each benchmark ran once however many goals name it.
[ "$(grep -c '^BM_fast$' "$tree/build/quarn_fake/runs.log")" -eq 1 ] || fail "BM_fast ran more than once"
done

status=0
got=$(run demo_prog) || status=$?
[ "$got" = "ok       demo_prog BM_prog: 5 us (goal < 10 us)" ] || fail "demo_prog alone printed: $got"
[ "$status" -eq 0 ] || fail "goals that hold gave exit status $status"
echo "bench-goals-test: ok"
