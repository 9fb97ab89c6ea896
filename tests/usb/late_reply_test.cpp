// Units that answer late, on every USB row: after a Stop in the wait for a
// poll's reply, the break and every frame after it get their own reply, for
// any lateness up to the time-out; beyond it the next command fails naming
// the unit, and a search brings the unit back. Real waits.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using usbsim::Fault;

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

    // A programming unit that reports its selected device and answers every
    // frame lateMs after it from now on.
    std::shared_ptr<usbsim::Unit> LateUnit(uint32_t lateMs) {
        auto unit = ProgrammingUnit(kProgramOp);
        unit->SetSelectedDevice(kPack, kDevice);
        for (const auto& [code, op] : {std::pair{tvusb::UC_REPORT_DEVICE, kReportOp}, {tvusb::UC_CHECKSUM, kSumsOp}}) {
            usbsim::CommandScript s = usbsim::DefaultScript(row_.model, code);
            s.replyOperation = op;
            s.replyState = usbsim::kStateDone;
            s.busyPolls = 0;
            unit->SetScript(code, s);
        }
        AnswerLate(*unit, lateMs);
        return unit;
    }

    // The poll runs on a worker; this thread clears the flag 20 ms after the
    // poll frame went out and asks for the break, as the host's Stop does.
    // The poll's result, once it and the break are over.
    BOOL StopInThePollsReplyWait(usbsim::Unit& unit) {
        std::atomic<bool> done{false};
        BOOL polled = TRUE;
        std::thread worker([&] {
            polled = link->PollUnitStatus(&run, kTimeoutMs, CC_PROGRAM);
            done = true;
        });
        PumpUntil([&] { return unit.PollsAnswered() > 0 || done; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        run = 0;
        link->Break();
        PumpUntil([&] { return done && !link->Breaking(); });
        worker.join();
        return polled;
    }

    // The frame's own reply: TRUE and the operation its script gives it.
    void ExpectOwnReply(uint32_t code, uint16_t op) {
        SCOPED_TRACE(code);
        tvusb::CUSBDevice& rec = *link->units.back();
        EXPECT_TRUE(link->SendCommandFrame(rec, code, 0, 1));
        const tvusb::UsbUnitStatus s = rec.Status();
        EXPECT_EQ(s.replyOperation, op);
        EXPECT_EQ(s.state, usbsim::kStateDone);
        EXPECT_EQ(s.packIndex, kPack);
        EXPECT_EQ(s.deviceNumber, kDevice);
    }

    void WriteChipImage() { tvtest::WriteFile(env.moduleDir() + "/qlxmaster.bix", std::string(4096, '\x5A')); }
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

    ExpectOwnReply(tvusb::UC_REPORT_DEVICE, kReportOp);
    unit->SetFault(Fault::LateReply, false);
    ExpectOwnReply(tvusb::UC_CHECKSUM, kSumsOp);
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
    for (const std::string& line : host.Texts(MK_LOG))
        named |= line.rfind("USB replies out of step: ", 0) == 0 && line.size() > unitName.size() &&
                 line.compare(line.size() - unitName.size(), unitName.size(), unitName) == 0;
    EXPECT_TRUE(named);

    unit->SetFault(Fault::LateReply, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(kLateMs));  // every late reply is in
    ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
    ExpectOwnReply(tvusb::UC_REPORT_DEVICE, kReportOp);
}

// A search right after the Stop, before the owed reply came: the unit
// opened again still owes it, and the first frame after the search reads it
// off before its own.
TEST_P(LateRowTest, ASearchRightAfterAStopKeepsTheOwedReply) {
    WriteChipImage();
    auto unit = LateUnit(1500);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        link->PollUnitStatus(&run, kTimeoutMs, CC_PROGRAM);
        done = true;
    });
    PumpUntil([&] { return unit->PollsAnswered() > 0 || done; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run = 0;
    PumpUntil([&] { return done.load(); });
    worker.join();

    ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);
    unit->SetFault(Fault::LateReply, false);
    ExpectOwnReply(tvusb::UC_REPORT_DEVICE, kReportOp);
    EXPECT_TRUE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, LateRowTest, ::testing::ValuesIn(kUsbRows), UsbRowName());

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
    ExpectOwnReply(tvusb::UC_REPORT_DEVICE, kReportOp);
    ExpectOwnReply(tvusb::UC_CHECKSUM, kSumsOp);
    EXPECT_TRUE(Boxes().empty());
}

}  // namespace
}  // namespace tvusbtest
