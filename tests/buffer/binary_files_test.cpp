#include "control/buffer/formats/binary_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include "control/buffer/base/messages.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tvtest::ReadFile;
using tvtest::WriteFile;
constexpr uint64_t W = tvbuf::kWindowSize;

std::string RandomText(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    out[0] = '\0';  // never mistaken for hex text
    out[1] = '\x01';
    return out;
}

class BinaryFilesTest : public tvtest::OwnedBufferTest {
protected:
    void Make(uint64_t size, uint8_t fill = 0x00) {
        ASSERT_NO_FATAL_FAILURE(OwnedBufferTest::Make(size));
        if (fill) Put(0, std::string(size, static_cast<char>(fill)));
        host.clear();
    }
    void Put(uint64_t offset, const std::string& bytes) {
        ASSERT_TRUE(buf.WriteData(offset, bytes.data(), bytes.size()));
    }
    std::string Get(uint64_t offset, uint64_t length) {
        std::string out(length, '\0');
        EXPECT_TRUE(buf.ReadData(offset, out.data(), length));
        return out;
    }
    // (message, wParam) of the progress messages, checking the code.
    std::vector<std::pair<UINT, WPARAM>> Progress(CommandCode code) {
        std::vector<std::pair<UINT, WPARAM>> out;
        for (const auto& m : host.messages()) {
            if (m.msg != UM_PROGRESS_RANGE && m.msg != UM_PROGRESS_POS) continue;
            EXPECT_EQ(m.lParam, code);
            out.emplace_back(m.msg, m.wParam);
        }
        return out;
    }
};

TEST_F(BinaryFilesTest, LoadBinaryFileCutsToTheRoomAndRefusesBadInput) {
    const uint64_t size = 3 * W + 5;
    const std::string file = RandomText(2 * W + 100, 1);
    WriteFile(env.Path("data.bin"), file);
    WriteFile(env.Path("intel.hex"), ":0300300002337A1E\r\n:0300330002337A1B\r\n:00000001FF\r\n");
    struct Case {
        const char* name;
        std::string path;
        uint64_t fileOffset, bufferOffset;
        int32_t result;
        uint64_t loaded;  // bytes expected at the buffer offset
    } cases[] = {
        {"whole file", "data.bin", 0, 7, 1, file.size()},
        {"larger than the room", "data.bin", 0, size - 1000, 1, 1000},
        {"from a file offset", "data.bin", 2 * W, W, 1, 100},
        {"file offset at the end", "data.bin", file.size(), 0, 0, 0},
        {"buffer offset at the end", "data.bin", 0, size, 0, 0},
        {"hex text", "intel.hex", 0, 0, 0, 0},
        {"missing", "none.bin", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(size, 0x5A);
        EXPECT_EQ(tvbuf::LoadBinaryFile(buf, env.Path(c.path), c.fileOffset, c.bufferOffset, &run), c.result);
        if (c.loaded) {
            EXPECT_TRUE(Get(c.bufferOffset, c.loaded) == file.substr(c.fileOffset, c.loaded));
            if (c.bufferOffset + c.loaded < size) {
                EXPECT_EQ(Get(c.bufferOffset + c.loaded, 1), "\x5A");
            }
        } else {
            EXPECT_EQ(Get(0, size), std::string(size, '\x5A'));
        }
        EXPECT_EQ(buf.ViewBase(), nullptr);
        buf.ReleaseFile();
    }
}

TEST_F(BinaryFilesTest, LoadProgressCountsBufferWindows) {
    // Three windows and a bit, starting half-way into a window: T = 4, a
    // position after each of the four window pieces, then the end.
    const std::string file = RandomText(3 * W + 10, 2);
    WriteFile(env.Path("data.bin"), file);
    Make(8 * W);
    ASSERT_EQ(tvbuf::LoadBinaryFile(buf, env.Path("data.bin"), 0, W / 2, &run), 1);
    std::vector<std::pair<UINT, WPARAM>> expect = {{UM_PROGRESS_RANGE, 4}, {UM_PROGRESS_POS, 1},
                                                   {UM_PROGRESS_POS, 2},   {UM_PROGRESS_POS, 3},
                                                   {UM_PROGRESS_POS, 4},   {UM_PROGRESS_POS, 4}};
    EXPECT_EQ(Progress(CC_FILE_OPEN), expect);
}

// Loads of several MiB, whose ends fall inside a copy piece: the bytes land
// whole from any file offset, a load cut by the buffer end keeps exactly the
// room, the bytes around the target stay, and progress still steps by
// buffer window.
TEST_F(BinaryFilesTest, LargeLoadsCrossCopyPieces) {
    constexpr uint64_t MiB = 1 << 20;
    const uint64_t size = 9 * MiB + 3 * W + 7;
    const std::string file = RandomText(9 * MiB + 5, 8);
    WriteFile(env.Path("large.bin"), file);
    struct Case {
        const char* name;
        uint64_t fileOffset, bufferOffset, length;
    } cases[] = {
        {"whole file, unaligned buffer offset", 0, W / 2 + 3, file.size()},
        {"unaligned file offset", 3 * W + 1, 17, file.size() - (3 * W + 1)},
        {"cut by the buffer end", 0, size - (4 * MiB + W + 9), 4 * MiB + W + 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(size, 0x5A);
        ASSERT_EQ(tvbuf::LoadBinaryFile(buf, env.Path("large.bin"), c.fileOffset, c.bufferOffset, &run), 1);
        EXPECT_TRUE(Get(c.bufferOffset, c.length) == file.substr(c.fileOffset, c.length));
        EXPECT_EQ(Get(c.bufferOffset - 1, 1), "\x5A");
        if (c.bufferOffset + c.length < size) {
            EXPECT_EQ(Get(c.bufferOffset + c.length, size - c.bufferOffset - c.length),
                      std::string(size - c.bufferOffset - c.length, '\x5A'));
        }
        // A position after each buffer window piece, ceil(bytes / W), thinned.
        const uint64_t total = (c.length + W - 1) / W;
        std::vector<std::pair<UINT, WPARAM>> expect = {{UM_PROGRESS_RANGE, total}};
        for (uint64_t done = 0; done < c.length;) {
            done += std::min(c.length - done, W - (c.bufferOffset + done) % W);
            const uint64_t step = (done + W - 1) / W;
            if (tvbuf::ProgressDue(total, step)) expect.emplace_back(UM_PROGRESS_POS, step);
        }
        expect.emplace_back(UM_PROGRESS_POS, total);
        EXPECT_EQ(Progress(CC_FILE_OPEN), expect);
        EXPECT_EQ(buf.ViewBase(), nullptr);
        buf.ReleaseFile();
    }
}

// A stop during a long load ends it at the next piece: FALSE, what was
// copied is right, and the far end of the target is left as it was.
TEST_F(BinaryFilesTest, StoppedLoadEndsBetweenPieces) {
    constexpr uint64_t MiB = 1 << 20;
    const std::string file = RandomText(9 * MiB, 9);
    WriteFile(env.Path("large.bin"), file);
    Make(10 * MiB, 0x5A);
    tvbuf::RunFlag flag{1};
    host.ClearRunFlagAt(2, &flag);  // at the first position
    EXPECT_EQ(tvbuf::LoadBinaryFile(buf, env.Path("large.bin"), 0, 0, &flag), FALSE);
    EXPECT_TRUE(Get(0, W) == file.substr(0, W));
    EXPECT_EQ(Get(8 * MiB, MiB), std::string(MiB, '\x5A'));
    EXPECT_EQ(buf.ViewBase(), nullptr);
    host.ClearRunFlagAt(0, nullptr);
}

// Saves of several MiB from an unaligned start equal the range, also when
// they replace a file of that name.
TEST_F(BinaryFilesTest, LargeSavesCrossCopyPieces) {
    constexpr uint64_t MiB = 1 << 20;
    const uint64_t size = 9 * MiB + 5;
    const std::string data = RandomText(size, 10);
    Make(size);
    Put(0, data);
    const std::string path = env.Path("saved.bin");
    for (const char* before : {"", "a shorter file that was there before"}) {
        SCOPED_TRACE(before);
        unlink(path.c_str());
        if (*before) WriteFile(path, before);
        ASSERT_EQ(tvbuf::SaveBinaryFile(buf, path, W - 3, size - 2, &run), 1);
        EXPECT_TRUE(ReadFile(path) == data.substr(W - 3, size - 1 - (W - 3)));
    }
}

TEST_F(BinaryFilesTest, LoadFileRangeFillsTheRestOnlyWhenAsked) {
    const std::string file = RandomText(0x800, 3);
    WriteFile(env.Path("short.bin"), file);
    struct Case {
        BOOL fill;
        uint64_t length, bufferOffset;
        int32_t result;
        char rest;  // the byte after the file's data
    } cases[] = {
        {TRUE, 0x1000, 0x100, 1, '\xFF'},
        {FALSE, 0x1000, 0x100, 1, '\x11'},
        {TRUE, 0x801, 0x100, 1, '\xFF'},  // one byte to fill
        {TRUE, 0x400, 0x100, 1, '\x11'},  // the file holds more than asked
        {TRUE, 0, 0x100, 0, '\x11'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Make(0x4000, 0x11);
        EXPECT_EQ(tvbuf::LoadFileRange(buf, env.Path("short.bin"), 0, c.bufferOffset, c.length, c.fill, &run),
                  c.result);
        uint64_t copied = c.result ? std::min<uint64_t>(c.length, file.size()) : 0;
        if (copied) {
            EXPECT_TRUE(Get(c.bufferOffset, copied) == file.substr(0, copied));
        }
        EXPECT_EQ(Get(c.bufferOffset + std::min<uint64_t>(c.length, 0x800), 1), std::string(1, c.rest));
        if (c.fill && c.length > 0x800) {  // filled up to the room, not beyond
            EXPECT_EQ(Get(c.bufferOffset + c.length, 1), "\x11");
        }
        buf.ReleaseFile();
    }
}

TEST_F(BinaryFilesTest, SavesWriteTheRangeAndRefuseBadRanges) {
    const uint64_t size = 2 * W + 3;
    const std::string data = RandomText(size, 4);
    tvbuf::TheCommonTarBlock().Clear();
    ASSERT_TRUE(tvbuf::TheCommonTarBlock().SetName(0, "DEVICE-A"));
    ASSERT_TRUE(tvbuf::TheCommonTarBlock().SetName(30, std::string(29, 'Z')));
    EXPECT_FALSE(tvbuf::TheCommonTarBlock().SetName(1, std::string(30, 'Y')));
    EXPECT_FALSE(tvbuf::TheCommonTarBlock().SetName(31, "X"));

    std::string tarHead(1024, '\0');
    tarHead.replace(0, 11, "COMMON_TAR2");
    tarHead.replace(32, 8, "DEVICE-A");
    tarHead.replace(32 + 30 * 32, 29, std::string(29, 'Z'));

    struct Case {
        const char* name;
        bool tar;
        uint64_t start, end;
        int32_t result;
    } cases[] = {
        {"whole buffer", false, 0, size - 1, 1},
        {"inner range", false, 5, W + 7, 1},
        {"one byte", false, 9, 9, 0},
        {"end outside", false, 0, size, 0},
        {"common tar", true, 3, W + 3, 1},
        {"common tar reversed", true, 9, 3, 0},
    };
    Make(size);
    Put(0, data);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = env.Path("out.bin");
        unlink(path.c_str());
        int32_t r = c.tar ? tvbuf::SaveCommonTarFile(buf, path, c.start, c.end, &run)
                          : tvbuf::SaveBinaryFile(buf, path, c.start, c.end, &run);
        EXPECT_EQ(r, c.result);
        if (!c.result) {
            EXPECT_NE(access(path.c_str(), F_OK), 0);
            continue;
        }
        std::string range = data.substr(c.start, c.end - c.start + 1);
        EXPECT_TRUE(ReadFile(path) == (c.tar ? tarHead + range : range));
    }
}

TEST_F(BinaryFilesTest, SaveProgressCountsBytesBelowTwoGiB) {
    Make(3 * W);
    ASSERT_EQ(tvbuf::SaveBinaryFile(buf, env.Path("out.bin"), 10, 2 * W + 9, &run), 1);
    // T is the length in bytes; positions after each window piece are bytes
    // written, thinned to multiples of 1,000 for T > 10,000 (none here).
    std::vector<std::pair<UINT, WPARAM>> expect = {{UM_PROGRESS_RANGE, 2 * W}, {UM_PROGRESS_POS, 2 * W}};
    EXPECT_EQ(Progress(CC_FILE_SAVE), expect);
}

TEST_F(BinaryFilesTest, FileRangesAndSaveIntoFile) {
    // WriteFileRange grows a short file; ReadFileRange cuts at the end.
    const std::string path = env.Path("image.bin");
    WriteFile(path, std::string(0x1000, 'a'));
    const std::string piece = RandomText(0x20, 5);
    ASSERT_TRUE(tvbuf::WriteFileRange(path, 0x3E800, piece.data(), piece.size()));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 0x3E800u + piece.size());
    EXPECT_FALSE(tvbuf::WriteFileRange(path, 0, nullptr, 4));

    std::string got(0x40, '#');
    EXPECT_TRUE(tvbuf::ReadFileRange(path, 0x3E800, got.data(), got.size()));
    EXPECT_TRUE(got.substr(0, 0x20) == piece);
    EXPECT_EQ(got.substr(0x20), std::string(0x20, '#'));
    EXPECT_FALSE(tvbuf::ReadFileRange(path, 0x3E821, got.data(), 4));
    EXPECT_FALSE(tvbuf::ReadFileRange(env.Path("none"), 0, got.data(), 4));

    // SaveIntoFile writes the range at the offset and keeps the rest.
    Make(W);
    const std::string data = RandomText(W, 6);
    Put(0, data);
    ASSERT_EQ(tvbuf::SaveIntoFile(buf, path, 0x10, 0x100, 0x1FF, &run), 1);
    std::string file = ReadFile(path);
    EXPECT_EQ(file.size(), 0x3E800u + piece.size());
    EXPECT_EQ(file.substr(0, 0x10), std::string(0x10, 'a'));
    EXPECT_TRUE(file.substr(0x10, 0x100) == data.substr(0x100, 0x100));
    EXPECT_EQ(file.substr(0x110, 0x10), std::string(0x10, 'a'));

    // A stopped SaveIntoFile removes a file it created itself.
    tvbuf::RunFlag stopped{0};
    EXPECT_EQ(tvbuf::SaveIntoFile(buf, env.Path("new.bin"), 0, 0, 0xFF, &stopped), 0);
    EXPECT_NE(access(env.Path("new.bin").c_str(), F_OK), 0);
}

}  // namespace
