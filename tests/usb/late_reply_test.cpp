// Units that answer late, twice or in pieces, on every USB row: after a Stop
// in the wait for a poll's reply, the break and every frame after it get
// their own reply, for any lateness up to the time-out; beyond it, with or
// without a Stop, the reply stays owed and the next command fails naming the
// unit until the reply came, across searches, until the unit is plugged in
// again. Bytes nobody asked for are read off before a frame. Real waits.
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
using Clock = std::chrono::steady_clock;

constexpr uint32_t kTimeoutMs = 3000;  // every row's command time-out
// Each command's reply carries an operation of its own, so a reply tells
// which frame it answers; a poll's reply also says busy.
constexpr uint16_t kProgramOp = 0x0202, kReportOp = 0x1010, kSumsOp = 0x1111;
constexpr uint32_t kPack = 7, kDevice = 99;

class LateUnitTest : public RowLinkTest {
protected:
    void UseLateRow(const UsbRow& row) {
        UseRow(row);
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

    // The poll runs on a worker; this thread clears the flag 20 ms after the
    // poll frame went out and (unless `breakToo` is false) asks for the
    // break, as the host's Stop does. The poll's result, once it and the
    // break are over.
    BOOL StopInThePollsReplyWait(usbsim::Unit& unit, uint32_t pollTimeoutMs = kTimeoutMs, bool breakToo = true) {
        std::atomic<bool> done{false};
        BOOL polled = TRUE;
        std::thread worker([&] {
            polled = link->PollUnitStatus(&run, pollTimeoutMs, CC_PROGRAM);
            done = true;
        });
        PumpUntil([&] { return unit.PollsAnswered() > 0 || done; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        run = 0;
        if (breakToo) link->Break();
        PumpUntil([&] { return done && !link->Breaking(); });
        worker.join();
        return polled;
    }

    // The frame's own reply: TRUE and the operation its script gives it.
    void ExpectOwnReply(uint32_t code) {
        SCOPED_TRACE(code);
        const uint16_t op = Op(code);
        tvusb::CUSBDevice& rec = *link->units.back();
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

    // The units' clock stands still until the test moves it: what comes late
    // comes when the test says, however long the link's waits take.
    void UseUnitClock() {
        unitClock = [this] { return unitNowMs.load(); };
    }
    std::atomic<uint64_t> unitNowMs{1000};
};

struct LateCase {
    UsbRow row;
    uint32_t lateMs;
    std::string name;
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

std::vector<LateCase> LateCases() {
    std::vector<LateCase> cases;
    for (const UsbRow& row : kUsbRows)
        for (uint32_t late : {0u, 50u, 300u, 500u, 1500u, 2900u})
            cases.push_back({row, late, std::string(row.name) + " " + std::to_string(late) + " ms late"});
    return cases;
}

class LateReplyTest : public LateUnitTest, public ::testing::WithParamInterface<LateCase> {
protected:
    void SetUp() override { UseLateRow(GetParam().row); }
};

TEST_P(LateReplyTest, EveryFrameAfterAStopGetsItsOwnReply) {
    const LateCase& c = GetParam();
    auto unit = LateUnit(c.lateMs);
    host.clear();

    EXPECT_FALSE(StopInThePollsReplyWait(*unit));
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB status poll stopped."));
    // The break took its own reply: a poll's would say busy.
    ASSERT_FALSE(unit->Frames().empty());
    EXPECT_EQ(unit->Frames().back().code, usbsim::kBreakCode);
    EXPECT_EQ(link->units.back()->Status().state, usbsim::kStateDone);

    ExpectOwnReply(tvusb::UC_REPORT_DEVICE);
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
    constexpr uint32_t kLateMs = kTimeoutMs + 400;
    auto unit = LateUnit(kLateMs);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(kLateMs));  // every late reply is in
    ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
    ExpectOwnReply(tvusb::UC_REPORT_DEVICE);
}

// A search right after the Stop, before the owed reply came: the unit
// opened again still owes it, and the first frame after the search reads it
// off before its own.
TEST_P(LateRowTest, ASearchRightAfterAStopKeepsTheOwedReply) {
    WriteChipImage();
    auto unit = LateUnit(1500);
    StopInThePollsReplyWait(*unit, kTimeoutMs, false);

    ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
    unit->SetFault(Fault::LateReply, false);
    ExpectOwnReply(tvusb::UC_REPORT_DEVICE);
    EXPECT_TRUE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, LateRowTest, ::testing::ValuesIn(kUsbRows), UsbRowName());

// The same with a command time-out of a few hundred ms, so replies can come
// after it within a short test.
constexpr uint32_t kShortTimeoutMs = 300;

class OwedRowTest : public LateRowTest {
protected:
    void SetUp() override {
        LateRowTest::SetUp();
        link->Timings().commandTimeoutMs = kShortTimeoutMs;
    }

    // Polls on a worker with a time-out of 1000 ms and clears the run flag
    // 20 ms after the poll frame went out; no break. A time after the unit
    // took the poll frame.
    Clock::time_point StopThePoll(usbsim::Unit& unit) {
        link->Timings().commandTimeoutMs = 1000;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            link->PollUnitStatus(&run, 1000, CC_PROGRAM);
            done = true;
        });
        PumpUntil([&] { return unit.PollsAnswered() > 0 || done; });
        const Clock::time_point polled = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        run = 0;
        PumpUntil([&] { return done.load(); });
        worker.join();
        run = 1;
        link->Timings().commandTimeoutMs = kShortTimeoutMs;
        return polled;
    }
};

struct OwedCase {
    const char* name;
    // 0: no poll; else the poll is stopped in its reply wait and the frame
    // goes out 100 ms before the poll's reply comes.
    uint32_t pollLateMs;
    uint32_t frameLateMs;  // the reply of the frame after it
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
            const Clock::time_point polled = StopThePoll(*unit);
            ASSERT_EQ(link->units.back()->owed.size(), 1u);
            std::this_thread::sleep_until(polled + std::chrono::milliseconds(c.pollLateMs - 100));
        }
        usbsim::FaultOptions o;
        o.lateReplyMs = c.frameLateMs;
        unit->SetFaultOptions(o);
        unit->SetFault(Fault::LateReply);
        host.clear();

        EXPECT_FALSE(link->SendCommandFrame(*link->units.back(), tvusb::UC_REPORT_DEVICE, 0, 1));
        // The unit took the frame before this: its reply is due before then + frameLateMs.
        const Clock::time_point sent = Clock::now();
        if (!c.pollLateMs) {
            EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB reply not received: time-out after 0 of 2048 bytes within 300 "
                            "ms; the unit still owes it: wait for it, or unplug the unit, plug it in again and search "
                            "the units again (USB unit 1, serial 0)."));
        }
        unit->SetFault(Fault::LateReply, false);
        ExpectOutOfStep(*unit, tvusb::UC_CHECKSUM);

        std::this_thread::sleep_until(sent + std::chrono::milliseconds(c.frameLateMs + 10));
        ExpectOwnReply(tvusb::UC_CHECKSUM);
        ExpectOwnReply(tvusb::UC_REPORT_DEVICE);
    }
}

// Stop, Break, and a search after the time-outs but before the late replies
// came: the search keeps them owed, the unit's frames fail at once until
// they came, and then each frame gets its own reply.
TEST_P(OwedRowTest, ASearchBeforeTheLateRepliesCameKeepsThemOwed) {
    WriteChipImage();
    UseUnitClock();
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
    link->Timings().commandTimeoutMs = kShortTimeoutMs;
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
    ExpectOwnReply(tvusb::UC_REPORT_DEVICE);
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
    void SetUp() override {
        UseLateRow(kUsbRows[1]);
        link->Timings().commandTimeoutMs = kShortTimeoutMs;
    }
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

    const Clock::time_point sent = Clock::now();
    EXPECT_TRUE(link->SendCommandFrame(rec, code, 0, 1));
    EXPECT_EQ(rec.Status().packIndex, kPack);
    unit->SetFault(Fault::SplitReply, false);
    unit->SetSelectedDevice(kPack + 1, kDevice + 1);
    host.clear();
    ASSERT_LT(Clock::now(), sent + std::chrono::milliseconds(kRestAfterMs)) << "the rest came before the next frame";

    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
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

// A reply pipe that gives an owed reply one packet at a time.
class OnePacketAtATime : public ForwardingDevice {
public:
    OnePacketAtATime(std::unique_ptr<platform::usb::Device> inner, std::chrono::milliseconds gap)
        : ForwardingDevice(std::move(inner)), gap_(gap) {}
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        if (endpoint != tvusb::kEpReplyIn) return inner_->Bulk(endpoint, data, timeoutMs);
        const auto next = last_ + gap_;
        if (Clock::now() < next) {
            std::this_thread::sleep_until(std::min(next, Clock::now() + std::chrono::milliseconds(timeoutMs)));
            if (Clock::now() < next) return {platform::usb::Status::Timeout, 0};
        }
        auto r = inner_->Bulk(endpoint, data, timeoutMs);
        if (r.transferred > 0) last_ = Clock::now();
        return r;
    }

private:
    std::chrono::milliseconds gap_;
    Clock::time_point last_{};
};

// An owed reply read off in pieces: the next look goes on where the last one
// stopped, so no byte of the frame's own reply is taken for it.
TEST_F(LateUnitTest, AnOwedReplyReadInPiecesIsCountedPieceByPiece) {
    UseLateRow(kUsbRows[0]);
    link->Timings().commandTimeoutMs = 600;
    auto unit = LateUnit(150);
    StopInThePollsReplyWait(*unit, 600, false);
    run = 1;
    AnswerLate(*unit, 0);  // in order, at once
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the poll's reply is in

    tvusb::CUSBDevice& rec = *link->units.back();
    ASSERT_EQ(rec.owed.size(), 1u);
    rec.device = std::make_unique<OnePacketAtATime>(std::move(rec.device), std::chrono::milliseconds(40));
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
        UseUnitClock();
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
