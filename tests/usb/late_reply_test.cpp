// Units that answer late, twice or in pieces, on every USB row: after a Stop
// in the wait for a poll's reply, the break and every frame after it get
// their own reply, for any lateness up to the time-out; beyond it, with or
// without a Stop, the reply stays owed and the next command fails naming the
// unit until the reply came, across searches, until the unit is plugged in
// again. Bytes nobody asked for are read off before a frame. The units run
// on a clock of the test's: a late reply comes when the test moves it on,
// never by a real delay racing the link's time-out; the link's own waits are
// real.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using usbsim::Fault;

// Every row's command time-out where replies come in time: far above any
// wait of a loaded machine, so only a reply held back runs it out.
constexpr uint32_t kTimeoutMs = 60000;
// A time-out that runs out in a short test: only replies held back wait it out.
constexpr uint32_t kShortTimeoutMs = 300;
// Each command's reply carries an operation of its own, so a reply tells
// which frame it answers; a poll's reply also says busy.
constexpr uint16_t kProgramOp = 0x0202, kReportOp = 0x1010, kSumsOp = 0x1111;
constexpr uint32_t kPack = 7, kDevice = 99;

class LateUnitTest : public RowLinkTest {
protected:
    void UseLateRow(const UsbRow& row) {
        UseRow(row);
        UseUnitClock();
        link->Timings().pollRoundMs = 100;
        link->Timings().commandTimeoutMs = kTimeoutMs;
    }

    // The operation of the replies to `code`: the row's own where its units
    // report one.
    uint16_t Op(uint32_t code) const {
        return RowOperation(code, code == tvusb::UC_PROGRAM         ? kProgramOp
                                  : code == tvusb::UC_REPORT_DEVICE ? kReportOp
                                                                    : kSumsOp);
    }

    // A programming unit that reports its selected device and answers every
    // frame lateMs after it from now on.
    std::shared_ptr<usbsim::Unit> LateUnit(uint32_t lateMs) {
        auto unit = ProgrammingUnit(Op(tvusb::UC_PROGRAM));
        unit->SetSelectedDevice(kPack, kDevice);
        for (const uint32_t code : {tvusb::UC_REPORT_DEVICE, tvusb::UC_CHECKSUM}) {
            usbsim::CommandScript s = usbsim::DefaultScript(row_.model, code);
            s.replyOperation = Op(code);
            s.replyState = usbsim::kStateDone;
            s.busyPolls = 0;
            unit->SetScript(code, s);
        }
        AnswerLate(*unit, lateMs);
        return unit;
    }

    // The poll runs on a worker; once the unit took the poll frame (a late
    // reply held back, the poll waits for it) this thread clears the flag
    // and (unless `breakToo` is false) asks for the break, as the host's Stop
    // does. The units' clock moves `beforeBreakMs` on once the poll ended,
    // before the break, and `afterBreakMs` once the break frame went. The
    // poll's result, once it and the break are over.
    BOOL StopInThePollsReplyWait(usbsim::Unit& unit, uint32_t pollTimeoutMs = kTimeoutMs, bool breakToo = true,
                                 uint64_t beforeBreakMs = 0, uint64_t afterBreakMs = 0) {
        std::atomic<bool> done{false};
        BOOL polled = TRUE;
        std::thread worker([&] {
            polled = link->PollUnitStatus(&run, pollTimeoutMs, CC_PROGRAM);
            done = true;
        });
        PumpUntil([&] { return unit.PollsAnswered() > 0 || done; });
        run = 0;
        if (beforeBreakMs) {
            PumpUntil([&] { return done.load(); });
            unitNowMs += beforeBreakMs;
        }
        if (breakToo) {
            std::jthread mover;
            if (afterBreakMs) mover = MoveClockWhenTaken(unit, unit.Frames().size() + 1, afterBreakMs);
            link->Break();
            PumpUntil([&] { return done && !link->Breaking(); });
        }
        PumpUntil([&] { return done && !link->Breaking(); });
        worker.join();
        return polled;
    }

    // The frame's own reply: TRUE and the operation its script gives it.
    // `late`: the unit answers late, the units' clock moving `lateMs` on
    // once it took the frame.
    void ExpectOwnReply(uint32_t code, usbsim::Unit* late = nullptr, uint64_t lateMs = 0) {
        SCOPED_TRACE(code);
        const uint16_t op = Op(code);
        tvusb::CUSBDevice& rec = *link->units.back();
        std::jthread mover;
        if (late) mover = MoveClockWhenTaken(*late, late->Frames().size() + 1, lateMs);
        EXPECT_TRUE(link->SendCommandFrame(rec, code, 0, 1));
        const tvusb::UsbUnitStatus s = rec.Status();
        EXPECT_EQ(s.replyOperation, op);
        EXPECT_EQ(s.state, usbsim::kStateDone);
        EXPECT_EQ(s.packIndex, kPack);
        EXPECT_EQ(s.deviceNumber, kDevice);
    }

    // The next frame fails at once, without going out, naming the unit.
    void ExpectOutOfStep(usbsim::Unit& unit, uint32_t code, const char* owed = "1 earlier reply") {
        SCOPED_TRACE(code);
        const size_t frames = unit.Frames().size();
        host.clear();
        EXPECT_FALSE(link->SendCommandFrame(*link->units.back(), code, 0, 1));
        EXPECT_EQ(unit.Frames().size(), frames);
        const bool one = std::string(owed).rfind("1 ", 0) == 0;
        const std::string line = std::string("UM_MESSAGE_REQUEST 0 USB replies out of step: ") + owed +
                                 " still owed past the time-out, so this frame's reply cannot be told apart; no "
                                 "frame goes to the unit until " + (one ? "it has" : "they have") +
                                 " come: wait for " + (one ? "it" : "them") +
                                 ", or unplug the unit, plug it in again and search the units again (USB unit 1, "
                                 "serial 0).";
        EXPECT_TRUE(Saw(line)) << line;
    }

    void WriteChipImage() { tvtest::WriteFile(env.moduleDir() + "/qlxmaster.bix", std::string(4096, '\x5A')); }

};

// When the poll's late reply comes: the Stop is heard in the wait for it,
// and it comes before the break went or once the break frame went (then the
// break's reply stands behind it).
enum class Comes { OnTime, BeforeTheBreak, AfterTheBreakWent };

struct LateCase {
    UsbRow row;
    Comes comes;
    std::string name;
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

std::vector<LateCase> LateCases() {
    std::vector<LateCase> cases;
    for (const UsbRow& row : kUsbRows) {
        cases.push_back({row, Comes::OnTime, std::string(row.name) + " on time"});
        cases.push_back({row, Comes::BeforeTheBreak, std::string(row.name) + " late, in before the break"});
        cases.push_back({row, Comes::AfterTheBreakWent, std::string(row.name) + " late, in after the break went"});
    }
    return cases;
}
constexpr uint64_t kLateMs = 1500;  // on the units' clock

class LateReplyTest : public LateUnitTest, public ::testing::WithParamInterface<LateCase> {
protected:
    void SetUp() override { UseLateRow(GetParam().row); }
};

TEST_P(LateReplyTest, EveryFrameAfterAStopGetsItsOwnReply) {
    const LateCase& c = GetParam();
    const uint64_t late = c.comes == Comes::OnTime ? 0 : kLateMs;
    auto unit = LateUnit(static_cast<uint32_t>(late));
    host.clear();

    EXPECT_FALSE(StopInThePollsReplyWait(*unit, kTimeoutMs, true, c.comes == Comes::BeforeTheBreak ? late : 0, late));
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB status poll stopped."));
    // The break took its own reply: a poll's would say busy.
    ASSERT_FALSE(unit->Frames().empty());
    EXPECT_EQ(unit->Frames().back().code, usbsim::kBreakCode);
    EXPECT_EQ(link->units.back()->Status().state, usbsim::kStateDone);

    ExpectOwnReply(tvusb::UC_REPORT_DEVICE, unit.get(), late);
    unit->SetFault(Fault::LateReply, false);
    ExpectOwnReply(tvusb::UC_CHECKSUM);
    EXPECT_TRUE(Boxes().empty()) << Boxes().front();
    for (const auto& f : unit->Frames()) EXPECT_TRUE(f.valid) << f.fault;
}

INSTANTIATE_TEST_SUITE_P(Rows, LateReplyTest, ::testing::ValuesIn(LateCases()), CaseName());

class LateRowTest : public LateUnitTest, public ::testing::WithParamInterface<UsbRow> {
protected:
    void SetUp() override { UseLateRow(GetParam()); }
};

// Later than the time-out the replies cannot be told apart: the break's
// wait fails, the next frame fails at once naming the unit, and once the
// late replies are in, a search reads them off and the unit is in step.
TEST_P(LateRowTest, BeyondTheTimeOutTheNextCommandFailsUntilASearch) {
    WriteChipImage();
    auto unit = LateUnit(kLateMs);
    link->Timings().commandTimeoutMs = kShortTimeoutMs;  // the break's wait runs out, its reply held back
    host.clear();

    EXPECT_FALSE(StopInThePollsReplyWait(*unit));
    const size_t frames = unit->Frames().size();
    EXPECT_FALSE(link->SendCommandFrame(*link->units.back(), tvusb::UC_REPORT_DEVICE, 0, 1));
    EXPECT_EQ(unit->Frames().size(), frames);
    const std::string unitName = "(USB unit 1, serial 0).";
    bool named = false;
    for (const std::string& line : host.Texts(MK_ERROR))
        named |= line.rfind("USB replies out of step: ", 0) == 0 && line.size() > unitName.size() &&
                 line.compare(line.size() - unitName.size(), unitName.size(), unitName) == 0;
    EXPECT_TRUE(named);

    unit->SetFault(Fault::LateReply, false);
    unitNowMs += kLateMs;  // every late reply is in
    ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
    ExpectOwnReply(tvusb::UC_REPORT_DEVICE);
}

// A search right after the Stop, before the owed reply came: the unit
// opened again still owes it, and the first frame after the search reads it
// off before its own.
TEST_P(LateRowTest, ASearchRightAfterAStopKeepsTheOwedReply) {
    WriteChipImage();
    auto unit = LateUnit(kLateMs);
    StopInThePollsReplyWait(*unit, kTimeoutMs, false);

    ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
    unit->SetFault(Fault::LateReply, false);
    // The owed reply comes once the next frame went; that frame's stands behind it.
    ExpectOwnReply(tvusb::UC_REPORT_DEVICE, unit.get(), kLateMs);
    EXPECT_TRUE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, LateRowTest, ::testing::ValuesIn(kUsbRows), UsbRowName());


class OwedRowTest : public LateRowTest {
protected:
    void SetUp() override {
        LateRowTest::SetUp();
        link->Timings().commandTimeoutMs = kShortTimeoutMs;
    }

    // Polls on a worker with a long time-out and clears the run flag once
    // the unit took the poll frame (its reply held back); no break.
    void StopThePoll(usbsim::Unit& unit) {
        link->Timings().commandTimeoutMs = kTimeoutMs;
        StopInThePollsReplyWait(unit, kTimeoutMs, false);
        run = 1;
        link->Timings().commandTimeoutMs = kShortTimeoutMs;
    }
};

struct OwedCase {
    const char* name;
    // 0: no poll; else the poll is stopped in its reply wait and its reply
    // comes once the frame after it went.
    uint32_t pollLateMs;
    uint32_t frameLateMs;  // the reply of the frame after it, on the units' clock
};

// A reply that comes after its frame's time-out, with no Stop or behind the
// reply a Stop left owed, is owed: the next frame fails naming the unit while
// it has not come, and once it came each frame gets its own reply.
TEST_P(OwedRowTest, AReplyAfterItsTimeOutIsNeverTakenForTheNextFrame) {
    const OwedCase cases[] = {
        {"no stop", 0, 600},
        {"behind a stopped poll's reply", 500, 700},
    };
    for (const OwedCase& c : cases) {
        SCOPED_TRACE(c.name);
        link->RemoveAllUnits();
        auto unit = LateUnit(c.pollLateMs);
        if (c.pollLateMs) {
            StopThePoll(*unit);
            ASSERT_EQ(link->units.back()->owed.size(), 1u);
        }
        usbsim::FaultOptions o;
        o.lateReplyMs = c.frameLateMs;
        unit->SetFaultOptions(o);
        unit->SetFault(Fault::LateReply);
        host.clear();

        {
            // The poll's reply comes while the frame waits; the frame's own
            // stays held back until its time-out ran out.
            std::jthread mover;
            if (c.pollLateMs) mover = MoveClockWhenTaken(*unit, unit->Frames().size() + 1, c.pollLateMs);
            EXPECT_FALSE(link->SendCommandFrame(*link->units.back(), tvusb::UC_REPORT_DEVICE, 0, 1));
        }
        if (!c.pollLateMs) {
            EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB reply not received: time-out after 0 of 2048 bytes within 300 "
                            "ms; the unit still owes it: wait for it, or unplug the unit, plug it in again and search "
                            "the units again (USB unit 1, serial 0)."));
        }
        unit->SetFault(Fault::LateReply, false);
        ExpectOutOfStep(*unit, tvusb::UC_CHECKSUM);

        unitNowMs += c.frameLateMs - c.pollLateMs;  // the frame's reply is in
        ExpectOwnReply(tvusb::UC_CHECKSUM);
        ExpectOwnReply(tvusb::UC_REPORT_DEVICE);
    }
}

// Stop, Break, and a search after the time-outs but before the late replies
// came: the search keeps them owed, the unit's frames fail at once until
// they came, and then each frame gets its own reply.
TEST_P(OwedRowTest, ASearchBeforeTheLateRepliesCameKeepsThemOwed) {
    WriteChipImage();
    auto unit = LateUnit(2000);
    host.clear();
    EXPECT_FALSE(StopInThePollsReplyWait(*unit, kShortTimeoutMs));
    EXPECT_EQ(unit->Frames().back().code, usbsim::kBreakCode);
    ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
    unit->SetFault(Fault::LateReply, false);
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB unit opened again: 0 earlier replies read off, 2 still owed past the "
                    "time-out: no frame goes to the unit until they have come; wait for them, or unplug the unit, "
                    "plug it in again and search the units again (USB unit 1, serial 0)."));
    ExpectOutOfStep(*unit, tvusb::UC_REPORT_DEVICE, "2 earlier replies");
    unitNowMs += 2400;  // both late replies are in
    ExpectOwnReply(tvusb::UC_REPORT_DEVICE);
    ExpectOwnReply(tvusb::UC_CHECKSUM);
}

// A reply that never comes is given up only once the unit can no longer
// send it: a search keeps it owed, a unit plugged in again (found gone by a
// search, or at another address) is in step again.
TEST_P(OwedRowTest, OnlyAUnitPluggedInAgainGivesUpAReplyThatNeverComes) {
    WriteChipImage();
    struct Case {
        const char* name;
        bool searchWhileGone;
        const char* line;
    };
    const Case cases[] = {
        {"plugged in again between searches", false,
         "UM_MESSAGE_REQUEST 4 USB unit opened again: it was plugged in again since, so 1 earlier reply it owed is "
         "given up (USB unit 1, serial 0)."},
        {"a search while it was gone", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->RemoveAllUnits();
        auto unit = LateUnit(0);
        unit->SetFault(Fault::LateReply, false);
        unit->SetFault(Fault::NoReply);
        EXPECT_FALSE(link->SendCommandFrame(*link->units.back(), tvusb::UC_REPORT_DEVICE, 0, 1));
        unit->SetFault(Fault::NoReply, false);
        for (int search = 0; search < 2; ++search) {
            ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
            ExpectOutOfStep(*unit, tvusb::UC_REPORT_DEVICE);
        }

        host.clear();
        const std::string place = unit->Info().location.PortPath();
        bus.Remove(unit);
        if (c.searchWhileGone) {
            EXPECT_EQ(link->FindUsbUnits(-1, 1), 0);
            EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB unit at " + place +
                            " is gone: 1 earlier reply it owed is given up."));
        }
        bus.Plug(unit);
        ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
        if (c.line) {
            EXPECT_TRUE(Saw(c.line));
        }
        ExpectOwnReply(tvusb::UC_REPORT_DEVICE);
        ExpectOwnReply(tvusb::UC_CHECKSUM);
        bus.Remove(unit);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OwedRowTest, ::testing::ValuesIn(kUsbRows), UsbRowName());

// Where the units report the operation they run, a reply nobody asked for
// that comes after the next frame went out is known as another operation's:
// it is read off and the frame takes its own.
TEST_F(LateUnitTest, TarvelZNeverTakesAReplyOfAnotherOperation) {
    UseLateRow(kUsbRows[1]);
    const UsbReplyOperation* program = nullptr;
    const UsbReplyOperation* report = nullptr;
    for (const auto& op : link->Link().replyOperations) {
        if (op.command == tvusb::UC_PROGRAM) program = &op;
        if (op.command == tvusb::UC_REPORT_DEVICE) report = &op;
    }
    ASSERT_TRUE(program && report);
    auto unit = ProgrammingUnit(program->operation);
    unit->SetSelectedDevice(kPack, kDevice);
    usbsim::CommandScript s = usbsim::DefaultScript(row_.model, tvusb::UC_REPORT_DEVICE);
    s.replyOperation = report->operation;
    unit->SetScript(tvusb::UC_REPORT_DEVICE, s);
    usbsim::FaultOptions o;
    o.doubledAfterMs = 100;
    unit->SetFaultOptions(o);
    unit->SetFault(Fault::DoubledReply);

    EXPECT_TRUE(link->SendCommandFrame(*link->units.back(), tvusb::UC_PROGRAM, 0, 1));
    unit->SetFault(Fault::DoubledReply, false);
    host.clear();
    // The copy comes once the next frame went; that frame's reply behind it.
    ExpectOwnReply(tvusb::UC_REPORT_DEVICE, unit.get(), o.doubledAfterMs);
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB frame 0x10010: 1 earlier reply of another operation read off before "
                    "its own (USB unit 1, serial 0)."));
}

// A Tarvel-Z frame whose reply a short packet ended early: the rest of that
// reply lands after the next frame went out and carries no operation of the
// row (the bytes behind the fields). The next frame never takes it for its
// reply: it reads it off and takes its own.
struct LateBytesCase {
    const char* name;
    uint32_t code;  // both frames' command
};
const LateBytesCase kLateBytesCases[] = {
    {"report device", tvusb::UC_REPORT_DEVICE},
    {"checksum", tvusb::UC_CHECKSUM},
    {"ID check", tvusb::UC_ID_CHECK},
};

class LateBytesTest : public LateUnitTest, public ::testing::WithParamInterface<LateBytesCase> {
protected:
    void SetUp() override { UseLateRow(kUsbRows[1]); }
};

TEST_P(LateBytesTest, TarvelZTakesOnlyAReplyOfTheOperationItAskedFor) {
    const uint32_t code = GetParam().code;
    const uint16_t op = RowOperation(code, 0);
    ASSERT_NE(op, 0) << "the row reports no operation for this command";
    constexpr uint32_t kRestAfterMs = 150;
    auto unit = ProgrammingUnit();
    unit->SetSelectedDevice(kPack, kDevice);
    usbsim::CommandScript s = usbsim::DefaultScript(row_.model, code);
    s.replyOperation = op;
    s.replyState = usbsim::kStateDone;
    s.busyPolls = 0;
    unit->SetScript(code, s);
    usbsim::FaultOptions o;
    o.splitBytes = 40;  // the fields whole, then a short packet
    o.lateReplyMs = kRestAfterMs;
    unit->SetFaultOptions(o);
    unit->SetFault(Fault::SplitReply);
    tvusb::CUSBDevice& rec = *link->units.back();

    EXPECT_TRUE(link->SendCommandFrame(rec, code, 0, 1));
    EXPECT_EQ(rec.Status().packIndex, kPack);
    unit->SetFault(Fault::SplitReply, false);
    unit->SetSelectedDevice(kPack + 1, kDevice + 1);
    host.clear();

    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        // The rest comes once the next frame went.
        std::jthread mover;
        if (frame == 0) mover = MoveClockWhenTaken(*unit, unit->Frames().size() + 1, kRestAfterMs);
        EXPECT_TRUE(link->SendCommandFrame(rec, code, 0, 1));
        const tvusb::UsbUnitStatus st = rec.Status();
        EXPECT_EQ(st.replyOperation, op);
        EXPECT_EQ(st.state, usbsim::kStateDone);
        EXPECT_EQ(st.packIndex, kPack + 1);
        EXPECT_EQ(st.deviceNumber, kDevice + 1);
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "UM_MESSAGE_REQUEST 4 USB frame 0x%X: 1 earlier reply of another operation read off before its own "
                  "(USB unit 1, serial 0).",
                  static_cast<unsigned>(code));
    EXPECT_EQ(Count(line), 1u) << ::testing::PrintToString(Lines());
    EXPECT_TRUE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LateBytesTest, ::testing::ValuesIn(kLateBytesCases), CaseName());

// A reply pipe that gives a reply one packet at a time: the first at once,
// each after it `gapMs` after the one before, so a read that may not wait
// that long gets nothing (it times out; a look of a few ms).
class OnePacketAtATime : public ForwardingDevice {
public:
    OnePacketAtATime(std::unique_ptr<platform::usb::Device> inner, unsigned gapMs)
        : ForwardingDevice(std::move(inner)), gapMs_(gapMs) {}
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        if (endpoint != tvusb::kEpReplyIn) return inner_->Bulk(endpoint, data, timeoutMs);
        if (!first_ && timeoutMs < gapMs_) return {platform::usb::Status::Timeout, 0};
        auto r = inner_->Bulk(endpoint, data, timeoutMs);
        if (r.transferred > 0) first_ = false;
        return r;
    }

private:
    unsigned gapMs_;
    bool first_ = true;
};

// An owed reply read off in pieces: the next look goes on where the last one
// stopped, so no byte of the frame's own reply is taken for it.
TEST_F(LateUnitTest, AnOwedReplyReadInPiecesIsCountedPieceByPiece) {
    UseLateRow(kUsbRows[0]);
    auto unit = LateUnit(150);
    StopInThePollsReplyWait(*unit, kTimeoutMs, false);
    run = 1;
    AnswerLate(*unit, 0);  // in order, at once
    unitNowMs += 150;      // the poll's reply is in

    tvusb::CUSBDevice& rec = *link->units.back();
    ASSERT_EQ(rec.owed.size(), 1u);
    rec.device = std::make_unique<OnePacketAtATime>(std::move(rec.device), 40);
    host.clear();
    ExpectOwnReply(tvusb::UC_REPORT_DEVICE);
    EXPECT_TRUE(rec.owed.empty());
    EXPECT_TRUE(Boxes().empty());
}

// The Stop came after the first packet of the poll's reply: the rest of it
// (up to 4P bytes) is read off before the next frame's reply.
TEST_F(LateUnitTest, APartlyReadReplyIsReadToItsEnd) {
    UseLateRow(kUsbRows[0]);
    auto unit = LateUnit(0);
    unit->SetFault(Fault::LateReply, false);
    tvusb::CUSBDevice& rec = *link->units.back();
    rec.device = std::make_unique<StopAfterBytes>(std::move(rec.device), tvusb::kEpReplyIn, rec.packetSize, &run);
    host.clear();

    EXPECT_FALSE(link->PollUnitStatus(&run, kTimeoutMs, CC_PROGRAM));
    ASSERT_EQ(rec.owed.size(), 1u);
    EXPECT_EQ(rec.owed.front().taken, rec.packetSize);
    run = 1;
    ExpectOwnReply(tvusb::UC_REPORT_DEVICE);
    ExpectOwnReply(tvusb::UC_CHECKSUM);
    EXPECT_TRUE(Boxes().empty());
}

// What a unit does wrong with the reply of one frame.
struct StreamCase {
    const char* name;
    Fault fault;
    uint32_t lateMs;         // a late reply, the rest of a split one
    size_t splitBytes;       // a split reply's first part
    bool searchAfter;        // a search right after the frame, before the rest came
    bool frameAnswered;      // the frame itself answers TRUE (its fields came)
    size_t strayBytes;       // bytes the next frame reads off before it goes
};
const StreamCase kStreamCases[] = {
    {"late beyond any quiet period", Fault::LateReply, 2500, 0, true, false, 0},
    {"answered twice", Fault::DoubledReply, 0, 0, false, true, 2048},
    {"split at a packet, the rest beyond any quiet period", Fault::SplitReply, 2500, 512, true, true, 0},
    {"split after a short packet, the rest after the time-out", Fault::SplitReply, 600, 20, false, false, 2028},
};

struct StreamRowCase {
    UsbRow row;
    StreamCase c;
    std::string name;
};
void PrintTo(const StreamRowCase& c, std::ostream* os) { *os << c.name; }

std::vector<StreamRowCase> StreamRowCases() {
    std::vector<StreamRowCase> cases;
    for (const UsbRow& row : kUsbRows)
        for (const StreamCase& c : kStreamCases) cases.push_back({row, c, std::string(row.name) + " " + c.name});
    return cases;
}

class StreamRowTest : public LateUnitTest, public ::testing::WithParamInterface<StreamRowCase> {
protected:
    void SetUp() override {
        UseLateRow(GetParam().row);
        link->Timings().commandTimeoutMs = kShortTimeoutMs;
    }
};

// Whatever the unit sends, a frame answers TRUE only with its own reply:
// two frames of one command, told apart by the device the unit reports,
// with the operation the row's units give that command.
TEST_P(StreamRowTest, AFrameAnswersTrueOnlyWithItsOwnReply) {
    const StreamCase& c = GetParam().c;
    WriteChipImage();
    uint16_t reportOp = kReportOp;
    for (const auto& op : link->Link().replyOperations)
        if (op.command == tvusb::UC_REPORT_DEVICE) reportOp = op.operation;
    auto unit = LateUnit(0);
    unit->SetFault(Fault::LateReply, false);
    usbsim::CommandScript s = usbsim::DefaultScript(row_.model, tvusb::UC_REPORT_DEVICE);
    s.replyOperation = reportOp;
    s.busyPolls = 0;
    unit->SetScript(tvusb::UC_REPORT_DEVICE, s);
    usbsim::FaultOptions o;
    o.lateReplyMs = c.lateMs;
    o.splitBytes = c.splitBytes;
    unit->SetFaultOptions(o);
    unit->SetFault(c.fault);

    const BOOL answered = link->SendCommandFrame(*link->units.back(), tvusb::UC_REPORT_DEVICE, 0, 1);
    EXPECT_EQ(answered, c.frameAnswered ? TRUE : FALSE);
    unit->SetFault(c.fault, false);
    unit->SetSelectedDevice(kPack + 1, kDevice + 1);
    if (c.searchAfter) {
        ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
        ExpectOutOfStep(*unit, tvusb::UC_REPORT_DEVICE);
    }
    unitNowMs += c.lateMs + 150;  // all of it is in

    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        host.clear();
        tvusb::CUSBDevice& rec = *link->units.back();
        EXPECT_TRUE(link->SendCommandFrame(rec, tvusb::UC_REPORT_DEVICE, 0, 1));
        const tvusb::UsbUnitStatus st = rec.Status();
        EXPECT_EQ(st.replyOperation, reportOp);
        EXPECT_EQ(st.state, usbsim::kStateDone);
        EXPECT_EQ(st.packIndex, kPack + 1);
        EXPECT_EQ(st.deviceNumber, kDevice + 1);
        const std::string stray = "UM_MESSAGE_REQUEST 4 USB frame 0x10010: " + std::to_string(c.strayBytes) +
                                  " bytes were waiting in the reply pipe with no reply owed; read off before the "
                                  "frame, not taken for its reply (USB unit 1, serial 0).";
        EXPECT_EQ(Saw(stray), frame == 0 && c.strayBytes > 0) << stray;
        EXPECT_TRUE(Boxes().empty()) << Boxes().front();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamRowTest, ::testing::ValuesIn(StreamRowCases()), CaseName());

}  // namespace
}  // namespace tvusbtest
