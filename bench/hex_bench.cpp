// Hex text and binary file loads and saves against plain reads and copies of
// the same files in the same run. TARVEL_FILE_BENCH_MB sets the image size in
// MiB (default 64).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "bench/bench_support.h"
#include "control/buffer/binary_files.h"
#include "control/buffer/hex_formats.h"

namespace {

using tvbench::kChunk;

// A buffer holding a random image, and the image saved once as binary, Intel
// HEX and S3 files for the loads and the baselines.
struct Files {
    tvbench::ScratchFolder scratch{"tarvel-file-bench"};
    std::string folder = scratch.path;
    std::unique_ptr<CMemoryMapFile> buffer;
    uint64_t size = tvbench::MiBFromEnv("TARVEL_FILE_BENCH_MB", 64);
    std::string binary, intel, s3;
    std::unique_ptr<uint8_t[]> chunk{new uint8_t[kChunk]};
    tvbuf::RunFlag run{1};

    Files() {
        buffer = tvbench::OpenBuffer(folder, size);
        platform::SetModuleFolderOverride("");
        std::mt19937_64 gen(1);
        for (uint64_t at = 0; at < size; at += kChunk) {
            auto* words = reinterpret_cast<uint64_t*>(chunk.get());
            for (size_t i = 0; i < kChunk / 8; ++i) words[i] = gen();
            buffer->WriteData(at, chunk.get(), kChunk);
        }
        binary = folder + "/image.bin";
        intel = folder + "/image.hex";
        s3 = folder + "/image.s3";
        if (!tvbuf::SaveBinaryFile(*buffer, binary, 0, size - 1, &run) ||
            !tvbuf::SaveHexFile(*buffer, intel, 0, size - 1, tvbuf::kHexIntel, &run) ||
            !tvbuf::SaveHexFile(*buffer, s3, 0, size - 1, tvbuf::kHexMotorola, &run))
            std::abort();
    }
    uint64_t FileSize(const std::string& path) { return std::filesystem::file_size(path); }
};

Files& Shared() {
    static Files files;
    return files;
}

// Reads a whole file in large pieces.
bool ReadWhole(const std::string& path, uint8_t* chunk) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    while ((n = read(fd, chunk, kChunk)) > 0) benchmark::DoNotOptimize(chunk[0]);
    close(fd);
    return n == 0;
}

// Copies a file with large reads and writes.
bool CopyWhole(const std::string& from, const std::string& to, uint8_t* chunk) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    ssize_t n = 0;
    while (ok && (n = read(in, chunk, kChunk)) > 0) ok = write(out, chunk, static_cast<size_t>(n)) == n;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return ok && n == 0;
}

template <typename Pass>
double Seconds(benchmark::State& state, uint64_t bytes, Pass pass) {
    bool ok = true;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) ok &= pass();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!ok) state.SkipWithError("operation failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    return elapsed.count() / static_cast<double>(state.iterations() ? state.iterations() : 1);
}

using tvbench::SecondsOnce;

void BM_PlainReadOfHexFile(benchmark::State& state) {
    Files& f = Shared();
    Seconds(state, f.FileSize(f.intel), [&] { return ReadWhole(f.intel, f.chunk.get()); });
}

void Load(benchmark::State& state, const std::string& path) {
    Files& f = Shared();
    double t = Seconds(state, f.FileSize(path), [&] { return tvbuf::LoadHexFile(*f.buffer, path, 0, 0, FALSE, &f.run) == 1; });
    state.counters["x_plain_read"] = t / SecondsOnce([&] { ReadWhole(path, f.chunk.get()); });
}

void Save(benchmark::State& state, int type) {
    Files& f = Shared();
    const std::string path = f.folder + "/saved.txt";
    const std::string& same = type == tvbuf::kHexIntel ? f.intel : f.s3;
    double t = Seconds(state, f.FileSize(same),
                       [&] { return tvbuf::SaveHexFile(*f.buffer, path, 0, f.size - 1, type, &f.run) == 1; });
    state.counters["x_plain_copy"] = t / SecondsOnce([&] { CopyWhole(same, f.folder + "/copy.txt", f.chunk.get()); });
}

void BM_LoadIntelHex(benchmark::State& state) { Load(state, Shared().intel); }
void BM_LoadS3(benchmark::State& state) { Load(state, Shared().s3); }
void BM_SaveIntelHex(benchmark::State& state) { Save(state, tvbuf::kHexIntel); }
void BM_SaveS3(benchmark::State& state) { Save(state, tvbuf::kHexMotorola); }

void BM_PlainCopyOfBinaryFile(benchmark::State& state) {
    Files& f = Shared();
    Seconds(state, f.size, [&] { return CopyWhole(f.binary, f.folder + "/copy.bin", f.chunk.get()); });
}

void BM_LoadBinaryFile(benchmark::State& state) {
    Files& f = Shared();
    double t = Seconds(state, f.size, [&] { return tvbuf::LoadBinaryFile(*f.buffer, f.binary, 0, 0, &f.run) == 1; });
    state.counters["x_plain_copy"] = t / SecondsOnce([&] { CopyWhole(f.binary, f.folder + "/copy.bin", f.chunk.get()); });
}

void BM_SaveBinaryFile(benchmark::State& state) {
    Files& f = Shared();
    const std::string path = f.folder + "/saved.bin";
    double t = Seconds(state, f.size,
                       [&] { return tvbuf::SaveBinaryFile(*f.buffer, path, 0, f.size - 1, &f.run) == 1; });
    state.counters["x_plain_copy"] = t / SecondsOnce([&] { CopyWhole(f.binary, f.folder + "/copy.bin", f.chunk.get()); });
}

}  // namespace

BENCHMARK(BM_PlainReadOfHexFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadIntelHex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadS3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveIntelHex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveS3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopyOfBinaryFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadBinaryFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveBinaryFile)->Unit(benchmark::kMillisecond)->UseRealTime();
