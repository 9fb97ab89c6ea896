// The Tarvel-P row of the shared USB link against simulated Tarvel-P units:
// the unit search with its EEPROM pause, the frames, their replies and
// failures, the status poll and the EEPROM pipe resets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/buffer/storage/buffer_conventions.h"
#include "models/tarvel_p/tarvel_p_values.h"
#include "platform/named_mutex.h"
#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using usbsim::Fault;

class TvpLinkTest : public LinkTest {
protected:
    TvpLinkTest() {
        MakeLink(TarvelPValues());
        // The units' clock goes on with the link's waits.
        onWait = [this](size_t) { now += waits.back(); };
    }

    usbsim::UnitConfig PUnit(uint8_t port = 1, char digit = '0') {
        usbsim::UnitConfig c;
        c.model = usbsim::Model::P;
        c.ports = {port};
        c.unitDigit = digit;
        c.clockMs = [this] { return now; };
        return c;
    }
    std::shared_ptr<usbsim::Unit> AddP() { return AddUnit(PUnit()); }

    // A reply script of the unit for `code`.
    static void Answer(usbsim::Unit& unit, uint32_t code, uint16_t state) {
        usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::P, code);
        s.replyState = state;
        s.value32 = 0x00050002;
        s.kind = 0x21;
        s.checksum = 0x1234;
        s.crc = 0x5678;
        unit.SetScript(code, s);
    }

    uint64_t now = 10000;
};

// Units of product 0x0016 whose EEPROM starts with the boot header of that
// product open with the Tarvel-P chip image, each after the pause and a
// reset of its EEPROM pipe; a Tarvel-W unit and a unit whose header names
// product 0x0015 are left alone.
TEST_F(TvpLinkTest, SearchOpensTarvelPUnitsWithTheirOwnHeaderAfterThePause) {
    const std::string chip(4096, '\x3C');
    tvtest::WriteFile(env.moduleDir() + "/qlxmaster_tvp.bix", chip);
    tvtest::WriteFile(env.moduleDir() + "/qlxmaster.bix", std::string(4096, '\x11'));
    auto p0 = bus.Add(PUnit(1, '1'));
    usbsim::UnitConfig w;
    w.ports = {2};
    auto tvw = bus.Add(w);
    usbsim::UnitConfig foreign = PUnit(3, '2');
    foreign.eeprom = usbsim::DefaultEeprom(usbsim::kDefaultVendorId, 0x0015, '2');
    auto wrongHeader = bus.Add(foreign);
    auto p1 = bus.Add(PUnit(4, '0'));

    ASSERT_EQ(link->FindUsbUnits(-1, 1), 2);
    EXPECT_EQ(link->units[0]->unitNumber, 1);
    EXPECT_EQ(link->units[1]->unitNumber, 0);
    EXPECT_EQ(link->units[1]->location.ports, std::vector<uint8_t>{4});
    const uint64_t digest =
        usbsim::Digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chip.data()), chip.size()));
    for (const auto& unit : {p0, p1}) {
        EXPECT_EQ(unit->RamDigest(chip.size()), digest);
        EXPECT_EQ(unit->ClearHalts(tvusb::kEpEepromIn), 1u);
        EXPECT_EQ(unit->EepromCounters().notReady, 0u);
    }
    EXPECT_TRUE(tvw->ChipWrites().empty());
    EXPECT_EQ(wrongHeader->RamDigest(chip.size()), digest);
    EXPECT_TRUE(LoggedStartingWith("USB unit 1-3 (slot 1) not opened: its EEPROM does not start with the boot header "
                                   "of a Tarvel-P unit."));
    // After each chip load: the load's own wait, then the pause.
    EXPECT_EQ(waits, (std::vector<uint32_t>{100, 1000, 100, 1000, 100, 1000}));
    // The slot locks carry the model's name while the units are open.
    for (const auto& unit : link->units)
        EXPECT_TRUE(platform::NamedMutex::IsHeld("Tarvel-P USB" + unit->location.PortPath()));
}

// The unit's EEPROM is not ready until 1000 ms after the chip load: the
// search reads it only after the row's pause; without it the read fails.
TEST_F(TvpLinkTest, EepromPauseIsWhatLetsTheReadSucceed) {
    tvtest::WriteFile(env.moduleDir() + "/qlxmaster.bix", std::string(2048, '\x11'));
    struct Case {
        const char* name;
        uint32_t pauseMs;
        int opened;
    };
    const Case cases[] = {{"the row's pause", 1000, 1}, {"a short pause", 800, 0}, {"no pause", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsbLinkValues row = *TarvelPValues().usb;
        row.pauseBeforeEepromMs = c.pauseMs;
        UseLinkValues(row);
        auto unit = bus.Add(PUnit(nextPort_++));
        host.clear();
        EXPECT_EQ(link->FindUsbUnits(-1, 1), c.opened);
        EXPECT_EQ(link->found, c.opened == 1);
        EXPECT_EQ(unit->EepromCounters().notReady, c.opened ? 0u : 1u);
        EXPECT_EQ(LoggedStartingWith("USB unit 1-" + std::to_string(nextPort_ - 1) + " (slot 0) not opened: its "
                                     "EEPROM could not be read."),
                  c.opened == 0);
        link->RemoveAllUnits();
        bus.Remove(unit);
    }
    // The Tarvel-P row itself pauses 1000 ms.
    EXPECT_EQ(TarvelPValues().usb->pauseBeforeEepromMs, 1000u);
}

// Boot frames count with state 0, 1 or 3 taken from the reply's low state
// byte and report no identifier; the other frames report any model's
// identifier without asking for an update, and fail on a bad state.
TEST_F(TvpLinkTest, BootFramesTestTheirStateAndReportNoIdentifier) {
    auto unit = AddP();
    unit->SetFirmwareId("TVW-1110-18A");
    auto& rec = *link->units[0];
    struct Case {
        uint32_t code;
        uint16_t state;
        BOOL result;
    };
    const Case cases[] = {
        {0x7001, 3, TRUE},   {0x7001, 2, FALSE},     {0xAA55AA55, 1, TRUE}, {0xAA55AA55, 4, FALSE},
        {0x6001, 0, TRUE},   {0x31000000, 2, FALSE}, {0x30000000, 1, TRUE}, {0x7001, 0x0103, TRUE},
        {0x10010, 1, TRUE},  {0x10010, 2, FALSE},    {0x10002, 3, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " state " + std::to_string(c.state));
        Answer(*unit, c.code, c.state);
        host.clear();
        EXPECT_EQ(link->SendCommandFrame(rec, c.code, 0, 0), c.result);
        const bool boot = c.code != 0x10010 && c.code != 0x10002;
        EXPECT_EQ(rec.Status().state, boot ? (c.state & 0xFF) : c.state);
        EXPECT_EQ(Saw("UM_FIRMWARE_VERSION TVW-1110-18A"), !boot);
        EXPECT_TRUE(Boxes().empty());
        EXPECT_FALSE(LoggedStartingWith("Checking the firmware version."));
    }
}

// 0x4001 and 0xE001 replies put a u32 over start and site mask and nothing
// else (the u16 behind it is not a CRC); the other replies fill pack index
// and device number as well.
TEST_F(TvpLinkTest, CountRepliesLeaveTheCrc) {
    auto unit = AddP();
    unit->SetSelectedDevice(7, 99);
    auto& rec = *link->units[0];
    Answer(*unit, 0x10010, 1);
    ASSERT_TRUE(link->SendCommandFrame(rec, 0x10010, 0, 1));
    auto s = rec.Status();
    EXPECT_EQ(s.startMask, 0);
    EXPECT_EQ(s.packIndex, 7u);
    EXPECT_EQ(s.deviceNumber, 99u);

    for (uint32_t code : {0x4001u, 0xE001u}) {
        SCOPED_TRACE(code);
        Answer(*unit, code, 1);
        ASSERT_TRUE(link->SendCommandFrame(rec, code, 0, 1, 18, 7, 99));
        s = rec.Status();
        EXPECT_EQ(s.startMask, 0x0002);
        EXPECT_EQ(s.siteMask, 0x0005);
        EXPECT_EQ(s.crc, 0);
        EXPECT_EQ(s.checksum, 0);
        EXPECT_EQ(s.packIndex, 0u);
    }
    // The select frame carries three values.
    const auto frames = unit->Frames();
    const auto f = frames[frames.size() - 2];
    ASSERT_EQ(f.code, 0x4001u);
    EXPECT_TRUE(f.valid) << f.fault;
    EXPECT_EQ(f.extra[2], 99u);
    EXPECT_EQ(f.extra[3], tvusb::kFrameFill);
}

// A frame not sent or not answered: its error box, then UM_DEVICE_CHANGE
// (0, 0) so that the host queues a new search. The link itself searches
// nothing: the units stay open and listed as they were, their chips are not
// loaded again.
TEST_F(TvpLinkTest, FrameFailureAsksTheHostToSearchAndSearchesNothingItself) {
    struct Case {
        const char* name;
        Fault fault;
        const char* text;
    };
    const Case cases[] = {
        {"not sent", Fault::StallUntilReset, "UM_MESSAGE_REQUEST 0 USB CMD Send Timeout Error."},
        {"short reply", Fault::ShortReply, "UM_MESSAGE_REQUEST 0 USB ACK Receive Timeout Error."},
        // Last: the reply stays owed, and the unit takes no frame until it came.
        {"no reply", Fault::NoReply, "UM_MESSAGE_REQUEST 0 USB ACK Receive Timeout Error."},
    };
    auto other = AddP();
    auto unit = AddP();
    usbsim::FaultOptions options;
    options.stallEndpoint = tvusb::kEpFrameOut;
    unit->SetFaultOptions(options);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tvusb::CUSBDevice* first = link->units[0].get();
        const tvusb::CUSBDevice* second = link->units[1].get();
        const size_t chipWrites = unit->ChipWrites().size();
        unit->ClearFaults();
        unit->SetFault(c.fault);
        host.clear();
        EXPECT_FALSE(link->SendCommandFrame(*link->units[1], 0x10002, 0, 1));
        const auto lines = Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(Boxes(), std::vector<std::string>{c.text});
        EXPECT_EQ(lines.back(), "UM_DEVICE_CHANGE 0 0");
        EXPECT_EQ(lines[lines.size() - 2], c.text);
        ASSERT_EQ(link->units.size(), 2u);
        EXPECT_EQ(link->units[0].get(), first);
        EXPECT_EQ(link->units[1].get(), second);
        EXPECT_TRUE(link->found);
        EXPECT_EQ(unit->ChipWrites().size(), chipWrites);
        EXPECT_TRUE(link->units[0]->device && link->units[1]->device);
    }
    // The other unit still answers on the same records.
    Answer(*other, 0x10010, 1);
    EXPECT_TRUE(link->SendCommandFrame(*link->units[0], 0x10010, 0, 1));
}

// A poll exchange that fails has the poll's own texts and asks for no new
// search; each exchange waits as long as the caller asked.
TEST_F(TvpLinkTest, PollFailuresHaveTheirOwnTextsAndTheCallersTimeout) {
    struct Case {
        const char* name;
        Fault fault;
        uint32_t timeoutMs;
        const char* text;
    };
    const Case cases[] = {
        {"no reply, 10000 ms", Fault::NoReply, 10000, "UM_MESSAGE_REQUEST 0 USB ChkEvent Receive Timeout Error."},
        {"no reply, 500 ms", Fault::NoReply, 500, "UM_MESSAGE_REQUEST 0 USB ChkEvent Receive Timeout Error."},
        {"not sent", Fault::StallUntilReset, 10000, "UM_MESSAGE_REQUEST 0 USB ChkEvent Send Timeout Error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto unit = AddP();
        usbsim::FaultOptions options;
        options.stallEndpoint = tvusb::kEpFrameOut;
        unit->SetFaultOptions(options);
        Answer(*unit, 0x10002, 3);
        ASSERT_TRUE(link->SendCommandFrame(*link->units.back(), 0x10002, 0, 1));
        unit->ResetRecords();
        unit->SetFault(c.fault);
        host.clear();
        EXPECT_FALSE(link->PollUnitStatus(&run, c.timeoutMs, CC_PROGRAM));
        EXPECT_EQ(Boxes(), std::vector<std::string>{c.text});
        EXPECT_FALSE(Saw("UM_DEVICE_CHANGE 0 0"));
        // Each exchange waits the caller's time, less what its send took.
        EXPECT_LE(unit->MaxTimeoutAsked(), c.timeoutMs);
        EXPECT_GT(unit->MaxTimeoutAsked(), c.timeoutMs - 100);
        link->units.clear();
    }
}

// A poll of two busy units ends when both are done, the 10000 ms of the
// device operations on every exchange.
TEST_F(TvpLinkTest, OperationPollWaitsTheRowsTimeoutForEveryUnit) {
    auto a = AddP();
    auto b = AddP();
    usbsim::CommandScript slow = usbsim::DefaultScript(usbsim::Model::P, 0x10002);
    slow.busyPolls = 4;
    b->SetScript(0x10002, slow);
    for (const auto& unit : link->units) ASSERT_TRUE(link->SendCommandFrame(*unit, 0x10002, 0, 1));
    host.clear();
    ASSERT_TRUE(link->PollUnitStatus(&run, link->Link().operationPollMs, CC_PROGRAM));
    EXPECT_EQ(link->Link().operationPollMs, 10000u);
    for (const auto& unit : {a, b}) {
        bool asked = false;
        // The reply wait goes in short slices that hear a stop; the frame
        // before it gets the whole time-out of the exchange.
        for (const auto& t : unit->Transfers()) asked |= t.endpoint == tvusb::kEpFrameOut && t.timeoutMs > 9000 && t.timeoutMs <= 10000;
        EXPECT_TRUE(asked);
    }
    EXPECT_EQ(Lines().back(), "UM_PROGRESS_POS 100 6");
    // No end wait, no operation lines.
    EXPECT_EQ(waits, RoundWaits(5));
    EXPECT_FALSE(LoggedStartingWith("Program Start"));
}

// The EEPROM members reset the pipe of their endpoint before each transfer.
TEST_F(TvpLinkTest, EepromTransfersResetTheirPipeFirst) {
    auto unit = AddP();
    now += 1000;
    std::vector<uint8_t> bytes{'S', 'E', 'R', 'I', 'A', 'L'};
    ASSERT_TRUE(link->WriteUnitEeprom(*link->units[0], 0x1F30, bytes.size(), bytes.data()));
    EXPECT_EQ(unit->ClearHalts(tvusb::kEpEepromOut), 1u);
    // The write is read back: one reset of the read pipe.
    EXPECT_EQ(unit->ClearHalts(tvusb::kEpEepromIn), 1u);
    std::vector<uint8_t> back(bytes.size());
    ASSERT_TRUE(link->ReadUnitEeprom(*link->units[0], 0x1F30, back.size(), back.data()));
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(unit->ClearHalts(tvusb::kEpEepromIn), 2u);
}

}  // namespace
}  // namespace tvusbtest
