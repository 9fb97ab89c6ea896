// After Download Data the simulated units hold the buffer, and the checksum
// on the units reports the same checksum and CRC the control shows for the
// buffer: both models, devices with the range over the whole device, a range
// that starts inside it, 16-bit words and one byte a fuse, compressed and
// plain transfers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control/dialogs/config_dlg.h"
#include "control/net/control_ctrl.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "tests/net/transfer_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";

std::string Noise(size_t n, uint32_t seed) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<char>(seed >> 24);
    }
    return b;
}

struct ModelCase {
    const char* name;
    const ModelValues& (*values)();
    const char* token;
};

struct DeviceCase {
    const char* maker;
    const char* device;
    bool compressed;
    // Pieces of data written over the selected device's buffer.
    std::vector<std::pair<uint64_t, size_t>> pieces;
};

class ControlUnitSumsTest : public tvtest::IsolatedTest {};

TEST_F(ControlUnitSumsTest, UnitsReportTheSumsOfTheBufferTheyWereSent) {
    const ModelCase models[] = {{"Tarvel-K", TarvelKValues, "TV-KAPA"}, {"Tarvel-N", TarvelNValues, "TV-NU"}};
    const DeviceCase devices[] = {
        {"MACRONIX", "MX25L6433F", true, {{0, 300000}, {(8u << 20) - 1000, 1000}}},
        {"MACRONIX", "MX29LV160DB", false, {{0x1234, 70000}}},
        // Summed from 0x100 to 0x100 before the device's end.
        {"NORTHWIND SEMICONDUCTOR LTD", "NW25Q128JVSIQ-EXTENDED-TEMP-RNG", true,
         {{0, 0x400}, {(16u << 20) - 0x300, 0x300}}},
        // 2194 fuses, one byte each: the sums cover the first 275 bytes,
        // the last of them in its low 2 bits.
        {"ATMEL", "ATF16V8B", false, {{0, 2194}}},
    };
    for (const ModelCase& m : models) {
        SCOPED_TRACE(m.name);
        tvtest::SimUnit unit1(kSim, {"--token", m.token});
        tvtest::SimUnit unit2(kSim, {"--token", m.token, "--address", "127.0.0.2"});
        tvtest::RecordingHost host;
        auto* ctrl = new CTarvelKActiveXACtrl(m.values());
        HWND hwnd = nullptr;
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
        ctrl->Link().SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
        ctrl->Link().PollIntervalMs = 2;
        ctrl->DownloadTimings = {5, 5, 62};
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->RunFlag = 1;
        tvtest::FindSimUnits(ctrl->Link(), ctrl->Config().Options(), unit1, &unit2);
        ASSERT_TRUE(ctrl->UploadLibrary());

        uint32_t seed = 1;
        std::vector<std::string> seen;
        for (const DeviceCase& d : devices) {
            SCOPED_TRACE(d.device);
            ASSERT_TRUE(ctrl->SelectDeviceSilentMode(d.maker, d.device));
            for (const auto& [offset, size] : d.pieces) {
                const std::string bytes = Noise(size, ++seed);
                ASSERT_TRUE(ctrl->Buffer().WriteData(offset, bytes.data(), bytes.size()));
            }
            ctrl->Config().Options().CompTrans = d.compressed;
            ASSERT_TRUE(ctrl->ChecksumCRCGUI());
            const std::string checksum = ctrl->GetCheckSumGUI(), crc = ctrl->GetCRCSumGUI();
            ASSERT_TRUE(ctrl->DownloadData());
            for (auto* unit : {&unit1, &unit2})
                EXPECT_EQ(unit->WaitForRecords("#download", seen.size() + 1).size(), seen.size() + 1);

            ASSERT_TRUE(ctrl->ChecksumCRCTVK());
            EXPECT_EQ(ctrl->GetCheckSumTVK(), checksum);
            EXPECT_EQ(ctrl->GetCRCSumTVK(), crc);
            // Each device's data give sums of their own.
            for (const std::string& earlier : seen) EXPECT_NE(earlier, checksum + "/" + crc);
            seen.push_back(checksum + "/" + crc);
        }
        ctrl->CloseDeviceHandle();
        ctrl->Release();
    }
}

}  // namespace
