// The binary readers and writers of the Tarvel-W buffer: SaveBinaryFile,
// LoadBinaryFile, LoadFileRange, ReadFileRange and LoadTwoBinaryFiles.
#include "control/buffer/formats/binary_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tvw_buffer/storage_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace tvwtest;

// Every expected byte comes from PatternByte, taken at an index that follows from the byte's place
// in the file, so a test can tell where a loaded byte was read from as well as whether it changed.
// Files are made under env, and the buffer, run flag and message host come from the base fixture.
class TvwBinaryFilesTest : public TvwBufferTest {
protected:
    void TearDown() override { tvbuf::SetCopyFaultForTest({}); }

    // A file of the pattern bytes from `start` on, made by the test.
    std::string PatternFile(const std::string& name, uint64_t start, uint64_t length) {
        // Byte i of the file is the pattern byte of index start + i. A second call with the same
        // name replaces the contents, which LoadFileRangeFillsTheRest uses to give part.bin a new
        // length in each case.
        const Bytes bytes = PatternRun(start, length);
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }
    // Turns the text into Bytes so that it compares directly with the result of PatternRun.
    static Bytes FileOf(const std::string& path) {
        const std::string text = tvtest::ReadFile(path);
        return Bytes(text.begin(), text.end());
    }
    // Names in the folder of the test's own files.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(env.root())) names.push_back(e.path().filename().string());
        // The order of directory_iterator is unspecified, so two listings of an unchanged folder
        // compare equal for certain only after sorting.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The case tables call this while they are being built, so the file is there before the first
    // case runs.
    std::string HexFile() {
        const std::string path = env.Path("image.hex");
        tvtest::WriteFile(path, ":0400000001020304F2\n:0400040005060708DA\n:00000001FF\n");
        return path;
    }
};

TEST_F(TvwBinaryFilesTest, SaveWritesTheRangeOrNothing) {
    // The 9 extra bytes leave the last window partly used, so saving the whole buffer also covers
    // a short final piece.
    const uint64_t size = 2 * W + 9;
    Make(size);
    Put(0, PatternRun(0, size));
    struct Case {
        // The end is inclusive: size - 1 is the last one accepted, and W - 3 to W + 4 means 8
        // bytes, 3 before the window boundary and 5 after it.
        uint64_t start, end;
        int32_t result;
    } cases[] = {
        {0, size - 1, 1},       // the whole buffer
        {W - 3, W + 4, 1},      // across a window boundary
        {5, 5, 0},              // a single byte
        {10, 5, 0},             // reversed
        {0, size, 0},           // past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        const std::string path = env.Path("saved.bin");
        // Without this, the file saved by an earlier case would make the check for no file fail in
        // the refused cases.
        fs::remove(path);
        EXPECT_EQ(tvbuf::SaveBinaryFile(buf, path, c.start, c.end, &run), c.result);
        if (c.result) {
            EXPECT_EQ(FileOf(path), PatternRun(c.start, c.end - c.start + 1));
        } else {
            EXPECT_FALSE(fs::exists(path));
            // A refused range is turned down before any message goes out, so the host has seen
            // nothing, not even a progress range.
            EXPECT_EQ(host.count(), 0u);
        }
        // Each case counts messages from zero, and the progress check after the loop sees just its
        // own save.
        host.clear();
    }
    // Progress in bytes below 2 GiB: one step per window, then the range.
    tvbuf::SaveBinaryFile(buf, env.Path("saved.bin"), W - 3, W + 4, &run);
    // The range is 8 bytes; the position is 3 after the first window, 8 after the second, and 8
    // once more at the close.
    EXPECT_EQ(Progress(CC_FILE_SAVE), Expected(8, {3, 8, 8}));
}

// A save that fails to write or is stopped leaves no file, and an older file
// of the name stays as it was.
TEST_F(TvwBinaryFilesTest, FailedOrStoppedSaveLeavesNoPartialFile) {
    const uint64_t size = 40 * W;
    Make(size);
    Put(0, PatternRun(0, size));
    const std::string target = env.Path("target.bin");
    struct Case {
        const char* what;
        bool writeError;
        size_t stopAt;  // the message that clears the run flag (0: none)
        bool older;     // a file of the name is there already
    } cases[] = {
        {"write error", true, 0, false},
        {"write error over an older file", true, 0, true},
        {"stopped at the range", false, 1, false},
        {"stopped at the end, before the file is complete", false, 2, false},
        {"stopped over an older file", false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(target);
        if (c.older) tvtest::WriteFile(target, "older");
        // Taken after the older file is written, so the list holds the target's name exactly when
        // the case starts with one.
        const auto before = Names();
        // Each case needs its own flag, because a stopped save leaves it cleared and the next save
        // would start out stopped.
        tvbuf::RunFlag go{1};
        if (c.writeError) tvbuf::SetCopyFaultForTest({EIO, EIO, 3 * W});
        if (c.stopAt) host.ClearRunFlagAt(c.stopAt, &go);
        EXPECT_EQ(tvbuf::SaveBinaryFile(buf, target, 0, size - 1, &go), 0);
        // The fault stays set until it is replaced, so it has to go before the stop cases, which
        // must fail through the run flag alone.
        tvbuf::SetCopyFaultForTest({});
        // Comparing the whole folder finds a leftover under any name, without the test knowing
        // what a temporary file is called.
        EXPECT_EQ(Names(), before) << "no temporary file is left";
        // Equal names do not show that an older file kept its contents, so these are read back.
        if (c.older)
            EXPECT_EQ(tvtest::ReadFile(target), "older");
        else
            EXPECT_FALSE(fs::exists(target));
        host.clear();
    }
}

TEST_F(TvwBinaryFilesTest, LoadBinaryFileCutsToTheRoomAndRefusesBadInput) {
    const uint64_t size = 2 * W;
    const std::string file = PatternFile("data.bin", 0, W + 100);
    struct Case {
        const char* what;
        std::string path;
        uint64_t fileOffset, bufferOffset;
        int32_t result;
        // With 2 * W bytes of buffer, offset W + 50 leaves room for W - 50; file offset 99 leaves
        // W + 100 - 99 = W + 1 bytes to read.
        uint64_t loaded;  // bytes from the file offset at the buffer offset
    } cases[] = {
        {"whole file", file, 0, 10, 1, W + 100},
        {"cut to the room", file, 0, W + 50, 1, W - 50},
        {"from a file offset", file, 99, 0, 1, W + 1},
        {"file offset at the file end", file, W + 100, 0, 0, 0},
        {"buffer offset at the buffer end", file, 0, size, 0, 0},
        {"hex text", HexFile(), 0, 0, 0, 0},
        {"missing file", env.Path("none.bin"), 0, 0, 0, 0},
        {"a folder", env.root(), 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Make(size);
        Put(0, Bytes(size, 0x11));
        EXPECT_EQ(tvbuf::LoadBinaryFile(buf, c.path, c.fileOffset, c.bufferOffset, &run), c.result);
        const Bytes all = Get(0, size);
        // The bytes around the loaded part are checked too. In a refused case loaded is 0, the
        // interval is empty, and the whole buffer must still hold 0x11.
        for (uint64_t a = 0; a < size; ++a) {
            const bool loaded = a >= c.bufferOffset && a < c.bufferOffset + c.loaded;
            ASSERT_EQ(all[a], loaded ? PatternByte(c.fileOffset + a - c.bufferOffset) : 0x11) << a;
        }
        if (c.result) {
            // One step per buffer window, rounded up.
            const uint64_t windows = (c.loaded + W - 1) / W;
            // The steps count windows here, not bytes as in a save: W + 1 loaded bytes give 2, W -
            // 50 give 1. The list must not be empty, since front and back on an empty vector are
            // undefined.
            const auto progress = Progress(CC_FILE_OPEN);
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.front(), std::make_pair(UINT(UM_PROGRESS_RANGE), WPARAM(windows)));
            EXPECT_EQ(progress.back(), std::make_pair(UINT(UM_PROGRESS_POS), WPARAM(windows)));
        }
    }
}

// The rest of the range that the file does not supply becomes 0xFF when
// asked, also when it is a single byte, and never past the buffer end.
TEST_F(TvwBinaryFilesTest, LoadFileRangeFillsTheRest) {
    const uint64_t size = 3 * W;
    struct Case {
        const char* what;
        uint64_t fileLength, bufferOffset, length;
        BOOL fill;
        int32_t result;
        // The end is exclusive, and 0 means no fill. In the first case the file covers 0x100 to
        // 0x8FF and 0xFF covers 0x900 to 0x10FF; with one byte left, just W + 0x3FF is filled.
        uint64_t filledEnd;  // 0xFF from bufferOffset + fileLength up to here
    } cases[] = {
        {"short file, filled", 0x800, 0x100, 0x1000, TRUE, 1, 0x1100},
        {"short file, not filled", 0x800, 0x100, 0x1000, FALSE, 1, 0},
        {"one byte left", 0x7FF, W - 0x400, 0x800, TRUE, 1, W + 0x400},
        {"range past the buffer end", 0x10, size - 0x40, 0x100, TRUE, 1, size},
        {"file longer than the range", 0x900, W, 0x800, TRUE, 1, 0},
        {"no length", 0x800, 0, 0, TRUE, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Make(size);
        Put(0, Bytes(size, 0x11));
        const std::string path = PatternFile("part.bin", 0, c.fileLength);
        EXPECT_EQ(tvbuf::LoadFileRange(buf, path, 0, c.bufferOffset, c.length, c.fill, &run), c.result);
        // The shortest of file, requested range and remaining room decides. For the range past the
        // buffer end that is min(0x10, 0x100, 0x40) = 0x10, which leaves 0x30 bytes to fill.
        const uint64_t copied = c.result ? std::min({c.fileLength, c.length, size - c.bufferOffset}) : 0;
        const Bytes all = Get(0, size);
        for (uint64_t a = 0; a < size; ++a) {
            uint8_t expected = 0x11;
            if (a >= c.bufferOffset && a < c.bufferOffset + copied)
                expected = PatternByte(a - c.bufferOffset);
            else if (a >= c.bufferOffset + copied && a < c.filledEnd)
                expected = 0xFF;
            ASSERT_EQ(all[a], expected) << a;
        }
    }
}

// The Tarvel-W row refuses an offset that leaves nothing to read; the plain
// row answers TRUE for it with nothing copied.
TEST_F(TvwBinaryFilesTest, ReadFileRangeCutsAtTheFileEnd) {
    const std::string file = PatternFile("range.bin", 0, 100);
    struct Case {
        const char* what;
        std::string path;
        uint64_t offset, length;
        BOOL plain, tarvelW;
        // A cut read still answers TRUE: offset 95 with length 10 copies 5 bytes, and the result
        // does not tell the caller that it was short.
        uint64_t copied;
    } cases[] = {
        {"inside", file, 10, 20, TRUE, TRUE, 20},
        {"cut at the end", file, 95, 10, TRUE, TRUE, 5},
        {"at the end", file, 100, 4, TRUE, FALSE, 0},
        {"beyond the end", file, 101, 4, FALSE, FALSE, 0},
        {"no length", file, 0, 0, FALSE, FALSE, 0},
        {"missing file", env.Path("none.bin"), 0, 4, FALSE, FALSE, 0},
        {"a folder", env.root(), 0, 4, FALSE, FALSE, 0},
    };
    for (Row row : {Row::Plain, Row::TarvelW}) {
        Make(W, row);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << NameOf(row) << ": " << c.what);
            // The extra byte shows a write past the requested length. It also keeps data()
            // non-null when the length is 0, so that case tests the length and not the pointer.
            Bytes out(c.length + 1, 0xEE);
            EXPECT_EQ(tvbuf::ReadFileRange(buf, c.path, c.offset, out.data(), c.length),
                      row == Row::Plain ? c.plain : c.tarvelW);
            for (uint64_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], i < c.copied ? PatternByte(c.offset + i) : 0xEE) << i;
        }
        // The offset and length would be accepted for this file, so the null destination alone
        // causes the refusal.
        EXPECT_EQ(tvbuf::ReadFileRange(buf, file, 0, nullptr, 4), FALSE);
    }
}

TEST_F(TvwBinaryFilesTest, LoadTwoBinaryFilesInOrder) {
    const uint64_t size = 4 * W;
    const std::string first = PatternFile("first.bin", 0, 3 * W);
    // The second file starts at a far pattern index, which patternStart carries into the expected
    // bytes.
    const std::string second = PatternFile("second.bin", 0x10000000, W);
    struct Load {
        uint64_t fileOffset, bufferOffset, length;
        uint64_t patternStart;  // pattern index of the file's first byte
    };
    struct Case {
        const char* what;
        std::string path1, path2;
        uint64_t fileOffset1, bufferOffset1, fileOffset2, bufferOffset2;
        BOOL result;
        // An empty list means the buffer stays untouched, even where the first file alone would
        // fit. A missing second file differs: the result is FALSE, yet the first file has already
        // been loaded and stays.
        std::vector<Load> loads;  // in order, later ones over earlier ones
    } cases[] = {
        {"both", first, second, 0, 0, 0, 2 * W, TRUE, {{0, 0, 3 * W, 0}, {0, 2 * W, W, 0x10000000}}},
        {"with file offsets", first, second, W, 10, 16, 3 * W, TRUE,
         {{W, 10, 2 * W, 0}, {16, 3 * W, W - 16, 0x10000000}}},
        {"equal buffer offsets", first, second, 0, W, 0, W, FALSE, {}},
        {"second below first", first, second, 0, 2 * W, 0, W, FALSE, {}},
        {"second at the buffer end", first, second, 0, 0, 0, size, FALSE, {}},
        {"first is hex text", HexFile(), second, 0, 0, 0, 2 * W, FALSE, {}},
        {"second is missing", first, env.Path("none.bin"), 0, 0, 0, 2 * W, FALSE, {{0, 0, 3 * W, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Make(size);
        Put(0, Bytes(size, 0x11));
        EXPECT_EQ(tvbuf::LoadTwoBinaryFiles(buf, c.path1, c.fileOffset1, c.bufferOffset1, c.path2, c.fileOffset2,
                                            c.bufferOffset2, &run),
                  c.result);
        // Replaying the loads in order gives the overlap to the second file. In the first case the
        // first file covers 0 to 3 * W, and the second then replaces the window from 2 * W on.
        Bytes expected(size, 0x11);
        for (const auto& l : c.loads)
            for (uint64_t i = 0; i < l.length; ++i)
                expected[l.bufferOffset + i] = PatternByte(l.patternStart + l.fileOffset + i);
        EXPECT_EQ(Get(0, size), expected);
    }
}

}  // namespace
