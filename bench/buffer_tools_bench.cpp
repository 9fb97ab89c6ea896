// Fill, search and swap over the whole buffer against memset, memmem and a
// plain byte-swap loop over the same amount of memory.
// TARVEL_BENCH_MB sets the buffer size in MiB (default 1024).
#include <benchmark/benchmark.h>

#include <cstring>
#include <utility>

#include "bench/bench_support.h"
#include "control/buffer/buffer_tools.h"

namespace {

using tvbench::Measure;

void RandomChunk(uint8_t* chunk, uint64_t n) { tvbuf::FillRandomBytes(chunk, n, 12345); }

// The shared buffer setup over random content, with a search pattern that is
// not in it and the rates of the baselines.
struct Setup : tvbench::BufferSetup {
    uint8_t pattern[8] = {'T', 'a', 'r', 'v', 'e', 'l', 0x00, 0xFF};
    bool randomContent = true;
    tvbuf::RunFlag run{1};
    double memsetRate = 0, memmemRate = 0, swapLoopRate = 0;

    Setup() : BufferSetup(RandomChunk) {
        // The search pattern must not occur, not even across chunk seams.
        while (memmem(chunk.get(), tvbench::kChunk, pattern, sizeof pattern)) ++pattern[6];
    }
    // Same random content in the buffer and in memory (untimed).
    void Randomize() {
        if (randomContent) return;
        Refill();
        randomContent = true;
    }
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void MemsetPass(Setup& s) {
    std::memset(s.memory.get(), 0xA5, s.size);
    benchmark::ClobberMemory();
    s.randomContent = false;
}

void MemmemPass(Setup& s) {
    s.Randomize();
    const void* hit = memmem(s.memory.get(), s.size, s.pattern, sizeof s.pattern);
    benchmark::DoNotOptimize(hit);
}

void SwapLoopPass(Setup& s) {
    uint8_t* p = s.memory.get();
    for (uint64_t i = 0; i + 2 <= s.size; i += 2) std::swap(p[i], p[i + 1]);
    benchmark::ClobberMemory();
    s.randomContent = false;
}

void BM_MemsetBaseline(benchmark::State& state) {
    Setup& s = Shared();
    s.memsetRate = Measure(state, s.size, [&] { MemsetPass(s); });
}

void BM_FillBuffer(benchmark::State& state) {
    Setup& s = Shared();
    s.randomContent = false;
    double rate = Measure(state, s.size, [&] {
        if (!tvbuf::FillBuffer(*s.buffer, 0xA5, &s.run)) state.SkipWithError("FillBuffer stopped");
    });
    state.counters["ratio"] = rate / tvbench::Baseline(s.memsetRate, s, MemsetPass);
}

void BM_MemmemBaseline(benchmark::State& state) {
    Setup& s = Shared();
    s.Randomize();
    s.memmemRate = Measure(state, s.size, [&] { MemmemPass(s); });
}

void SearchBench(benchmark::State& state, BOOL forward) {
    Setup& s = Shared();
    s.Randomize();
    uint64_t start = forward ? 0 : s.size - 1;
    double rate = Measure(state, s.size, [&] {
        uint64_t at = tvbuf::SearchPattern(*s.buffer, start, s.pattern, sizeof s.pattern, forward, &s.run);
        if (at != tvbuf::kNotFound) state.SkipWithError("pattern found");
    });
    state.counters["ratio"] = rate / tvbench::Baseline(s.memmemRate, s, MemmemPass);
}

void BM_SearchForward(benchmark::State& state) { SearchBench(state, TRUE); }
void BM_SearchBackward(benchmark::State& state) { SearchBench(state, FALSE); }

void BM_SwapLoopBaseline(benchmark::State& state) {
    Setup& s = Shared();
    s.swapLoopRate = Measure(state, s.size, [&] { SwapLoopPass(s); });
}

void BM_SwapBytes(benchmark::State& state) {
    Setup& s = Shared();
    s.randomContent = false;
    double rate = Measure(state, s.size, [&] { tvbuf::SwapBytes(*s.buffer, &s.run); });
    state.counters["ratio"] = rate / tvbench::Baseline(s.swapLoopRate, s, SwapLoopPass);
}

}  // namespace

BENCHMARK(BM_MemmemBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchForward)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchBackward)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwapLoopBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwapBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemsetBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FillBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
