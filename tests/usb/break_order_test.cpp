// A Stop's break against what comes after it, on every USB row with real
// waits: the next command starts the moment the stopped one ended and the
// break thread is late to the second unit, yet each unit takes its break
// before anything of the next command; a search in between sends the breaks
// still owed first, and closing the units on the host window's thread names
// each unit whose break never went out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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

constexpr size_t kNone = static_cast<size_t>(-1);

size_t FirstFrame(const std::vector<usbsim::FrameRecord>& frames, uint32_t code) {
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].code == code) return i;
    return kNone;
}

// Whether the unit took a break frame before any transfer on the control
// pipe (an EEPROM request, a chip load) and no frame after one.
bool BreakBeforeControlRequests(const usbsim::Unit& unit) {
    const std::vector<usbsim::TransferRecord> transfers = unit.Transfers();
    size_t firstControl = kNone, lastFrameOut = kNone;
    for (size_t i = 0; i < transfers.size(); ++i) {
        if (transfers[i].endpoint == 0 && firstControl == kNone) firstControl = i;
        if (transfers[i].endpoint == usbsim::kFrameOut) lastFrameOut = i;
    }
    return FirstFrame(unit.Frames(), usbsim::kBreakCode) != kNone && firstControl != kNone &&
           lastFrameOut != kNone && lastFrameOut < firstControl;
}

class BreakOrderFixture : public RowLinkTest {
protected:
    // Two units on which a Program runs until it is stopped; their records
    // start empty.
    std::vector<std::shared_ptr<usbsim::Unit>> BusyUnits() {
        std::vector<std::shared_ptr<usbsim::Unit>> sims;
        for (int i = 0; i < 2; ++i) {
            usbsim::UnitConfig c;
            c.model = row_.model;
            c.eepromReadyMs = 0;
            auto unit = AddUnit(c);
            usbsim::CommandScript s = usbsim::DefaultScript(row_.model, tvusb::UC_PROGRAM);
            s.replyOperation = RowOperation(tvusb::UC_PROGRAM, 0);
            s.replyState = usbsim::kStateAccepted;
            s.busyPolls = 1000000;
            unit->SetScript(tvusb::UC_PROGRAM, s);
            unit->ResetRecords();
            sims.push_back(unit);
        }
        return sims;
    }

    // Program on a worker, stopped in its first poll round as the host stops
    // it (run flag cleared, then the break; `beforeStop` runs just before);
    // then `next` on the same worker at once, the run flag set again.
    void StopProgramThen(const std::vector<std::shared_ptr<usbsim::Unit>>& sims, const std::function<void()>& next,
                         const std::function<void()>& beforeStop = nullptr) {
        link->Timings().pollRoundMs = 1000;  // the Stop comes in this wait
        worker_ = std::thread([this, next] {
            program_ = tvusb::RunDeviceOperation(*link, &run, tvusb::DeviceOperation::Program);
            run = 1;
            link->Timings().pollRoundMs = 10;
            if (next) next();
            done_ = true;
        });
        // Both units took the frame and the poll has begun.
        PumpUntil([&] {
            for (const std::string& l : Lines())
                if (l.rfind("UM_PROGRESS_RANGE ", 0) == 0) return true;
            return false;
        });
        for (const auto& sim : sims) EXPECT_EQ(sim->RunningCode(), tvusb::UC_PROGRAM);
        if (beforeStop) beforeStop();
        run = 0;
        breakAsked_ = true;
        link->Break();
    }
    void JoinWorker() {
        PumpUntil([&] { return done_.load(); });
        worker_.join();
    }

    std::thread worker_;
    std::atomic<bool> done_{false};
    std::atomic<bool> programDone_{false};
    std::atomic<bool> breakAsked_{false};
    BOOL program_ = TRUE;
};

struct NextCase {
    UsbRow row;
    const char* next;  // "Verify" or "EEPROM read"
    std::string name;
};
void PrintTo(const NextCase& c, std::ostream* os) { *os << c.name; }

std::vector<NextCase> NextCases() {
    std::vector<NextCase> cases;
    for (const UsbRow& row : kUsbRows)
        for (const char* next : {"Verify", "EEPROM read"})
            cases.push_back({row, next, std::string(row.name) + " " + next});
    return cases;
}

class BreakBeforeNextCommandTest : public BreakOrderFixture, public ::testing::WithParamInterface<NextCase> {
protected:
    void SetUp() override { UseRow(GetParam().row); }
};

// The break thread's first report (it comes through the list's own window,
// not as a message another thread sent to the host window) is taken late:
// this thread lets the worker's messages through meanwhile and returns only
// once the next command has ended. The break thread holds no unit then, and
// the second unit still waits for its break.
TEST_P(BreakBeforeNextCommandTest, EachUnitTakesItsBreakBeforeTheNextCommand) {
    const NextCase& c = GetParam();
    const bool verify = std::string(c.next) == "Verify";
    Watchdog watchdog(60000, "the next command after a Stop");
    auto sims = BusyUnits();
    bool held = false;
    host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
        if (m.msg != UM_FIRMWARE_VERSION || !breakAsked_ || held || platform::InSendMessageTo(host.hwnd())) return 0;
        held = true;
        while (!done_)
            if (!PumpMessages()) WaitMessage(5);
        return 0;
    });

    BOOL nextResult = FALSE;
    StopProgramThen(sims, [&] {
        if (verify) {
            nextResult = tvusb::RunDeviceOperation(*link, &run, tvusb::DeviceOperation::Verify);
            return;
        }
        nextResult = TRUE;
        for (const auto& unit : link->units) {
            std::vector<uint8_t> bytes(16, 0);
            nextResult &= link->ReadUnitEeprom(*unit, tvusb::kEepromSerialText, bytes.size(), bytes.data());
        }
    });
    JoinWorker();
    PumpUntil([&] { return !link->Breaking(); });
    host.OnMessage(nullptr);

    EXPECT_FALSE(program_);
    EXPECT_TRUE(nextResult);
    for (size_t i = 0; i < sims.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i + 1));
        const auto frames = sims[i]->Frames();
        const size_t breakAt = FirstFrame(frames, usbsim::kBreakCode);
        ASSERT_NE(breakAt, kNone);
        if (verify) {
            const size_t verifyAt = FirstFrame(frames, tvusb::UC_VERIFY);
            ASSERT_NE(verifyAt, kNone);
            EXPECT_LT(breakAt, verifyAt);
        } else {
            EXPECT_TRUE(BreakBeforeControlRequests(*sims[i]));
        }
        // One break each: the late break thread sent none again.
        EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                                [](const usbsim::FrameRecord& f) { return f.code == usbsim::kBreakCode; }),
                  1);
    }
    EXPECT_TRUE(Boxes().empty()) << Boxes().front();
}

INSTANTIATE_TEST_SUITE_P(Rows, BreakBeforeNextCommandTest, ::testing::ValuesIn(NextCases()), CaseName());

struct BetweenCase {
    UsbRow row;
    const char* what;  // "search", "units closed", "list destroyed"
    std::string name;
};
void PrintTo(const BetweenCase& c, std::ostream* os) { *os << c.name; }

std::vector<BetweenCase> BetweenCases() {
    std::vector<BetweenCase> cases;
    for (const UsbRow& row : kUsbRows)
        for (const char* what : {"search", "units closed", "list destroyed"})
            cases.push_back({row, what, std::string(row.name) + " " + what});
    return cases;
}

class BreakOwedAtCloseTest : public BreakOrderFixture, public ::testing::WithParamInterface<BetweenCase> {
protected:
    void SetUp() override { UseRow(GetParam().row); }
};

// The first unit never answers its break, so the break thread waits there
// while the second unit still owes its break. A search on a worker sends
// that break before its own requests reach the unit; closing the units on
// the host window's thread, which never waits on a unit, names the unit.
TEST_P(BreakOwedAtCloseTest, TheOwedBreakIsSentFirstOrTheUnitNamed) {
    const BetweenCase& c = GetParam();
    Watchdog watchdog(60000, "closing the units while a break is owed");
    tvtest::WriteFile(env.moduleDir() + "/qlxmaster.bix", std::string(4096, '\x5A'));
    link->Timings().commandTimeoutMs = 60000;  // no wait for a reply runs out meanwhile
    auto sims = BusyUnits();
    StopProgramThen(sims, nullptr, [&] { AnswerLate(*sims[0], kSilentMs); });
    JoinWorker();
    PumpUntil([&] { return FirstFrame(sims[0]->Frames(), usbsim::kBreakCode) != kNone; });
    ASSERT_TRUE(link->Breaking());
    host.clear();

    const std::string what = c.what;
    if (what == "search") {
        std::atomic<bool> searched{false};
        int found = 0;
        std::thread searcher([&] {
            found = link->FindUsbUnits(-1, 1);
            searched = true;
        });
        PumpUntil([&] { return searched.load(); });
        searcher.join();
        EXPECT_EQ(found, 2);
        for (size_t i = 0; i < sims.size(); ++i) {
            SCOPED_TRACE("unit " + std::to_string(i + 1));
            EXPECT_TRUE(BreakBeforeControlRequests(*sims[i]));
        }
        EXPECT_FALSE(LoggedStartingWith("USB unit 2 (serial 0) was not stopped"));
        return;
    }
    if (what == "units closed")
        link->RemoveAllUnits();
    else
        link.reset();
    EXPECT_EQ(FirstFrame(sims[1]->Frames(), usbsim::kBreakCode), kNone);
    EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 USB unit 2 (serial 0) was not stopped: the units were closed before the "
                    "break frame (0xAAAA4444) went out."),
              1u);
    // The first unit's break went out: it is not named.
    EXPECT_FALSE(LoggedStartingWith("USB unit 1 (serial 0) was not stopped"));
}

INSTANTIATE_TEST_SUITE_P(Rows, BreakOwedAtCloseTest, ::testing::ValuesIn(BetweenCases()), CaseName());

size_t Breaks(const usbsim::Unit& unit) {
    const auto frames = unit.Frames();
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(),
                                             [](const usbsim::FrameRecord& f) { return f.code == usbsim::kBreakCode; }));
}

// Opens when told; a thread of the link waits on it at a step.
class Latch {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct FailedPollCase {
    UsbRow row;
    bool unplugged;  // else unit 2 falls silent
    std::string name;
};
void PrintTo(const FailedPollCase& c, std::ostream* os) { *os << c.name; }

std::vector<FailedPollCase> FailedPollCases() {
    std::vector<FailedPollCase> cases;
    for (const UsbRow& row : kUsbRows)
        for (const bool unplugged : {false, true})
            cases.push_back({row, unplugged, std::string(row.name) + (unplugged ? " unit 2 unplugged" : " unit 2 silent")});
    return cases;
}

class BreakAfterFailedPollTest : public BreakOrderFixture, public ::testing::WithParamInterface<FailedPollCase> {
protected:
    void SetUp() override {
        UseRow(GetParam().row);
        // The row with a short poll time-out.
        model_ = row_.values();
        usb_ = *model_.usb;
        usb_.operationPollMs = kPollTimeOutMs;
        model_.usb = &usb_;
        MakeLink(model_);
        link->Timings().sleep = nullptr;
        link->Timings().pollRoundMs = 100;
        link->Timings().commandTimeoutMs = kPollTimeOutMs;
    }
    static constexpr uint32_t kPollTimeOutMs = 400;
    // The units' clock: a late reply comes only when the test moves it on.
    std::atomic<uint64_t> clock_{1000};
};

// Both units program; then unit 2 fails in the poll: it falls silent (its
// reply comes only after the poll gave up on it), or it is unplugged and the
// search follows. Unit 1, still at work, takes its break before anything of
// the next command reaches it, once; a silent unit 2 takes its own before
// the next command's frame; an unplugged one is named. The next command works.
TEST_P(BreakAfterFailedPollTest, AUnitStillAtWorkTakesItsBreakBeforeTheNextCommand) {
    const FailedPollCase& c = GetParam();
    Watchdog watchdog(60000, "the next command after a failed poll");
    std::vector<std::shared_ptr<usbsim::Unit>> sims;
    for (int i = 0; i < 2; ++i) {
        usbsim::UnitConfig config;
        config.model = row_.model;
        config.eepromReadyMs = 0;
        config.clockMs = [this] { return clock_.load(); };
        auto unit = AddUnit(config);
        usbsim::CommandScript s = usbsim::DefaultScript(row_.model, tvusb::UC_PROGRAM);
        s.replyOperation = RowOperation(tvusb::UC_PROGRAM, 0);
        s.replyState = usbsim::kStateAccepted;
        s.busyPolls = 1000000;
        unit->SetScript(tvusb::UC_PROGRAM, s);
        unit->ResetRecords();
        sims.push_back(unit);
    }
    tvtest::WriteFile(env.moduleDir() + "/qlxmaster.bix", std::string(4096, '\x5A'));

    Latch goOn;
    BOOL nextResult = FALSE;
    int found = -1;
    worker_ = std::thread([&] {
        program_ = tvusb::RunDeviceOperation(*link, &run, tvusb::DeviceOperation::Program);
        programDone_ = true;
        goOn.Wait();
        // After a removal the host searches the units again.
        if (c.unplugged) found = link->FindUsbUnits(-1, 1);
        nextResult = tvusb::RunDeviceOperation(*link, &run, tvusb::DeviceOperation::Verify);
        done_ = true;
    });
    // Both units at work.
    PumpUntil([&] { return programDone_ || (sims[0]->PollsAnswered() > 0 && sims[1]->PollsAnswered() > 0); });
    ASSERT_FALSE(programDone_);
    if (c.unplugged) {
        bus.Remove(sims[1]);
    } else {
        AnswerLate(*sims[1], 1000);
    }
    PumpUntil([&] { return programDone_.load(); });
    EXPECT_FALSE(program_);
    if (!c.unplugged) {
        // Its reply has come; it answers at once from now on.
        clock_ += 2000;
        sims[1]->ClearFaults();
    }
    host.clear();
    goOn.Open();
    JoinWorker();

    EXPECT_TRUE(nextResult);
    if (c.unplugged) {
        EXPECT_EQ(found, 1);
        EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 USB unit 2 (serial 0) was not stopped: it was unplugged before the "
                        "break frame (0xAAAA4444) went out."),
                  1u);
    }
    for (size_t i = 0; i < (c.unplugged ? 1u : 2u); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i + 1));
        const auto frames = sims[i]->Frames();
        const size_t breakAt = FirstFrame(frames, usbsim::kBreakCode);
        const size_t verifyAt = FirstFrame(frames, tvusb::UC_VERIFY);
        ASSERT_NE(breakAt, kNone);
        ASSERT_NE(verifyAt, kNone);
        EXPECT_LT(breakAt, verifyAt);
        EXPECT_EQ(Breaks(*sims[i]), 1u);
    }
    EXPECT_TRUE(Boxes().empty()) << Boxes().front();
}

INSTANTIATE_TEST_SUITE_P(Rows, BreakAfterFailedPollTest, ::testing::ValuesIn(FailedPollCases()), CaseName());

class BreakGuardsTest : public BreakOrderFixture, public ::testing::WithParamInterface<UsbRow> {
protected:
    void SetUp() override { UseRow(GetParam()); }
};

// The break thread is held after it found unit 1 owed and before it takes
// the unit's lock, until the next command has ended: that command sent each
// unit its break itself. Let go, the break thread looks again under the lock
// and sends nothing more.
TEST_P(BreakGuardsTest, ABreakTheNextCommandSentIsNotSentAgain) {
    Watchdog watchdog(60000, "the break thread held before the unit's lock");
    auto sims = BusyUnits();
    Latch held, release;
    link->SetStepHookForTest([&](tvusb::LinkStep step, const tvusb::CUSBDevice&, const std::atomic<int32_t>*) {
        if (step != tvusb::LinkStep::BreakBeforeLock) return;
        held.Open();
        release.Wait();
    });
    BOOL verify = FALSE;
    StopProgramThen(sims, [&] {
        held.Wait();
        verify = tvusb::RunDeviceOperation(*link, &run, tvusb::DeviceOperation::Verify);
    });
    JoinWorker();
    release.Open();
    PumpUntil([&] { return !link->Breaking(); });

    EXPECT_FALSE(program_);
    EXPECT_TRUE(verify);
    for (size_t i = 0; i < sims.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i + 1));
        EXPECT_LT(FirstFrame(sims[i]->Frames(), usbsim::kBreakCode), FirstFrame(sims[i]->Frames(), tvusb::UC_VERIFY));
        EXPECT_EQ(Breaks(*sims[i]), 1u);
    }
}

// The Stop lands in the poll's pass, just before it reaches unit 2, and the
// break thread is held before it takes a unit's lock. The stopped poll ends
// without sending a break of its own; the break thread, let go, sends each
// unit its break, and no unit is named as not stopped.
TEST_P(BreakGuardsTest, AStopInThePollsPassLeavesTheBreaksToTheBreakThread) {
    Watchdog watchdog(60000, "a Stop in the poll's pass");
    auto sims = BusyUnits();
    link->Timings().pollRoundMs = 10;
    Latch stopped, release;
    std::atomic<bool> atUnit2{false};
    tvusb::CUSBDevice* unit2 = link->units[1].get();
    link->SetStepHookForTest([&](tvusb::LinkStep step, const tvusb::CUSBDevice& unit, const std::atomic<int32_t>*) {
        if (step == tvusb::LinkStep::BreakBeforeLock) release.Wait();
        if (step != tvusb::LinkStep::PollBeforeUnit || &unit != unit2 || atUnit2) return;
        atUnit2 = true;
        stopped.Wait();
    });
    worker_ = std::thread([this] {
        program_ = tvusb::RunDeviceOperation(*link, &run, tvusb::DeviceOperation::Program);
        done_ = true;
    });
    PumpUntil([&] { return atUnit2.load(); });
    // The host's Stop.
    run = 0;
    link->Break();
    stopped.Open();
    JoinWorker();
    EXPECT_FALSE(program_);
    EXPECT_EQ(Breaks(*sims[1]), 0u);  // the poll sent none
    release.Open();
    PumpUntil([&] { return !link->Breaking(); });
    for (size_t i = 0; i < sims.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i + 1));
        EXPECT_EQ(Breaks(*sims[i]), 1u);
    }
    EXPECT_FALSE(LoggedStartingWith("USB unit 1 (serial 0) was not stopped"));
    EXPECT_FALSE(LoggedStartingWith("USB unit 2 (serial 0) was not stopped"));
}

INSTANTIATE_TEST_SUITE_P(Rows, BreakGuardsTest, ::testing::ValuesIn(kUsbRows), UsbRowName());

struct CloseCase {
    UsbRow row;
    bool destroyed;  // the list destroyed, else its units closed
    std::string name;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

std::vector<CloseCase> CloseCases() {
    std::vector<CloseCase> cases;
    for (const UsbRow& row : kUsbRows)
        for (const bool destroyed : {false, true})
            cases.push_back({row, destroyed, std::string(row.name) + (destroyed ? " list destroyed" : " units closed")});
    return cases;
}

class BreakCutOffTest : public BreakOrderFixture, public ::testing::WithParamInterface<CloseCase> {
protected:
    void SetUp() override { UseRow(GetParam().row); }
};

// The break thread holds unit 1's lock, its break frame not yet sent, when
// the host window's thread closes the units: the break never goes out, and
// both units are named.
TEST_P(BreakCutOffTest, ABreakCutOffBeforeItWentOutIsNamed) {
    Watchdog watchdog(60000, "closing while the break thread holds a unit");
    auto sims = BusyUnits();
    std::atomic<bool> held{false};
    link->SetStepHookForTest([&](tvusb::LinkStep step, const tvusb::CUSBDevice&, const std::atomic<int32_t>* running) {
        if (step != tvusb::LinkStep::BreakLockTaken) return;
        held = true;
        // Until the close has stopped this thread.
        while (running->load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    link->Break();
    PumpUntil([&] { return held.load(); });
    host.clear();
    if (GetParam().destroyed)
        link.reset();
    else
        link->RemoveAllUnits();

    for (size_t i = 0; i < sims.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i + 1));
        EXPECT_EQ(Breaks(*sims[i]), 0u);
        EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 USB unit " + std::to_string(i + 1) +
                        " (serial 0) was not stopped: the units were closed before the break frame (0xAAAA4444) "
                        "went out."),
                  1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BreakCutOffTest, ::testing::ValuesIn(CloseCases()), CaseName());

}  // namespace
}  // namespace tvusbtest
