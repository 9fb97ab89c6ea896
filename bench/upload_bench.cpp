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
//
// The compressed upload (UploadCompressed) of TARVEL_UPLOAD_MB MiB of data
// that deflates to about half, against zlib inflate of the same stream from
// memory into a 64 KiB block (output discarded) in the same run; "ratio" is
// the upload's rate over the inflate's. The unit here is a small one of this
// program on 127.0.0.1 that sends a stream deflated once beforehand (level 1,
// as the simulated unit deflates, in 65,536-byte blocks, the last padded):
// the simulated unit deflates as it sends, at about the speed of one core,
// and would time its own deflate instead of the upload.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "control/buffer/base/config_options.h"
#include "control/net/data_upload.h"
#include "control/core/model_values.h"
#include "control/net/net_library.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/net/loopback_server.h"

namespace {

uint64_t UploadBytes() { return tvbench::MiBFromEnv("TARVEL_UPLOAD_MB", 1024); }

constexpr size_t kBlock = 65536;

// A buffer of `size` bytes in `folder` with one device of that size
// selected, and the link to the one unit on 127.0.0.1 at `port`; false when
// the unit did not answer.
bool ConnectOneUnit(const std::string& folder, uint64_t size, BOOL compTrans, int port,
                    std::unique_ptr<CMemoryMapFile>& buffer, CTVKLibrary& library, CNETLibrary& link,
                    ConfigOptions& options) {
    buffer = tvbench::OpenBuffer(folder, size);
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
    options.CompTrans = compTrans;
    options.ChecksumFileLoad = options.CRCSumFileLoad = FALSE;
    options.Unit1 = {"127.0.0.1", port, config_defaults::kPassword};
    options.UnitSelection = 1;
    link.SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
    return port != 0 && link.Find(options) == 1;
}

// One unit connected, one device of the buffer's size selected.
struct UploadSetup {
    tvbench::ScratchFolder folder{"tarvel-upload-bench"};
    uint64_t size = UploadBytes();
    std::unique_ptr<CMemoryMapFile> buffer;
    CTVKLibrary library{TarvelKValues()};
    CNETLibrary link{TarvelKValues()};
    ConfigOptions options;
    std::atomic<int32_t> runFlag{1};
    tvbench::SimProcess sim{tvbench::ProgramFolder() + "/tvk_sim"};

    UploadSetup() {
        if (!ConnectOneUnit(folder.path, size, FALSE, sim.port(), buffer, library, link, options)) {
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

// The unit's data deflated once: level 1, window 15, memLevel 8, in whole
// 65,536-byte blocks, the last padded with zeros.
std::vector<uint8_t> DeflatedStream(uint64_t size) {
    std::vector<uint8_t> out;
    z_stream zs{};
    if (deflateInit2(&zs, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::vector<uint8_t> chunk(tvbench::kChunk), block(kBlock);
    for (uint64_t at = 0;;) {
        const uint64_t n = std::min<uint64_t>(chunk.size(), size - at);
        tvbench::HalfCompressible(chunk.data(), n);
        zs.next_in = chunk.data();
        zs.avail_in = static_cast<uInt>(n);
        at += n;
        const int flush = at == size ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        do {
            zs.next_out = block.data();
            zs.avail_out = static_cast<uInt>(block.size());
            rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) std::abort();
            out.insert(out.end(), block.data(), block.data() + (block.size() - zs.avail_out));
        } while (zs.avail_out == 0);
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&zs);
    out.resize((out.size() + kBlock - 1) / kBlock * kBlock, 0);
    return out;
}

// A unit on 127.0.0.1 that logs in and answers ZDAT_UPLOAD with the stream;
// one connection at a time.
struct StreamUnit {
    uint64_t size;
    std::vector<uint8_t> stream;
    linktest::LoopbackServer server;

    explicit StreamUnit(uint64_t bytes)
        : size(bytes), stream(DeflatedStream(bytes)), server([this](int fd) { Serve(fd); }) {}

    void Serve(int fd) {
        std::string text;
        while (linktest::ReadFrame(fd, text)) {
            auto is = [&](const char* command) { return text.find(std::string("&COM:") + command) != std::string::npos; };
            std::string reply;
            if (is("AUTH_REQUEST")) reply = "TV-KAPA&RES:OK&COM:AUTH_REQUEST";
            else if (is("VERSION_REQUEST")) reply = "TV-KAPA&RES:OK&COM:VERSION_REQUEST&VERSION:TVK-1007-22A";
            else if (is("PROTOCOL_REQUEST")) reply = "TV-KAPA&RES:OK&COM:PROTOCOL_REQUEST&PROTOCOL:PVer-1.1";
            else if (is("ZDAT_UPLOAD")) reply = "TV-KAPA&RES:OK&COM:ZDAT_UPLOAD&SIZE:" + std::to_string(size);
            else if (is("CONNECT_CLOSE")) reply = "TV-KAPA&RES:OK&COM:CONNECT_CLOSE";
            else reply = "TV-KAPA&RES:FAIL&COM:UNK_COMMAND";
            if (!linktest::WriteAll(fd, linktest::Framed(reply))) return;
            if (is("ZDAT_UPLOAD")) {
                // The stream, then the control's DATA_SAVE reply.
                for (size_t at = 0; at < stream.size(); at += kBlock)
                    if (!linktest::WriteAll(fd, std::string(reinterpret_cast<const char*>(stream.data() + at), kBlock)))
                        return;
                if (!linktest::ReadFrame(fd, text)) return;
            }
            if (is("CONNECT_CLOSE")) return;
        }
    }
};

// The link to the stream unit, one device of the upload's size selected, and
// the in-memory inflate of the same stream.
struct CompressedSetup {
    tvbench::ScratchFolder folder{"tarvel-zupload-bench"};
    uint64_t size = UploadBytes();
    StreamUnit unit{size};
    std::unique_ptr<CMemoryMapFile> buffer;
    CTVKLibrary library{TarvelKValues()};
    CNETLibrary link{TarvelKValues()};
    ConfigOptions options;
    std::atomic<int32_t> runFlag{1};
    std::unique_ptr<uint8_t[]> out{new uint8_t[kBlock]};

    CompressedSetup() {
        if (!ConnectOneUnit(folder.path, size, TRUE, unit.server.port(), buffer, library, link, options)) {
            std::fprintf(stderr, "upload_bench: the stream unit did not answer\n");
            std::abort();
        }
    }
    ~CompressedSetup() { link.DisconnectAll(); }
    BOOL Upload() { return tvupload::DataUpload({link, *buffer, library, options, 0, runFlag}).Compressed(); }
    // The stream inflated from memory a block at a time, as it comes from
    // the unit, into a 64 KiB block; the bytes it gave.
    uint64_t Inflate() {
        z_stream zs{};
        if (inflateInit(&zs) != Z_OK) std::abort();
        int rc = Z_OK;
        for (size_t at = 0; rc == Z_OK;) {
            if (zs.avail_in == 0) {
                if (at == unit.stream.size()) break;
                zs.next_in = unit.stream.data() + at;
                zs.avail_in = kBlock;
                at += kBlock;
            }
            if (zs.avail_out == 0 || zs.next_out == nullptr) {
                zs.next_out = out.get();
                zs.avail_out = kBlock;
            }
            rc = inflate(&zs, Z_NO_FLUSH);
        }
        const uint64_t produced = zs.total_out;
        inflateEnd(&zs);
        return rc == Z_STREAM_END ? produced : 0;
    }
};

// The compressed upload by turns with the in-memory inflate of its stream,
// the buffer kept in the page cache from pass to pass (one untimed pass of
// each first).
void BM_UploadCompressed(benchmark::State& state) {
    static CompressedSetup s;
    bool ok = true;
    auto upload = [&] { ok &= s.Upload() != FALSE; };
    auto inflateOnly = [&] { ok &= s.Inflate() == s.size; };
    upload();
    inflateOnly();
    tvbench::CompareByTurns(state, s.size, {{}, upload}, {{}, inflateOnly});
    state.counters["stream_mb"] = static_cast<double>(s.unit.stream.size()) / (1 << 20);
    if (!ok) state.SkipWithError("upload or inflate failed");
}

BENCHMARK(BM_UploadCompressed)->Apply(tvbench::Configure);

}  // namespace
