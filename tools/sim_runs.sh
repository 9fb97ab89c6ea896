# What tools/run.sh and tools/usb_unit.sh share about runs of the program
# against simulated units (sourced by both). Each display has a program
# folder of its own, BUILD_DIR/sim-run/<display>, which the run on that
# display holds with a lock on its file run.lock while it lasts; the file
# names the run's process and display.

# The display of this session as the program's one-copy lock takes it: the
# Wayland display, else DISPLAY without its screen number ("unix:1.0" and
# ":1" alike as ":1"); nothing without a display.
sim_run_display() {
  if [[ -n "${WAYLAND_DISPLAY-}" ]]; then
    echo "wayland $WAYLAND_DISPLAY"
    return
  fi
  local d=${DISPLAY-}
  [[ -n "$d" ]] || return 0
  if [[ "$d" == *:* ]]; then
    local host=${d%:*} number=${d##*:}
    [[ "$host" == unix ]] && host=
    d=$host:${number%%.*}
  fi
  echo "$d"
}

# The program's windows need a display; QT_QPA_PLATFORM naming a platform
# without one (offscreen) runs it with none. Says in one line what is
# missing and fails when there is neither.
sim_run_needs_display() {
  [[ -n "${DISPLAY-}" || -n "${WAYLAND_DISPLAY-}" || -n "${QT_QPA_PLATFORM-}" ]] && return 0
  echo "The program needs a display: DISPLAY is not set. Run it in a desktop session, or under Xvfb (xvfb-run -a bash tools/setup.sh run, from the package xvfb); nothing was started." >&2
  return 1
}

# The name of this display's program folder: "display-18" for ":18",
# "display-host-10" for "host:10", "wayland-wayland-0", "no-display".
sim_run_folder_name() {
  local d
  d=$(sim_run_display)
  case $d in
    "") echo no-display ;;
    "wayland "*) d=${d#wayland }; echo "wayland-${d//[^A-Za-z0-9._-]/-}" ;;
    *) d=${d#:}; echo "display-${d//[^A-Za-z0-9._-]/-}" ;;
  esac
}

# True while a run holds the program folder $1.
sim_run_live() {
  local fd held=1
  [[ -f "$1/run.lock" ]] || return 1
  exec {fd}<"$1/run.lock" || return 1
  # A shared try never keeps a starting run from its lock: run.sh waits a
  # moment for it.
  flock -n -s "$fd" && held=0
  exec {fd}<&-
  ((held))
}

# The display that the run holding $1 named (empty for none).
sim_run_owner_display() {
  local pid display=
  [[ -f "$1/run.lock" ]] && IFS=$'\t' read -r pid display <"$1/run.lock"
  echo "$display"
}

# The settings that point a command at display $1 (as sim_run_display gives it).
sim_run_display_setting() {
  case $1 in
    "") echo "env -u DISPLAY -u WAYLAND_DISPLAY" ;;
    "wayland "*) echo "WAYLAND_DISPLAY=${1#wayland }" ;;
    *) echo "DISPLAY=$1" ;;
  esac
}
