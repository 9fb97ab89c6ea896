#!/usr/bin/env bash
# Unplugs or plugs in again one simulated USB unit of a running
# "tools/setup.sh run" (tools/run.sh), as an operator pulls a unit's cable:
#   usb_unit.sh remove|plug tarvel-w|tarvel-z|tarvel-p 0|1
# It takes the run on its own display (DISPLAY, WAYLAND_DISPLAY); without a
# display, the one run there is. The build folder is that of tools/setup.sh
# (TARVEL_BUILD_DIR, else build/).
set -euo pipefail

usage() {
  echo "usage: $0 remove|plug tarvel-w|tarvel-z|tarvel-p 0|1" >&2
  exit 2
}
(($# == 3)) || usage
action=$1 model=${2,,} number=$3
[[ "$action" == remove || "$action" == plug ]] || usage

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/tools/sim_runs.sh"
build=${TARVEL_BUILD_DIR:-$root/build}
# How long the simulator may take to answer.
answer_wait_ms=${TARVEL_UNIT_WAIT_MS:-5000}

# The runs going on now that have simulated USB units.
runs=()
for dir in "$build"/sim-run/*/; do
  dir=${dir%/}
  [[ -p "$dir/usb-units.in" && -f "$dir/usb-units.out" && -f "$dir/usb-units.map" ]] && sim_run_live "$dir" &&
    runs+=("$dir")
done
here=$(sim_run_display)
units=$build/sim-run/$(sim_run_folder_name)
if ! sim_run_live "$units" || [[ ! -p "$units/usb-units.in" ]]; then
  if [[ -z "$here" && ${#runs[@]} -eq 1 ]]; then
    units=${runs[0]}
  elif ((${#runs[@]} == 0)); then
    echo "No simulated USB units are running: start them with \"bash tools/setup.sh run\"." >&2
    exit 1
  else
    where="display $here"
    [[ -n "$here" ]] || where="this session (no display)"
    echo "No simulated USB units run on $where. Runs with simulated USB units:" >&2
    for dir in "${runs[@]}"; do
      owner=$(sim_run_owner_display "$dir")
      echo "  display ${owner:-(none)}: $(sim_run_display_setting "$owner") bash tools/usb_unit.sh $*" >&2
    done
    exit 1
  fi
fi
index=$(awk -v m="$model" -v n="$number" '$1 == m && $2 == n { print $3 }' "$units/usb-units.map")
if [[ -z "$index" ]]; then
  echo "No simulated unit $number of $model; the run has: $(awk '{ printf "%s %s; ", $1, $2 }' "$units/usb-units.map")" >&2
  exit 2
fi

line="$action $index"
before=$(grep -c -x -e "ok $line" -e "error .*" "$units/usb-units.out" || true)
# Opening the pipe does not wait: the run keeps it open for reading.
printf '%s\n' "$line" >"$units/usb-units.in"
for ((i = 0; i * 50 < answer_wait_ms; i++)); do
  after=$(grep -c -x -e "ok $line" -e "error .*" "$units/usb-units.out" || true)
  if ((after > before)); then
    answer=$(grep -x -e "ok $line" -e "error .*" "$units/usb-units.out" | tail -n 1)
    if [[ "$answer" == ok* ]]; then
      [[ "$action" == remove ]] && echo "Unit $number of $model unplugged." || echo "Unit $number of $model plugged in."
      exit 0
    fi
    echo "The simulator refused \"$line\": ${answer#error }" >&2
    exit 1
  fi
  sleep 0.05
done
echo "The simulator did not answer \"$line\" within $answer_wait_ms ms." >&2
exit 1
