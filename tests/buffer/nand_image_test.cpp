/*
 * Checks how a NAND image is built, from single configuration lines up to a finished buffer. The
 * parser test matches one line against one requested item and looks at the value text handed back.
 * The merge tests write a configuration and a data file, install a hook that answers the file
 * dialog with their paths, then merge into an 8 KiB buffer. The result is judged by the buffer's
 * bytes, its checksum and CRC, the requests the host recorded and the log. The hook must be in
 * place before the merge, and SetUp gives buffer and sums known values so that a refusal can be
 * shown to change nothing.
 */
#include "control/buffer/images/nand_image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "control/buffer/merges/wifi_files.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/buffer/nand_header_fixtures.h"
#include "tests/support/test_env.h"

using namespace tvbuf;

namespace {

using Bytes = std::string;
using Lines = std::vector<std::string>;
using tvtest::nand::Entry;
using tvtest::nand::Header;

// ---- ParseNandConfigLine ------------------------------------------------------

TEST(ParseNandConfigLineTest, LinesAndItems) {
    using I = NandConfigItem;
    const std::string sixteen = "1234567890123456";
    struct Case {
        const char* line;
        NandConfigItem item;
        bool match;
        // Single-value items hand their text over in the first field. A partition leaves that
        // field empty, its name appearing nowhere, and fills the other four in line order without
        // the 0x: "partition:a|b:0x100:0xab0::0x0" gives "", "100", "ab0", "", "0".
        NandValueFields values;  // as handed over on a match
        // Set when a value runs past 15 characters: 15 digits match, 16 do not match and raise
        // this flag. It separates an oversized value, which makes the merge refuse the
        // configuration, from a line that merely is not this item.
        bool tooLong = false;
    } cases[] = {
        {"nand:page_size:0x800", I::PageSize, true, {"800"}},
        {"nand:page_size:0xdeadBEEF", I::PageSize, true, {"deadBEEF"}},
        {"nand:page_size:800", I::PageSize, false, {}},
        {"nand:page_size:0x", I::PageSize, false, {}},
        {"nand:page_size:0x8|0", I::PageSize, true, {"8|0"}},  // the bar is a member of the set
        {"nand:oob_size:64", I::OobSize, true, {"64"}},
        {"nand:oob_size:", I::OobSize, false, {}},
        {"nand:oob_size:64", I::PageSize, false, {}},
        {"nand:pages_per_block:128", I::PagesPerBlock, true, {"128"}},
        {"nand:ecc_pos:2", I::EccPos, true, {"2"}},
        {"nand:capacity:1024", I::Capacity, true, {"1024"}},
        {"NAND:capacity:1024", I::Capacity, false, {}},
        {"size nand:capacity:77 bytes", I::Capacity, true, {"77"}},
        {"; nand:capacity:77", I::Capacity, true, {"77"}},
        // A comment mark in front of an item does not hide it.
        {"# nand:capacity:77", I::Capacity, true, {"77"}},
        {"  \t#nand:capacity:77", I::Capacity, true, {"77"}},
        {"// nand:capacity:77", I::Capacity, true, {"77"}},
        {"  //partition:boot:0x0:0x20000:1:0x0", I::Partition, true, {"", "0", "20000", "1", "0"}},
        {"/ nand:capacity:77", I::Capacity, true, {"77"}},
        {"nand:capacity:123456789012345", I::Capacity, true, {"123456789012345"}},
        {"nand:capacity:1234567890123456", I::Capacity, false, {}, true},
        {"partition:boot_a.1:0x0:0x20000:3:0x1F", I::Partition, true, {"", "0", "20000", "3", "1F"}},
        {"partition:a|b:0x100:0xab0::0x0", I::Partition, true, {"", "100", "ab0", "", "0"}},
        {"partition:sys:0x100:0x200:1:0xab", I::Partition, false, {}},
        {"partition:sys:0x100:0x200:1", I::Partition, false, {}},
        {"partition:sys:100:0x200:1:0x0", I::Partition, false, {}},
        {"partition::0x100:0x200:1:0x0", I::Partition, false, {}},
        {"partition:sys:0x1234567890ABCDEF0:0x200:1:0x0", I::Partition, false, {}, true},
        {"partition:a_very_long_partition_name:0x1:0x2:3:0x4", I::Partition, true, {"", "1", "2", "3", "4"}},
        {"", I::Partition, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Seeded with "x" so that a field the parser forgets to write fails the comparison; the
        // empty first field of a partition has to be stored, not just left alone.
        NandValueFields values{"x", "x", "x", "x", "x"};
        bool tooLong = false;
        EXPECT_EQ(ParseNandConfigLine(c.line, c.item, values, &tooLong), c.match ? TRUE : FALSE);
        EXPECT_EQ(tooLong, c.tooLong);
        // Without a match the fields are not compared, so callers can't rely on what they hold
        // then.
        if (c.match) {
            EXPECT_EQ(values, c.values);
        }
    }
    // An item outside the enumeration has to be refused even on a line that is valid for another
    // item. The call also leaves out the tooLong pointer, which is optional.
    NandValueFields values;
    EXPECT_FALSE(ParseNandConfigLine("nand:capacity:5", static_cast<NandConfigItem>(99), values));
}

// ---- MergeNandImage -------------------------------------------------------------

constexpr uint64_t kBufferSize = 8192;
// Differs from the header's 0xFF padding and from kDefault, so a byte the merge failed to write
// stands out.
constexpr char kBefore = '\xC3';
constexpr uint8_t kDefault = 0xEE;

// These are the texts RecordingHost::Format makes of a recorded message; any change to that format
// has to be followed here.
const std::string kFillStarted = "UM_MESSAGE_REQUEST 5 26 -1";
const std::string kFileLoad = "UM_MESSAGE_REQUEST 4 File Load ...";
const std::string kChecksumStarted = "UM_MESSAGE_REQUEST 5 16 -1";
const std::string kCRCStarted = "UM_MESSAGE_REQUEST 5 17 -1";
const std::string kConfigFailed = "UM_MESSAGE_REQUEST 1 Image Config File Read Failed.";
const std::string kLoadFailed = "UM_MESSAGE_REQUEST 1 Image File Loading Failed.";

// The generator's sequence is fixed by its seed, so a failing comparison can be repeated with the
// same bytes.
Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n, '\0');
    for (auto& x : b) x = static_cast<char>(rng());
    return b;
}
// Reduces a 32-bit value to its low 16 bits before comparing, as four digits: 0x1ABCD becomes
// "ABCD". The tests' own sums run wider than that.
std::string Hex4(uint32_t v) {
    char t[8];
    std::snprintf(t, sizeof t, "%04X", v & 0xFFFF);
    return t;
}

class NandMergeTest : public tvtest::OwnedBufferTest {
protected:
    // The merge tests depend on this starting state: every byte kBefore, and non-zero sums that a
    // refusal must leave and a stop must zero.
    void SetUp() override {
        // A fatal failure inside Make only leaves Make; the wrapper makes SetUp stop as well.
        ASSERT_NO_FATAL_FAILURE(Make(kBufferSize));
        ASSERT_TRUE(buf.FillData(0, kBufferSize, static_cast<uint8_t>(kBefore)));
        TVKDeviceRecord r{};
        std::strncpy(r.Name, "NAND-DEVICE", sizeof r.Name - 1);
        r.Algorithm = 119;
        r.Width = 8;
        r.Size = 1 << 20;
        // The range is inclusive and spans the whole buffer, which is why the tests sum header,
        // data and fill alike.
        r.ChecksumStart = 0;
        r.ChecksumEnd = kBufferSize - 1;
        TVKLibraryTables tables;
        tables.Devices = {r};
        library.SetTables(std::move(tables));
        buf.SetLibrary(&library);
        buf.SetBufferChecksum(0x1234);
        buf.SetBufferCRC(0x5678);
        // Comes last so that messages caused by the setup itself are not counted as the merge's.
        host.clear();
    }
    // The hook is installed through the platform layer and not owned by the fixture, so it is
    // removed here to keep its answer from reaching a later test.
    void TearDown() override { platform::SetModalHook({}); }

    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }
    // The dialog answers with the two paths (nothing: Cancel).
    void Choose(const std::optional<std::pair<std::string, std::string>>& paths) {
        // The paths are captured by value because the hook runs later, inside Merge, when Choose's
        // argument may be gone. A dialog of another name, or no form shown, is answered with
        // Cancel, which makes the merge fail visibly.
        platform::SetModalHook([paths](const std::string& name) -> std::optional<int> {
            wifi_files::WifiFiles* form = wifi_files::ShownWifiFiles();
            if (name != "CWIFIFileOpenDlg" || !form || !paths) return IDCANCEL;
            form->ConfigFilePath = paths->first;
            form->ImageFilePath = paths->second;
            return IDOK;
        });
    }
    BOOL Run(const std::string& config, const Bytes& data) {
        Choose(std::make_pair(Write("image.conf", config), Write("image_data.bin", data)));
        return Merge();
    }
    BOOL Merge() {
        // The merge gets the address of run, so a message handler that sets it to 0 can stop the
        // merge midway.
        ImageCommandContext image{buf, 0, bufferEnd, &run, kDefault};
        MergeContext ctx{image, "Select Equipment : Tarvel K \r\n", nullptr};
        // A marker value: a successful merge has to empty the path itself, which the first merge
        // test checks.
        path = "untouched";
        return MergeNandImage(ctx, path);
    }
    Lines Requests() {
        Lines out;
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST) out.push_back(tvtest::RecordingHost::Format(m));
        return out;
    }
    // Sized from the buffer's current size, so a merge that resized the buffer fails the
    // comparison as well.
    Bytes Contents() {
        Bytes out(buf.BufferSize(), '\0');
        EXPECT_TRUE(buf.ReadData(0, out.data(), out.size()));
        return out;
    }
    void ExpectUntouched() {
        EXPECT_EQ(buf.BufferSize(), kBufferSize);
        EXPECT_TRUE(Contents() == Bytes(kBufferSize, kBefore));
        EXPECT_EQ(buf.BufferChecksum(), 0x1234);
    }
    // Collects the log entries that begin with "// " after the first tab. For a line without a
    // tab, find returns npos and adding 1 wraps to 0, so the whole line is kept. A missing folder
    // counts as an empty log.
    Lines LogLines() {
        Lines out;
        const std::string folder = env.moduleDir() + "/Log";
        if (!std::filesystem::exists(folder)) return out;
        for (const auto& file : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) {
                const std::string text = line.substr(line.find('\t') + 1);
                if (text.rfind("// ", 0) == 0) out.push_back(text);
            }
        }
        return out;
    }

    CTVKLibrary library{TarvelKValues()};
    // Offset of the last byte, 8191, not the size.
    uint64_t bufferEnd = kBufferSize - 1;
    std::string path;
};

// Lines that match no item are skipped without failing the merge, a repeated geometry item takes
// its last value, and partitions keep their line order. An empty partition number is stored as 0.
TEST_F(NandMergeTest, HeaderFromTheConfigurationThenTheData) {
    struct Case {
        const char* name;
        std::string config;
        Bytes header;
    } cases[] = {
        {"every item, two partitions",
         "nand:page_size:0x800\nnand:oob_size:64\nnand:pages_per_block:128\nnand:ecc_pos:2\nnand:capacity:1024\n"
         "partition:boot:0x0:0x20000:1:0x0\npartition:system:0x20000:0x3E0000::0x1F\n",
         Header({{8, 0x800}, {12, 64}, {16, 128}, {20, 2}, {24, 1024}},
                {{0, 0x20000, 1, 0}, {0x20000, 0x3E0000, 0, 0x1F}})},
        {"no capacity, CRLF lines", "nand:page_size:0x200\r\nnand:oob_size:16\r\n", Header({{8, 0x200}, {12, 16}}, {})},
        {"page size without 0x sets nothing", "nand:page_size:800\n", Header({}, {})},
        {"second page size replaces the first, geometry between partitions",
         "nand:page_size:0x800\npartition:a:0x0:0x10:2:0xA\nnand:page_size:0x1000\nnand:ecc_pos:7\n"
         "partition:b:0x10:0x20:3:0xB\n",
         Header({{8, 0x1000}, {20, 7}}, {{0, 0x10, 2, 0xA}, {0x10, 0x20, 3, 0xB}})},
        {"lower-case flags are no partition", "partition:a:0x0:0x10:2:0xab\npartition:b:0x0:0x10:2:0xAB\n",
         Header({}, {{0, 0x10, 2, 0xAB}})},
        {"an item behind a comment mark or other text still sets its value",
         "# nand:capacity:5\n// partition:a:0x0:0x10:2:0x1\nsize: nand:capacity:6\n",
         Header({{24, 6}}, {{0, 0x10, 2, 1}})},
        {"a commented line alone", "#nand:ecc_pos:9\n", Header({{20, 9}}, {})},
        {"largest values", "nand:capacity:4294967295\nnand:page_size:0xFFFFFFFF\n",
         Header({{8, 0xFFFFFFFF}, {24, 0xFFFFFFFF}}, {})},
        {"empty configuration", "", Header({}, {})},
    };
    const Bytes data = Random(3000, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        ASSERT_TRUE(Run(c.config, data));
        EXPECT_TRUE(path.empty());
        Bytes expected = c.header + data;
        // With 3000 bytes of data, 1024 + 3000 = 4024 bytes are taken and the remaining 4168 must
        // hold the default byte.
        expected.resize(kBufferSize, static_cast<char>(kDefault));
        const Bytes got = Contents();
        EXPECT_TRUE(got.substr(0, 1024) == c.header);
        EXPECT_TRUE(got == expected);
        uint32_t sum = 0;
        // The unsigned type matters: where char is signed, 0xEE would add -18 instead of 238 and
        // change the low 16 bits.
        for (unsigned char b : expected) sum += b;
        // zlib inverts the starting value it is given, so passing all ones starts the register at
        // zero; the result is still inverted at the end.
        const auto crc = crc32_z(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(expected.data()), expected.size());
        EXPECT_EQ(Hex4(buf.BufferChecksum()), Hex4(sum));
        EXPECT_EQ(Hex4(buf.BufferCRC()), Hex4(static_cast<uint32_t>(crc)));
        const Lines requests = Requests();
        // Guards the index arithmetic below, which would wrap on a shorter list. Requests between
        // the first and the last three are left unchecked.
        ASSERT_GE(requests.size(), 4u);
        EXPECT_EQ(requests.front(), kFillStarted);
        EXPECT_EQ(requests[requests.size() - 3], kFileLoad);
        EXPECT_EQ(requests[requests.size() - 2], kChecksumStarted);
        EXPECT_EQ(requests.back(), kCRCStarted);
    }
}

// The 1024-byte header has room for (1024 - 32) / 16 = 62 entries, and 7168 bytes of data then end
// exactly at 8192, leaving nothing to fill.
TEST_F(NandMergeTest, PartitionRoomAndDataRoomAreUsedToTheLastByte) {
    std::string config;
    std::vector<Entry> entries;
    for (uint32_t k = 0; k < 62; ++k) {
        char line[64];
        // Upper-case %X is required: lower-case flags don't parse as a partition, so from k = 10
        // on entries would be dropped.
        std::snprintf(line, sizeof line, "partition:p%u:0x%X:0x100:%u:0x%X\n", k, k * 0x100, k, k);
        config += line;
        entries.push_back({k * 0x100, 0x100, k, k});
    }
    const Bytes data = Random(kBufferSize - 1024, 2);
    ASSERT_TRUE(Run(config, data));
    EXPECT_TRUE(Contents() == Header({}, entries) + data);
}

// Data longer than the room behind the header (a dump of the whole device)
// is cut at the buffer's end, and the cut is logged.
TEST_F(NandMergeTest, DataBeyondTheBufferIsCutAndTheCutLogged) {
    const size_t room = kBufferSize - 1024;
    struct Case {
        const char* name;
        size_t dataBytes;
        bool cut;
    } cases[] = {
        {"as long as the buffer", kBufferSize, true},
        {"one byte beyond the room", room + 1, true},
        {"exactly the room", room, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        // Removes the previous case's log, since the comparison below expects exactly this case's
        // lines.
        std::filesystem::remove_all(env.moduleDir() + "/Log");
        const Bytes data = Random(c.dataBytes, 6);
        ASSERT_TRUE(Run("nand:capacity:1\n", data));
        const Bytes expected = Header({{24, 1}}, {}) + data.substr(0, room);
        EXPECT_TRUE(Contents() == expected);
        uint32_t sum = 0;
        for (unsigned char b : expected) sum += b;
        EXPECT_EQ(Hex4(buf.BufferChecksum()), Hex4(sum));
        EXPECT_EQ(Requests().back(), kCRCStarted);
        const Lines log = LogLines();
        char line[96];
        // For data as long as the buffer this reads "0x1C00 of 0x2000 bytes": what fits first,
        // then the file's length.
        std::snprintf(line, sizeof line, "// NAND Data Cut : 0x%zX of 0x%zX bytes fit the buffer", room, c.dataBytes);
        EXPECT_EQ(log, c.cut ? Lines{line} : Lines{});
    }
}

TEST_F(NandMergeTest, RefusalsBeforeTheBufferIsTouched) {
    std::string sixtyThree;
    // One entry more than the header's 62.
    for (int k = 0; k < 63; ++k) sixtyThree += "partition:p:0x0:0x100:1:0x0\n";
    const Bytes data = Random(100, 3);
    struct Case {
        const char* name;
        std::optional<std::string> config;  // nothing: no such file
        std::optional<Bytes> data;
        // The complete list of requests. As it holds no fill request, both files must have been
        // accepted before the merge starts writing.
        Lines messages;
    } cases[] = {
        {"no configuration file", std::nullopt, data, {kConfigFailed}},
        {"63 partitions", sixtyThree, data, {kConfigFailed}},
        {"value longer than 15 characters", "nand:capacity:0000000000000001\n", data, {kConfigFailed}},
        {"decimal beyond 32 bits", "nand:capacity:4294967296\n", data, {kConfigFailed}},
        {"hexadecimal beyond 32 bits", "nand:page_size:0x100000000\n", data, {kConfigFailed}},
        {"partition value beyond 32 bits", "partition:a:0x0:0x1:4294967296:0x0\n", data, {kConfigFailed}},
        {"page size of bars only", "nand:page_size:0x||\n", data, {kConfigFailed}},
        {"no data file", "nand:capacity:1\n", std::nullopt, {kLoadFailed}},
        {"empty data file", "nand:capacity:1\n", Bytes(), {kLoadFailed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        const std::string config = c.config ? Write("c.conf", *c.config) : env.Path("missing.conf");
        // Deletes the data file a previous case left, otherwise "no data file" would find it.
        std::filesystem::remove(env.Path("d.bin"));
        const std::string dataPath = c.data ? Write("d.bin", *c.data) : env.Path("d.bin");
        Choose(std::make_pair(config, dataPath));
        EXPECT_FALSE(Merge());
        EXPECT_EQ(Requests(), c.messages);
        ExpectUntouched();
    }
}

TEST_F(NandMergeTest, CancelDoesNothing) {
    Choose(std::nullopt);
    EXPECT_FALSE(Merge());
    // Looks at all recorded messages, not only requests: Cancel has to be silent.
    EXPECT_TRUE(host.messages().empty());
    ExpectUntouched();
}

TEST_F(NandMergeTest, StopsEndWithoutSums) {
    const Bytes data = Random(2000, 5);
    // Message 1 starts the fill; the checksum start comes after the fill's
    // progress, the load's progress and "File Load ...".
    for (const bool duringSums : {false, true}) {
        SCOPED_TRACE(duringSums ? "during the sums" : "during the fill");
        // The previous pass ended with run at 0; without this the merge would start out stopped.
        run = 1;
        host.clear();
        // Non-zero again, so that the zeros expected below prove that the stopped merge reset both
        // sums.
        buf.SetBufferChecksum(0x1234);
        buf.SetBufferCRC(0x5678);
        host.OnMessage([this, duringSums](const tvtest::RecordedMessage& m) -> LRESULT {
            const std::string text = tvtest::RecordingHost::Format(m);
            // Clears run from within the merge's own message, so the stop falls at a known step
            // without threads or timing.
            if (text == (duringSums ? kChecksumStarted : kFillStarted)) run = 0;
            return 0;
        });
        EXPECT_FALSE(Run("nand:capacity:1\n", data));
        EXPECT_EQ(buf.BufferChecksum(), 0);
        EXPECT_EQ(buf.BufferCRC(), 0);
        const Lines log = LogLines();
        EXPECT_NE(std::find(log.begin(), log.end(), "// Merge stopped: the buffer holds no finished image."),
                  log.end());
    }
    // Drops the handler, which holds a pointer to this fixture and would go on reacting to
    // messages.
    host.OnMessage({});
}

}  // namespace
