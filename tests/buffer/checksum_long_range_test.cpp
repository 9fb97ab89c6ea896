// Checksum and CRC over ranges of many megabytes, which are read a few blocks
// ahead on a second thread: holes, erased fields, stops and read failures
// anywhere in the range give what the bytes one by one give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/base/messages.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/sum_references.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t W = tvbuf::kWindowSize;
constexpr uint64_t MiB = uint64_t{1} << 20;
// The buffer: several megabytes and a piece of a window.
constexpr uint64_t kSize = 6 * MiB + 3 * W + 77;

uint32_t SumOf(const Bytes& b) {
    uint32_t s = 0;
    for (uint8_t x : b) s += x;
    return s;
}

uint32_t NewCrcOf(const Bytes& b) { return static_cast<uint32_t>(crc32_z(0xFFFFFFFFul, b.data(), b.size())); }

uint32_t OldCrcOf(const Bytes& b) { return tvtest::OldCrcReference(b); }

Bytes Random(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(b.data() + i, &v, std::min<size_t>(8, n - i));
    }
    return b;
}

// Bytes [lo, hi] of an image followed by `erased` bytes of 0xFF.
Bytes Fed(const Bytes& image, uint64_t lo, uint64_t hi, uint64_t erased = 0) {
    Bytes out;
    if (lo <= hi) out.assign(image.begin() + static_cast<long>(lo), image.begin() + static_cast<long>(hi) + 1);
    out.insert(out.end(), erased, 0xFF);
    return out;
}

void Put32(Bytes& image, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

DeviceView Device(uint16_t algorithm, bool crcVariant = false) {
    DeviceView r{};
    r.Algorithm = algorithm;
    r.CrcVariant = crcVariant;
    r.Width = 8;
    return r;
}

size_t ThreadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count once joined threads have left /proc: a joined thread's
// entry goes a moment after the join returns, so the count is read again
// until it is down to `expected` or a few seconds have passed.
size_t ThreadCountAfterJoin(size_t expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t n = ThreadCount();
    while (n > expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = ThreadCount();
    }
    return n;
}

bool SeveralCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

// The data runs the file reports, [lo, hi) each.
std::vector<std::pair<uint64_t, uint64_t>> DataRunsOf(int fd, uint64_t size) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (off_t at = 0; at < static_cast<off_t>(size);) {
        const off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        runs.emplace_back(static_cast<uint64_t>(data), static_cast<uint64_t>(hole));
        at = hole;
    }
    return runs;
}

class ChecksumLongRangeTest : public tvtest::OwnedBufferTest {
protected:
    void Load(const Bytes& image) {
        ASSERT_NO_FATAL_FAILURE(Make(image.size()));
        ASSERT_TRUE(buf.WriteData(0, image.data(), image.size()));
        host.clear();
    }
    // The image with the runs [at, at + length) of `holes` (sorted, apart)
    // never written: holes where the file system makes them, zeros in the
    // image.
    void LoadWithHoles(Bytes& image, const std::vector<std::pair<uint64_t, uint64_t>>& holes) {
        ASSERT_NO_FATAL_FAILURE(Make(image.size()));
        ASSERT_TRUE(buf.FillData(0, image.size(), 0));  // the buffer keeps the bytes of the last test case
        uint64_t at = 0;
        for (const auto& [lo, length] : holes) {
            ASSERT_TRUE(buf.WriteData(at, image.data() + at, lo - at));
            std::fill_n(image.begin() + static_cast<long>(lo), length, 0);
            at = lo + length;
        }
        if (at < image.size()) {
            ASSERT_TRUE(buf.WriteData(at, image.data() + at, image.size() - at));
        }
        host.clear();
    }
    // The text of the last line of the daily log.
    std::string LastLogLine() {
        std::string last;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(env.moduleDir() + "/Log", ec)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) last = line.substr(line.find('\t') + 1);
        }
        return last;
    }
    // Counts the threads of the process while the walks send progress.
    void WatchThreads() {
        host.OnMessage([this](const tvtest::RecordedMessage& m) -> LRESULT {
            if (m.msg == UM_PROGRESS_POS) mostThreads = std::max(mostThreads, ThreadCount());
            return 0;
        });
    }
    size_t mostThreads = 0;
};

// Ranges over many blocks that start and end in data and in holes, on block
// edges and a byte off them; the bytes of the holes sum as zeros, the bytes
// before the range of a headerless device as 0xFF, and the holes stay holes.
TEST_F(ChecksumLongRangeTest, RangesOverManyBlocksWithHoles) {
    Bytes image = Random(kSize, 5);
    ASSERT_NO_FATAL_FAILURE(LoadWithHoles(image, {{MiB / 2 - 2 * W, 2 * W},           // ending a block, data behind it
                                                  {2 * MiB - 3 * W - 5, 4 * W + 14},  // over a block edge
                                                  {4 * MiB, MiB},                     // a whole block
                                                  {5 * MiB + 4096, 3 * 4096},         // a few pages
                                                  {6 * MiB - W, 2 * W}}));            // to the last window
    const auto runsBefore = DataRunsOf(buf.FileDescriptor(), kSize);
    if (runsBefore.size() < 3) GTEST_SKIP() << "the file system reports no holes";

    struct Range {
        uint64_t start, end;
    } ranges[] = {
        {0, ~0ull},                         // the whole buffer
        {1, kSize - 2},                     // a byte in from both ends
        {2 * MiB - 1, 5 * MiB + 1},         // a byte off block edges
        {2 * MiB, 5 * MiB - 1},             // on block edges
        {4 * MiB + 100, 6 * MiB + 5},       // from inside a hole
        {MiB + 3, 5 * MiB + 4096 + 17},     // into a hole
        {2 * MiB + 1, 2 * MiB + W + 1},     // a short range inside a hole and out
    };
    const DeviceView plain = Device(0), old = Device(0, true), headerless = Device(300),
                     headerlessOld = Device(300, true);
    const size_t threadsBefore = ThreadCount();
    WatchThreads();
    for (const auto& r : ranges) {
        SCOPED_TRACE(testing::Message() << r.start << ".." << r.end);
        const uint64_t last = std::min(r.end, kSize - 1);
        const Bytes fed = Fed(image, r.start, last);
        EXPECT_EQ(tvbuf::CalcChecksum(buf, r.start, r.end, plain, &run), SumOf(fed));
        EXPECT_EQ(tvbuf::CalcCRC(buf, r.start, r.end, plain, &run), NewCrcOf(fed));
        EXPECT_EQ(tvbuf::CalcCRC(buf, r.start, r.end, old, &run), OldCrcOf(fed));
        EXPECT_EQ(tvbuf::CalcChecksum(buf, r.start, r.end, headerless, &run),
                  SumOf(fed) + 255u * static_cast<uint32_t>(r.start));
        const Bytes erased = Fed(image, r.start, last, r.start);
        EXPECT_EQ(tvbuf::CalcCRC(buf, r.start, r.end, headerless, &run), NewCrcOf(erased));
        EXPECT_EQ(tvbuf::CalcCRC(buf, r.start, r.end, headerlessOld, &run), OldCrcOf(erased));
        // Both sums from one walk.
        EXPECT_TRUE(tvbuf::NotifyAndCalcSums(buf, r.start, r.end, old, &run));
        EXPECT_EQ(buf.BufferChecksum(), SumOf(fed) & 0xFFFF);
        EXPECT_EQ(buf.BufferCRC(), OldCrcOf(fed) & 0xFFFF);
        EXPECT_EQ(buf.CurrentWindow(), UINT32_MAX);
    }
    EXPECT_EQ(ThreadCountAfterJoin(threadsBefore), threadsBefore);
    if (SeveralCpus()) {
        EXPECT_GT(mostThreads, threadsBefore);  // the long ranges were read ahead
    }
    // Nothing of the holes was read into the cache.
    EXPECT_EQ(DataRunsOf(buf.FileDescriptor(), kSize), runsBefore);
}

// Disk images (Algorithm 200) whose partition lies at or near a block edge
// of a long range: the size fields count as 0xFFFFFFFF, the buffer is kept.
TEST_F(ChecksumLongRangeTest, PartitionSizeFieldsNearBlockEdges) {
    for (uint64_t partition : {2 * MiB, 4 * MiB - 4096, 5 * MiB + 512, 6 * MiB}) {
        SCOPED_TRACE(partition);
        Bytes image = Random(kSize, static_cast<uint32_t>(partition / 512));
        std::fill_n(image.begin(), 512, 0);
        image[510] = 0x55, image[511] = 0xAA;
        Put32(image, 454, static_cast<uint32_t>(partition / 512));
        Put32(image, 458, 12345);
        std::fill_n(image.begin() + static_cast<long>(partition), 512, 0);
        const uint64_t at = partition;
        image[at] = 0xEB, image[at + 2] = 0x90, image[at + 21] = 0xF8, image[at + 510] = 0x55, image[at + 511] = 0xAA;
        Put32(image, at + 32, 777);
        // A hole behind the fields.
        ASSERT_NO_FATAL_FAILURE(LoadWithHoles(image, {{partition + 2 * 4096, std::min(4 * W, kSize - partition - 2 * 4096)}}));
        Bytes patched = image;
        Put32(patched, 458, 0xFFFFFFFF);
        Put32(patched, at + 32, 0xFFFFFFFF);
        Put32(patched, at + 3104, 0xFFFFFFFF);
        for (uint64_t start : {uint64_t{0}, uint64_t{460}, partition - 1, partition + 34}) {
            SCOPED_TRACE(start);
            const Bytes fed = Fed(patched, start, kSize - 1);
            EXPECT_EQ(tvbuf::CalcChecksum(buf, start, ~0ull, Device(200), &run), SumOf(fed));
            EXPECT_EQ(tvbuf::CalcCRC(buf, start, ~0ull, Device(200), &run), NewCrcOf(fed));
        }
        Bytes contents(kSize);
        ASSERT_TRUE(buf.ReadData(0, contents.data(), kSize));
        EXPECT_EQ(contents, image);
    }
}

// A stop at any window ends the walk there: the results are 0, no window
// after the stop is reported, and the log line holds the value of the
// windows before it; the reading thread is gone when the call returns.
TEST_F(ChecksumLongRangeTest, StopMidWalkLogsTheWindowsBeforeIt) {
    Bytes image = Random(kSize, 8);
    ASSERT_NO_FATAL_FAILURE(LoadWithHoles(image, {{3 * MiB + 5, MiB}}));
    enum Kind { Sum, CrcNew, CrcOld, BothCrc } kinds[] = {Sum, CrcNew, CrcOld, BothCrc};
    const size_t threadsBefore = ThreadCount();
    for (Kind kind : kinds) {
        for (uint64_t stopAt : {uint64_t{1}, 2 * MiB / W, 2 * MiB / W + 13, uint64_t{70}, uint64_t{80}}) {
            for (uint64_t start : {uint64_t{0}, W + 9}) {
                SCOPED_TRACE(testing::Message() << kind << " stop " << stopAt << " start " << start);
                run = 1;
                buf.SetBufferChecksum(7);
                buf.SetBufferCRC(7);
                host.clear();
                const CommandCode code = kind == Sum ? CC_CHECKSUM : CC_CRC;
                uint64_t stopped = 0;  // the windows done when the flag was cleared
                host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
                    if (m.msg == UM_PROGRESS_POS && static_cast<CommandCode>(m.lParam) == code && !stopped &&
                        m.wParam >= stopAt && m.wParam > start / W) {
                        stopped = m.wParam;
                        run = 0;
                    }
                    return 0;
                });
                const DeviceView device = Device(0, kind == CrcOld);
                switch (kind) {
                    case Sum: EXPECT_EQ(tvbuf::CalcChecksum(buf, start, ~0ull, device, &run), 0u); break;
                    case CrcNew:
                    case CrcOld: EXPECT_EQ(tvbuf::CalcCRC(buf, start, ~0ull, device, &run), 0u); break;
                    case BothCrc: EXPECT_FALSE(tvbuf::NotifyAndCalcSums(buf, start, ~0ull, device, &run)); break;
                }
                host.OnMessage(nullptr);
                EXPECT_EQ(ThreadCountAfterJoin(threadsBefore), threadsBefore);
                ASSERT_GT(stopped, 0u);
                EXPECT_EQ(kind == Sum ? buf.BufferChecksum() : buf.BufferCRC(), 0);
                const uint64_t lastWindow = (kSize - 1) / W;
                const uint64_t last = std::min(stopped * W, kSize) - 1;
                const Bytes fed = Fed(image, start, last);
                char line[96];
                if (kind == Sum)
                    std::snprintf(line, sizeof line, "Checksum : %04X : 0x%llX ~ 0x%llX", SumOf(fed) & 0xFFFF,
                                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(kSize - 1));
                else
                    std::snprintf(line, sizeof line, "CRC %s : %04X : 0x%llX ~ 0x%llX", kind == CrcOld ? "Old" : "New",
                                  (kind == CrcOld ? OldCrcOf(fed) : NewCrcOf(fed)) & 0xFFFF,
                                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(kSize - 1));
                EXPECT_EQ(LastLogLine(), line);
                // The last positions of the walk: the stop, then the range.
                std::vector<std::string> positions;
                for (const auto& m : host.messages())
                    if (m.msg == UM_PROGRESS_POS && static_cast<CommandCode>(m.lParam) == code)
                        positions.push_back(std::to_string(m.wParam));
                ASSERT_GE(positions.size(), 2u);
                EXPECT_EQ(positions[positions.size() - 2], std::to_string(stopped));
                EXPECT_EQ(positions.back(), std::to_string(lastWindow + 1));
            }
        }
    }
}

// A buffer file cut short under a long range fails the sums wherever the cut
// falls, also when the range ends a few bytes behind it; the part the file
// still holds sums as before.
TEST_F(ChecksumLongRangeTest, ReadFailureMidWalkFails) {
    for (uint64_t cut : {3 * MiB + 3, 4 * MiB, 5 * MiB + W, W + 1, 5 * MiB / 2 + 3}) {
        SCOPED_TRACE(cut);
        const Bytes image = Random(kSize, static_cast<uint32_t>(cut));
        ASSERT_NO_FATAL_FAILURE(Load(image));
        ASSERT_EQ(ftruncate(buf.FileDescriptor(), static_cast<off_t>(cut)), 0);
        const std::pair<uint64_t, bool> walks[] = {{~0ull, false}, {~0ull, true}, {cut + 7, false}};
        for (const auto& [end, old] : walks) {
            SCOPED_TRACE(testing::Message() << end << " " << old);
            buf.SetBufferChecksum(7);
            buf.SetBufferCRC(7);
            tvbuf::SumStatus sumStatus = tvbuf::SumStatus::Ok, crcStatus = tvbuf::SumStatus::Ok;
            EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, end, Device(0, old), &run, &sumStatus), 0u);
            EXPECT_EQ(tvbuf::CalcCRC(buf, 0, end, Device(0, old), &run, &crcStatus), 0u);
            EXPECT_EQ(sumStatus, tvbuf::SumStatus::ReadFailed);
            EXPECT_EQ(crcStatus, tvbuf::SumStatus::ReadFailed);
            EXPECT_EQ(buf.BufferChecksum(), 0);
            EXPECT_EQ(buf.BufferCRC(), 0);
            buf.SetBufferChecksum(7);
            buf.SetBufferCRC(7);
            EXPECT_TRUE(tvbuf::NotifyAndCalcSums(buf, 0, end, Device(0, old), &run));
            EXPECT_EQ(buf.BufferChecksum(), 0);
            EXPECT_EQ(buf.BufferCRC(), 0);
        }
        const Bytes fed = Fed(image, 1, cut - 1);
        EXPECT_EQ(tvbuf::CalcChecksum(buf, 1, cut - 1, Device(0), &run), SumOf(fed));
        EXPECT_EQ(tvbuf::CalcCRC(buf, 1, cut - 1, Device(0, true), &run), OldCrcOf(fed));
    }
}

}  // namespace
