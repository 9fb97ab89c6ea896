// The points in which a model's USB link behaves differently, on rows that
// switch them against the Tarvel-W row; and the poll's message pump.
#include <gtest/gtest.h>

#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using usbsim::Fault;

// Failures ask the host to search again, boot replies carry no identifier,
// any identifier is taken, the count layout leaves the CRC, polls have texts
// of their own.
UsbLinkValues SearchingRow() {
    UsbLinkValues v = *TarvelWValues().usb;
    v.textPollSendFailed = "USB ChkEvent Send Timeout Error.";
    v.textPollReplyFailed = "USB ChkEvent Receive Timeout Error.";
    v.frameFailureSearchesAgain = true;
    v.bootRepliesReportFirmware = false;
    v.firmwareTag = nullptr;
    v.replyLayout = UsbReplyLayout::TwoLayoutsNoCrc;
    return v;
}

// Silent failures, untested boot states, one reply layout, four select
// values, no partition frames, a poll that logs the operation and waits at
// its end, a pause after a memory load.
UsbLinkValues QuietRow() {
    UsbLinkValues v = *TarvelWValues().usb;
    v.textFrameSendFailed = v.textFrameReplyFailed = v.textPollSendFailed = v.textPollReplyFailed = nullptr;
    v.testsBootState = false;
    v.firmwareTag = nullptr;
    v.replyLayout = UsbReplyLayout::OneLayout;
    v.selectCarriesFourValues = true;
    v.buildsPartitionFrames = false;
    v.pollTimeoutFixed = true;
    v.pollLogsOperation = true;
    v.pollEndWaitMs = 2000;
    v.replyOperations = TarvelZValues().usb->replyOperations;
    v.loadEndWaitMs = 100;
    return v;
}

usbsim::UnitConfig Model(usbsim::Model model) {
    usbsim::UnitConfig c;
    c.model = model;
    return c;
}

void Script(usbsim::Unit& unit, uint32_t code, uint16_t replyState, uint32_t busyPolls = 0,
            uint16_t busySiteMask = 1, uint16_t operation = 0) {
    usbsim::CommandScript s = usbsim::DefaultScript(unit.GetModel(), code);
    s.replyState = replyState;
    s.busyPolls = busyPolls;
    s.finalState = 1;
    s.busySiteMask = busySiteMask;
    s.siteMask = 1;
    s.replyOperation = operation;
    s.value32 = 0x00050002;
    s.kind = 0x21;
    unit.SetScript(code, s);
}

TEST_F(LinkTest, FailedFrameAsksTheHostToSearchAgainWhereTheRowSaysSo) {
    UseLinkValues(SearchingRow());
    auto unit = AddUnit(Model(usbsim::Model::P));
    unit->SetFault(Fault::NoReply);
    EXPECT_FALSE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
    const auto boxes = Boxes();
    ASSERT_EQ(boxes, std::vector<std::string>{"UM_MESSAGE_REQUEST 0 USB ACK Receive Timeout Error."});
    const auto lines = Lines();
    EXPECT_EQ(lines.back(), "UM_DEVICE_CHANGE 0 0");

    // A failed poll has its own text and no new search. The unit that lost
    // a reply is out of step until a search: a fresh one is polled.
    link->RemoveAllUnits();
    unit = AddUnit(Model(usbsim::Model::P));
    Script(*unit, 0x10002, 3, 5);
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
    unit->SetFault(Fault::NoReply);
    host.clear();
    EXPECT_FALSE(link->PollUnitStatus(&run, 10000, CC_PROGRAM));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"UM_MESSAGE_REQUEST 0 USB ChkEvent Receive Timeout Error."});
    EXPECT_FALSE(Saw("UM_DEVICE_CHANGE 0 0"));
}

TEST_F(LinkTest, RowWithoutFirmwareTagTakesAnyIdentifier) {
    UseLinkValues(SearchingRow());
    auto unit = AddUnit(Model(usbsim::Model::P));
    unit->SetFirmwareId("TVZ-1110-18A");
    Script(*unit, 0x7001, 3);
    Script(*unit, 0x10002, 1);
    Script(*unit, 0xE001, 1);
    auto& rec = *link->units[0];

    // Boot replies report no identifier here.
    EXPECT_TRUE(link->SendCommandFrame(rec, 0x7001, 0, 1));
    EXPECT_EQ(Count("UM_FIRMWARE_VERSION TVZ-1110-18A"), 0u);
    EXPECT_TRUE(link->SendCommandFrame(rec, 0x10002, 0, 1));
    EXPECT_EQ(Count("UM_FIRMWARE_VERSION TVZ-1110-18A"), 1u);
    EXPECT_TRUE(link->SendCommandFrame(rec, 0xE001, 0, 1));
    EXPECT_EQ(rec.Status().startMask, 0x0002);
    EXPECT_EQ(rec.Status().siteMask, 0x0005);
    EXPECT_EQ(rec.Status().crc, 0);
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(LinkTest, QuietRowFailsWithoutTextsAndTakesOneLayout) {
    UseLinkValues(QuietRow());
    auto unit = AddUnit(Model(usbsim::Model::Z));
    unit->SetSelectedDevice(7, 99);
    Script(*unit, 0x7001, 2);
    Script(*unit, 0xE001, 1);
    auto& rec = *link->units[0];

    // A boot reply passes whatever its state.
    EXPECT_TRUE(link->SendCommandFrame(rec, 0x7001, 0, 1));
    EXPECT_EQ(rec.Status().state, 2);
    EXPECT_TRUE(link->SendCommandFrame(rec, 0xE001, 0, 1));
    const auto s = rec.Status();
    EXPECT_EQ(s.siteMask, 0x0002);
    EXPECT_EQ(s.checksum, 0x0005);
    EXPECT_EQ(s.crc, 0x21);
    EXPECT_EQ(s.startMask, 0);
    EXPECT_EQ(s.packIndex, 7u);
    EXPECT_EQ(s.deviceNumber, 99u);

    unit->SetFault(Fault::NoReply);
    EXPECT_FALSE(link->SendCommandFrame(rec, 0x10002, 0, 1));
    EXPECT_TRUE(Boxes().empty());
    // A reply that did not come is not one the unit refused.
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB reply not received: time-out after 0 of 2048 bytes within 3000 ms; the "
                    "unit still owes it: wait for it, or unplug the unit, plug it in again and search the units again "
                    "(USB unit 1, serial 0)."));
    EXPECT_FALSE(Saw("UM_DEVICE_CHANGE 0 0"));
}

TEST_F(LinkTest, FrameWordsOfTheRows) {
    const auto& w = *TarvelWValues().usb;
    const UsbLinkValues quiet = QuietRow();
    auto select = [](const UsbLinkValues& v) {
        return tvusb::BuildCommandFrame(v, 512, 0x4001, 0x34200000, 1, {18, 12, 2, 0x40});
    };
    auto part = [](const UsbLinkValues& v) {
        return tvusb::BuildCommandFrame(v, 512, 0x8002, 0x34000000, 16, {0x1234, 0x5678, 0x4000000, 0x80000});
    };
    auto word = [](const std::vector<uint8_t>& f, size_t i) {
        return static_cast<uint32_t>(f[4 * i] | f[4 * i + 1] << 8 | f[4 * i + 2] << 16 |
                                     static_cast<uint32_t>(f[4 * i + 3]) << 24);
    };
    EXPECT_EQ(word(select(w), 263), tvusb::kFrameFill);
    EXPECT_EQ(word(select(quiet), 263), 0x40u);
    EXPECT_EQ(word(part(w), 264), 0x4000000u);
    for (size_t i = 260; i < 266; ++i) EXPECT_EQ(word(part(quiet), i), tvusb::kFrameFill) << i;

    // The unit of that model takes the four-value select frame as well formed.
    UseLinkValues(quiet);
    auto unit = AddUnit(Model(usbsim::Model::Z));
    link->SendCommandFrame(*link->units[0], 0x4001, 0x34200000, 1, 18, 12, 2, 0x40);
    const auto f = unit->Frames().back();
    EXPECT_TRUE(f.valid) << f.fault;
    EXPECT_EQ(f.extra[3], 0x40u);
}

TEST_F(LinkTest, PollOfTheQuietRowLogsTheOperationAndWaitsAtTheEnd) {
    UseLinkValues(QuietRow());
    auto unit = AddUnit(Model(usbsim::Model::Z));
    // Busy with a site word of all ones first: not a start mask here.
    Script(*unit, 0x10004, 0, 3, 0xFFFF, 131);
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x10004, 0, 1));
    host.clear();
    ASSERT_TRUE(link->PollUnitStatus(&run, 3000, CC_VERIFY));
    EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 Verify Start ..."), 1u);
    EXPECT_EQ(waits.back(), 2000u);
    EXPECT_EQ(link->units[0]->Status().startMask, 0x0001);
    EXPECT_TRUE(Saw("UM_PROGRESS_POS 100 7"));
}

TEST_F(LinkTest, TarvelWPollTakesAnyNonZeroSiteWordAsStartMask) {
    auto unit = AddUnit();
    Script(*unit, 0x10004, 0, 1, 0xFFFF, 131);
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x10004, 0, 1));
    host.clear();
    ASSERT_TRUE(link->PollUnitStatus(&run, 3000, CC_VERIFY));
    EXPECT_EQ(link->units[0]->Status().startMask, 0xFFFF);
    EXPECT_FALSE(Saw("UM_MESSAGE_REQUEST 4 Verify Start ..."));
    EXPECT_EQ(waits, RoundWaits(2));
}

TEST_F(LinkTest, MemoryLoadPausesAfterItsLastBlockWhereTheRowSaysSo) {
    UseLinkValues(QuietRow());
    AddUnit(Model(usbsim::Model::Z));
    const std::vector<uint8_t> data(100, 0x42);
    ASSERT_TRUE(link->SendBufferToUnits(0x34040000, "tvz.bin", data.data(), data.size(), &run));
    EXPECT_EQ(waits, std::vector<uint32_t>{100});
    EXPECT_EQ(Lines().back(), "UM_PROGRESS_POS 1 1");
}

// Messages other threads send, and messages posted to the calling thread,
// are handled once per poll round.
TEST_F(LinkTest, PollLetsTheCallingThreadsMessagesRun) {
    auto unit = AddUnit();
    Script(*unit, 0x10002, 3, 2);
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
    host.clear();
    constexpr UINT kPosted = WM_USER + 77;
    onWait = [this](size_t n) {
        if (n == 1) PostMessage(host.hwnd(), kPosted, 5, 0);
    };
    ASSERT_TRUE(link->PollUnitStatus(&run, 3000, CC_PROGRAM));
    const auto messages = host.messages();
    size_t posted = messages.size(), firstProgress = messages.size(), last = messages.size();
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].msg == kPosted) posted = i;
        if (messages[i].msg == UM_PROGRESS_POS && firstProgress == messages.size()) firstProgress = i;
        if (messages[i].msg == UM_PROGRESS_POS) last = i;
    }
    ASSERT_LT(posted, messages.size());
    // Handled after the first round's progress, before the poll ended.
    EXPECT_GT(posted, firstProgress);
    EXPECT_LT(posted, last);
}

}  // namespace
}  // namespace tvusbtest
