#!/bin/bash
# Runs every row of the benchmark program once, each in a process of its own
# with the least data and a single pass: a row that aborts, exits with an
# error or skips with an error fails the run. The figures of such a run mean
# nothing; it shows that each row still runs to its end.
#
#   [ROW_TIMES=1] bench/run_rows.sh TARVEL_BENCH [FILTER]   (FILTER: a --benchmark_filter;
#   ROW_TIMES=1 prints the seconds each row took)
#
# BM_SparseExpandImage runs on a small sparse image written here; the rows
# that make an ext4 file system get one just big enough for its files.
set -euo pipefail
bench=${1:?usage: $0 TARVEL_BENCH [FILTER]}
filter=${2:-.}
bench=$(cd "$(dirname "$bench")" && pwd)/$(basename "$bench")

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-bench-rows-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp" "$work/run"
export TMPDIR=$work/tmp TARVEL_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=offscreen
export TARVEL_BENCH_PASSES=1 TARVEL_FILE_BENCH_REPS=1 TARVEL_FRESH_WAIT_S=0
export TARVEL_BENCH_MB=4 TARVEL_BINARY_BENCH_MB=1 TARVEL_FILE_BENCH_MB=1 TARVEL_UPLOAD_MB=1 TARVEL_OPEN_MB=4
export TARVEL_MERGE_MB=1 TARVEL_VIEW_GB=1
export TARVEL_LOG_LINES=2000 TARVEL_LOG_SLOW_LINES=500
unset TARVEL_SPARSE_IMAGE TARVEL_SPARSE_FLUSH TARVEL_SIM

# A sparse image: a raw chunk, a fill chunk and a skip, 4 KiB blocks.
python3 - "$work/small.simg" <<'PY'
import struct, sys
chunks = [(0xCAC1, 2, bytes(range(256)) * 32), (0xCAC2, 3, b"\x5a\x5a\x5a\x5a"), (0xCAC3, 1, b"")]
head = struct.pack("<IHHHHIIII", 0xED26FF3A, 1, 0, 28, 12, 4096, sum(c[1] for c in chunks), len(chunks), 0)
body = b"".join(struct.pack("<HHII", k, 0, n, 12 + len(d)) + d for k, n, d in chunks)
open(sys.argv[1], "wb").write(head + body)
PY

mapfile -t rows < <("$bench" --benchmark_list_tests --benchmark_filter="$filter")
[ "${#rows[@]}" -gt 0 ] || { echo "no rows match $filter" >&2; exit 1; }
failed=()
start=$SECONDS
for row in "${rows[@]}"; do
    pattern="^$(printf '%s' "$row" | sed 's/[][\.*^$()+?{}|]/\\&/g')\$"
    env=()
    case $row in
        BM_SparseExpandImage*) env=(TARVEL_SPARSE_IMAGE="$work/small.simg") ;;
        *Sparse*) env=(TARVEL_BENCH_MB=32 TARVEL_OPEN_MB=32) ;;
    esac
    # Rows without a fixed pass count run as few iterations as the library allows.
    s0=$SECONDS
    if out=$(env "${env[@]}" "$bench" --benchmark_filter="$pattern" --benchmark_min_time=0.001 2>&1) &&
        ! grep -q "ERROR OCCURRED" <<<"$out" && grep -q "${pattern%\$}" <<<"$out"; then
        [ -z "${ROW_TIMES:-}" ] || echo "$((SECONDS - s0)) s $row"
        continue
    fi
    failed+=("$row")
    echo "FAILED: $row"
    tail -n 15 <<<"$out" | sed 's/^/    /'
done
echo "$((${#rows[@]} - ${#failed[@]})) of ${#rows[@]} rows ran to their end ($((SECONDS - start)) s)"
[ "${#failed[@]}" -eq 0 ]
