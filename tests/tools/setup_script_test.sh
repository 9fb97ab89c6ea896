#!/usr/bin/env bash
# tools/setup.sh in a source tree of its own with stand-in cmake, ctest,
# dpkg-query and run script: the packages are checked and the build
# configured on a fresh tree and again only when the package list, a CMake
# file or the build folder changed; every start builds.
# Usage: setup_script_test.sh PATH/TO/setup.sh
set -uo pipefail

setup_sh=${1:?usage: $0 PATH/TO/setup.sh}
top=$(mktemp -d "${TMPDIR:-/tmp}/setup-script-test.XXXXXX")
trap 'rm -rf "$top"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

tree=$top/tree
mkdir -p "$tree/tools" "$tree/deps" "$tree/sub" "$top/stub"
cp "$setup_sh" "$tree/tools/setup.sh"
cp "$(dirname "$setup_sh")/sim_runs.sh" "$tree/tools/sim_runs.sh"
printf '# packages\nalpha\nbeta\n' >"$tree/deps/debian-packages.txt"
echo 'project(T)' >"$tree/CMakeLists.txt"
echo 'add_library(s s.c)' >"$tree/sub/CMakeLists.txt"
calls=$top/calls
# The stand-ins note each call; "cmake -S" makes the build folder as cmake does.
cat >"$top/stub/cmake" <<'STUB'
#!/usr/bin/env bash
if [[ "$1" == -S ]]; then
  echo "configure" >>"$CALLS"
  mkdir -p "$4" && touch "$4/build.ninja" "$4/CMakeCache.txt"
else
  echo "build $*" >>"$CALLS"
fi
STUB
cat >"$top/stub/dpkg-query" <<'STUB'
#!/usr/bin/env bash
echo "dpkg-query ${!#}" >>"$CALLS"
printf 'install ok installed'
STUB
cat >"$top/stub/ctest" <<'STUB'
#!/usr/bin/env bash
echo "ctest" >>"$CALLS"
STUB
cat >"$tree/tools/run.sh" <<'STUB'
#!/usr/bin/env bash
echo "run" >>"$CALLS"
STUB
chmod +x "$top/stub/cmake" "$top/stub/dpkg-query" "$top/stub/ctest"
export CALLS=$calls PATH="$top/stub:$PATH"
unset TARVEL_BUILD_DIR DISPLAY WAYLAND_DISPLAY
# The cases but the last run the program without a display.
export QT_QPA_PLATFORM=offscreen

# What one start did, in one line.
start() {
  rm -f "$calls"
  bash "$tree/tools/setup.sh" "$@" >/dev/null 2>&1 || echo "exit $?" >>"$calls"
  tr '\n' ';' <"$calls" 2>/dev/null
}
checked="dpkg-query alpha;dpkg-query beta;configure;"
run_only="build --build $tree/build --target tarvel_run;run;"

# 1. A fresh tree: the test command checks, configures, builds and tests.
got=$(start test)
[[ "$got" == "${checked}build --build $tree/build;ctest;" ]] || fail "fresh test command: $got"
# 2. Nothing changed: the run command only builds and runs, and so does the
#    test command (builds and tests).
got=$(start run)
[[ "$got" == "$run_only" ]] || fail "warm run command: $got"
got=$(start test)
[[ "$got" == "build --build $tree/build;ctest;" ]] || fail "warm test command: $got"
# 3. Each change checks and configures once again.
change_list() { echo gamma >>"$tree/deps/debian-packages.txt"; }
change_cmake() { echo 'add_library(t t.c)' >>"$tree/sub/CMakeLists.txt"; }
new_cmake() { mkdir -p "$tree/more" && echo 'add_library(u u.c)' >"$tree/more/CMakeLists.txt"; }
no_build() { rm -rf "$tree/build"; }
no_cache() { rm -f "$tree/build/CMakeCache.txt"; }
for change in change_list change_cmake new_cmake no_build no_cache; do
  "$change"
  got=$(start run)
  [[ "$got" == dpkg-query*configure\;"$run_only" ]] || fail "$change: $got"
  got=$(start run)
  [[ "$got" == "$run_only" ]] || fail "$change, then nothing: $got"
done
# 4. A configure that fails checks and configures again at the next start.
cat >"$top/stub/cmake" <<'STUB'
#!/usr/bin/env bash
[[ "$1" == -S ]] && { echo "configure" >>"$CALLS"; exit 1; }
echo "build $*" >>"$CALLS"
STUB
change_cmake
got=$(start run)
[[ "$got" == dpkg-query*configure\;exit* ]] || fail "failed configure: $got"
got=$(start run)
[[ "$got" == dpkg-query*configure\;exit* ]] || fail "after a failed configure: $got"

# 5. Without a display the run command says so in one line before it
#    installs, configures or builds anything; the test command needs none.
no_build
said=$(env -u QT_QPA_PLATFORM bash "$tree/tools/setup.sh" run 2>&1)
rc=$?
[[ $rc -eq 2 && "$said" == "The program needs a display: DISPLAY is not set."* && $(wc -l <<<"$said") -eq 1 ]] ||
  fail "run without a display: exit $rc: $said"
[[ ! -e "$tree/build" ]] || fail "run without a display: the build folder was made"
got=$(QT_QPA_PLATFORM= start test)
[[ "$got" == dpkg-query*configure\;* ]] || fail "test command without a display: $got"

((failures == 0)) && echo "all cases passed"
exit $((failures > 0))
