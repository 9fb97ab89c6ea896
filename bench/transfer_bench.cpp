// The data download of the buffer to a simulated unit (tvk_sim, sums off) on
// 127.0.0.1 against baselines over the same bytes in the same run:
// - plain: DownloadPlain (request, send thread, DATA_SAVE) against sendfile
//   of the same buffer file over a loopback TCP connection to a reader that
//   discards what it gets;
// - compressed: DownloadCompressed (deflate level 1 with fixed codes on
//   every CPU this process may use, 64 KiB blocks of the one stream to the
//   unit, which inflates them) against today's single-core zlib deflate with
//   the same settings over the in-memory copy, output discarded. Counter
//   "cpus": the CPUs the deflate could use (`taskset -c 0,1` gives 2); the
//   simulated unit then runs on the other CPUs, as a unit is another machine.
// TARVEL_BENCH_MB sets the buffer size in MiB (default 1024); TARVEL_SIM the
// simulated unit's program (default: tvk_sim beside this program).
// Each download is timed by turns with its baseline (counters: see
// tvbench::CompareByTurns; "ratio" is the download's rate over the
// baseline's, from the medians).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "control/buffer/base/config_options.h"
#include "control/net/data_download.h"
#include "control/core/model_values.h"
#include "control/net/net_library.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/cpu_count.h"

namespace {

tvbench::BufferSetup& Setup() {
    static tvbench::BufferSetup setup(tvbench::HalfCompressible);
    return setup;
}

std::string SimPath() {
    if (const char* p = std::getenv("TARVEL_SIM"); p && *p) return p;
    return tvbench::ProgramFolder() + "/tvk_sim";
}

// The simulated unit stands for another machine: while it starts, this
// process may run on the CPUs outside its own set (all of them when its set
// holds every CPU), so it inherits those and a `taskset` run gives the
// control's own work the CPUs it names.
class OtherCpus {
public:
    OtherCpus() {
        if (sched_getaffinity(0, sizeof own_, &own_) != 0) return;
        cpu_set_t others;
        CPU_ZERO(&others);
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        for (int cpu = 0; cpu < online && cpu < CPU_SETSIZE; ++cpu)
            if (!CPU_ISSET(cpu, &own_)) CPU_SET(cpu, &others);
        changed_ = CPU_COUNT(&others) > 0 && sched_setaffinity(0, sizeof others, &others) == 0;
    }
    void Restore() {
        if (changed_) sched_setaffinity(0, sizeof own_, &own_);
        changed_ = false;
    }

private:
    cpu_set_t own_;
    bool changed_ = false;
};

// The link to one unit with a library of one device selected.
struct Download {
    OtherCpus unitCpus;
    tvbench::SimProcess sim{SimPath()};
    bool restored = (unitCpus.Restore(), true);
    CNETLibrary link{TarvelKValues()};
    CTVKLibrary library{TarvelKValues()};
    ConfigOptions options;
    std::atomic<int32_t> runFlag{1};

    Download() {
        if (sim.port() <= 0) std::abort();
        link.SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
        TVKDeviceRecord r{};
        std::strncpy(r.Name, "BENCH", sizeof r.Name - 1);
        r.Algorithm = 1;
        r.PinInfo = -1;
        TVKLibraryTables tables;
        tables.Devices.push_back(r);
        library.SetTables(std::move(tables));
        options.Unit1 = {"127.0.0.1", sim.port(), config_defaults::kPassword};
        options.UnitSelection = 1;
        if (link.Find(options) != 1) std::abort();
    }
    BOOL Run(bool compressed) {
        tvdl::DownloadContext c{link, *Setup().buffer, library, 0, options, runFlag, SendTimings{}};
        return compressed ? tvdl::DownloadCompressed(c) : tvdl::DownloadPlain(c);
    }
};

// sendfile of the whole buffer file to a loopback reader that discards.
void SendfilePass(tvbench::BufferSetup& s) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    std::thread reader([&] {
        // Reads as the simulated unit does: default receive buffer, 4 MiB calls.
        const int c = accept(listener, nullptr, nullptr);
        std::vector<char> sink(size_t{4} << 20);
        while (recv(c, sink.data(), sink.size(), 0) > 0) {
        }
        close(c);
    });
    const int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int sendBuf = kLinkSocketBufferBytes;
    setsockopt(out, SOL_SOCKET, SO_SNDBUF, &sendBuf, sizeof sendBuf);
    if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    const int in = open(s.buffer->BufferFilePath().c_str(), O_RDONLY | O_CLOEXEC);
    off_t offset = 0;
    while (static_cast<uint64_t>(offset) < s.size) {
        const ssize_t n = sendfile(out, in, &offset, static_cast<size_t>(s.size - static_cast<uint64_t>(offset)));
        if (n <= 0 && errno != EINTR) std::abort();
    }
    close(in);
    shutdown(out, SHUT_WR);
    reader.join();
    close(out);
    close(listener);
}

// zlib deflate of the in-memory copy with the download's settings.
void DeflatePass(tvbench::BufferSetup& s) {
    z_stream zs{};
    if (deflateInit2(&zs, 1, Z_DEFLATED, 15, 8, Z_FIXED) != Z_OK) std::abort();
    std::vector<uint8_t> block(tvdl::kBlockBytes);
    zs.next_in = s.memory.get();
    uint64_t left = s.size;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (zs.avail_in == 0 && left > 0) {
            const uInt take = static_cast<uInt>(std::min<uint64_t>(left, 1u << 30));
            zs.avail_in = take;
            left -= take;
        }
        zs.next_out = block.data();
        zs.avail_out = static_cast<uInt>(block.size());
        rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        benchmark::DoNotOptimize(block.data());
    }
    deflateEnd(&zs);
}

void BM_DownloadPlain(benchmark::State& state) {
    auto& s = Setup();
    Download d;
    tvbench::CompareByTurns(state, s.size,
                            {{},
                             [&] {
                                 if (!d.Run(false)) std::abort();
                             }},
                            {{}, [&] { SendfilePass(s); }});
}

void BM_DownloadCompressed(benchmark::State& state) {
    auto& s = Setup();
    Download d;
    tvbench::CompareByTurns(state, s.size,
                            {{},
                             [&] {
                                 if (!d.Run(true)) std::abort();
                             }},
                            {{}, [&] { DeflatePass(s); }});
    state.counters["cpus"] = platform::UsableCpuCount();
}

}  // namespace

BENCHMARK(BM_DownloadPlain)->Apply(tvbench::Configure);
BENCHMARK(BM_DownloadCompressed)->Apply(tvbench::Configure);
