// Expansion of a sparse ext4 image into the buffer (ExpandSparseFile: raw and
// fill chunks back to back, then the extent map) against a baseline timed by
// turns with it: as many bytes written with plain pwrite, 1 MiB a call, into
// a file beside the buffer file (counters: see tvbench::CompareByTurns).
// Nothing is flushed. Two cases:
// - first: the buffer mapped anew before each pass, its file's pages (and
//   the baseline file's) in the page cache from an untimed pass of each, so
//   the ratio says what the expansion costs beyond moving its bytes into the
//   page cache;
// - fresh: a new buffer file before each pass and a new baseline file
//   before each of its passes (tvbench::kFresh), the figure a first
//   expansion into a new buffer meets.
//
// The image: a file system of TARVEL_BENCH_MB MiB (default 1024) made by
// mkfs.ext4 -d from a tree of random files (a sixteenth of its size), turned
// sparse by img2simg (raw chunks for the files and metadata, zero fills for
// the rest). Both tools must be installed.
//
// With TARVEL_SPARSE_IMAGE=path, BM_SparseExpandImage expands that image once
// into a new buffer (buffer creation included) and the other benchmarks are
// skipped: bench/sparse_vs_simg2img.sh times that process whole against
// simg2img. TARVEL_SPARSE_FLUSH=1 turns the buffer's flushing on there
// ("Using only files", the control's default).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/images/sparse_image.h"

namespace {

using tvbench::kChunk;

const char* ImageFromEnv() {
    const char* path = std::getenv("TARVEL_SPARSE_IMAGE");
    return path && *path ? path : nullptr;
}

struct SparseSetup {
    tvbench::ScratchFolder folder{"tarvel-sparse-bench"};
    std::string image;
    uint64_t data = 0;
    uint32_t map = 0;
    std::unique_ptr<CMemoryMapFile> buffer;
    std::string plainPath;
    int plain = -1;  // the baseline's file
    std::unique_ptr<uint8_t[]> block;
    std::string error;

    SparseSetup() {
        const uint64_t size = tvbench::BufferBytes();
        image = folder.path + "/fs.simg";
        // Files of 4 MiB of random bytes, a sixteenth of the file system.
        block.reset(new uint8_t[kChunk]);
        if (!tvbench::MakeSparseExt4(folder.path, size >> 20, 1, block.get(), image)) {
            error = "mkfs.ext4 -d or img2simg failed (e2fsprogs, android-sdk-libsparse-utils)";
            return;
        }
        data = tvbuf::GetSparseLayoutSize(image, 0, map);
        if (data == tvbuf::kSparseSizeError) {
            error = "not a sparse image";
            return;
        }
        buffer = tvbench::OpenBuffer(folder.path, data + map);
        plainPath = folder.path + "/plain.bin";
        plain = tvbench::RemakeFile(plainPath, data, tvbench::kFirst);
    }
    ~SparseSetup() {
        if (plain >= 0) close(plain);
        buffer.reset();
        platform::SetModuleFolderOverride("");
    }
};

SparseSetup& Shared() {
    static SparseSetup setup;
    return setup;
}

void PwritePass(SparseSetup& s) {
    for (uint64_t at = 0; at < s.data; at += kChunk) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, s.data - at));
        if (pwrite(s.plain, s.block.get(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) std::abort();
    }
}

// `kind`: kFirst or kFresh (see the top of this file).
void BM_ExpandSparseFile(benchmark::State& state, tvbench::PassKind kind) {
    if (ImageFromEnv()) return state.SkipWithError("TARVEL_SPARSE_IMAGE set");
    SparseSetup& s = Shared();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    bool ok = true;
    auto expand = [&] {
        tvbuf::ExtPartEntry entry{};
        ok &= tvbuf::ExpandSparseFile(*s.buffer, s.image, 0, 0, 0, entry) != 0;
    };
    const uint64_t bufferBytes = s.buffer->BufferSize();
    tvbench::Side op{[&] {
                         if (kind == tvbench::kFresh)
                             tvbench::FreshBuffer(s.buffer, s.folder.path, bufferBytes);
                         else if (!s.buffer->CreateMapping(bufferBytes))
                             std::abort();
                     },
                     expand};
    tvbench::Side pwrite{[&] {
                             if (kind != tvbench::kFresh) return;
                             close(s.plain);
                             s.plain = tvbench::RemakeFile(s.plainPath, s.data, kind);
                         },
                         [&] { PwritePass(s); }};
    if (kind != tvbench::kFresh) {
        expand();
        PwritePass(s);
    }
    tvbench::CompareByTurns(state, s.data, op, pwrite);
    if (!ok) return state.SkipWithError("ExpandSparseFile failed");
    state.counters["data_MiB"] = static_cast<double>(s.data) / (1 << 20);
}

// One expansion of $TARVEL_SPARSE_IMAGE into a buffer made for it, for
// timing as a whole process.
void BM_SparseExpandImage(benchmark::State& state) {
    const char* image = ImageFromEnv();
    if (!image) return state.SkipWithError("TARVEL_SPARSE_IMAGE not set");
    tvbench::ScratchFolder folder("tarvel-sparse-expand");
    for (auto _ : state) {
        uint32_t map = 0;
        const uint64_t data = tvbuf::GetSparseLayoutSize(image, 0, map);
        if (data == tvbuf::kSparseSizeError) return state.SkipWithError("not a sparse image");
        auto buffer = tvbench::OpenBuffer(folder.path, data + map);
        const char* flush = std::getenv("TARVEL_SPARSE_FLUSH");
        buffer->SetFlushMMF(flush && *flush == '1' ? TRUE : FALSE);
        tvbuf::ExtPartEntry entry{};
        if (!tvbuf::ExpandSparseFile(*buffer, image, 0, 0, 0, entry)) return state.SkipWithError("expansion failed");
        state.counters["data_MiB"] = static_cast<double>(data) / (1 << 20);
    }
    platform::SetModuleFolderOverride("");
}

}  // namespace

BENCHMARK_CAPTURE(BM_ExpandSparseFile, first, tvbench::kFirst)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_ExpandSparseFile, fresh, tvbench::kFresh)->Apply(tvbench::Configure);
BENCHMARK(BM_SparseExpandImage)->Unit(benchmark::kMillisecond)->Iterations(1);
