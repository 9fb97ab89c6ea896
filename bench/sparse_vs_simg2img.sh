#!/bin/sh
# Times whole processes on the same sparse ext4 image: simg2img writing the
# raw image to a file, against tarvel_bench expanding it into a buffer
# (BM_SparseExpandImage: the buffer made at the image's data and map size, the
# expansion, the buffer file removed at exit). Both write into the same work
# folder under $TMPDIR, so on the same disk. Each program runs RUNS times, in
# turns; before each run the last output is removed and dirty data are
# written back (untimed).
#
# The image: a file system of MB MiB made by mkfs.ext4 -d from a tree of
# random files (a sixteenth of its size), turned sparse by img2simg. The
# simg2img output is checked against that file system; our expansion is
# checked against simg2img by the test suite (SparseOracleTest).
#
# WARM=1 (the default) writes and removes a scratch file of the image's size
# before each run (untimed), so that the run finds free memory the machine
# has just used (first touches of memory a virtual machine handed back to its
# host are slow). FLUSH=1 runs ours with the buffer's flushing on ("Using
# only files", the control's default); FLUSH=0 (the default) leaves the
# written pages to the system, as simg2img does.
#
#   bench/sparse_vs_simg2img.sh [build-dir]        (default: build in the checkout)
#   MB=1024 RUNS=3 WARM=1 FLUSH=0 bench/sparse_vs_simg2img.sh
#
# Prints the median and the min-max of the wall times in ms and the ratio of
# the medians (simg2img / ours), with /proc/loadavg before and after.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$(dirname "$here")/build}
[ -d "$build" ] && build=$(cd "$build" && pwd)
bench=$build/bin/tarvel_bench
mb=${MB:-1024}
runs=${RUNS:-3}
warm=${WARM:-1}
flush=${FLUSH:-0}
[ -x "$bench" ] || { echo "no $bench (ninja -C $build tarvel_bench)" >&2; exit 1; }
PATH=$PATH:/usr/sbin:/sbin
for tool in mkfs.ext4 img2simg simg2img; do
    command -v $tool >/dev/null || { echo "$tool not found (e2fsprogs, android-sdk-libsparse-utils)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/sparse-vs-simg2img-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir tree
i=0
while [ $i -lt $((mb / 64 > 0 ? mb / 64 : 1)) ]; do
    head -c $((4 * 1024 * 1024)) /dev/urandom >tree/file$i
    i=$((i + 1))
done
mkfs.ext4 -q -F -b 4096 -d tree fs.raw "${mb}M"
img2simg fs.raw in.simg
rm -rf tree

now() { date +%s%N; }

# run NAME COMMAND...: one timed run, its ms appended to NAME.times.
run() {
    name=$1
    shift
    rm -f out.raw
    sync
    if [ "$warm" = 1 ]; then
        dd if=/dev/zero of=warm.tmp bs=1M count="$mb" 2>/dev/null
        rm -f warm.tmp
        sync
    fi
    t0=$(now)
    "$@" >>stdout.txt 2>>stderr.txt
    t1=$(now)
    echo $(((t1 - t0) / 1000000)) >>"$name.times"
}

# stats NAME: "median min max" of NAME.times.
stats() {
    sort -n "$1.times" | awk '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%s %s %s\n", m, v[1], v[NR] }'
}

echo "loadavg before: $(cat /proc/loadavg)"
echo "image: ${mb} MiB ext4, $(du -k in.simg | cut -f1) KiB sparse; $runs runs each; WARM=$warm FLUSH=$flush"
i=0
while [ $i -lt "$runs" ]; do
    run ours env TMPDIR="$work" TARVEL_SPARSE_IMAGE="$work/in.simg" TARVEL_SPARSE_FLUSH="$flush" \
        "$bench" --benchmark_filter=BM_SparseExpandImage
    run simg2img simg2img in.simg out.raw
    i=$((i + 1))
done
echo "loadavg after:  $(cat /proc/loadavg)"

grep -q "BM_SparseExpandImage.*data_MiB" stdout.txt || { echo "our expansion did not run:" >&2; cat stdout.txt stderr.txt >&2; exit 1; }
cmp -s out.raw fs.raw || { echo "MISMATCH: simg2img output differs from the file system" >&2; exit 1; }
set -- $(stats ours) $(stats simg2img)
printf "ours (tarvel_bench) %5s ms (%s-%s)  simg2img %5s ms (%s-%s)  ratio %s\n" "$1" "$2" "$3" "$4" "$5" "$6" \
    "$(awk "BEGIN { printf \"%.1f\", $4 / $1 }")"
