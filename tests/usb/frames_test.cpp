// Command frames, replies, the status poll and the break against simulated
// units.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/message.h"

#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using usbsim::Fault;

// Word indexes count 32-bit words from the start of the frame, so word 260 is read from byte 1040.
// The bytes are copied because a byte buffer need not be aligned for a uint32_t. Nothing checks
// the range: the caller keeps `word` below a quarter of the frame's size.
uint32_t WordAt(const std::vector<uint8_t>& frame, size_t word) {
    uint32_t w;
    std::memcpy(&w, frame.data() + 4 * word, 4);
    return w;
}

// The fill value expected in words the command does not use. It stands in the tables wherever a
// row shows that a passed value must not reach the frame.
constexpr uint32_t F = tvusb::kFrameFill;

// One frame to build and the words to expect in it. A frame is 4 * p bytes, so p words. The
// command starts at word p / 2 with the code, then the parameter, a fill word, the count, and the
// values from p / 2 + 4 on. For p = 512 that is 256, 257, 258, 259 and 260; for p = 64 it is 32 to
// 36.
struct FrameCase {
    const char* name;
    uint16_t p;
    uint32_t code, parameter, count;
    std::array<uint32_t, 4> values;
    std::vector<std::pair<size_t, uint32_t>> words;  // word index, value
};
// gtest finds this overload by argument lookup and prints the row's name in a failure message
// instead of the raw bytes of the struct.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// The rows show that the place and width of the values depend on the command. Select passes 99 as
// its fourth value, yet word 263 stays fill. Download sums leaves word 260 as fill and keeps only
// the low 16 bits of its first two values, so 0xABCD1234 becomes 0x1234 in word 262. Partition
// cuts its first two values the same way but carries the last two whole, in words 40 and 41.
const FrameCase kFrames[] = {
    {"program P512", 512, 0x10002, 0, 1, {}, {{256, 0x10002}, {257, 0}, {258, F}, {259, 1}, {260, F}, {255, F}}},
    {"select P512", 512, 0x4001, 0, 1, {18, 7, 42, 99}, {{260, 18}, {261, 7}, {262, 42}, {263, F}, {264, F}}},
    {"download sums P512", 512, 0x9001, 0x34000000, 3, {0x12345678, 0xABCD1234, 5, 6},
     {{257, 0x34000000}, {259, 3}, {260, F}, {261, 0x5678}, {262, 0x1234}, {263, F}}},
    {"partition P64", 64, 0x8002, 0x34000000, 32, {0x11112222, 0x33334444, 0x8000000, 0x4000000},
     {{32, 0x8002}, {35, 32}, {36, F}, {37, 0x2222}, {38, 0x4444}, {39, F}, {40, 0x8000000}, {41, 0x4000000}}},
    {"auto mode P512", 512, 0x10030, 0x34200000, 1, {2, 0, 0, 0}, {{257, 0x34200000}, {260, 2}, {261, F}}},
    {"poll P64", 64, 0xAAAA5555, 0, 0xFFFFFFFF, {}, {{32, 0xAAAA5555}, {33, 0}, {34, F}, {35, 0xFFFFFFFF}}},
    {"break P32", 32, 0xAAAA4444, 0, 0, {}, {{16, 0xAAAA4444}, {17, 0}, {19, 0}, {30, F}, {0, F}}},
};

class FrameLayoutTest : public LinkTest, public ::testing::WithParamInterface<FrameCase> {};

// Checks the layout twice: first on the bytes BuildCommandFrame returns, then through
// SendCommandFrame on a simulated unit that parses the frame itself. A mistake shared by the
// builder and this test's word indexes would still show up in the unit's verdict.
TEST_P(FrameLayoutTest, WordsAndSumAsTheUnitChecksThem) {
    const FrameCase& c = GetParam();
    const auto frame = tvusb::BuildCommandFrame(*TarvelWValues().usb, c.p, c.code, c.parameter, c.count, c.values);
    ASSERT_EQ(frame.size(), 4u * c.p);
    for (const auto& [word, value] : c.words) EXPECT_EQ(WordAt(frame, word), value) << "word " << word;
    uint32_t sum = 0;
    // The last word holds the sum of all words before it, fill words included, wrapping at 32
    // bits. For p = 32 that is words 0 to 30, compared with word 31.
    for (size_t w = 0; w + 1 < c.p; ++w) sum += WordAt(frame, w);
    EXPECT_EQ(WordAt(frame, c.p - 1u), sum);

    // The unit with that packet size takes it as a whole, well-formed frame.
    usbsim::UnitConfig config;
    // The packet size has to be set before AddUnit, because Adopt copies it from the open device
    // into the record that SendCommandFrame takes the frame size from.
    config.maxPacket = c.p;
    auto unit = AddUnit(config);
    // The result is not looked at, since the rows include poll and break codes sent as plain
    // commands; only the frame that arrived matters here.
    link->SendCommandFrame(*link->units[0], c.code, c.parameter, c.count, c.values[0], c.values[1], c.values[2],
                           c.values[3]);
    const auto frames = unit->Frames();
    ASSERT_FALSE(frames.empty());
    const usbsim::FrameRecord& r = frames.back();
    EXPECT_TRUE(r.valid) << r.fault;
    EXPECT_EQ(r.bytes, 4u * c.p);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.parameter, c.parameter);
    EXPECT_EQ(r.count, c.count);
    for (const auto& [word, value] : c.words) {
        // The unit records the six words from p / 2 + 4 on in `extra`. For p = 512, words 260 to
        // 265 become extra[0] to extra[5]; the other listed words are covered by the checks above
        // or by the sum.
        if (word >= c.p / 2u + 4 && word <= c.p / 2u + 9) {
            EXPECT_EQ(r.extra[word - c.p / 2u - 4], value);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameLayoutTest, ::testing::ValuesIn(kFrames), CaseName());

// A packet size of 16 is too small for a frame. The builder answers with an empty vector, and
// SendCommandFrame has to fail before it touches the pipe.
TEST_F(LinkTest, FrameSizeBelowTheSmallestFrameIsRefused) {
    EXPECT_TRUE(tvusb::BuildCommandFrame(*TarvelWValues().usb, 16, 0x10002, 0, 1, {}).empty());

    usbsim::UnitConfig config;
    auto unit = AddUnit(config);
    unit->SetFault(Fault::SmallMaxPacket);
    // The record took its packet size when the unit was opened, before the fault was set, so the
    // smaller size has to be copied over by hand for the link to see it.
    link->units[0]->packetSize = unit->FramePackets();
    ASSERT_LT(link->units[0]->packetSize, tvusb::kMinPacketSize);
    EXPECT_FALSE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
    EXPECT_TRUE(unit->Frames().empty());
    // Nothing went out: the box says why, not that a send timed out.
    EXPECT_EQ(Boxes(), std::vector<std::string>{"UM_MESSAGE_REQUEST 0 USB frame size 16 is below 32 (USB unit 1, "
                                                "serial 0)."});
}

// Follows one unit through two commands whose replies are laid out differently, to show that the
// same reply bytes land in different status fields and that fields a layout lacks are cleared.
TEST_F(LinkTest, ReplyFieldsFollowTheLayoutOfTheCommand) {
    auto unit = AddUnit();
    unit->SetSelectedDevice(7, 99);
    usbsim::CommandScript sums = usbsim::DefaultScript(usbsim::Model::W, 0x10011);
    sums.replyState = 0;
    sums.replyOperation = 0x91;
    sums.busySiteMask = 0x0003;
    // One busy poll, then the final state. The site mask is 0x0003 while busy and 0x0001 at the
    // end, so the test can tell which reply each status field came from.
    sums.busyPolls = 1;
    sums.finalState = 1;
    sums.siteMask = 0x0001;
    sums.checksum = 0x1234;
    sums.crc = 0xBEEF;
    unit->SetScript(0x10011, sums);
    usbsim::CommandScript query = usbsim::DefaultScript(usbsim::Model::W, 0xE001);
    query.replyState = 1;
    query.value32 = 0x00050002;
    query.kind = 0x21;
    query.checksum = 0x1234;
    unit->SetScript(0xE001, query);

    auto& rec = *link->units[0];
    ASSERT_TRUE(link->SendCommandFrame(rec, 0x10011, 0, 1));
    // Status is read into a copy, so it has to be fetched again after each exchange; the copy does
    // not follow the record.
    tvusb::UsbUnitStatus s = rec.Status();
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.replyOperation, 0x91);
    EXPECT_EQ(s.siteMask, 0x0003);
    EXPECT_EQ(s.startMask, 0);
    EXPECT_EQ(s.packIndex, 7u);
    EXPECT_EQ(s.deviceNumber, 99u);
    EXPECT_STREQ(s.firmwareId.data(), "TVW-1110-18A");
    // The sums come with the poll that sees the command done.
    ASSERT_TRUE(link->PollUnitStatus(&run, 3000, CC_CHECKSUM));
    s = rec.Status();
    EXPECT_EQ(s.state, 1);
    EXPECT_EQ(s.progress, 100);
    EXPECT_EQ(s.siteMask, 0x0001);
    // The start mask was still 0 after the command's own reply. The poll fills it from the first
    // non-zero site mask it sees, 0x0003, and keeps it when the final reply brings 0x0001.
    EXPECT_EQ(s.startMask, 0x0003);
    EXPECT_EQ(s.checksum, 0x1234);
    EXPECT_EQ(s.crc, 0xBEEF);

    // The count layout: a u32 over start and site mask, the kind in the CRC,
    // nothing else.
    ASSERT_TRUE(link->SendCommandFrame(rec, 0xE001, 0, 1));
    s = rec.Status();
    // The value 0x00050002 is split in halves: the low one, 0x0002, lands in the start mask and
    // the high one, 0x0005, in the site mask. The script's checksum of 0x1234 must not show up,
    // because this layout has no such field.
    EXPECT_EQ(s.startMask, 0x0002);
    EXPECT_EQ(s.siteMask, 0x0005);
    EXPECT_EQ(s.crc, 0x21);
    EXPECT_EQ(s.checksum, 0);
    EXPECT_EQ(s.packIndex, 0u);
    EXPECT_EQ(s.deviceNumber, 0u);
    // Two command frames were sent and two polls answered, yet the identifier is reported twice: a
    // poll's reply does not report it again.
    EXPECT_EQ(Count("UM_FIRMWARE_VERSION TVW-1110-18A"), 2u);
    EXPECT_TRUE(Boxes().empty());
}

// One reply, given by identifier and state, and everything that has to follow from it: the result
// of SendCommandFrame, the identifier stored and reported, the boxes shown and whether the link
// waited.
struct FirmwareCase {
    const char* name;
    std::string id;
    uint32_t code;
    uint16_t replyState;
    bool result;
    std::string reported;                   // text of UM_FIRMWARE_VERSION
    std::vector<std::string> boxes;         // error and warning boxes
    bool checking;                          // "Checking the firmware ..." and its 6000 ms wait
};
void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << c.name; }

const std::string kUpdate = "UM_MESSAGE_REQUEST 1 Please update the firmware.";

// For ordinary commands the identifier must carry the model's tag and the state must be 1 or 3; a
// bad state alone fails without a box. The boot rows pass with state 3 whatever the identifier is.
// A byte such as 0x80, 0x7F or 0x01 empties the reported text. The literal with \x80 is split in
// two because a hex escape would otherwise take the following 0 as one more digit.
const FirmwareCase kFirmware[] = {
    {"tagged", "TVW-1110-18A", 0x10002, 1, true, "TVW-1110-18A", {}, false},
    {"byte 0x80 clears it", std::string("TVW-11\x80") + "0", 0x10002, 1, false, "", {kUpdate}, false},
    {"other model", "TVZ-1110-18A", 0x10002, 3, false, "TVZ-1110-18A", {kUpdate}, false},
    {"DEL before a transfer", "TVW\x7F", 0x9001, 1, false, "", {kUpdate}, true},
    {"control byte before a library read", "TVW\x01", 0x5001, 1, false, "", {kUpdate}, true},
    {"bad state, tagged", "TVW-1110-18A", 0x10002, 2, false, "TVW-1110-18A", {}, false},
    {"boot with state 3, any id", std::string("\x80\x81"), 0x7001, 3, true, "", {}, false},
    {"boot with state 3, other id", "XYZ", 0x7001, 3, true, "XYZ", {}, false},
    {"boot with state 2", "TVW-1110-18A", 0x31000000, 2, false, "TVW-1110-18A", {}, false},
};

class FirmwareTest : public LinkTest, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareTest, IdentifierAndStateDecideTheFrame) {
    const FirmwareCase& c = GetParam();
    auto unit = AddUnit();
    unit->SetFirmwareId(c.id);
    usbsim::CommandScript script = usbsim::DefaultScript(usbsim::Model::W, c.code);
    script.replyState = c.replyState;
    unit->SetScript(c.code, script);

    EXPECT_EQ(link->SendCommandFrame(*link->units[0], c.code, 0, 1), c.result ? TRUE : FALSE);
    EXPECT_EQ(link->units[0]->Status().state, c.replyState);
    EXPECT_STREQ(link->units[0]->Status().firmwareId.data(), c.reported.c_str());
    // An emptied identifier is still reported, as a message with no text after the blank, so the
    // count is one in every row.
    EXPECT_EQ(Count("UM_FIRMWARE_VERSION " + c.reported), 1u);
    EXPECT_EQ(Boxes(), c.boxes);
    EXPECT_EQ(Saw("UM_MESSAGE_REQUEST 4 Checking the firmware version. Please wait."), c.checking);
    // The recorded waits must match exactly: a single 6000 ms wait in the rows that announce the
    // check, and no wait at all in the others.
    EXPECT_EQ(waits, c.checking ? std::vector<uint32_t>{6000} : std::vector<uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(Replies, FirmwareTest, ::testing::ValuesIn(kFirmware), CaseName());

// A fault set on the unit before a frame is sent, with the one box it must lead to. An empty box
// means that the link copes with the fault and the frame succeeds.
struct FaultCase {
    const char* name;
    Fault fault;
    usbsim::FaultOptions options;
    std::string box;  // "" when the frame goes through
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Options for a stall on one pipe only. 0x02 carries the frames out, so a stall there is a send
// failure; 0x86 carries the replies in, so the frame has already gone out when the stall shows.
usbsim::FaultOptions StallOn(uint8_t endpoint) {
    usbsim::FaultOptions o;
    o.stallEndpoint = endpoint;
    return o;
}

const std::string kSendBox = "UM_MESSAGE_REQUEST 0 USB CMD Send Timeout Error.";
const std::string kReplyBox = "UM_MESSAGE_REQUEST 0 USB ACK Receive Timeout Error.";

const FaultCase kFrameFaults[] = {
    {"no reply", Fault::NoReply, {}, kReplyBox},
    {"short reply", Fault::ShortReply, {}, kReplyBox},
    {"zero length reply", Fault::ZeroLengthReply, {}, kReplyBox},
    {"stalled frame pipe", Fault::StallUntilReset, StallOn(0x02), kSendBox},
    {"stalled reply pipe", Fault::StallUntilReset, StallOn(0x86), kReplyBox},
    {"dribbled reply", Fault::DribbledReply, {}, ""},
};

class FrameFaultTest : public LinkTest, public ::testing::WithParamInterface<FaultCase> {};

// Sends one frame into each fault, checks how it fails, and then checks what the failure leaves
// behind. That second half differs: a missing reply stays owed, a stall has been reset already,
// and a short or empty reply leaves nothing behind.
TEST_P(FrameFaultTest, EndsWithTheTextWithinTheTimeOut) {
    const FaultCase& c = GetParam();
    auto unit = AddUnit();
    unit->SetFaultOptions(c.options);
    unit->SetFault(c.fault);
    const BOOL ok = link->SendCommandFrame(*link->units[0], 0x10002, 0, 1);
    EXPECT_LE(unit->MaxTimeoutAsked(), TarvelWValues().usb->commandTimeoutMs);
    // A reply that arrives in pieces is still a whole reply: the link has to keep reading until it
    // is complete, and the status is filled as usual.
    if (c.box.empty()) {
        EXPECT_TRUE(ok);
        EXPECT_TRUE(Boxes().empty());
        EXPECT_EQ(link->units[0]->Status().state, 3);
        EXPECT_STREQ(link->units[0]->Status().firmwareId.data(), "TVW-1110-18A");
        return;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(Boxes(), std::vector<std::string>{c.box});
    // Nothing of a reply was taken.
    EXPECT_EQ(Count("UM_FIRMWARE_VERSION TVW-1110-18A"), 0u);
    // A refused reply must leave the status untouched; a partly filled one could pass for the
    // answer to this command.
    EXPECT_STREQ(link->units[0]->Status().firmwareId.data(), "");

    // The next frame goes through once the fault is gone; a stalled pipe was
    // reset by the link before it gave the failure back. A reply that did not
    // come may still come: until it does, or the unit was plugged in again,
    // the next frame fails at once, naming the unit; a search alone keeps it
    // owed.
    if (c.fault == Fault::NoReply) {
        // The fault goes off first, so the failure that follows can only come from the reply still
        // owed and not from the unit staying silent again.
        unit->SetFault(c.fault, false);
        host.clear();
        const size_t frames = unit->Frames().size();
        EXPECT_FALSE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
        // The frame is refused before anything is sent. Had it gone out, the late reply to the
        // earlier frame could be taken for its own.
        EXPECT_EQ(unit->Frames().size(), frames);
        ASSERT_EQ(Boxes().size(), 1u);
        EXPECT_EQ(Boxes().front().rfind("UM_MESSAGE_REQUEST 0 USB replies out of step: 1 earlier reply still owed "
                                        "past the time-out", 0), 0u) << Boxes().front();
        tvtest::WriteFile(env.moduleDir() + "/qlxmaster.bix", std::string(4096, '\x5A'));
        ASSERT_EQ(link->FindUsbUnits(-1, 0), 1);
        // Opening the unit again reads off what has arrived, which is nothing here, so the debt of
        // one reply is carried over to the newly opened unit.
        EXPECT_TRUE(LoggedStartingWith("USB unit opened again: 0 earlier replies read off, 1 still owed past the "
                                       "time-out: "));
        // Unplugging is what settles the debt: a unit that was plugged in again cannot deliver a
        // reply from before, so the next search drops it and frames may go out again.
        bus.Remove(unit);
        bus.Plug(unit);
        ASSERT_EQ(link->FindUsbUnits(-1, 0), 1);
        EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB unit opened again: it was plugged in again since, so 1 earlier "
                        "reply it owed is given up (USB unit 1, serial 0)."));
    } else if (c.fault == Fault::StallUntilReset) {
        // Exactly one reset, made while the failing frame was handled. This fault ends with the
        // reset, so unlike in the other branches the test does not switch it off.
        EXPECT_EQ(unit->ClearHalts(c.options.stallEndpoint), 1u);
        EXPECT_TRUE(LoggedStartingWith(c.options.stallEndpoint == 0x86 ? "USB reply refused: stall after 0 of 2048 bytes, pipe reset"
                                                                       : "USB frame not sent: stall after 0 of 2048 bytes, pipe reset"));
    } else {
        unit->SetFault(c.fault, false);
    }
    host.clear();
    EXPECT_TRUE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
    EXPECT_TRUE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, FrameFaultTest, ::testing::ValuesIn(kFrameFaults), CaseName());

// A reply cut off inside the identifier is refused, and the log gives the length received against
// the full 2048 bytes, which is 4 * 512 for a unit with the default packet size.
TEST_F(LinkTest, ShortReplyIsRefusedWithItsLength) {
    auto unit = AddUnit();
    usbsim::FaultOptions o;
    o.shortReplyBytes = 37;  // one byte short of the identifier's end
    unit->SetFaultOptions(o);
    unit->SetFault(Fault::ShortReply);
    EXPECT_FALSE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
    EXPECT_TRUE(LoggedStartingWith("USB reply refused: "));
    bool named = false;
    for (const auto& l : Lines()) named |= l.find("after 37 of 2048 bytes") != std::string::npos;
    EXPECT_TRUE(named);
}

// Poll: two units run a command with these scripts.
struct PollCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint16_t>> units;  // busy polls, final state
    bool result;
    // One more than the largest busy count, as a unit needs one further poll to give its final
    // state: busy counts of 0 and 3 make four rounds.
    size_t rounds;
};
void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

// Any state but busy ends a unit's part in the poll, but only state 1 counts as success. A unit
// left at 3, accepted, or at 2, failed, makes the whole poll false even when the other one is
// done.
const PollCase kPolls[] = {
    {"both done at once", {{0, 1}, {0, 1}}, true, 1},
    {"one done one accepted", {{0, 1}, {0, 3}}, false, 1},
    {"one failed after two busy", {{2, 2}, {0, 1}}, false, 3},
    {"slow second unit", {{0, 1}, {3, 1}}, true, 4},
};

class PollTest : public LinkTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollTest, EndsWhenNoUnitIsBusy) {
    const PollCase& c = GetParam();
    std::vector<std::shared_ptr<usbsim::Unit>> sims;
    for (const auto& [busy, state] : c.units) {
        auto unit = AddUnit();
        usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::W, 0x10002);
        s.replyState = 3;
        s.busyPolls = busy;
        s.finalState = state;
        s.busySiteMask = 0x0003;
        s.siteMask = 0x0001;
        unit->SetScript(0x10002, s);
        sims.push_back(unit);
    }
    for (auto& u : link->units) ASSERT_TRUE(link->SendCommandFrame(*u, 0x10002, 0, 1));
    // Drops the messages of the two command frames, so that the first line checked below is the
    // poll's own.
    host.clear();

    EXPECT_EQ(link->PollUnitStatus(&run, 3000, CC_PROGRAM), c.result ? TRUE : FALSE);
    // Each round is waited in ten slices of 100 ms, so three rounds leave 30 recorded waits. The
    // units are polled after the wait, not before it, which is why even units done at once cost a
    // full round.
    EXPECT_EQ(waits, RoundWaits(c.rounds));
    EXPECT_EQ(Count("UM_OPERATION_STATE -1 0"), c.rounds);
    EXPECT_EQ(Saw("UM_PROGRESS_POS 100 6"), c.result);
    const auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "UM_PROGRESS_RANGE 100 6");
    for (size_t i = 0; i < link->units.size(); ++i) {
        const auto s = link->units[i]->Status();
        EXPECT_EQ(s.state, c.units[i].second);
        // The first non-zero site mask of the poll stays as the start mask.
        EXPECT_EQ(s.startMask, c.units[i].first ? 0x0003 : 0x0001) << i;
    }
    // A unit is polled only while it is busy.
    EXPECT_EQ(sims[0]->PollsAnswered(), c.units[0].first + 1);
    EXPECT_TRUE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Polls, PollTest, ::testing::ValuesIn(kPolls), CaseName());

TEST_F(LinkTest, ProgressOfTheSlowestUnitIsReportedEachRound) {
    auto unit = AddUnit();
    usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::W, 0x10002);
    s.replyState = 3;
    s.busyPolls = 2;
    s.finalState = 1;
    unit->SetScript(0x10002, s);
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
    host.clear();
    ASSERT_TRUE(link->PollUnitStatus(&run, 3000, CC_PROGRAM));
    std::vector<std::string> progress;
    for (const auto& l : Lines())
        if (l.rfind("UM_PROGRESS_POS", 0) == 0) progress.push_back(l);
    // Two busy rounds and the final one, with one position reported in each.
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress.back(), "UM_PROGRESS_POS 100 6");
    // Busy rounds report below 100, never more than the final.
    for (size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_NE(progress[i], "UM_PROGRESS_POS 100 6");
}

// Faults that keep a unit busy: only Stop ends the poll.
TEST_F(LinkTest, StopEndsAPollThatNeverEnds) {
    for (Fault fault : {Fault::BusyForever, Fault::StuckProgress, Fault::BreakIgnored}) {
        SCOPED_TRACE(usbsim::FaultName(fault));
        // The list is emptied so that units[0] is the unit added in this pass, with this pass's
        // fault; the flag, waits and messages are reset for the same reason.
        link->RemoveAllUnits();
        host.clear();
        waits.clear();
        run = 1;
        auto unit = AddUnit();
        unit->SetFault(fault);
        usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::W, 0x10002);
        s.replyState = 3;
        s.busyPolls = 1000;
        unit->SetScript(0x10002, s);
        ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
        // Here the break goes out before the poll starts. The unit ignores it and stays busy, so
        // the poll must not take a sent break for the end of the operation.
        if (fault == Fault::BreakIgnored) {
            link->Break();
            AwaitBreak();
        }
        // Stopped in the fifth round.
        onWait = [this](size_t n) {
            // The callback gets the number of waits so far. 4 * 10 + 1 = 41 is the first slice of
            // the fifth round.
            if (n == 4 * kSlicesPerRound + 1) run = 0;
        };
        EXPECT_FALSE(link->PollUnitStatus(&run, 3000, CC_PROGRAM));
        onWait = nullptr;
        // No slice follows the one in which the flag was cleared: the poll reads the flag between
        // slices and does not sit out the rest of the round.
        EXPECT_EQ(waits.size(), 4 * kSlicesPerRound + 1);
        EXPECT_FALSE(Saw("UM_PROGRESS_POS 100 6"));
        EXPECT_EQ(link->units[0]->Status().state, 0);
        EXPECT_EQ(link->units[0]->Status().siteMask, 0);
        EXPECT_TRUE(Boxes().empty());
        EXPECT_TRUE(LoggedStartingWith("USB status poll stopped."));
    }
}

TEST_F(LinkTest, StopFromTheHostIsSeenAtTheNextRound) {
    AddUnit();
    AddUnit();
    for (auto& u : bus.Units()) {
        usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::W, 0x10005);
        s.replyState = 3;
        s.busyPolls = 100;
        u->SetScript(0x10005, s);
    }
    for (auto& u : link->units) ASSERT_TRUE(link->SendCommandFrame(*u, 0x10005, 0, 1));
    host.clear();
    // The host clears the flag while it handles the second gang report.
    size_t reports = 0;
    // The handler runs while the poll is reporting, so the flag changes in the middle of a round
    // and not during a wait, unlike in the test above.
    host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
        if (m.msg == UM_OPERATION_STATE && ++reports == 2) run = 0;
        return 0;
    });
    EXPECT_FALSE(link->PollUnitStatus(&run, 3000, CC_ERASE));
    // Seen before the third round's wait.
    EXPECT_EQ(waits, RoundWaits(2));
    // Two polls for each unit: the round in which the flag was cleared still reached both of them,
    // and no third round began.
    for (auto& u : bus.Units()) EXPECT_EQ(u->PollsAnswered(), 2u);
}

TEST_F(LinkTest, PollWithoutTimeOutStillEndsOnADeadUnit) {
    auto unit = AddUnit();
    usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::W, 0x10002);
    s.replyState = 3;
    s.busyPolls = 5;
    unit->SetScript(0x10002, s);
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
    // Set only after the command was accepted, so that the silence meets a poll and not the
    // command frame.
    unit->SetFault(Fault::NoReply);
    host.clear();
    EXPECT_FALSE(link->PollUnitStatus(&run, tvusb::kNoTimeout, CC_DOWNLOAD_PACKAGE));
    EXPECT_EQ(Boxes(), std::vector<std::string>{kReplyBox});
    EXPECT_FALSE(Saw("UM_PROGRESS_POS 100 22"));
    EXPECT_GT(unit->MaxTimeoutAsked(), 0u);
    // kNoTimeout lifts the limit on the operation, not on a single transfer. Each read still has a
    // finite time-out, so a dead unit ends the poll with the reply box.
    EXPECT_LE(unit->MaxTimeoutAsked(), link->Timings().unboundedPollTimeoutMs);
}

// Holds back the reply of the first read of the reply pipe once armed (the
// unit is slow) and clears the run flag meanwhile: the host's Stop while the
// poll waits for a reply.
class StopWhileReplyWaits : public ForwardingDevice {
public:
    StopWhileReplyWaits(std::unique_ptr<platform::usb::Device> inner, std::atomic<int32_t>* flag)
        : ForwardingDevice(std::move(inner)), flag_(flag) {}
    // The timed-out read never reaches the inner device, so the unit's reply stays waiting there
    // and can be read later, just like a reply that is merely slow.
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        // The endpoint is tested first so that sending a frame does not use up the arming;
        // exchange then lets a single read take it, and later reads pass through.
        if (endpoint == tvusb::kEpReplyIn && armed.exchange(false)) {
            flag_->store(0);
            return {platform::usb::Status::Timeout, 0};
        }
        return inner_->Bulk(endpoint, data, timeoutMs);
    }
    std::atomic<bool> armed{false};

private:
    std::atomic<int32_t>* flag_;
};

TEST_F(LinkTest, StopWhileAPollWaitsForItsReplyEndsItAsStopped) {
    auto unit = bus.Add({});
    platform::usb::Status status{};
    auto device = bus.Backend()->Open(unit->Info().location, &status);
    ASSERT_TRUE(device);
    LoadChip(*device);
    auto slow = std::make_unique<StopWhileReplyWaits>(std::move(device), &run);
    // The reference is taken before ownership moves into the unit list. It stays valid as long as
    // the link keeps that record.
    StopWhileReplyWaits& watch = *slow;
    Adopt(std::move(slow), unit);
    usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::W, 0x10002);
    s.replyState = 3;
    s.busyPolls = 100;
    unit->SetScript(0x10002, s);
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
    host.clear();

    // Armed only now, since the command's own reply above had to be read normally.
    watch.armed = true;
    EXPECT_FALSE(link->PollUnitStatus(&run, tvusb::kNoTimeout, CC_DOWNLOAD_PACKAGE));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB status poll stopped."));
    EXPECT_EQ(waits, RoundWaits(1));

    // The poll's reply comes late; it is read off before the next frame, so
    // that frame gets its own reply.
    run = 1;
    EXPECT_TRUE(link->SendCommandFrame(*link->units[0], 0x10010, 0, 1));
    // Counts frames the unit received while a reply of its own was still unread. Zero shows that
    // the late poll reply was fetched before the new frame went out.
    EXPECT_EQ(unit->FramesWhileReplyPending(), 0u);
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(LinkTest, PollSendFailureReportsAndEnds) {
    auto unit = AddUnit();
    usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::W, 0x10002);
    s.replyState = 3;
    s.busyPolls = 5;
    unit->SetScript(0x10002, s);
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x10002, 0, 1));
    // The command has been accepted, so the stall hits the first poll frame. The poll ends in that
    // round with the send box and does not try again.
    unit->SetFaultOptions(StallOn(0x02));
    unit->SetFault(Fault::StallUntilReset);
    host.clear();
    EXPECT_FALSE(link->PollUnitStatus(&run, 3000, CC_PROGRAM));
    EXPECT_EQ(Boxes(), std::vector<std::string>{kSendBox});
    EXPECT_EQ(waits, RoundWaits(1));
}

TEST_F(LinkTest, BreakGoesToEveryUnitAndEndsTheirOperation) {
    auto first = AddUnit();
    auto second = AddUnit();
    for (auto& u : {first, second}) {
        usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::W, 0x10003);
        s.replyState = 3;
        s.busyPolls = 100;
        s.breakState = 2;
        u->SetScript(0x10003, s);
    }
    for (auto& u : link->units) ASSERT_TRUE(link->SendCommandFrame(*u, 0x10003, 0, 1));
    host.clear();
    // Break only starts the sending; AwaitBreak has to handle this thread's messages until the
    // frames are out, or the checks on the units' last frames would come too early.
    link->Break();
    AwaitBreak();
    const auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "UM_OPERATION_STATE 0 0");
    for (auto& u : {first, second}) {
        const auto frames = u->Frames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().code, 0xAAAA4444u);
        EXPECT_EQ(frames.back().parameter, 0u);
        EXPECT_EQ(frames.back().count, 0u);
        EXPECT_TRUE(frames.back().valid);
    }
    // With 100 busy polls scripted, the units could not have ended by themselves so soon. State 2
    // is their scripted break state, and it makes the poll report failure.
    EXPECT_FALSE(link->PollUnitStatus(&run, 3000, CC_READ));
    for (auto& u : link->units) EXPECT_EQ(u->Status().state, 2);
}

// Holds the reply of the first frame back until the test lets it go (or two
// seconds passed): a frame in flight on another thread.
class HeldReply : public ForwardingDevice {
public:
    using ForwardingDevice::ForwardingDevice;
    // Only the first reply read is held. The wait gives up the mutex so that Release can take it,
    // and the lock is gone before the inner read starts.
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        if (endpoint == tvusb::kEpReplyIn) {
            std::unique_lock<std::mutex> lock(mu_);
            if (!waited_) {
                waited_ = true;
                reading_ = true;
                cv_.notify_all();
                // wait_for returns the predicate, so this is true if the test released the reply
                // and false if the two seconds ran out first.
                releasedInTime = cv_.wait_for(lock, std::chrono::seconds(2), [this] { return released_; });
            }
        }
        return inner_->Bulk(endpoint, data, timeoutMs);
    }
    void AwaitRead() {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate covers the case in which the worker reached its read before this wait
        // began, when the notification has already passed.
        cv_.wait(lock, [this] { return reading_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    bool releasedInTime = false;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool waited_ = false, reading_ = false, released_ = false;
};

// The window thread's break while a worker waits for a frame's reply: it
// does not wait for that exchange; the break goes out right after it, so the
// frame and its reply stay together.
TEST_F(LinkTest, BreakDuringAnExchangeOnAnotherThreadIsSentAfterIt) {
    auto unit = bus.Add({});
    platform::usb::Status status{};
    auto device = bus.Backend()->Open(unit->Info().location, &status);
    ASSERT_TRUE(device);
    LoadChip(*device);
    auto held = std::make_unique<HeldReply>(std::move(device));
    HeldReply& reply = *held;
    Adopt(std::move(held), unit);

    std::atomic<bool> done{false};
    BOOL sent = FALSE;
    std::thread worker([&] {
        sent = link->SendCommandFrame(*link->units[0], 0x10005, 0, 1);
        done = true;
    });
    reply.AwaitRead();
    link->Break();  // this thread owns the host window
    reply.Release();
    // The worker reports to a window this thread owns, so its messages are handled here until it
    // is done; joining straight away would leave them unhandled while it runs.
    while (!done) {
        PumpMessages();
        std::this_thread::yield();
    }
    worker.join();
    AwaitBreak();

    // If Break had waited for the exchange, Release would have come only after the hold ran out,
    // and this would be false.
    EXPECT_TRUE(reply.releasedInTime);
    EXPECT_TRUE(sent);
    const auto frames = unit->Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].code, 0x10005u);
    EXPECT_EQ(frames[1].code, usbsim::kBreakCode);
    // The order of the two codes alone would not rule out a break sent before the reply was read;
    // this count does.
    EXPECT_EQ(unit->FramesWhileReplyPending(), 0u);
    EXPECT_TRUE(Boxes().empty());
}

// The link's own PacketSize is the largest of the units', 512 here, so each frame has to be built
// from the size in the unit's record: 4 * 512 = 2048 bytes for one and 4 * 64 = 256 for the other.
TEST_F(LinkTest, UnitsOfDifferentFrameSizesGetTheirOwnFrames) {
    usbsim::UnitConfig small;
    small.maxPacket = 64;
    auto a = AddUnit();
    auto b = AddUnit(small);
    ASSERT_EQ(link->units[1]->packetSize, 64);
    for (auto& u : {a, b}) {
        usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::W, 0x10002);
        s.replyState = 3;
        s.busyPolls = 1;
        s.finalState = 1;
        u->SetScript(0x10002, s);
    }
    for (auto& u : link->units) ASSERT_TRUE(link->SendCommandFrame(*u, 0x10002, 0, 1));
    EXPECT_EQ(a->Frames().back().bytes, 2048u);
    EXPECT_EQ(b->Frames().back().bytes, 256u);
    EXPECT_TRUE(b->Frames().back().valid) << b->Frames().back().fault;
    EXPECT_TRUE(link->PollUnitStatus(&run, 3000, CC_PROGRAM));
    // One busy poll and one final one: the small unit also understood its poll frames, not just
    // the command.
    EXPECT_EQ(b->PollsAnswered(), 2u);
}

}  // namespace
}  // namespace tvusbtest
