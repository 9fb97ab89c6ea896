// Fill, search and swap over the whole buffer against memset, memmem and a
// plain byte-swap loop over the same amount of memory, each timed by turns
// with its baseline (counters: see tvbench::CompareByTurns).
// TARVEL_BENCH_MB sets the buffer size in MiB (default 1024).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "bench/bench_support.h"
#include "control/buffer/storage/buffer_tools.h"

namespace {

using tvbench::PassKind;

void RandomChunk(uint8_t* chunk, uint64_t n) { tvbuf::FillRandomBytes(chunk, n, 12345); }

// The shared buffer setup over random content, with a search pattern that is
// not in it.
struct Setup : tvbench::BufferSetup {
    uint8_t pattern[8] = {'T', 'a', 'r', 'v', 'e', 'l', 0x00, 0xFF};
    bool randomContent = true;
    tvbuf::RunFlag run{1};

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

// Writes back all dirty data of the file system holding `folder`.
void Settle(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

// Passes as CompareBufferPasses gives them, each starting with no dirty data
// waiting on the file system (syncfs, untimed), as the memset baseline has
// none: the write-back of what earlier passes or benchmarks wrote would
// otherwise throttle the fill's own writes.
void BM_FillBuffer(benchmark::State& state, PassKind kind) {
    Setup& s = Shared();
    s.randomContent = false;
    auto pass = [&] {
        if (!tvbuf::FillBuffer(*s.buffer, 0xA5, &s.run)) state.SkipWithError("FillBuffer stopped");
    };
    const tvbench::Side memset{{}, [&] { MemsetPass(s); }};
    if (kind == tvbench::kRepeated) {
        pass();
        memset.pass();
    }
    tvbench::CompareByTurns(state, s.size,
                            {[&] {
                                 if (kind == tvbench::kFirst && !s.buffer->CreateMapping(s.buffer->BufferSize()))
                                     std::abort();
                                 Settle(s.folder.path);
                             },
                             pass},
                            memset);
}

void SearchBench(benchmark::State& state, BOOL forward, PassKind kind) {
    Setup& s = Shared();
    s.Randomize();
    uint64_t start = forward ? 0 : s.size - 1;
    tvbench::CompareBufferPasses(
        state, *s.buffer, s.size, kind,
        [&] {
            uint64_t at = tvbuf::SearchPattern(*s.buffer, start, s.pattern, sizeof s.pattern, forward, &s.run);
            if (at != tvbuf::kNotFound) state.SkipWithError("pattern found");
        },
        {{}, [&] { MemmemPass(s); }});
}

void BM_SearchForward(benchmark::State& state, PassKind kind) { SearchBench(state, TRUE, kind); }
void BM_SearchBackward(benchmark::State& state, PassKind kind) { SearchBench(state, FALSE, kind); }

void BM_SwapBytes(benchmark::State& state, PassKind kind) {
    Setup& s = Shared();
    s.randomContent = false;
    tvbench::CompareBufferPasses(
        state, *s.buffer, s.size, kind, [&] { tvbuf::SwapBytes(*s.buffer, &s.run); }, {{}, [&] { SwapLoopPass(s); }});
}

}  // namespace

BENCHMARK_CAPTURE(BM_SearchForward, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_SearchForward, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_SearchBackward, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_SearchBackward, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_SwapBytes, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_SwapBytes, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_FillBuffer, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_FillBuffer, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
