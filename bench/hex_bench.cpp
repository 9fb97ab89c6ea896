// Binary and hex text file loads and saves, each against a plain copy or read
// of the same bytes timed in the same run, pass for pass. Every timed pass
// starts with no dirty data waiting (syncfs, untimed), so the write-back of an
// earlier pass does not throttle a later one.
// TARVEL_BINARY_BENCH_MB: binary image in MiB (default 1024);
// TARVEL_FILE_BENCH_MB: hex image in MiB (default 64);
// TARVEL_FILE_BENCH_REPS: timed passes of each side (default 5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "control/buffer/formats/binary_files.h"
#include "control/buffer/formats/hex_formats.h"

namespace {

constexpr size_t kPiece = 1 << 20;

int Reps() {
    const char* v = std::getenv("TARVEL_FILE_BENCH_REPS");
    int n = v && *v ? std::atoi(v) : 5;
    return n > 0 ? n : 1;
}

// Fills a buffer with pseudo-random bytes (xorshift, fast enough for GiBs).
void FillRandom(CMemoryMapFile& buffer, uint64_t size) {
    std::unique_ptr<uint64_t[]> piece(new uint64_t[kPiece / 8]);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t at = 0; at < size; at += kPiece) {
        for (size_t i = 0; i < kPiece / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            piece[i] = x;
        }
        if (!buffer.WriteData(at, piece.get(), std::min<uint64_t>(kPiece, size - at))) std::abort();
    }
}

uint64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Writes back all dirty data of the folder's file system.
void Settle(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
}

// How a baseline copy writes its target.
enum class Target { kExisting, kTruncated };

// Copies a file the way cp does (copy_file_range), into an existing file of
// the same size left as it is, or into a file truncated first.
bool PlainCopy(const std::string& from, const std::string& to, Target target) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (target == Target::kTruncated ? O_TRUNC : 0), 0644);
    bool ok = in >= 0 && out >= 0;
    const uint64_t size = ok ? FileSize(from) : 0;
    for (uint64_t done = 0; ok && done < size;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, std::min<uint64_t>(size - done, 1ull << 30), 0);
        ok = n > 0;
        done += ok ? static_cast<uint64_t>(n) : 0;
    }
    if (in >= 0) close(in);
    if (out >= 0 && close(out) != 0) ok = false;
    return ok;
}

// Reads a whole file in large pieces.
bool PlainRead(const std::string& path) {
    static std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece]);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    while ((n = read(fd, piece.get(), kPiece)) > 0) benchmark::DoNotOptimize(piece[0]);
    close(fd);
    return n == 0;
}

// Times our pass and the baseline pass by turns, each after `prepare` and a
// settle (both untimed). The benchmark's time is ours; the counters give the
// median and min-max in ms of ours (ms) and of the baseline (base_ms), and
// `ratioName`: our median time over the baseline's, with the range of the
// per-pass ratios.
template <typename Prepare, typename Ours, typename Base>
void Compare(benchmark::State& state, const std::string& folder, uint64_t bytes, const char* ratioName,
             Prepare prepare, Ours ours, Base base) {
    bool ok = true;
    auto before = [&] {
        prepare();
        Settle(folder);
    };
    tvbench::CompareByTurns(state, bytes, {before, [&] { ok &= ours(); }}, {before, [&] { ok &= base(); }},
                            ratioName, tvbench::kTimeRatio);
    if (!ok) state.SkipWithError("a pass failed");
}

// A buffer holding a random image in a folder of its own, and that image
// saved as a binary file.
struct Image {
    tvbench::ScratchFolder scratch;
    std::string folder = scratch.path;
    uint64_t size;
    std::unique_ptr<CMemoryMapFile> buffer;
    std::string binary = folder + "/image.bin";
    tvbuf::RunFlag run{1};

    Image(const char* prefix, uint64_t bytes) : scratch(prefix), size(bytes) {
        buffer = tvbench::OpenBuffer(folder, size);
        platform::SetModuleFolderOverride("");
        FillRandom(*buffer, size);
        if (tvbuf::SaveBinaryFile(*buffer, binary, 0, size - 1, &run) != 1) std::abort();
    }
};

// The binary image, and a copy of it that the load baseline writes over.
struct BinaryImage : Image {
    std::string existing = folder + "/existing.bin";
    BinaryImage() : Image("tarvel-binary-bench", tvbench::MiBFromEnv("TARVEL_BINARY_BENCH_MB", 1024)) {
        if (!PlainCopy(binary, existing, Target::kTruncated)) std::abort();
    }
};

BinaryImage& Binary() {
    static BinaryImage image;
    return image;
}

// The hex image saved as Intel HEX and S3 files, 16 bytes a record.
struct HexImage : Image {
    std::string intel = folder + "/image.hex", s3 = folder + "/image.s3";
    HexImage() : Image("tarvel-hex-bench", tvbench::MiBFromEnv("TARVEL_FILE_BENCH_MB", 64)) {
        if (tvbuf::SaveHexFile(*buffer, intel, 0, size - 1, tvbuf::kHexIntel, &run) != 1 ||
            tvbuf::SaveHexFile(*buffer, s3, 0, size - 1, tvbuf::kHexMotorola, &run) != 1)
            std::abort();
    }
};

HexImage& Hex() {
    static HexImage image;
    return image;
}

void Nothing() {}

// Load into the buffer, against a copy of the same file over an existing
// file of its size (the buffer file is one).
void BM_LoadBinaryFile(benchmark::State& state) {
    BinaryImage& f = Binary();
    Compare(state, f.folder, f.size, "x_plain_copy", Nothing,
            [&] { return tvbuf::LoadBinaryFile(*f.buffer, f.binary, 0, 0, &f.run) == 1; },
            [&] { return PlainCopy(f.binary, f.existing, Target::kExisting); });
}

// Save over a file of that name, against a copy over a file of that size
// (cp truncates it first). Both targets are there from the first pass on.
void BM_SaveBinaryFileOverFile(benchmark::State& state) {
    BinaryImage& f = Binary();
    const std::string saved = f.folder + "/saved.bin", copy = f.folder + "/copy.bin";
    auto there = [&] {
        for (const std::string* target : {&saved, &copy})
            if (FileSize(*target) != f.size && !PlainCopy(f.binary, *target, Target::kTruncated)) std::abort();
    };
    Compare(state, f.folder, f.size, "x_plain_copy", there,
            [&] { return tvbuf::SaveBinaryFile(*f.buffer, saved, 0, f.size - 1, &f.run) == 1; },
            [&] { return PlainCopy(f.binary, copy, Target::kTruncated); });
}

// Save under a new name, against a copy to a new name.
void BM_SaveBinaryFileNewName(benchmark::State& state) {
    BinaryImage& f = Binary();
    const std::string saved = f.folder + "/saved.bin", copy = f.folder + "/copy.bin";
    Compare(
        state, f.folder, f.size, "x_plain_copy",
        [&] {
            unlink(saved.c_str());
            unlink(copy.c_str());
        },
        [&] { return tvbuf::SaveBinaryFile(*f.buffer, saved, 0, f.size - 1, &f.run) == 1; },
        [&] { return PlainCopy(f.binary, copy, Target::kTruncated); });
}

// Hex loads against a plain read of the same file.
void Load(benchmark::State& state, const std::string& path) {
    HexImage& f = Hex();
    Compare(state, f.folder, FileSize(path), "x_plain_read", Nothing,
            [&] { return tvbuf::LoadHexFile(*f.buffer, path, 0, 0, FALSE, &f.run) == 1; },
            [&] { return PlainRead(path); });
}

// Hex saves against a copy of a file of the same format over a file.
void Save(benchmark::State& state, int type) {
    HexImage& f = Hex();
    const std::string& same = type == tvbuf::kHexIntel ? f.intel : f.s3;
    const std::string saved = f.folder + "/saved.txt", copy = f.folder + "/copy.txt";
    Compare(state, f.folder, FileSize(same), "x_plain_copy", Nothing,
            [&] { return tvbuf::SaveHexFile(*f.buffer, saved, 0, f.size - 1, type, &f.run) == 1; },
            [&] { return PlainCopy(same, copy, Target::kTruncated); });
}

void BM_LoadIntelHex(benchmark::State& state) { Load(state, Hex().intel); }
void BM_LoadS3(benchmark::State& state) { Load(state, Hex().s3); }
void BM_SaveIntelHex(benchmark::State& state) { Save(state, tvbuf::kHexIntel); }
void BM_SaveS3(benchmark::State& state) { Save(state, tvbuf::kHexMotorola); }

void Setup(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(Reps());
}

}  // namespace

BENCHMARK(BM_LoadBinaryFile)->Apply(Setup);
BENCHMARK(BM_SaveBinaryFileOverFile)->Apply(Setup);
BENCHMARK(BM_SaveBinaryFileNewName)->Apply(Setup);
BENCHMARK(BM_LoadIntelHex)->Apply(Setup);
BENCHMARK(BM_LoadS3)->Apply(Setup);
BENCHMARK(BM_SaveIntelHex)->Apply(Setup);
BENCHMARK(BM_SaveS3)->Apply(Setup);
