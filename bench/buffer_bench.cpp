// Byte runs through the buffer against plain memcpy over the same amount.
// TARVEL_BENCH_MB sets the buffer size in MiB (default 1024).
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_support.h"

namespace {

using tvbench::BufferSetup;
using tvbench::kChunk;
using tvbench::Measure;

double g_memcpyInto = 0;   // bytes/s of the write-like baseline
double g_memcpyOutOf = 0;  // bytes/s of the read-like baseline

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

void BM_MemcpyBaselineWrite(benchmark::State& state) {
    BufferSetup& s = tvbench::SharedBuffer();
    g_memcpyInto = Measure(state, s.size, [&] { MemcpyIntoPasses(s); });
}

void BM_MemcpyBaselineRead(benchmark::State& state) {
    BufferSetup& s = tvbench::SharedBuffer();
    g_memcpyOutOf = Measure(state, s.size, [&] { MemcpyOutOfPasses(s); });
}

void BM_WriteData(benchmark::State& state) {
    BufferSetup& s = tvbench::SharedBuffer();
    bool ok = true;
    double rate = Measure(state, s.size, [&] {
        for (uint64_t at = 0; at < s.size; at += kChunk) ok &= s.buffer->WriteData(at, s.chunk.get(), kChunk) != 0;
    });
    if (!ok) state.SkipWithError("WriteData failed");
    state.counters["ratio"] = rate / tvbench::Baseline(g_memcpyInto, s, MemcpyIntoPasses);
}

void BM_ReadData(benchmark::State& state) {
    BufferSetup& s = tvbench::SharedBuffer();
    bool ok = true;
    double rate = Measure(state, s.size, [&] {
        for (uint64_t at = 0; at < s.size; at += kChunk) {
            ok &= s.buffer->ReadData(at, s.chunk.get(), kChunk) != 0;
            benchmark::ClobberMemory();
        }
    });
    if (!ok) state.SkipWithError("ReadData failed");
    state.counters["ratio"] = rate / tvbench::Baseline(g_memcpyOutOf, s, MemcpyOutOfPasses);
}

}  // namespace

BENCHMARK(BM_MemcpyBaselineWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyBaselineRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadData)->Unit(benchmark::kMillisecond)->UseRealTime();
