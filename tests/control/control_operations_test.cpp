// Device operations of the control against two simulated units on 127.0.0.1
// and 127.0.0.2. The host lives on a window thread of its own and reads the
// gang masks back through the dispatch interface on every gang-state message,
// while the control's thread waits inside SendMessage.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/dialogs/config_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "control/buffer/base/messages.h"
#include "control/core/model_values.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/control/control_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";
constexpr int kPollMs = 2;
constexpr int kWaitMs = 5000;  // upper bound for a test's own waits
const char* const kNotNetworkMode = "UM_MESSAGE_REQUEST 4 Tarvel-K is not the network mode.";

using Lines = std::vector<std::string>;
using Args = std::vector<std::string>;

// Arguments that make a simulated unit play a script for one command. Steps are separated by
// semicolons and hold a word, a percentage and a gang mask; a status poll is answered with one
// step. A script that ends in RUN does not finish by itself, which the stop tests rely on. For
// PROGRAM and "RUN,10,FFFF" the result is --script followed by PROGRAM=RUN,10,FFFF.
Args Script(const std::string& command, const std::string& steps) { return {"--script", command + "=" + steps}; }

// Takes the first list by value, so a shared start such as kBothIdOk is copied and stays as it is.
// Args and Lines are the same vector type, so it joins expected lines as well as arguments.
Args Join(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The cast to unsigned is needed because the masks arrive as signed 16-bit values. FFFE is -2;
// promoted to int without the cast it would print as FFFFFFFE, which does not fit the 8-byte
// buffer with its terminator.
std::string Hex4(int16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<uint16_t>(v));
    return text;
}

// Start of an operation whose units both pass the ID check with all sockets.
const Lines kBothIdOk = {
    "UM_OPERATION_STATE 0 0",
    "UM_PROGRESS_RANGE 100 18", "UM_OPERATION_STATE -1 0 FFFF/FFFF 0000/0000", "UM_PROGRESS_POS 100 18",
    "UM_PROGRESS_RANGE 100 18", "UM_OPERATION_STATE -1 0 FFFF/FFFF FFFF/FFFF", "UM_PROGRESS_POS 100 18",
};

const char* const kStopped = "UM_MESSAGE_REQUEST 4 Program : the operation was stopped.";

// The last gang state the host read, with the masks.
std::string LastGangState(const Lines& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->rfind("UM_OPERATION_STATE -1 0", 0) == 0) return *it;
    return {};
}

// True if a frame the unit received ends in the given command. The 5 is the length of "&COM:"; for
// PROGRAM the last 12 characters are compared. The size test comes first, since a shorter frame
// would make the unsigned subtraction wrap. A command followed by further text does not match.
bool Got(const tvtest::SimUnit& unit, const std::string& command) {
    for (const auto& f : unit.ReceivedFrames())
        if (f.size() >= command.size() + 5 && f.compare(f.size() - command.size() - 5, std::string::npos,
                                                         "&COM:" + command) == 0)
            return true;
    return false;
}

// Keeps two threads at work: the host and its message handler on the window thread, the control's
// operations on the test's thread or on a worker. A line is recorded while the control waits for
// its SendMessage to return, so the record is complete when a blocking operation returns.
class ControlOperationsTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        // The host is made on the window thread, so its window belongs to that thread and its
        // messages are handled there. Run must have finished before the next lines use host.
        window.Run([&] { host = std::make_unique<tvtest::RecordingHost>(); });
        ctrl = new CTarvelKActiveXACtrl(TarvelKValues());
        ASSERT_EQ(ctrl->CreateControlWindow(host->hwnd(), nullptr, &hwnd), S_OK);
        ctrl->Link().SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
        ctrl->Link().PollIntervalMs = kPollMs;
        ctrl->RunFlag = 1;
        // Runs on the window thread. For a gang change it calls back into the control for the
        // masks of both positions and appends them as current/start, for example FFFE/FFFF
        // 00FF/FFFF. The masks are read while the sender waits, so the line shows what a host sees
        // at that moment and not what a later poll made of it.
        host->OnMessage([this](const tvtest::RecordedMessage& m) -> LRESULT {
            std::string line = tvtest::RecordingHost::Format(m);
            if (m.msg == UM_OPERATION_STATE && m.wParam == kOperationGangChanged) {
                for (int32_t i = 0; i < 2; ++i)
                    line += " " + Hex4(Call(dispid_k::GetGangStatus, {Variant::I4(i)}).iVal()) + "/" +
                            Hex4(Call(dispid_k::GetStartGangStatus, {Variant::I4(i)}).iVal());
            }
            // Taken after the dispatch calls, so that none of them runs with the lock held. The
            // mutex is not recursive: a call that led to another message here would block on it.
            std::lock_guard lock(mu);
            if (m.msg == UM_OPERATION_STATE && m.wParam == kOperationGangChanged)
                seenOn.push_back(std::this_thread::get_id());
            lines.push_back(line);
            return 0;
        });
    }

    void TearDown() override {
        // The order matters. The handler goes first because it calls into ctrl, then the control
        // is released while the host window still exists, and last the host is destroyed on the
        // thread that made it, as a window has to be. The null checks cover a SetUp that stopped
        // half way.
        if (host) host->OnMessage({});
        if (ctrl) ctrl->Release();
        window.Run([&] { host.reset(); });
    }

    Variant Call(DISPID id, std::vector<Variant> args = {}) {
        Variant result;
        EXPECT_EQ(ctrl->Invoke(id, args.data(), static_cast<unsigned>(args.size()), &result), S_OK) << id;
        return result;
    }

    // Finds the units and then forgets the messages the search produced, so the record starts with
    // the operation under test. A fatal failure in here ends just this function, which is why
    // callers check HasFatalFailure before going on. A null unit2 means a search with one unit.
    void Connect(tvtest::SimUnit& unit1, tvtest::SimUnit* unit2) {
        tvtest::FindSimUnits(ctrl->Link(), ctrl->Config().Options(), unit1, unit2);
        Clear();
    }

    Lines Recorded() {
        std::lock_guard lock(mu);
        return lines;
    }
    void Clear() {
        std::lock_guard lock(mu);
        lines.clear();
        seenOn.clear();
    }

    // Looks through what was recorded since the last Clear, so a line that came before the call
    // counts too. Gives false after kWaitMs; a caller with a running worker has to stop and join
    // it before it reports that.
    bool WaitForLine(const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const Lines now = Recorded();
            if (std::find(now.begin(), now.end(), line) != now.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    tvtest::WindowThread window;
    std::unique_ptr<tvtest::RecordingHost> host;
    CTarvelKActiveXACtrl* ctrl = nullptr;
    HWND hwnd = nullptr;
    // Guards lines and seenOn, which the window thread fills while other threads read or clear
    // them.
    std::mutex mu;
    Lines lines;  // "UM_OPERATION_STATE -1 0 cur/start cur/start" with the masks the host read
    std::vector<std::thread::id> seenOn;  // threads the host read masks on (window thread only)
};

struct OperationCase {
    const char* name;
    DISPID op;
    const char* command;  // what the units are told to start
    Args unit1, unit2;
    // What the operation returns. It can be true although a unit failed: the case where one unit
    // fails and the other runs on to OK expects true.
    bool result;
    // The complete record, compared line by line, so it also fixes the number of polls. The
    // progress shown is the lowest among the units still taking part, held between 0 and 100: 10
    // and 37 give 10, then 60 beside a finished unit gives 60. A unit that failed no longer
    // counts, so FAIL at 40 beside RUN at 50 gives 50.
    Lines expected;
    bool unit1Started = true;
};

// The operations here other than IDCheck first check the units one after the other, with a
// progress range for each, and then start those that passed together. IDCheck checks both at once
// under one range. During an ID check the start mask follows the current one; afterwards it stays
// fixed while the current mask follows the polls. Read is different: it takes its start mask from
// the first reading that is not zero, so 0000, 0F00, 0F0F leaves 0F00.
TEST_F(ControlOperationsTest, OperationsPlayUnitScriptsWithProgressMasksAndEnd) {
    // When the last units end in the same poll and one of them did not report OK, the operation
    // returns false, both current masks go to 0000 and no end line follows. The case with every
    // socket lost differs: the units report OK with mask 0000, so the end line comes although the
    // result is false.
    const OperationCase cases[] = {
        {"both finish", dispid_k::Program, "PROGRAM", Script("PROGRAM", "RUN,10,FFFF;RUN,60,FFFF;OK,100,FFFE"),
         Script("PROGRAM", "RUN,37,00FF;OK,100,00FF"), true,
         Join(kBothIdOk, {"UM_PROGRESS_RANGE 100 6",
                          "UM_OPERATION_STATE -1 0 FFFF/FFFF 00FF/FFFF", "UM_PROGRESS_POS 10 6",
                          "UM_OPERATION_STATE -1 0 FFFF/FFFF 00FF/FFFF", "UM_PROGRESS_POS 60 6",
                          "UM_OPERATION_STATE -1 0 FFFE/FFFF 00FF/FFFF", "UM_PROGRESS_POS 100 6",
                          "UM_OPERATION_STATE 1 0"})},
        {"one fails while the other runs on", dispid_k::Program, "PROGRAM",
         Script("PROGRAM", "RUN,20,FFFF;FAIL,40,00F0"), Script("PROGRAM", "RUN,10,0F0F;RUN,50,0F0F;OK,100,0F0F"),
         true,
         Join(kBothIdOk, {"UM_PROGRESS_RANGE 100 6",
                          "UM_OPERATION_STATE -1 0 FFFF/FFFF 0F0F/FFFF", "UM_PROGRESS_POS 10 6",
                          "UM_MESSAGE_REQUEST 4 Program : Tarvel-K (127.0.0.1) reported FAIL (GANG 00F0).",
                          "UM_OPERATION_STATE -1 0 00F0/FFFF 0F0F/FFFF", "UM_PROGRESS_POS 50 6",
                          "UM_OPERATION_STATE -1 0 00F0/FFFF 0F0F/FFFF", "UM_PROGRESS_POS 100 6",
                          "UM_OPERATION_STATE 1 0"})},
        {"fail and ok in one poll", dispid_k::Blank, "BLANK", Script("BLANK", "RUN,30,FFFF;FAIL,30,0001"),
         Script("BLANK", "RUN,50,FFFF;OK,100,FFFF"), false,
         Join(kBothIdOk, {"UM_PROGRESS_RANGE 100 5",
                          "UM_OPERATION_STATE -1 0 FFFF/FFFF FFFF/FFFF", "UM_PROGRESS_POS 30 5",
                          "UM_MESSAGE_REQUEST 4 Blank : Tarvel-K (127.0.0.1) reported FAIL (GANG 0001).",
                          "UM_OPERATION_STATE -1 0 0001/FFFF FFFF/FFFF",
                          "UM_OPERATION_STATE -1 0 0000/FFFF 0000/FFFF"})},
        {"percent above 100 and an unknown word", dispid_k::Erase, "ERASE",
         Script("ERASE", "RUN,150,FFFF;RUN,37,FFFF;OK,100,FFFF"), Script("ERASE", "RUN,150,FFFF;RUN,150,FFFF;ABORT,0,FFFF"),
         false,
         Join(kBothIdOk, {"UM_PROGRESS_RANGE 100 4",
                          "UM_OPERATION_STATE -1 0 FFFF/FFFF FFFF/FFFF", "UM_PROGRESS_POS 100 4",
                          "UM_OPERATION_STATE -1 0 FFFF/FFFF FFFF/FFFF", "UM_PROGRESS_POS 37 4",
                          "UM_MESSAGE_REQUEST 4 Erase : Tarvel-K (127.0.0.2) reported ABORT (GANG FFFF).",
                          "UM_OPERATION_STATE -1 0 FFFF/FFFF FFFF/FFFF",
                          "UM_OPERATION_STATE -1 0 0000/FFFF 0000/FFFF"})},
        {"every socket lost", dispid_k::Verify, "VERIFY", Script("VERIFY", "OK,100,0000"),
         Script("VERIFY", "OK,100,0000"), false,
         Join(kBothIdOk, {"UM_PROGRESS_RANGE 100 7", "UM_OPERATION_STATE -1 0 0000/FFFF 0000/FFFF",
                          "UM_PROGRESS_POS 100 7", "UM_OPERATION_STATE 1 0"})},
        {"failed ID check drops the unit", dispid_k::Auto, "AUTO",
         Join(Script("IDCHECK", "RUN,150,00FF;RUN,-5,00FF;FAIL,0,0000"), Script("AUTO", "OK,100,1111")),
         Script("AUTO", "OK,100,0F0F"), true,
         {"UM_OPERATION_STATE 0 0", "UM_PROGRESS_RANGE 100 18",
          "UM_OPERATION_STATE -1 0 00FF/00FF 0000/0000", "UM_PROGRESS_POS 100 18",
          "UM_OPERATION_STATE -1 0 00FF/00FF 0000/0000", "UM_PROGRESS_POS 0 18",
          "UM_OPERATION_STATE -1 0 0000/0000 0000/0000", "UM_OPERATION_STATE -1 0 0000/0000 0000/0000",
          "UM_MESSAGE_REQUEST 4 Auto : Tarvel-K (127.0.0.1) takes no part: it reported FAIL (GANG 0000) during its "
          "ID check.",
          "UM_PROGRESS_RANGE 100 18", "UM_OPERATION_STATE -1 0 0000/0000 FFFF/FFFF", "UM_PROGRESS_POS 100 18",
          "UM_PROGRESS_RANGE 100 8", "UM_OPERATION_STATE -1 0 0000/0000 0F0F/FFFF", "UM_PROGRESS_POS 100 8",
          "UM_OPERATION_STATE 1 0"},
         false},
        {"read takes its start mask from the reading", dispid_k::Read, "READ",
         Join(Script("IDCHECK", "OK,100,00FF"), Script("READ", "RUN,10,0000;RUN,50,0F00;OK,100,0F0F")),
         Script("READ", "OK,100,FFFF"), true,
         {"UM_OPERATION_STATE 0 0", "UM_PROGRESS_RANGE 100 18", "UM_OPERATION_STATE -1 0 00FF/00FF 0000/0000",
          "UM_PROGRESS_POS 100 18", "UM_PROGRESS_RANGE 100 18", "UM_OPERATION_STATE -1 0 00FF/0000 FFFF/FFFF",
          "UM_PROGRESS_POS 100 18", "UM_PROGRESS_RANGE 100 3",
          "UM_OPERATION_STATE -1 0 0000/0000 FFFF/FFFF", "UM_PROGRESS_POS 10 3",
          "UM_OPERATION_STATE -1 0 0F00/0F00 FFFF/FFFF", "UM_PROGRESS_POS 50 3",
          "UM_OPERATION_STATE -1 0 0F0F/0F00 FFFF/FFFF", "UM_PROGRESS_POS 100 3", "UM_OPERATION_STATE 1 0"}},
        {"ID check of all units", dispid_k::IDCheck, "IDCHECK", Script("IDCHECK", "RUN,40,00FF;OK,100,00F0"),
         Script("IDCHECK", "OK,100,FFFF"), true,
         {"UM_OPERATION_STATE 0 0", "UM_PROGRESS_RANGE 100 18",
          "UM_OPERATION_STATE -1 0 00FF/00FF FFFF/FFFF", "UM_PROGRESS_POS 40 18",
          "UM_OPERATION_STATE -1 0 00F0/00F0 FFFF/FFFF", "UM_PROGRESS_POS 100 18", "UM_OPERATION_STATE 1 0"}},
    };
    for (const OperationCase& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::SimUnit unit1(kSim, c.unit1);
        tvtest::SimUnit unit2(kSim, Join({"--address", "127.0.0.2"}, c.unit2));
        Connect(unit1, &unit2);
        if (HasFatalFailure()) return;

        EXPECT_EQ(Call(c.op).boolVal(), c.result);
        EXPECT_EQ(Recorded(), c.expected);
        {
            std::lock_guard lock(mu);
            // Had the handler run on the calling thread, the masks in the record would not show
            // that the control answers another thread while it waits.
            for (const auto& id : seenOn) EXPECT_EQ(id, window.id());
        }
        EXPECT_EQ(Got(unit1, c.command), c.unit1Started);
        EXPECT_TRUE(Got(unit2, c.command));
        ctrl->CloseDeviceHandle();
    }
}

struct StopCase {
    const char* name;
    Args unit1Fault;  // how unit 1 answers BREAK
    bool logsNotNetworkMode;
};

// A stop has to reach both units even if the first refuses BREAK, and the waiting operation must
// return false with the stop message in place of the end line. Both scripts stay in RUN, so the
// operation does not finish by itself.
TEST_F(ControlOperationsTest, StopFromTheWindowThreadBreaksEveryUnit) {
    const StopCase cases[] = {
        {"both accept", {}, false},
        {"first refuses", {"--fault", "BREAK=fail"}, false},
        {"first does not know it", {"--fault", "BREAK=unk"}, true},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::SimUnit unit1(kSim, Join(Script("PROGRAM", "RUN,10,FFFF"), c.unit1Fault));
        tvtest::SimUnit unit2(kSim, Join({"--address", "127.0.0.2"}, Script("PROGRAM", "RUN,20,FFFF")));
        Connect(unit1, &unit2);
        if (HasFatalFailure()) return;
        // The pass before ended with a stop, so the flag is turned on again.
        ctrl->RunFlag = 1;

        // Starts as true, so that false afterwards must have come from the operation.
        bool result = true;
        std::thread worker([&] { result = Call(dispid_k::Program).boolVal(); });
        // Both units run by now: the lowest of 10 and 20 is 10, and the 6 goes with Program's
        // progress as in the table above. The outcome is just stored, because the worker must be
        // stopped and joined before a failed ASSERT may leave the scope; destroying a joinable
        // std::thread ends the process.
        const bool polling = WaitForLine("UM_PROGRESS_POS 10 6");
        // The host stops as its Stop command does: flag first, then the units.
        window.Run([&] {
            Call(dispid_k::SetBreak, {Variant::Bool(false)});
            Call(dispid_k::UserBreak);
        });
        worker.join();
        ASSERT_TRUE(polling);

        EXPECT_FALSE(result);
        EXPECT_FALSE(Call(dispid_k::GetBreak).boolVal());
        EXPECT_TRUE(Got(unit1, "BREAK"));
        EXPECT_TRUE(Got(unit2, "BREAK"));
        const Lines got = Recorded();
        // The current masks drop to 0000 while the start masks stay FFFF, which tells a stopped
        // site from one that took no part (0000/0000).
        EXPECT_EQ(LastGangState(got), "UM_OPERATION_STATE -1 0 0000/FFFF 0000/FFFF");
        EXPECT_EQ(got.back(), kStopped);
        EXPECT_EQ(std::count(got.begin(), got.end(), "UM_OPERATION_STATE 1 0"), 0);
        EXPECT_EQ(std::count(got.begin(), got.end(), "UM_OPERATION_STATE 0 0"), 2);  // operation and stop
        EXPECT_EQ(std::count(got.begin(), got.end(), kNotNetworkMode), c.logsNotNetworkMode ? 1 : 0);
        ctrl->CloseDeviceHandle();
    }
}

struct StopInCheckCase {
    const char* name;
    Args unit1, unit2;
    const char* stopAfter;  // the line after which the host stops
    bool secondChecked;     // unit 2 was sent its ID check
    const char* lastMasks;  // the last gang state the host read
};

// A stop that comes while a unit checks its IDs ends the operation as
// stopped, and no unit is said to have failed or to take no part; a unit the
// stop came before is not started at all; the sites at work keep their start
// mask, so the lamps show them dropped out.
TEST_F(ControlOperationsTest, StopDuringAnIdCheckBlamesNoUnit) {
    // The stop is timed by progress 30, which comes from the script of the unit meant to be
    // checking. In the first case unit 1 has passed with FFFF and unit 2 is at 00FF, so the last
    // masks are 0000/FFFF and 0000/00FF. In the second case unit 2 was not reached yet and stays
    // at 0000/0000.
    const StopInCheckCase cases[] = {
        {"while the second unit checks", Script("PROGRAM", "RUN,10,FFFF"), Script("IDCHECK", "RUN,30,00FF"),
         "UM_PROGRESS_POS 30 18", true, "UM_OPERATION_STATE -1 0 0000/FFFF 0000/00FF"},
        {"while the first unit checks", Script("IDCHECK", "RUN,30,00FF"), {}, "UM_PROGRESS_POS 30 18", false,
         "UM_OPERATION_STATE -1 0 0000/00FF 0000/0000"},
    };
    for (const StopInCheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::SimUnit unit1(kSim, c.unit1);
        tvtest::SimUnit unit2(kSim, Join({"--address", "127.0.0.2"}, c.unit2));
        Connect(unit1, &unit2);
        if (HasFatalFailure()) return;
        ctrl->RunFlag = 1;

        bool result = true;
        std::thread worker([&] { result = Call(dispid_k::Program).boolVal(); });
        const bool checking = WaitForLine(c.stopAfter);
        window.Run([&] {
            Call(dispid_k::SetBreak, {Variant::Bool(false)});
            Call(dispid_k::UserBreak);
        });
        worker.join();
        ASSERT_TRUE(checking);

        EXPECT_FALSE(result);
        const Lines got = Recorded();
        // The search text runs up to a unit's name. The stop message also begins with the
        // operation, but goes on without naming a unit, so it is not caught here.
        for (const std::string& line : got) EXPECT_EQ(line.find("UM_MESSAGE_REQUEST 4 Program : Tarvel-K"), std::string::npos) << line;
        EXPECT_EQ(got.back(), kStopped);
        EXPECT_EQ(LastGangState(got), c.lastMasks);
        EXPECT_EQ(Got(unit2, "IDCHECK"), c.secondChecked);
        EXPECT_FALSE(Got(unit2, "PROGRAM"));
        EXPECT_TRUE(Got(unit1, "BREAK"));
        ctrl->CloseDeviceHandle();
    }
}

// Until its own check has polled, a unit shows no masks: neither those of
// the command before nor the sums a checksum on the units left in them.
TEST_F(ControlOperationsTest, AUnitNotYetCheckedShowsNoOldMasks) {
    struct Case {
        const char* name;
        DISPID before;
    } cases[] = {{"after a Program", dispid_k::Program}, {"after a checksum on the units", dispid_k::ChecksumCRCTVK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both units report the same sums, because the checksum that runs first in one case must
        // succeed and does so when they agree.
        tvtest::SimUnit unit1(kSim, {"--buffer-info", "1000,1A2B,3C4D"});
        tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--buffer-info", "1000,1A2B,3C4D"});
        Connect(unit1, &unit2);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Call(c.before).boolVal());
        Clear();
        ASSERT_TRUE(Call(dispid_k::Program).boolVal());
        const Lines got = Recorded();
        // The first gang line belongs to unit 1's check. Unit 2 has not been asked yet, so it must
        // read 0000/0000; masks kept from the command before would show in that place.
        const auto first = std::find_if(got.begin(), got.end(),
                                        [](const std::string& l) { return l.rfind("UM_OPERATION_STATE -1 0", 0) == 0; });
        ASSERT_NE(first, got.end());
        EXPECT_EQ(*first, "UM_OPERATION_STATE -1 0 FFFF/FFFF 0000/0000");
        ctrl->CloseDeviceHandle();
    }
}

struct RefusalCase {
    const char* name;
    DISPID op;
    const char* command;
    const char* fault;  // on unit 2
};

// When unit 2 refuses its start, unit 1 is already running and would go on by itself, so the
// control sends it BREAK and returns false without waiting. The refusing unit runs nothing and
// gets no BREAK. The cases cover three ways of starting: after the ID checks, as an ID check of
// both units, and as a checksum.
TEST_F(ControlOperationsTest, UnitRefusingTheStartBreaksTheUnitsAlreadyStarted) {
    const RefusalCase cases[] = {
        {"program busy", dispid_k::Program, "PROGRAM", "PROGRAM=busy"},
        {"ID check refused", dispid_k::IDCheck, "IDCHECK", "IDCHECK=fail"},
        {"checksum unknown", dispid_k::ChecksumCRCTVK, "CHECKSUM_CRC", "CHECKSUM_CRC=unk"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::SimUnit unit1(kSim, Script(c.command, "RUN,10,FFFF"));
        tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--fault", c.fault});
        Connect(unit1, &unit2);
        if (HasFatalFailure()) return;

        EXPECT_FALSE(Call(c.op).boolVal());
        EXPECT_TRUE(Got(unit1, c.command));
        EXPECT_TRUE(Got(unit1, "BREAK"));
        EXPECT_FALSE(Got(unit2, "BREAK"));
        // No polling after the refusal.
        const auto frames = unit1.ReceivedFrames();
        // Program polls unit 1 during its ID check, which is expected. Counting therefore begins
        // at the frame that started the command; a STATUS_REQUEST from there on would mean that
        // the control went on waiting.
        const auto started = std::find_if(frames.begin(), frames.end(), [&](const std::string& f) {
            return f.find(std::string("&COM:") + c.command) != std::string::npos;
        });
        EXPECT_EQ(std::count_if(started, frames.end(),
                                [](const std::string& f) { return f.find("STATUS_REQUEST") != std::string::npos; }),
                  0);
        const Lines got = Recorded();
        EXPECT_EQ(std::count(got.begin(), got.end(), "UM_OPERATION_STATE 1 0"), 0);
        ctrl->CloseDeviceHandle();
    }
}

struct EmptyCase {
    const char* name;
    DISPID op;
    Lines expected;  // with a found flag but no unit in the list
};

// Covers two ways of having no unit: no search so far, where the operations return false without a
// message, and a search whose units were closed since, where they announce a start. Program then
// also sends the end line, the other three do not.
TEST_F(ControlOperationsTest, NothingToStartEndsAtOnce) {
    const EmptyCase cases[] = {
        {"program", dispid_k::Program, {"UM_OPERATION_STATE 0 0", "UM_OPERATION_STATE 1 0"}},
        {"ID check", dispid_k::IDCheck, {"UM_OPERATION_STATE 0 0"}},
        {"checksum", dispid_k::ChecksumCRCTVK, {"UM_OPERATION_STATE 0 0"}},
        {"program and verify", dispid_k::ProgramVerify, {"UM_OPERATION_STATE 0 0"}},
    };
    tvtest::SimUnit unit(kSim);
    // Before any search: nothing at all.
    for (const EmptyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Call(c.op).boolVal());
    }
    Call(dispid_k::UserBreak);
    EXPECT_TRUE(Recorded().empty());

    Connect(unit, nullptr);
    // Closing empties the list but leaves the found flag set, the state the expected lines are
    // about. For a position without a unit the masks read as 0 and the serial number as -1.
    ctrl->CloseDeviceHandle();
    ASSERT_TRUE(Call(dispid_k::GetFindNETDevice).boolVal());
    EXPECT_EQ(Call(dispid_k::GetNETDeviceCount).lVal(), 0);
    EXPECT_EQ(Call(dispid_k::GetGangStatus, {Variant::I4(0)}).iVal(), 0);
    EXPECT_EQ(Call(dispid_k::GetNETDeviceSerialNum, {Variant::I4(0)}).lVal(), -1);
    for (const EmptyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Clear();
        // A wait that never ends is stopped here, and then shows in the lines.
        std::thread watchdog([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ctrl->RunFlag = 0;
        });
        EXPECT_FALSE(Call(c.op).boolVal());
        // Joined before the flag goes back to 1; otherwise the late write of 0 could stop the next
        // case.
        watchdog.join();
        ctrl->RunFlag = 1;
        EXPECT_EQ(Recorded(), c.expected);
    }
}

// What happens to the units between a finished Erase and the next operation:
// control lines for both units ("set ..."), or "stop" to take them away.
struct StaleMaskCase {
    const char* name;
    DISPID op;
    Args unit1, unit2;
    Lines expected;
    const char* masks1;  // "current/start" the host reads afterwards
    const char* masks2;  // nullptr: the unit was never asked
};

class StaleMaskTest : public ControlOperationsTest {
protected:
    // Erase leaves 1234/FFFF on both units; then the case's changes and its
    // operation, which must fail without showing the Erase masks.
    void Run(const StaleMaskCase& c) {
        SCOPED_TRACE(c.name);
        // The mask 1234 differs both from the start mask FFFF and from 0000, so a leftover is easy
        // to tell from a fresh or a cleared mask.
        tvtest::SimUnit unit1(kSim, Script("ERASE", "OK,100,1234"));
        tvtest::SimUnit unit2(kSim, Join({"--address", "127.0.0.2"}, Script("ERASE", "OK,100,1234")));
        Connect(unit1, &unit2);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Call(dispid_k::Erase).boolVal());
        ASSERT_EQ(Masks(0), "1234/FFFF");
        ASSERT_EQ(Masks(1), "1234/FFFF");
        const std::pair<tvtest::SimUnit*, const Args*> units[] = {{&unit1, &c.unit1}, {&unit2, &c.unit2}};
        // Inside this loop, lines is the case's list of control lines and hides the fixture member
        // of that name. The changes come after the search and the Erase, so the units are already
        // known to the control when they vanish or start to refuse.
        for (auto [unit, lines] : units)
            for (const std::string& line : *lines) {
                if (line == "stop") unit->Stop();
                else ASSERT_TRUE(unit->Send(line)) << line;
            }
        Clear();

        EXPECT_FALSE(Call(c.op).boolVal());
        EXPECT_EQ(Recorded(), c.expected);
        EXPECT_EQ(Masks(0), c.masks1);
        if (c.masks2) {
            EXPECT_EQ(Masks(1), c.masks2);
        }
        ctrl->CloseDeviceHandle();
    }

    std::string Masks(int32_t position) {
        return Hex4(Call(dispid_k::GetGangStatus, {Variant::I4(position)}).iVal()) + "/" +
               Hex4(Call(dispid_k::GetStartGangStatus, {Variant::I4(position)}).iVal());
    }
};

// The line of a unit that takes no part in `operation`.
std::string NoPart(const std::string& operation, const std::string& address, const std::string& why) {
    // For "Erase", "A" and "answered IDCHECK with BUSY" this gives "UM_MESSAGE_REQUEST 4 Erase :
    // Tarvel-K (A) takes no part: it answered IDCHECK with BUSY." The reason therefore begins with
    // a verb and carries no full stop.
    return "UM_MESSAGE_REQUEST 4 " + operation + " : Tarvel-K (" + address + ") takes no part: it " + why + ".";
}

TEST_F(StaleMaskTest, OperationThatNoUnitRanFailsWithoutTheLastMasks) {
    const std::string closed = "closed the connection instead of answering IDCHECK",
                      refused = "answered IDCHECK with BUSY";
    // Each unit is named with its reason between the start and the end.
    const auto noUnitRan = [](const std::string& operation, const std::string& why1, const std::string& why2) {
        // Neither unit got as far as a poll, so no progress or gang line is expected. The end line
        // comes although the operation returns false.
        return Lines{"UM_OPERATION_STATE 0 0", NoPart(operation, "127.0.0.1", why1),
                     NoPart(operation, "127.0.0.2", why2), "UM_OPERATION_STATE 1 0"};
    };
    const Args busy = {"set IDCHECK=busy"}, gone = {"stop"};
    // The last three cases end differently. With VERIFY refused by unit 2, both ID checks have
    // passed, so unit 1 still shows FFFF/FFFF and unit 2 reads 0000/0000. IDCheck and the checksum
    // stop at the first unit that does not start: unit 2 is not asked, which is why its masks are
    // not compared.
    const StaleMaskCase cases[] = {
        {"units gone, program", dispid_k::Program, gone, gone, noUnitRan("Program", closed, closed), "0000/0000",
         "0000/0000"},
        {"units gone, read", dispid_k::Read, gone, gone, noUnitRan("Read", closed, closed), "0000/0000", "0000/0000"},
        {"ID check busy, program", dispid_k::Program, busy, busy, noUnitRan("Program", refused, refused), "0000/0000",
         "0000/0000"},
        {"ID check busy, erase", dispid_k::Erase, busy, busy, noUnitRan("Erase", refused, refused), "0000/0000",
         "0000/0000"},
        {"ID check busy, blank", dispid_k::Blank, busy, busy, noUnitRan("Blank", refused, refused), "0000/0000",
         "0000/0000"},
        {"ID check busy, verify", dispid_k::Verify, busy, busy, noUnitRan("Verify", refused, refused), "0000/0000",
         "0000/0000"},
        {"ID check busy, auto", dispid_k::Auto, busy, busy, noUnitRan("Auto", refused, refused), "0000/0000",
         "0000/0000"},
        {"ID check busy, read", dispid_k::Read, busy, busy, noUnitRan("Read", refused, refused), "0000/0000",
         "0000/0000"},
        {"one gone, the other busy", dispid_k::Program, gone, busy, noUnitRan("Program", closed, refused),
         "0000/0000", "0000/0000"},
        {"second refuses the start", dispid_k::Verify, {}, {"set VERIFY=busy"},
         {"UM_OPERATION_STATE 0 0", "UM_PROGRESS_RANGE 100 18", "UM_OPERATION_STATE -1 0 FFFF/FFFF 0000/0000",
          "UM_PROGRESS_POS 100 18", "UM_PROGRESS_RANGE 100 18", "UM_OPERATION_STATE -1 0 FFFF/FFFF FFFF/FFFF",
          "UM_PROGRESS_POS 100 18", "UM_MESSAGE_REQUEST 4 Verify : Tarvel-K (127.0.0.2) answered VERIFY with BUSY."},
         "FFFF/FFFF", "0000/0000"},
        {"ID check of all units refused", dispid_k::IDCheck, busy, busy,
         {"UM_OPERATION_STATE 0 0", "UM_MESSAGE_REQUEST 4 ID Check : Tarvel-K (127.0.0.1) answered IDCHECK with BUSY."},
         "0000/0000", nullptr},
        {"checksum on units gone", dispid_k::ChecksumCRCTVK, gone, gone,
         {"UM_OPERATION_STATE 0 0",
          "UM_MESSAGE_REQUEST 4 Checksum : Tarvel-K (127.0.0.1) closed the connection instead of answering "
          "CHECKSUM_CRC."},
         "0000/0000", nullptr},
    };
    for (const StaleMaskCase& c : cases) {
        Run(c);
        // A fatal failure inside Run just leaves Run, so the loop has to end itself.
        if (HasFatalFailure()) return;
    }
}

TEST_F(StaleMaskTest, IdCheckWaitsClearBothMasksBeforeTheFirstPoll) {
    // Status replies that do not parse: the waits fail before any mask is read.
    const Args unreadable = {"set STATUS_REQUEST=format"};
    const std::string why = "took the STATUS_REQUEST request for a malformed one (FORMAT_ERROR)";
    // The units accept IDCHECK, as the progress range shows, and fail at the status request that
    // follows. With one wait per unit, both are tried and named. The common wait of IDCheck gives
    // up at unit 1 and names that one alone, with no end line. The 1234/FFFF left by the Erase may
    // not show in any of these lines.
    const StaleMaskCase cases[] = {
        // One wait per unit: unit 2 shows no masks before its own check.
        {"per-unit wait", dispid_k::Program, unreadable, unreadable,
         {"UM_OPERATION_STATE 0 0", "UM_PROGRESS_RANGE 100 18", "UM_OPERATION_STATE -1 0 0000/0000 0000/0000",
          NoPart("Program", "127.0.0.1", why + " during its ID check"), "UM_PROGRESS_RANGE 100 18",
          "UM_OPERATION_STATE -1 0 0000/0000 0000/0000", NoPart("Program", "127.0.0.2", why + " during its ID check"),
          "UM_OPERATION_STATE 1 0"},
         "0000/0000", "0000/0000"},
        {"all-unit wait", dispid_k::IDCheck, unreadable, unreadable,
         {"UM_OPERATION_STATE 0 0", "UM_PROGRESS_RANGE 100 18",
          "UM_MESSAGE_REQUEST 4 ID Check : Tarvel-K (127.0.0.1) " + why + ".",
          "UM_OPERATION_STATE -1 0 0000/0000 0000/0000", "UM_OPERATION_STATE -1 0 0000/0000 0000/0000"},
         "0000/0000", "0000/0000"},
    };
    for (const StaleMaskCase& c : cases) {
        Run(c);
        if (HasFatalFailure()) return;
    }
}

struct ChecksumCase {
    const char* name;
    // Size, checksum and CRC, in that order. The size plays no part in the comparison: 2000
    // against unit 1's 1000 still agrees.
    const char* unit2Info;
    Args unit2Extra;
    bool result;
    const char* checksum;  // GetCheckSumTVK afterwards
    const char* crc;
};

TEST_F(ControlOperationsTest, UnitChecksumNeedsEveryUnitToAgree) {
    const ChecksumCase cases[] = {
        {"agree", "1000,1A2B,3C4D", {}, true, "1A2B", "3C4D"},
        {"checksum differs", "1000,1A2C,3C4D", {}, false, "1111", "2222"},
        {"CRC differs", "1000,1A2B,3C4E", {}, false, "1111", "2222"},
        {"size differs only", "2000,1A2B,3C4D", {}, true, "1A2B", "3C4D"},
        {"second refuses the request", "1000,1A2B,3C4D", {"--fault", "BUFFER_INFO_REQUEST=busy"}, false, "1111",
         "2222"},
        {"checksum fails on a unit", "1000,1A2B,3C4D", Script("CHECKSUM_CRC", "RUN,50,0000;FAIL,50,0000"), false,
         "1111", "2222"},
    };
    for (const ChecksumCase& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::SimUnit unit1(kSim, {"--buffer-info", "1000,1A2B,3C4D", "--script", "CHECKSUM_CRC=RUN,50,0000;OK,100,0000"});
        tvtest::SimUnit unit2(kSim, Join({"--address", "127.0.0.2", "--buffer-info", c.unit2Info}, c.unit2Extra));
        Connect(unit1, &unit2);
        if (HasFatalFailure()) return;
        // Marks the sums before the call. Where the units disagree or one fails, the marks must
        // still read back as 1111 and 2222, so a failed checksum replaces neither sum, not even
        // the one that agreed.
        ctrl->UnitChecksum = 0x1111;
        ctrl->UnitCRC = 0x2222;

        EXPECT_EQ(Call(dispid_k::ChecksumCRCTVK).boolVal(), c.result);
        EXPECT_EQ(Call(dispid_k::GetCheckSumTVK).bstrVal(), c.checksum);
        EXPECT_EQ(Call(dispid_k::GetCRCSumTVK).bstrVal(), c.crc);
        const Lines got = Recorded();
        // Keeps the index below within the list. The second line is already the checksum's own
        // range, so no ID check ran before it.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[1], "UM_PROGRESS_RANGE 100 14");
        EXPECT_EQ(std::count(got.begin(), got.end(), "UM_OPERATION_STATE 1 0"), 0);
        if (c.result) {
            // The sums stay in the first unit's mask words until the next poll.
            EXPECT_EQ(Call(dispid_k::GetStartGangStatus, {Variant::I4(0)}).iVal(), 0x1A2B);
            EXPECT_EQ(Call(dispid_k::GetGangStatus, {Variant::I4(0)}).iVal(), 0x3C4D);
        }
        ctrl->CloseDeviceHandle();
    }
}

}  // namespace
