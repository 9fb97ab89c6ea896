// The host's Stop and Break against units that are silent or slow, on every
// USB row, with real waits: the poll hears the Stop wherever it waits, the
// break never holds up the thread that asks for it, its frames never come
// between a frame and its reply, and the unit list closes while its break
// thread waits on the host window. The waits here are as good as endless, so
// only what is asked for can end them; how soon is bench/usb_stop_bench.cpp's.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

// Time-outs and rounds no test outlives: a wait they end makes it fail.
constexpr uint32_t kEndlessMs = 600000;

// A reply pipe whose reads wait until the test opens it, then time out.
class HeldReplies : public ForwardingDevice {
public:
    HeldReplies(std::unique_ptr<platform::usb::Device> inner, std::mutex& mu, std::condition_variable& cv, bool& open)
        : ForwardingDevice(std::move(inner)), mu_(mu), cv_(cv), open_(open) {}
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        if (endpoint != tvusb::kEpReplyIn) return inner_->Bulk(endpoint, data, timeoutMs);
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return open_; });
        return {platform::usb::Status::Timeout, 0};
    }

private:
    std::mutex& mu_;
    std::condition_variable& cv_;
    bool& open_;
};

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
    void SetUp() override {
        UseRow(GetParam().row);
        link->Timings().commandTimeoutMs = kEndlessMs;
        // The round wait passes at once while holdWhen does not hold; then
        // it ends only at the Stop.
        link->Timings().pollRoundMs = 100;
        link->Timings().sleep = [this](uint32_t) {
            while (holdWhen && holdWhen() && run != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
    std::function<bool()> holdWhen;  // set before the poll starts
};

// Stop in the wait for a poll's reply or in the round wait, then Break, as
// the host does: the poll ends as a stop, without an error box, whatever the
// break frames wait for; Break gives the caller back while they still wait;
// the list closes with them still waiting. Time-outs and rounds are endless:
// a wait that did not hear the Stop never ends.
TEST_P(StopTest, PollHearsTheStopAndTheBreakHoldsNothingUp) {
    const StopCase& c = GetParam();
    std::vector<std::shared_ptr<usbsim::Unit>> sims;
    for (size_t i = 0; i < 2; ++i) {
        sims.push_back(ProgrammingUnit());
        if (i < c.silentUnits) AnswerLate(*sims.back(), kSilentMs);
    }
    // The round wait after both units answered is held.
    if (c.silentUnits == 0) holdWhen = [&sims] { return sims[1]->PollsAnswered() > 0; };
    host.clear();

    std::atomic<bool> done{false};
    BOOL polled = TRUE;
    std::thread worker([&] {
        polled = link->PollUnitStatus(&run, kEndlessMs, CC_PROGRAM);
        done = true;
    });
    // In the reply wait of the first silent unit, or in the round wait after
    // both answered.
    PumpUntil([&] { return (c.silentUnits > 0 ? sims[0] : sims[1])->PollsAnswered() > 0 || done; });
    ASSERT_FALSE(done);
    run = 0;
    link->Break();
    // Given back while the break frames to a silent unit still wait.
    if (c.silentUnits > 0) {
        EXPECT_TRUE(link->Breaking());
    }
    PumpUntil([&] { return done.load(); });
    worker.join();

    EXPECT_FALSE(polled);
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB status poll stopped."));
    EXPECT_TRUE(Boxes().empty()) << Boxes().front();
    if (c.silentUnits == 0) {
        PumpUntil([&] { return !link->Breaking(); });
        for (const auto& sim : sims) EXPECT_EQ(sim->Frames().back().code, usbsim::kBreakCode);
    } else {
        EXPECT_TRUE(link->Breaking());
    }
    // The list closes, its break frames to silent units still waiting.
    link.reset();
}

INSTANTIATE_TEST_SUITE_P(Rows, StopTest, ::testing::ValuesIn(StopCases()), CaseName());

class StopRowTest : public RowLinkTest, public ::testing::WithParamInterface<UsbRow> {
protected:
    void SetUp() override { UseRow(GetParam()); }
};

// Break with no exchange in flight and two dead units: the caller gets back
// at once; the break thread tells each unit's failure to the host window in
// one line, with no box (the host sent the break on its own).
TEST_P(StopRowTest, BreakToDeadUnitsReturnsAtOnceAndReportsEach) {
    link->Timings().commandTimeoutMs = 1500;
    // The reply waits end (as time-outs) once the test opens the pipes.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
        AnswerLate(*ProgrammingUnit(), kSilentMs);
        tvusb::CUSBDevice& rec = *link->units.back();
        rec.device = std::make_unique<HeldReplies>(std::move(rec.device), mu, cv, open);
    }
    host.clear();

    link->Break();
    EXPECT_TRUE(link->Breaking());
    {
        std::lock_guard lock(mu);
        open = true;
    }
    cv.notify_all();
    PumpUntil([&] { return !link->Breaking(); });
    EXPECT_TRUE(Boxes().empty()) << ::testing::PrintToString(Boxes());
    EXPECT_EQ(Lines().front(), "UM_OPERATION_STATE 0 0");
    // What happened, not a refusal.
    for (const char* unit : {"USB unit 1 (serial 0)", "USB unit 2 (serial 0)"})
        EXPECT_EQ(Count(std::string("UM_MESSAGE_REQUEST 4 ") + unit +
                        " may not have stopped: the break frame (0xAAAA4444) went out, but its reply was not taken "
                        "(USB reply not received: time-out after 0 of 2048 bytes within 1500 ms; the unit still owes "
                        "it: wait for it, or unplug the unit, plug it in again and search the units again)."),
                  1u)
            << ::testing::PrintToString(Lines());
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
    ASSERT_TRUE(WaitMessage(60000));
    link.reset();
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
// within a budget of its own: three busy units, the first answering late
// (held back until the break to it went), Stop in its reply wait.
TEST_F(RowLinkTest, TarvelZPollsEveryBusyUnitInThePassOfAStop) {
    UseRow(kUsbRows[1]);
    UseUnitClock();
    link->Timings().sleep = [](uint32_t) {};  // no round to wait for
    link->Timings().commandTimeoutMs = kEndlessMs;
    std::vector<std::shared_ptr<usbsim::Unit>> sims;
    for (int i = 0; i < 3; ++i) sims.push_back(ProgrammingUnit());
    AnswerLate(*sims[0], 800);
    host.clear();

    std::atomic<bool> done{false};
    std::thread worker([&] {
        link->PollUnitStatus(&run, kEndlessMs, CC_PROGRAM);
        done = true;
    });
    PumpUntil([&] { return sims[0]->PollsAnswered() > 0 || done; });
    ASSERT_FALSE(done);
    run = 0;
    {
        std::jthread mover = MoveClockWhenTaken(*sims[0], sims[0]->Frames().size() + 1, 800);
        link->Break();
        PumpUntil([&] { return done && !link->Breaking(); });
    }
    worker.join();

    for (const auto& sim : sims) EXPECT_EQ(sim->PollsAnswered(), 1u);
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB status poll stopped."));
    EXPECT_TRUE(Boxes().empty()) << Boxes().front();
}

// A break asked for while a poll waits for a late reply goes out after that
// reply was read, never between the poll frame and its reply.
TEST_F(RowLinkTest, BreakWaitsForTheExchangeInFlight) {
    UseRow(kUsbRows[0]);
    UseUnitClock();
    link->Timings().pollRoundMs = 100;
    link->Timings().commandTimeoutMs = kEndlessMs;
    auto unit = ProgrammingUnit();
    AnswerLate(*unit, 300);

    std::atomic<bool> done{false};
    std::thread worker([&] {
        link->PollUnitStatus(&run, kEndlessMs, CC_PROGRAM);
        done = true;
    });
    // The poll's reply is held back until the break was asked for.
    PumpUntil([&] { return unit->PollsAnswered() > 0; });
    link->Break();
    unit->SetFault(usbsim::Fault::LateReply, false);  // what comes after it, on time
    unitNowMs += 300;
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
