// The buffer editor's page fetch (256 bytes through at most two window views)
// on a 64 GiB sparse buffer, against a plain 256-byte pread of the same file
// at the same addresses, in the same run: the first page, the last page and
// random pages. "last_remapped" maps the buffer anew (untimed) before each
// fetch, as the first page an editor shows after the buffer was mapped.
// "BM_EditByte" types one byte at the random pages, against the same byte
// copied in memory ("BM_MemcpyByte").
// TARVEL_VIEW_GB sets the buffer size in GiB (default 64). The buffer file
// lies in a folder of its own under the temporary directory; it is sparse, so
// it takes no disk space beyond the pages written.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/bench_support.h"
#include "control/buffer/storage/buffer_page.h"
#include "control/buffer/storage/memory_map_file.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

struct ViewSetup {
    tvbench::ScratchFolder folder{"tarvel-view-bench"};
    std::unique_ptr<CMemoryMapFile> buffer;
    uint64_t size;
    uint64_t lastPage;
    std::vector<uint64_t> randomPages;

    ViewSetup() {
        const char* gb = std::getenv("TARVEL_VIEW_GB");
        const uint64_t n = gb && *gb ? std::strtoull(gb, nullptr, 10) : 64;
        size = (n ? n : 1) * kGiB;
        CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return 0; });  // sparse
        buffer = tvbench::OpenBuffer(folder.path, size);
        CMemoryMapFile::SetReserveHookForTest({});
        lastPage = tvbuf::LineScroll(size).TopMax() * tvbuf::kLineBytes;
        std::mt19937_64 gen(16);
        for (int i = 0; i < 4096; ++i) randomPages.push_back(gen() % size / 16 * 16);
        // Data at both ends and on the random pages, so no read meets only holes.
        std::vector<uint8_t> bytes(tvbuf::kPageBytes);
        tvbench::PatternChunk(bytes.data(), bytes.size());
        for (uint64_t at : {uint64_t{0}, size - tvbuf::kPageBytes}) buffer->WriteData(at, bytes.data(), bytes.size());
        for (uint64_t at : randomPages) buffer->WriteData(at, bytes.data(), bytes.size());
    }
    ~ViewSetup() {
        buffer.reset();
        platform::SetModuleFolderOverride("");
    }
};

ViewSetup& Setup() {
    static ViewSetup setup;
    return setup;
}

enum Where { kFirstPage, kLastPage, kRandomPage };

uint64_t Address(const ViewSetup& s, Where where, size_t i) {
    switch (where) {
        case kFirstPage: return 0;
        case kLastPage: return s.lastPage;
        default: return s.randomPages[i % s.randomPages.size()];
    }
}

void Configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond)
        ->ComputeStatistics("min", tvbench::MinOf)
        ->ComputeStatistics("max", tvbench::MaxOf);
}

void BM_PreadPage(benchmark::State& state, Where where) {
    ViewSetup& s = Setup();
    uint8_t page[tvbuf::kPageBytes];
    size_t i = 0;
    bool ok = true;
    for (auto _ : state) {
        const uint64_t at = Address(s, where, i++);
        const uint64_t length = std::min<uint64_t>(sizeof page, s.size - at);
        ok &= pread(s.buffer->FileDescriptor(), page, length, static_cast<off_t>(at)) == static_cast<ssize_t>(length);
        benchmark::DoNotOptimize(page);
    }
    if (!ok) state.SkipWithError("pread failed");
}

void BM_FetchPage(benchmark::State& state, Where where) {
    ViewSetup& s = Setup();
    size_t i = 0;
    bool ok = true;
    for (auto _ : state) {
        const uint64_t at = Address(s, where, i++);
        tvbuf::BufferPage page = tvbuf::FetchPage(*s.buffer, at);
        ok &= page.read == page.inBuffer && page.read > 0;
        benchmark::DoNotOptimize(page);
    }
    if (!ok) state.SkipWithError("FetchPage read short");
}

void BM_FetchPageRemapped(benchmark::State& state) {
    ViewSetup& s = Setup();
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        ok &= s.buffer->CreateMapping(s.size) != 0;
        state.ResumeTiming();
        tvbuf::BufferPage page = tvbuf::FetchPage(*s.buffer, s.lastPage);
        ok &= page.read == page.inBuffer && page.read > 0;
        benchmark::DoNotOptimize(page);
    }
    if (!ok) state.SkipWithError("FetchPage after mapping failed");
}

// One byte typed into the editor at the random pages (the byte it holds
// written again), against the same byte copied within memory.
void BM_EditByte(benchmark::State& state) {
    ViewSetup& s = Setup();
    size_t i = 0;
    bool ok = true;
    for (auto _ : state) {
        const uint64_t at = Address(s, kRandomPage, i) + i % tvbuf::kPageBytes;
        ++i;
        ok &= tvbuf::EditByte(*s.buffer, at, [](uint8_t old) { return old; }).has_value();
    }
    if (!ok) state.SkipWithError("EditByte failed");
}

void BM_MemcpyByte(benchmark::State& state) {
    ViewSetup& s = Setup();
    std::vector<uint8_t> memory(1u << 20);
    size_t i = 0;
    for (auto _ : state) {
        const uint64_t at = (Address(s, kRandomPage, i) + i % tvbuf::kPageBytes) % memory.size();
        ++i;
        uint8_t byte;
        std::memcpy(&byte, memory.data() + at, 1);
        benchmark::DoNotOptimize(byte);
        std::memcpy(memory.data() + at, &byte, 1);
        benchmark::ClobberMemory();
    }
}

BENCHMARK_CAPTURE(BM_PreadPage, first, kFirstPage)->Apply(Configure);
BENCHMARK_CAPTURE(BM_PreadPage, last, kLastPage)->Apply(Configure);
BENCHMARK_CAPTURE(BM_PreadPage, random, kRandomPage)->Apply(Configure);
BENCHMARK_CAPTURE(BM_FetchPage, first, kFirstPage)->Apply(Configure);
BENCHMARK_CAPTURE(BM_FetchPage, last, kLastPage)->Apply(Configure);
BENCHMARK_CAPTURE(BM_FetchPage, random, kRandomPage)->Apply(Configure);
BENCHMARK(BM_FetchPageRemapped)->Name("BM_FetchPage/last_remapped")->Apply(Configure);
BENCHMARK(BM_EditByte)->Name("BM_EditByte/random")->Apply(Configure);
BENCHMARK(BM_MemcpyByte)->Name("BM_MemcpyByte/random")->Apply(Configure);

}  // namespace
