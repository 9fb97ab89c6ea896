// The sums by which the control knows what two simulated units (tvk_sim) of
// each networked model hold: a buffer of the same size and checksum but
// another CRC is not the data the units took, and neither is a unit's own
// report of such sums after it was connected again. Program never runs the
// units' older data under a TRUE.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/control/two_units_fixture.h"

namespace {

using tvtest::Crc32Text;
using tvtest::LastSavedCrc;

// No unit here is meant to keep silent: a reply is awaited long.
constexpr int kReceiveMs = 10000;
constexpr size_t kDataBytes = 4096;
constexpr const char* kDevice = "NW-SUMS";

using Texts = std::vector<std::string>;

std::string Image() {
    std::string data(kDataBytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 13 + 71) & 0xFF);
    return data;
}

// The image with two neighbouring bytes swapped: the same size and byte sum.
std::string Swapped() {
    std::string data = Image();
    std::swap(data[5], data[6]);
    return data;
}

size_t Programs(const tvtest::SimUnit& unit) { return tvtest::CommandFrames(unit, "PROGRAM"); }

class UnitsHoldSumsTest : public tvtest::TwoUnitsTest {
public:
    UnitsHoldSumsTest() : TwoUnitsTest(kReceiveMs, kDevice, kDataBytes, Image()) {}

    // The log lines the host got since the last look, but the compression
    // figure.
    Texts Said() {
        Texts out;
        for (const std::string& line : host.Texts(MK_LOG))
            if (line.find(" Data Compression (") == std::string::npos) out.push_back(line);
        host.clear();
        return out;
    }
};

// The buffer downloaded to both units changes in two neighbouring bytes:
// Program refuses both until a download takes the new bytes to them.
TEST_P(UnitsHoldSumsTest, AnotherCrcOfTheSameSizeAndChecksumIsDownloadedBeforeProgram) {
    auto unit1 = Unit(1), unit2 = Unit(2);
    Connect(*unit1, *unit2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ctrl->DownloadData());
    ASSERT_EQ(LastSavedCrc(*unit1), Crc32Text(Image()));
    Put(Swapped());
    Said();

    EXPECT_FALSE(ctrl->Program());
    EXPECT_EQ(Said(), Texts{"Program : " + Name(1) + " and " + Name(2) +
                            " do not hold the buffer: the buffer changed after the last Download Data to them. Run "
                            "Download Data again."});
    EXPECT_EQ(Programs(*unit1) + Programs(*unit2), 0u);

    ASSERT_TRUE(ctrl->DownloadData());
    EXPECT_EQ(LastSavedCrc(*unit1), Crc32Text(Swapped()));
    EXPECT_EQ(LastSavedCrc(*unit2), Crc32Text(Swapped()));
    EXPECT_TRUE(ctrl->Program());
    EXPECT_EQ(Programs(*unit1), 1u);
    EXPECT_EQ(Programs(*unit2), 1u);
}

// Connected again after a download, unit 1 reports the sums it holds: only
// the size and sums that went down with the data show it still holds them.
TEST_P(UnitsHoldSumsTest, AUnitReportingAnotherCrcIsNotTakenToHoldTheBuffer) {
    struct Case {
        const char* name;
        uint16_t crcChange;  // what unit 1 reports of the CRC, against the one sent
        bool holds;
    };
    const Case cases[] = {
        {"the sums sent", 0, true},
        {"another CRC", 0x0101, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto unit1 = Unit(1), unit2 = Unit(2);
        Connect(*unit1, *unit2);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(ctrl->DownloadData());
        ASSERT_TRUE(ctrl->Buffer().ChecksumCurrent() && ctrl->Buffer().CRCCurrent());
        char info[64];
        std::snprintf(info, sizeof info, "set buffer-info=%zX,%04X,%04X", kDataBytes,
                      static_cast<unsigned>(ctrl->Buffer().BufferChecksum()),
                      static_cast<unsigned>(ctrl->Buffer().BufferCRC() ^ c.crcChange));
        ASSERT_TRUE(unit1->Send(info));

        Connect(*unit1, *unit2);
        if (HasFatalFailure()) return;
        ctrl->ChecksumCRCTVK();
        Said();
        if (c.holds) {
            EXPECT_TRUE(ctrl->Program());
            EXPECT_EQ(Said(), Texts{});
            EXPECT_EQ(Programs(*unit1), 1u);
        } else {
            EXPECT_FALSE(ctrl->Program());
            EXPECT_EQ(Said(), Texts{"Program : " + Name(1) +
                                    " does not hold the buffer: it was connected again after the last Download "
                                    "Data to it and may have restarted since. Run Download Data again."});
            EXPECT_EQ(Programs(*unit1) + Programs(*unit2), 0u);
        }
        ctrl->CloseDeviceHandle();
        ctrl->Link().Held.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Models, UnitsHoldSumsTest, ::testing::ValuesIn(tvtest::kNetModels), tvtest::NetModelName);

}  // namespace
