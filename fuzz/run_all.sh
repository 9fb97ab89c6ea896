#!/bin/bash
# Runs every fuzz target built by fuzz/build.sh, JOBS at a time (default: all
# at once, one process and one core each) at nice NICE (default 0), for
# SECONDS seconds (default 600), each on its own corpus folder under
# BUILD-DIR/corpus (the USB-model targets seeded by fuzz/make_seeds.py); then
# prints, per target, its final "#N DONE" line (inputs run, exec/s) and
# stat::number_of_executed_units, or the crash.
#
#   [JOBS=3] [NICE=19] fuzz/run_all.sh [build-dir] [seconds]     (default: build-fuzz in the checkout)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build-fuzz}
secs=${2:-600}

jobs=${JOBS:-0}
python3 "$here/make_seeds.py" "$out" >/dev/null

found=0
running=0
for t in "$out"/fuzz_*; do
    case $t in *.log) continue ;; esac
    [ -x "$t" ] || continue
    name=$(basename "$t")
    mkdir -p "$out/corpus/$name"
    if [ "$jobs" -gt 0 ] && [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
    nice -n "${NICE:-0}" "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "$out/corpus/$name" >"$out/$name.log" 2>&1 &
    found=$((found + 1))
    running=$((running + 1))
done
[ "$found" -gt 0 ] || { echo "no fuzz targets in $out (run fuzz/build.sh first)" >&2; exit 1; }
wait

status=0
for log in "$out"/fuzz_*.log; do
    name=$(basename "$log" .log)
    if grep -aq "==ERROR\|deadly signal\|ERROR: libFuzzer" "$log"; then
        echo "$name: FAILED, see $log"
        status=1
    else
        echo "$name: $(grep -a 'DONE' "$log" | tail -1)"
        echo "$name: $(grep -a 'stat::number_of_executed_units' "$log")"
    fi
done
exit $status
