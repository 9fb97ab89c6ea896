#!/bin/sh
# Times whole conversions by tarvel_convert against srec_cat on the same
# files, both writing 16 data bytes a record with CR LF line ends: binary to
# Intel HEX (extended linear address records) and to S37 (S3 records, S7 end),
# and each of those back to binary. Each conversion runs RUNS times for each
# program, in turns; before each run the output is removed and dirty data are
# written back (untimed). Every output is checked: srec_cat loads our hex
# files back to the input bytes, and both binary outputs equal the input.
#
# WARM=1 (the default) also writes and removes a scratch file of four times
# the image before each run of either program (untimed), so that the run
# finds free memory the machine has just used: on a virtual machine that
# hands idle guest memory back to its host, the first touch of such memory
# is slow, and would be timed as part of whichever program touches it.
# WARM=0 leaves that out.
#
#   bench/convert_vs_srec.sh [build-dir]     (default: build in the checkout)
#   MB=64 RUNS=3 WARM=1 bench/convert_vs_srec.sh
#
# Prints the median and the min-max of the wall times in ms and the ratio of
# the medians (srec_cat / tarvel_convert), with /proc/loadavg before and after.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$(dirname "$here")/build}
# Absolute: the runs happen in a scratch folder.
[ -d "$build" ] && build=$(cd "$build" && pwd)
conv=$build/bin/tarvel_convert
mb=${MB:-64}
runs=${RUNS:-3}
warm=${WARM:-1}
[ -x "$conv" ] || { echo "no $conv (ninja -C $build tarvel_convert)" >&2; exit 1; }
command -v srec_cat >/dev/null || { echo "srec_cat not found (package srecord)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/convert-vs-srec-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

srec_intel="-intel -obs=16 -crlf"
srec_s37="-motorola -address-length=4 -obs=16 -crlf -disable=header -disable=data-count -execution-start-address=0"

# Inputs: random bytes, and srec_cat's hex files of them.
head -c $((mb * 1024 * 1024)) /dev/urandom >in.bin
srec_cat in.bin -binary -o in.hex $srec_intel
srec_cat in.bin -binary -o in.s37 $srec_s37

now() { date +%s%N; }

# run NAME OUTPUT COMMAND...: one timed run, its ms appended to NAME.times.
run() {
    name=$1 out=$2
    shift 2
    rm -f "$out"
    sync
    if [ "$warm" = 1 ]; then
        dd if=/dev/zero of=warm.tmp bs=1M count=$((mb * 4)) 2>/dev/null
        rm -f warm.tmp
    fi
    t0=$(now)
    "$@" 2>>stderr.txt
    t1=$(now)
    echo $(((t1 - t0) / 1000000)) >>"$name.times"
}

# stats NAME: "median min max" of NAME.times.
stats() {
    sort -n "$1.times" | awk '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%s %s %s\n", m, v[1], v[NR] }'
}

same() {
    cmp -s "$1" "$2" || { echo "MISMATCH: $1 differs from $2" >&2; exit 1; }
}

echo "loadavg before: $(cat /proc/loadavg)"
echo "image: $mb MiB of random bytes; $runs runs each; WARM=$warm"
i=0
while [ $i -lt "$runs" ]; do
    run ours_bin_intel o.hex "$conv" in.bin o.hex intel
    run srec_bin_intel s.hex srec_cat in.bin -binary -o s.hex $srec_intel
    run ours_bin_s37 o.s37 "$conv" in.bin o.s37 s37
    run srec_bin_s37 s.s37 srec_cat in.bin -binary -o s.s37 $srec_s37
    run ours_intel_bin o1.bin "$conv" in.hex o1.bin binary
    run srec_intel_bin s1.bin srec_cat in.hex -intel -o s1.bin -binary
    run ours_s37_bin o2.bin "$conv" in.s37 o2.bin binary
    run srec_s37_bin s2.bin srec_cat in.s37 -motorola -o s2.bin -binary
    i=$((i + 1))
done
echo "loadavg after:  $(cat /proc/loadavg)"

# Equivalence of the last outputs.
srec_cat o.hex -intel -o check.bin -binary 2>>stderr.txt
same check.bin in.bin
srec_cat o.s37 -motorola -o check.bin -binary 2>>stderr.txt
same check.bin in.bin
for f in o1.bin s1.bin o2.bin s2.bin; do same $f in.bin; done
echo "outputs checked: srec_cat reads our hex files back to the input; all binary outputs equal it"

for c in bin_intel bin_s37 intel_bin s37_bin; do
    set -- $(stats ours_$c) $(stats srec_$c)
    printf "%-9s  tarvel_convert %5s ms (%s-%s)  srec_cat %6s ms (%s-%s)  ratio %s\n" "$c" "$1" "$2" "$3" "$4" "$5" \
        "$6" "$(awk "BEGIN { printf \"%.1f\", $4 / $1 }")"
done
