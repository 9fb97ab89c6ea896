// Breaks the link sends on its own, after a failed poll or frame, on every
// USB row with real waits: they go out at once to the units still at work,
// they raise no box (a failure is one line naming the unit), a command after
// them shows at most the box of its own failure, and a unit unplugged since
// the search, plugged in again at its port or not, is named instead of sent
// its break on the handle it had.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "control/usb/usb_operations.h"
#include "tests/support/watchdog.h"
#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using tvtest::Watchdog;
using tvusb::DeviceOperation;

constexpr uint32_t kTimeOutMs = 400;
const std::string kBreak = "the break frame (0xAAAA4444)";

size_t Breaks(const usbsim::Unit& unit) {
    const auto frames = unit.Frames();
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(),
                                             [](const usbsim::FrameRecord& f) { return f.code == usbsim::kBreakCode; }));
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Counts the transfers tried on the frame pipe of the handle it wraps.
class FramePipeCount : public ForwardingDevice {
public:
    FramePipeCount(std::unique_ptr<platform::usb::Device> inner, std::atomic<int>& tried)
        : ForwardingDevice(std::move(inner)), tried_(tried) {}
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        if (endpoint == tvusb::kEpFrameOut) ++tried_;
        return inner_->Bulk(endpoint, data, timeoutMs);
    }

private:
    std::atomic<int>& tried_;
};

// How units fail while Program runs.
enum class Failure {
    Unit2Silent,        // unit 2 stops answering in the poll
    Unit2Unplugged,     // unit 2 is unplugged in the poll
    Unit2GoneBefore,    // unit 2 is unplugged before its Program frame
    BothSilent,         // both stop answering in the poll (power lost)
    BothUnplugged,      // both are unplugged in the poll (a hub pulled)
};

class BreakBoxesFixture : public RowLinkTest {
protected:
    void UseBoxRow(const UsbRow& row) {
        UseRow(row);
        // The row with a short poll time-out.
        model_ = row_.values();
        usb_ = *model_.usb;
        usb_.operationPollMs = kTimeOutMs;
        model_.usb = &usb_;
        MakeLink(model_);
        link->Timings().sleep = nullptr;
        link->Timings().pollRoundMs = 100;
        link->Timings().commandTimeoutMs = kTimeOutMs;
        UseUnitClock();  // a late reply never comes: the clock stands still
        tvtest::WriteFile(env.moduleDir() + "/qlxmaster.bix", std::string(4096, '\x5A'));
        for (int i = 0; i < 2; ++i) {
            usbsim::UnitConfig config;
            config.model = row_.model;
            config.eepromReadyMs = 0;
            config.clockMs = unitClock;
            auto unit = AddUnit(config);
            usbsim::CommandScript s = usbsim::DefaultScript(row_.model, tvusb::UC_PROGRAM);
            s.replyOperation = RowOperation(tvusb::UC_PROGRAM, 0);
            s.replyState = usbsim::kStateAccepted;
            s.busyPolls = 1000000;
            unit->SetScript(tvusb::UC_PROGRAM, s);
            unit->ResetRecords();
            sims.push_back(unit);
        }
    }

    // Runs `what` on a worker while this thread handles the host window's
    // messages; its result.
    BOOL OnWorker(const std::function<BOOL()>& what) {
        std::atomic<bool> done{false};
        BOOL result = FALSE;
        std::thread worker([&] {
            result = what();
            done = true;
        });
        PumpUntil([&] { return done.load(); });
        worker.join();
        return result;
    }

    // Program on both units, failing as `failure` says: a failure in the
    // poll lands in its second round, just before it reaches the unit.
    BOOL FailedProgram(Failure failure) {
        if (failure == Failure::Unit2GoneBefore) bus.Remove(sims[1]);
        const bool both = failure == Failure::BothSilent || failure == Failure::BothUnplugged;
        const tvusb::CUSBDevice* at = link->units[both ? 0 : 1].get();
        int reached = 0;
        link->SetStepHookForTest([&, at](tvusb::LinkStep step, const tvusb::CUSBDevice& unit,
                                         const std::atomic<int32_t>*) {
            if (step != tvusb::LinkStep::PollBeforeUnit || &unit != at || ++reached != 2) return;
            for (size_t i = both ? 0 : 1; i < sims.size(); ++i) {
                if (failure == Failure::Unit2Silent || failure == Failure::BothSilent)
                    AnswerLate(*sims[i], kSilentMs);
                else
                    bus.Remove(sims[i]);
            }
        });
        const BOOL result = OnWorker([&] { return tvusb::RunDeviceOperation(*link, &run, DeviceOperation::Program); });
        link->SetStepHookForTest(nullptr);
        return result;
    }

    // Lines of kind 4 that start with `prefix`.
    std::vector<std::string> LogLines(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& l : Lines())
            if (StartsWith(l, "UM_MESSAGE_REQUEST 4 " + prefix)) found.push_back(l);
        return found;
    }
    std::string GoneLine(int unit) const {
        return "UM_MESSAGE_REQUEST 4 USB unit " + std::to_string(unit) +
               " (serial 0) was not stopped: it was unplugged before " + kBreak + " went out.";
    }
    std::string Box(const char* text) const { return std::string("UM_MESSAGE_REQUEST 0 ") + text; }

    std::vector<std::shared_ptr<usbsim::Unit>> sims;
};

struct EarlyEndCase {
    UsbRow row;
    Failure failure;
    std::string name;
};
void PrintTo(const EarlyEndCase& c, std::ostream* os) { *os << c.name; }

std::vector<EarlyEndCase> EarlyEndCases() {
    std::vector<EarlyEndCase> cases;
    for (const UsbRow& row : kUsbRows)
        for (const auto& [failure, what] : {std::pair{Failure::Unit2Silent, "unit 2 silent in the poll"},
                                            std::pair{Failure::Unit2Unplugged, "unit 2 unplugged in the poll"},
                                            std::pair{Failure::Unit2GoneBefore, "unit 2 gone before its frame"}})
            cases.push_back({row, failure, std::string(row.name) + " " + what});
    return cases;
}

class BreakAtTheEarlyEndTest : public BreakBoxesFixture, public ::testing::WithParamInterface<EarlyEndCase> {
protected:
    void SetUp() override { UseBoxRow(GetParam().row); }
};

// Unit 1 is still at work when Program ends early for unit 2's failure: its
// break has gone out by the time Program returns, with no command after it;
// the unit that failed takes none yet.
TEST_P(BreakAtTheEarlyEndTest, TheUnitStillAtWorkTakesItsBreakWithNoLaterCommand) {
    Watchdog watchdog(60000, "the break at the early end of Program");
    EXPECT_FALSE(FailedProgram(GetParam().failure));
    ASSERT_FALSE(sims[0]->Frames().empty());
    EXPECT_EQ(sims[0]->Frames().back().code, usbsim::kBreakCode);
    EXPECT_EQ(Breaks(*sims[0]), 1u);
    EXPECT_EQ(Breaks(*sims[1]), 0u);
    // Unit 2 failed in the poll: its break goes out before anything else
    // reaches it; one never sent the frame owes none.
    EXPECT_EQ(link->units[1]->breakOwed.load(), GetParam().failure != Failure::Unit2GoneBefore);
    EXPECT_EQ(Boxes().size(), 1u) << ::testing::PrintToString(Boxes());
}

INSTANTIATE_TEST_SUITE_P(Rows, BreakAtTheEarlyEndTest, ::testing::ValuesIn(EarlyEndCases()), CaseName());

struct NextCase {
    UsbRow row;
    DeviceOperation next;
    std::string name;
};
void PrintTo(const NextCase& c, std::ostream* os) { *os << c.name; }

std::vector<NextCase> NextCases() {
    std::vector<NextCase> cases;
    for (const UsbRow& row : kUsbRows)
        for (const auto& [next, what] : {std::pair{DeviceOperation::Verify, "Verify"},
                                         std::pair{DeviceOperation::Program, "Program"},
                                         std::pair{DeviceOperation::Read, "Read"}})
            cases.push_back({row, next, std::string(row.name) + " " + what});
    return cases;
}

class CommandAfterASilentUnitTest : public BreakBoxesFixture, public ::testing::WithParamInterface<NextCase> {
protected:
    void SetUp() override { UseBoxRow(GetParam().row); }
};

// Unit 2 went silent in the poll and stays so. The next command sends it
// the break it owes, which goes out of step and fails: one line, no box.
// The command's own frame cannot go to a unit out of step: that is its one
// box. Unit 1 took the command's frame and, the command ended early, a
// break after it.
TEST_P(CommandAfterASilentUnitTest, OnlyTheCommandsOwnFailureShowsABox) {
    Watchdog watchdog(60000, "a command after a silent unit");
    EXPECT_FALSE(FailedProgram(Failure::Unit2Silent));
    host.clear();
    const size_t unit2Frames = sims[1]->Frames().size();

    const uint32_t code = tvusb::OperationInfo(GetParam().next).command;
    EXPECT_FALSE(OnWorker([&] { return tvusb::RunDeviceOperation(*link, &run, GetParam().next); }));

    const std::vector<std::string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(Lines());
    EXPECT_TRUE(StartsWith(boxes[0], "UM_MESSAGE_REQUEST 0 USB replies out of step: 2 earlier replies")) << boxes[0];
    EXPECT_TRUE(EndsWith(boxes[0], "(USB unit 2, serial 0).")) << boxes[0];
    const std::vector<std::string> breakLines = LogLines("USB unit 2 (serial 0) may not have stopped: ");
    ASSERT_EQ(breakLines.size(), 1u) << ::testing::PrintToString(Lines());
    EXPECT_TRUE(StartsWith(breakLines[0], "UM_MESSAGE_REQUEST 4 USB unit 2 (serial 0) may not have stopped: " +
                                              kBreak + " went out, but its reply was not taken (USB replies out of "
                                              "step: 1 earlier reply still owed past the time-out"))
        << breakLines[0];

    // Unit 2 took its break and nothing after it.
    const auto frames2 = sims[1]->Frames();
    ASSERT_EQ(frames2.size(), unit2Frames + 1);
    EXPECT_EQ(frames2.back().code, usbsim::kBreakCode);
    // Unit 1: the command's frame, then its break.
    const auto frames1 = sims[0]->Frames();
    ASSERT_GE(frames1.size(), 2u);
    EXPECT_EQ(frames1[frames1.size() - 2].code, code);
    EXPECT_EQ(frames1.back().code, usbsim::kBreakCode);
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandAfterASilentUnitTest, ::testing::ValuesIn(NextCases()), CaseName());

struct GoneCase {
    UsbRow row;
    bool unplugged;  // else both fall silent
    std::string name;
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

std::vector<GoneCase> GoneCases() {
    std::vector<GoneCase> cases;
    for (const UsbRow& row : kUsbRows)
        for (const bool unplugged : {true, false})
            cases.push_back({row, unplugged, std::string(row.name) + (unplugged ? " both unplugged" : " both silent")});
    return cases;
}

class BothUnitsGoneTest : public BreakBoxesFixture, public ::testing::WithParamInterface<GoneCase> {
protected:
    void SetUp() override { UseBoxRow(GetParam().row); }
};

class BreakBoxesRowTest : public BreakBoxesFixture, public ::testing::WithParamInterface<UsbRow> {
protected:
    void SetUp() override { UseBoxRow(GetParam()); }
};

// A search after unit 2 went silent in the poll sends it its break as the
// units close: the break fails without a box, and the search finds both.
TEST_P(BreakBoxesRowTest, ASearchAfterASilentUnitShowsNoBox) {
    Watchdog watchdog(60000, "a search after a silent unit");
    EXPECT_FALSE(FailedProgram(Failure::Unit2Silent));
    host.clear();
    EXPECT_EQ(OnWorker([&] { return link->FindUsbUnits(-1, 1); }), 2);
    EXPECT_TRUE(Boxes().empty()) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(LogLines("USB unit 2 (serial 0) may not have stopped: " + kBreak + " went out").size(), 1u)
        << ::testing::PrintToString(Lines());
    EXPECT_EQ(sims[1]->Frames().back().code, usbsim::kBreakCode);
}

// Both units go at once in the poll. The poll's failure at unit 1 is the
// one box; unit 2, still at work, is owed a break at once: an unplugged
// unit 2 is named as unplugged, a silent one takes it and its failure is a
// line. A search then names unit 1, gone with its break owed.
TEST_P(BothUnitsGoneTest, OnlyThePollsFailureShowsABox) {
    const bool unplugged = GetParam().unplugged;
    Watchdog watchdog(60000, "both units gone at once");
    EXPECT_FALSE(FailedProgram(unplugged ? Failure::BothUnplugged : Failure::BothSilent));
    const UsbLinkValues& values = link->Link();
    EXPECT_EQ(Boxes(), std::vector<std::string>{Box(unplugged ? values.textPollSendFailed : values.textPollReplyFailed)});
    EXPECT_TRUE(LogLines("USB unit 2 (serial 0) was not stopped: " + kBreak + " did not go out").empty());
    if (unplugged) {
        EXPECT_EQ(Count(GoneLine(2)), 1u) << ::testing::PrintToString(Lines());
        host.clear();
        EXPECT_EQ(OnWorker([&] { return link->FindUsbUnits(-1, 1); }), 0);
        EXPECT_EQ(Count(GoneLine(1)), 1u) << ::testing::PrintToString(Lines());
        EXPECT_TRUE(Boxes().empty());
        return;
    }
    EXPECT_EQ(Breaks(*sims[1]), 1u);
    const std::vector<std::string> breakLines = LogLines("USB unit 2 (serial 0) may not have stopped: ");
    ASSERT_EQ(breakLines.size(), 1u) << ::testing::PrintToString(Lines());
    EXPECT_TRUE(StartsWith(breakLines[0], "UM_MESSAGE_REQUEST 4 USB unit 2 (serial 0) may not have stopped: " +
                                              kBreak + " went out, but its reply was not taken (USB reply not "
                                              "received: "))
        << breakLines[0];
}

INSTANTIATE_TEST_SUITE_P(Rows, BothUnitsGoneTest, ::testing::ValuesIn(GoneCases()), CaseName());

// Unit 2 is unplugged in the poll and plugged in again at its port (another
// address, its old handle dead) before any search. The next command names
// it as unplugged and sends it no break on the old handle; the command's
// own frame fails: one box.
TEST_P(BreakBoxesRowTest, AUnitPluggedInAgainIsNotSentItsBreakOnTheOldHandle) {
    Watchdog watchdog(60000, "a unit plugged in again before a search");
    EXPECT_FALSE(FailedProgram(Failure::Unit2Unplugged));
    bus.Plug(sims[1]);
    ASSERT_TRUE(sims[1]->Present());
    std::atomic<int> tried{0};
    tvusb::CUSBDevice& record = *link->units[1];
    ASSERT_NE(sims[1]->Info().location.address, record.location.address);
    record.device = std::make_unique<FramePipeCount>(std::move(record.device), tried);
    host.clear();

    EXPECT_FALSE(OnWorker([&] { return tvusb::RunDeviceOperation(*link, &run, DeviceOperation::Verify); }));
    EXPECT_EQ(Count(GoneLine(2)), 1u) << ::testing::PrintToString(Lines());
    EXPECT_EQ(Boxes(), std::vector<std::string>{Box(link->Link().textFrameSendFailed)});
    // Only the command's own frame was tried on the old handle.
    EXPECT_EQ(tried, 1);
    EXPECT_EQ(Breaks(*sims[1]), 0u);
}

// Unit 2 is gone after the link last found it listed and before its owed
// break goes: the handle answers "no device" though the unit is still
// listed. It is named as unplugged, not as a break that did not go out; the
// frame after it fails with its one box.
TEST_P(BreakBoxesRowTest, AUnitGoneJustBeforeItsBreakIsNamedAsUnplugged) {
    tvusb::CUSBDevice& record = *link->units[1];
    record.device = std::make_unique<FramePipeCut>(std::move(record.device), 0, platform::usb::Status::NoDevice);
    record.breakOwed = true;
    host.clear();
    EXPECT_FALSE(OnWorker([&] { return link->SendCommandFrame(record, tvusb::UC_REPORT_DEVICE, 0, 1); }));
    EXPECT_EQ(Count(GoneLine(2)), 1u) << ::testing::PrintToString(Lines());
    EXPECT_TRUE(LogLines("USB unit 2 (serial 0) was not stopped: " + kBreak + " did not go out").empty());
    EXPECT_EQ(Boxes(), std::vector<std::string>{Box(link->Link().textFrameSendFailed)});
    EXPECT_FALSE(record.breakOwed);
}

INSTANTIATE_TEST_SUITE_P(Rows, BreakBoxesRowTest, ::testing::ValuesIn(kUsbRows), UsbRowName());

}  // namespace
}  // namespace tvusbtest
