// The raw data upload from a simulated unit (tvk_sim, beside this program) on
// 127.0.0.1 into the buffer, against a plain loopback TCP copy of the same
// number of bytes in the same run: one thread sends from memory, the other
// receives 64 KiB at a time and writes each block into a file with pwrite.
//
// TARVEL_UPLOAD_MB sets the size in MiB (default 1024). The buffer and the
// baseline's file stay in the page cache (no flushing); the upload's checks
// after the data are switched off (no header, no sums), so both sides time
// the transfer alone. Counter "ratio": the upload's rate over the copy's
// median rate, both as measured in this run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "control/buffer/config_options.h"
#include "control/link/data_upload.h"
#include "control/link/model_values.h"
#include "control/link/net_library.h"
#include "control/link/tvk_library.h"

namespace {

uint64_t UploadBytes() { return tvbench::MiBFromEnv("TARVEL_UPLOAD_MB", 1024); }

constexpr size_t kBlock = 65536;

// One unit connected, one device of the buffer's size selected.
struct UploadSetup {
    tvbench::ScratchFolder folder{"tarvel-upload-bench"};
    uint64_t size = UploadBytes();
    std::unique_ptr<CMemoryMapFile> buffer;
    CTVKLibrary library;
    CNETLibrary link{TarvelKValues()};
    ConfigOptions options;
    std::atomic<int32_t> runFlag{1};
    tvbench::SimProcess sim{tvbench::ProgramFolder() + "/tvk_sim"};

    UploadSetup() {
        buffer = tvbench::OpenBuffer(folder.path, size);
        TVKDeviceRecord r{};
        std::strncpy(r.Name, "BENCH", sizeof r.Name - 1);
        r.Algorithm = 1;
        r.Width = 8;
        r.Size = static_cast<int64_t>(size);
        r.ChecksumEnd = static_cast<int64_t>(size - 1);
        r.BufferEnd = r.ChecksumEnd;
        r.PinInfo = -1;
        TVKLibraryTables t;
        t.Devices = {r};
        library.SetTables(std::move(t));
        buffer->SetLibrary(&library);
        options.CompTrans = FALSE;
        options.ChecksumFileLoad = options.CRCSumFileLoad = FALSE;
        options.Unit1 = {"127.0.0.1", sim.port(), config_defaults::kPassword};
        options.UnitSelection = 1;
        link.SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
        if (sim.port() == 0 || link.Find(options) != 1) {
            std::fprintf(stderr, "upload_bench: no simulated unit (tvk_sim beside this program)\n");
            std::abort();
        }
    }
    BOOL Upload() { return tvupload::DataUpload({link, *buffer, library, options, 0, runFlag}).Plain(); }
};

UploadSetup& Upload() {
    static UploadSetup setup;
    return setup;
}

// Rates of the copy's repetitions; each upload is set against their median.
std::vector<double> g_copyRates;

double MedianCopyRate() {
    if (g_copyRates.empty()) return 0;
    std::vector<double> r = g_copyRates;
    std::sort(r.begin(), r.end());
    return r[r.size() / 2];
}

void BM_UploadPlain(benchmark::State& state) {
    UploadSetup& s = Upload();
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!s.Upload()) state.SkipWithError("upload failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
    const double rate = static_cast<double>(state.iterations() * s.size) / seconds;
    if (MedianCopyRate() > 0) state.counters["ratio"] = rate / MedianCopyRate();
}

// A loopback TCP connection on 127.0.0.1: a sender thread writes `size` bytes
// from memory; this thread receives them a block at a time into a file.
void BM_LoopbackCopy(benchmark::State& state) {
    const uint64_t size = UploadBytes();
    // One file for every repetition, as the upload keeps its buffer file.
    static tvbench::ScratchFolder folder("tarvel-copy-bench");
    const std::string path = folder.path + "/copy.dat";
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0 || ftruncate(file, static_cast<off_t>(size)) != 0) std::abort();
    std::unique_ptr<uint8_t[]> source(new uint8_t[kBlock]);
    for (size_t i = 0; i < kBlock; ++i) source[i] = static_cast<uint8_t>(i * 7 + 3);
    std::unique_ptr<uint8_t[]> block(new uint8_t[kBlock]);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        std::abort();

    double seconds = 0;
    for (auto _ : state) {
        std::thread sender([&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
            for (uint64_t done = 0; done < size;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - done));
                const ssize_t w = ::send(fd, source.get(), n, MSG_NOSIGNAL);
                if (w <= 0) std::abort();
                done += static_cast<uint64_t>(w);
            }
            ::close(fd);
        });
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t at = 0;
        while (at < size) {
            size_t filled = 0;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, size - at));
            while (filled < want) {
                const ssize_t r = ::recv(fd, block.get() + filled, want - filled, 0);
                if (r <= 0) std::abort();
                filled += static_cast<size_t>(r);
            }
            if (::pwrite(file, block.get(), want, static_cast<off_t>(at)) != static_cast<ssize_t>(want)) std::abort();
            at += want;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sender.join();
        ::close(fd);
    }
    ::close(listener);
    ::close(file);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    g_copyRates.push_back(static_cast<double>(state.iterations() * size) / seconds);
}

// The copy first: the upload's ratio is taken against its median.
BENCHMARK(BM_LoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_UploadPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace
