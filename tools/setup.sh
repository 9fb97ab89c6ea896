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
build=${TARVEL_BUILD_DIR:-$root/build}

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

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_WERROR=ON >/dev/null

if [[ "$mode" == test ]]; then
  cmake --build "$build"
  exec ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
fi

# "run" builds only what it starts: the program, its control modules and the
# simulated units.
cmake --build "$build" --target tarvel_run
exec bash "$root/tools/run.sh" "$build" "$@"
