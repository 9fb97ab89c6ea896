// The sums of the EXT4-compressed open (type 289), computed beside the
// expansion: the messages, progress, log lines and results of the sums are
// those of the plain walk over the buffer the open leaves, whatever the
// chunks, the range, the CRC variant or a stop.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sched.h>

#include "control/buffer/storage/beside_sums.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/images/smd_images.h"
#include "control/buffer/images/sparse_image.h"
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

using Lines = std::vector<std::string>;
using tvtest::DontCareChunk;
using tvtest::FillChunk;
using tvtest::RawChunk;

using tvtest::OneFileDesktop;

// Asks for the CPUs this process may run on, not those the machine has, so a run pinned to one CPU
// counts as one. A failed query also answers false, and the tests that need the sums computed
// beside the expansion are then skipped.
bool TwoCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
}

struct SparseCase {
    const char* name;
    std::vector<tvtest::SparseChunkSpec> chunks;
    // Has to be the block size the raw chunks were built with, because WriteImage puts it in the
    // header without checking it against them.
    uint32_t blockSize = 4096;
};

// A raw chunk whose data begins with a vendor header's tag.
tvtest::SparseChunkSpec VendorLed(uint32_t blocks) {
    tvtest::SparseChunkSpec c = RawChunk(blocks, 4096, 9);
    // Overwrites the first four data bytes in place, so the chunk keeps its length; `blocks` must
    // be at least 1.
    std::memcpy(c.data.data(), "\x7F\xAA\xAF\x7E", 4);
    return c;
}

std::vector<SparseCase> Cases() {
    // The data sizes matter to the ranges tested later: the long raw chunk is 2309 * 4096 =
    // 9457664 bytes, while "raw only" is 163840 bytes and "no chunks" has no data at all.
    return {
        {"raw only", {RawChunk(40, 4096, 1)}},
        {"raw, zero fill, raw", {RawChunk(5, 4096, 2), FillChunk(30, 0), RawChunk(7, 4096, 3)}},
        {"non-zero fill first", {FillChunk(17, 0xA5C3F00F), RawChunk(3, 4096, 4)}},
        {"don't care between and at the end",
         {RawChunk(20, 4096, 5), DontCareChunk(9), FillChunk(3, 0x12345678), DontCareChunk(2), RawChunk(30, 4096, 6),
          FillChunk(10, 0), DontCareChunk(4)}},
        {"block size 1024", {RawChunk(9, 1024, 7), FillChunk(70, 0), DontCareChunk(1), RawChunk(3, 1024, 8)}, 1024},
        {"no chunks", {}},
        {"a raw chunk longer than a piece", {RawChunk(2304 + 5, 4096, 10), FillChunk(1, 0xFFFFFFFF)}},
        {"vendor header at the start", {VendorLed(20), FillChunk(20, 0), RawChunk(2, 4096, 11)}},
    };
}

// Each comparison takes two traces of one buffer: Opened records what the open reports and stores,
// then Walk repeats the sums plainly over the bytes the open left. Walk has to come second and
// without a write between them, or the two would cover different contents.
class Ext4OpenSumsTest : public tvtest::OwnedBufferTest {
protected:
    void SetUp() override {
        platform::SetDesktop(&desktop);
        desktop.path = env.Path("fs.ext4c");
        // Only a starting size; the open gives the buffer the size its image needs.
        ASSERT_NO_FATAL_FAILURE(Make(4096));
        buf.SetLibrary(&library);
    }
    // The desktop is a member of this fixture, so the global pointer to it must be dropped before
    // the fixture is destroyed.
    void TearDown() override { platform::SetDesktop(nullptr); }

    // Replaces the library tables with a single record, which is why the tests look up device 0.
    // The range ends at 2^26 - 1 = 67108863, the device's last byte, whatever the image's length.
    void Select(int64_t start, bool oldCrc) {
        TVKDeviceRecord r{};
        std::strncpy(r.Name, "EXT4C", sizeof r.Name - 1);
        r.Algorithm = 289;
        r.Width = 8;
        r.Size = 1 << 26;
        r.ChecksumStart = start;
        r.ChecksumEnd = r.Size - 1;
        if (oldCrc) r.MenuStyle |= MS_CRC_VARIANT;
        TVKLibraryTables tables;
        tables.Devices = {r};
        library.SetTables(std::move(tables));
    }
    void WriteImage(const SparseCase& c) {
        tvtest::SparseImageSpec spec;
        spec.longForm = true;
        spec.blockSize = c.blockSize;
        spec.chunks = c.chunks;
        tvtest::WriteFile(desktop.path, tvtest::BuildSparse(spec));
    }

    // The run flag cleared at progress position `pos` of `code` (none: never).
    void StopAt(std::optional<std::pair<CommandCode, WPARAM>> stop) {
        host.OnMessage([this, stop](const tvtest::RecordedMessage& m) -> LRESULT {
            // The position must match exactly, so a stop at a position that is not reported never
            // happens. Nothing here sets the flag back to 1; Opened and Walk do that before they
            // install their handler.
            if (stop && m.msg == UM_PROGRESS_POS && m.lParam == stop->first && m.wParam == stop->second) run = 0;
            return 0;
        });
    }
    BOOL Open(std::optional<std::pair<CommandCode, WPARAM>> stop = std::nullopt) {
        StopAt(stop);
        uint64_t bufferEnd = 0;
        ImageCommandContext ctx{buf, 0, bufferEnd, &run, 0xFF};
        std::string path;
        const BOOL ok = OpenExt4CompressedImage(ctx, path);
        // Takes the handler off again, so that this stop cannot clear the flag in a later
        // operation.
        host.OnMessage({});
        return ok;
    }

    // The messages from the checksum's start notice on.
    Lines SumMessages() const {
        // Messages of the clearing and expansion come before the start notice and are dropped,
        // since the plain walk has none to compare them with. If the sums never start, the result
        // is empty, which the test of a stop during the expansion relies on.
        Lines out;
        bool in = false;
        for (const auto& m : host.messages()) {
            in = in || (m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_COMMAND_STATE &&
                        m.lParam == MakeCommandNotice(CC_CHECKSUM, CommandState::Started));
            if (in) out.push_back(tvtest::RecordingHost::Format(m));
        }
        return out;
    }
    // The sums' log lines since the last ClearLog.
    Lines SumLog() const {
        Lines out;
        const std::string folder = env.moduleDir() + "/Log";
        // ClearLog removes the whole folder, so a run that logs nothing may leave none to read.
        if (!std::filesystem::exists(folder)) return out;
        for (const auto& file : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) {
                // Drops the text up to the first tab. In a line without a tab, find gives npos,
                // and npos + 1 wraps to 0, so the whole line is kept.
                const std::string text = line.substr(line.find('\t') + 1);
                if (text.rfind("Checksum", 0) == 0 || text.rfind("CRC", 0) == 0) out.push_back(text);
            }
        }
        return out;
    }
    void ClearLog() const { std::filesystem::remove_all(env.moduleDir() + "/Log"); }

    struct Trace {
        Lines messages, log;
        uint16_t checksum, crc;
        bool running;
    };
    // What the plain walk over the buffer as it is gives, stopped as asked.
    Trace Walk(std::optional<std::pair<CommandCode, WPARAM>> stop = std::nullopt) {
        // A stopped checksum leaves the CRC member as the open left it.
        const DeviceView& d = *buf.DeviceRecord(0);
        host.clear();
        ClearLog();
        run = 1;
        StopAt(stop);
        // The bounds come from the record the buffer holds after the open, so the walk covers the
        // range that record gives. The result is false when the run flag stopped the sums.
        const bool running = NotifyAndCalcSums(buf, static_cast<uint64_t>(d.ChecksumStart),
                                               static_cast<uint64_t>(d.ChecksumEnd), 0, &run);
        host.OnMessage({});
        return {SumMessages(), SumLog(), buf.BufferChecksum(), buf.BufferCRC(), running};
    }
    Trace Opened(std::optional<std::pair<CommandCode, WPARAM>> stop = std::nullopt) {
        // Marker values: a member the open fails to set keeps 0x1111 or 0x2222 and shows up in the
        // comparison. The stop test expects a CRC of 0, so the open itself must have replaced
        // 0x2222.
        buf.SetBufferChecksum(0x1111);
        buf.SetBufferCRC(0x2222);
        host.clear();
        ClearLog();
        run = 1;
        const BOOL ok = Open(stop);
        return {SumMessages(), SumLog(), buf.BufferChecksum(), buf.BufferCRC(), ok != FALSE};
    }
    static void ExpectSame(const Trace& got, const Trace& want) {
        EXPECT_EQ(got.messages, want.messages);
        EXPECT_EQ(got.log, want.log);
        EXPECT_EQ(got.checksum, want.checksum);
        EXPECT_EQ(got.crc, want.crc);
        EXPECT_EQ(got.running, want.running);
    }

    OneFileDesktop desktop;
    CTVKLibrary library{TarvelKValues()};
};

TEST_F(Ext4OpenSumsTest, SumsEqualTheWalkOverTheOpenedBuffer) {
    struct Range {
        const char* name;
        // The start 4099 is neither block nor window aligned. The start 4194304 lies behind the
        // data of the short images but inside the long raw chunk of 9457664 bytes, so that case
        // also tests a start deep in the data. With no chunks, 4099 is already behind the data.
        int64_t start;
    } ranges[] = {{"whole", 0}, {"from inside the data", 4096 + 3}, {"from behind the data", 1 << 22}};
    for (const SparseCase& c : Cases()) {
        WriteImage(c);
        for (const Range& r : ranges) {
            for (const bool oldCrc : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + r.name + (oldCrc ? ", old CRC" : ", new CRC"));
                Select(r.start, oldCrc);
                const Trace opened = Opened();
                ASSERT_TRUE(opened.running);
                // Two empty traces would compare equal, so the open must have reported its sums
                // before the comparison means anything.
                ASSERT_FALSE(opened.messages.empty());
                // The same values as the range operations give alone.
                const DeviceView& d = *buf.DeviceRecord(0);
                const uint64_t start = static_cast<uint64_t>(d.ChecksumStart), end = static_cast<uint64_t>(d.ChecksumEnd);
                // `opened` is already a finished copy, so these calls cannot disturb it. They
                // check the values against the separate range operations, which would reveal an
                // error shared by the open and NotifyAndCalcSums.
                EXPECT_EQ(opened.checksum, static_cast<uint16_t>(CalcChecksum(buf, start, end, 0, &run)));
                EXPECT_EQ(opened.crc, static_cast<uint16_t>(CalcCRC(buf, start, end, 0, &run)));
                ExpectSame(opened, Walk());
            }
        }
    }
}

TEST_F(Ext4OpenSumsTest, StopsDuringTheSumsAsTheWalkDoes) {
    // 71 blocks of data and the map behind them: five windows.
    WriteImage({"", {RawChunk(30, 4096, 1), FillChunk(20, 0), DontCareChunk(3), RawChunk(21, 4096, 2)}});
    struct Stop {
        // Position 0 stops at the start and 5, the number of windows, at the end; even that last
        // stop must make the open answer FALSE.
        CommandCode code;
        WPARAM pos;
    } stops[] = {{CC_CHECKSUM, 0}, {CC_CHECKSUM, 2}, {CC_CHECKSUM, 5}, {CC_CRC, 0}, {CC_CRC, 3}, {CC_CRC, 5}};
    for (const bool oldCrc : {false, true}) {
        for (const Stop& s : stops) {
            SCOPED_TRACE(std::to_string(static_cast<int>(s.code)) + " at " + std::to_string(s.pos) + (oldCrc ? ", old CRC" : ""));
            Select(100, oldCrc);
            const Trace opened = Opened(std::make_pair(s.code, s.pos));
            EXPECT_FALSE(opened.running);
            // Holds for the checksum stops, where the CRC is never reached, and for the CRC stops,
            // where a partly computed value must not be stored.
            EXPECT_EQ(opened.crc, 0);
            ExpectSame(opened, Walk(std::make_pair(s.code, s.pos)));
        }
    }
}

TEST_F(Ext4OpenSumsTest, StopDuringTheExpansionLeavesNoSums) {
    WriteImage({"", {RawChunk(30, 4096, 1), FillChunk(20, 0), DontCareChunk(3), RawChunk(21, 4096, 2)}});
    Select(0, false);
    // Chunk 2 is the don't-care chunk, so the stop is also tried at a chunk that places no data.
    for (const WPARAM chunk : {WPARAM{0}, WPARAM{2}}) {
        SCOPED_TRACE(chunk);
        const Trace opened = Opened(std::make_pair(CC_FILE_OPEN, chunk));
        EXPECT_FALSE(opened.running);
        EXPECT_TRUE(opened.messages.empty());
        EXPECT_TRUE(opened.log.empty());
    }
}

// The registers fed beside the expansion hold the whole range, so the sums
// need no walk; ranges told out of order or a cancelled expansion give none.
TEST_F(Ext4OpenSumsTest, FedRegistersHoldTheWholeRange) {
    if (!TwoCpus()) GTEST_SKIP() << "one CPU: the sums walk the buffer";
    for (const SparseCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        WriteImage(c);
        Select(0, false);
        // This first open gives the buffer its final size, which the range below needs; the second
        // expansion then writes the same image into it.
        ASSERT_TRUE(Open());
        const uint64_t size = buf.BufferSize();
        // Expanded again over the same buffer, followed beside.
        SumsBeside beside(buf, 0, size - 1, 0, 0);
        ASSERT_TRUE(beside.Active());
        ExtPartEntry entry = MakeExtPartEntry(0);
        ASSERT_TRUE(ExpandSparseFileLogged32(buf, desktop.path, 0, 0, 0, entry, &run, &beside));
        // Called after the expansion has returned. The registers must reach size - 1 although the
        // chunks end earlier, so the extent map and the cleared tail count too.
        const FedSums* fed = beside.Finish(buf);
        ASSERT_NE(fed, nullptr);
        EXPECT_EQ(fed->from, 0u);
        EXPECT_EQ(fed->to, size - 1);
        EXPECT_TRUE(fed->Complete());
        uint32_t sum = 0, crc = 0;
        // The expected values come from the bytes read back, not from the chunk list, so they
        // describe what the buffer really holds.
        const std::vector<uint8_t> all = Get(0, size);
        SumBytes(all.data(), all.size(), sum);
        UpdateCRC32(all.data(), all.size(), crc);
        EXPECT_EQ(fed->sum, sum);
        // The fed register is kept without the final inversion: for no bytes it would be
        // 0xFFFFFFFF, whose complement 0 is the CRC-32 zlib gives.
        EXPECT_EQ(~fed->crc, crc);  // zlib's form
    }
}

TEST_F(Ext4OpenSumsTest, RangesOutOfOrderAreNotFed) {
    if (!TwoCpus()) GTEST_SKIP() << "one CPU: the sums walk the buffer";
    Select(0, false);
    ASSERT_NO_FATAL_FAILURE(Make(1 << 20));
    struct Told {
        uint64_t offset, length;
    };
    struct Case {
        const char* name;
        std::vector<Told> told;
        bool cancel;
        bool fed;
    } cases[] = {
        {"in order", {{0, 4096}, {4096, 100000}}, false, true},
        {"nothing told", {}, false, true},
        {"a gap", {{0, 4096}, {8192, 4096}}, false, false},
        {"written again", {{0, 8192}, {4096, 4096}}, false, false},
        {"not from the start", {{4096, 4096}}, false, false},
        {"cancelled", {{0, 4096}}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SumsBeside beside(buf, 0, (1 << 20) - 1, 0, 0);
        ASSERT_TRUE(beside.Active());
        for (const Told& t : c.told) beside.Written(t.offset, t.length, false);
        // Cancelling after a range told in order shows that the cancel alone is enough to withhold
        // the registers.
        if (c.cancel) beside.Cancel();
        EXPECT_EQ(beside.Finish(buf) != nullptr, c.fed);
    }
    // A range that starts before the expansion is not followed.
    SumsBeside before(buf, 0, (1 << 20) - 1, 0, 4096);
    EXPECT_FALSE(before.Active());
    // Finish may be called on an inactive object too; its null answer means the sums have to walk
    // the buffer.
    EXPECT_EQ(before.Finish(buf), nullptr);
}

}  // namespace
