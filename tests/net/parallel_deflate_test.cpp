// The stream deflated on several threads: it inflates as one ordinary zlib
// stream to exactly its input, for chunk counts and contents of every kind;
// failures, a refusing sink and a stop end it with nothing handed on out of
// order; the workers stay a bounded number of chunks ahead. Then a download
// of several chunks through a simulated unit on 127.0.0.1.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "control/buffer/base/config_options.h"
#include "control/net/data_download.h"
#include "control/net/parallel_deflate.h"
#include "tests/net/transfer_fixture.h"
#include "tests/support/deflate_blocks.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tvdl::ParallelDeflate;
using tvdl::ParallelDeflateSettings;
using Status = ParallelDeflate::Status;

constexpr size_t kChunk = 4096;

Bytes Random(size_t n, uint32_t seed = 99) {
    Bytes b(n);
    uint32_t x = seed;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

// Runs of noise and runs of a short repeating pattern, 1000 bytes each: about
// half deflates away, and the pattern recurs across chunk boundaries.
Bytes HalfCompressible(size_t n) {
    Bytes b = Random(n, 7);
    for (size_t i = 0; i < n; ++i)
        if ((i / 1000) % 2) b[i] = static_cast<uint8_t>("pattern!"[i % 8]);
    return b;
}

// `block` over and over to n bytes.
Bytes Repeated(const Bytes& block, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = block[i % block.size()];
    return b;
}

Bytes Text(size_t n) {
    std::string t;
    for (int i = 0; t.size() < n; ++i) t += "line " + std::to_string(i * 7919 % 100003) + ": the quick brown fox\n";
    return Bytes(t.begin(), t.begin() + static_cast<long>(n));
}

struct Outcome {
    ParallelDeflate::Result result;
    Bytes stream;                       // what the sink took
    std::vector<uint64_t> inputDone;    // per sink call
};

Outcome Deflate(const Bytes& input, ParallelDeflateSettings settings,
                const tvdl::DeflateReader& reader = {}, std::function<bool(size_t call)> sinkSays = {},
                std::function<bool()> goOn = {}) {
    Outcome o;
    ParallelDeflate deflater(input.size(), settings);
    std::string message;
    EXPECT_TRUE(deflater.Init(message)) << message;
    const tvdl::DeflateReader read = reader ? reader : [&](uint64_t at, uint8_t* out, size_t n) {
        if (at > input.size() || n > input.size() - at) return false;
        std::memcpy(out, input.data() + at, n);
        return true;
    };
    o.result = deflater.Run(
        read,
        [&](const uint8_t* b, size_t n, uint64_t done) {
            o.inputDone.push_back(done);
            if (sinkSays && !sinkSays(o.inputDone.size())) return false;
            o.stream.insert(o.stream.end(), b, b + n);
            return true;
        },
        goOn ? goOn : [] { return true; });
    return o;
}

// Inflates `stream` as one zlib stream; `whole` is false when it does not end
// exactly at the stream's last byte or does not check out.
Bytes Inflate(const Bytes& stream, bool& whole) {
    Bytes out;
    z_stream zs{};
    whole = false;
    if (inflateInit(&zs) != Z_OK) return out;
    zs.next_in = const_cast<Bytef*>(stream.data());
    zs.avail_in = static_cast<uInt>(stream.size());
    uint8_t piece[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = piece;
        zs.avail_out = sizeof piece;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), piece, piece + (sizeof piece - zs.avail_out));
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return out;
}

// One zlib stream of the same settings made in one go.
Bytes SingleStream(const Bytes& input) {
    z_stream zs{};
    deflateInit2(&zs, 1, Z_DEFLATED, 15, 8, Z_FIXED);
    Bytes out(deflateBound(&zs, static_cast<uLong>(input.size())) + 64);
    zs.next_in = const_cast<Bytef*>(input.data());
    zs.avail_in = static_cast<uInt>(input.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}


ParallelDeflateSettings Small(unsigned workers) {
    ParallelDeflateSettings s;
    s.workers = workers;
    s.chunkBytes = kChunk;
    s.pollMs = 1;
    return s;
}

// Every size around the chunk boundaries and every kind of content inflates
// back byte for byte from one stream that starts as a single stream of these
// settings starts, is hardly bigger than one, and holds no block with codes
// of its own.
TEST(ParallelDeflateTest, InflatesToTheInputAsOneStream) {
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte", Bytes(1, 0x5A)},
        {"a chunk less one", Random(kChunk - 1)},
        {"one chunk", Random(kChunk)},
        {"a chunk and one", Random(kChunk + 1)},
        {"two chunks less one", HalfCompressible(2 * kChunk - 1)},
        {"two chunks and one", HalfCompressible(2 * kChunk + 1)},
        {"zeros over many chunks", Bytes(37 * kChunk + 5, 0)},
        {"noise over many chunks", Random(29 * kChunk + 77)},
        {"half compressible over many chunks", HalfCompressible(41 * kChunk + 3)},
        {"text over many chunks", Text(23 * kChunk)},
        {"noise repeating after more than a chunk", Repeated(Random(6000), 19 * kChunk)},
    };
    const Bytes single = SingleStream({});
    const Bytes expectedHeader(single.begin(), single.begin() + 2);
    for (const auto& c : cases) {
        for (unsigned workers : {1u, 3u, 8u}) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            const Outcome o = Deflate(c.input, Small(workers));
            ASSERT_EQ(o.result.status, Status::Done);
            bool whole = false;
            EXPECT_TRUE(Inflate(o.stream, whole) == c.input);
            EXPECT_TRUE(whole);
            ASSERT_GE(o.stream.size(), 2u);
            EXPECT_EQ(Bytes(o.stream.begin(), o.stream.begin() + 2), expectedHeader);
            EXPECT_EQ(o.result.totalIn, c.input.size());
            EXPECT_EQ(o.result.totalOut, o.stream.size());
            const size_t chunks = std::max<size_t>(1, (c.input.size() + kChunk - 1) / kChunk);
            // Each chunk is primed with the bytes before it: the stream stays
            // within a few bytes a chunk of a single stream's size.
            EXPECT_LE(o.stream.size(), SingleStream(c.input).size() * 101 / 100 + 16 * chunks);
            const std::vector<int> types = tvtest::DeflateBlockTypes(o.stream.data(), o.stream.size());
            EXPECT_EQ(std::count(types.begin(), types.end(), 2), 0);
            // Text deflates in fixed-code blocks; the only stored blocks are
            // the empty ones that end a chunk on a byte boundary.
            if (std::string(c.name).rfind("text", 0) == 0) {
                EXPECT_LE(static_cast<size_t>(std::count(types.begin(), types.end(), 0)), chunks - 1);
            }
            // The sink learns the input covered, rising to the whole input.
            EXPECT_TRUE(std::is_sorted(o.inputDone.begin(), o.inputDone.end()));
            EXPECT_EQ(o.inputDone.back(), c.input.size());
        }
    }
}

// A chunk that cannot be read, a sink that refuses and a stop each end the
// run with what came before handed on in order and nothing after.
TEST(ParallelDeflateTest, FailureRefusalAndStopEndTheRunInOrder) {
    const Bytes input = HalfCompressible(20 * kChunk);
    const Outcome good = Deflate(input, Small(4));
    ASSERT_EQ(good.result.status, Status::Done);
    // good.inputDone[k] marks the end of piece k: 0 the header, then chunk by chunk.
    struct Case {
        const char* name;
        uint64_t badChunk;     // UINT64_MAX: all read
        size_t sinkRefusesAt;  // call number, 0: never
        size_t stopAfter;      // sink calls before goOn says false, 0: never
        Status status;
        size_t piecesTaken;    // pieces of the good stream the sink kept
    };
    const Case cases[] = {
        {"first chunk unreadable", 0, 0, 0, Status::ReadFailed, 1},
        {"seventh chunk unreadable", 6, 0, 0, Status::ReadFailed, 7},
        {"last chunk unreadable", 19, 0, 0, Status::ReadFailed, 20},
        {"sink refuses the header", UINT64_MAX, 1, 0, Status::SinkRefused, 0},
        {"sink refuses the fifth chunk", UINT64_MAX, 6, 0, Status::SinkRefused, 5},
        {"sink refuses the trailer", UINT64_MAX, 22, 0, Status::SinkRefused, 21},
        {"stop after three chunks", UINT64_MAX, 0, 4, Status::Stopped, 4},
    };
    for (const auto& c : cases) {
        for (unsigned workers : {1u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            std::atomic<size_t> calls{0};
            const auto reader = [&](uint64_t at, uint8_t* out, size_t n) {
                // The chunk's own bytes start at the end of the read.
                const uint64_t own = (at + n - 1) / kChunk;
                if (own == c.badChunk) return false;
                std::memcpy(out, input.data() + at, n);
                return true;
            };
            const Outcome o = Deflate(
                input, Small(workers), reader,
                [&](size_t call) {
                    calls = call;
                    return call != c.sinkRefusesAt;
                },
                [&] { return c.stopAfter == 0 || calls.load() < c.stopAfter; });
            EXPECT_EQ(o.result.status, c.status);
            const size_t takenBytes = c.piecesTaken == 0 ? 0 : [&] {
                // Bytes of the good stream up to the end of piece piecesTaken - 1.
                Outcome prefix = Deflate(input, Small(1), {}, [&](size_t call) { return call <= c.piecesTaken; });
                return prefix.stream.size();
            }();
            EXPECT_EQ(o.stream, Bytes(good.stream.begin(), good.stream.begin() + static_cast<long>(takenBytes)));
            // No sink call after the one that refused or the stop.
            const size_t expectedCalls = c.sinkRefusesAt ? c.sinkRefusesAt : c.piecesTaken;
            EXPECT_EQ(o.inputDone.size(), expectedCalls);
        }
    }
}

// Workers never run more than their share of chunks ahead of the chunk the
// sink is taking: the memory held stays a few chunks a worker, whatever the
// input's size.
TEST(ParallelDeflateTest, WorkersStayABoundedNumberOfChunksAhead) {
    const Bytes input = Random(64 * kChunk);
    for (unsigned perWorker : {1u, 2u}) {
        SCOPED_TRACE(perWorker);
        ParallelDeflateSettings s = Small(3);
        s.chunksPerWorker = perWorker;
        std::mutex mu;
        uint64_t highest = 0;
        std::vector<uint64_t> aheadAtSink;
        const auto reader = [&](uint64_t at, uint8_t* out, size_t n) {
            std::lock_guard<std::mutex> lock(mu);
            highest = std::max<uint64_t>(highest, (at + n - 1) / kChunk);
            std::memcpy(out, input.data() + at, n);
            return true;
        };
        size_t call = 0;
        const Outcome o = Deflate(input, s, reader, [&](size_t) {
            // Calls 2.. hand on chunk call - 2.
            if (++call >= 2 && call <= 65) {
                std::lock_guard<std::mutex> lock(mu);
                aheadAtSink.push_back(highest - (call - 2));
            }
            return true;
        });
        ASSERT_EQ(o.result.status, Status::Done);
        ASSERT_EQ(aheadAtSink.size(), 64u);
        EXPECT_LT(*std::max_element(aheadAtSink.begin(), aheadAtSink.end()), uint64_t{3} * perWorker);
    }
}

// ---- Through a simulated unit ---------------------------------------------------

constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";

class ParallelDownloadTest : public tvtest::TransferFixture {
protected:
    void Select(const Bytes& data) {
        TVKDeviceRecord r{};
        std::strncpy(r.Name, "NW-PARALLEL-1", sizeof r.Name - 1);
        r.Algorithm = 1;
        r.Size = static_cast<int64_t>(data.size());
        r.Width = 8;
        r.ChecksumEnd = static_cast<int64_t>(data.size() - 1);
        r.BufferEnd = r.ChecksumEnd;
        r.PinInfo = -1;
        TVKLibraryTables tables;
        tables.Devices.push_back(r);
        ManufacturerRecord m{};
        std::strncpy(m.Name, "NWMAKER", sizeof m.Name - 1);
        tables.Manufacturers.push_back(m);
        library.SetTables(std::move(tables));
        ASSERT_TRUE(buffer.CreateMapping(data.size()));
        ASSERT_TRUE(buffer.WriteData(0, data.data(), data.size()));
        host.clear();
    }
    static Bytes ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
};

// A buffer of several chunks reaches two units byte for byte from one stream
// in whole blocks padded with the fill byte; the progress rises to the block
// count and the compression line is that of the stream the units got.
TEST_F(ParallelDownloadTest, SeveralChunksReachEveryUnitByteForByte) {
    const std::string data1 = env.Path("unit1.bin"), data2 = env.Path("unit2.bin"), zdata = env.Path("unit1.z");
    tvtest::SimUnit unit1(kSim, {"--data-file", data1, "--zdata-file", zdata});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--data-file", data2});
    Connect(unit1, &unit2);
    const Bytes data = HalfCompressible((size_t{3} << 20) + 12345);
    Select(data);
    options.DefaultData = 0xA5;
    tvdl::DownloadContext c{link, buffer, library, 0, options, runFlag, SendTimings{5, 5, 62}};
    ASSERT_EQ(tvdl::DownloadCompressed(c), TRUE);
    ASSERT_FALSE(unit1.WaitForRecords("#download").empty());
    ASSERT_FALSE(unit2.WaitForRecords("#download").empty());
    EXPECT_TRUE(ReadFile(data1) == data);
    EXPECT_TRUE(ReadFile(data2) == data);

    // The blocks: one stream, then the fill byte to the block's end.
    const Bytes blocks = ReadFile(zdata);
    ASSERT_EQ(blocks.size() % tvdl::kBlockBytes, 0u);
    z_stream zs{};
    ASSERT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = const_cast<Bytef*>(blocks.data());
    zs.avail_in = static_cast<uInt>(blocks.size());
    Bytes sink(1 << 16);
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = sink.data();
        zs.avail_out = static_cast<uInt>(sink.size());
        rc = inflate(&zs, Z_NO_FLUSH);
    }
    ASSERT_EQ(rc, Z_STREAM_END);
    const uint64_t streamBytes = zs.total_in;
    inflateEnd(&zs);
    EXPECT_EQ(blocks.size(), (streamBytes + tvdl::kBlockBytes - 1) / tvdl::kBlockBytes * tvdl::kBlockBytes);
    EXPECT_TRUE(std::all_of(blocks.begin() + static_cast<long>(streamBytes), blocks.end(),
                            [](uint8_t b) { return b == 0xA5; }));

    char line[96];
    std::snprintf(line, sizeof line, "UM_MESSAGE_REQUEST 4 Data Compression (%.2f%%)",
                  (1.0 - static_cast<double>(streamBytes) / static_cast<double>(data.size())) * 100.0);
    std::vector<uint64_t> positions;
    std::vector<std::string> logs;
    const uint64_t count = (data.size() + tvdl::kBlockBytes - 1) / tvdl::kBlockBytes;
    for (const auto& l : Recorded()) {
        unsigned long long v = 0;
        if (std::sscanf(l.c_str(), "UM_PROGRESS_POS %llu 12", &v) == 1) positions.push_back(v);
        if (l.rfind("UM_MESSAGE_REQUEST", 0) == 0) logs.push_back(l);
    }
    EXPECT_EQ(logs, std::vector<std::string>{line});
    EXPECT_EQ(Recorded().front(), "UM_PROGRESS_RANGE " + std::to_string(count) + " 12");
    // A step for each full block sent, then the end.
    EXPECT_EQ(positions.size(), streamBytes / tvdl::kBlockBytes + 1);
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_EQ(positions.back(), count);
    link.DisconnectAll();
}

}  // namespace
