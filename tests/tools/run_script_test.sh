#!/usr/bin/env bash
# tools/run.sh against stand-in units and a stand-in program in a build folder
# of its own: units that report their port late, end early or never report;
# the USB unit simulator and its socket; the runtime folder the program is
# given; and two runs at once on two displays.
# Usage: run_script_test.sh PATH/TO/run.sh
set -uo pipefail
# The cases name the displays they run on.
unset DISPLAY WAYLAND_DISPLAY
# Runs without a display name a platform that needs none, as scripts do.
export QT_QPA_PLATFORM=offscreen

run_sh=${1:?usage: $0 PATH/TO/run.sh}
top=$(mktemp -d "${TMPDIR:-/tmp}/run-script-test.XXXXXX")
trap 'rm -rf "$top"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

build=$top/build
mkdir -p "$build/bin"
export STUB_DIR=$top/stub
mkdir -p "$STUB_DIR"

# The unit: port 4240 + the last byte of its address. STUB_UNIT says how it
# behaves: "late" reports after a pause, "ends" fails before reporting,
# "silent" never reports. It lives until its standard input closes.
cat >"$build/bin/tvk_sim" <<'UNIT'
#!/usr/bin/env bash
address=
while (($#)); do
  [[ $1 == --address ]] && address=$2
  shift
done
echo $$ >>"$STUB_DIR/units"
case ${STUB_UNIT:-late} in
  late) sleep 0.1; echo "listening $((4240 + ${address##*.}))" ;;
  ends) echo "cannot bind $address" >&2; exit 3 ;;
  silent) ;;
esac
exec cat >/dev/null
UNIT
# The USB unit simulator: notes its arguments and reports its socket; STUB_USB
# says how it behaves, as STUB_UNIT does for the units. It notes each control
# line it reads (in a file of its display) and answers it as the simulator
# does.
cat >"$build/bin/tvusb_sim" <<'USB'
#!/usr/bin/env bash
echo "$*" >>"$STUB_DIR/usb-args"
socket=
while (($#)); do
  [[ $1 == --socket ]] && socket=$2
  shift
done
echo $$ >>"$STUB_DIR/units"
case ${STUB_USB:-late} in
  late) sleep 0.1; echo "listening $socket" ;;
  ends) echo "cannot bind $socket" >&2; exit 3 ;;
  silent) ;;
esac
while IFS= read -r line; do
  echo "$line" >>"$STUB_DIR/usb-lines${DISPLAY:+-$DISPLAY}"
  echo "ok $line"
done
USB
# The program: notes the runtime folder it was given, the USB socket and its
# arguments (in a file of its display).
cat >"$build/bin/Tarvel" <<'PROGRAM'
#!/usr/bin/env bash
noted=$STUB_DIR/program${DISPLAY:+-$DISPLAY}
{
  echo "runtime=${XDG_RUNTIME_DIR-unset}"
  echo "usb=${TARVEL_USB_SIM_SOCKET-unset}"
  echo "modules=${TARVEL_MODULE_DIR-unset}"
  [[ -s "${TARVEL_MODULE_DIR-}/qlxmaster_tvw.bix" ]] && echo "chip image"
  [[ -s "${TARVEL_MODULE_DIR-}/qlxmaster_tvz.bix" ]] && echo "Tarvel-Z chip image"
  [[ -s "${TARVEL_MODULE_DIR-}/qlxmaster_tvp.bix" ]] && echo "Tarvel-P chip image"
  [[ "${TARVEL_MODULE_DIR-}/Tarvel" -ef "$0" ]] && echo "program linked"
  echo "args=$*"
} >>"$noted"
# STUB_PLUG: the unit command, run as the operator runs it while the program
# runs: unit 1 of Tarvel-Z unplugged and plugged in again.
if [[ -n "${STUB_PLUG-}" ]]; then
  for action in remove plug; do
    TARVEL_BUILD_DIR=${TARVEL_MODULE_DIR%/sim-run/*} bash "$STUB_PLUG" "$action" tarvel-z 1 >>"$STUB_DIR/plugged" 2>&1
    echo "rc=$?" >>"$STUB_DIR/plugged"
  done
  TARVEL_BUILD_DIR=${TARVEL_MODULE_DIR%/sim-run/*} bash "$STUB_PLUG" remove tarvel-x 1 >>"$STUB_DIR/plugged" 2>&1
  echo "rc=$?" >>"$STUB_DIR/plugged"
fi
# STUB_WAIT: the program runs until that file exists (a minute at most).
if [[ -n "${STUB_WAIT-}" ]]; then
  for ((i = 0; i < 1200; i++)); do
    [[ -e "$STUB_WAIT" ]] && break
    sleep 0.05
  done
fi
PROGRAM
chmod +x "$build/bin/tvk_sim" "$build/bin/tvusb_sim" "$build/bin/Tarvel"

units_left() {
  local pid n=0
  [[ -f "$STUB_DIR/units" ]] || { echo 0; return; }
  while read -r pid; do kill -0 "$pid" 2>/dev/null && n=$((n + 1)); done <"$STUB_DIR/units"
  echo "$n"
}

reset() { rm -f "$STUB_DIR/units" "$STUB_DIR/program"* "$STUB_DIR/usb-args" "$STUB_DIR/usb-lines"* "$STUB_DIR/plugged"; }

# 1. Units that take a while to report: the program runs with their ports, and
#    they are gone when it has ended.
reset
out=$(env -u XDG_RUNTIME_DIR STUB_UNIT=late bash "$run_sh" "$build" --first 2>&1)
rc=$?
[[ $rc -eq 0 ]] || fail "late units: exit $rc: $out"
grep -q "127.0.0.1:4241 and 127.0.0.2:4242" <<<"$out" || fail "late units: Tarvel-K ports not taken: $out"
grep -q "127.0.0.3:4243 and 127.0.0.4:4244" <<<"$out" || fail "late units: Tarvel-N ports not taken: $out"
grep -qx "args=--first" "$STUB_DIR/program" 2>/dev/null || fail "late units: the program did not run"
[[ $(units_left) -eq 0 ]] || fail "late units: $(units_left) units still running"
# Two Tarvel-W USB units numbered 0 and 1, two Tarvel-Z units numbered 0
# and 1 with a library image and two Tarvel-P units numbered 0 and 1 with a
# device list; the program is pointed at their socket, in the run's own
# folder, and never at the machine's USB.
usb_args=$(cat "$STUB_DIR/usb-args" 2>/dev/null)
for want in "--units 6" "--model w" "--digit 0=0" "--digit 1=1" "--model 2=z" "--model 3=z" "--digit 2=0" \
            "--digit 3=1" "--z-device" "--model 4=p" "--model 5=p" "--digit 4=0" "--digit 5=1" "--p-device"; do
  [[ " $usb_args " == *" $want "* ]] || fail "late units: USB units started without $want: $usb_args"
done
socket=$(sed -n 's/^--socket \([^ ]*\) .*/\1/p' "$STUB_DIR/usb-args" 2>/dev/null)
[[ "$socket" == */tarvel-run.*/usb.sock ]] || fail "late units: USB socket not in the run's folder: $usb_args"
grep -qx "usb=$socket" "$STUB_DIR/program" 2>/dev/null || fail "late units: program not given the USB socket"
grep -q "Simulated Tarvel-W units 0 and 1 on $socket" <<<"$out" || fail "late units: USB units not named: $out"
grep -q "Simulated Tarvel-Z units 0 and 1 on $socket" <<<"$out" || fail "late units: Tarvel-Z units not named: $out"
grep -q "Simulated Tarvel-P units 0 and 1 on $socket" <<<"$out" || fail "late units: Tarvel-P units not named: $out"
# The program folder of simulated runs without a display: the build's
# programs beside a stand-in interface chip image, apart from the build's own
# folder.
grep -qx "modules=$build/sim-run/no-display" "$STUB_DIR/program" 2>/dev/null ||
  fail "late units: program folder not given: $(cat "$STUB_DIR/program" 2>/dev/null)"
grep -qx "chip image" "$STUB_DIR/program" 2>/dev/null || fail "late units: no interface chip image"
grep -qx "Tarvel-Z chip image" "$STUB_DIR/program" 2>/dev/null || fail "late units: no Tarvel-Z interface chip image"
grep -qx "Tarvel-P chip image" "$STUB_DIR/program" 2>/dev/null || fail "late units: no Tarvel-P interface chip image"
grep -qx "program linked" "$STUB_DIR/program" 2>/dev/null || fail "late units: the programs not in the folder"
[[ ! -e "$build/bin/qlxmaster_tvw.bix" && ! -e "$build/bin/qlxmaster_tvz.bix" && ! -e "$build/bin/qlxmaster_tvp.bix" ]] ||
  fail "late units: a chip image put in the build's own folder"

# 2. Without a runtime folder the program gets none either, run after run, so
#    every copy finds the same lock; a session's folder is passed on as it is.
reset
env -u XDG_RUNTIME_DIR bash "$run_sh" "$build" >/dev/null 2>&1
env -u XDG_RUNTIME_DIR bash "$run_sh" "$build" >/dev/null 2>&1
XDG_RUNTIME_DIR=$top/session bash "$run_sh" "$build" >/dev/null 2>&1
expected=$(printf 'runtime=unset\nruntime=unset\nruntime=%s' "$top/session")
[[ "$(grep '^runtime=' "$STUB_DIR/program" 2>/dev/null)" == "$expected" ]] ||
  fail "runtime folders: $(cat "$STUB_DIR/program" 2>/dev/null)"

# 3. A unit that ends before it reports: a clear error with its own words, at
#    once, and no program.
reset
out=$(STUB_UNIT=ends bash "$run_sh" "$build" 2>&1)
rc=$?
[[ $rc -ne 0 ]] || fail "ending unit: exit 0"
grep -q "the simulated unit on 127.0.0.1 ended before it reported its port" <<<"$out" ||
  fail "ending unit: no reason: $out"
grep -q "cannot bind 127.0.0.1" <<<"$out" || fail "ending unit: its error not shown: $out"
[[ ! -f "$STUB_DIR/program" ]] || fail "ending unit: the program ran"

# 4. A unit that never reports: the wait ends with an error and the unit is
#    stopped.
reset
out=$(STUB_UNIT=silent TARVEL_UNIT_WAIT_MS=200 bash "$run_sh" "$build" 2>&1)
rc=$?
[[ $rc -ne 0 ]] || fail "silent unit: exit 0"
grep -q "the simulated unit on 127.0.0.1 did not report its port within 200 ms" <<<"$out" ||
  fail "silent unit: no reason: $out"
[[ ! -f "$STUB_DIR/program" ]] || fail "silent unit: the program ran"
[[ $(units_left) -eq 0 ]] || fail "silent unit: $(units_left) units still running"

# 5. The USB unit simulator ends before it reports: its error, and no program;
#    the units started before it are stopped.
reset
out=$(STUB_USB=ends bash "$run_sh" "$build" 2>&1)
rc=$?
[[ $rc -ne 0 ]] || fail "ending USB simulator: exit 0"
grep -q "the USB unit simulator ended before it reported its socket" <<<"$out" ||
  fail "ending USB simulator: no reason: $out"
grep -q "cannot bind .*/usb.sock" <<<"$out" || fail "ending USB simulator: its error not shown: $out"
[[ ! -f "$STUB_DIR/program" ]] || fail "ending USB simulator: the program ran"
[[ $(units_left) -eq 0 ]] || fail "ending USB simulator: $(units_left) units still running"

# 6. The unit command while the program runs: it reaches the USB simulator of
#    this run through the run's own pipe, with the simulator's index of the
#    unit named; a unit the run does not have is refused. Once the run has
#    ended, the command says that no units run.
reset
plug_sh=$(dirname "$run_sh")/usb_unit.sh
out=$(STUB_PLUG=$plug_sh bash "$run_sh" "$build" 2>&1)
rc=$?
[[ $rc -eq 0 ]] || fail "unit command: exit $rc: $out"
grep -q "bash tools/usb_unit.sh remove|plug" <<<"$out" || fail "unit command: not named: $out"
[[ "$(cat "$STUB_DIR/usb-lines" 2>/dev/null)" == $'remove 3\nplug 3' ]] ||
  fail "unit command: simulator read: $(cat "$STUB_DIR/usb-lines" 2>/dev/null)"
expected=$(printf 'Unit 1 of tarvel-z unplugged.\nrc=0\nUnit 1 of tarvel-z plugged in.\nrc=0\n')
plugged=$(cat "$STUB_DIR/plugged" 2>/dev/null)
[[ "$plugged" == "$expected"* ]] || fail "unit command: said: $plugged"
grep -q "No simulated unit 1 of tarvel-x" <<<"$plugged" || fail "unit command: unknown unit taken: $plugged"
[[ "$(tail -n 1 <<<"$plugged")" == "rc=2" ]] || fail "unit command: unknown unit: $plugged"
out=$(TARVEL_BUILD_DIR=$build bash "$plug_sh" remove tarvel-w 0 2>&1)
rc=$?
[[ $rc -eq 1 ]] && grep -q "No simulated USB units are running" <<<"$out" || fail "unit command after the run: $rc $out"
[[ $(units_left) -eq 0 ]] || fail "unit command: $(units_left) units still running"

# 7. Two runs at once, on displays :18 and :19: each has a program folder and
#    units of its own, and the unit command on a display reaches the units of
#    that display's run. Elsewhere it names the runs and moves nothing. A
#    second run on :18 leaves the first one's folder alone, and when a run
#    ends, the other's unit command still works.
reset
# started DISPLAY: waits until the stand-in program of that display runs.
started() {
  local i
  for ((i = 0; i < 400; i++)); do
    grep -q '^args=' "$STUB_DIR/program-$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
# plug DISPLAY ARGS...: the unit command as the operator on that display
# gives it (DISPLAY "none": without a display); its words and exit code.
plug() {
  local where=$1
  shift
  if [[ $where == none ]]; then
    TARVEL_BUILD_DIR=$build bash "$plug_sh" "$@" 2>&1
  else
    DISPLAY=$where TARVEL_BUILD_DIR=$build bash "$plug_sh" "$@" 2>&1
  fi
  echo "rc=$?"
}
DISPLAY=:18 STUB_WAIT=$STUB_DIR/end-18 bash "$run_sh" "$build" >"$STUB_DIR/run-18" 2>&1 &
run18=$!
started :18 || fail "two runs: the run on :18 did not start: $(cat "$STUB_DIR/run-18")"
DISPLAY=:19.0 STUB_WAIT=$STUB_DIR/end-19 bash "$run_sh" "$build" >"$STUB_DIR/run-19" 2>&1 &
run19=$!
started :19.0 || fail "two runs: the run on :19 did not start: $(cat "$STUB_DIR/run-19")"
grep -qx "modules=$build/sim-run/display-18" "$STUB_DIR/program-:18" 2>/dev/null ||
  fail "two runs: :18 folder: $(cat "$STUB_DIR/program-:18" 2>/dev/null)"
grep -qx "modules=$build/sim-run/display-19" "$STUB_DIR/program-:19.0" 2>/dev/null ||
  fail "two runs: :19 folder: $(cat "$STUB_DIR/program-:19.0" 2>/dev/null)"
usb18=$(sed -n 's/^usb=//p' "$STUB_DIR/program-:18" 2>/dev/null)
usb19=$(sed -n 's/^usb=//p' "$STUB_DIR/program-:19.0" 2>/dev/null)
[[ -n "$usb18" && -n "$usb19" && "$usb18" != "$usb19" ]] || fail "two runs: one USB socket: $usb18 $usb19"

out=$(plug :19.0 remove tarvel-z 1)
[[ "$out" == $'Unit 1 of tarvel-z unplugged.\nrc=0' ]] || fail "two runs: unit command on :19: $out"
[[ "$(cat "$STUB_DIR/usb-lines-:19.0" 2>/dev/null)" == "remove 3" && ! -e "$STUB_DIR/usb-lines-:18" ]] ||
  fail "two runs: :19's line went elsewhere"
for where in none :20; do
  out=$(plug "$where" remove tarvel-w 1)
  [[ "$out" == *"display :18: DISPLAY=:18 bash tools/usb_unit.sh remove tarvel-w 1"* &&
     "$out" == *"display :19: DISPLAY=:19 bash tools/usb_unit.sh remove tarvel-w 1"* && "$out" == *rc=1 ]] ||
    fail "two runs: unit command on $where: $out"
done
[[ ! -e "$STUB_DIR/usb-lines-:18" && "$(cat "$STUB_DIR/usb-lines-:19.0")" == "remove 3" ]] ||
  fail "two runs: a unit moved without its display"

# A second run on :18 meets the first one's program; the folder stays the first's.
out=$(DISPLAY=:18 bash "$run_sh" "$build" 2>&1) || fail "second run on :18: exit $?: $out"
grep -q "A run on display :18 holds $build/sim-run/display-18; it is left as it is." <<<"$out" ||
  fail "second run on :18: not said: $out"
out=$(plug :18 remove tarvel-w 1)
[[ "$out" == $'Unit 1 of tarvel-w unplugged.\nrc=0' && "$(cat "$STUB_DIR/usb-lines-:18" 2>/dev/null)" == "remove 1" ]] ||
  fail "two runs: :18 after a second run there: $out"

touch "$STUB_DIR/end-19"
wait "$run19" || fail "two runs: the run on :19 ended with $?"
[[ ! -e "$build/sim-run/display-19/usb-units.in" && ! -e "$build/sim-run/display-19/usb-units.map" ]] ||
  fail "two runs: :19's unit links left behind"
out=$(plug :18 plug tarvel-w 1)
[[ "$out" == $'Unit 1 of tarvel-w plugged in.\nrc=0' ]] || fail "two runs: :18 after :19 ended: $out"
# Without a display the one run left is taken.
out=$(plug none remove tarvel-p 0)
[[ "$out" == $'Unit 0 of tarvel-p unplugged.\nrc=0' ]] || fail "two runs: without a display, one run: $out"
[[ "$(cat "$STUB_DIR/usb-lines-:18")" == $'remove 1\nplug 1\nremove 4' ]] ||
  fail "two runs: :18's simulator read: $(cat "$STUB_DIR/usb-lines-:18")"
out=$(plug :19 remove tarvel-w 1)
[[ "$out" == *"display :18: DISPLAY=:18"* && "$out" != *"display :19: "* && "$out" == *rc=1 ]] ||
  fail "two runs: :19 after it ended: $out"
touch "$STUB_DIR/end-18"
wait "$run18" || fail "two runs: the run on :18 ended with $?"
out=$(plug :18 remove tarvel-w 1)
[[ "$out" == *"No simulated USB units are running"*rc=1 ]] || fail "two runs: after both ended: $out"
[[ $(units_left) -eq 0 ]] || fail "two runs: $(units_left) units still running"

# 8. Without a display, and no platform named that needs none: one line that
#    says what is missing, and no unit or program started.
reset
out=$(env -u QT_QPA_PLATFORM bash "$run_sh" "$build" 2>&1)
rc=$?
[[ $rc -eq 2 && "$out" == "The program needs a display: DISPLAY is not set."* && $(wc -l <<<"$out") -eq 1 ]] ||
  fail "no display: exit $rc: $out"
[[ ! -e "$STUB_DIR/units" && ! -e "$STUB_DIR/program" ]] || fail "no display: a unit or the program was started"

((failures == 0)) && echo "all cases passed"
exit $((failures > 0))
