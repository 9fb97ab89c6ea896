// Byte runs through the buffer against plain memcpy over the same amount.
// TARVEL_BENCH_MB sets the buffer size in MiB (default 1024).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "control/buffer/memory_map_file.h"
#include "platform/module.h"

namespace {

constexpr uint64_t kChunk = 1 << 20;

uint64_t BufferBytes() {
    const char* mb = std::getenv("TARVEL_BENCH_MB");
    uint64_t n = mb && *mb ? std::strtoull(mb, nullptr, 10) : 1024;
    return (n ? n : 1) << 20;
}

// The buffer file in a folder of its own, filled once so it sits in the page
// cache, and an in-memory copy of the same size for the baselines.
struct Setup {
    std::string folder;
    std::unique_ptr<CMemoryMapFile> buffer;
    std::unique_ptr<uint8_t[]> memory;
    std::unique_ptr<uint8_t[]> chunk;
    uint64_t size = BufferBytes();
    double memcpyInto = 0;   // bytes/s of the write-like baseline
    double memcpyOutOf = 0;  // bytes/s of the read-like baseline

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
        for (uint64_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<uint8_t>(i * 31 + 7);
        memory.reset(new uint8_t[size]);
        for (uint64_t at = 0; at < size; at += kChunk) {
            std::memcpy(memory.get() + at, chunk.get(), kChunk);
            buffer->WriteData(at, chunk.get(), kChunk);
        }
    }
    ~Setup() {
        buffer.reset();
        platform::SetModuleFolderOverride("");
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

// Runs one pass per iteration; returns bytes/s over the whole loop.
template <typename Pass>
double Measure(benchmark::State& state, uint64_t size, Pass pass) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) pass();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    return static_cast<double>(state.iterations() * size) / elapsed.count();
}

void MemcpyIntoPasses(Setup& s) {
    for (uint64_t at = 0; at < s.size; at += kChunk) std::memcpy(s.memory.get() + at, s.chunk.get(), kChunk);
    benchmark::ClobberMemory();
}

void MemcpyOutOfPasses(Setup& s) {
    for (uint64_t at = 0; at < s.size; at += kChunk) {
        std::memcpy(s.chunk.get(), s.memory.get() + at, kChunk);
        benchmark::ClobberMemory();
    }
}

void BM_MemcpyBaselineWrite(benchmark::State& state) {
    Setup& s = Shared();
    s.memcpyInto = Measure(state, s.size, [&] { MemcpyIntoPasses(s); });
}

void BM_MemcpyBaselineRead(benchmark::State& state) {
    Setup& s = Shared();
    s.memcpyOutOf = Measure(state, s.size, [&] { MemcpyOutOfPasses(s); });
}

// A single timed pass when the baseline did not run in this process.
double Baseline(double& rate, void (*passes)(Setup&)) {
    if (rate == 0) {
        Setup& s = Shared();
        auto start = std::chrono::steady_clock::now();
        passes(s);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        rate = static_cast<double>(s.size) / elapsed.count();
    }
    return rate;
}

void BM_WriteData(benchmark::State& state) {
    Setup& s = Shared();
    bool ok = true;
    double rate = Measure(state, s.size, [&] {
        for (uint64_t at = 0; at < s.size; at += kChunk) ok &= s.buffer->WriteData(at, s.chunk.get(), kChunk) != 0;
    });
    if (!ok) state.SkipWithError("WriteData failed");
    state.counters["ratio"] = rate / Baseline(s.memcpyInto, MemcpyIntoPasses);
}

void BM_ReadData(benchmark::State& state) {
    Setup& s = Shared();
    bool ok = true;
    double rate = Measure(state, s.size, [&] {
        for (uint64_t at = 0; at < s.size; at += kChunk) {
            ok &= s.buffer->ReadData(at, s.chunk.get(), kChunk) != 0;
            benchmark::ClobberMemory();
        }
    });
    if (!ok) state.SkipWithError("ReadData failed");
    state.counters["ratio"] = rate / Baseline(s.memcpyOutOf, MemcpyOutOfPasses);
}

}  // namespace

BENCHMARK(BM_MemcpyBaselineWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyBaselineRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadData)->Unit(benchmark::kMillisecond)->UseRealTime();
