#!/bin/bash
# Runs the fuzz targets built by fuzz/build.sh (BUILD-DIR/bin) for SECONDS seconds each
# (default 600), JOBS at a time, each pinned to a core of its own taken from
# CPUS (default: every core this shell may run on; JOBS defaults to their
# count and never exceeds it), at nice NICE (default 0), each on its own
# corpus folder under BUILD-DIR/corpus (the USB-model targets seeded by
# fuzz/make_seeds.py). TARGETS names the targets to run (default: all).
# Then prints, per target, the inputs run, inputs per second, the CPU seconds
# it used, inputs per CPU second, the core and the one-minute load average at
# its start; or the crash and its log.
#
#   [JOBS=2] [CPUS="6 7"] [NICE=19] [TARGETS="fuzz_nand_config fuzz_pit"] \
#       fuzz/run_all.sh [build-dir] [seconds]     (default: build-fuzz in the checkout)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build-fuzz}
secs=${2:-600}
bin=$out/bin

read -r -a cpus <<<"${CPUS:-$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')}"
jobs=${JOBS:-${#cpus[@]}}
[ "$jobs" -ge 1 ] && [ "$jobs" -le "${#cpus[@]}" ] || jobs=${#cpus[@]}
python3 "$here/make_seeds.py" "$out" >/dev/null

targets=()
for t in "$bin"/fuzz_*; do
    [ -f "$t" ] && [ -x "$t" ] || continue
    name=$(basename "$t")
    if [ -n "${TARGETS:-}" ]; then
        case " $TARGETS " in *" $name "*) ;; *) continue ;; esac
    fi
    targets+=("$name")
done
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets in $bin (run fuzz/build.sh first)" >&2; exit 1; }

free=("${cpus[@]:0:jobs}")
declare -A core_of
for name in "${targets[@]}"; do
    if [ "${#free[@]}" -eq 0 ]; then
        ended=
        wait -n -p ended || true
        free+=("${core_of[$ended]}")
    fi
    core=${free[0]}
    free=("${free[@]:1}")
    mkdir -p "$out/corpus/$name"
    rm -f "$out/$name.log" "$out/$name.time"
    echo "$core $(cut -d' ' -f1 /proc/loadavg)" >"$out/$name.load"
    nice -n "${NICE:-0}" taskset -c "$core" /usr/bin/time -o "$out/$name.time" -f '%U %S' \
        "$bin/$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        "$out/corpus/$name" >"$out/$name.log" 2>&1 &
    core_of[$!]=$core
done
wait || true

status=0
printf '%-28s %10s %9s %8s %10s %5s %5s\n' target inputs inputs/s cpu_s inputs/cpu core load
for name in "${targets[@]}"; do
    log=$out/$name.log
    read -r core load <"$out/$name.load"
    if grep -aq "==ERROR\|deadly signal\|ERROR: libFuzzer" "$log"; then
        echo "$name: FAILED, see $log"
        status=1
        continue
    fi
    inputs=$(grep -a 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    rate=$(grep -a 'DONE' "$log" | tail -1 | sed -n 's/.*exec\/s: \([0-9]*\).*/\1/p')
    cpu=$(tail -1 "$out/$name.time" | awk '{printf "%.1f", $1 + $2}')
    per_cpu=$(awk -v n="${inputs:-0}" -v c="$cpu" 'BEGIN { printf "%.0f", (c > 0 ? n / c : 0) }')
    printf '%-28s %10s %9s %8s %10s %5s %5s\n' "$name" "${inputs:-?}" "${rate:-?}" "$cpu" "$per_cpu" "$core" "$load"
done
exit $status
