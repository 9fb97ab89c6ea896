// The raw data upload from a simulated unit (tvk_sim, beside this program) on
// 127.0.0.1 into the buffer, against a plain loopback TCP copy of the same
// number of bytes in the same run: one thread sends from memory, the other
// receives 64 KiB at a time and writes each block into a file with pwrite.
//
// TARVEL_UPLOAD_MB sets the size in MiB (default 1024). Nothing is flushed.
// Two cases: "repeated", the buffer and the copy's file kept in the page
// cache from pass to pass; "fresh", a new buffer file before each upload and
// a new file before each copy (tvbench::kFresh), the figure a first upload
// into a new buffer meets. The upload's checks
// after the data are switched off (no header, no sums), so both sides time
// the transfer alone. Each upload is followed by a copy (counters: see
// tvbench::CompareByTurns; "ms" the upload, "base_ms" the copy, "ratio" the
// upload's rate over the copy's from the medians).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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

// A loopback TCP connection on 127.0.0.1 per pass: a sender thread writes
// the bytes from memory; the calling thread receives them a block at a time
// into a file with pwrite.
struct LoopbackCopy {
    tvbench::ScratchFolder folder{"tarvel-copy-bench"};
    std::string path = folder.path + "/copy.dat";
    uint64_t size = UploadBytes();
    int file = -1;
    int listener = -1;
    sockaddr_in sa{};
    std::unique_ptr<uint8_t[]> source{new uint8_t[kBlock]};
    std::unique_ptr<uint8_t[]> block{new uint8_t[kBlock]};

    LoopbackCopy() {
        for (size_t i = 0; i < kBlock; ++i) source[i] = static_cast<uint8_t>(i * 7 + 3);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            std::abort();
        Remake(tvbench::kRepeated);
    }
    ~LoopbackCopy() {
        ::close(listener);
        if (file >= 0) ::close(file);
    }
    // The file made anew (see tvbench::RemakeFile).
    void Remake(tvbench::PassKind kind) {
        if (file >= 0) ::close(file);
        file = tvbench::RemakeFile(path, size, kind);
    }
    void Pass() {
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
        for (uint64_t at = 0; at < size;) {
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
        sender.join();
        ::close(fd);
    }
};

LoopbackCopy& Copy() {
    static LoopbackCopy copy;
    return copy;
}

// The upload by turns with the loopback copy. `kind`: kRepeated (the buffer
// and the copy's file kept, one untimed pass of each first) or kFresh (a new
// buffer file before each upload, a new file before each copy).
void BM_UploadPlain(benchmark::State& state, tvbench::PassKind kind) {
    UploadSetup& s = Upload();
    LoopbackCopy& c = Copy();
    bool ok = true;
    auto upload = [&] { ok &= s.Upload() != FALSE; };
    if (kind == tvbench::kRepeated) {
        upload();
        c.Pass();
    }
    tvbench::CompareByTurns(state, s.size,
                            {[&] {
                                 if (kind != tvbench::kFresh) return;
                                 tvbench::FreshBuffer(s.buffer, s.folder.path, s.size);
                                 s.buffer->SetLibrary(&s.library);
                             },
                             upload},
                            {[&] {
                                 if (kind == tvbench::kFresh) c.Remake(kind);
                             },
                             [&] { c.Pass(); }});
    if (!ok) state.SkipWithError("upload failed");
}

BENCHMARK_CAPTURE(BM_UploadPlain, repeated, tvbench::kRepeated)->Apply(tvbench::Configure);
BENCHMARK_CAPTURE(BM_UploadPlain, fresh, tvbench::kFresh)->Apply(tvbench::Configure);

}  // namespace
