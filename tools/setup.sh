#!/usr/bin/env bash
# Installs what is missing, builds, then starts the program ("run") or runs
# the whole test suite ("test").
set -euo pipefail

mode=${1:-}
shift || true
case "$mode" in
  run|test) ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ "$mode" == run ]]; then
  source "$root/tools/sim_runs.sh"
  # Said before anything is installed or built.
  sim_run_needs_display || exit 2
fi
build=${TARVEL_BUILD_DIR:-$root/build}

configure=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_WERROR=ON)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

# The packages are checked and the build configured only when something they
# depend on changed since the last time: the package list, a CMake file, the
# configure options, or a build folder that is missing or was never
# configured. The stamp in the build folder holds the hash of those.
cmake_files() {
  find "$root" -mindepth 1 \( -name .git -o -name CMakeFiles -o -name '_deps' -o -path "$build" \
    -o \( -type d -name 'build*' \) \) -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -type f -print |
    LC_ALL=C sort
}
stamp_key() {
  {
    printf '%s\n' "${configure[*]}"
    cat "$root/deps/debian-packages.txt"
    local file
    while IFS= read -r file; do
      printf '%s\n' "${file#"$root"/}"
      cat "$file"
    done < <(cmake_files)
  } | sha256sum | cut -d' ' -f1
}
stamp=$build/.setup-stamp
key=$(stamp_key)
if [[ -f "$build/build.ninja" && -f "$build/CMakeCache.txt" && "$(cat "$stamp" 2>/dev/null)" == "$key" ]]; then
  fresh=1
else
  fresh=0
fi

if ((!fresh)); then
  missing=()
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < "$root/deps/debian-packages.txt"
  if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  rm -f "$stamp"
  cmake -S "$root" -B "$build" "${configure[@]}" >/dev/null
  # Written only once configuring went well: a failure checks again next time.
  printf '%s\n' "$key" >"$stamp"
fi

if [[ "$mode" == test ]]; then
  cmake --build "$build"
  exec ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
fi

# "run" builds only what it starts: the program, its control modules and the
# simulated units.
cmake --build "$build" --target tarvel_run
exec bash "$root/tools/run.sh" "$build" "$@"
