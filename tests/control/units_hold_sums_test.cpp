// The sums by which the control knows what two simulated units (tvk_sim) of
// each networked model hold: a buffer of the same size and checksum but
// another CRC is not the data the units took, and neither is a unit's own
// report of such sums after it was connected again. Program never runs the
// units' older data under a TRUE.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "models/tarvel_n/tarvel_n_values.h"
#include "tests/control/control_fixture.h"

namespace {

constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";
// No unit here is meant to keep silent: a reply is awaited long.
constexpr int kReceiveMs = 10000;
constexpr size_t kDataBytes = 4096;
constexpr const char* kDevice = "NW-SUMS";

using Texts = std::vector<std::string>;

struct Model {
    const char* name;
    const ModelValues& (*values)();
    const char* token;
};

void PrintTo(const Model& model, std::ostream* os) { *os << model.name; }

const Model kModels[] = {
    {"TarvelK", &TarvelKValues, "TV-KAPA"},
    {"TarvelN", &TarvelNValues, "TV-NU"},
};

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

std::string Crc32Text(const std::string& data) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lX",
                  crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return text;
}

size_t Programs(const tvtest::SimUnit& unit) {
    const std::string tail = "&COM:PROGRAM";
    const std::vector<std::string> frames = unit.ReceivedFrames();
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [&](const std::string& f) {
        return f.size() >= tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0;
    }));
}

// The crc32 of the data of the unit's last download that it saved.
std::string LastSavedCrc(const tvtest::SimUnit& unit) {
    std::string crc;
    for (const std::string& line : unit.WaitForRecords("#download", 1)) {
        if (line.find(" result=OK") == std::string::npos) continue;
        const size_t at = line.find(" crc32=");
        if (at != std::string::npos) crc = line.substr(at + 7, 8);
    }
    return crc;
}

class UnitsHoldSumsTest : public tvtest::IsolatedTest, public ::testing::WithParamInterface<Model> {
public:
    void SetUp() override {
        ctrl = new CTarvelKActiveXACtrl(GetParam().values());
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
        tvtest::UseSimulatedUnits(*ctrl, kReceiveMs, kDevice, kDataBytes);
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(kDataBytes));
        Put(Image());
        ctrl->Config().Options().CompTrans = TRUE;
    }
    void TearDown() override {
        if (ctrl) ctrl->Release();
    }

    void Put(const std::string& data) { ASSERT_TRUE(ctrl->Buffer().WriteData(0, data.data(), data.size())); }

    std::unique_ptr<tvtest::SimUnit> Unit(int n) {
        return std::make_unique<tvtest::SimUnit>(
            kSim, std::vector<std::string>{"--address", "127.0.0." + std::to_string(n), "--token", GetParam().token});
    }
    void Connect(tvtest::SimUnit& unit1, tvtest::SimUnit& unit2) {
        tvtest::FindSimUnits(ctrl->Link(), ctrl->Config().Options(), unit1, &unit2);
        host.clear();
    }
    std::string Name(int n) const {
        return std::string(ctrl->Link().Values().modelName) + " (127.0.0." + std::to_string(n) + ")";
    }
    // The log lines the host got since the last look, but the compression
    // figure.
    Texts Said() {
        Texts out;
        for (const std::string& line : host.Texts(MK_LOG))
            if (line.find(" Data Compression (") == std::string::npos) out.push_back(line);
        host.clear();
        return out;
    }

    tvtest::RecordingHost host;
    CTarvelKActiveXACtrl* ctrl = nullptr;
    HWND hwnd = nullptr;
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

INSTANTIATE_TEST_SUITE_P(Models, UnitsHoldSumsTest, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.name); });

}  // namespace
