// The buffer the benchmarks share: one file-backed buffer and an in-memory
// copy of the same bytes for the baselines, set up once per process.
// TARVEL_BENCH_MB sets the buffer size in MiB (default 1024).
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "control/buffer/memory_map_file.h"
#include "platform/module.h"

extern char** environ;

namespace tvbench {

constexpr uint64_t kChunk = 1 << 20;

// A size in MiB from the environment variable `name` (at least 1), in bytes.
inline uint64_t MiBFromEnv(const char* name, uint64_t defaultMiB) {
    const char* mb = std::getenv(name);
    uint64_t n = mb && *mb ? std::strtoull(mb, nullptr, 10) : defaultMiB;
    return (n ? n : 1) << 20;
}

inline uint64_t BufferBytes() { return MiBFromEnv("TARVEL_BENCH_MB", 1024); }

// A fresh folder under the temporary directory, removed with its contents.
struct ScratchFolder {
    std::string path;

    explicit ScratchFolder(const char* prefix) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// A buffer file of `size` bytes in `folder`, kept in the page cache (no
// flushing). The module folder stays pointed at `folder`.
inline std::unique_ptr<CMemoryMapFile> OpenBuffer(const std::string& folder, uint64_t size) {
    platform::SetModuleFolderOverride(folder);
    auto buffer = std::make_unique<CMemoryMapFile>();
    buffer->SetFlushMMF(FALSE);
    buffer->OpenBufferFile(-1);
    if (!buffer->CreateMapping(size)) std::abort();
    return buffer;
}

// The chunk content of the shared buffer.
inline void PatternChunk(uint8_t* chunk, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>(i * 31 + 7);
}

// The buffer file in a folder of its own, filled once so it sits in the page
// cache, and an in-memory copy of the same size for the baselines: both hold
// the chunk over and over.
struct BufferSetup {
    ScratchFolder folder{"tarvel-bench"};
    std::unique_ptr<CMemoryMapFile> buffer;
    std::unique_ptr<uint8_t[]> memory;
    std::unique_ptr<uint8_t[]> chunk;
    uint64_t size = BufferBytes();

    explicit BufferSetup(void (*fillChunk)(uint8_t*, uint64_t) = PatternChunk) {
        buffer = OpenBuffer(folder.path, size);
        chunk.reset(new uint8_t[kChunk]);
        fillChunk(chunk.get(), kChunk);
        memory.reset(new uint8_t[size]);
        Refill();
    }
    ~BufferSetup() {
        buffer.reset();
        platform::SetModuleFolderOverride("");
    }
    // Copies the chunk all over the buffer and the in-memory copy (untimed).
    void Refill() {
        for (uint64_t at = 0; at < size; at += kChunk) {
            std::memcpy(memory.get() + at, chunk.get(), kChunk);
            buffer->WriteData(at, chunk.get(), kChunk);
        }
    }
};

inline BufferSetup& SharedBuffer() {
    static BufferSetup setup;
    return setup;
}

// How a timed pass over the buffer meets its pages. Every page of the buffer
// file is in the page cache throughout (the setup wrote them, and nothing
// flushes them).
// - kFirst: before each pass, untimed, the buffer's mapping is closed and
//   made anew (CreateMapping with the same size), so the pass starts with no
//   page of the buffer mapped in this process, as the first pass after a
//   load or a resize does.
// - kRepeated: one untimed pass runs first; each timed pass then follows the
//   one before it, with whatever that left mapped.
enum PassKind { kFirst, kRepeated };

// Min and max over the repetitions, next to the mean, median and stddev.
inline double MinOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
inline double MaxOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Settings every benchmark of the suites shares: time per pass as measured
// by TimePasses (preparation excluded), in milliseconds, with min and max.
inline void Configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->ComputeStatistics("min", MinOf)
        ->ComputeStatistics("max", MaxOf);
}

// Times each pass on its own, after `prepare` (untimed); returns bytes/s
// over the timed passes.
template <typename Prepare, typename Pass>
double TimePasses(benchmark::State& state, uint64_t bytes, Prepare prepare, Pass pass) {
    double total = 0;
    for (auto _ : state) {
        prepare();
        auto start = std::chrono::steady_clock::now();
        pass();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    return total > 0 ? static_cast<double>(state.iterations() * bytes) / total : 0;
}

// An in-memory baseline: passes back to back, nothing to prepare.
template <typename Pass>
double TimePasses(benchmark::State& state, uint64_t bytes, Pass pass) {
    return TimePasses(state, bytes, [] {}, pass);
}

// A pass over `buffer` of the given kind (see PassKind).
template <typename Pass>
double TimeBufferPasses(benchmark::State& state, CMemoryMapFile& buffer, uint64_t bytes, PassKind kind, Pass pass) {
    if (kind == kRepeated) pass();
    return TimePasses(
        state, bytes,
        [&] {
            if (kind == kFirst && !buffer.CreateMapping(buffer.BufferSize())) std::abort();
        },
        pass);
}

// Seconds of a single timed pass.
template <typename Pass>
double SecondsOnce(Pass pass) {
    auto start = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes/s of a single timed pass.
template <typename Pass>
double TimeOnce(uint64_t size, Pass pass) {
    return static_cast<double>(size) / SecondsOnce(pass);
}

// A baseline's bytes/s: the rate its own benchmark left in `rate`, or one
// timed pass over `setup` when that benchmark did not run in this process.
template <typename Setup>
double Baseline(double& rate, Setup& setup, void (*pass)(Setup&)) {
    if (rate == 0) rate = TimeOnce(setup.size, [&] { pass(setup); });
    return rate;
}

// Runs a shell command quietly; whether it succeeded.
inline bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Makes `simg`, a sparse ext4 image of `fsMiB` MiB whose files hold random
// bytes, a sixteenth of the file system, in files of 4 MiB (`block` is
// kChunk bytes of scratch). Works in `folder`; false when mkfs.ext4 -d or
// img2simg failed.
inline bool MakeSparseExt4(const std::string& folder, uint64_t fsMiB, uint64_t seed, uint8_t* block,
                           const std::string& simg) {
    const std::string tree = folder + "/tree", raw = folder + "/fs.raw";
    std::mt19937_64 gen(seed);
    std::filesystem::create_directories(tree);
    for (uint64_t f = 0; f < std::max<uint64_t>(1, (fsMiB << 20) / 16 / (4 * kChunk)); ++f) {
        FILE* out = std::fopen((tree + "/file" + std::to_string(f)).c_str(), "wb");
        if (!out) std::abort();
        for (int m = 0; m < 4; ++m) {
            for (uint64_t i = 0; i < kChunk; i += 8) *reinterpret_cast<uint64_t*>(block + i) = gen();
            std::fwrite(block, 1, kChunk, out);
        }
        std::fclose(out);
    }
    const bool made = Shell("mkfs.ext4 -q -F -b 4096 -d '" + tree + "' '" + raw + "' " + std::to_string(fsMiB) + "M") &&
                      Shell("img2simg '" + raw + "' '" + simg + "'");
    std::error_code ec;
    std::filesystem::remove_all(tree, ec);
    std::filesystem::remove(raw, ec);
    return made;
}

// The folder of this program.
inline std::string ProgramFolder() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

// A simulated unit (the tvk_sim program at `program`) on 127.0.0.1 with a
// free port and sums off; it leaves when its stdin closes, which the
// destructor does before waiting for it. port() is 0 when it did not start
// or never said "listening <port>".
class SimProcess {
public:
    explicit SimProcess(const std::string& program) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args = {program, "--address", "127.0.0.1", "--port", "0", "--sums", "off"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        out_ = fdopen(out[0], "r");
        if (!out_) ::close(out[0]);
        char line[256];
        while (pid_ > 0 && out_ && std::fgets(line, sizeof line, out_))
            if (std::sscanf(line, "listening %d", &port_) == 1) break;
        if (port_ < 0) port_ = 0;
    }
    ~SimProcess() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_) std::fclose(out_);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* out_ = nullptr;
    int port_ = 0;
};

}  // namespace tvbench
