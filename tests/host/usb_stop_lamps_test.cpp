// Stop during Program on each USB row, seen through the window's lamps: the
// control's reports go to a window whose handler is the frame's, and its gang
// operations set the lamps of a "Gang Status" panel from the control's site
// masks. A site at work when the operation stopped shows as failed, never as
// one that took no part; a unit the operation's frame never went out to
// shows no site at work. Simulated units in the same process, real waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/usb/usb_operations.h"
#include "host/control_messages.h"
#include "host/gang_lamps.h"
#include "platform/message.h"
#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

constexpr int kProgramCommand = 6;

// The frame's gang operations on a lamp panel, with the control's unit count
// and masks; everything else is not asked for here.
class LampFrame : public IControlMessageFrame {
public:
    LampFrame(CGangLampPanel& panel, tvusb::CUSBLibrary*& link) : panel_(panel), link_(link) {}

    int32_t ModelCode() override { return 0; }
    std::string HostVersion() override { return {}; }
    std::string LibVersion() override { return {}; }
    void SetTitle(const std::string&) override {}
    void WriteLogFile(const std::string&) override {}
    void AppendLogLine(const std::string&) override {}
    void SetProgressRange(uint64_t) override {}
    void SetProgressPos(uint64_t) override {}
    void PrepareGangLamps() override { panel_.PrepareGangLamps(Units()); }
    void RefreshGangStatus() override { panel_.RefreshGangStatus(Units(), kProgramCommand, Masks()); }
    void ShowGangResult() override { panel_.ShowGangResult(Units(), kProgramCommand, Masks()); }
    BOOL StartCommand(int, BOOL) override { return FALSE; }
    void ReportCommandResult(int, int) override {}
    HWND BoxOwner() override { return nullptr; }

private:
    int Units() { return tvusb::GetUSBDeviceCount(*link_); }
    GangMaskReader Masks() {
        return [this](int i) {
            return UnitGangMasks{static_cast<GangMask>(tvusb::GetUSBDeviceGangStatus(*link_, i)),
                                 static_cast<GangMask>(tvusb::GetUSBDeviceStartGangStatus(*link_, i))};
        };
    }

    CGangLampPanel& panel_;
    tvusb::CUSBLibrary*& link_;
};

// Lamps of one unit's panel as letters: 'e' Empty, 'R' Run, 'O' OK, 'X' Error.
std::string SitesOf(const CGangLampPanel& panel, int unitPanel) {
    std::string out;
    for (int site = 1; site <= kGangSites; ++site) {
        switch (panel.SiteLamp(unitPanel, site)) {
        case LampState::Empty: out += 'e'; break;
        case LampState::Run: out += 'R'; break;
        case LampState::OK: out += 'O'; break;
        case LampState::Error: out += 'X'; break;
        case LampState::NoUnit: out += '-'; break;
        }
    }
    return out;
}

class UsbStopLampsTest : public RowLinkTest, public ::testing::WithParamInterface<UsbRow> {
protected:
    void SetUp() override {
        UseRow(GetParam());
        link->Timings().pollRoundMs = 100;
        linkPtr = link.get();
        window = CreateMessageWindow([this](HWND, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
            // The lamps take the frame's own handler; reports and boxes only
            // the log of this test.
            if (msg == UM_OPERATION_STATE) return *messages.Handle(msg, w, l);
            if (msg == UM_MESSAGE_REQUEST) lines.push_back(std::to_string(w) + " " + reinterpret_cast<const char*>(l));
            return 0;
        });
        link->SetHostWindow(window);
    }
    // Program on a worker thread; `result` is set before `done`.
    std::thread StartProgram(BOOL& result, std::atomic<bool>& done) {
        return std::thread([this, &result, &done] {
            result = tvusb::RunDeviceOperation(*link, &run, tvusb::DeviceOperation::Program);
            done = true;
        });
    }
    // Stop as the window's: the run flag cleared, then the break.
    void Stop() {
        run = 0;
        tvusb::USBBreak(*link);
    }
    // Waits for Program and the break to end: the operation failed, and the
    // lamps of units 1 and 2 read `stopped`.
    void ExpectStopped(std::thread& worker, const BOOL& result, const std::atomic<bool>& done,
                       const std::array<const char*, 2>& stopped) {
        PumpUntil([&] { return done && !link->Breaking(); });
        worker.join();
        EXPECT_FALSE(result);
        EXPECT_EQ(SitesOf(panel, kUnit1Panel), stopped[0]);
        EXPECT_EQ(SitesOf(panel, kUnit2Panel), stopped[1]);
    }
    void TearDown() override {
        link.reset();
        DestroyWindow(window);
    }

    CGangLampPanel panel;
    tvusb::CUSBLibrary* linkPtr = nullptr;
    LampFrame frame{panel, linkPtr};
    CControlMessages messages{frame};
    HWND window = nullptr;
    std::vector<std::string> lines;
};

// Two units program, each on the sites its busy polls report; Stop (the run
// flag cleared, then the break member, on the window's thread) while both
// run.
TEST_P(UsbStopLampsTest, SitesAtWorkWhenStoppedShowAsFailed) {
    struct Case {
        const char* name;
        std::array<uint16_t, 2> busySites;
        std::array<const char*, 2> running, stopped;
    } const cases[] = {
        {"sites 1 to 4 and sites 1 and 3", {0x000F, 0x0005},
         {"RRRReeeeeeeeeeee", "ReReeeeeeeeeeeee"}, {"XXXXeeeeeeeeeeee", "XeXeeeeeeeeeeeee"}},
        // A site word of all sites: no start mask on the Tarvel-Z row.
        {"every site and sites 1 and 3", {0xFFFF, 0x0005},
         {"RRRRRRRRRRRRRRRR", "ReReeeeeeeeeeeee"}, {"XXXXXXXXXXXXXXXX", "XeXeeeeeeeeeeeee"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->RemoveAllUnits();
        run = 1;
        std::vector<std::shared_ptr<usbsim::Unit>> sims;
        for (uint16_t mask : c.busySites) {
            sims.push_back(ProgrammingUnit());
            usbsim::CommandScript s = sims.back()->Script(tvusb::UC_PROGRAM);
            s.busySiteMask = mask;
            sims.back()->SetScript(tvusb::UC_PROGRAM, s);
        }

        std::atomic<bool> done{false};
        BOOL result = TRUE;
        std::thread worker = StartProgram(result, done);
        PumpUntil([&] {
            return done || (SitesOf(panel, kUnit1Panel) == c.running[0] && SitesOf(panel, kUnit2Panel) == c.running[1]);
        });
        ASSERT_FALSE(done);
        Stop();
        ExpectStopped(worker, result, done, c.stopped);
        for (const auto& sim : sims) EXPECT_EQ(sim->Frames().back().code, usbsim::kBreakCode);
        for (const auto& l : lines) EXPECT_NE(l.front(), '0') << l;  // no error box
    }
}

// Two units are sent Program; the Stop (or a failed frame) comes before any
// poll reply told a unit's sites. A unit that was sent the frame shows every
// site failed, one that was not shows every site out of the operation.
TEST_P(UsbStopLampsTest, AUnitSentTheFrameNeverShowsSitesOutOfTheOperation) {
    constexpr const char* kAllFailed = "XXXXXXXXXXXXXXXX";
    constexpr const char* kNone = "eeeeeeeeeeeeeeee";
    enum class Moment {
        FirstFrameReply,   // unit 1's Program reply is late; unit 2 not sent
        SecondFrameReply,  // unit 2's Program reply is late
        PollRoundWait,     // both started, the first poll round not yet over
        FirstPollReply,    // the first poll waits for a late reply
        FrameFails,        // no Stop: unit 2 never answers its Program frame
    };
    struct Case {
        const char* name;
        Moment moment;
        std::array<const char*, 2> stopped;
    } const cases[] = {
        {"in the first unit's frame", Moment::FirstFrameReply, {kAllFailed, kNone}},
        {"in the second unit's frame", Moment::SecondFrameReply, {kAllFailed, kAllFailed}},
        {"in the first poll round", Moment::PollRoundWait, {kAllFailed, kAllFailed}},
        {"in the first poll reply", Moment::FirstPollReply, {kAllFailed, kAllFailed}},
        {"a frame that failed", Moment::FrameFails, {kAllFailed, kAllFailed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->RemoveAllUnits();
        lines.clear();
        run = 1;
        link->Timings().pollRoundMs = c.moment == Moment::PollRoundWait ? 60000 : 300;
        link->Timings().commandTimeoutMs = c.moment == Moment::FrameFails ? 200 : 0;
        std::vector<std::shared_ptr<usbsim::Unit>> sims{ProgrammingUnit(), ProgrammingUnit()};
        const auto framesOf = [&](size_t i, uint32_t code) {
            size_t n = 0;
            for (const auto& f : sims[i]->Frames()) n += f.code == code;
            return n;
        };
        // Each sim took one Program frame of the fixture's already.
        std::function<bool()> stopNow;
        switch (c.moment) {
            case Moment::FirstFrameReply:
                AnswerLate(*sims[0], 300);
                stopNow = [&] { return framesOf(0, tvusb::UC_PROGRAM) == 2; };
                break;
            case Moment::SecondFrameReply:
                AnswerLate(*sims[1], 300);
                stopNow = [&] { return framesOf(1, tvusb::UC_PROGRAM) == 2; };
                break;
            case Moment::PollRoundWait:
                stopNow = [&] { return framesOf(1, tvusb::UC_PROGRAM) == 2; };
                break;
            case Moment::FirstPollReply:
                stopNow = [&] {
                    if (framesOf(1, tvusb::UC_PROGRAM) == 2 && !sims[0]->HasFault(usbsim::Fault::LateReply)) {
                        AnswerLate(*sims[0], 400);
                        AnswerLate(*sims[1], 400);
                    }
                    return framesOf(0, tvusb::UC_POLL) > 0;
                };
                break;
            case Moment::FrameFails: sims[1]->SetFault(usbsim::Fault::NoReply); break;
        }

        std::atomic<bool> done{false};
        BOOL result = TRUE;
        std::thread worker = StartProgram(result, done);
        if (stopNow) {
            PumpUntil([&] { return done || stopNow(); });
            ASSERT_FALSE(done);
            Stop();
        }
        ExpectStopped(worker, result, done, c.stopped);
        // A unit never sent the frame is not working; the others got a break.
        for (size_t i = 0; i < sims.size(); ++i) {
            if (c.stopped[i] == kAllFailed && !(c.moment == Moment::FrameFails && i == 1)) {
                EXPECT_EQ(sims[i]->Frames().back().code, usbsim::kBreakCode) << i;
            }
        }
        if (c.moment == Moment::FirstFrameReply) {
            EXPECT_EQ(framesOf(1, tvusb::UC_PROGRAM), 1u);
        }
        if (c.moment != Moment::FrameFails) {
            for (const auto& l : lines) EXPECT_NE(l.front(), '0') << l;  // no error box
        }
        for (const auto& sim : sims) sim->ClearFaults();
    }
}

// Two units left masks from an earlier operation; the Stop of the next one
// comes before a unit was sent its frame. That unit took no part: its lamps
// read cream whatever the earlier operation left, and the log names every
// such unit in one line.
TEST_P(UsbStopLampsTest, AUnitTheStopCameBeforeReadsOutOfTheOperation) {
    constexpr const char* kAllFailed = "XXXXXXXXXXXXXXXX";
    constexpr const char* kNone = "eeeeeeeeeeeeeeee";
    struct Earlier {
        const char* name;
        uint16_t start, site;
    } const earlier[] = {
        {"a stopped operation", 0xFFFF, 0x0000},  // every site red
        {"a passed operation", 0x000F, 0x000F},   // sites 1 to 4 at work
    };
    struct Moment {
        const char* name;
        bool beforeAnyFrame;  // else in the wait for unit 1's late reply
        std::array<const char*, 2> stopped;
        const char* line;
    } const moments[] = {
        {"before any frame", true, {kNone, kNone},
         "4 USB unit 1 (serial 0) and USB unit 2 (serial 0) were not started: the operation was stopped."},
        {"in the first unit's frame", false, {kAllFailed, kNone},
         "4 USB unit 2 (serial 0) was not started: the operation was stopped."},
    };
    for (const Earlier& e : earlier) {
        for (const Moment& m : moments) {
            SCOPED_TRACE(std::string(e.name) + ", " + m.name);
            link->RemoveAllUnits();
            lines.clear();
            run = 1;
            link->Timings().pollRoundMs = 300;
            std::vector<std::shared_ptr<usbsim::Unit>> sims{ProgrammingUnit(), ProgrammingUnit()};
            for (const auto& unit : link->units)
                unit->UpdateStatus([&](tvusb::UsbUnitStatus& s) {
                    s.startMask = e.start;
                    s.siteMask = e.site;
                });

            std::atomic<bool> done{false};
            BOOL result = TRUE;
            std::thread worker;
            if (m.beforeAnyFrame) {
                // The Stop's break first, so the lamps end as the operation
                // leaves them.
                Stop();
                PumpUntil([&] { return !link->Breaking(); });
                worker = StartProgram(result, done);
            } else {
                AnswerLate(*sims[0], 300);
                const size_t before = sims[0]->Frames().size();
                worker = StartProgram(result, done);
                PumpUntil([&] { return done || sims[0]->Frames().size() > before; });
                ASSERT_FALSE(done);
                Stop();
            }
            ExpectStopped(worker, result, done, m.stopped);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), m.line), 1) << ::testing::PrintToString(lines);
            // Unit 2 got no Program frame beyond the fixture's.
            size_t programFrames = 0;
            for (const auto& f : sims[1]->Frames()) programFrames += f.code == tvusb::UC_PROGRAM;
            EXPECT_EQ(programFrames, 1u);
            for (const auto& sim : sims) sim->ClearFaults();
        }
    }
}

// Two units are sent Program and the operation ends before its poll, in each
// way it can: a unit whose replies are out of step refuses the frame before
// it goes out, a unit unplugged before its frame, a frame whose pipe moves no
// byte of it, a frame cut after its first packet, a frame that fails after it
// went out, the operator stops it, or the Stop's break goes out to a unit out
// of step. A unit reads red only when some byte of the frame reached it;
// every unit that reads cream is named in a line, and each line says what
// went out.
TEST_P(UsbStopLampsTest, AUnitReadsFailedOnlyWhenTheFrameWentOutToIt) {
    constexpr const char* kAllFailed = "XXXXXXXXXXXXXXXX";
    constexpr const char* kNone = "eeeeeeeeeeeeeeee";
    enum class Ending {
        OutOfStep,        // the out-of-step unit refuses its frame; no Stop
        Unplugged,        // unit 1 is gone before its frame; no Stop
        NothingMoved,     // unit 2's frame pipe times out before its first byte; no Stop
        CutAfterPacket,   // unit 2 is gone after the first packet of its frame; no Stop
        FrameFails,       // unit 1 takes its frame and never answers; no Stop
        Stop,             // Stop while unit 1's reply is late
        BreakOutOfStep,   // the same, unit 2 out of step: its break goes out
    };
    const std::string unit1 = "USB unit 1 (serial 0)", unit2 = "USB unit 2 (serial 0)";
    const std::string failedBefore = ": the operation ended when the program frame (0x10002) to ";
    struct Case {
        const char* name;
        Ending ending;
        int outOfStep;  // the unit (0 or 1) that owes a reply past its time-out; -1 none
        std::array<const char*, 2> lamps;
        std::string line;  // the line naming the units that read cream
    } const cases[] = {
        {"unit 1 out of step", Ending::OutOfStep, 0, {kNone, kNone},
         "4 " + unit1 + " and " + unit2 + " were not started" + failedBefore + unit1 + " failed before it went out."},
        {"unit 2 out of step", Ending::OutOfStep, 1, {kAllFailed, kNone},
         "4 " + unit2 + " was not started" + failedBefore + unit2 + " failed before it went out."},
        {"unit 1 unplugged before its frame", Ending::Unplugged, -1, {kNone, kNone},
         "4 " + unit1 + " and " + unit2 + " were not started" + failedBefore + unit1 + " failed before it went out."},
        {"no byte of unit 2's frame moved", Ending::NothingMoved, -1, {kAllFailed, kNone},
         "4 " + unit2 + " was not started" + failedBefore + unit2 + " failed before it went out."},
        {"unit 2's frame cut after its first packet", Ending::CutAfterPacket, -1, {kAllFailed, kAllFailed},
         "4 " + unit1 + " and " + unit2 + " were still at work when the operation ended: their result is not known."},
        {"a frame that failed", Ending::FrameFails, -1, {kAllFailed, kNone},
         "4 " + unit2 + " was not started" + failedBefore + unit1 + " failed."},
        {"a Stop", Ending::Stop, -1, {kAllFailed, kNone},
         "4 " + unit2 + " was not started: the operation was stopped."},
        {"a Stop's break to a unit out of step", Ending::BreakOutOfStep, 1, {kAllFailed, kNone},
         "4 " + unit2 + " was not started: the operation was stopped."},
    };
    const std::string breakWentOut =
        "4 USB unit 2 (serial 0) may not have stopped: the break frame (0xAAAA4444) went out, but its reply was not "
        "taken (USB replies out of step: 1 earlier reply still owed past the time-out, so its reply, owed behind it, "
        "cannot be told apart: wait for them, or unplug the unit, plug it in again and search the units again).";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->RemoveAllUnits();
        run = 1;
        link->Timings().pollRoundMs = 300;
        std::vector<std::shared_ptr<usbsim::Unit>> sims{ProgrammingUnit(), ProgrammingUnit()};
        const auto programFrames = [&](size_t i) {
            size_t n = 0;
            for (const auto& f : sims[i]->Frames()) n += f.code == tvusb::UC_PROGRAM;
            return n;
        };
        if (c.outOfStep >= 0) {
            // A reply that never came within its time-out stays owed.
            usbsim::Unit& sim = *sims[static_cast<size_t>(c.outOfStep)];
            link->Timings().commandTimeoutMs = 200;
            sim.SetFault(usbsim::Fault::NoReply);
            EXPECT_FALSE(link->SendCommandFrame(*link->units[static_cast<size_t>(c.outOfStep)], tvusb::UC_CHECKSUM,
                                                0, 1));
            sim.SetFault(usbsim::Fault::NoReply, false);
        }
        link->Timings().commandTimeoutMs = c.ending == Ending::FrameFails ? 200 : 0;
        if (c.ending == Ending::FrameFails) sims[0]->SetFault(usbsim::Fault::NoReply);
        if (c.ending == Ending::Stop || c.ending == Ending::BreakOutOfStep) AnswerLate(*sims[0], 300);
        if (c.ending == Ending::Unplugged) bus.Remove(sims[0]);
        const bool pipeCut = c.ending == Ending::NothingMoved || c.ending == Ending::CutAfterPacket;
        if (pipeCut) {
            tvusb::CUSBDevice& record = *link->units[1];
            record.device = std::make_unique<FramePipeCut>(
                std::move(record.device), c.ending == Ending::CutAfterPacket ? record.packetSize : 0,
                c.ending == Ending::CutAfterPacket ? platform::usb::Status::NoDevice : platform::usb::Status::Timeout);
        }
        lines.clear();

        const size_t before = sims[0]->Frames().size();
        std::atomic<bool> done{false};
        BOOL result = TRUE;
        std::thread worker = StartProgram(result, done);
        if (c.ending == Ending::Stop || c.ending == Ending::BreakOutOfStep) {
            PumpUntil([&] { return done || sims[0]->Frames().size() > before; });
            ASSERT_FALSE(done);
            Stop();
        }
        ExpectStopped(worker, result, done, c.lamps);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << ::testing::PrintToString(lines);
        // A unit read cream was sent no Program frame beyond the fixture's;
        // one read red was (a cut one is no whole frame).
        for (size_t i = 0; i < sims.size(); ++i)
            if (!(c.ending == Ending::CutAfterPacket && i == 1)) {
                EXPECT_EQ(programFrames(i), c.lamps[i] == kNone ? 1u : 2u) << i;
            }
        // A frame whose sending was tried and failed is the row's send
        // time-out, whether or not a byte of it moved.
        if (const char* box = link->Link().textFrameSendFailed;
            box && (c.ending == Ending::Unplugged || pipeCut)) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("0 ") + box), 1)
                << ::testing::PrintToString(lines);
        }
        if (c.ending == Ending::BreakOutOfStep) {
            EXPECT_EQ(sims[1]->Frames().back().code, usbsim::kBreakCode);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), breakWentOut), 1) << ::testing::PrintToString(lines);
        }
        // No line says a frame did not go where one went.
        for (const auto& l : lines) {
            if (l.find("no frame goes to the unit") == std::string::npos) continue;
            EXPECT_EQ(c.ending, Ending::OutOfStep) << l;
        }
        for (const auto& sim : sims) sim->ClearFaults();
    }
}

// Two units program, both at work on sites 1 and 2; then a unit fails in the
// poll: it stops answering, or it is unplugged (after the other one passed,
// too). The operation fails with the row's time-out box; no site reads
// passed unless its unit said so, none stays at work, and one line names the
// units still at work.
TEST_P(UsbStopLampsTest, SitesAtWorkWhenAUnitFailsThePollShowAsFailed) {
    constexpr const char* kRunning = "RReeeeeeeeeeeeee";
    constexpr const char* kFailed = "XXeeeeeeeeeeeeee";
    constexpr const char* kPassed = "OOeeeeeeeeeeeeee";
    constexpr uint32_t kPollTimeOutMs = 400;
    const std::string both =
        "4 USB unit 1 (serial 0) and USB unit 2 (serial 1) were still at work when the operation ended: their result "
        "is not known.";
    const std::string second =
        "4 USB unit 2 (serial 1) was still at work when the operation ended: its result is not known.";
    enum class Failure { Silent, Unplugged };
    struct Case {
        const char* name;
        size_t failing;  // the unit that fails in the poll
        Failure failure;
        bool firstPasses;  // unit 1 ends with sites 1 and 2 passed before that
        std::array<const char*, 2> ended;
        std::string line;
    } const cases[] = {
        {"unit 2 stops answering", 1, Failure::Silent, false, {kFailed, kFailed}, both},
        {"unit 2 unplugged", 1, Failure::Unplugged, false, {kFailed, kFailed}, both},
        {"unit 1 stops answering", 0, Failure::Silent, false, {kFailed, kFailed}, both},
        {"unit 2 unplugged after unit 1 passed", 1, Failure::Unplugged, true, {kPassed, kFailed}, second},
    };
    // The row with a short poll time-out.
    model_ = GetParam().values();
    usb_ = *model_.usb;
    usb_.operationPollMs = kPollTimeOutMs;
    model_.usb = &usb_;
    MakeLink(model_);
    link->Timings().sleep = nullptr;
    link->Timings().pollRoundMs = 100;
    link->Timings().commandTimeoutMs = kPollTimeOutMs;
    link->SetHostWindow(window);
    linkPtr = link.get();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->RemoveAllUnits();
        lines.clear();
        run = 1;
        std::vector<std::shared_ptr<usbsim::Unit>> sims;
        for (int i = 0; i < 2; ++i) {
            sims.push_back(ProgrammingUnit());
            link->units.back()->unitNumber = i;
            usbsim::CommandScript s = sims.back()->Script(tvusb::UC_PROGRAM);
            s.busySiteMask = 0x0003;
            s.siteMask = 0x0003;
            s.finalState = usbsim::kStateDone;
            if (i == 0 && c.firstPasses) s.busyPolls = 2;
            sims.back()->SetScript(tvusb::UC_PROGRAM, s);
        }
        const unsigned firstPolls = sims[0]->PollsAnswered();
        // Lamps of the case before read nothing of this one.
        panel.PrepareGangLamps(2);

        std::atomic<bool> done{false};
        BOOL result = TRUE;
        std::thread worker = StartProgram(result, done);
        PumpUntil([&] {
            return done || (SitesOf(panel, kUnit1Panel) == kRunning && SitesOf(panel, kUnit2Panel) == kRunning &&
                            (!c.firstPasses || sims[0]->PollsAnswered() >= firstPolls + 3));
        });
        ASSERT_FALSE(done);
        usbsim::Unit& failing = *sims[c.failing];
        if (c.failure == Failure::Silent)
            failing.SetFault(usbsim::Fault::NoReply);
        else
            bus.Remove(sims[c.failing]);
        PumpUntil([&] { return done.load(); });
        worker.join();

        EXPECT_FALSE(result);
        EXPECT_EQ(SitesOf(panel, kUnit1Panel), c.ended[0]);
        EXPECT_EQ(SitesOf(panel, kUnit2Panel), c.ended[1]);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << ::testing::PrintToString(lines);
        const char* box =
            c.failure == Failure::Silent ? link->Link().textPollReplyFailed : link->Link().textPollSendFailed;
        if (box) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("0 ") + box), 1);
        }
        for (const auto& sim : sims) sim->ClearFaults();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UsbStopLampsTest, ::testing::ValuesIn(kUsbRows), UsbRowName());

}  // namespace
}  // namespace tvusbtest
