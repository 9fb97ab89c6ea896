// What a file open copies aside so that a refusal can put the buffer back:
// nothing where the buffer is cleared before the file's bytes go in (the
// dialog opens, or any open with the clearing option on), and otherwise only
// the bytes the load overwrites, none when the open is refused before its
// first write.
#include <gtest/gtest.h>

#include <cerrno>

#include <optional>
#include <vector>
#include <string>

#include "control/buffer/base/config_options.h"
#include "control/buffer/files/file_open.h"
#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_undo.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"
#include "tests/buffer/refused_open_table.h"
#include "tests/buffer/smd_image_fixtures.h"
#include "tests/buffer/sparse_writer.h"
#include "tests/support/buffer_write_fault.h"
#include "tests/support/one_file_desktop.h"

namespace {

using tvbuf::BufferUndo;

class OpenKeepsTest : public tvtest::OwnedBufferTest {
protected:
    static constexpr uint64_t kSize = 256 * 1024;

    void SetUp() override {
        buf.SetModel(TarvelKValues().traits.buffer);
        Make(kSize);
        buf.SetLibrary(&catalog);
        platform::SetDesktop(&desktop);
    }
    void TearDown() override {
        tvbuf::SetCopyFaultForTest({});
        tvbuf::SetKeepAheadForTest(0);
        BufferUndo::SetScratchRoomForTest(UINT64_MAX);
        platform::SetDesktop(nullptr);
    }

    // The buffer at `size`, holding data throughout (an earlier image).
    std::string HoldData(uint64_t size) {
        EXPECT_TRUE(buf.CreateMapping(size));
        const std::string data = Pattern(size);
        EXPECT_TRUE(buf.WriteData(0, data.data(), data.size()));
        return data;
    }
    static std::string Pattern(uint64_t n) {
        std::string s(n, '\0');
        for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + (i >> 9) + 1);
        return s;
    }
    std::string Contents() {
        std::string out(buf.BufferSize(), '\0');
        EXPECT_TRUE(buf.ReadData(0, out.data(), out.size()));
        return out;
    }

    tvtest::RefusedOpenCatalog catalog;
    tvtest::OneFileDesktop desktop;
};

// The dialog opens clear the buffer before they write: an image opened over
// an earlier one copies none of the earlier bytes aside.
TEST_F(OpenKeepsTest, DialogOpensOverAnImageCopyNothingAside) {
    tvtest::SparseImageSpec sparse;
    sparse.longForm = true;
    sparse.chunks = {tvtest::RawChunk(8, 4096, 3), tvtest::DontCareChunk(4), tvtest::RawChunk(16, 4096, 4)};
    struct Case {
        const char* name;
        uint16_t pack;
        std::string file;
    } cases[] = {
        {"type 276", 276, tvtest::merges::SmdImage({{1, 100000, "boot"}, {2, 60000, "system"}}, 9, true)},
        {"type 289", 289, tvtest::BuildSparse(sparse)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        catalog.Set("DEVICE", c.pack, 0, 1 << 20);
        HoldData(kSize);
        desktop.path = env.Path(std::string("image") + std::to_string(c.pack));
        tvtest::WriteFile(desktop.path, c.file);
        ConfigOptions options;
        options.ClearFileLoad = FALSE;
        tvbuf::FileOpenRequest request;
        request.device = 0;
        const uint64_t before = BufferUndo::CopiedBytes();
        EXPECT_EQ(tvbuf::RunFileOpen(buf, options, request, &run).ok, TRUE);
        EXPECT_EQ(BufferUndo::CopiedBytes() - before, 0u);
        if (c.pack == 276) {
            EXPECT_TRUE(Contents() == c.file);
        }
    }
}

// A binary open at an offset over a buffer that holds data, with the
// clearing on or off, loaded or refused before or during its write.
TEST_F(OpenKeepsTest, BinaryOpenCopiesAsideOnlyWhatItOverwrites) {
    constexpr uint64_t kAt = 0x1000, kLength = 0x9000;
    const std::string file = Pattern(kLength + 7).substr(7);
    struct Case {
        const char* name;
        bool clear;
        uint64_t fileOffset;
        uint64_t copyFailsAfter;  // 0: the copy does not fail
        bool loads;
        uint64_t copied;
    } cases[] = {
        {"clearing on", true, 0, 0, true, 0},
        {"clearing on, refused while it writes", true, 0, 0x2000, false, 0},
        {"clearing off", false, 0, 0, true, kLength},
        {"clearing off, refused before it writes", false, kLength + 1, 0, false, 0},
        {"clearing off, refused while it writes", false, 0, 0x2000, false, kLength},
    };
    const std::string path = env.Path("image.bin");
    tvtest::WriteFile(path, file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        catalog.Set("DEVICE", 0, 2, kSize);
        const std::string before = HoldData(kSize);
        ConfigOptions options;
        options.ClearFileLoad = c.clear ? TRUE : FALSE;
        options.BufferOffset = kAt;
        options.FileOffset = c.fileOffset;
        tvbuf::FileOpenRequest request;
        request.device = 0;
        request.reporting = tvbuf::LoadReporting::Silent;
        request.path = path;
        request.kind = tvbuf::OpenKind::Binary;
        if (c.copyFailsAfter) tvbuf::SetCopyFaultForTest({EIO, EIO, c.copyFailsAfter});
        const uint64_t copiedBefore = BufferUndo::CopiedBytes();
        const BOOL ok = tvbuf::RunFileOpen(buf, options, request, &run).ok;
        tvbuf::SetCopyFaultForTest({});
        EXPECT_EQ(ok != FALSE, c.loads);
        EXPECT_EQ(BufferUndo::CopiedBytes() - copiedBefore, c.copied);
        const std::string now = Contents();
        ASSERT_EQ(now.size(), kSize);
        if (c.loads) {
            const std::string outside = c.clear ? std::string(kAt, '\xFF') : before.substr(0, kAt);
            EXPECT_TRUE(now.substr(0, kAt) == outside);
            EXPECT_TRUE(now.substr(kAt, kLength) == file);
        } else if (c.clear) {
            EXPECT_TRUE(now == std::string(kSize, '\xFF')) << "not cleared";
        } else {
            EXPECT_TRUE(now == before) << "the buffer changed";
        }
    }
}

// A binary open over a buffer that holds data, with the clearing off, on a
// disk with little room beside the buffer: where a run kept ahead does not
// fit, smaller ones are kept, down to the piece about to be written, so that
// a read error puts the buffer back byte for byte; only where even that piece
// could not be kept is the buffer cleared, and where the buffer's own writes
// fail too it is neither. Runs ahead of 8 MiB, pieces of 1 MiB; sizes in KiB.
TEST_F(OpenKeepsTest, BinaryOpenOnAFullDiskKeepsSmallerRuns) {
    constexpr uint64_t KiB = 1024, kAmple = UINT64_MAX / KiB;
    struct Case {
        const char* name;
        uint64_t size;
        uint64_t room;     // for the bytes kept aside
        uint64_t failsAt;  // the read fails after so many bytes; 0: it does not
        enum { kLoads, kPutBack, kCleared, kNeither } end;
        uint64_t writesFailFrom = 0;  // the buffer's writes fail from here; 0: they do not
    } cases[] = {
        {"room for less than a run, the read fails before it", 22400, 3200, 1600, Case::kPutBack},
        {"room for a run and a piece, the read fails past the run", 22400, 9600, 8960, Case::kPutBack},
        {"room for just the bytes written and the next piece", 8192, 3072, 2560, Case::kPutBack},
        {"ample room", 8192, kAmple, 4608, Case::kPutBack},
        {"room short of the next piece", 8192, 2560, 2816, Case::kCleared},
        {"room short of the first piece", 8192, 512, 256, Case::kCleared},
        {"room short of the first piece, the buffer's writes failing", 8192, 512, 256, Case::kNeither, 4096},
        {"room short of the first piece, the read goes through", 8192, 512, 0, Case::kLoads},
    };
    tvbuf::SetKeepAheadForTest(8 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t size = c.size * KiB;
        const std::string path = env.Path("image.bin");
        const std::string file = Pattern(size + 5).substr(5);
        tvtest::WriteFile(path, file);
        catalog.Set("DEVICE", 0, 2, size);
        const std::string before = HoldData(size);
        host.clear();
        ConfigOptions options;
        options.ClearFileLoad = FALSE;
        options.DefaultData = 0xFF;
        tvbuf::FileOpenRequest request;
        request.device = 0;
        request.reporting = tvbuf::LoadReporting::Silent;
        request.path = path;
        request.kind = tvbuf::OpenKind::Binary;
        BufferUndo::SetScratchRoomForTest(c.room * KiB);
        if (c.failsAt) tvbuf::SetCopyFaultForTest({EIO, EIO, c.failsAt * KiB});
        std::optional<tvtest::BufferWriteFault> writeFault;
        if (c.writesFailFrom) writeFault.emplace(c.writesFailFrom * KiB, ENOSPC);
        const BOOL ok = tvbuf::RunFileOpen(buf, options, request, &run).ok;
        writeFault.reset();
        tvbuf::SetCopyFaultForTest({});
        BufferUndo::SetScratchRoomForTest(UINT64_MAX);

        EXPECT_EQ(ok != FALSE, c.end == Case::kLoads);
        const std::vector<std::string> lines = host.Texts(MK_LOG);
        std::vector<std::string> refusals;
        if (c.end != Case::kLoads)
            refusals.push_back(path + " could not be read into the buffer (Input/output error).");
        const std::string notPutBack = path +
                                       ": the buffer could not be put back as the open found it (what the open "
                                       "overwrote could not be kept (No space left on device))";
        if (c.end == Case::kCleared) refusals.push_back(notPutBack + "; it was cleared instead.");
        // The clearing's own line, then that it did not clear.
        if (c.end == Case::kNeither) {
            refusals.push_back(tvtest::WriteFailedText("Buffer fill", c.writesFailFrom * KiB, ENOSPC));
            refusals.push_back(notPutBack + " nor cleared.");
        }
        if (c.end == Case::kLoads) {
            for (const std::string& line : lines) EXPECT_EQ(line.find("could not"), std::string::npos) << line;
        }
        ASSERT_GE(lines.size(), refusals.size());
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(refusals.size()), lines.end()), refusals);
        const std::string now = Contents();
        ASSERT_EQ(now.size(), size);
        std::string expected =
            c.end == Case::kLoads ? file : c.end == Case::kPutBack ? before : std::string(size, '\xFF');
        if (c.end == Case::kNeither)
            expected.replace(c.writesFailFrom * KiB, std::string::npos, before, c.writesFailFrom * KiB);
        EXPECT_TRUE(now == expected) << "the buffer is not as it should be";
    }
}

}  // namespace
