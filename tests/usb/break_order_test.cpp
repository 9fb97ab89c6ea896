// A Stop's break against what comes after it, on every USB row with real
// waits: the next command starts the moment the stopped one ended and the
// break thread is late to the second unit, yet each unit takes its break
// before anything of the next command; a search in between sends the breaks
// still owed first, and closing the units on the host window's thread names
// each unit whose break never went out.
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

}  // namespace
}  // namespace tvusbtest
