// The USB link over libusb: a simulated Tarvel-W unit behind an emulated
// usbdevfs node, searched, loaded and driven by the unit list as with a real
// unit (the libusb backend installed for the process).
#include <gtest/gtest.h>

#include <atomic>

#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_w/usb_link.h"
#include "platform/usb.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"
#include "tests/umockdev/usbfs_sim_unit.h"
#include "tests/usb_sim/usb_sim.h"

namespace {

class LinkOverUsbfsTest : public tvtest::IsolatedTest, protected tvtest::UsbfsSimUnit {
protected:
    void SetUp() override {
        usbsim::UnitConfig config;
        config.ports = {1, 3};
        config.address = 7;
        config.unitDigit = '4';
        ASSERT_NO_FATAL_FAILURE(PlugSimUnit(config));

        // The chip firmware beside the control.
        for (size_t i = 0; i < chipImage.size(); ++i) chipImage[i] = uint8_t(i * 31 + (i >> 8));
        tvtest::WriteFile(env.moduleDir() + "/qlxmaster_tvw.bix",
                          std::string(chipImage.begin(), chipImage.end()));

        platform::usb::SetBackend(platform::usb::MakeLibusbBackend());
        tvusb::UsbTimings timings;
        timings.sleep = [](uint32_t) {};
        link = std::make_unique<tvusb::CUSBLibrary>(TarvelWValues(), host.hwnd(), env.moduleDir(), timings);
    }

    void TearDown() override {
        link.reset();
        platform::usb::SetBackend(nullptr);
    }

    std::vector<uint8_t> chipImage = std::vector<uint8_t>(8192);
    tvtest::RecordingHost host;
    std::unique_ptr<tvusb::CUSBLibrary> link;
    std::atomic<int32_t> run{1};
};

TEST_F(LinkOverUsbfsTest, SearchThenFrameWithPollsThenOneBlock) {
    // Search: chip load, EEPROM read with its boot header and unit digit.
    ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
    EXPECT_TRUE(link->found);
    EXPECT_EQ(link->PacketSize, 512);
    ASSERT_EQ(link->units.size(), 1u);
    tvusb::CUSBDevice& record = *link->units[0];
    EXPECT_EQ(record.location.PortPath(), "1-1.3");
    EXPECT_EQ(record.unitNumber, 4);
    EXPECT_TRUE(unit->Running());
    EXPECT_EQ(unit->RamDigest(chipImage.size()), usbsim::Digest(chipImage));
    EXPECT_GE(unit->EepromCounters().readModes, 1u);

    // A command frame, then polls until the unit is done.
    usbsim::CommandScript erase = unit->Script(tvusb::UC_ERASE);
    erase.replyState = usbsim::kStateAccepted;
    erase.busyPolls = 2;
    erase.finalState = usbsim::kStateDone;
    unit->SetScript(tvusb::UC_ERASE, erase);
    ASSERT_TRUE(link->SendCommandFrame(record, tvusb::UC_ERASE, 0, 1));
    EXPECT_EQ(std::string(record.Status().firmwareId.data()).substr(0, 3), "TVW");
    ASSERT_TRUE(link->PollUnitStatus(&run, 3000, CC_ERASE));
    EXPECT_EQ(record.Status().state, usbsim::kStateDone);
    EXPECT_EQ(unit->PollsAnswered(), 3u);
    for (const auto& frame : unit->Frames()) EXPECT_TRUE(frame.valid) << frame.fault;
    EXPECT_EQ(unit->FramesWhileReplyPending(), 0u);

    // One 32 KB block of a memory load with its sum behind it.
    std::vector<uint8_t> data(32768);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ (i >> 7));
    ASSERT_TRUE(link->SendBufferToUnits(0x34040000, "C:\\fw\\block.bin", data.data(), data.size(), &run));
    auto downloads = unit->Downloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].code, tvusb::UC_LOAD_MEMORY);
    EXPECT_EQ(downloads[0].blocks, 1u);
    EXPECT_EQ(downloads[0].badSums, 0u);
    EXPECT_EQ(downloads[0].digest, usbsim::Digest(data));

    // What the link read of the EEPROM is what the unit holds.
    std::vector<uint8_t> eeprom(tvusb::kEepromBytes);
    ASSERT_TRUE(link->ReadUnitEeprom(record, 0, eeprom.size(), eeprom.data()));
    EXPECT_EQ(eeprom, unit->Eeprom());
}

TEST_F(LinkOverUsbfsTest, AUnitClaimedElsewhereIsNotOpened) {
    bed.SetClaimBusy(0, true);
    EXPECT_EQ(link->FindUsbUnits(-1, 1), 0);
    EXPECT_FALSE(link->found);
    EXPECT_FALSE(unit->Running());
}

}  // namespace
