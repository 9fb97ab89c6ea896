// The Tarvel-W buffer's storage: buffer files, windows and views, byte runs,
// CompareData, FlushAllBlocks, fill, search, swaps and the daily log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/images/image_headers.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/formats/vendor_header.h"
#include "tests/tvw_buffer/storage_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace tvwtest;
using tvbuf::kNotFound;

class TvwStorageTest : public TvwBufferTest {
protected:
    // Bytes of a file read past the buffer.
    static Bytes FileBytes(const std::string& path, uint64_t offset, size_t length) {
        Bytes v(length);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        if (fd < 0) return {};
        EXPECT_EQ(pread(fd, v.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
        close(fd);
        return v;
    }
};

// Switching units deletes the file of the unit left (none when no file was
// open) and creates the new one empty; the plain row deletes the per-unit
// files instead.
TEST_F(TvwStorageTest, SwitchingUnitsDeletesTheFileOfTheUnitLeft) {
    struct Case {
        Row row;
        int32_t from;  // -2: a buffer that never opened a file
        int32_t to;
        const char* name;                 // the new buffer file
        std::vector<const char*> gone;    // of the planted files
        std::vector<const char*> stayed;  // of the planted files
    } cases[] = {
        {Row::TarvelW, -2, -1, "Temp_tv.dat", {}, {"Temp0_tv.dat", "Temp1_tv.dat"}},
        {Row::TarvelW, -1, 0, "Temp0_tv.dat", {"Temp_tv.dat"}, {"Temp1_tv.dat"}},
        {Row::TarvelW, 0, 1, "Temp1_tv.dat", {"Temp0_tv.dat"}, {"Temp_tv.dat"}},
        {Row::TarvelW, 1, -1, "Temp_tv.dat", {"Temp1_tv.dat"}, {"Temp0_tv.dat"}},
        {Row::Plain, -1, 0, "Temp0_tv.dat", {"Temp1_tv.dat"}, {"Temp_tv.dat"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << NameOf(c.row) << " " << c.from << " -> " << c.to);
        auto b = std::make_unique<CMemoryMapFile>();
        b->SetModel(ModelOf(c.row));
        if (c.from != -2) {
            b->OpenBufferFile(c.from);
            ASSERT_EQ(b->CreateMapping(100), TRUE);
        }
        for (const char* name : {"Temp_tv.dat", "Temp0_tv.dat", "Temp1_tv.dat"})
            if (ModuleFile(name) != b->BufferFilePath()) tvtest::WriteFile(ModuleFile(name), "planted");

        b->OpenBufferFile(c.to);
        EXPECT_EQ(b->UnitIndex(), c.to);
        EXPECT_EQ(b->BufferFilePath(), ModuleFile(c.name));
        EXPECT_EQ(fs::file_size(ModuleFile(c.name)), 0u) << "created empty";
        EXPECT_FALSE(b->HasMapping());
        for (const char* name : c.gone) EXPECT_FALSE(fs::exists(ModuleFile(name))) << name;
        for (const char* name : c.stayed) EXPECT_TRUE(fs::exists(ModuleFile(name))) << name;

        // The current index, or one out of range, changes nothing.
        for (int32_t unit : {c.to, 2, -2}) {
            b->OpenBufferFile(unit);
            EXPECT_EQ(b->UnitIndex(), c.to);
            EXPECT_TRUE(fs::exists(ModuleFile(c.name)));
        }
        b.reset();
        EXPECT_FALSE(fs::exists(ModuleFile(c.name))) << "the destructor deletes the file in use";
        for (const char* name : {"Temp_tv.dat", "Temp0_tv.dat", "Temp1_tv.dat"}) fs::remove(ModuleFile(name));
    }
}

// Before a buffer file is opened every operation refuses without a message;
// CreateMapping alone reports, with the system's text.
TEST_F(TvwStorageTest, NothingWorksWithoutAFile) {
    CMemoryMapFile none;
    none.SetModel(TarvelWBufferModel());
    none.SetOwnerWindow(host.hwnd());
    uint8_t byte = 1;
    EXPECT_EQ(none.UnitIndex(), -2);
    EXPECT_EQ(none.MapBlock(0, ViewAccess::Read), 0u);
    EXPECT_EQ(none.MapBlockAt(0, ViewAccess::Read), 0u);
    EXPECT_EQ(none.MapFromStart(1, ViewAccess::Read), 0u);
    EXPECT_EQ(none.ReadData(0, &byte, 1), FALSE);
    EXPECT_EQ(none.WriteData(0, &byte, 1), FALSE);
    EXPECT_EQ(none.CompareData(0, 1, &byte), FALSE);
    EXPECT_EQ(none.FlushAllBlocks(), FALSE);
    EXPECT_EQ(tvbuf::FillBuffer(none, 0, &run), 0);
    EXPECT_EQ(tvbuf::FillRange(none, 0, 0, 0, &run), 0);
    EXPECT_EQ(tvbuf::FillRandom(none, &run), 0);
    EXPECT_EQ(tvbuf::SearchPattern(none, 0, &byte, 1, TRUE, &run), kNotFound);
    tvbuf::SwapBytes(none, &run);
    EXPECT_EQ(host.count(), 0u);

    EXPECT_EQ(none.CreateMapping(W), FALSE);
    const auto messages = host.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].msg, UM_MESSAGE_REQUEST);
    EXPECT_EQ(messages[0].wParam, WPARAM(MK_ERROR));
    EXPECT_FALSE(messages[0].text.empty());
}

TEST_F(TvwStorageTest, WindowsOfWholeAndPartSizes) {
    struct Case {
        uint64_t size;
        uint32_t lastWindow;
        uint32_t lastLength;
    } cases[] = {{3 * W, 2, static_cast<uint32_t>(W)}, {3 * W + 1, 3, 1}, {100, 0, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Make(c.size);
        EXPECT_EQ(buf.LastWindow(), c.lastWindow);
        EXPECT_EQ(buf.MapBlock(c.lastWindow, ViewAccess::Read), c.lastLength);
        EXPECT_EQ(buf.CurrentWindow(), c.lastWindow);
        EXPECT_EQ(buf.MapBlock(c.lastWindow + 1, ViewAccess::Read), 0u);
        EXPECT_EQ(buf.ViewBase(), nullptr) << "no view is left";
        EXPECT_EQ(buf.CurrentWindow(), UINT32_MAX);
        // The last byte's window, with the cursors rounded down.
        EXPECT_EQ(buf.MapBlockAt(c.size - 1, ViewAccess::Read), 1u);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(buf.WordCursor()), buf.ViewBase() + ((c.lastLength - 1) & ~1u));
        EXPECT_EQ(reinterpret_cast<uint8_t*>(buf.DwordCursor()), buf.ViewBase() + ((c.lastLength - 1) & ~3u));
        EXPECT_EQ(buf.MapBlockAt(c.size, ViewAccess::Read), 0u);
    }
}

// The view from the start belongs to no window in the Tarvel-W row; the
// next run is not disturbed by it.
TEST_F(TvwStorageTest, ViewFromTheStartBelongsToNoWindow) {
    for (Row row : {Row::TarvelW, Row::Plain}) {
        SCOPED_TRACE(NameOf(row));
        Make(2 * W + 9, row);
        Put(0, PatternRun(0, 2 * W + 9));
        ASSERT_EQ(buf.MapFromStart(W + 3, ViewAccess::Read), W + 3);
        EXPECT_EQ(std::memcmp(buf.ViewBase(), PatternRun(0, W + 3).data(), W + 3), 0);
        EXPECT_EQ(buf.CurrentWindow(), row == Row::TarvelW ? UINT32_MAX : 0u);
        EXPECT_EQ(buf.MappedBytes(), row == Row::TarvelW ? 0u : W + 3);
        EXPECT_EQ(Get(W - 2, 4), PatternRun(W - 2, 4));
        EXPECT_EQ(buf.MapFromStart(2 * W + 10, ViewAccess::Read), 0u) << "longer than the buffer";
    }
}

// The Tarvel-W buffer file follows a smaller size; the plain one keeps its
// bytes for a later larger size.
TEST_F(TvwStorageTest, SmallerSizeShrinksTheFile) {
    for (Row row : {Row::TarvelW, Row::Plain}) {
        SCOPED_TRACE(NameOf(row));
        Make(2 * W + 3, row);
        Put(0, PatternRun(0, 2 * W + 3));
        ASSERT_EQ(buf.CreateMapping(W + 1), TRUE);
        EXPECT_EQ(fs::file_size(buf.BufferFilePath()), row == Row::TarvelW ? W + 1 : 2 * W + 3);
        EXPECT_EQ(Get(0, W + 1), PatternRun(0, W + 1));
        ASSERT_EQ(buf.CreateMapping(2 * W + 3), TRUE);
        EXPECT_EQ(Get(0, W + 1), PatternRun(0, W + 1));
        EXPECT_EQ(Get(W + 1, W + 2), row == Row::TarvelW ? Bytes(W + 2, 0) : PatternRun(W + 1, W + 2));
        ASSERT_EQ(buf.CreateMapping(1), TRUE);  // the next case starts small
    }
}

// A new size clears the vendor, SMD and mass copies but keeps the mango
// copy and the image size.
TEST_F(TvwStorageTest, NewSizeKeepsOnlyTheMangoCopy) {
    Make(4096);
    tvbuf::VendorHeaderFields fields{};
    tvbuf::SetFieldText(fields, tvbuf::VendorField::Model, "TVW-1");
    const auto header = tvbuf::EncodeVendorHeader(fields);
    Put(0, Bytes(header.begin(), header.end()));
    ASSERT_EQ(buf.ReadVendorHeader(), TRUE);
    ASSERT_EQ(tvbuf::FieldText(buf.VendorFields(), tvbuf::VendorField::Model), "TVW-1");

    ASSERT_EQ(buf.CreateMapping(4096), TRUE);
    EXPECT_EQ(tvbuf::FieldText(buf.VendorFields(), tvbuf::VendorField::Model), "");

    Bytes mango(tvbuf::kMangoHeaderSize, 0);
    std::memcpy(mango.data(), "eMMCEFS", 7);
    Put(0, mango);
    ASSERT_EQ(buf.ReadMangoHeader(), TRUE);
    buf.SetImageSize(0x1234);
    ASSERT_EQ(buf.CreateMapping(8192), TRUE);
    EXPECT_EQ(std::string(buf.MangoHeaderCopy().Tag), "eMMCEFS");
    EXPECT_EQ(buf.ImageSize(), 0x1234u);
}

// Runs cut at the buffer end copy what fits; the Tarvel-W row reports the
// cut with FALSE and a log line, the plain row lets it pass.
TEST_F(TvwStorageTest, RunsCutAtTheEndAreReported) {
    const uint64_t size = 2 * W + 7;
    struct Case {
        uint64_t offset, length;
        uint64_t copied;  // bytes that go across
        BOOL plain, tarvelW;
    } cases[] = {
        {W - 5, 12, 12, TRUE, TRUE},        // across a window boundary, inside
        {size - 3, 10, 3, TRUE, FALSE},     // cut at the end
        {size, 4, 0, TRUE, FALSE},          // at the end: nothing fits
        {size + 1, 4, 0, FALSE, FALSE},     // beyond the end
        {0, 0, 0, FALSE, FALSE},            // nothing asked
    };
    for (Row row : {Row::Plain, Row::TarvelW}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << NameOf(row) << " at " << c.offset << " length " << c.length);
            Make(size, row);
            Put(0, Bytes(size, 0x11));
            fs::remove(TodaysLogPath());
            const BOOL expected = row == Row::Plain ? c.plain : c.tarvelW;

            const Bytes in = PatternRun(c.offset, c.length);
            EXPECT_EQ(buf.WriteData(c.offset, in.data(), c.length), expected);
            Bytes out(c.length, 0xEE);
            EXPECT_EQ(buf.ReadData(c.offset, out.data(), c.length), expected);
            for (uint64_t i = 0; i < c.length; ++i)
                ASSERT_EQ(out[i], i < c.copied ? in[i] : 0xEE) << i;
            if (c.copied) {
                EXPECT_EQ(Get(c.offset, c.copied), Bytes(in.begin(), in.begin() + c.copied));
            }

            const std::string log = TodaysLog();
            const bool reported = row == Row::TarvelW && c.plain && !c.tarvelW;
            EXPECT_EQ(log.find("WriteData: ") != std::string::npos, reported) << log;
            EXPECT_EQ(log.find("ReadData: ") != std::string::npos, reported) << log;
            if (reported) {
                EXPECT_NE(log.find("run past the buffer end"), std::string::npos) << log;
            }
        }
    }
}

TEST_F(TvwStorageTest, CompareDataMatchesOnlyWholeRunsInTheBuffer) {
    const uint64_t size = 3 * CMemoryMapFile::kBlockSize + 11;
    Make(size);
    Put(0, PatternRun(0, size));
    const uint64_t big = CMemoryMapFile::kBlockSize + 3;
    auto differing = [](Bytes b, size_t at) {
        b[at] ^= 0x40;
        return b;
    };
    struct Case {
        const char* what;
        uint64_t offset;
        Bytes pattern;
        BOOL result;
    } cases[] = {
        {"across a window boundary", W - 4, PatternRun(W - 4, 8), TRUE},
        {"a single byte", 17, PatternRun(17, 1), TRUE},
        {"the last bytes", size - 5, PatternRun(size - 5, 5), TRUE},
        {"longer than one block", 100, PatternRun(100, big), TRUE},
        {"one byte differs", W - 4, differing(PatternRun(W - 4, 8), 5), FALSE},
        {"the last byte of a long run differs", 100, differing(PatternRun(100, big), big - 1), FALSE},
        {"past the end", size - 5, PatternRun(size - 5, 6), FALSE},
        {"at the end", size, Bytes{1}, FALSE},
        {"no bytes", 0, Bytes{}, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(buf.CompareData(c.offset, static_cast<uint32_t>(c.pattern.size()),
                                  c.pattern.empty() ? nullptr : c.pattern.data()),
                  c.result);
    }
    const uint8_t one = PatternByte(0);
    EXPECT_EQ(buf.CompareData(0, 1, nullptr), FALSE);
    ASSERT_EQ(buf.CompareData(0, 1, &one), TRUE);
    buf.CloseMapping();
    EXPECT_EQ(buf.CompareData(0, 1, &one), FALSE) << "no mapping";
}

TEST_F(TvwStorageTest, FlushAllBlocksWritesBackAndLeavesNoView) {
    Make(3 * W + 1);
    const uint8_t mid = 0x5C, tail = 0xA7, second = 0x3D;
    ASSERT_EQ(buf.WriteData(2 * W + 5, &mid, 1), TRUE);
    ASSERT_EQ(buf.WriteData(3 * W, &tail, 1), TRUE);
    ASSERT_EQ(buf.WriteData(W + 9, &second, 1), TRUE);
    ASSERT_GT(buf.MapBlock(1, ViewAccess::Read), 0u);

    EXPECT_EQ(buf.FlushAllBlocks(), TRUE);
    EXPECT_EQ(buf.ViewBase(), nullptr);
    EXPECT_EQ(buf.ByteCursor(), nullptr);
    EXPECT_EQ(buf.CurrentWindow(), UINT32_MAX);
    EXPECT_EQ(buf.MappedBytes(), 0u);
    EXPECT_EQ(FileBytes(buf.BufferFilePath(), 2 * W + 5, 1)[0], 0x5C);
    EXPECT_EQ(FileBytes(buf.BufferFilePath(), W + 9, 1)[0], 0x3D);
    EXPECT_EQ(FileBytes(buf.BufferFilePath(), 3 * W, 1)[0], 0xA7);

    buf.CloseMapping();
    EXPECT_EQ(buf.FlushAllBlocks(), FALSE) << "no mapping";
    CMemoryMapFile none;
    EXPECT_EQ(none.FlushAllBlocks(), FALSE) << "no file";
}

// Fill ranges count the windows walked: a one-window buffer gets range 1.
TEST_F(TvwStorageTest, FillProgressCountsWindows) {
    struct Case {
        Row row;
        uint32_t windows;
        uint64_t range;
        std::vector<WPARAM> positions;
    };
    std::vector<Case> cases = {
        {Row::Plain, 1, 0, {1, 0}},
        {Row::TarvelW, 1, 1, {1, 1}},
        {Row::TarvelW, 3, 3, {1, 2, 3, 3}},
        {Row::TarvelW, 101, 101, {}},
    };
    for (WPARAM i = 10; i <= 100; i += 10) cases.back().positions.push_back(i);
    cases.back().positions.push_back(101);

    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << NameOf(c.row) << " " << c.windows);
        Make(c.windows * W, c.row);
        EXPECT_EQ(tvbuf::FillBuffer(buf, 0xC3, &run), 1);
        EXPECT_EQ(Progress(CC_CLEAR_BUFFER), Expected(c.range, c.positions));
        EXPECT_EQ(Get(c.windows * W - 2, 2), Bytes(2, 0xC3));
        host.clear();
        EXPECT_EQ(tvbuf::FillRandom(buf, &run), 1);
        EXPECT_EQ(Progress(CC_CLEAR_BUFFER), Expected(c.range, c.positions)) << "random fill";
        host.clear();
    }
}

// A single byte is a range the Tarvel-W row fills; its progress counts the
// windows the range touches.
TEST_F(TvwStorageTest, FillRangeBoundsAndProgress) {
    const uint64_t size = 3 * W + 5;
    struct Case {
        Row row;
        uint64_t first, last;
        int32_t result;
        Progressions progress;
    } cases[] = {
        {Row::TarvelW, 10, 10, 1, Expected(1, {0, 1})},
        {Row::Plain, 10, 10, 0, {}},
        {Row::TarvelW, size - 1, size - 1, 1, Expected(1, {0, 1})},
        {Row::TarvelW, 20, 10, 0, {}},
        {Row::TarvelW, 0, size, 0, {}},
        {Row::TarvelW, W - 1, W, 1, Expected(2, {0, 1, 2})},
        {Row::Plain, W - 1, W, 1, Expected(1, {0, 1, 1})},
        {Row::TarvelW, 5, size - 1, 1, Expected(4, {0, 1, 2, 3, 4})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << NameOf(c.row) << " " << c.first << ".." << c.last);
        Make(size, c.row);
        Put(0, Bytes(size, 0x11));
        EXPECT_EQ(tvbuf::FillRange(buf, c.first, c.last, 0xE5, &run), c.result);
        EXPECT_EQ(Progress(CC_CLEAR_BUFFER), c.progress);
        const Bytes all = Get(0, size);
        for (uint64_t a = 0; a < size; ++a)
            ASSERT_EQ(all[a], c.result && a >= c.first && a <= c.last ? 0xE5 : 0x11) << a;
    }
}

TEST_F(TvwStorageTest, SearchPatternBoundsAndRanges) {
    const uint64_t size = 3 * W + 20;
    Make(size);
    Bytes pattern16 = PatternRun(0, 16);
    for (auto& b : pattern16) b ^= 0x80;  // not found by chance in the pattern
    Put(W - 7, pattern16);
    // The buffer holds the 17-byte pattern too (its bytes after pattern16 are 0).
    Bytes pattern17 = pattern16;
    pattern17.push_back(0);

    // 1 to 16 bytes; a longer pattern is refused without a message.
    EXPECT_EQ(tvbuf::SearchPattern(buf, 0, pattern17.data(), 17, TRUE, &run), kNotFound);
    EXPECT_EQ(host.count(), 0u);
    EXPECT_EQ(tvbuf::SearchPattern(buf, 0, pattern16.data(), 16, TRUE, &run), W - 7) << "across a boundary";
    EXPECT_EQ(tvbuf::SearchPattern(buf, size - 1, pattern16.data(), 16, FALSE, &run), W - 7);
    // Backward from address 0 looks at byte 0 only.
    const uint8_t zero[2] = {0, 0};
    EXPECT_EQ(tvbuf::SearchPattern(buf, 0, zero, 1, FALSE, &run), 0u);
    EXPECT_EQ(tvbuf::SearchPattern(buf, 0, zero, 2, FALSE, &run), kNotFound);
    EXPECT_EQ(tvbuf::SearchPattern(buf, size, zero, 1, TRUE, &run), kNotFound);

    // Ranges in windows rounded up, in bytes for a buffer of one window; a
    // position each time a whole number of windows is left from the next
    // address to the end, so a forward search reaches its range.
    struct Case {
        Row row;
        uint64_t size, start;
        Progressions progress;
    } cases[] = {
        {Row::TarvelW, size, size - 10, Expected(1, {1, 1})},
        {Row::Plain, size, size - 10, Expected(0, {0})},
        {Row::TarvelW, size, size - W - 10, Expected(2, {1, 2, 2})},
        {Row::Plain, size, size - W - 10, Expected(2, {1, 2})},
        {Row::TarvelW, 5, 1, Expected(4, {1, 2, 3, 4, 4})},
    };
    const uint8_t absent[2] = {0xFA, 0xCE};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << NameOf(c.row) << " " << c.size << " from " << c.start);
        Make(c.size, c.row);
        EXPECT_EQ(tvbuf::SearchPattern(buf, c.start, absent, 2, TRUE, &run), kNotFound);
        EXPECT_EQ(Progress(CC_SEARCH), c.progress);
    }
}

TEST_F(TvwStorageTest, SwapsOfWholeUnits) {
    using Swap = int32_t (*)(CMemoryMapFile&, const tvbuf::RunFlag*);
    struct Case {
        const char* name;
        Swap swap;
        Bytes tail;  // the last 9 bytes after the swap
    } cases[] = {
        {"nibbles", tvbuf::SwapNibbles, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90}},
        {"bytes", tvbuf::SwapBytes, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07, 0x09}},
        {"words", tvbuf::SwapWords, {0x03, 0x04, 0x01, 0x02, 0x07, 0x08, 0x05, 0x06, 0x09}},
        {"dwords", tvbuf::SwapDwords, {0x05, 0x06, 0x07, 0x08, 0x01, 0x02, 0x03, 0x04, 0x09}},
    };
    const uint64_t size = W + 9;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(size);
        Put(W, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
        c.swap(buf, &run);
        EXPECT_EQ(Get(W, 9), c.tail);
        EXPECT_EQ(Progress(CC_SWAP), Expected(2, {1, 2, 2}));
    }
}

// Windows of another file, as the file readers and the download walk them.
TEST_F(TvwStorageTest, ViewsOfAnotherFileByWindow) {
    const uint64_t size = W + 10;
    const Bytes bytes = PatternRun(0, size);
    const std::string path = env.Path("other.bin");
    tvtest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        uint64_t offset;
        uint32_t length;  // 0: no view
    } cases[] = {{0, static_cast<uint32_t>(W)}, {W - 1, 1}, {W + 4, 6}, {size, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        uint32_t length = 99;
        uint8_t* p = CMemoryMapFile::MapViewAt(fd, size, c.offset, length, ViewAccess::Read);
        EXPECT_EQ(length, c.length);
        if (c.length == 0) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Bytes(p, p + length), PatternRun(c.offset, length));
        EXPECT_EQ(CMemoryMapFile::UnmapFileWindow(p), TRUE);
    }
    close(fd);
}

// "HH:MM:SS", a tab, the text and a line end in Log/YYYYMMDD.txt beside the
// module; the folder is made when missing; a text is cut at 1,023 characters.
TEST_F(TvwStorageTest, DailyLogLines) {
    ASSERT_FALSE(fs::exists(env.moduleDir() + "/Log"));
    CMemoryMapFile::WriteLog("Checksum : %04X", 0x1A2B);
    CMemoryMapFile::WriteLog("%s", std::string(1500, 'x').c_str());
    const std::string text = TodaysLog();

    auto timed = [](const std::string& line, const std::string& rest) {
        if (line.size() != 9 + rest.size() || line.compare(9, std::string::npos, rest) != 0 || line[2] != ':' ||
            line[5] != ':' || line[8] != '\t')
            return false;
        for (int i : {0, 1, 3, 4, 6, 7})
            if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
        return true;
    };
    const size_t eol = text.find('\n');
    ASSERT_NE(eol, std::string::npos) << text;
    EXPECT_TRUE(timed(text.substr(0, eol), "Checksum : 1A2B")) << text;
    ASSERT_EQ(text.back(), '\n');
    EXPECT_TRUE(timed(text.substr(eol + 1, text.size() - eol - 2), std::string(1023, 'x')));

    // A log that cannot be opened is skipped without a word.
    fs::remove_all(env.moduleDir() + "/Log");
    tvtest::WriteFile(env.moduleDir() + "/Log", "not a folder");
    CMemoryMapFile::WriteLog("lost");
    EXPECT_EQ(tvtest::ReadFile(env.moduleDir() + "/Log"), "not a folder");
}

}  // namespace
