#!/usr/bin/env bash
# A data download end to end: tvdriver drives the Tarvel-W control against
# two simulated Tarvel-W units (tvusb_sim on a UNIX socket). One run is one
# tvdriver process that finds both units, takes their device list, selects
# their device of MB MiB, opens a file of that size and downloads the buffer
# to both units (DownloadData). The baseline, run by turns with it, is the
# same process without the download; "download alone" is each run less the
# baseline run before it.
#
#   bench/usb_download_e2e.sh BUILD_DIR
#   MB=256 RUNS=5 bench/usb_download_e2e.sh BUILD_DIR
#
# Needs bin/tvdriver, bin/tvusb_sim and bin/TarvelWActiveX.so of BUILD_DIR
# (cmake --build BUILD_DIR --target tvdriver tvusb_sim TarvelWActiveX). The
# file is random bytes, made once per call in a work folder under $TMPDIR.
# Prints the median and min-max of the wall times in ms, with /proc/loadavg
# before and after; a run whose calls do not all succeed stops the script.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
build=$(cd "$build" && pwd)
mb=${MB:-256}
runs=${RUNS:-5}
for file in bin/tvdriver bin/tvusb_sim bin/TarvelWActiveX.so; do
  [[ -e "$build/$file" ]] || {
    echo "no $build/$file (cmake --build $build --target tvdriver tvusb_sim TarvelWActiveX)" >&2
    exit 1
  }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/usb-download-e2e.XXXXXX")
sim=
cleanup() {
  if [[ -n "$sim" ]]; then
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The control's folder (stand-in interface chip image, buffer file, library
# cache), its settings and its locks: all the work folder's.
mkdir -p "$work/module" "$work/runtime"
head -c 8192 /dev/zero >"$work/module/qlxmaster_tvw.bix"
head -c $((mb << 20)) /dev/urandom >"$work/data.bin"
export TARVEL_RUNTIME_DIR=$work/runtime XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=offscreen
unset TARVEL_REGISTRY TARVEL_MODULE_DIR

# Both units hold one device of MB MiB (8-bit) and report it selected. They
# read their control lines from a pipe that this script keeps open.
mkfifo "$work/sim.in"
exec {hold}<>"$work/sim.in"
: >"$work/sim.out"
"$build/bin/tvusb_sim" --socket "$work/usb.sock" --units 2 --device "BENCH:DOWNLOAD ${mb}M:$((mb << 20)):8:1:1" \
  --selected 1:1 <"$work/sim.in" >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
for ((i = 0; i < 200; i++)); do
  grep -q '^listening ' "$work/sim.out" && break
  kill -0 "$sim" 2>/dev/null || { cat "$work/sim.err" >&2; exit 1; }
  sleep 0.05
done
grep -q '^listening ' "$work/sim.out" || { echo "tvusb_sim did not start" >&2; exit 1; }
export TARVEL_USB_SIM_SOCKET=$work/usb.sock

cat >"$work/baseline.txt" <<SCRIPT
InitTVW i2:-1 i4:0
FindTVW
SetBreak bool:1
UploadLibrary
SelectDeviceSilentMode str:BENCH str:"DOWNLOAD ${mb}M"
FileOpenSilentMode str:"$work/data.bin" i2:1
SCRIPT
{ cat "$work/baseline.txt"; echo DownloadData; } >"$work/download.txt"
baseline_results=$'result: EMPTY\nresult: I4 2\nresult: EMPTY\nresult: BOOL TRUE\nresult: BOOL TRUE\nresult: BOOL TRUE'
download_results=$baseline_results$'\nresult: BOOL TRUE'

# run KIND: one tvdriver process on KIND.txt; its wall time in ms into $took.
run() {
  local kind=$1 start end results expected
  start=$(date +%s%N)
  "$build/bin/tvdriver" --registry "$work/registry" --module-dir "$work/module" \
    --register "$build/bin/TarvelWActiveX.so" --progid TARVELWACTIVEX.TarvelWActiveXCtrl.1 --auto-modal \
    --script "$work/$kind.txt" >"$work/$kind.out" 2>"$work/$kind.err" || true
  end=$(date +%s%N)
  took=$(((end - start) / 1000000))
  results=$(grep -E '^(result|error): ' "$work/$kind.out" || true)
  expected=${kind}_results
  if [[ "$results" != "${!expected}" ]]; then
    echo "the $kind run did not succeed:" >&2
    echo "$results" >&2
    tail -n 20 "$work/$kind.err" >&2
    exit 1
  fi
}

# summary NAME VALUES...: median and min-max.
summary() {
  local name=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v name="$name" '
    { v[NR] = $1 }
    END {
      median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-16s median %7.0f ms  (min %d, max %d, %d runs)\n", name, median, v[1], v[NR], NR
    }'
}

echo "load before: $(cat /proc/loadavg)"
echo "download of $mb MiB to two units, $runs runs by turns; build $build"
run baseline  # warms the page cache and the device list cache
baselines=() downloads=() alone=()
for ((r = 0; r < runs; r++)); do
  run baseline
  base=$took
  run download
  baselines+=("$base")
  downloads+=("$took")
  alone+=($((took - base)))
done
summary "baseline" "${baselines[@]}"
summary "with download" "${downloads[@]}"
summary "download alone" "${alone[@]}"
echo "load after: $(cat /proc/loadavg)"
