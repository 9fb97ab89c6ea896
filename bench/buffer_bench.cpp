// Byte runs through the buffer against plain memcpy over the same amount,
// and window walks (views read, WriteData written) against the same work in
// memory, each
// timed by turns with its baseline (counters: see tvbench::CompareByTurns).
// TARVEL_BENCH_MB sets the buffer size in MiB (default 1024).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "bench/bench_support.h"
#include "control/buffer/storage/checksum.h"

namespace {

using tvbench::BufferSetup;
using tvbench::kChunk;
using tvbench::PassKind;

void MemcpyIntoPasses(BufferSetup& s) {
    for (uint64_t at = 0; at < s.size; at += kChunk) std::memcpy(s.memory.get() + at, s.chunk.get(), kChunk);
    benchmark::ClobberMemory();
}

void MemcpyOutOfPasses(BufferSetup& s) {
    for (uint64_t at = 0; at < s.size; at += kChunk) {
        std::memcpy(s.chunk.get(), s.memory.get() + at, kChunk);
        benchmark::ClobberMemory();
    }
}

void MemorySumPass(BufferSetup& s) {
    uint32_t sum = 0;
    tvbuf::SumBytes(s.memory.get(), s.size, sum);
    benchmark::DoNotOptimize(sum);
}

void BM_WriteData(benchmark::State& state, PassKind kind) {
    BufferSetup& s = tvbench::SharedBuffer();
    bool ok = true;
    tvbench::CompareBufferPasses(
        state, *s.buffer, s.size, kind,
        [&] {
            for (uint64_t at = 0; at < s.size; at += kChunk)
                ok &= s.buffer->WriteData(at, s.chunk.get(), kChunk) != 0;
        },
        {{}, [&] { MemcpyIntoPasses(s); }});
    if (!ok) state.SkipWithError("WriteData failed");
}

void BM_ReadData(benchmark::State& state, PassKind kind) {
    BufferSetup& s = tvbench::SharedBuffer();
    bool ok = true;
    tvbench::CompareBufferPasses(
        state, *s.buffer, s.size, kind,
        [&] {
            for (uint64_t at = 0; at < s.size; at += kChunk) {
                ok &= s.buffer->ReadData(at, s.chunk.get(), kChunk) != 0;
                benchmark::ClobberMemory();
            }
        },
        {{}, [&] { MemcpyOutOfPasses(s); }});
    if (!ok) state.SkipWithError("ReadData failed");
}

// What callers that need pointers do: MapBlock every window and work in the
// view; here a byte sum against the same sum over memory.
void BM_ViewSum(benchmark::State& state, PassKind kind) {
    BufferSetup& s = tvbench::SharedBuffer();
    CMemoryMapFile& b = *s.buffer;
    bool ok = true;
    tvbench::CompareBufferPasses(state, b, s.size, kind, [&] {
        uint32_t sum = 0;
        for (uint32_t w = 0; w <= b.LastWindow(); ++w) {
            uint32_t length = b.MapBlock(w, ViewAccess::Read);
            ok &= length != 0;
            tvbuf::SumBytes(b.ViewBase(), length, sum);
        }
        b.UnmapBlock(FALSE);
        benchmark::DoNotOptimize(sum);
    }, {{}, [&] { MemorySumPass(s); }});
    if (!ok) state.SkipWithError("MapBlock failed");
}

// Writes window by window, with WriteData, the bytes each window already
// holds (the buffer is the chunk over and over), as callers that once wrote
// through views do; against memcpy into memory.
void BM_WindowWrite(benchmark::State& state, PassKind kind) {
    BufferSetup& s = tvbench::SharedBuffer();
    CMemoryMapFile& b = *s.buffer;
    bool ok = true;
    tvbench::CompareBufferPasses(state, b, s.size, kind, [&] {
        for (uint64_t at = 0; at < s.size; at += tvbuf::kWindowSize) {
            const uint64_t length = std::min<uint64_t>(tvbuf::kWindowSize, s.size - at);
            ok &= b.WriteData(at, s.chunk.get() + at % kChunk, length) != 0;
        }
    }, {{}, [&] { MemcpyIntoPasses(s); }});
    if (!ok) state.SkipWithError("WriteData failed");
}

}  // namespace

BENCHMARK_CAPTURE(BM_WriteData, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_WriteData, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_ReadData, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_ReadData, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_ViewSum, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_ViewSum, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_WindowWrite, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_WindowWrite, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
