/*
 * Checks reading 256-byte pages from a buffer, changing single bytes in it, and the arithmetic
 * that turns a buffer size into scroll bar positions. The buffer tests write bytes computed from
 * their address, read them back through the page functions and compare with the same formula, so a
 * byte fetched from a wrong address shows up. They share the fixture's buffer, which has to be
 * made with Make or MakeSparse before Put. The LineScroll tests need no buffer: they work from a
 * size alone and so can go up to UINT64_MAX.
 */
#include "control/buffer/storage/buffer_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "tests/buffer/buffer_fixture.h"

namespace {

using tvbuf::BufferPage;
using tvbuf::FetchPage;
using tvbuf::LineScroll;

constexpr uint64_t W = tvbuf::kWindowSize;
constexpr uint64_t GiB = uint64_t{1} << 30;

// The first term repeats after 256 bytes, so the second shifts the values from one 64 KiB stretch
// to the next: Pattern(0) and Pattern(256) are both 1, but Pattern(65536) is 14.
uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>(i * 7 + (i >> 16) * 13 + 1); }

class BufferPageTest : public tvtest::OwnedBufferTest {
protected:
    // The hook belongs to the class, not to `buf`, so it would outlast the test that set it; an
    // empty one is put back here.
    void TearDown() override { CMemoryMapFile::SetReserveHookForTest({}); }
    // A buffer whose file only grows (no space reserved), for sizes above 4 GiB.
    void MakeSparse(uint64_t size) {
        // Has to be set before Make, which creates the mapping. The hook returns 0 without
        // reserving anything.
        CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return 0; });
        Make(size);
    }
    // Writes the pattern over [from, to).
    void Put(uint64_t from, uint64_t to) {
        std::vector<uint8_t> v(to - from);
        for (uint64_t i = from; i < to; ++i) v[i - from] = Pattern(i);
        ASSERT_TRUE(buf.WriteData(from, v.data(), v.size()));
    }
    // The page bytes from `inBuffer` on must be zero. A failed byte comparison leaves this helper
    // early, but the calling test still goes on to its next case.
    void ExpectPage(const BufferPage& page, uint64_t address, uint32_t inBuffer) {
        EXPECT_EQ(page.inBuffer, inBuffer) << address;
        EXPECT_EQ(page.read, inBuffer) << address;
        for (uint32_t i = 0; i < tvbuf::kPageBytes; ++i) {
            const uint8_t expected = i < inBuffer ? Pattern(address + i) : 0;
            ASSERT_EQ(page.bytes[i], expected) << address << " + " << i;
        }
        EXPECT_EQ(buf.ViewBase(), nullptr) << "every view is unmapped";
    }
};

// Pages inside a window, across a window end, across and at the buffer end.
TEST_F(BufferPageTest, PagesReadThroughAtMostTwoWindows) {
    // The counts below are size - address, capped at 256: an address of 2 * W - 16 leaves 116
    // bytes.
    const uint64_t size = 2 * W + 100;
    Make(size);
    Put(0, size);
    struct Case {
        uint64_t address;
        uint32_t inBuffer;
    } cases[] = {
        {0, 256},
        {W - 256, 256},          // ends at the window end
        {W - 16 * 5, 256},       // 80 bytes in one window, 176 in the next
        {2 * W - 16, 116},       // crosses into the short last window and the buffer end
        {2 * W + 96, 4},         // the last line holds four bytes
        {2 * W + 112, 0},        // beyond the end
        {uint64_t{1} << 40, 0},  // far beyond
    };
    for (const Case& c : cases) ExpectPage(FetchPage(buf, c.address), c.address, c.inBuffer);
}

TEST_F(BufferPageTest, TypedByteChangesThatByteOnly) {
    const uint64_t size = W + 20;
    Make(size);
    Put(0, size);
    struct Case {
        uint64_t address;
        bool written;
    } cases[] = {{0, true}, {W - 1, true}, {W, true}, {size - 1, true}, {size, false}, {size + 5000, false}};
    for (const Case& c : cases) {
        // XOR with 0xA5 changes whatever byte was there, so an edit that wrote nothing is noticed.
        std::optional<uint8_t> r = tvbuf::EditByte(buf, c.address, [](uint8_t old) { return old ^ 0xA5; });
        EXPECT_EQ(r.has_value(), c.written) << c.address;
        if (r) {
            EXPECT_EQ(*r, Pattern(c.address) ^ 0xA5);
            EXPECT_EQ(Get(c.address, 1)[0], *r);
            // Restoring the byte lets the comparison after the loop expect the plain pattern and
            // so catch a write to a neighbour.
            ASSERT_TRUE(tvbuf::WriteByte(buf, c.address, Pattern(c.address)));  // back
        }
        EXPECT_EQ(buf.ViewBase(), nullptr);
    }
    std::vector<uint8_t> all = Get(0, size);
    for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(all[i], Pattern(i)) << i;
    struct stat st {};
    ASSERT_EQ(fstat(buf.FileDescriptor(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size) << "nothing written beyond the buffer";
}

TEST_F(BufferPageTest, PagesAndBytesAboveFourGiB) {
    const uint64_t size = 5 * GiB + 100;
    MakeSparse(size);
    const uint64_t fourGiB = 4 * GiB;
    // An address cut to 32 bits would turn 4 GiB into 0, far from the bytes written here.
    Put(fourGiB - 200, fourGiB + 300);
    Put(size - 300, size);
    ExpectPage(FetchPage(buf, fourGiB - 128), fourGiB - 128, 256);
    ExpectPage(FetchPage(buf, size - 100 + 96 - 256), size - 100 + 96 - 256, 256);
    // size - 1 is 5 GiB + 99; rounded down to a multiple of 16 it is 5 GiB + 96, which leaves four
    // bytes.
    const uint64_t lastLine = (size - 1) / 16 * 16;
    ExpectPage(FetchPage(buf, lastLine), lastLine, 4);

    EXPECT_TRUE(tvbuf::WriteByte(buf, size - 1, 0x5A));
    EXPECT_TRUE(tvbuf::WriteByte(buf, fourGiB, 0xC3));
    EXPECT_FALSE(tvbuf::WriteByte(buf, size, 0x11));
    EXPECT_EQ(Get(size - 2, 2), (std::vector<uint8_t>{Pattern(size - 2), 0x5A}));
    EXPECT_EQ(Get(fourGiB - 1, 3), (std::vector<uint8_t>{Pattern(fourGiB - 1), 0xC3, Pattern(fourGiB + 1)}));
}

TEST(LineScroll, RangeByBufferSize) {
    const uint64_t intMax = static_cast<uint64_t>(INT_MAX);
    // Lines are size / 16 rounded up, and topMax is lines - 15, or 0 for fewer lines: 100 bytes
    // give 7 and 0, 256 bytes give 16 and 1. Scaling starts once topMax no longer fits an int. For
    // UINT64_MAX, adding 15 before dividing would overflow.
    struct Case {
        uint64_t size;
        uint64_t lines, topMax;
        bool scaled;
    } cases[] = {
        {100, 7, 0, false},
        {256, 16, 1, false},                              // the last page ends with one empty line
        {0x800000000, 0x80000000, 0x80000000 - 15, false},  // 32 GiB: a bar position is still a line
        {0x800000001, 0x80000001, 0x80000001 - 15, false},
        {(intMax + 15) * 16, intMax + 15, intMax, false},
        {(intMax + 15) * 16 + 1, intMax + 16, intMax + 1, true},
        {64 * GiB, 4 * GiB, 4 * GiB - 15, true},
        {UINT64_MAX, (UINT64_MAX >> 4) + 1, (UINT64_MAX >> 4) + 1 - 15, true},
    };
    for (const Case& c : cases) {
        LineScroll s(c.size);
        EXPECT_EQ(s.Lines(), c.lines) << c.size;
        EXPECT_EQ(s.TopMax(), c.topMax) << c.size;
        EXPECT_EQ(s.Scaled(), c.scaled) << c.size;
        EXPECT_EQ(s.BarPage(), 16);
        EXPECT_EQ(s.BarMaximum(), c.scaled ? LineScroll::kScaledMaximum : static_cast<int>(c.topMax)) << c.size;
        // Both ends of the bar are both ends of the buffer.
        EXPECT_EQ(s.LineOf(0), 0u);
        EXPECT_EQ(s.LineOf(s.BarMaximum()), c.topMax) << c.size;
        EXPECT_EQ(s.PositionOf(c.topMax), s.BarMaximum()) << c.size;
        EXPECT_EQ(s.PositionOf(UINT64_MAX), s.BarMaximum()) << c.size;
        // Steps reach every line and stop at both ends.
        EXPECT_EQ(s.Step(0, -1), 0u);
        EXPECT_EQ(s.Step(0, -16), 0u);
        EXPECT_EQ(s.Step(c.topMax, 1), c.topMax);
        EXPECT_EQ(s.Step(c.topMax, 16), c.topMax);
        if (c.topMax > 20) {
            EXPECT_EQ(s.Step(c.topMax - 1, 1), c.topMax);
            EXPECT_EQ(s.Step(c.topMax, -1), c.topMax - 1);
            EXPECT_EQ(s.Step(5, -16), 0u);
            EXPECT_EQ(s.Step(c.topMax - 5, 16), c.topMax);
        }
        // INT64_MIN has no positive counterpart in int64_t, so a step that negates its argument
        // would go wrong here.
        EXPECT_EQ(s.Step(0, INT64_MIN), 0u);
        EXPECT_EQ(s.Step(0, INT64_MAX), c.topMax);
    }
}

TEST(LineScroll, ScaledPositionsFollowTheLines) {
    LineScroll s(64 * GiB);
    uint64_t before = 0;
    for (int p : {1, 1000, LineScroll::kScaledMaximum / 2, LineScroll::kScaledMaximum - 1}) {
        const uint64_t line = s.LineOf(p);
        EXPECT_GT(line, before) << p;
        EXPECT_EQ(s.PositionOf(line), p) << "a line shows its position again";
        before = line;
    }
    // TopMax is 4294967281, an odd number; its half is rounded up to 2147483641.
    EXPECT_EQ(s.LineOf(LineScroll::kScaledMaximum / 2), (s.TopMax() + 1) / 2);
}

}  // namespace
