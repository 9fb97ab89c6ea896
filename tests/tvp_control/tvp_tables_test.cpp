// The lane CRC table of the Tarvel-P control (0xF003) on two simulated
// units: the ranges and lanes by pack index against crcmod, the table after
// a data download, and failures that show no box.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/crcmod_tables.h"
#include "tests/tvp_control/tvp_transfer_fixture.h"

namespace {

using namespace tvptest;

class TvpTablesTest : public TvpTransferBase {
protected:
    static std::vector<usbsim::KeptDownload> Tables(const usbsim::Unit& unit) {
        std::vector<usbsim::KeptDownload> out;
        for (const auto& k : unit.TablesAndPackages())
            if (k.code == kTableCode) out.push_back(k);
        return out;
    }
    static std::string TableBlocks(const std::vector<uint16_t>& table) {
        std::string s;
        for (uint16_t v : table) {
            s += static_cast<char>(v & 0xFF);
            s += static_cast<char>(v >> 8);
        }
        return InBlocks(s);
    }
    // An SLC image of pack 48 and `size` bytes whose header gives that size.
    static std::string SlcImage(uint32_t size) {
        std::string header = FatHeader(size - 0x10000);
        header.replace(0, 7, std::string("SLCFAT\0", 7));
        return header + Noise(size - header.size(), 48);
    }
    // An image of pack 53: its "FATHEAD" record at 512 gives the data's
    // length and start.
    static std::string MbrImage(size_t size, uint32_t length, uint32_t start) {
        std::string image = Noise(size, 53);
        std::string record(24, '\0');
        record.replace(0, 7, "FATHEAD");
        tvpimage::PutLe(record, 16, length, 4);
        tvpimage::PutLe(record, 20, start, 4);
        image.replace(512, record.size(), record);
        return image;
    }
};

// Lanes and range by pack index: what both units received is the crcmod
// table in 32 KB blocks with the fill behind it, announced by 0xF003 and
// reported as operation 33.
TEST_F(TvpTablesTest, TablesByPackIndexReachEveryUnit) {
    if (!tvtest::HasCrcmod()) GTEST_SKIP() << "python3-crcmod is missing";
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    const uint32_t mib = 1 << 20;
    struct Case {
        const char* name;
        uint32_t pack, size;
        std::string image;
        tvtest::CrcmodCase table;
        const char* lines[2];
    };
    const Case cases[] = {
        {"4 lanes for pack 42", 42, mib, Noise(mib, 42), {true, 0, mib - 1, 4},
         {"Calculate CRC Table 0x0 ~ 0xFFFFF ...", "Download CRC Table 0x8000(0x4000) ..."}},
        {"8 lanes for pack 40", 40, mib, Noise(mib, 40), {true, 0, mib - 1, 8},
         {"Calculate CRC Table 0x0 ~ 0xFFFFF ...", "Download CRC Table 0x8000 ..."}},
        {"the MBR record of pack 53", 53, 0x20000, MbrImage(0x20000, 5000, 0x1000), {true, 0x1000, 0x1000 + 4999, 8},
         {"Calculate CRC Table 0x1000 ~ 0x2387 ...", "Download CRC Table 0x8000(0xA0) ..."}},
        {"behind a FAT header, as long as the image", 43, 0x20000, FatHeader(0x100) + Noise(0x20000 - 64, 43),
         {true, 512, 0x102FF, 8}, {"Calculate CRC Table 0x200 ~ 0x102FF ...", "Download CRC Table 0x8000(0x810) ..."}},
        // The buffer holds the image: the range's last 0x4200 bytes lie past
        // its end and count as the fill byte.
        {"SLC image past the buffer's end", 48, 0x10100, SlcImage(0x10100), {true, 0x4200, 0x142FF, 8},
         {"Calculate CRC Table 0x4200 ~ 0x142FF ...", "Download CRC Table 0x8000(0x810) ..."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Device(Rec(c.pack, c.size), c.image));
        ASSERT_EQ(ctrl->DownloadCRCTable(), TRUE);
        std::string over = c.image;
        over.resize(std::max<size_t>(over.size(), c.table.last + 1), static_cast<char>(kFill));
        const std::string expected = TableBlocks(tvtest::CrcmodTables(env.Path(""), over, {c.table}).at(0));
        for (const auto& unit : units) {
            const auto tables = Tables(*unit);
            ASSERT_EQ(tables.size(), 1u);
            EXPECT_EQ(tables[0].parameter, kAddress);
            EXPECT_TRUE(Text(tables[0].bytes) == expected);
            ASSERT_EQ(FramesOf(*unit, kTableCode).size(), 1u);
            EXPECT_EQ(FramesOf(*unit, kTableCode)[0].count, expected.size() / kBlock);
        }
        EXPECT_EQ(Count(Request(MK_LOG, c.lines[0])), 1u);
        EXPECT_EQ(Count(Request(MK_LOG, c.lines[1])), 1u);
        const std::string blocks = std::to_string(expected.size() / kBlock);
        EXPECT_EQ(Count("UM_PROGRESS_RANGE " + blocks + " 33"), 1u);
        EXPECT_EQ(Count("UM_PROGRESS_POS " + blocks + " 33"), 1u);
    }
}

// After the data: packs 40 to 45, 47 to 49 and 53 send their table, 46 and
// the others none; a header device too.
TEST_F(TvpTablesTest, DataDownloadEndsWithTheTableOfItsPack) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    struct Case {
        uint32_t pack;
        uint16_t hs;
        bool table;
    };
    for (const Case c : {Case{53, 0, true}, Case{46, 0, false}, Case{41, 0, true}, Case{41, 512, true},
                         Case{50, 0, false}, Case{1, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.pack) + "/" + std::to_string(c.hs));
        ASSERT_NO_FATAL_FAILURE(Device(Rec(c.pack, 0x20000, c.hs), MbrImage(0x20000, 5000, 0x1000)));
        ASSERT_EQ(ctrl->DownloadData(), TRUE);
        for (const auto& unit : units) {
            const auto codes = Codes(*unit);
            ASSERT_FALSE(codes.empty());
            EXPECT_EQ(codes.back() == kTableCode, c.table);
            EXPECT_EQ(Tables(*unit).size(), c.table ? 1u : 0u);
        }
    }
}

// A table that cannot be made says why in the log and shows no box; nothing
// is announced.
TEST_F(TvpTablesTest, FailedTableShowsNoBox) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    struct Case {
        const char* name;
        uint32_t pack;
        std::string image;
    };
    const Case cases[] = {
        {"pack without a table", 46, Noise(0x10000)},
        {"FAT pack without FAT header", 44, Noise(0x10000)},
        {"MBR record past the buffer", 53, MbrImage(0x10000, 0x10000, 0x1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Device(Rec(c.pack, 0x10000), c.image));
        EXPECT_EQ(ctrl->DownloadCRCTable(), FALSE);
        EXPECT_TRUE(Requests().empty());
        size_t logs = 0;
        for (const auto& line : Lines()) logs += line.rfind("UM_MESSAGE_REQUEST 4 ", 0) == 0;
        EXPECT_GE(logs, 1u);
        for (const auto& unit : units) EXPECT_TRUE(FramesOf(*unit, kTableCode).empty());
    }
}

// A stop during the table ends it: the units are searched again after the
// pause and the run flag stays cleared.
TEST_F(TvpTablesTest, StopDuringTheTableSearchesTheUnitsAgain) {
    ASSERT_NO_FATAL_FAILURE(Open("0"));
    ASSERT_NO_FATAL_FAILURE(Device(Rec(40, 0x400000)));
    // 8 lanes over 4 MB: four blocks of table; the stop comes after the first.
    host.OnMessage([this](const tvtest::RecordedMessage& m) -> LRESULT {
        if (m.msg == UM_PROGRESS_POS && m.lParam == CC_DOWNLOAD_CRC_TABLE) ctrl->RunFlag = 0;
        return 0;
    });
    EXPECT_EQ(ctrl->DownloadCRCTable(), FALSE);
    host.OnMessage(nullptr);
    EXPECT_EQ(ctrl->RunFlag.load(), 0);
    EXPECT_EQ(Count(Request(MK_LOG, "CRC table download stopped.")), 1u);
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 2000u), 1);
    EXPECT_EQ(Tables(*units[0]).at(0).bytes.size(), kBlock);
    // The search ran again and found the unit.
    EXPECT_TRUE(ctrl->Units().found);
}

}  // namespace
