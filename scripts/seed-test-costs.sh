#!/usr/bin/env bash
# seed-test-costs.sh BUILD NAME=SECONDS...: gives ctest, on a tree that has not run its tests yet,
# the usual times of the longest ones. Without times ctest starts the tests in the order they are
# listed, so the longest, listed late, run alone at the end of a parallel run; with them it starts
# those first. A tree that has run keeps the times ctest measured there.
set -euo pipefail
costs="$1/Testing/Temporary/CTestCostData.txt"
shift
[ -f "$costs" ] && exit 0
mkdir -p "$(dirname "$costs")"
for entry in "$@"; do
  echo "${entry%=*} 1 ${entry##*=}"
done > "$costs"
