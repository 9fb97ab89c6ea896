// Device operations, gang masks, break, device read-back and modes on two
// simulated units.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "models/tarvel_w/tvw_library.h"
#include "models/tarvel_z/tarvel_z_values.h"
#include "control/usb/usb_operations.h"
#include "platform/message.h"
#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using tvusb::DeviceOperation;
using usbsim::Fault;

// The box shown when there is no unit to work on. With the found flag clear, an operation other
// than the ID check gives the same reason as a log line instead, marked 4 where this one has 1.
constexpr const char* kNotFound = "UM_MESSAGE_REQUEST 1 Not find Tarvel-W.";

// Keeps the simulated units and the link's records in step: sims[i] is the device behind
// link->units[i]. The tests set up a unit's behaviour through the first and read its outcome
// through the second.
class OperationsTest : public LinkTest {
protected:
    // Two units that run `code`: busy for `busyPolls` polls with `busyMask`,
    // then done with `finalMask`.
    void TwoUnits() {
        // The order matters, as places in the list count from 0 and log lines name them from 1:
        // sims[1] with unit number 1 is logged as "USB unit 2 (serial 1)".
        sims.push_back(AddUnit());
        sims.push_back(AddUnit());
        link->units[0]->unitNumber = 0;
        link->units[1]->unitNumber = 1;
    }
    // The start frame itself is answered with "accepted", so a finalState of failure shows up in
    // the poll and not at the start. Tests that want the start refused build their own script.
    void Script(const std::shared_ptr<usbsim::Unit>& unit, uint32_t code, uint32_t busyPolls, uint16_t busyMask,
                uint16_t finalMask, uint16_t finalState = usbsim::kStateDone) {
        usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::W, code);
        s.replyState = usbsim::kStateAccepted;
        s.busyPolls = busyPolls;
        s.busySiteMask = busyMask;
        s.siteMask = finalMask;
        s.finalState = finalState;
        unit->SetScript(code, s);
    }
    // Counts frames the unit received, whatever it answered; each comparison adds 0 or 1.
    size_t FramesOf(const usbsim::Unit& unit, uint32_t code) const {
        size_t n = 0;
        for (const auto& f : unit.Frames()) n += f.code == code;
        return n;
    }

    std::vector<std::shared_ptr<usbsim::Unit>> sims;
};

// The two numbers of an operation are separate: command is the code in the frame sent to the unit,
// code is the one that goes to the host in the progress messages.
struct OperationCase {
    const char* name;
    DeviceOperation operation;
    uint32_t command;
    CommandCode code;
};
// GoogleTest finds this by the argument's namespace and prints the case name instead of the raw
// bytes of the struct, so it has to stay in the same namespace as OperationCase.
void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

const OperationCase kOperations[] = {
    {"Erase", DeviceOperation::Erase, 0x10005, CC_ERASE},
    {"Blank", DeviceOperation::Blank, 0x10001, CC_BLANK},
    {"Program", DeviceOperation::Program, 0x10002, CC_PROGRAM},
    {"Verify", DeviceOperation::Verify, 0x10004, CC_VERIFY},
    {"Read", DeviceOperation::Read, 0x10003, CC_READ},
    {"Auto", DeviceOperation::Auto, 0x10006, CC_AUTO},
    {"IDCheck", DeviceOperation::IDCheck, 0x10020, CC_ID_CHECK},
    {"ProgramVerify", DeviceOperation::ProgramVerify, 0x10008, CC_PROGRAM_VERIFY},
};

class OperationTableTest : public OperationsTest, public ::testing::WithParamInterface<OperationCase> {};

// Runs each operation to a good end on both units. The units get different masks and different
// numbers of busy polls, so a result stored for the wrong unit, or a poll that stops when the
// first unit is done, makes the test fail.
TEST_P(OperationTableTest, StartsEveryUnitPollsAndReportsTheGang) {
    const OperationCase& c = GetParam();
    TwoUnits();
    Script(sims[0], c.command, 1, 0x0003, 0x0003);
    // Unit 2 stays busy one poll longer than unit 1, so the poll must go on for it after unit 1
    // has finished.
    Script(sims[1], c.command, 2, 0x0005, 0x0005);
    host.clear();

    EXPECT_TRUE(tvusb::RunDeviceOperation(*link, &run, c.operation));
    for (const auto& sim : sims) {
        const auto frames = sim->Frames();
        // front() below is undefined on an empty vector, hence ASSERT and not EXPECT.
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front().code, c.command);
        EXPECT_EQ(frames.front().parameter, 0u);
        EXPECT_EQ(frames.front().count, 1u);
        EXPECT_TRUE(frames.front().valid) << frames.front().fault;
        // Zero means that the reply to each frame was read before the next frame went out to that
        // unit.
        EXPECT_EQ(sim->FramesWhileReplyPending(), 0u);
    }
    const std::string code = std::to_string(c.code);
    const auto lines = Lines();
    ASSERT_GE(lines.size(), 4u);
    // The start message must come before everything else and the end message after everything
    // else, the progress lines included.
    EXPECT_EQ(lines.front(), "UM_OPERATION_STATE 0 0");
    EXPECT_EQ(lines.back(), "UM_OPERATION_STATE 1 0");
    EXPECT_TRUE(Saw("UM_PROGRESS_RANGE 100 " + code));
    EXPECT_TRUE(Saw("UM_PROGRESS_POS 100 " + code));
    EXPECT_EQ(Count("UM_OPERATION_STATE -1 0"), 3u);
    EXPECT_EQ(tvusb::GetUSBDeviceGangStatus(*link, 0), 0x0003);
    // The start mask is what the site check compares the result with, so both are read back; here
    // no site was lost and they are equal.
    EXPECT_EQ(tvusb::GetUSBDeviceStartGangStatus(*link, 0), 0x0003);
    EXPECT_EQ(tvusb::GetUSBDeviceGangStatus(*link, 1), 0x0005);
    EXPECT_EQ(tvusb::GetUSBDeviceStartGangStatus(*link, 1), 0x0005);
    EXPECT_TRUE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Operations, OperationTableTest, ::testing::ValuesIn(kOperations), CaseName());

// The site check over units whose masks are set as a poll leaves them; a
// failed check logs why, the unit named by its place and serial.
struct SiteUnit {
    int16_t serial;
    // One bit per site, bit 0 for site 1 and bit 15 for site 16: 0x8001 means sites 1 and 16.
    // start holds the sites that took part, result those that passed.
    uint16_t start, result;
};
// logged holds the expected log lines in order, without the message prefix; an empty list means
// that nothing at all may be logged.
struct SiteCase {
    const char* name;
    CommandCode code;
    std::vector<SiteUnit> units;
    bool result;
    std::vector<std::string> logged;
};
void PrintTo(const SiteCase& c, std::ostream* os) { *os << c.name; }

// A unit passes when no started site is missing from its result. Started 0x0003 with result 0x0001
// leaves 0x0002, so it fails; started 0x0001 with result 0x0003 leaves nothing, so it passes.
// Reading looks at bit 0 alone, which is why 0x0003 with 0x0001 passes there and 0x0002 counts as
// no site at all. A unit without started sites does no harm beside one that passed, but if no unit
// has any, the check fails.
const SiteCase kSites[] = {
    {"read counts only site 1", CC_READ, {{0, 0x0003, 0x0001}}, true, {}},
    {"program counts every site", CC_PROGRAM, {{0, 0x0003, 0x0001}}, false,
     {"USB unit 1 (serial 0): sites 0x0003 took part, sites 0x0001 passed."}},
    {"equal masks pass", CC_PROGRAM, {{0, 0x8001, 0x8001}, {1, 0x00F0, 0x00F0}}, true, {}},
    {"a site that was not started may pass", CC_ERASE, {{0, 0x0001, 0x0003}}, true, {}},
    {"site 16 lost", CC_VERIFY, {{1, 0x8001, 0x0001}}, false,
     {"USB unit 1 (serial 1): sites 0x8001 took part, sites 0x0001 passed."}},
    {"second unit fails while the first passes", CC_PROGRAM, {{0, 0x0001, 0x0001}, {1, 0x0003, 0x0002}}, false,
     {"USB unit 2 (serial 1): sites 0x0003 took part, sites 0x0002 passed."}},
    {"two units of one serial, the second fails", CC_BLANK, {{0, 0x0001, 0x0001}, {0, 0x0011, 0x0001}}, false,
     {"USB unit 2 (serial 0): sites 0x0011 took part, sites 0x0001 passed."}},
    {"no site took part", CC_PROGRAM, {{0, 0x0000, 0x0000}, {1, 0x0000, 0x0000}}, false,
     {"No device site took part in the operation."}},
    {"reading without site 1", CC_READ, {{0, 0x0002, 0x0002}}, false, {"No device site took part in the operation."}},
    {"one unit without sites beside one that passed", CC_BLANK, {{0, 0x0000, 0x0000}, {1, 0x0001, 0x0001}}, true, {}},
};

class SiteTest : public OperationsTest, public ::testing::WithParamInterface<SiteCase> {};

// Writes the status straight into the link's records and calls the check alone, so no frame or
// poll has a part in the outcome.
TEST_P(SiteTest, EveryUnitKeepsTheSitesItStartedWith) {
    const SiteCase& c = GetParam();
    for (const SiteUnit& u : c.units) {
        AddUnit();
        // AddUnit appends to link->units, so back() is the unit just added. Serials may repeat
        // between units, as one case has it.
        link->units.back()->unitNumber = u.serial;
        tvusb::UsbUnitStatus s;
        s.state = 1;
        s.startMask = u.start;
        s.siteMask = u.result;
        link->units.back()->SetStatus(s);
    }
    host.clear();
    EXPECT_EQ(tvusb::CheckSiteResults(*link, c.code), c.result ? TRUE : FALSE);
    // The end message is sent once whether the check passes or fails, and once for all units
    // together.
    EXPECT_EQ(Count("UM_OPERATION_STATE 1 0"), 1u);
    // Keeps the lines that begin with the log prefix and cuts it off; the prefix is 21 characters
    // long, its last space included.
    std::vector<std::string> logged;
    for (const std::string& l : Lines())
        if (l.rfind("UM_MESSAGE_REQUEST 4 ", 0) == 0) logged.push_back(l.substr(21));
    EXPECT_EQ(logged, c.logged);
}

INSTANTIATE_TEST_SUITE_P(Sites, SiteTest, ::testing::ValuesIn(kSites), CaseName());

// An operation whose poll fails, stopped or on a unit pulled, still ends
// with the end message on every row, after the poll's own line and without a
// verdict on the sites: none was reached. Every site of the units still at
// work reads failed, and one line names those units.
TEST_F(OperationsTest, APollThatFailsEndsTheOperationWithoutASiteVerdict) {
    // Each case breaks the poll at a given wait. The stop comes at the second wait and the
    // unplugging at the first, and the same expectations hold for both.
    const struct {
        const char* what;
        size_t atWait;  // the link's wait (from 1) that fails the poll
        std::function<void(std::vector<std::shared_ptr<usbsim::Unit>>&)> fail;
        const char* line;  // in the poll's log line
    } cases[] = {
        {"stopped", 2, [this](auto&) { run = 0; }, "USB status poll stopped."},
        {"first unit pulled", 1, [this](auto& units) { bus.Remove(units[0]); }, "(USB unit 1, serial 0)."},
    };
    for (const UsbRow& row : kUsbRows) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(row.name) + ", " + c.what);
            // Each turn gets a new link for the model of the row, along with a fresh run flag and
            // no wait hook, because the "stopped" case leaves run at 0 and the next operation
            // would be stopped from the outset.
            MakeLink(row.values());
            run = 1;
            onWait = nullptr;
            std::vector<std::shared_ptr<usbsim::Unit>> units;
            for (int i = 0; i < 2; ++i) {
                usbsim::UnitConfig config;
                config.model = row.model;
                units.push_back(AddUnit(config));
                link->units.back()->unitNumber = i;
                usbsim::CommandScript program = usbsim::DefaultScript(row.model, 0x10002);
                // Far more busy polls than the case needs, so the operation cannot finish by
                // itself before the failure is brought in.
                program.busyPolls = 100;
                program.busySiteMask = 0x0001;
                units.back()->SetScript(0x10002, program);
            }
            // The units take the start frame, then the poll fails. (The wait
            // keeps its function: one that replaced itself would run on freed.)
            size_t waited = 0;
            // The counter is raised before the comparison, so the first wait is number 1. The hook
            // refers to locals of this turn, so it has to be taken off again before they go out of
            // scope.
            onWait = [&](size_t) {
                if (++waited == c.atWait) c.fail(units);
            };
            host.clear();
            EXPECT_FALSE(tvusb::RunDeviceOperation(*link, &run, DeviceOperation::Program));
            onWait = nullptr;
            EXPECT_EQ(Count("UM_OPERATION_STATE 1 0"), 1u);
            size_t said = 0;
            for (const std::string& l : Lines()) {
                // Both failure lines of the site check contain "took part", so this one search
                // rules out either verdict.
                EXPECT_EQ(l.find("took part"), std::string::npos) << l;
                said += l.rfind("UM_MESSAGE_REQUEST 4 ", 0) == 0 && l.find(c.line) != std::string::npos;
            }
            // Exactly one: the reason for the failed poll is neither left out nor repeated for the
            // second unit.
            EXPECT_EQ(said, 1u) << ::testing::PrintToString(Lines());
            // Neither unit told its sites before the poll ended: all may be at work.
            EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 USB unit 1 (serial 0) and USB unit 2 (serial 1) were still at work "
                            "when the operation ended: their result is not known."),
                      1u);
            for (int32_t i = 0; i < 2; ++i) {
                EXPECT_EQ(tvusb::GetUSBDeviceGangStatus(*link, i), 0);
                // A unit that never told its sites is taken to have started all of them, with none
                // passed. The cast compares the mask as 16 unsigned bits, so that the top bit
                // cannot turn it into a negative number.
                EXPECT_EQ(static_cast<uint16_t>(tvusb::GetUSBDeviceStartGangStatus(*link, i)), tvusb::kAllSites);
            }
            // Ends the link while this turn's units still exist; they go at the closing brace.
            link.reset();
        }
    }
}

// Units are started one after the other, so when the second refuses, the first is already
// programming. It must get a break, while the unit that refused has nothing to stop and gets none.
TEST_F(OperationsTest, AFailedStartFrameStopsTheUnitsAlreadyStarted) {
    TwoUnits();
    Script(sims[0], 0x10002, 100, 0x0001, 0x0001);
    // The second unit refuses the command.
    usbsim::CommandScript refused = usbsim::DefaultScript(usbsim::Model::W, 0x10002);
    // Refused in the reply to the start frame itself, unlike the scripts from Script(), which
    // accept the start and fail later.
    refused.replyState = usbsim::kStateFailed;
    sims[1]->SetScript(0x10002, refused);
    host.clear();

    EXPECT_FALSE(tvusb::RunDeviceOperation(*link, &run, DeviceOperation::Program));
    EXPECT_EQ(sims[0]->Frames().back().code, usbsim::kBreakCode);
    // Code 0 means that the unit is running nothing: the break took effect and was not merely
    // sent.
    EXPECT_EQ(sims[0]->RunningCode(), 0u);
    EXPECT_EQ(FramesOf(*sims[1], usbsim::kBreakCode), 0u);
    // The failure is dealt with before the polling begins, so there is no end message either; that
    // one belongs to operations that got as far as the poll.
    EXPECT_EQ(sims[0]->PollsAnswered(), 0u);
    EXPECT_FALSE(Saw("UM_OPERATION_STATE 1 0"));
    EXPECT_TRUE(LoggedStartingWith("USB unit 2 (serial 1) answered the program frame (0x10002) with state 2 (failure)."));
}

// A missing reply from the first unit ends the operation at once. No command reaches the second
// unit, so nothing has to be stopped there.
TEST_F(OperationsTest, AFirstUnitThatDoesNotAnswerEndsBeforeTheSecond) {
    TwoUnits();
    sims[0]->SetFault(Fault::NoReply);
    host.clear();
    EXPECT_FALSE(tvusb::RunDeviceOperation(*link, &run, DeviceOperation::Erase));
    EXPECT_TRUE(sims[1]->Frames().empty());
    EXPECT_EQ(Boxes(), std::vector<std::string>{"UM_MESSAGE_REQUEST 0 USB ACK Receive Timeout Error."});
    EXPECT_FALSE(Saw("UM_OPERATION_STATE 1 0"));
}

// The end message shows the site the failed unit lost and the one the other
// unit passed; no unit was left at work.
TEST_F(OperationsTest, AUnitThatFailsInThePollFailsTheOperation) {
    TwoUnits();
    Script(sims[0], 0x10001, 1, 0x0001, 0x0001);
    // Accepts the start with site 1, is busy for one poll and then fails with no site left, which
    // gives start mask 0x0001 and result 0x0000 below.
    Script(sims[1], 0x10001, 1, 0x0001, 0x0000, usbsim::kStateFailed);
    host.clear();
    EXPECT_FALSE(tvusb::RunDeviceOperation(*link, &run, DeviceOperation::Blank));
    EXPECT_EQ(Count("UM_OPERATION_STATE 1 0"), 1u);
    // A good run reports position 100 at its end; a failed one must not.
    EXPECT_FALSE(Saw("UM_PROGRESS_POS 100 5"));
    EXPECT_EQ(tvusb::GetUSBDeviceGangStatus(*link, 0), 0x0001);
    EXPECT_EQ(tvusb::GetUSBDeviceStartGangStatus(*link, 0), 0x0001);
    EXPECT_EQ(tvusb::GetUSBDeviceGangStatus(*link, 1), 0x0000);
    EXPECT_EQ(tvusb::GetUSBDeviceStartGangStatus(*link, 1), 0x0001);
    // Both units reached a final state, one done and one failed, so neither may be listed as
    // having an unknown result.
    EXPECT_FALSE(LoggedStartingWith("USB unit 1 (serial 0) was still at work"));
    EXPECT_FALSE(LoggedStartingWith("USB unit 2 (serial 1) was still at work"));
}

// Without units: the found flag clear (only the ID check warns, the others
// log the reason), or set over an empty list (after the units were closed).
TEST_F(OperationsTest, NoUnitToWorkOn) {
    // With the flag clear the reason is the only line the host gets: no start message and no end
    // message.
    link->found = false;
    host.clear();
    EXPECT_FALSE(tvusb::RunDeviceOperation(*link, &run, DeviceOperation::Program));
    EXPECT_EQ(Lines(), std::vector<std::string>{"UM_MESSAGE_REQUEST 4 Not find Tarvel-W."});
    host.clear();
    EXPECT_FALSE(tvusb::RunDeviceOperation(*link, &run, DeviceOperation::IDCheck));
    EXPECT_EQ(Lines(), std::vector<std::string>{kNotFound});

    AddUnit();
    // Closing empties the list but the found flag still reads true, so code that trusts the flag
    // alone would go on to work with no units.
    tvusb::CloseDeviceHandle(*link);
    EXPECT_TRUE(tvusb::GetFindUSBDevice(*link));
    EXPECT_EQ(tvusb::GetUSBDeviceCount(*link), 0);
    // A value that none of the calls would set, so the check at the end shows that ReadDevice left
    // the selection alone.
    int32_t selected = 4;
    for (DeviceOperation op : {DeviceOperation::Erase, DeviceOperation::Read, DeviceOperation::IDCheck}) {
        host.clear();
        EXPECT_FALSE(tvusb::RunDeviceOperation(*link, &run, op));
        EXPECT_EQ(Lines(), std::vector<std::string>{kNotFound});
    }
    host.clear();
    // The empty callback is never reached: without units the call returns before a buffer is asked
    // for.
    EXPECT_FALSE(tvusb::ReadDevice(*link, CTVWLibrary(), selected, nullptr));
    EXPECT_FALSE(tvusb::SetAutoModeSilentMode(*link, 1));
    EXPECT_FALSE(tvusb::SetComModeSilentMode(*link, 0));
    // One box for each of the three calls and nothing else, so none of them sent a start message
    // first.
    EXPECT_EQ(Lines(), std::vector<std::string>(3, kNotFound));
    EXPECT_EQ(selected, 4);
    // The pause that follows a failed frame is left out here, since no frame was sent.
    EXPECT_TRUE(waits.empty());
}

TEST_F(OperationsTest, UnitAndGangReportsOutsideTheListAreEmpty) {
    TwoUnits();
    EXPECT_EQ(tvusb::GetUSBDeviceCount(*link), 2);
    EXPECT_EQ(tvusb::GetUSBDeviceSerialNum(*link, 1), 1);
    // With two units the valid places are 0 and 1, so 2 is the first one past the end. A serial of
    // 0 is valid, so a missing unit is told by -1, while a missing mask reads 0.
    for (int32_t n : {-1, 2, 5}) {
        EXPECT_EQ(tvusb::GetUSBDeviceSerialNum(*link, n), -1);
        EXPECT_EQ(tvusb::GetUSBDeviceGangStatus(*link, n), 0);
        EXPECT_EQ(tvusb::GetUSBDeviceStartGangStatus(*link, n), 0);
    }
    tvusb::UsbUnitStatus s;
    s.siteMask = 0x8000;
    link->units[1]->SetStatus(s);
    // 0x8000 is site 16 alone. Its bit is the sign bit of a 16-bit number, so the result is cast
    // to unsigned before it is compared.
    EXPECT_EQ(static_cast<uint16_t>(tvusb::GetUSBDeviceGangStatus(*link, 1)), 0x8000);
    // GetSerialNO counts units from 1, unlike the calls above: 2 gives the second unit, with
    // serial 1, and 0 is outside the list.
    EXPECT_EQ(tvusb::GetSerialNO(0), -1);
    EXPECT_EQ(tvusb::GetSerialNO(2), 1);
}

// Stop from the host: the flag is cleared just after a poll frame went out,
// then the break follows. The poll frame's reply is still read first.
TEST_F(OperationsTest, StopAfterAPollFrameReadsItsReplyBeforeTheBreak) {
    TwoUnits();
    // Enough busy polls that the units cannot finish before the stop, so the end comes from the
    // run flag alone.
    for (const auto& sim : sims) Script(sim, 0x10002, 1000, 0x0003, 0x0003);
    // The first unit's device clears the flag once its third poll frame is out:
    // the start frame and two polls of 2048 bytes.
    auto& record = *link->units[0];
    // The wrapper takes over the real device and stands in its place, so frames still reach the
    // simulated unit while the bytes sent are counted.
    record.device = std::make_unique<StopAfterBytes>(std::move(record.device), tvusb::kEpFrameOut, 3 * 2048, &run);
    host.clear();

    EXPECT_FALSE(tvusb::RunDeviceOperation(*link, &run, DeviceOperation::Program));
    // The busy units' site masks read 0; the end message shows them.
    EXPECT_EQ(tvusb::GetUSBDeviceGangStatus(*link, 0), 0);
    EXPECT_EQ(tvusb::GetUSBDeviceGangStatus(*link, 1), 0);
    EXPECT_EQ(Count("UM_OPERATION_STATE 1 0"), 1u);
    EXPECT_TRUE(LoggedStartingWith("USB status poll stopped."));
    // The break is given only after the operation has returned, and AwaitBreak has to come before
    // the checks, which look at what the break left behind.
    tvusb::USBBreak(*link);
    AwaitBreak();
    for (const auto& sim : sims) {
        // The flag dropped while a poll reply was still due. A break sent without reading that
        // reply first would be counted here.
        EXPECT_EQ(sim->FramesWhileReplyPending(), 0u);
        EXPECT_EQ(sim->Frames().back().code, usbsim::kBreakCode);
        EXPECT_EQ(sim->RunningCode(), 0u);
    }
}

// The host's Stop from its window thread while the operation polls.
TEST_F(OperationsTest, BreakFromAnotherThreadDuringThePoll) {
    TwoUnits();
    for (const auto& sim : sims) Script(sim, 0x10002, 1000000, 0x0001, 0x0001);
    // Set on the stopper thread and read on this one, hence atomic.
    std::atomic<bool> breakDone{false};
    // Waits until the second unit has answered three polls, so both units are started and the poll
    // is well under way when the stop comes.
    std::thread stopper([&] {
        while (sims[1]->PollsAnswered() < 3) std::this_thread::yield();
        run = 0;
        // Repeated breaks race with the end of the poll. They must neither cut into a frame that
        // awaits its reply nor bring a second end message.
        for (int i = 0; i < 20; ++i) tvusb::USBBreak(*link);
        breakDone = true;
    });
    const BOOL result = tvusb::RunDeviceOperation(*link, &run, DeviceOperation::Program);
    // The break's messages come to this thread.
    while (!breakDone) {
        PumpMessages();
        std::this_thread::yield();
    }
    // Joined only after breakDone is set, so this thread keeps pumping messages for as long as the
    // breaks are being given.
    stopper.join();
    AwaitBreak();

    EXPECT_FALSE(result);
    EXPECT_EQ(Count("UM_OPERATION_STATE 1 0"), 1u);
    for (const auto& sim : sims) {
        EXPECT_EQ(sim->FramesWhileReplyPending(), 0u);
        EXPECT_EQ(sim->RunningCode(), 0u);
    }
}

// A library of three records with their pack index and device number.
void ThreeDevices(CTVWLibrary& library) {
    // Fills the library by hand. Records 1 and 2 share pack index 7 and differ only in device
    // number, so a search by pack index alone would take record 1 where {7, 21} must give record
    // 2.
    library.records.resize(3);
    const std::pair<uint32_t, uint16_t> ids[] = {{1, 10}, {7, 20}, {7, 21}};
    for (size_t i = 0; i < 3; ++i) {
        // Clears the fields that are not set here, so they hold no chance values.
        std::memset(&library.records[i], 0, sizeof(TvwDeviceRecord));
        library.records[i].PackIndex = ids[i].first;
        library.records[i].DeviceNumber = ids[i].second;
    }
    // The count is kept apart from the vector's size and has to be set to match it.
    library.count = 3;
}

struct ReadDeviceCase {
    const char* name;
    std::pair<uint32_t, uint32_t> first, second;  // pack index, device number of each unit
    bool bufferCreated;
    BOOL result;
    int32_t selected;  // afterwards (from 1)
    size_t pauses;     // 500 ms waits
};
void PrintTo(const ReadDeviceCase& c, std::ostream* os) { *os << c.name; }

// Each case starts with record 1 selected. When both units report {7, 21}, record 2 is selected;
// {9, 9} is in no record, and the call then takes record 0 and still succeeds. Units that disagree
// leave the selection at 1 and cost one pause. When the buffer is not created the call fails
// without a pause, and a box says so.
const ReadDeviceCase kReadDevices[] = {
    {"both units agree", {7, 21}, {7, 21}, true, TRUE, 2, 0},
    {"units differ in device number", {7, 20}, {7, 21}, true, FALSE, 1, 1},
    {"units differ in pack index", {1, 20}, {7, 20}, true, FALSE, 1, 1},
    {"no record like it takes record 0", {9, 9}, {9, 9}, true, TRUE, 0, 0},
    {"buffer not created", {7, 20}, {7, 20}, false, FALSE, 1, 0},
};

class ReadDeviceTest : public OperationsTest, public ::testing::WithParamInterface<ReadDeviceCase> {};

// Each unit is asked once for its device. Only when the answers agree is the selection changed and
// the buffer callback run.
TEST_P(ReadDeviceTest, TheUnitsSelectedDeviceBecomesTheSelectedDevice) {
    const ReadDeviceCase& c = GetParam();
    TwoUnits();
    sims[0]->SetSelectedDevice(c.first.first, c.first.second);
    sims[1]->SetSelectedDevice(c.second.first, c.second.second);
    CTVWLibrary library;
    ThreeDevices(library);
    int32_t selected = 1;
    std::vector<int32_t> created;
    host.clear();

    EXPECT_EQ(tvusb::ReadDevice(*link, library, selected,
                                [&](int32_t device) {
                                    // Records each index passed in, which shows both that the
                                    // callback ran once and that it got the new selection.
                                    created.push_back(device);
                                    return c.bufferCreated ? TRUE : FALSE;
                                }),
              c.result);
    EXPECT_EQ(selected, c.selected);
    // Both units are asked even when their answers turn out to differ, since the comparison needs
    // the two replies.
    for (const auto& sim : sims) EXPECT_EQ(FramesOf(*sim, 0x10010), 1u);
    // Round brackets matter: they give c.pauses entries of 500, while braces would make a list of
    // the two numbers.
    EXPECT_EQ(waits, std::vector<uint32_t>(c.pauses, 500));
    EXPECT_EQ(Lines().front(), "UM_OPERATION_STATE 0 0");
    const bool agree = c.first == c.second;
    EXPECT_EQ(created, agree ? std::vector<int32_t>{c.selected} : std::vector<int32_t>{});
    EXPECT_EQ(Boxes(), c.bufferCreated || !agree ? std::vector<std::string>{}
                                                 : std::vector<std::string>{"UM_MESSAGE_REQUEST 0 Create buffer failed."});
}

INSTANTIATE_TEST_SUITE_P(ReadDevices, ReadDeviceTest, ::testing::ValuesIn(kReadDevices), CaseName());

// The first unit answers and the second does not. One answer is not enough to change the
// selection, so it stays at 2.
TEST_F(OperationsTest, ReadDeviceEndsAtTheFirstFailedFrameAfterAPause) {
    TwoUnits();
    sims[1]->SetFault(Fault::NoReply);
    CTVWLibrary library;
    ThreeDevices(library);
    int32_t selected = 2;
    EXPECT_FALSE(tvusb::ReadDevice(*link, library, selected, [](int32_t) { return TRUE; }));
    EXPECT_EQ(selected, 2);
    EXPECT_EQ(waits, std::vector<uint32_t>{500});
}

// Mode commands: what goes to each unit for a dialog choice or silent value.
struct ModeCase {
    const char* name;
    bool com;           // communication mode, else auto mode
    bool silent;
    // The value -1 has two uses: for a dialog it makes the stub report a cancel, for a silent call
    // it is passed on as it stands and refused.
    int value;          // dialog index or silent value; -1 dialog cancelled
    BOOL result;
    uint32_t code;      // frame sent to both units, 0 none
    uint32_t mode;      // word P/2+4 of an auto-mode frame
    bool startMessage;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// The auto dialog counts from 0 and the frame from 1, so index 0 is sent as mode 1 and index 2 as
// mode 3; the silent call sends its value unchanged and refuses 0 and 4. For the communication
// mode the choice picks the frame code itself, 0x10040 for 0 and 0x3001 for 1. A refused silent
// value still brings the start message there, but not for the auto mode.
const ModeCase kModes[] = {
    {"auto dialog erase program verify", false, false, 0, TRUE, 0x10030, 1, true},
    {"auto dialog verify", false, false, 2, TRUE, 0x10030, 3, true},
    {"auto dialog cancelled", false, false, -1, FALSE, 0, 0, false},
    {"auto silent 2", false, true, 2, TRUE, 0x10030, 2, true},
    {"auto silent 0 refused", false, true, 0, FALSE, 0, 0, false},
    {"auto silent 4 refused", false, true, 4, FALSE, 0, 0, false},
    {"com dialog USB", true, false, 0, TRUE, 0x10040, 0, true},
    {"com dialog UART", true, false, 1, TRUE, 0x3001, 0, true},
    {"com dialog cancelled", true, false, -1, FALSE, 0, 0, false},
    {"com silent UART", true, true, 1, TRUE, 0x3001, 0, true},
    {"com silent 2 refused", true, true, 2, FALSE, 0, 0, true},
    {"com silent -1 refused", true, true, -1, FALSE, 0, 0, true},
};

class ModeTest : public OperationsTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, FramesToEveryUnit) {
    const ModeCase& c = GetParam();
    TwoUnits();
    host.clear();
    // Stands in for the user: a negative value returns false and leaves the choice untouched, as a
    // cancel.
    const tvusb::ChoiceDialog dialog = [&](int* choice) {
        if (c.value < 0) return false;
        *choice = c.value;
        return true;
    };
    const auto value = static_cast<int16_t>(c.value);
    BOOL result;
    if (c.com) result = c.silent ? tvusb::SetComModeSilentMode(*link, value) : tvusb::SetComMode(*link, dialog);
    else result = c.silent ? tvusb::SetAutoModeSilentMode(*link, value) : tvusb::SetAutoMode(*link, dialog);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Saw("UM_OPERATION_STATE 0 0"), c.startMessage);
    for (const auto& sim : sims) {
        const auto frames = sim->Frames();
        // A cancelled or refused choice must not reach either unit, so there is no frame to look
        // at.
        if (!c.code) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        // Guards the index below and also shows that the mode was sent once and not repeated.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].code, c.code);
        EXPECT_EQ(frames[0].count, 1u);
        EXPECT_TRUE(frames[0].valid) << frames[0].fault;
        // Only the auto-mode frame carries the mode in an extra word; the communication frames say
        // it all with their code.
        if (c.code == 0x10030) {
            EXPECT_EQ(frames[0].parameter, 0x34200000u);
            EXPECT_EQ(frames[0].extra[0], c.mode);
        }
    }
    // One pause for the whole call, not one per unit.
    EXPECT_EQ(waits, c.code ? std::vector<uint32_t>{500} : std::vector<uint32_t>{});
    // A refused value says why.
    if (!c.result && c.value >= 0) {
        EXPECT_FALSE(host.Texts(MK_LOG).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::ValuesIn(kModes), CaseName());

// The frames go out in list order and the first failure ends the call, so the second unit keeps
// its mode. The pause is still made, once.
TEST_F(OperationsTest, AModeFrameThatFailsEndsAfterAPause) {
    TwoUnits();
    sims[0]->SetFault(Fault::NoReply);
    EXPECT_FALSE(tvusb::SetAutoModeSilentMode(*link, 1));
    EXPECT_TRUE(sims[1]->Frames().empty());
    EXPECT_EQ(waits, std::vector<uint32_t>{500});
}

// The number given to FindTVW counts from 1, with 0 for all units: 2 opens one unit, the one with
// serial 1, and 0 opens both.
TEST_F(OperationsTest, FindOpensTheChosenUnitsAndReportsTheStart) {
    for (char digit : {'0', '1'}) {
        usbsim::UnitConfig config;
        config.unitDigit = digit;
        // Gives each unit its own port: digit '0' becomes port 1 and '1' becomes port 2.
        config.ports = {static_cast<uint8_t>(digit - '0' + 1)};
        bus.Add(config);
    }
    tvtest::WriteFile(env.moduleDir() + "/qlxmaster_tvw.bix", std::string(8192, '\x05'));
    // Cleared so that the flag read at the end can only have been set by the find itself.
    link->found = false;
    host.clear();
    EXPECT_EQ(tvusb::FindTVW(*link, 2), 1);
    EXPECT_EQ(tvusb::GetUSBDeviceSerialNum(*link, 0), 1);
    EXPECT_TRUE(Saw("UM_OPERATION_STATE 0 0"));
    // Closes the first find's unit, so the second find starts from an empty list.
    tvusb::CloseDeviceHandle(*link);
    EXPECT_EQ(tvusb::FindTVW(*link, 0), 2);
    EXPECT_TRUE(tvusb::GetFindUSBDevice(*link));
}

}  // namespace
}  // namespace tvusbtest
