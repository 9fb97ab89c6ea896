/*
 * Runs CMemoryMapFile on real files and compares three routes to the same bytes: runs (WriteData,
 * ReadData, FillData), read-only views (MapBlock, MapBlockAt, MapFromStart) and the file read
 * directly. Many tests take an opened and mapped buffer from Make, write a pattern that depends on
 * the offset and read it back by another route. The order is OpenBufferFile, then CreateMapping,
 * then runs or views, and a run drops the current view. The reserve hook is static, so it outlives
 * a buffer and TearDown clears it.
 */
#include "control/buffer/storage/memory_map_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/base/messages.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace {

// The window size the expectations are worked out from; WindowsOfWholeAndPartSizes compares
// WindowSize() with the same number.
constexpr uint64_t W = 65536;

// Byte i of the test pattern.
uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>(i * 7 + (i >> 16) * 13 + 1); }

// Takes absolute buffer offsets, so a run can be compared with any view or file range without
// shifting. Pattern adds 13 for each 64 KiB window: offset 0 gives 1 and offset 65536 gives 14, so
// bytes taken from the same place in the neighbouring window do not match.
std::vector<uint8_t> PatternRun(uint64_t start, uint64_t length) {
    std::vector<uint8_t> v(length);
    for (uint64_t i = 0; i < length; ++i) v[i] = Pattern(start + i);
    return v;
}

// Bytes of a file at a 64-bit offset, read past any mapping.
std::vector<uint8_t> FileBytes(const std::string& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> v(length);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return {};
    // pread takes the offset with the call and leaves no file position to manage. A short read
    // fails the length check, but the vector still comes back with zeros behind the bytes read.
    ssize_t n = pread(fd, v.data(), length, static_cast<off_t>(offset));
    close(fd);
    EXPECT_EQ(n, static_cast<ssize_t>(length));
    return v;
}

uint64_t FileSize(const std::string& path) { return fs::file_size(path); }

class BufferTest : public tvtest::IsolatedTest {
protected:
    // Opens the file without a unit number and maps it. The checks are EXPECT because ASSERT needs
    // a function that returns void; after a failure the caller still gets the object, and its own
    // checks then fail as well.
    std::unique_ptr<CMemoryMapFile> Make(uint64_t size) {
        auto b = std::make_unique<CMemoryMapFile>();
        b->OpenBufferFile(-1);
        EXPECT_TRUE(b->HasFile());
        EXPECT_EQ(b->CreateMapping(size), TRUE);
        return b;
    }
    std::string ModuleFile(const std::string& name) const { return env.moduleDir() + "/" + name; }

    // The hook belongs to the class, not to one buffer. Left set, it would change how the next
    // test in this process reserves its file, also when a test ends early at an ASSERT.
    void TearDown() override { CMemoryMapFile::SetReserveHookForTest({}); }
};

TEST_F(BufferTest, WindowsOfWholeAndPartSizes) {
    struct Case {
        uint64_t size;
        uint32_t lastWindow;
        uint32_t lastLength;
    };
    // The sizes sit on both sides of a window edge. A whole multiple has no empty window at its
    // end: 3 * W ends in window 2 with W bytes, while 3 * W + 1 needs window 3 for a single byte.
    for (Case c : {Case{1, 0, 1}, Case{W - 1, 0, W - 1}, Case{W, 0, W}, Case{W + 1, 1, 1}, Case{3 * W, 2, W},
                   Case{3 * W + 1, 3, 1}}) {
        SCOPED_TRACE(c.size);
        auto b = Make(c.size);
        EXPECT_EQ(b->WindowSize(), 65536u);
        EXPECT_EQ(b->BufferSize(), c.size);
        EXPECT_EQ(b->LastWindow(), c.lastWindow);
        if (c.lastWindow > 0) {
            EXPECT_EQ(b->MapBlock(c.lastWindow - 1, ViewAccess::Read), W);
        }
        EXPECT_EQ(b->MapBlock(c.lastWindow, ViewAccess::Read), c.lastLength);
        EXPECT_EQ(b->CurrentWindow(), c.lastWindow);
        EXPECT_EQ(b->MappedBytes(), c.lastLength);
        ASSERT_NE(b->ViewBase(), nullptr);
        // The last byte of the buffer, written, is the last byte of the view.
        const uint8_t last = 0x5A;
        ASSERT_EQ(b->WriteData(c.size - 1, &last, 1), TRUE);
        // Mapped once more because the write dropped the view that was in place.
        ASSERT_EQ(b->MapBlock(c.lastWindow, ViewAccess::Read), c.lastLength);
        EXPECT_EQ(b->ViewBase()[c.lastLength - 1], 0x5A);
        EXPECT_EQ(b->UnmapBlock(FALSE), TRUE);
        EXPECT_EQ(FileBytes(b->BufferFilePath(), c.size - 1, 1)[0], 0x5A);

        // A window past the last one is refused with 0, and the failed call also takes away the
        // view state. That is why the cursors are null, the window number is UINT32_MAX and the
        // unmap that follows has nothing to release.
        EXPECT_EQ(b->MapBlock(c.lastWindow + 1, ViewAccess::Read), 0u);
        EXPECT_EQ(b->ViewBase(), nullptr);
        EXPECT_EQ(b->ByteCursor(), nullptr);
        EXPECT_EQ(b->CurrentWindow(), UINT32_MAX);
        EXPECT_EQ(b->UnmapBlock(FALSE), FALSE);  // nothing mapped
    }
}

TEST_F(BufferTest, MapBlockAtAimsTheCursors) {
    const uint64_t size = 2 * W + 10;
    auto b = Make(size);
    auto all = PatternRun(0, size);
    ASSERT_EQ(b->WriteData(0, all.data(), size), TRUE);

    struct Case {
        uint64_t offset;
        uint32_t available;
        uint32_t word;   // offset of WordCursor in the view
        uint32_t dword;  // offset of DwordCursor in the view
    };
    // The word and dword cursors are rounded down to their own alignment inside the view. Offset W
    // - 1 gives W - 2 and W - 4; W + 5 is byte 5 of its window and gives 4 for both. The offset 2
    // * W + 10 equals the size, so nothing is mapped there or beyond.
    for (Case c : {Case{0, W, 0, 0}, Case{W - 1, 1, W - 2, W - 4}, Case{W + 5, W - 5, 4, 4},
                   Case{2 * W + 9, 1, 8, 8}, Case{2 * W + 10, 0, 0, 0}, Case{3 * W, 0, 0, 0}}) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(b->MapBlockAt(c.offset, ViewAccess::Read), c.available);
        if (c.available == 0) {
            EXPECT_EQ(b->ViewBase(), nullptr);
            EXPECT_EQ(b->DwordCursor(), nullptr);
            continue;
        }
        uint8_t* base = b->ViewBase();
        EXPECT_EQ(b->MappedBytes(), c.available);
        EXPECT_EQ(b->ByteCursor(), base + c.offset % W);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(b->WordCursor()), base + c.word);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(b->DwordCursor()), base + c.dword);
        EXPECT_EQ(*b->ByteCursor(), Pattern(c.offset));
        b->UnmapBlock(FALSE);
    }
}

TEST_F(BufferTest, ByteRunsAreClippedAtTheBufferEnd) {
    constexpr uint8_t kUntouched = 0xEE;
    struct Case {
        const char* name;
        uint64_t size;
        int64_t fromEnd;  // offset = size + fromEnd
        uint64_t length;
        bool nullData;
        BOOL result;
        uint64_t copied;
    };
    // A run that starts inside the buffer is cut and still succeeds: offset size - 3 with length
    // 10 moves 3 bytes. Starting exactly at the end succeeds with nothing moved, one byte further
    // fails, and so do a zero length and a null pointer.
    for (Case c : {Case{"tail", W + 100, -3, 10, false, TRUE, 3},
                   Case{"tail, whole windows", 2 * W, -3, 10, false, TRUE, 3},
                   Case{"past the end", W + 100, 1, 10, false, FALSE, 0},
                   Case{"at the end", W + 100, 0, 10, false, TRUE, 0},
                   Case{"at the end, whole windows", 2 * W, 0, 10, false, TRUE, 0},
                   Case{"zero length", W + 100, -50, 0, false, FALSE, 0},
                   Case{"null data", W + 100, -50, 10, true, FALSE, 0}}) {
        SCOPED_TRACE(c.name);
        auto b = Make(c.size);
        auto all = PatternRun(0, c.size);
        ASSERT_EQ(b->WriteData(0, all.data(), c.size), TRUE);
        // The negative fromEnd is converted to unsigned and the sum wraps around, which gives size
        // - 3 for -3.
        const uint64_t offset = c.size + c.fromEnd;

        // 16 bytes for a run of at most 10, so bytes written behind the request would show as well
        // as bytes past the clipped part.
        std::vector<uint8_t> out(16, kUntouched);
        EXPECT_EQ(b->ReadData(offset, c.nullData ? nullptr : out.data(), c.length), c.result);
        for (uint64_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i], i < c.copied ? Pattern(offset + i) : kUntouched) << "byte " << i;

        std::vector<uint8_t> in(16, 0xA5);
        EXPECT_EQ(b->WriteData(offset, c.nullData ? nullptr : in.data(), c.length), c.result);
        // Clipping must hold for the file too: a write over the end may not make it longer.
        EXPECT_EQ(FileSize(b->BufferFilePath()), c.size);
        auto tail = FileBytes(b->BufferFilePath(), c.size - 3, 3);
        for (uint64_t i = 0; i < 3; ++i) {
            uint64_t at = c.size - 3 + i;
            // Bytes inside the clipped run must be the new 0xA5, the others the old pattern. In
            // the tail rows all three change; in the refused and empty rows none does.
            EXPECT_EQ(tail[i], at >= offset && at < offset + c.copied ? 0xA5 : Pattern(at)) << "offset " << at;
        }
        EXPECT_EQ(b->ViewBase(), nullptr);  // no view outlives a run
    }
}

TEST_F(BufferTest, RunsCrossWindowBoundaries) {
    struct Case {
        uint64_t offset;
        uint64_t length;
    };
    const uint64_t size = 4 * W + 17;
    // The first run puts 50 bytes on each side of an edge. The second takes 7 bytes of window 0,
    // the whole of windows 1 and 2, and 13 bytes of window 3. The last one ends at 4 * W + 17,
    // exactly the buffer size, so it has no neighbour behind it to check.
    for (Case c : {Case{W - 50, 100}, Case{W - 7, 2 * W + 20}, Case{0, size}, Case{3 * W + 1, W + 16}}) {
        SCOPED_TRACE(c.offset);
        auto b = Make(size);
        auto run = PatternRun(c.offset, c.length);
        ASSERT_EQ(b->WriteData(c.offset, run.data(), c.length), TRUE);
        // Bytes land at their own offsets in the file, neighbours stay zero.
        EXPECT_EQ(FileBytes(b->BufferFilePath(), c.offset, c.length), run);
        if (c.offset > 0) {
            EXPECT_EQ(FileBytes(b->BufferFilePath(), c.offset - 1, 1)[0], 0);
        }
        if (c.offset + c.length < size) {
            EXPECT_EQ(FileBytes(b->BufferFilePath(), c.offset + c.length, 1)[0], 0);
        }

        std::vector<uint8_t> back(c.length);
        ASSERT_EQ(b->ReadData(c.offset, back.data(), c.length), TRUE);
        EXPECT_EQ(back, run);
    }
}

TEST_F(BufferTest, BufferFileNames) {
    struct Case {
        int32_t unit;
        BOOL hPrefix;
        const char* name;
    };
    // Unit -1 leaves the digit out of the name, and the H prefix goes in front without changing
    // the rest.
    for (Case c : {Case{-1, FALSE, "Temp_tv.dat"}, Case{0, FALSE, "Temp0_tv.dat"}, Case{1, FALSE, "Temp1_tv.dat"},
                   Case{-1, TRUE, "HTemp_tv.dat"}, Case{0, TRUE, "HTemp0_tv.dat"},
                   Case{1, TRUE, "HTemp1_tv.dat"}}) {
        SCOPED_TRACE(c.name);
        {
            // The inner scope makes the destructor run before the check that the file is gone.
            CMemoryMapFile b;
            b.SetHPrefixNames(c.hPrefix);
            b.OpenBufferFile(c.unit);
            EXPECT_EQ(b.UnitIndex(), c.unit);
            EXPECT_EQ(b.BufferFilePath(), ModuleFile(c.name));
            EXPECT_EQ(CMemoryMapFile::BufferFileName(c.unit, c.hPrefix), ModuleFile(c.name));
            EXPECT_TRUE(fs::exists(ModuleFile(c.name)));
            EXPECT_FALSE(b.HasMapping());
        }
        EXPECT_FALSE(fs::exists(ModuleFile(c.name))) << "the destructor deletes the file it opened";
    }
}

TEST_F(BufferTest, SwitchingUnitsDeletesOnlyPerUnitFiles) {
    auto b = Make(W + 1);
    ASSERT_EQ(b->BufferFilePath(), ModuleFile("Temp_tv.dat"));
    // Old files are laid down under the other names, so the switch below can be seen to delete
    // some of them and leave the rest.
    for (const char* name : {"Temp0_tv.dat", "Temp1_tv.dat", "HTemp0_tv.dat", "HTemp1_tv.dat", "HTemp_tv.dat"})
        tvtest::WriteFile(ModuleFile(name), "old");

    // Switching clears away the names that carry a unit digit, with and without the H. The two
    // without a digit stay, even though this buffer itself had Temp_tv.dat open. Temp0_tv.dat held
    // "old" and has length 0 afterwards.
    b->OpenBufferFile(0);
    EXPECT_EQ(b->UnitIndex(), 0);
    EXPECT_EQ(b->BufferFilePath(), ModuleFile("Temp0_tv.dat"));
    EXPECT_EQ(FileSize(ModuleFile("Temp0_tv.dat")), 0u) << "created afresh";
    EXPECT_TRUE(fs::exists(ModuleFile("Temp_tv.dat")));
    EXPECT_TRUE(fs::exists(ModuleFile("HTemp_tv.dat")));
    for (const char* name : {"Temp1_tv.dat", "HTemp0_tv.dat", "HTemp1_tv.dat"})
        EXPECT_FALSE(fs::exists(ModuleFile(name))) << name;
    EXPECT_FALSE(b->HasMapping());
    EXPECT_EQ(b->BufferSize(), W + 1) << "kept until the next CreateMapping";
    // BufferSize still reports the old length here, so it cannot tell whether the buffer is
    // usable; HasMapping can.
    EXPECT_EQ(b->MapBlock(0, ViewAccess::Read), 0u);

    // The current index or one out of range changes nothing.
    ASSERT_EQ(b->CreateMapping(W), TRUE);
    uint8_t byte = 0x42;
    ASSERT_EQ(b->WriteData(5, &byte, 1), TRUE);
    // The file would be emptied if one of these calls opened it again, so the byte at offset 5
    // shows that it was left alone. -2 is refused as an argument although UnitIndex reports it
    // after ReleaseFile.
    for (int32_t unit : {0, 2, -2}) {
        b->OpenBufferFile(unit);
        EXPECT_EQ(b->UnitIndex(), 0);
        EXPECT_TRUE(b->HasMapping());
        EXPECT_EQ(FileBytes(ModuleFile("Temp0_tv.dat"), 5, 1)[0], 0x42);
    }

    // Only the file in use is deleted. Temp_tv.dat, left over from before the switch, is still
    // there, and reads fail until a file is opened and mapped again.
    b->ReleaseFile();
    EXPECT_EQ(b->UnitIndex(), -2);
    EXPECT_FALSE(b->HasFile());
    EXPECT_FALSE(fs::exists(ModuleFile("Temp0_tv.dat")));
    EXPECT_TRUE(fs::exists(ModuleFile("Temp_tv.dat")));
    EXPECT_EQ(b->ReadData(0, &byte, 1), FALSE);
}

TEST_F(BufferTest, OffsetsAboveFourGiB) {
    // A sparse file: the hook only sets the length, so no disk space is used.
    CMemoryMapFile::SetReserveHookForTest(
        [](int fd, uint64_t size) { return ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno; });
    const uint64_t four = 4ull << 30;
    const uint64_t size = four + 3 * W + 5;
    auto b = Make(size);
    // 4 GiB hold 65536 windows, numbered 0 to 65535. Three whole windows follow, and the last 5
    // bytes stand in window 65536 + 3.
    EXPECT_EQ(b->LastWindow(), 65536u + 3);
    EXPECT_EQ(FileSize(b->BufferFilePath()), size);

    struct Case {
        uint64_t offset;
        uint64_t length;
    };
    // The first run crosses the 4 GiB line, where an offset cut to 32 bits would land at the start
    // of the file. The second starts in window 65538 and runs 4 bytes into window 65539. The third
    // is the short last window, exactly.
    for (Case c : {Case{four - 10, 30}, Case{four + 2 * W + 100, W - 96}, Case{size - 5, 5}}) {
        SCOPED_TRACE(c.offset);
        auto run = PatternRun(c.offset, c.length);
        ASSERT_EQ(b->WriteData(c.offset, run.data(), c.length), TRUE);
        EXPECT_EQ(FileBytes(b->BufferFilePath(), c.offset, c.length), run);
        std::vector<uint8_t> back(c.length);
        ASSERT_EQ(b->ReadData(c.offset, back.data(), c.length), TRUE);
        EXPECT_EQ(back, run);
    }
    // Offset 4 GiB + 1 was written by the first run above, which reaches to 4 GiB + 19, so the
    // pattern is there to be read.
    EXPECT_EQ(b->MapBlockAt(four + 1, ViewAccess::Read), W - 1);
    EXPECT_EQ(b->CurrentWindow(), 65536u);
    EXPECT_EQ(*b->ByteCursor(), Pattern(four + 1));
    b->UnmapBlock(FALSE);
}

TEST_F(BufferTest, FailedCreateMappingReportsTheSystemText) {
    struct Case {
        const char* name;
        bool openFile;
        int hookError;  // 0: no hook
        const char* text;
    };
    // A hook stands in for a full disk by returning an errno value, where 0 means success. Without
    // a buffer file no hook is needed: the call fails by itself, with the text for a bad
    // descriptor.
    for (Case c : {Case{"disk full", true, ENOSPC, "No space left on device"},
                   Case{"no buffer file", false, 0, "Bad file descriptor"}}) {
        SCOPED_TRACE(c.name);
        tvtest::RecordingHost owner;  // on this thread: requests arrive at once
        CMemoryMapFile b;
        b.SetOwnerWindow(owner.hwnd());
        if (c.openFile) {
            b.OpenBufferFile(1);
            ASSERT_EQ(b.CreateMapping(W), TRUE);  // a working mapping before the failure
        }
        // The lambda holds a reference to the loop's c, so the hook must not outlive this pass. It
        // is cleared at the end of the loop body, or by TearDown when an ASSERT leaves the test
        // early.
        if (c.hookError) CMemoryMapFile::SetReserveHookForTest([&](int, uint64_t) { return c.hookError; });

        // The failed call does not fall back to the mapping that worked before: afterwards there
        // is none, and views and writes are refused. The size alone stays at W. The owner gets a
        // single request with the system's text.
        EXPECT_EQ(b.CreateMapping(2 * W), FALSE);
        auto requests = owner.messages();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].msg, UM_MESSAGE_REQUEST);
        EXPECT_EQ(requests[0].wParam, static_cast<WPARAM>(MK_ERROR));
        EXPECT_EQ(requests[0].text, c.text);
        EXPECT_FALSE(b.HasMapping());
        EXPECT_EQ(b.CloseMapping(), FALSE);
        EXPECT_EQ(b.MapBlock(0, ViewAccess::Read), 0u);
        if (c.openFile) {
            uint8_t byte = 1;
            EXPECT_EQ(b.BufferSize(), W) << "kept from the last mapping";
            EXPECT_EQ(b.WriteData(0, &byte, 1), FALSE);
        }
        CMemoryMapFile::SetReserveHookForTest({});
    }
}

TEST_F(BufferTest, ResizingKeepsTheContents) {
    const uint64_t small = 2 * W + 3;
    auto b = Make(small);
    auto run = PatternRun(0, small);
    ASSERT_EQ(b->WriteData(0, run.data(), small), TRUE);

    // Growing from 2 * W + 3 to 5 * W keeps the old bytes in place, and the added part reads as
    // zeros, also in the window that used to end after 3 bytes.
    ASSERT_EQ(b->CreateMapping(5 * W), TRUE);
    EXPECT_EQ(b->LastWindow(), 4u);
    std::vector<uint8_t> back(5 * W);
    ASSERT_EQ(b->ReadData(0, back.data(), back.size()), TRUE);
    EXPECT_TRUE(std::equal(run.begin(), run.end(), back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + small, back.end(), [](uint8_t v) { return v == 0; }));

    // A smaller size maps the first bytes; the file keeps its length.
    ASSERT_EQ(b->CreateMapping(W), TRUE);
    EXPECT_EQ(b->BufferSize(), W);
    EXPECT_EQ(FileSize(b->BufferFilePath()), 5 * W);
    std::vector<uint8_t> first(2 * W, 0);
    // Asks for 2 * W bytes of a buffer that is now W long. The file still has pattern bytes behind
    // W, the first of them 14, so a read that was not clipped would put a non-zero byte at
    // first[W].
    EXPECT_EQ(b->ReadData(0, first.data(), first.size()), TRUE);
    EXPECT_TRUE(std::equal(run.begin(), run.begin() + W, first.begin()));
    EXPECT_EQ(first[W], 0) << "nothing copied past the new size";
}

// Buffers of tens of MiB, sparse so the test needs no disk space: windows far
// apart, in the last and clipped part of the buffer, and views across resizes.
class LargeBufferTest : public BufferTest {
protected:
    void SetUp() override {
        BufferTest::SetUp();
        // Set after the base SetUp and cleared by the TearDown inherited from BufferTest.
        // ftruncate only moves the end of the file, so unwritten parts are holes that read as
        // zeros.
        CMemoryMapFile::SetReserveHookForTest(
            [](int fd, uint64_t size) { return ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno; });
    }
    static constexpr uint64_t MiB = 1ull << 20;
};

TEST_F(LargeBufferTest, WindowsFarApartKeepTheirOwnBytes) {
    // 40 MiB are 640 windows, so window 640 is whole and window 641 holds the last 7 bytes.
    const uint64_t size = 40 * MiB + W + 7;
    auto b = Make(size);
    // Visited in this order: alternating between distant parts of the buffer.
    const uint64_t offsets[] = {0,        size - 1, 3,           33 * MiB + 5, W - 1, 40 * MiB,
                                size - 7, 8 * MiB,  8 * MiB - 1, 32 * MiB - 1, 5,     33 * MiB + W};
    uint8_t tag = 1;
    for (uint64_t at : offsets) {
        SCOPED_TRACE(at);
        const uint64_t windowStart = at - at % W;
        uint32_t windowLength = static_cast<uint32_t>(std::min(W, size - windowStart));
        ASSERT_EQ(b->MapBlockAt(at, ViewAccess::Read), windowLength - at % W);
        EXPECT_EQ(b->CurrentWindow(), at / W);
        EXPECT_EQ(b->ByteCursor(), b->ViewBase() + at % W);
        // This depends on the order of the offsets. Visits to 0 and 3 each flip the top bit of
        // byte W - 1, and the two flips cancel, so that byte is 0 again when its own turn comes.
        // Adding or moving an offset in a shared window can break this check.
        EXPECT_EQ(*b->ByteCursor(), 0) << "a fresh byte";
        EXPECT_EQ(b->UnmapBlock(FALSE), TRUE);
        EXPECT_EQ(b->CurrentWindow(), UINT32_MAX);
        ASSERT_EQ(b->WriteData(at, &tag, 1), TRUE);
        ++tag;
        // The window's last byte is in reach.
        uint8_t lastByte = 0;
        ASSERT_EQ(b->ReadData(windowStart + windowLength - 1, &lastByte, 1), TRUE);
        // Flipping one bit instead of storing a value keeps a tag that may already stand in the
        // window's last byte, as it does for W - 1 and size - 1.
        lastByte ^= 0x80;
        ASSERT_EQ(b->WriteData(windowStart + windowLength - 1, &lastByte, 1), TRUE);
    }

    // Every byte where it belongs: through views, through ReadData, in the file.
    std::vector<uint8_t> expected(size, 0);
    tag = 1;
    // Tags follow the visiting order and the offsets differ, so none overwrites another. The flips
    // come in a second loop, once per visit: window 641 is visited for size - 1 and size - 7, so
    // its last byte ends as the plain tag 2.
    for (uint64_t at : offsets) expected[at] = tag++;
    for (uint64_t at : offsets) {
        uint64_t last = std::min(at - at % W + W, size) - 1;
        expected[last] ^= 0x80;
    }
    for (uint64_t at : offsets) {
        ASSERT_GT(b->MapBlockAt(at, ViewAccess::Read), 0u);
        EXPECT_EQ(*b->ByteCursor(), expected[at]) << at;
        b->UnmapBlock(FALSE);
    }
    std::vector<uint8_t> back(size, 0xEE);
    ASSERT_EQ(b->ReadData(0, back.data(), size), TRUE);
    EXPECT_TRUE(back == expected);
    EXPECT_TRUE(FileBytes(b->BufferFilePath(), 0, size) == expected);
}

TEST_F(LargeBufferTest, ResizingAfterViewsShowsOldBytesAndNewSize) {
    struct Case {
        uint64_t from, to;
    };
    // Two growing sizes and one shrinking. 9 MiB + 1 is the row where the old last byte stands
    // alone at the start of its window.
    for (Case c : {Case{3 * W + 5, 40 * MiB + 9}, Case{40 * MiB + 9, 3 * W + 5}, Case{9 * MiB + 1, 17 * MiB}}) {
        SCOPED_TRACE(c.from);
        auto b = Make(c.from);
        // The last byte of the old size, written, under a view left in place.
        const uint8_t old = 0x3C, last = 0xC3;
        ASSERT_EQ(b->WriteData(c.from - 1, &old, 1), TRUE);
        ASSERT_EQ(b->MapBlockAt(c.from - 1, ViewAccess::Read), 1u);
        EXPECT_EQ(*b->ByteCursor(), 0x3C);
        // Called while the view is still in place. The view must go with the old size, or its
        // cursors would describe a window whose length has changed.
        ASSERT_EQ(b->CreateMapping(c.to), TRUE);
        EXPECT_EQ(b->ViewBase(), nullptr);
        EXPECT_EQ(b->BufferSize(), c.to);

        // A size that is a whole number of windows has remainder 0 but a full last window: 17 MiB
        // gives W, while 40 MiB + 9 gives 9.
        uint32_t lastLength = static_cast<uint32_t>(c.to % W ? c.to % W : W);
        ASSERT_EQ(b->WriteData(c.to - 1, &last, 1), TRUE);
        ASSERT_EQ(b->MapBlock(b->LastWindow(), ViewAccess::Read), lastLength);
        EXPECT_EQ(b->ViewBase()[lastLength - 1], 0xC3);
        b->UnmapBlock(FALSE);
        EXPECT_EQ(b->MapBlock(b->LastWindow() + 1, ViewAccess::Read), 0u);

        if (c.from < c.to) {  // the old byte, now inside a whole window
            uint64_t windowStart = (c.from - 1) / W * W;
            // For the old size 3 * W + 5 the byte stands at offset 4 of window 3. One byte was in
            // reach from there before, and W - 4 are now that the window is whole.
            ASSERT_EQ(b->MapBlockAt(c.from - 1, ViewAccess::Read),
                      std::min(W, c.to - windowStart) - (c.from - 1) % W);
            EXPECT_EQ(*b->ByteCursor(), 0x3C);
            b->UnmapBlock(FALSE);
            uint8_t back = 0;
            ASSERT_EQ(b->ReadData(c.from - 1, &back, 1), TRUE);
            EXPECT_EQ(back, 0x3C);
        }
        EXPECT_EQ(FileBytes(b->BufferFilePath(), c.to - 1, 1)[0], 0xC3);
    }
}

TEST_F(LargeBufferTest, ViewOutlivesCloseMapping) {
    for (uint64_t at : {uint64_t{5}, 8 * MiB + W + 3, 20 * MiB - 1}) {
        SCOPED_TRACE(at);
        auto b = Make(20 * MiB);
        const uint8_t tag = 0x77, first = 0x01;
        ASSERT_EQ(b->WriteData(at, &tag, 1), TRUE);
        if (at % W) {
            ASSERT_EQ(b->WriteData(at - at % W, &first, 1), TRUE);
        }
        ASSERT_GT(b->MapBlockAt(at, ViewAccess::Read), 0u);
        // Closing the mapping succeeds under a live view and does not release it. The view still
        // needs its own UnmapBlock, while new views are refused from here on.
        EXPECT_EQ(b->CloseMapping(), TRUE);
        // The view still reads the window's bytes once the mapping is gone.
        EXPECT_EQ(*b->ByteCursor(), 0x77);
        EXPECT_EQ(b->ViewBase()[0], at % W ? 0x01 : 0x77);
        EXPECT_EQ(b->UnmapBlock(FALSE), TRUE);
        EXPECT_EQ(b->MapBlockAt(at, ViewAccess::Read), 0u) << "no mapping";
    }
}

TEST_F(LargeBufferTest, MapFromStartBeyondAChunkSeesTheViewsBytes) {
    const uint64_t size = 40 * MiB + 3;
    auto b = Make(size);
    const uint64_t offsets[] = {1, 9 * MiB, 33 * MiB + 2, size - 1};
    for (uint64_t at : offsets) {
        // Adding 1 keeps the tag between 1 and 251, so it differs from the zeros of an unwritten
        // byte. Offset 1 gets 2, the value looked for at the end of the test.
        const uint8_t tag = static_cast<uint8_t>(at % 251 + 1);
        ASSERT_GT(b->MapBlockAt(at, ViewAccess::Read), 0u);
        ASSERT_EQ(b->WriteData(at, &tag, 1), TRUE);
    }
    // One view over the whole buffer, so offsets index it directly instead of being reduced to a
    // window. The length is a 32-bit value, which 40 MiB + 3 fits.
    ASSERT_EQ(b->MapFromStart(static_cast<uint32_t>(size), ViewAccess::Read), size);
    for (uint64_t at : offsets) EXPECT_EQ(b->ViewBase()[at], at % 251 + 1) << at;
    EXPECT_EQ(b->UnmapBlock(FALSE), TRUE);
    // Back to window views after the large one: the length must be W again, not the length of the
    // view just released.
    ASSERT_EQ(b->MapBlock(0, ViewAccess::Read), W);
    EXPECT_EQ(b->ViewBase()[1], 2);
    b->UnmapBlock(FALSE);
}

TEST_F(BufferTest, MapFromStartIsOneView) {
    auto b = Make(4 * W);
    auto run = PatternRun(0, 3 * W + 5);
    ASSERT_EQ(b->WriteData(0, run.data(), run.size()), TRUE);
    ASSERT_EQ(b->MapFromStart(3 * W + 5, ViewAccess::Read), 3 * W + 5);
    EXPECT_EQ(std::memcmp(b->ViewBase(), run.data(), run.size()), 0);
    b->UnmapBlock(FALSE);
    // Unlike a byte run, this length is not clipped: one byte more than the buffer holds gives 0
    // and no view.
    EXPECT_EQ(b->MapFromStart(4 * W + 1, ViewAccess::Read), 0u);
    EXPECT_EQ(b->MapFromStart(0, ViewAccess::Read), 0u);
    EXPECT_EQ(b->ViewBase(), nullptr);
}

// Every view of the buffer is read-only: a write through any of them faults
// at once, so that no write can go round the checked WriteData (a write
// through a shared map on a full disk would end the program later, at a
// page the disk cannot give room).
// The fault kills the process with SIGSEGV; under AddressSanitizer its
// handler reports the same fault and exits with an error instead.
static bool SegmentationFault(int status) {
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the status is an ordinary exit, so any code but 0 counts; the signal
    // is still accepted below.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return true;
#endif
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

TEST_F(BufferTest, AWriteThroughAnyViewFaults) {
    // In this style the child process starts the test program anew for the death test instead of
    // continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        // Volatile keeps the compiler from dropping the read and the store that the test is about.
        std::function<volatile uint8_t*(CMemoryMapFile&)> view;
    } cases[] = {
        {"MapBlock", [](CMemoryMapFile& b) { return b.MapBlock(1, ViewAccess::Read) ? b.ViewBase() : nullptr; }},
        {"MapBlockAt", [](CMemoryMapFile& b) { return b.MapBlockAt(2 * W + 9, ViewAccess::Read) ? b.ByteCursor() : nullptr; }},
        {"MapFromStart", [](CMemoryMapFile& b) {
             return b.MapFromStart(3 * W, ViewAccess::Read) ? b.ViewBase() + 3 * W - 1 : nullptr;
         }},
        {"view left after CloseMapping", [](CMemoryMapFile& b) {
             // The pointer is taken before the mapping is closed, since no view can be made
             // afterwards. What is tested is that the remaining view is as read-only as before.
             uint8_t* p = b.MapBlockAt(W + 3, ViewAccess::Read) ? b.ByteCursor() : nullptr;
             b.CloseMapping();
             return p;
         }},
        {"MapFileWindow", [](CMemoryMapFile& b) {
             uint32_t available = 0;
             return CMemoryMapFile::MapFileWindow(b.FileDescriptor(), b.BufferSize(), W + 1, available,
                                                  ViewAccess::Read);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = Make(3 * W);
        volatile uint8_t* p = c.view(*b);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(*p, 0);  // readable
        // The store runs in a child process, so its fault ends the child and the loop goes on here
        // with the next row.
        EXPECT_EXIT(*p = 0x5A, SegmentationFault, "");
        // Both releases run for each row because the rows get their pointers in two ways: a window
        // from MapFileWindow is not the buffer's view, so UnmapBlock would leave it mapped.
        CMemoryMapFile::UnmapFileWindow(const_cast<uint8_t*>(p));  // FALSE for a buffer view
        b->UnmapBlock(FALSE);
    }
}

TEST_F(BufferTest, FileWindowsOfAnotherFile) {
    const uint64_t size = 2 * W + 10;
    std::string path = env.Path("other.bin");
    auto bytes = PatternRun(0, size);
    tvtest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    struct Case {
        int fd;
        uint64_t fileSize;
        uint64_t offset;
        uint32_t available;
    };
    // No descriptor, an empty file and an offset at the end give no window. Otherwise the count
    // runs to the end of the window or of the file, whichever comes first: W + 3 leaves W - 3, and
    // 2 * W + 4 leaves 6.
    for (Case c : {Case{-1, size, 0, 0}, Case{fd, 0, 0, 0}, Case{fd, size, size, 0}, Case{fd, size, 0, W},
                   Case{fd, size, W + 3, W - 3}, Case{fd, size, 2 * W + 4, 6}}) {
        SCOPED_TRACE(c.offset);
        // Starts at 99 so that the refused rows show the count being set to 0 and not merely left
        // alone.
        uint32_t available = 99;
        uint8_t* p = CMemoryMapFile::MapFileWindow(c.fd, c.fileSize, c.offset, available, ViewAccess::Read);
        EXPECT_EQ(available, c.available);
        if (c.available == 0) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::memcmp(p, bytes.data() + c.offset, available), 0);
        // Released by the returned pointer or by the window start; once only.
        uint8_t* start = p - c.offset % W;
        // The odd offset W + 3 is released by the pointer into the window, the even ones by the
        // window's start. A second release of the same window must be refused.
        EXPECT_EQ(CMemoryMapFile::UnmapFileWindow(c.offset % 2 ? p : start), TRUE);
        EXPECT_EQ(CMemoryMapFile::UnmapFileWindow(p), FALSE);
    }
    close(fd);
}

TEST_F(BufferTest, WriteLogAppendsTimedLinesToTheDailyFile) {
    char day[16];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(day, sizeof day, "%Y%m%d", &local);

    CMemoryMapFile::WriteLog("first %d", 42);
    CMemoryMapFile::WriteLog("%s\t%s", "// File[1]", "0x0");
    std::string text = tvtest::ReadFile(env.moduleDir() + "/Log/" + day + ".txt");

    // "HH:MM:SS", a tab, the text, a line feed.
    auto timed = [](const std::string& line, const std::string& rest) {
        // Eight characters of time and a tab make 9. The length is compared first, so the fixed
        // positions read after it are inside the line.
        if (line.size() != 9 + rest.size() || line.substr(9) != rest || line[2] != ':' || line[5] != ':' ||
            line[8] != '\t')
            return false;
        for (int i : {0, 1, 3, 4, 6, 7})
            if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
        // The hour is compared as text, which works for two digits: "23" sorts before "24". For
        // minutes and seconds a tens digit below 6 is enough.
        return line.compare(0, 2, "24") < 0 && line[3] < '6' && line[6] < '6';
    };
    size_t eol = text.find('\n');
    ASSERT_NE(eol, std::string::npos) << text;
    EXPECT_TRUE(timed(text.substr(0, eol), "first 42")) << text;
    // The expected rest includes its line feed, so this also shows that nothing follows the second
    // line.
    EXPECT_TRUE(timed(text.substr(eol + 1), "// File[1]\t0x0\n")) << text;
}

// The stored sums hold only while the bytes they were taken of stay; any
// change of the bytes makes them read 0 until they are taken again.
TEST_F(BufferTest, SumsHoldOnlyForTheBytesTheyWereTakenOf) {
    struct Case {
        const char* name;
        std::function<void(CMemoryMapFile&)> act;
        bool kept;
    };
    const uint8_t byte = 0x42;
    uint8_t out[16];
    // Reads, views and mapping the same size again keep the sums. WriteStamp is the one write that
    // does, so it must not be used for changes the sums should notice. NoteWritten changes no byte
    // in this test, yet it drops them. A new buffer file drops them even at the same size.
    const std::vector<Case> cases = {
        {"read run", [&](CMemoryMapFile& b) { b.ReadData(0, out, sizeof out); }, true},
        {"read view", [](CMemoryMapFile& b) { b.MapBlock(1, ViewAccess::Read); b.UnmapBlock(FALSE); }, true},
        {"same size mapped again", [](CMemoryMapFile& b) { b.CreateMapping(2 * W); }, true},
        {"stamp of the sums", [&](CMemoryMapFile& b) { b.WriteStamp(5, &byte, 1); }, true},
        {"written run", [&](CMemoryMapFile& b) { b.WriteData(W + 3, &byte, 1); }, false},
        {"filled run", [](CMemoryMapFile& b) { b.FillData(0, 10, 0xFF); }, false},
        {"new size", [](CMemoryMapFile& b) { b.CreateMapping(3 * W); }, false},
        {"new buffer file", [](CMemoryMapFile& b) { b.OpenBufferFile(0); b.CreateMapping(2 * W); }, false},
        {"writer of its own", [](CMemoryMapFile& b) { b.NoteWritten(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = Make(2 * W);
        // Two different non-zero values, so a dropped sum, which reads 0, and a mix-up of the two
        // would both show.
        b->SetBufferChecksum(0x1234);
        b->SetBufferCRC(0x5678);
        c.act(*b);
        EXPECT_EQ(b->BufferChecksum(), c.kept ? 0x1234 : 0);
        EXPECT_EQ(b->BufferCRC(), c.kept ? 0x5678 : 0);
        b->SetBufferChecksum(0x1111);
        EXPECT_EQ(b->BufferChecksum(), 0x1111) << "taken again";
    }
}

// A name planted where a buffer file goes is never written through: the
// buffer refuses it, says why, and the file it leads to stays as it was.
TEST_F(BufferTest, PlantedBufferFileIsRefused) {
    const std::string victim = env.Path("victim.txt");
    const std::string name = ModuleFile("Temp_tv.dat");
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"link to a file", [&] { ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0); }, "is a symbolic link"},
        {"dangling link", [&] { ASSERT_EQ(symlink(env.Path("made.txt").c_str(), name.c_str()), 0); },
         "is a symbolic link"},
        {"hard link", [&] { ASSERT_EQ(link(victim.c_str(), name.c_str()), 0); }, "has other names (hard links)"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); }, "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Victim and name are set up afresh for each row, because symlink, link and mkfifo fail
        // when the name already exists.
        tvtest::WriteFile(victim, "keep me");
        unlink(name.c_str());
        c.plant();
        tvtest::RecordingHost owner;
        CMemoryMapFile b;
        b.SetOwnerWindow(owner.hwnd());
        b.OpenBufferFile(-1);
        EXPECT_FALSE(b.HasFile());
        EXPECT_EQ(b.CreateMapping(W), FALSE);
        const auto requests = owner.messages();
        // The refused open and the failed CreateMapping after it lead to one message between them,
        // the one that names the reason.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].wParam, static_cast<WPARAM>(MK_ERROR));
        EXPECT_EQ(requests[0].text, "The buffer file " + name + " " + c.why + "; it is not used.");
        EXPECT_EQ(tvtest::ReadFile(victim), "keep me");
        // An open that followed the dangling link and created its target would leave made.txt
        // behind.
        EXPECT_FALSE(fs::exists(env.Path("made.txt")));
        unlink(name.c_str());
    }
    // With the planted name gone the buffer works again.
    auto b = Make(W);
    EXPECT_EQ(tvtest::ReadFile(victim), "keep me");
}

TEST_F(BufferTest, WriteLogNeverWritesThroughALink) {
    char day[16];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(day, sizeof day, "%Y%m%d", &local);
    const std::string logFolder = ModuleFile("Log");
    const std::string elsewhere = env.Path("elsewhere");
    const std::string victim = env.Path("victim.txt");
    fs::create_directories(elsewhere);

    // The day's file is a link.
    tvtest::WriteFile(victim, "keep me");
    fs::create_directories(logFolder);
    // The folder is a real one here, so the link in place of the day's file is the only thing that
    // can stop the line.
    ASSERT_EQ(symlink(victim.c_str(), (logFolder + "/" + day + ".txt").c_str()), 0);
    CMemoryMapFile::WriteLog("planted %d", 1);
    EXPECT_EQ(tvtest::ReadFile(victim), "keep me");

    // The folder is a link.
    fs::remove_all(logFolder);
    // remove_all deletes the planted link and not the file it points to, and it frees the name for
    // this link to a folder.
    ASSERT_EQ(symlink(elsewhere.c_str(), logFolder.c_str()), 0);
    CMemoryMapFile::WriteLog("planted %d", 2);
    EXPECT_FALSE(fs::exists(elsewhere + "/" + day + ".txt"));
}

}  // namespace

namespace {

constexpr uint64_t B = CMemoryMapFile::kBlockSize;

// Runs across block boundaries: what a run writes, a view shows at once, and
// what a view writes, a run reads back, with the whole mapping kept between.
TEST_F(BufferTest, RunsAcrossBlocksAndViewsSeeEachOther) {
    const uint64_t size = 2 * B + 3 * W + 5;  // not a whole number of blocks
    struct Case {
        const char* name;
        uint64_t offset, length;
    };
    // The third run starts in the first block and ends in the third, both times inside the block.
    // The tail adds up to the end: W - 1 + 2 * W + 6 = 3 * W + 5, so no byte follows it.
    for (Case c : {Case{"across a block edge", B - 7, 20}, Case{"one whole block", B, B},
                   Case{"three blocks, ends inside one", W + 3, 2 * B}, Case{"the tail", 2 * B + W - 1, 2 * W + 6},
                   Case{"the whole buffer", 0, size}}) {
        SCOPED_TRACE(c.name);
        auto b = Make(size);
        // A view of the last window is in place before the runs.
        ASSERT_GT(b->MapBlock(b->LastWindow(), ViewAccess::Read), 0u);
        auto run = PatternRun(c.offset, c.length);
        ASSERT_EQ(b->WriteData(c.offset, run.data(), c.length), TRUE);
        EXPECT_EQ(b->ViewBase(), nullptr) << "a run unmaps the view";
        for (uint64_t at : {c.offset, c.offset + c.length / 2, c.offset + c.length - 1}) {
            ASSERT_GT(b->MapBlockAt(at, ViewAccess::Read), 0u);
            EXPECT_EQ(*b->ByteCursor(), Pattern(at)) << at;
        }
        const uint8_t tag = 0xA5;
        // Changes one byte by a second run after views have shown the first, so a view made from
        // stale contents would still give the pattern. The expected run gets the same change
        // below.
        ASSERT_EQ(b->WriteData(c.offset + c.length - 1, &tag, 1), TRUE);
        ASSERT_GT(b->MapBlockAt(c.offset + c.length - 1, ViewAccess::Read), 0u);
        EXPECT_EQ(*b->ByteCursor(), 0xA5);
        b->UnmapBlock(FALSE);
        run.back() = 0xA5;
        std::vector<uint8_t> back(c.length);
        ASSERT_EQ(b->ReadData(c.offset, back.data(), c.length), TRUE);
        EXPECT_EQ(back, run);

        // A fill of the same run, seen by a view and by the file.
        ASSERT_EQ(b->FillData(c.offset, c.length, 0x3C), TRUE);
        ASSERT_GT(b->MapBlockAt(c.offset + c.length - 1, ViewAccess::Read), 0u);
        EXPECT_EQ(*b->ByteCursor(), 0x3C);
        b->UnmapBlock(FALSE);
        auto file = FileBytes(b->BufferFilePath(), c.offset, c.length);
        EXPECT_TRUE(std::all_of(file.begin(), file.end(), [](uint8_t v) { return v == 0x3C; }));
        if (c.offset > 0) {
            EXPECT_EQ(FileBytes(b->BufferFilePath(), c.offset - 1, 1)[0], 0);
        }
        if (c.offset + c.length < size) {
            EXPECT_EQ(FileBytes(b->BufferFilePath(), c.offset + c.length, 1)[0], 0);
        }
    }
}

TEST_F(BufferTest, FillDataIsClippedAndRefusedAsWriteData) {
    struct Case {
        const char* name;
        int64_t fromEnd;  // offset = size + fromEnd
        uint64_t length;
        BOOL result;
        uint64_t filled;
    };
    const uint64_t size = W + 100;
    // The same rules at the end as for WriteData: at size - 3 a fill of 10 sets 3 bytes and
    // succeeds, at the end it sets none and succeeds, one byte later it fails.
    for (Case c : {Case{"tail", -3, 10, TRUE, 3}, Case{"at the end", 0, 10, TRUE, 0},
                   Case{"past the end", 1, 10, FALSE, 0}, Case{"zero length", -50, 0, FALSE, 0}}) {
        SCOPED_TRACE(c.name);
        auto b = Make(size);
        const uint64_t offset = size + c.fromEnd;
        EXPECT_EQ(b->FillData(offset, c.length, 0xA5), c.result);
        // Eight bytes are looked at although at most 3 are filled, so a fill that starts too early
        // shows too.
        auto tail = FileBytes(b->BufferFilePath(), size - 8, 8);
        for (uint64_t i = 0; i < 8; ++i) {
            uint64_t at = size - 8 + i;
            EXPECT_EQ(tail[i], at >= offset && at < offset + c.filled ? 0xA5 : 0) << at;
        }
        EXPECT_EQ(FileSize(b->BufferFilePath()), size);
        b->CloseMapping();
        EXPECT_EQ(b->FillData(0, 1, 0xA5), FALSE) << "no mapping";
    }
}

// Zero fills: whole pages go to the file system, the ends are written. Pages
// already seen through views read as zeros afterwards, the bytes around the
// run keep theirs and the file keeps its size and its space.
TEST_F(BufferTest, ZeroFillOfPagesAndEnds) {
    const uint64_t size = 2 * B + 3 * W + 5;
    struct Case {
        const char* name;
        uint64_t offset, length;
    };
    // The first run lies within one page of 4096 bytes and leaves no whole page to clear. The
    // second covers exactly three. The third has 7 bytes before the block edge and 2 * W + 6 after
    // it.
    for (Case c : {Case{"inside one page", 100, 50}, Case{"whole pages", 4096, 3 * 4096},
                   Case{"ragged ends across a block edge", B - 7, 2 * W + 13}, Case{"the tail", size - 5000, 5000},
                   Case{"the whole buffer", 0, size}}) {
        SCOPED_TRACE(c.name);
        auto b = Make(size);
        const auto before = PatternRun(0, size);
        ASSERT_EQ(b->WriteData(0, before.data(), size), TRUE);
        // Views of the run's first, middle and last bytes are in place first.
        const uint64_t probes[] = {c.offset, c.offset + c.length / 2, c.offset + c.length - 1};
        for (uint64_t at : probes) {
            ASSERT_GT(b->MapBlockAt(at, ViewAccess::Read), 0u);
            EXPECT_EQ(*b->ByteCursor(), Pattern(at));
        }
        ASSERT_EQ(b->FillData(c.offset, c.length, 0), TRUE);
        for (uint64_t at : probes) {
            // The same places were read through views before the fill, so an old page still shown
            // would give the pattern byte instead of 0.
            ASSERT_GT(b->MapBlockAt(at, ViewAccess::Read), 0u);
            EXPECT_EQ(*b->ByteCursor(), 0) << at;
        }
        b->UnmapBlock(FALSE);
        std::vector<uint8_t> expected = before;
        std::fill_n(expected.begin() + static_cast<ptrdiff_t>(c.offset), c.length, 0);
        std::vector<uint8_t> back(size);
        ASSERT_EQ(b->ReadData(0, back.data(), size), TRUE);
        EXPECT_TRUE(back == expected);
        EXPECT_TRUE(FileBytes(b->BufferFilePath(), 0, size) == expected);
        struct stat st {};
        ASSERT_EQ(stat(b->BufferFilePath().c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
        // st_blocks counts units of 512 bytes. Zeroing by punching holes would read back just as
        // well but lower this count, and a later write would then need disk space again.
        EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, size) << "the zeroed pages keep their space";
    }
}

// A block reader over ranges that start and end inside blocks, walked up and
// down window by window as the sums and the searches do.
TEST_F(BufferTest, BlockReaderWalksRangesInsideBlocks) {
    const uint64_t size = 2 * B + W + 5;
    auto b = Make(size);
    auto all = PatternRun(0, size);
    ASSERT_EQ(b->WriteData(0, all.data(), size), TRUE);
    struct Case {
        uint64_t lo, hi;
    };
    // The second range starts and ends off the window edges. The third is one byte on each side of
    // a block edge. The last asks for 99 bytes more than there are, and the reader must stop at
    // the buffer's end.
    for (Case c : {Case{0, size}, Case{W + 3, B + 10}, Case{B - 1, B + 1}, Case{2 * B, size},
                   Case{5, size + 99}}) {
        SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi);
        const uint64_t hi = std::min(c.hi, size);
        for (bool down : {false, true}) {
            CMemoryMapFile::BlockReader reader(*b, c.lo, c.hi);
            std::vector<uint8_t> seen(hi - c.lo);
            // Pieces of [lo, hi) cut at the windows, in walk order.
            std::vector<std::pair<uint64_t, uint64_t>> pieces;
            // Cuts at window edges, so the first and last pieces may be short: from 5 the pieces
            // are 5 to W, then W to 2 * W, and so on. A request must stay inside one block, which
            // these pieces do.
            for (uint64_t at = c.lo; at < hi; at = at - at % W + W) pieces.emplace_back(at, std::min(at - at % W + W, hi));
            if (down) std::reverse(pieces.begin(), pieces.end());
            for (auto [from, to] : pieces) {
                const uint8_t* p = reader.Get(from, to - from);
                ASSERT_NE(p, nullptr) << from;
                // Copied at once to its place in the range, so both walking directions must build
                // the same bytes, and no pointer is kept across the next Get.
                std::memcpy(seen.data() + (from - c.lo), p, to - from);
            }
            EXPECT_TRUE(std::equal(seen.begin(), seen.end(), all.begin() + static_cast<long>(c.lo))) << down;
            // Outside the range or across a block edge: nothing.
            EXPECT_EQ(reader.Get(hi, 1), nullptr);
            if (c.lo > 0) {
                EXPECT_EQ(reader.Get(c.lo - 1, 1), nullptr);
            }
            // Holds only when bytes on both sides of the edge are well inside the range, so the
            // null answer comes from crossing the edge and not from leaving the range.
            if (c.lo < B - 1 && hi > B + 1) {
                EXPECT_EQ(reader.Get(B - 1, 2), nullptr);
            }
        }
    }
    // The readers worked without the buffer's own view, which is still unset after the walks.
    EXPECT_EQ(b->ViewBase(), nullptr);

    b->CloseMapping();
    // A reader can be made on a buffer without a mapping; the failure shows in Get, so callers
    // have to check each pointer.
    CMemoryMapFile::BlockReader unmapped(*b, 0, W);
    EXPECT_EQ(unmapped.Get(0, 1), nullptr);
}

}  // namespace
