// The buffer the benchmarks share: one file-backed buffer and an in-memory
// copy of the same bytes for the baselines, set up once per process; and the
// timing every suite uses: an operation and its baseline timed by turns in
// the same run, reported as medians with their ranges.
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
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "platform/module.h"

extern char** environ;

namespace tvbench {

constexpr uint64_t kChunk = 1 << 20;

// Bytes that deflate to about half: a run of text-like noise and a run of a
// repeating pattern in every 8 KiB.
inline void HalfCompressible(uint8_t* data, uint64_t n) {
    uint32_t x = 2024;
    for (uint64_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = (i / 4096) % 2 ? static_cast<uint8_t>(0x20 + ((x >> 24) & 0x3F)) : static_cast<uint8_t>(i * 31 + 7);
    }
}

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

// Passes to time in each run of a benchmark (TARVEL_BENCH_PASSES, default 5).
inline int PassCount() {
    const char* v = std::getenv("TARVEL_BENCH_PASSES");
    const int n = v && *v ? std::atoi(v) : 5;
    return n > 0 ? n : 1;
}

// How a timed pass over the buffer meets its pages.
// - kFirst: before each pass, untimed, the buffer's mapping is closed and
//   made anew (CreateMapping with the same size), so the pass starts with no
//   page of the buffer mapped in this process, as the first pass after a
//   load or a resize does. The buffer file's pages stay in the page cache.
// - kRepeated: one untimed pass runs first; each timed pass then follows the
//   one before it, with whatever that left mapped.
// - kFresh: before each pass, untimed, the last pass's buffer file is
//   removed, the memory it held left idle (WaitForIdleMemory) and a new
//   buffer file made, not filled: the pass writes into memory no earlier
//   pass touched, as the first pass into a new buffer does. Its baseline
//   writes into a new file made the same way.
enum PassKind { kFirst, kRepeated, kFresh };

// Seconds to leave freed memory idle before a kFresh pass
// (TARVEL_FRESH_WAIT_S, default 5). A virtual machine that hands idle guest
// memory back to its host gives memory freed a moment ago out again at once,
// but memory idle for a few seconds is slow to touch again; a new buffer
// meets the latter.
inline void WaitForIdleMemory() {
    const char* v = std::getenv("TARVEL_FRESH_WAIT_S");
    const int s = v && *v ? std::atoi(v) : 5;
    if (s > 0) std::this_thread::sleep_for(std::chrono::seconds(s));
}

// A new buffer file in place of `buffer`'s (removed first), with the memory
// it held left idle in between; not filled.
inline void FreshBuffer(std::unique_ptr<CMemoryMapFile>& buffer, const std::string& folder, uint64_t size) {
    buffer.reset();
    WaitForIdleMemory();
    buffer = OpenBuffer(folder, size);
}

// A baseline's file at `path` made anew: the old one removed, for kFresh
// the memory it held left idle (WaitForIdleMemory), then `size` bytes
// reserved as a buffer file's are (posix_fallocate), nothing written.
// Returns the open descriptor (read-write).
inline int RemakeFile(const std::string& path, uint64_t size, PassKind kind) {
    unlink(path.c_str());
    if (kind == kFresh) WaitForIdleMemory();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0) std::abort();
    return fd;
}

inline double MinOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
inline double MaxOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The middle value (the mean of the two middle ones for an even count).
inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Settings every benchmark of the suites shares: PassCount() passes a run,
// the time of a pass as timed by TimeByTurns (preparation excluded), in
// milliseconds. With --benchmark_repetitions each repetition is a run of its
// own with its own counters; the library adds mean, median, stddev, and
// here min and max, over the repetitions.
inline void Configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(PassCount())
        ->ComputeStatistics("min", MinOf)
        ->ComputeStatistics("max", MaxOf);
}

// Seconds of a single timed pass.
template <typename Pass>
double SecondsOnce(Pass pass) {
    auto start = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One side of a comparison: what runs before each pass (untimed; may be
// empty) and the pass.
struct Side {
    std::function<void()> prepare;
    std::function<void()> pass;
};

// Seconds of each timed pass of an operation and of each of its baselines.
struct Turns {
    std::vector<double> op;
    std::vector<std::vector<double>> base;
};

// Times an operation against its baselines by turns in the same run: each
// iteration of `state` is one pass of the operation (the benchmark's time)
// followed by one pass of each baseline, each after its own preparation, so
// load that comes and goes meets both alike. `bytes`: what a pass moves.
inline Turns TimeByTurns(benchmark::State& state, uint64_t bytes, const Side& op,
                         const std::vector<Side>& baselines = {}) {
    Turns t;
    t.base.resize(baselines.size());
    auto timed = [](const Side& side) {
        if (side.prepare) side.prepare();
        return SecondsOnce(side.pass);
    };
    for (auto _ : state) {
        t.op.push_back(timed(op));
        state.SetIterationTime(t.op.back());
        for (size_t i = 0; i < baselines.size(); ++i) t.base[i].push_back(timed(baselines[i]));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    return t;
}

// Counters "<name>", "<name>_min", "<name>_max": the median and the range of
// pass times, in ms.
inline void ReportMs(benchmark::State& state, const std::string& name, const std::vector<double>& seconds) {
    state.counters[name] = Median(seconds) * 1e3;
    state.counters[name + "_min"] = MinOf(seconds) * 1e3;
    state.counters[name + "_max"] = MaxOf(seconds) * 1e3;
}

// How a ratio reads.
enum RatioOf {
    kRateRatio,  // the operation's rate over the baseline's (same bytes): above 1 when it is faster
    kTimeRatio,  // the operation's time over the baseline's
};

// Counter "<name>": the ratio of the medians of passes timed by turns (the
// baseline's median time over the operation's for a rate ratio); "<name>_min"
// and "<name>_max": the range of the per-pass ratios (pass i of the
// operation against pass i of the baseline).
inline void ReportRatio(benchmark::State& state, const std::string& name, const std::vector<double>& op,
                        const std::vector<double>& base, RatioOf how = kRateRatio) {
    auto ratio = [how](double o, double b) { return o > 0 && b > 0 ? (how == kRateRatio ? b / o : o / b) : 0; };
    std::vector<double> each;
    for (size_t i = 0; i < op.size() && i < base.size(); ++i) each.push_back(ratio(op[i], base[i]));
    state.counters[name] = ratio(Median(op), Median(base));
    state.counters[name + "_min"] = MinOf(each);
    state.counters[name + "_max"] = MaxOf(each);
}

// An operation against one baseline by turns (TimeByTurns), with counters
// "ms" and "base_ms" (see ReportMs) and `ratioName` (see ReportRatio).
inline Turns CompareByTurns(benchmark::State& state, uint64_t bytes, const Side& op, const Side& base,
                            const char* ratioName = "ratio", RatioOf how = kRateRatio) {
    Turns t = TimeByTurns(state, bytes, op, {base});
    ReportMs(state, "ms", t.op);
    ReportMs(state, "base_ms", t.base[0]);
    ReportRatio(state, ratioName, t.op, t.base[0], how);
    return t;
}

// A pass over `buffer` of the given kind (kFirst or kRepeated, see PassKind)
// against a baseline by turns, as CompareByTurns reports it. For kRepeated
// one untimed pass of each runs first.
inline Turns CompareBufferPasses(benchmark::State& state, CMemoryMapFile& buffer, uint64_t bytes, PassKind kind,
                                 const std::function<void()>& pass, const Side& baseline) {
    if (kind == kRepeated) {
        pass();
        if (baseline.prepare) baseline.prepare();
        baseline.pass();
    }
    Side op{[&] {
                if (kind == kFirst && !buffer.CreateMapping(buffer.BufferSize())) std::abort();
            },
            pass};
    return CompareByTurns(state, bytes, op, baseline);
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
