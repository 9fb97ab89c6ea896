#!/usr/bin/env bash
# Runs one test of a suite binary many times under load and counts the passes:
# RUNS runs in all (default 50), JOBS processes at a time (default 4), beside
# LOAD busy loops (default three per core) that keep the machine loaded.
#
#   tests/tools/stress.sh BUILD_DIR SUITE FILTER
#   RUNS=50 JOBS=4 LOAD=24 tests/tools/stress.sh build host_tests \
#       'RunCommandModelsTest.EachOfTheFiveModelsChosenInTurnFindsItsTwoUnits'
#
# Prints each failed run's output file, then the passes, the failures and the
# one-minute load average at the start and the end.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR SUITE FILTER}
suite=${2:?usage: $0 BUILD_DIR SUITE FILTER}
filter=${3:?usage: $0 BUILD_DIR SUITE FILTER}
runs=${RUNS:-50}
jobs=${JOBS:-4}
load=${LOAD:-$((3 * $(nproc)))}
binary=$(cd "$build" && pwd)/bin/$suite
[[ -x $binary ]] || { echo "no $binary" >&2; exit 1; }

out=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-stress.XXXXXX")
burners=()
stop() {
  ((${#burners[@]})) && kill "${burners[@]}" 2>/dev/null || true
}
trap stop EXIT
for ((i = 0; i < load; i++)); do
  (while :; do :; done) &
  burners+=($!)
done
sleep 5
start_load=$(cut -d' ' -f1 /proc/loadavg)

export QT_QPA_PLATFORM=offscreen
run_one() {
  local n=$1
  # A filter that matches no test passes nothing.
  if "$binary" --gtest_filter="$filter" >"$out/run-$n.txt" 2>&1 &&
    grep -q '^\[  PASSED  \] [1-9]' "$out/run-$n.txt"; then
    rm -f "$out/run-$n.txt"
  fi
}
for ((n = 1; n <= runs; n++)); do
  while (($(jobs -rp | wc -l) >= jobs + load)); do
    wait -n || true
  done
  run_one "$n" &
done
# Wait for the runs only; the busy loops end with the script.
while (($(jobs -rp | wc -l) > load)); do
  wait -n || true
done
end_load=$(cut -d' ' -f1 /proc/loadavg)

failed=$(find "$out" -name 'run-*.txt' | wc -l)
for f in "$out"/run-*.txt; do
  [[ -e $f ]] && echo "failed: $f"
done
echo "$filter: $((runs - failed)) of $runs passed, $failed failed; load $start_load at the start, $end_load at the end"
[[ $failed -eq 0 ]] && rm -rf "$out"
exit $((failed > 0))
