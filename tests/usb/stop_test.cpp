// The host's Stop and Break against units that are silent or slow, on every
// USB row, with real waits: the poll hears the Stop within half a second
// wherever it waits, the break never holds up the thread that asks for it,
// its frames never come between a frame and its reply, and the unit list
// closes while its break thread waits on the host window.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using Clock = std::chrono::steady_clock;

// Old builds took 1 to 8 s for what must now take under 0.5 s; the bounds
// leave room for a loaded machine.
constexpr long long kHeardMs = 1000;
constexpr long long kBreakReturnsMs = 500;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct StopCase {
    UsbRow row;
    const char* where;
    size_t silentUnits;  // 0: both units answer at once
    std::string name;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

std::vector<StopCase> StopCases() {
    std::vector<StopCase> cases;
    for (const UsbRow& row : kUsbRows) {
        cases.push_back({row, "reply wait", 1, std::string(row.name) + " reply wait one silent unit"});
        cases.push_back({row, "reply wait", 2, std::string(row.name) + " reply wait two silent units"});
        cases.push_back({row, "round wait", 0, std::string(row.name) + " round wait"});
    }
    return cases;
}

class StopTest : public RowLinkTest, public ::testing::WithParamInterface<StopCase> {
protected:
    void SetUp() override { UseRow(GetParam().row); }
};

// Stop 20 ms into the wait for a poll's reply or into the 1000 ms round
// wait, then Break, as the host does: the poll ends as a stop within half a
// second, without an error box, whatever the break frames wait for.
TEST_P(StopTest, PollHearsTheStopAndTheBreakHoldsNothingUp) {
    const StopCase& c = GetParam();
    std::vector<std::shared_ptr<usbsim::Unit>> sims;
    for (size_t i = 0; i < 2; ++i) {
        sims.push_back(ProgrammingUnit());
        if (i < c.silentUnits) AnswerLate(*sims.back(), kSilentMs);
    }
    host.clear();

    std::atomic<bool> done{false};
    BOOL polled = TRUE;
    Clock::time_point returned;
    const Clock::time_point start = Clock::now();
    std::thread worker([&] {
        polled = link->PollUnitStatus(&run, link->Link().operationPollMs, CC_PROGRAM);
        returned = Clock::now();
        done = true;
    });
    if (c.silentUnits > 0) PumpUntil([&] { return sims[0]->PollsAnswered() > 0 || done; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(done);
    run = 0;
    const Clock::time_point stopped = Clock::now();
    link->Break();
    const long long breakTook = MsSince(stopped);
    PumpUntil([&] { return done.load(); });
    worker.join();

    EXPECT_FALSE(polled);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - stopped).count(), kHeardMs);
    EXPECT_LT(breakTook, kBreakReturnsMs);
    if (c.silentUnits == 0) {
        EXPECT_LT(MsSince(start), 700);  // the round was cut short
    }
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB status poll stopped."));
    EXPECT_TRUE(Boxes().empty()) << Boxes().front();
    if (c.silentUnits == 0) {
        PumpUntil([&] { return !link->Breaking(); });
        for (const auto& sim : sims) EXPECT_EQ(sim->Frames().back().code, usbsim::kBreakCode);
    }
    // The list closes at once, its break frames to silent units still waiting.
    const Clock::time_point closing = Clock::now();
    link.reset();
    EXPECT_LT(MsSince(closing), kHeardMs);
}

INSTANTIATE_TEST_SUITE_P(Rows, StopTest, ::testing::ValuesIn(StopCases()), CaseName());

class StopRowTest : public RowLinkTest, public ::testing::WithParamInterface<UsbRow> {
protected:
    void SetUp() override { UseRow(GetParam()); }
};

// Break with no exchange in flight and two dead units: the caller gets back
// at once; each unit's failure is still reported by the break thread, to
// the host window, as any frame's.
TEST_P(StopRowTest, BreakToDeadUnitsReturnsAtOnceAndReportsEach) {
    link->Timings().commandTimeoutMs = 1500;
    for (int i = 0; i < 2; ++i) AnswerLate(*ProgrammingUnit(), kSilentMs);
    host.clear();

    const Clock::time_point start = Clock::now();
    link->Break();
    EXPECT_LT(MsSince(start), kBreakReturnsMs);
    EXPECT_TRUE(link->Breaking());
    PumpUntil([&] { return !link->Breaking(); });
    const std::string box = std::string("UM_MESSAGE_REQUEST 0 ") + link->Link().textFrameReplyFailed;
    EXPECT_EQ(Boxes(), std::vector<std::string>(2, box));
    EXPECT_EQ(Lines().front(), "UM_OPERATION_STATE 0 0");
    // What happened, not a refusal.
    for (const char* unit : {"USB unit 1, serial 0", "USB unit 2, serial 0"})
        EXPECT_TRUE(Saw(std::string("UM_MESSAGE_REQUEST 4 USB reply not received: time-out after 0 of 2048 bytes "
                                    "within 1500 ms; the unit still owes it: wait for it, or unplug the unit, plug "
                                    "it in again and search the units again (") +
                        unit + ")."));
}

// The list closes on the host window's thread while its break thread waits
// in a report to that thread: the report is dropped, nothing waits.
TEST_P(StopRowTest, ClosingWhileTheBreakReportsToTheClosingThread) {
    link->Timings().commandTimeoutMs = 200;
    AnswerLate(*ProgrammingUnit(), kSilentMs);
    host.clear();
    link->Break();
    // The break's wait ends after 200 ms and its report waits for this
    // thread, which does not handle messages now.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const Clock::time_point closing = Clock::now();
    link.reset();
    EXPECT_LT(MsSince(closing), kHeardMs);
    while (PumpMessages()) {
    }
    EXPECT_TRUE(Boxes().empty());
}

// A Break asked while the break frames still go out sends them once more.
TEST_P(StopRowTest, ABreakAskedWhileTheBreakRunsGoesOutAgain) {
    auto unit = ProgrammingUnit();
    AnswerLate(*unit, 300);
    auto breaks = [&] {
        size_t n = 0;
        for (const auto& f : unit->Frames()) n += f.code == usbsim::kBreakCode;
        return n;
    };
    link->Break();
    PumpUntil([&] { return breaks() == 1; });
    ASSERT_TRUE(link->Breaking());
    link->Break();
    PumpUntil([&] { return !link->Breaking(); });
    EXPECT_EQ(breaks(), 2u);
    EXPECT_TRUE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, StopRowTest, ::testing::ValuesIn(kUsbRows), UsbRowName());

// The Tarvel-Z poll polls every busy unit in the pass a Stop came in, each
// within a budget of its own: three busy units, the first answering 800 ms
// late, Stop 20 ms into its reply wait.
TEST_F(RowLinkTest, TarvelZPollsEveryBusyUnitInThePassOfAStop) {
    UseRow(kUsbRows[1]);
    link->Timings().pollRoundMs = 100;
    std::vector<std::shared_ptr<usbsim::Unit>> sims;
    for (int i = 0; i < 3; ++i) sims.push_back(ProgrammingUnit());
    AnswerLate(*sims[0], 800);
    host.clear();

    std::atomic<bool> done{false};
    Clock::time_point returned;
    std::thread worker([&] {
        link->PollUnitStatus(&run, link->Link().operationPollMs, CC_PROGRAM);
        returned = Clock::now();
        done = true;
    });
    PumpUntil([&] { return sims[0]->PollsAnswered() > 0 || done; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(done);
    run = 0;
    const Clock::time_point stopped = Clock::now();
    link->Break();
    PumpUntil([&] { return done && !link->Breaking(); });
    worker.join();

    for (const auto& sim : sims) EXPECT_EQ(sim->PollsAnswered(), 1u);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - stopped).count(), kHeardMs);
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB status poll stopped."));
    EXPECT_TRUE(Boxes().empty()) << Boxes().front();
}

// A break asked for while a poll waits for a late reply goes out after that
// reply was read, never between the poll frame and its reply.
TEST_F(RowLinkTest, BreakWaitsForTheExchangeInFlight) {
    UseRow(kUsbRows[0]);
    link->Timings().pollRoundMs = 100;
    auto unit = ProgrammingUnit();
    AnswerLate(*unit, 300);

    std::atomic<bool> done{false};
    std::thread worker([&] {
        link->PollUnitStatus(&run, 3000, CC_PROGRAM);
        done = true;
    });
    PumpUntil([&] { return unit->PollsAnswered() > 0; });
    link->Break();
    PumpUntil([&] { return done && !link->Breaking(); });
    worker.join();

    const auto frames = unit->Frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[1].code, usbsim::kPollCode);
    EXPECT_EQ(frames[2].code, usbsim::kBreakCode);
    EXPECT_EQ(unit->FramesWhileReplyPending(), 0u);
    for (const auto& f : frames) EXPECT_TRUE(f.valid) << f.fault;
}

}  // namespace
}  // namespace tvusbtest
