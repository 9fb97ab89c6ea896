#!/usr/bin/env bash
# Starts the program of a build (run.sh BUILD_DIR [program arguments]) against
# two simulated Tarvel-K units on 127.0.0.1 and 127.0.0.2, two simulated
# Tarvel-N units on 127.0.0.3 and 127.0.0.4, and two simulated Tarvel-W, two
# Tarvel-Z and two Tarvel-P USB units on a UNIX socket (TARVEL_USB_SIM_SOCKET), with a
# settings folder of its own that holds the addresses, so nothing reaches a
# real network or real USB, and from the program folder of the display,
# BUILD_DIR/sim-run/<display> (the build's programs and modules beside
# stand-in interface chip images for the simulated USB units).
# The units stop when the program exits. tools/setup.sh builds, then comes here.
# Against real units: start "$build/bin/Tarvel" itself and enter the units'
# addresses under Option > General Config.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/sim_runs.sh"

build=${1:?usage: $0 BUILD_DIR [program arguments]}
shift
sim_run_needs_display || exit 2
# How long a simulated unit may take to report its port.
unit_wait_ms=${TARVEL_UNIT_WAIT_MS:-10000}

workdir=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-run.XXXXXX")
sims=()
program_dir=
owner=
cleanup() {
  local pid link
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sims[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The unit command's links, when they are still this run's.
  for link in usb-units.in usb-units.out; do
    [[ -n "$program_dir" && "$(readlink "$program_dir/$link" 2>/dev/null)" == "$workdir/"* ]] &&
      rm -f "$program_dir/$link"
  done
  [[ -n "$owner" ]] && rm -f "$program_dir/usb-units.map"
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The units read their standard input from this pipe, whose only writer is
# this script: when it ends, however it ends, they see the end and stop.
mkfifo "$workdir/hold"
exec {hold}<>"$workdir/hold"

# Puts the VALUE of the first whole "listening VALUE" line of file $1 into
# value; read by the shell itself, so a look starts no process.
listening_in() {
  local line
  value=
  while IFS= read -r line; do
    if [[ $line == "listening "?* ]]; then
      value=${line#listening }
      return
    fi
  done <"$1"
}

# Waits until the simulator with pid $2 prints "listening VALUE" into $3 and
# puts VALUE into listened; $1 names it in errors, $4 is its error output, $5
# what it reports. One that ends first or takes too long stops the script with
# its reason.
wait_listening() {
  local what=$1 pid=$2 out=$3 err=$4 noun=$5 value="" i
  for ((i = 0; i * 50 < unit_wait_ms; i++)); do
    listening_in "$out"
    [[ -n "$value" ]] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      listening_in "$out"
      [[ -n "$value" ]] && break
      echo "$what ended before it reported $noun:" >&2
      cat "$err" >&2
      exit 1
    fi
    sleep 0.05
  done
  if [[ -z "$value" ]]; then
    echo "$what did not report $noun within $unit_wait_ms ms:" >&2
    cat "$err" >&2
    exit 1
  fi
  listened=$value
}

# One simulated unit on loopback address $1, on a free port (in sim_port); any
# further arguments go to the unit.
start_sim() {
  local out="$workdir/sim-$1.out" err="$workdir/sim-$1.err"
  : >"$out"
  : >"$err"
  "$build/bin/tvk_sim" --address "$1" --port 0 --password "$password" "${@:2}" <"$workdir/hold" >>"$out" \
    2>>"$err" &
  sims+=("$!")
  wait_listening "the simulated unit on $1" "$!" "$out" "$err" "its port"
  if [[ ! "$listened" =~ ^[0-9]+$ ]]; then
    echo "the simulated unit on $1 reported no port: $listened" >&2
    exit 1
  fi
  sim_port=$listened
}

# Simulated USB units on a UNIX socket in the work folder; the program's USB
# access goes there instead of the machine's USB. The simulator reads its
# control lines ("remove I", "plug I", ...) from a named pipe of its own,
# which this script keeps open: tools/usb_unit.sh writes there, and when the
# script ends the simulator sees the end and stops.
start_usb_sim() {
  local out="$workdir/usb-sim.out" err="$workdir/usb-sim.err"
  : >"$out"
  : >"$err"
  mkfifo "$workdir/usb-units.in"
  exec {usb_in}<>"$workdir/usb-units.in"
  "$build/bin/tvusb_sim" --socket "$workdir/usb.sock" "$@" <"$workdir/usb-units.in" >>"$out" 2>>"$err" &
  sims+=("$!")
  wait_listening "the USB unit simulator" "$!" "$out" "$err" "its socket"
  usb_socket=$listened
}

# Settings records as the settings store keeps them, in hexadecimal: a fixed
# text field of $2 bytes, a 32-bit little-endian number; each byte combined
# with $3 (0xA7 for the network records, which are kept scrambled).
text_field() {
  local text=$1 size=$2 key=$3 i c
  for ((i = 0; i < size; i++)); do
    c=0
    ((i < ${#text})) && printf -v c '%d' "'${text:i:1}"
    printf '%02x' $((c ^ key))
  done
}
int32_field() {
  local v=$1 key=$2 i
  for ((i = 0; i < 4; i++)); do printf '%02x' $((((v >> (8 * i)) & 0xFF) ^ key)); done
}

password=1A2B3C4D
# Each device operation runs for three status polls before it ends well, as
# on a unit at work, so that its progress and the lamps of both units show.
work=()
for op in ERASE BLANK PROGRAM VERIFY READ AUTO; do
  work+=(--script "$op=RUN,25,FFFF;RUN,50,FFFF;RUN,75,FFFF;OK,100,FFFF")
done
start_sim 127.0.0.1 "${work[@]}"; port1=$sim_port
start_sim 127.0.0.2 "${work[@]}"; port2=$sim_port
start_sim 127.0.0.3 --token TV-NU "${work[@]}"; port3=$sim_port
start_sim 127.0.0.4 --token TV-NU "${work[@]}"; port4=$sim_port
# Tarvel-W: units 0 and 1, numbered 0 and 1.
# Both hold a small device list (Transfer > Upload Library) and report its
# first device as selected (Device > Device Check): three plain devices, one
# of type-269 eMMC images and one of the main, cache and modem SMD merge.
# Tarvel-Z: units 2 and 3, numbered 0 and 1, on the same socket (each control
# sees only its own model's units). Both hold a small library image (Transfer >
# Upload Library): two NOR devices, a NAND device that takes the NAND image
# merge (pack index 0x8007) and a fuse-map device read from JEDEC files; they
# report its first device (manufacturer 0, ordinal 0) as selected until a
# selection changes it.
# Tarvel-P: units 4 and 5, numbered 0 and 1, reporting the first device as
# selected. Their library (Transfer > Upload Library): a plain NOR device, a
# NAND device with a 512-byte header block ahead of its data, a "HEADINFO"
# device whose images start with the vendor header (2048-byte header block),
# an eMMC FAT image device (pack index 43) and an eMMC MBR image device (53).
start_usb_sim --units 6 --model w --model 2=z --model 3=z --model 4=p --model 5=p \
  --digit 0=0 --digit 1=1 --digit 2=0 --digit 3=1 --digit 4=0 --digit 5=1 \
  --selected 1:1 --selected 2=0:0 --selected 3=0:0 \
  --device "DEMO:NOR 1M:0x100000:8:1:1" --device "DEMO:NOR 16M x16:0x800000:16:2:2" \
  --device "DEMO:NAND 64M:0x4000000:8:4:4" --device "DEMO:eMMC IMAGE 16M:0x1000000:8:269:5" \
  --device "DEMO:eMMC SMD 4M:0x400000:8:262:6" \
  --z-device "0:DEMO:NOR 1M:0x100000:8:1:AD-DIP32" --z-device "0:DEMO:NOR 16M x16:0x800000:16:1:AD-TSOP48" \
  --z-device "0:DEMO:NAND 2M:0x200000:8:1:AD-TSOP48:0x8007" --z-device "1:DEMO:GAL 22V10:5892:1:343:AD-PLCC28:0:0x20" \
  --p-device "DEMO:NOR 1M:0x100000:8:1:1:0:AD-DIP32" --p-device "DEMO:NAND HDR 4M:0x400000:8:1:2:512:AD-TSOP48" \
  --p-device "HEADINFO:MOVI HDR 8M:0x800000:8:40:3:2048:AD-BGA153" \
  --p-device "DEMO:eMMC FAT 16M:0x1000000:8:43:4:0:AD-BGA153" --p-device "DEMO:eMMC MBR 16M:0x1000000:8:53:5:0:AD-BGA153"
export TARVEL_USB_SIM_SOCKET=$usb_socket
# Tarvel-K: both units, at the simulated units' addresses; the model chosen.
net=$(text_field 127.0.0.1 16 0xA7; int32_field "$port1" 0xA7; text_field "$password" 16 0xA7
      text_field 127.0.0.2 16 0xA7; int32_field "$port2" 0xA7; text_field "$password" 16 0xA7)
# Tarvel-N: its two units the same way (both searched, as for Tarvel-K).
net_n=$(text_field 127.0.0.3 16 0xA7; int32_field "$port3" 0xA7; text_field "$password" 16 0xA7
        text_field 127.0.0.4 16 0xA7; int32_field "$port4" 0xA7; text_field "$password" 16 0xA7)
config=$(int32_field 0 0; int32_field -1 0; text_field "" 260 0; text_field "" 260 0
         for v in 1 0 1 1 0 1; do int32_field $v 0; done
         for mask in '*.*' '*.hex' '*.s0;*.s1;*.s2;*.s19;*.mot' '*.hex;*.tek' '*.asc' '*.xdv;*.xpv' '*.jed' \
                     '*.pof' '*.prg'; do text_field "$mask" 260 0; done
         int32_field 0 0)
main=$(int32_field 8 0; int32_field 0 0; int32_field 1 0)
unset TARVEL_REGISTRY TARVEL_MODULE_DIR
# The program's folder for runs against simulated units on this display: the
# build's programs and modules, and a stand-in interface chip image that the
# simulated USB units take. A real unit needs its maker's image, so none is
# put in the build's own folder. Logs and device library caches stay there
# between runs; a run on another display has a folder of its own.
bin=$(cd "$build/bin" && pwd)
display=$(sim_run_display)
program_dir=$(cd "$build" && pwd)/sim-run/$(sim_run_folder_name)
mkdir -p "$program_dir"
# The folder is this run's while it holds the lock (a moment's wait lets a
# unit command that looks at it go by). A run on this display that holds it
# already keeps it as it is: this copy of the program meets that one's and
# ends.
exec {run_lock}>>"$program_dir/run.lock"
if flock -w 1 "$run_lock"; then
  owner=1
  printf '%s\t%s\n' "$$" "$display" >"$program_dir/run.lock"
else
  echo "A run on display ${display:-(none)} holds $program_dir; it is left as it is." >&2
fi
if [[ -n "$owner" ]]; then
  for file in "$bin"/*; do
    [[ -f "$file" ]] && ln -sfn "$file" "$program_dir/${file##*/}"
  done
  for chip in qlxmaster_tvw.bix qlxmaster_tvz.bix qlxmaster_tvp.bix; do
    [[ -e "$program_dir/$chip" ]] || head -c 512 /dev/zero >"$program_dir/$chip"
  done
  # Where tools/usb_unit.sh finds the simulated USB units of this run: their
  # control pipe, their answers and which unit is which (model, unit number,
  # the simulator's index).
  ln -sfn "$workdir/usb-units.in" "$program_dir/usb-units.in"
  ln -sfn "$workdir/usb-sim.out" "$program_dir/usb-units.out"
  printf '%s\n' "tarvel-w 0 0" "tarvel-w 1 1" "tarvel-z 0 2" "tarvel-z 1 3" "tarvel-p 0 4" "tarvel-p 1 5" \
    >"$program_dir/usb-units.map"
fi
export TARVEL_MODULE_DIR=$program_dir
export XDG_CONFIG_HOME="$workdir/config"
mkdir -p "$XDG_CONFIG_HOME/tarvel"
{
  echo 'tarvel-registry 1'
  printf 'K =Software\\VORNSKA\\Tarvel\\Main\nB = =%s\n' "$main"
  printf 'K =Software\\VORNSKA\\Tarvel-K\\Config\nB = =%s\n' "$config"
  printf 'K =Software\\VORNSKA\\Tarvel-K\\TVKNet\nB = =%s\n' "$net"
  printf 'K =Software\\VORNSKA\\Tarvel-N\\Config\nB = =%s\n' "$config"
  printf 'K =Software\\VORNSKA\\Tarvel-N\\TVNNet\nB = =%s\n' "$net_n"
  echo end
} >"$XDG_CONFIG_HOME/tarvel/registry"
# The runtime folder (and with it the lock that keeps a second copy from
# running) is left as the session has it: a folder of this run would hide the
# first copy from the second.
echo "Simulated Tarvel-K units: 127.0.0.1:$port1 and 127.0.0.2:$port2 (settings in $XDG_CONFIG_HOME)"
echo "Simulated Tarvel-N units: 127.0.0.3:$port3 and 127.0.0.4:$port4"
echo "Simulated Tarvel-W units 0 and 1 on $usb_socket (program folder $program_dir)"
echo "Simulated Tarvel-Z units 0 and 1 on $usb_socket (Option > Select Tarvel, Tarvel-Z)"
echo "Simulated Tarvel-P units 0 and 1 on $usb_socket (Option > Select Tarvel, Tarvel-P)"
echo "Unplug and plug a simulated USB unit: bash tools/usb_unit.sh remove|plug tarvel-w|tarvel-z|tarvel-p 0|1" \
  "(on display ${display:-(none)})"
# The program does not hold the folder's lock: only this script does.
"$build/bin/Tarvel" "$@" {run_lock}>&-
