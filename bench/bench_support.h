// The buffer the benchmarks share: one file-backed buffer and an in-memory
// copy of the same bytes for the baselines, set up once per process.
// TARVEL_BENCH_MB sets the buffer size in MiB (default 1024).
#pragma once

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

namespace tvbench {

constexpr uint64_t kChunk = 1 << 20;

inline uint64_t BufferBytes() {
    const char* mb = std::getenv("TARVEL_BENCH_MB");
    uint64_t n = mb && *mb ? std::strtoull(mb, nullptr, 10) : 1024;
    return (n ? n : 1) << 20;
}

// The buffer file in a folder of its own, filled once so it sits in the page
// cache, and an in-memory copy of the same size for the baselines.
struct BufferSetup {
    std::string folder;
    std::unique_ptr<CMemoryMapFile> buffer;
    std::unique_ptr<uint8_t[]> memory;
    std::unique_ptr<uint8_t[]> chunk;
    uint64_t size = BufferBytes();

    BufferSetup() {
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
    ~BufferSetup() {
        buffer.reset();
        platform::SetModuleFolderOverride("");
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

inline BufferSetup& SharedBuffer() {
    static BufferSetup setup;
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

// Bytes/s of a single timed pass.
template <typename Pass>
double TimeOnce(uint64_t size, Pass pass) {
    auto start = std::chrono::steady_clock::now();
    pass();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(size) / elapsed.count();
}

}  // namespace tvbench
