// Fill, search and swap over the whole buffer against memset, memmem and a
// plain byte-swap loop over the same amount of memory.
// TARVEL_BENCH_MB sets the buffer size in MiB (default 1024).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "control/buffer/buffer_tools.h"
#include "control/buffer/memory_map_file.h"
#include "platform/module.h"

namespace {

constexpr uint64_t kChunk = 1 << 20;

uint64_t BufferBytes() {
    const char* mb = std::getenv("TARVEL_BENCH_MB");
    uint64_t n = mb && *mb ? std::strtoull(mb, nullptr, 10) : 1024;
    return (n ? n : 1) << 20;
}

// The buffer file in a folder of its own (page cache, no flushing) and an
// in-memory block of the same size for the baselines.
struct Setup {
    std::string folder;
    std::unique_ptr<CMemoryMapFile> buffer;
    std::unique_ptr<uint8_t[]> memory;
    std::unique_ptr<uint8_t[]> chunk;
    uint64_t size = BufferBytes();
    uint8_t pattern[8] = {'T', 'a', 'r', 'v', 'e', 'l', 0x00, 0xFF};
    bool randomContent = false;
    tvbuf::RunFlag run{1};
    double memsetRate = 0, memmemRate = 0, swapLoopRate = 0;

    Setup() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarvel-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        folder = tmpl;
        platform::SetModuleFolderOverride(folder);
        buffer = std::make_unique<CMemoryMapFile>();
        buffer->SetFlushMMF(FALSE);
        buffer->OpenBufferFile(-1);
        if (!buffer->CreateMapping(size)) std::abort();
        chunk.reset(new uint8_t[kChunk]);
        tvbuf::FillRandomBytes(chunk.get(), kChunk, 12345);
        // The search pattern must not occur, not even across chunk seams.
        while (memmem(chunk.get(), kChunk, pattern, sizeof pattern)) ++pattern[6];
        memory.reset(new uint8_t[size]);
        Randomize();
    }
    ~Setup() {
        buffer.reset();
        platform::SetModuleFolderOverride("");
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // Same random content in the buffer and in memory (untimed).
    void Randomize() {
        if (randomContent) return;
        for (uint64_t at = 0; at < size; at += kChunk) {
            std::memcpy(memory.get() + at, chunk.get(), kChunk);
            buffer->WriteData(at, chunk.get(), kChunk);
        }
        randomContent = true;
    }
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

template <typename Pass>
double Measure(benchmark::State& state, uint64_t size, Pass pass) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) pass();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    return static_cast<double>(state.iterations() * size) / elapsed.count();
}

// One timed pass when the baseline did not run in this process.
double Baseline(double& rate, void (*pass)(Setup&)) {
    if (rate == 0) {
        Setup& s = Shared();
        auto start = std::chrono::steady_clock::now();
        pass(s);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        rate = static_cast<double>(s.size) / elapsed.count();
    }
    return rate;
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
    state.counters["ratio"] = rate / Baseline(s.memsetRate, MemsetPass);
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
    state.counters["ratio"] = rate / Baseline(s.memmemRate, MemmemPass);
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
    state.counters["ratio"] = rate / Baseline(s.swapLoopRate, SwapLoopPass);
}

}  // namespace

BENCHMARK(BM_MemmemBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchForward)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchBackward)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwapLoopBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwapBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemsetBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FillBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
