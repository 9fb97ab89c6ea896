// The Tarvel-Z row of the shared USB link against simulated Tarvel-Z units:
// the unit search, the frames and their failures, and the status poll.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/tarvel_z/tarvel_z_values.h"
#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using usbsim::Fault;

class TvzLinkTest : public LinkTest {
protected:
    TvzLinkTest() { MakeLink(TarvelZValues()); }

    static usbsim::UnitConfig ZUnit(uint8_t port, char digit) {
        usbsim::UnitConfig c;
        c.model = usbsim::Model::Z;
        c.ports = {port};
        c.unitDigit = digit;
        return c;
    }
    std::shared_ptr<usbsim::Unit> AddZ() {
        usbsim::UnitConfig c;
        c.model = usbsim::Model::Z;
        return AddUnit(c);
    }
};

// Units of product 0x0013 open without the boot header in their EEPROM, with
// the Tarvel-Z interface-chip image and their EEPROM pipe reset first; a
// Tarvel-W unit on the same bus is not one of them.
TEST_F(TvzLinkTest, SearchOpensTarvelZUnitsWithoutEepromHeader) {
    const std::string chip(4096, '\x3C');
    tvtest::WriteFile(env.moduleDir() + "/qlxmaster_tvz.bix", chip);
    tvtest::WriteFile(env.moduleDir() + "/qlxmaster.bix", std::string(4096, '\x11'));
    auto z0 = bus.Add(ZUnit(1, '1'));
    usbsim::UnitConfig w;
    w.ports = {2};
    bus.Add(w);
    auto z1 = bus.Add(ZUnit(3, '0'));

    ASSERT_EQ(link->FindUsbUnits(-1, 1), 2);
    ASSERT_EQ(link->units.size(), 2u);
    EXPECT_EQ(link->units[0]->unitNumber, 1);
    EXPECT_EQ(link->units[1]->unitNumber, 0);
    const uint64_t digest =
        usbsim::Digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chip.data()), chip.size()));
    for (const auto& unit : {z0, z1}) {
        EXPECT_EQ(unit->RamDigest(chip.size()), digest);
        EXPECT_EQ(unit->ClearHalts(tvusb::kEpEepromIn), 1u);
    }

    // The EEPROM members reset their pipe before each transfer.
    std::vector<uint8_t> bytes(16, 0);
    ASSERT_TRUE(link->ReadUnitEeprom(*link->units[0], 0x1F30, bytes.size(), bytes.data()));
    ASSERT_TRUE(link->WriteUnitEeprom(*link->units[0], 0x1F30, bytes.size(), bytes.data()));
    EXPECT_EQ(z0->ClearHalts(tvusb::kEpEepromOut), 1u);
    EXPECT_GE(z0->ClearHalts(tvusb::kEpEepromIn), 2u);
}

// A boot frame counts only with a good state; the boot replies report no
// firmware identifier, the other replies any identifier without a check.
TEST_F(TvzLinkTest, BootFramesSucceedOnlyWithAGoodState) {
    auto unit = AddZ();
    auto& rec = *link->units[0];
    struct Case {
        uint32_t code;
        uint16_t state;
        BOOL result;
    };
    const Case cases[] = {
        {0x7001, 3, TRUE},       {0x7001, 2, FALSE},      {0xAA55AA55, 1, TRUE},  {0xAA55AA55, 4, FALSE},
        {0x6001, 0, TRUE},       {0x6001, 2, FALSE},      {0x31000000, 2, FALSE}, {0x30000000, 1, TRUE},
        {0x10030, 3, TRUE},      {0x10030, 2, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " state " + std::to_string(c.state));
        usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::Z, c.code);
        s.replyState = c.state;
        unit->SetScript(c.code, s);
        host.clear();
        EXPECT_EQ(link->SendCommandFrame(rec, c.code, 0, 0), c.result);
        EXPECT_EQ(rec.Status().state, c.state);
        const bool boot = c.code != 0x10030;
        EXPECT_EQ(Saw("UM_FIRMWARE_VERSION TVZ-1110-18A"), !boot);
        EXPECT_TRUE(Boxes().empty());
    }
}

// Frame and poll failures are reported with the texts of the other USB
// controls, not left silent.
TEST_F(TvzLinkTest, FrameAndPollFailuresAreReported) {
    auto unit = AddZ();
    unit->SetFault(Fault::NoReply);
    EXPECT_FALSE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"UM_MESSAGE_REQUEST 0 USB ACK Receive Timeout Error."});
    EXPECT_FALSE(Saw("UM_DEVICE_CHANGE 0 0"));

    // The unit that lost a reply is out of step until a search: a fresh one
    // is polled.
    link->RemoveAllUnits();
    unit = AddZ();
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
    unit->SetFault(Fault::NoReply);
    host.clear();
    EXPECT_FALSE(link->PollUnitStatus(&run, tvusb::kNoTimeout, CC_PROGRAM));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"UM_MESSAGE_REQUEST 0 USB ACK Receive Timeout Error."});
    // No end wait after a failed exchange; every exchange waits 3000 ms
    // however long the caller asked for.
    EXPECT_EQ(waits, RoundWaits(1));
    EXPECT_LE(unit->MaxTimeoutAsked(), 3000u);
    EXPECT_GT(unit->MaxTimeoutAsked(), 2000u);
}

// Two units busy with a program and a verify: the slower one's operation is
// logged once, 0xFFFF site words never become a start mask, and the poll
// waits 2000 ms once every unit is done.
TEST_F(TvzLinkTest, PollLogsTheSlowestOperationAndSkipsAllOnesSiteWords) {
    auto program = AddZ();
    auto verify = AddZ();
    usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::Z, 0x10004);
    s.busyPolls = 4;
    s.siteMask = 0x0003;
    verify->SetScript(0x10004, s);
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
    ASSERT_TRUE(link->SendCommandFrame(*link->units[1], 0x10004, 0, 1));
    host.clear();

    ASSERT_TRUE(link->PollUnitStatus(&run, tvusb::kNoTimeout, CC_VERIFY));
    EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 Verify Start ..."), 1u);
    EXPECT_FALSE(Saw("UM_MESSAGE_REQUEST 4 Program Start ..."));
    EXPECT_EQ(link->units[0]->Status().startMask, 0x0001);
    EXPECT_EQ(link->units[1]->Status().startMask, 0x0003);
    EXPECT_EQ(waits, RoundWaits(5, {2000}));
    EXPECT_EQ(Lines().back(), "UM_PROGRESS_POS 100 7");
}

// Stop while a pass runs: the pass still polls every unit (within a short
// budget), and the poll ends on the flag before the next round's wait.
TEST_F(TvzLinkTest, StopDuringAPassStillPollsEveryUnit) {
    auto first = AddZ();
    auto second = AddZ();
    for (const auto& unit : {first, second}) {
        usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::Z, 0x10002);
        s.busyPolls = 5;
        unit->SetScript(0x10002, s);
    }
    for (const auto& rec : link->units) ASSERT_TRUE(link->SendCommandFrame(*rec, 0x10002, 0, 1));
    // The first unit's first poll reply clears the flag.
    tvusb::CUSBDevice& rec = *link->units[0];
    rec.device = std::make_unique<StopAfterBytes>(std::move(rec.device), tvusb::kEpReplyIn, 1, &run);
    host.clear();

    EXPECT_FALSE(link->PollUnitStatus(&run, tvusb::kNoTimeout, CC_PROGRAM));
    auto polls = [](const usbsim::Unit& unit) {
        size_t n = 0;
        for (const auto& f : unit.Frames()) n += f.valid && f.code == usbsim::kPollCode;
        return n;
    };
    EXPECT_EQ(polls(*first), 1u);
    EXPECT_EQ(polls(*second), 1u);
    EXPECT_EQ(Count("UM_OPERATION_STATE -1 0"), 1u);
}

// The select frame carries its four values in words P/2+4 to P/2+7.
TEST_F(TvzLinkTest, SelectFrameCarriesFourValues) {
    auto unit = AddZ();
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x4001, 0x34200000, 1, 18, 12, 2, 0x40));
    const auto f = unit->Frames().back();
    EXPECT_TRUE(f.valid) << f.fault;
    EXPECT_EQ(f.extra[0], 18u);
    EXPECT_EQ(f.extra[1], 12u);
    EXPECT_EQ(f.extra[2], 2u);
    EXPECT_EQ(f.extra[3], 0x40u);
}

}  // namespace
}  // namespace tvusbtest
