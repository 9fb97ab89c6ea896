// The lane CRC-16 and page CRC tables: against python3-crcmod (CRC-16/XMODEM
// per lane, polynomial 0x8005 unreflected per page), against the bit-serial
// lane register for ranges that end inside a chunk of bytes, and their
// refusals, stop, pauses and progress.
#include "control/buffer/storage/crc_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/crcmod_tables.h"
#include "tests/support/test_env.h"
#include "tests/tvw_buffer/pack_fixtures.h"
#include "tests/tvw_buffer/sum_fixture.h"

namespace {

using tvbuf::SumStatus;
using tvwsumtest::Bytes;
using tvwsumtest::Random;
using Table = std::vector<uint16_t>;
constexpr uint64_t W = tvbuf::kWindowSize;

constexpr const char* kPython = tvtest::kCrcmodPython;

// The lane registers fed bit by bit as the Part states them.
Table BitSerialLanes(const Bytes& image, uint64_t first, uint64_t last, int lanes) {
    auto feed = [](uint16_t& reg, unsigned bit) {
        const unsigned top = reg >> 15 & 1;
        reg = static_cast<uint16_t>(reg << 1);
        if (top != bit) reg ^= 0x1021;
    };
    Table t(((last - first) / 512 + 1) * static_cast<size_t>(lanes), 0);
    for (uint64_t at = first; at <= last; ++at) {
        uint16_t* group = t.data() + (at - first) / 512 * static_cast<size_t>(lanes);
        const uint8_t b = image[at];
        if (lanes == 8) {
            for (int m = 0; m < 8; ++m) feed(group[m], b >> m & 1);
        } else {
            for (int m = 3; m >= 0; --m) feed(group[m], b >> (m + 4) & 1);
            for (int m = 3; m >= 0; --m) feed(group[m], b >> m & 1);
        }
    }
    return t;
}

using TableCase = tvtest::CrcmodCase;
using tvtest::HasCrcmod;

class CrcTables : public tvwsumtest::TvwSumTest {
protected:
    // The tables of `cases` over `data`, built by crcmod.
    std::vector<Table> Crcmod(const std::string& data, const std::vector<TableCase>& cases) {
        return tvtest::CrcmodTables(env.Path(""), data, cases);
    }

    BOOL Build(const TableCase& c, Table& t, SumStatus* status = nullptr, const tvbuf::RunFlag* flag = nullptr) {
        const tvbuf::RunFlag* r = flag ? flag : &run;
        auto noPause = [](uint32_t) {};
        return c.lane ? tvbuf::CalcLaneCRCTable(buf, c.first, c.last, t, static_cast<int>(c.arg), r, noPause, status)
                      : tvbuf::CalcBlockCRCTable(buf, c.first, c.last, t, c.arg, r, noPause, status);
    }
    std::vector<std::string> Messages() {
        std::vector<std::string> out;
        for (const auto& m : host.messages()) out.push_back(tvtest::RecordingHost::Format(m));
        return out;
    }
};

TEST_F(CrcTables, AgreeWithCrcmod) {
    if (!HasCrcmod()) GTEST_SKIP() << kPython << " with crcmod (package python3-crcmod) is missing";
    const uint64_t size = 2 * W + 4096;
    const Bytes image = Random(size, 41);
    ASSERT_NO_FATAL_FAILURE(Load(image));
    const std::vector<TableCase> cases = {
        {true, 0, 1023, 8},                    // two groups of 8
        {true, 0, 1023, 4},                    // two groups of 4
        {true, 301, 301 + W + 800 - 1, 8},     // across a window, a short last group
        {true, W - 3, 2 * W + 4092, 4},        // to near the end, from a window's end
        {false, 0, 4224 + 100 - 1, 4224},      // the second page padded with 4124 bytes 0xFF
        {false, 77, 77 + 2 * W - 1, 2112},     // pages across windows
        {false, 0, 3 * 2176 - 1, 2176},        // whole pages only
    };
    const std::vector<Table> expected = Crcmod(std::string(image.begin(), image.end()), cases);
    for (size_t i = 0; i < cases.size(); ++i) {
        const TableCase& c = cases[i];
        SCOPED_TRACE(std::to_string(c.first) + " ~ " + std::to_string(c.last) + " by " + std::to_string(c.arg));
        Table t(3, 0xABCD);  // what the caller had: replaced
        SumStatus status = SumStatus::NoBuffer;
        ASSERT_TRUE(Build(c, t, &status));
        EXPECT_EQ(status, SumStatus::Ok);
        EXPECT_EQ(t, expected[i]);
        EXPECT_EQ(t.size(), c.lane ? tvbuf::LaneCRCTableEntries(c.first, c.last, static_cast<int>(c.arg))
                                   : tvbuf::BlockCRCTableEntries(c.first, c.last, c.arg));
    }
    EXPECT_EQ(tvbuf::BlockCRCTableEntries(0, 4224 + 100 - 1, 4224), 2u);
    EXPECT_EQ(tvbuf::LaneCRCTableEntries(0, 1023, 8), 16u);
}

// Ranges that end inside a chunk of 8 (or 4) bytes, one byte, and a range of
// two bytes across a window end.
TEST_F(CrcTables, LanesAgreeWithTheBitSerialRegisters) {
    const uint64_t size = W + 2000;
    const Bytes image = Random(size, 5);
    ASSERT_NO_FATAL_FAILURE(Load(image));
    for (int lanes : {8, 4}) {
        for (auto [first, last] : {std::pair<uint64_t, uint64_t>{5, 5 + 1029 - 1}, {3, 3 + 515 - 1}, {0, 0},
                                   {W - 1, W}, {W - 7, W + 1500}}) {
            SCOPED_TRACE(std::to_string(lanes) + " lanes, " + std::to_string(first) + " ~ " + std::to_string(last));
            Table t;
            ASSERT_TRUE(Build({true, first, last, static_cast<uint32_t>(lanes)}, t));
            EXPECT_EQ(t, BitSerialLanes(image, first, last, lanes));
        }
    }
}

// Each refusal: FALSE, the table emptied, the status and a log line.
TEST_F(CrcTables, RefusalsLeaveNoTable) {
    struct Case {
        const char* name;
        bool load;
        TableCase table;
        SumStatus status;
        const char* line;
    };
    const uint64_t size = 3000;
    const Case cases[] = {
        {"no buffer", false, {true, 0, 511, 8}, SumStatus::NoBuffer, "Lane CRC Table : no buffer : 0x0 ~ 0x1FF"},
        {"no buffer, pages", false, {false, 0, 511, 2112}, SumStatus::NoBuffer,
         "Page CRC Table : no buffer : 0x0 ~ 0x1FF"},
        {"first after last", true, {true, 100, 99, 8}, SumStatus::EmptyRange,
         "Lane CRC Table : empty range : 0x64 ~ 0x63"},
        {"last at the buffer end", true, {true, 0, size, 8}, SumStatus::BeyondBuffer,
         "Lane CRC Table : range beyond the buffer : 0x0 ~ 0xBB8"},
        {"pages beyond the buffer", true, {false, 2000, size + 4000, 2112}, SumStatus::BeyondBuffer,
         "Page CRC Table : range beyond the buffer : 0x7D0 ~ 0x1B58"},
        {"5 lanes", true, {true, 0, 511, 5}, SumStatus::BadArgument, "Lane CRC Table : no such table : 0x0 ~ 0x1FF"},
        {"0 lanes", true, {true, 0, 511, 0}, SumStatus::BadArgument, "Lane CRC Table : no such table : 0x0 ~ 0x1FF"},
        {"block size 0", true, {false, 0, 511, 0}, SumStatus::BadArgument,
         "Page CRC Table : no such table : 0x0 ~ 0x1FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.load) {  // the cases without a buffer come first
            ASSERT_NO_FATAL_FAILURE(Load(Random(size, 1)));
        }
        Table t(4, 7);
        SumStatus status = SumStatus::Ok;
        EXPECT_FALSE(Build(c.table, t, &status));
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(t.empty());
        EXPECT_EQ(LastLogLine(), c.line);
    }
}

// The pause follows every window; progress counts windows (operation 17). A
// run flag cleared during the walk ends it with FALSE and no table, even
// after the last window.
TEST_F(CrcTables, PausesProgressAndStop) {
    ASSERT_NO_FATAL_FAILURE(Load(Random(4 * W, 2)));
    for (bool lane : {true, false}) {
        SCOPED_TRACE(lane);
        std::vector<uint32_t> pauses;
        auto pause = [&pauses](uint32_t ms) { pauses.push_back(ms); };
        Table t;
        host.clear();
        const BOOL ok = lane ? tvbuf::CalcLaneCRCTable(buf, W + 10, 4 * W - 1, t, 8, &run, pause)
                             : tvbuf::CalcBlockCRCTable(buf, W + 10, 4 * W - 1, t, 4224, &run, pause);
        ASSERT_TRUE(ok);
        EXPECT_EQ(pauses, std::vector<uint32_t>(3, tvbuf::kTablePauseMs));
        const std::string op = " " + std::to_string(CC_CRC);
        EXPECT_EQ(Messages(), (std::vector<std::string>{"UM_PROGRESS_RANGE 4" + op, "UM_PROGRESS_POS 1" + op,
                                                         "UM_PROGRESS_POS 2" + op, "UM_PROGRESS_POS 3" + op,
                                                         "UM_PROGRESS_POS 4" + op, "UM_PROGRESS_POS 4" + op}));

        for (size_t stopAfter : {size_t{1}, size_t{3}}) {
            tvbuf::RunFlag flag{1};
            size_t windows = 0;
            auto stopping = [&](uint32_t) {
                if (++windows == stopAfter) flag = 0;
            };
            Table partial(2, 9);
            SumStatus status = SumStatus::Ok;
            const BOOL stopped =
                lane ? tvbuf::CalcLaneCRCTable(buf, W + 10, 4 * W - 1, partial, 8, &flag, stopping, &status)
                     : tvbuf::CalcBlockCRCTable(buf, W + 10, 4 * W - 1, partial, 4224, &flag, stopping, &status);
            EXPECT_FALSE(stopped) << stopAfter;
            EXPECT_EQ(status, SumStatus::Stopped);
            EXPECT_TRUE(partial.empty());
            EXPECT_EQ(windows, stopAfter);
        }
    }
}

// The tables over the images of the pack-index table that have them: the
// NAND pages of their page size, the lanes of pack index 42 (four) and of a
// plain device (eight).
TEST_F(CrcTables, PackFixturesAgreeWithCrcmod) {
    if (!HasCrcmod()) GTEST_SKIP() << kPython << " with crcmod (package python3-crcmod) is missing";
    std::vector<const tvtest::PackFixture*> rows;
    for (const auto& f : tvtest::PackFixtures())
        if (f.pageBytes || f.pack == 42 || f.pack == 1) rows.push_back(&f);
    ASSERT_GE(rows.size(), 5u);
    for (const tvtest::PackFixture* f : rows) {
        SCOPED_TRACE(f->name);
        const uint64_t last = f->image.size() - 1;
        const TableCase c = f->pageBytes ? TableCase{false, 0, last, f->pageBytes}
                                         : TableCase{true, 0, last, static_cast<uint32_t>(tvbuf::LanesOfPack(
                                                                        static_cast<uint16_t>(f->pack)))};
        ASSERT_NO_FATAL_FAILURE(Load(Bytes(f->image.begin(), f->image.end())));
        Table t;
        ASSERT_TRUE(Build(c, t));
        EXPECT_EQ(t, Crcmod(f->image, {c}).at(0));
    }
}

// A table built part by part holds the values of the whole table; parts that
// do not start a group or leave the table are refused.
TEST_F(CrcTables, PartsMatchTheWholeTable) {
    const uint64_t size = 2 * W + 3000;
    const Bytes image = Random(size, 17);
    ASSERT_NO_FATAL_FAILURE(Load(image));
    auto noPause = [](uint32_t) {};
    const std::vector<std::pair<TableCase, size_t>> cases = {
        {{true, 0, size - 1, 8}, 16},        // parts of two groups
        {{true, 100, size - 1, 4}, 8 * 4},   // a short last group in the last part
        {{false, 7, size - 1, 2112}, 5},     // a padded last page in the last part
        {{false, 0, 3 * 4224 - 1, 4224}, 2},
    };
    for (const auto& [c, part] : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " by " + std::to_string(c.arg) + ", parts of " + std::to_string(part));
        Table whole;
        ASSERT_TRUE(Build(c, whole));
        Table pieces;
        for (uint64_t entry = 0; entry < whole.size(); entry += part) {
            Table out(std::min<uint64_t>(part, whole.size() - entry), 0x5555);
            SumStatus status = SumStatus::NoBuffer;
            ASSERT_TRUE(c.lane ? tvbuf::CalcLaneCRCTablePart(buf, c.first, c.last, static_cast<int>(c.arg), entry,
                                                             out, &run, noPause, &status)
                               : tvbuf::CalcBlockCRCTablePart(buf, c.first, c.last, c.arg, entry, out, &run, noPause,
                                                              &status));
            EXPECT_EQ(status, SumStatus::Ok);
            pieces.insert(pieces.end(), out.begin(), out.end());
        }
        EXPECT_EQ(pieces, whole);
    }
    const uint64_t total = tvbuf::LaneCRCTableEntries(0, size - 1, 8);
    for (auto [entry, count] : {std::pair<uint64_t, size_t>{4, 8}, {0, 12}, {total - 8, 16}, {total, 8}, {0, 0}}) {
        SCOPED_TRACE(std::to_string(entry) + " + " + std::to_string(count));
        Table out(count);
        SumStatus status = SumStatus::Ok;
        EXPECT_FALSE(tvbuf::CalcLaneCRCTablePart(buf, 0, size - 1, 8, entry, out, &run, noPause, &status));
        EXPECT_EQ(status, SumStatus::BadArgument);
    }
    Table out(4);
    tvbuf::RunFlag stopped{0};
    SumStatus status = SumStatus::Ok;
    EXPECT_FALSE(tvbuf::CalcBlockCRCTablePart(buf, 0, size - 1, 2112, 0, out, &stopped, noPause, &status));
    EXPECT_EQ(status, SumStatus::Stopped);
}

}  // namespace
