// The EXT4-compressed open (type 289) stopped by the run flag while it clears
// the buffer or while it expands the file: the buffer holds what a clearing
// of the whole buffer followed by the chunks placed so far leaves, and
// nothing of the bytes it held before in the range walked.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/images/smd_images.h"
#include "control/buffer/images/sparse_image.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/buffer/sparse_writer.h"
#include "tests/support/one_file_desktop.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

using namespace tvbuf;

namespace {

using Bytes = std::string;
constexpr uint64_t W = kWindowSize;
constexpr char kOld = '\xEE';  // buffer bytes before the open

using tvtest::OneFileDesktop;

void PutLe32(Bytes& b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

class Ext4OpenStopTest : public tvtest::OwnedBufferTest {
protected:
    void SetUp() override {
        platform::SetDesktop(&desktop);
        spec.longForm = true;
        spec.chunks = {tvtest::RawChunk(20, 4096, 1), tvtest::FillChunk(3, 0x12345678), tvtest::DontCareChunk(5),
                       tvtest::RawChunk(30, 4096, 2), tvtest::FillChunk(10, 0),          tvtest::RawChunk(8, 4096, 3)};
        desktop.path = env.Path("fs.ext4c");
        tvtest::WriteFile(desktop.path, tvtest::BuildSparse(spec));
        const uint64_t counted = GetSparseBufferSize32(desktop.path, 0);
        ASSERT_EQ(counted, kData + 8);
        size = counted + kExt4CompressedExtra;
        // Old bytes everywhere the new buffer reaches.
        ASSERT_NO_FATAL_FAILURE(Make(size + 3 * W));
        ASSERT_TRUE(buf.FillData(0, size + 3 * W, static_cast<uint8_t>(kOld)));

        TVKDeviceRecord r{};
        std::strncpy(r.Name, "EXT4C", sizeof r.Name - 1);
        r.Algorithm = 289;
        r.Width = 8;
        r.Size = 1 << 24;
        r.ChecksumEnd = static_cast<int64_t>(size + 3 * W - 1);
        TVKLibraryTables tables;
        tables.Devices = {r};
        library.SetTables(std::move(tables));
        buf.SetLibrary(&library);
        host.clear();
    }
    void TearDown() override { platform::SetDesktop(nullptr); }

    // Runs the open; the run flag is cleared at the progress position `pos`
    // of operation `code` (none: never).
    BOOL Open(std::optional<std::pair<CommandCode, WPARAM>> stop) {
        host.OnMessage([this, stop](const tvtest::RecordedMessage& m) -> LRESULT {
            if (stop && m.msg == UM_PROGRESS_POS && m.lParam == stop->first && m.wParam == stop->second) run = 0;
            return 0;
        });
        uint64_t bufferEnd = 0;
        ImageCommandContext ctx{buf, 0, bufferEnd, &run, 0xFF};
        std::string path;
        const BOOL ok = OpenExt4CompressedImage(ctx, path);
        host.OnMessage({});
        return ok;
    }
    Bytes Contents() {
        Bytes out(buf.BufferSize(), '\0');
        EXPECT_TRUE(buf.ReadData(0, out.data(), out.size()));
        return out;
    }
    // The data of the first `chunks` chunks, back to back.
    Bytes Placed(size_t chunks) {
        tvtest::SparseImageSpec s = spec;
        s.chunks.resize(chunks);
        std::erase_if(s.chunks, [](const auto& c) { return c.type == kChunkDontCare; });
        return tvtest::ExpandPlain(s);
    }

    static constexpr uint64_t kData = (20 + 3 + 30 + 10 + 8) * 4096;
    OneFileDesktop desktop;
    CTVKLibrary library{TarvelKValues()};
    tvtest::SparseImageSpec spec;
    uint64_t size = 0;
};

TEST_F(Ext4OpenStopTest, ExpandsWhole) {
    ASSERT_TRUE(Open(std::nullopt));
    ASSERT_EQ(buf.BufferSize(), size);
    // The data, its extent map ({0, 23 blocks}, {sector 224, 48 blocks}) and
    // the rest of the buffer cleared.
    Bytes want(size, '\0');
    want.replace(0, kData, Placed(spec.chunks.size()));
    PutLe32(want, kData, 2);
    PutLe32(want, kData + 4, 0);
    PutLe32(want, kData + 8, 23 * 4096);
    PutLe32(want, kData + 12, 224);
    PutLe32(want, kData + 16, 48 * 4096);
    EXPECT_TRUE(Contents() == want);
}

TEST_F(Ext4OpenStopTest, StoppedWhileClearing) {
    for (WPARAM pos : {WPARAM{1}, WPARAM{3}}) {
        SCOPED_TRACE(pos);
        ASSERT_TRUE(buf.FillData(0, buf.BufferSize(), static_cast<uint8_t>(kOld)));
        run = 1;
        host.clear();
        EXPECT_FALSE(Open(std::make_pair(CC_CLEAR_BUFFER, pos)));
        ASSERT_EQ(buf.BufferSize(), size);
        // The windows the clearing walked are cleared, the rest untouched.
        Bytes want(size, kOld);
        want.replace(0, pos * W, pos * W, '\0');
        EXPECT_TRUE(Contents() == want);
        for (const auto& m : host.messages()) EXPECT_NE(m.text, "File Load ...");
    }
}

TEST_F(Ext4OpenStopTest, StoppedWhileExpanding) {
    // Stopped after chunk k: the data of chunks 0 to k, then zeros.
    for (WPARAM k : {WPARAM{0}, WPARAM{2}, WPARAM{4}}) {
        SCOPED_TRACE(k);
        run = 1;
        host.clear();
        EXPECT_FALSE(Open(std::make_pair(CC_FILE_OPEN, k)));
        ASSERT_EQ(buf.BufferSize(), size);
        Bytes want(size, '\0');
        const Bytes placed = Placed(k + 1);
        want.replace(0, placed.size(), placed);
        EXPECT_TRUE(Contents() == want);
        // A stop is no failure to report.
        for (const auto& m : host.messages()) {
            if (m.msg == UM_MESSAGE_REQUEST) {
                EXPECT_NE(m.wParam, WPARAM{MK_ERROR}) << m.text;
            }
        }
    }
}

}  // namespace
