// The USB link over libusb: a simulated Tarvel-W unit behind an emulated
// usbdevfs node, searched, loaded and driven by the unit list as with a real
// unit (the libusb backend installed for the process).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "models/tarvel_w/tarvel_w_values.h"
#include "control/usb/usb_link.h"
#include "platform/message.h"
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
        NewLink();
    }

    // A unit list of its own, which owes no reply yet.
    void NewLink() {
        link.reset();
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

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

const std::string kReplyBox = "USB ACK Receive Timeout Error.";

// A reply pipe that stalls is reset through libusb before the frame is
// reported failed; the next frame and the next search work.
TEST_F(LinkOverUsbfsTest, AStalledReplyPipeIsResetAndTheNextFrameWorks) {
    ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
    unit->SetFault(usbsim::Fault::StallUntilReset);  // on the reply pipe 0x86
    EXPECT_FALSE(link->SendCommandFrame(*link->units[0], tvusb::UC_READ, 0, 1));
    EXPECT_EQ(host.Texts(MK_ERROR), std::vector<std::string>{kReplyBox});
    EXPECT_EQ(bed.ClearedHalts(0), std::vector<uint8_t>{tvusb::kEpReplyIn});

    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], tvusb::UC_READ, 0, 1));
    link->RemoveAllUnits();
    ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
    EXPECT_TRUE(link->SendCommandFrame(*link->units[0], tvusb::UC_ERASE, 0, 1));
    EXPECT_EQ(host.Texts(MK_ERROR).size(), 1u);
}

// Time-outs through libusb by the wall clock: a frame to a unit that never
// answers fails once its time-out ran out (one never passed on would wait
// for ever); a reply ended by a short or zero-length packet ends there, not
// at the time-out.
TEST_F(LinkOverUsbfsTest, ReplyWaitsEndByTheWallClock) {
    usbsim::FaultOptions options;
    options.shortReplyBytes = 100;
    unit->SetFaultOptions(options);

    struct Case {
        const char* name;
        usbsim::Fault fault;
        uint32_t timeoutMs;
        bool ok;
        long long atLeastMs;
        const char* how;  // in the log line of a failed frame: how its reply wait ended
    } const cases[] = {
        // The frame goes out within the same time-out: room for a loaded machine.
        {"no reply", usbsim::Fault::NoReply, 3000, false, 2950, "time-out after 0 of 2048 bytes"},
        {"short reply", usbsim::Fault::ShortReply, 600000, true, 0, nullptr},
        {"zero-length reply", usbsim::Fault::ZeroLengthReply, 600000, false, 0, "no bytes moved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unit->ClearFaults();
        // Each case on a list of its own: a reply that did not come stays
        // owed to the list that sent its frame.
        NewLink();
        ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
        unit->SetFault(c.fault);
        link->Timings().commandTimeoutMs = c.timeoutMs;
        host.clear();
        const auto start = Clock::now();
        EXPECT_EQ(link->SendCommandFrame(*link->units[0], tvusb::UC_REPORT_DEVICE, 0, 1), c.ok ? TRUE : FALSE);
        EXPECT_GE(MsSince(start), c.atLeastMs);
        if (c.how) {
            bool told = false;
            for (const std::string& line : host.Texts(MK_LOG)) told |= line.find(c.how) != std::string::npos;
            EXPECT_TRUE(told) << ::testing::PrintToString(host.Texts(MK_LOG));
        }
    }
    // A poll's reply wait (cut in slices that hear the run flag) also ends
    // with its time-out.
    unit->ClearFaults();
    NewLink();
    ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
    usbsim::CommandScript erase = unit->Script(tvusb::UC_ERASE);
    erase.replyState = usbsim::kStateAccepted;
    erase.busyPolls = 100;
    unit->SetScript(tvusb::UC_ERASE, erase);
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], tvusb::UC_ERASE, 0, 1));
    unit->SetFault(usbsim::Fault::NoReply);
    host.clear();
    const auto start = Clock::now();
    EXPECT_FALSE(link->PollUnitStatus(&run, 3000, CC_ERASE));
    EXPECT_GE(MsSince(start), 2950);
    EXPECT_EQ(host.Texts(MK_ERROR), std::vector<std::string>{kReplyBox});
}

// The host's Break and Stop while its worker waits for a poll reply from a
// dead unit, with no time-out that runs out meanwhile: the break from the
// window thread does not wait for the worker's exchange (it is given back
// while that still waits) and goes out after it; the wait ends as a stop.
TEST_F(LinkOverUsbfsTest, StopAndBreakWhileAPollWaitsOnADeadUnit) {
    ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
    usbsim::CommandScript erase = unit->Script(tvusb::UC_ERASE);
    erase.replyState = usbsim::kStateAccepted;
    erase.busyPolls = 100;
    unit->SetScript(tvusb::UC_ERASE, erase);
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], tvusb::UC_ERASE, 0, 1));
    unit->SetFault(usbsim::Fault::NoReply);
    link->Timings().unboundedPollTimeoutMs = 600000;  // as good as never
    link->Timings().commandTimeoutMs = 300;  // the break's own reply
    host.clear();
    const size_t framesBefore = unit->Frames().size();

    std::atomic<bool> done{false};
    BOOL polled = TRUE;
    std::thread worker([&] {
        polled = link->PollUnitStatus(&run, tvusb::kNoTimeout, CC_DOWNLOAD_PACKAGE);
        done = true;
    });
    // This thread owns the host window: it handles the worker's reports.
    while (unit->Frames().size() == framesBefore) PumpMessages();

    link->Break();
    EXPECT_TRUE(link->Breaking());
    EXPECT_FALSE(done);
    run = 0;
    while (!done || link->Breaking()) {
        PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();

    EXPECT_FALSE(polled);
    const auto logs = host.Texts(MK_LOG);
    EXPECT_NE(std::find(logs.begin(), logs.end(), "USB status poll stopped."), logs.end());
    // The break's own exchange fails (the unit never answers it): a line
    // naming the unit, no box.
    EXPECT_TRUE(host.Texts(MK_ERROR).empty());
    const auto frames = unit->Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().code, usbsim::kBreakCode);
    EXPECT_EQ(frames[frames.size() - 2].code, usbsim::kPollCode);
}

TEST_F(LinkOverUsbfsTest, AUnitClaimedElsewhereIsNotOpened) {
    bed.SetClaimBusy(0, true);
    EXPECT_EQ(link->FindUsbUnits(-1, 1), 0);
    EXPECT_FALSE(link->found);
    EXPECT_FALSE(unit->Running());
}

}  // namespace
