// What a USB row tells the operator when a frame cannot go or a reply stays
// owed: a failure before any frame went out shows its own line in the box,
// not a time-out text; and from the first line that says a reply is still
// owed on, every such line names the way out. Real waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using usbsim::Fault;

constexpr uint32_t kShortMs = 200;
constexpr const char* kUnit = " (USB unit 1, serial 0).";

// A reply pipe that never falls quiet: every read gets a full packet.
class NeverQuiet : public ForwardingDevice {
public:
    using ForwardingDevice::ForwardingDevice;
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        if (endpoint != tvusb::kEpReplyIn) return inner_->Bulk(endpoint, data, timeoutMs);
        std::fill(data.begin(), data.end(), uint8_t{0x55});
        return {platform::usb::Status::Ok, data.size()};
    }
};

// A reply pipe whose time-outs take their time: a read with nothing to
// give waits as long as it was allowed to.
class WaitsItsTimeOut : public ForwardingDevice {
public:
    using ForwardingDevice::ForwardingDevice;
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        const auto start = std::chrono::steady_clock::now();
        const platform::usb::TransferResult r = inner_->Bulk(endpoint, data, timeoutMs);
        if (endpoint == tvusb::kEpReplyIn && r.status == platform::usb::Status::Timeout && r.transferred == 0)
            std::this_thread::sleep_until(start + std::chrono::milliseconds(timeoutMs));
        return r;
    }
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Why no frame could go to the unit.
enum class Cause { FrameTooSmall, NotOpen, OutOfStep, PipeNeverQuiet };

struct NoFrameCase {
    UsbRow row;
    Cause cause;
    bool poll;          // the status poll, else a command frame
    std::string line;   // the start of the box's line
    std::string name;
};
void PrintTo(const NoFrameCase& c, std::ostream* os) { *os << c.name; }

std::vector<NoFrameCase> NoFrameCases() {
    const struct {
        Cause cause;
        const char* name;
        const char* line;
    } causes[] = {
        {Cause::FrameTooSmall, "frame too small", "USB frame size 16 is below 32"},
        {Cause::NotOpen, "unit not open", "USB unit is not open"},
        {Cause::OutOfStep, "replies out of step",
         "USB replies out of step: 1 earlier reply still owed past the time-out, so this frame's reply cannot be "
         "told apart; no frame goes to the unit until it has come: wait for it, or unplug the unit, plug it in "
         "again and search the units again"},
        {Cause::PipeNeverQuiet, "reply pipe never quiet",
         "USB frame not sent: the reply pipe kept sending bytes with no reply owed ("},
    };
    std::vector<NoFrameCase> cases;
    for (const UsbRow& row : kUsbRows)
        for (const auto& c : causes)
            for (const bool poll : {false, true})
                cases.push_back({row, c.cause, poll, c.line,
                                 std::string(row.name) + " " + (poll ? "poll " : "frame ") + c.name});
    return cases;
}

class NoFrameSentTest : public RowLinkTest, public ::testing::WithParamInterface<NoFrameCase> {
protected:
    void SetUp() override {
        UseRow(GetParam().row);
        link->Timings().commandTimeoutMs = kShortMs;
        link->Timings().pollRoundMs = 10;
    }
};

TEST_P(NoFrameSentTest, TheBoxShowsTheFailuresOwnLine) {
    const NoFrameCase& c = GetParam();
    usbsim::UnitConfig config;
    config.model = c.row.model;
    config.eepromReadyMs = 0;
    auto unit = AddUnit(config);
    tvusb::CUSBDevice& rec = *link->units.back();
    switch (c.cause) {
        case Cause::FrameTooSmall:
            unit->SetFault(Fault::SmallMaxPacket);
            rec.packetSize = unit->FramePackets();
            break;
        case Cause::NotOpen: rec.device.reset(); break;
        case Cause::OutOfStep:
            // A reply that did not come within its time-out.
            unit->SetFault(Fault::NoReply);
            ASSERT_FALSE(link->SendCommandFrame(rec, tvusb::UC_REPORT_DEVICE, 0, 1));
            unit->SetFault(Fault::NoReply, false);
            break;
        case Cause::PipeNeverQuiet: rec.device = std::make_unique<NeverQuiet>(std::move(rec.device)); break;
    }
    const size_t frames = unit->Frames().size();
    host.clear();

    const BOOL ok = c.poll ? link->PollUnitStatus(&run, kShortMs, CC_PROGRAM)
                           : link->SendCommandFrame(rec, tvusb::UC_REPORT_DEVICE, 0, 1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(unit->Frames().size(), frames);
    const std::vector<std::string> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(Lines());
    const std::string& box = boxes.front();
    EXPECT_TRUE(StartsWith(box, "UM_MESSAGE_REQUEST 0 " + c.line)) << box;
    EXPECT_TRUE(EndsWith(box, kUnit)) << box;
    // The line is the box's: the log does not hold it a second time.
    const std::string line = box.substr(std::string("UM_MESSAGE_REQUEST 0 ").size());
    EXPECT_FALSE(Saw("UM_MESSAGE_REQUEST 4 " + line));
}

INSTANTIATE_TEST_SUITE_P(Rows, NoFrameSentTest, ::testing::ValuesIn(NoFrameCases()), CaseName());

// A Stop in the poll's reply wait while the unit answers nothing, then (with
// or without the break) a search at once, before any time-out: the replies
// stay owed. The search's line, the next frame's failure and the refusal
// after it all name the way out.
struct BreakOwedCase {
    UsbRow row;
    bool breakToo;         // the host's Stop with the break member
    bool answersLater;     // the unit answers the frames after the search
    std::vector<std::string> lines;  // the lines, in order, the unit named at their end
    std::string name;
};
void PrintTo(const BreakOwedCase& c, std::ostream* os) { *os << c.name; }

std::vector<BreakOwedCase> BreakOwedCases() {
    const std::string wayOutOne = "wait for it, or unplug the unit, plug it in again and search the units again";
    const std::string wayOutMany = "wait for them, or unplug the unit, plug it in again and search the units again";
    const struct {
        const char* name;
        bool breakToo, answersLater;
        std::vector<std::string> lines;
    } variants[] = {
        {"break, the unit silent", true, false,
         {"4 USB unit opened again: 0 earlier replies read off, 2 still owed: " + wayOutMany,
          "4 USB reply not received: 2 earlier replies owed, time-out after 0 of 2048 bytes of the oldest still "
          "missing; this frame's reply is owed too: " + wayOutMany,
          "0 USB replies out of step: 3 earlier replies still owed past the time-out, so this frame's reply cannot "
          "be told apart; no frame goes to the unit until they have come: " + wayOutMany}},
        {"stop only, the unit answers the frames after it", false, true,
         {"4 USB unit opened again: 0 earlier replies read off, 1 still owed: " + wayOutOne,
          "4 USB reply not received: time-out after 0 of 2048 bytes within 200 ms; the unit still owes it: " +
              wayOutOne,
          "0 USB replies out of step: 1 earlier reply still owed past the time-out, so this frame's reply cannot "
          "be told apart; no frame goes to the unit until it has come: " + wayOutOne}},
    };
    std::vector<BreakOwedCase> cases;
    for (const UsbRow& row : kUsbRows)
        for (const auto& v : variants)
            cases.push_back({row, v.breakToo, v.answersLater, v.lines, std::string(row.name) + " " + v.name});
    return cases;
}

class BreakOwedTest : public RowLinkTest, public ::testing::WithParamInterface<BreakOwedCase> {
protected:
    void SetUp() override {
        UseRow(GetParam().row);
        link->Timings().pollRoundMs = 10;
    }
};

TEST_P(BreakOwedTest, TheWayOutIsNamedFromTheFirstLineOn) {
    const BreakOwedCase& c = GetParam();
    tvtest::WriteFile(env.moduleDir() + "/qlxmaster.bix", std::string(4096, '\x5A'));
    constexpr uint32_t kLongMs = 60000;  // no time-out runs out before the search
    link->Timings().commandTimeoutMs = kLongMs;
    auto unit = ProgrammingUnit();
    unit->SetFault(Fault::NoReply);
    tvusb::CUSBDevice& rec = *link->units.back();
    rec.device = std::make_unique<WaitsItsTimeOut>(std::move(rec.device));

    std::atomic<bool> done{false};
    std::thread worker([&] {
        link->PollUnitStatus(&run, kLongMs, CC_PROGRAM);
        done = true;
    });
    PumpUntil([&] { return done || unit->Frames().back().code == usbsim::kPollCode; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run = 0;
    PumpUntil([&] { return done.load(); });
    worker.join();
    if (c.breakToo) {
        link->Break();
        PumpUntil([&] { return unit->Frames().back().code == usbsim::kBreakCode; });
    }
    host.clear();
    ASSERT_EQ(link->FindUsbUnits(-1, 1), 1);  // ends the break's wait

    run = 1;
    link->Timings().commandTimeoutMs = kShortMs;
    if (c.answersLater) unit->SetFault(Fault::NoReply, false);
    for (int frame = 0; frame < 2; ++frame)
        EXPECT_FALSE(link->SendCommandFrame(*link->units.back(), tvusb::UC_REPORT_DEVICE, 0, 1));

    // The lines about owed replies, kind and text.
    std::vector<std::string> owedLines;
    for (const std::string& l : Lines()) {
        if (!StartsWith(l, "UM_MESSAGE_REQUEST ") || l.find("owe") == std::string::npos) continue;
        owedLines.push_back(l.substr(std::string("UM_MESSAGE_REQUEST ").size()));
    }
    std::vector<std::string> expected;
    for (const std::string& l : c.lines) expected.push_back(l + kUnit);
    EXPECT_EQ(owedLines, expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, BreakOwedTest, ::testing::ValuesIn(BreakOwedCases()), CaseName());

}  // namespace
}  // namespace tvusbtest
