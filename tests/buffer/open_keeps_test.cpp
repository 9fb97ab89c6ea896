// What a file open copies aside so that a refusal can put the buffer back:
// nothing where the buffer is cleared before the file's bytes go in (the
// dialog opens, or any open with the clearing option on), and otherwise only
// the bytes the load overwrites, none when the open is refused before its
// first write.
#include <gtest/gtest.h>

#include <optional>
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

}  // namespace
