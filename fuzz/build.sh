#!/bin/sh
# Builds the libFuzzer targets (fuzz/CMakeLists.txt) with clang, ASan and
# UBSan, apart from the main build: fuzz/build.sh [build-dir]
# (default: build-fuzz in the checkout). The programs land in BUILD-DIR/bin.
# FUZZ_JOBS compiles at a time (default 3). Warnings stay warnings here: clang
# and GCC do not warn alike, and the main build holds them to errors.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build-fuzz}
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVEL_FUZZ=ON -DTARVEL_WERROR=OFF -DTARVEL_BUILD_TESTS=OFF -DTARVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$out" --target tarvel_fuzz -j "${FUZZ_JOBS:-3}"
echo "fuzz targets in $out/bin"
