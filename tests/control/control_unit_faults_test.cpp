// What the operator reads when a simulated unit (tvk_sim) answers a download
// request or a device operation amiss, by the unit's fault switches: every
// FALSE comes with a log line that names the unit and says why, and a unit
// that takes no part in an operation is named too.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/core/dispatch_table.h"
#include "tests/control/control_fixture.h"

namespace {

constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";
// Only bounds the waits ("30 s" in the lines): a silent unit says it went
// quiet, and its receive times out then.
constexpr int kReceiveMs = 30000;
constexpr size_t kDataBytes = 4096;
const std::string kNotNetworkMode = "UM_MESSAGE_REQUEST 4 Tarvel-K is not the network mode.";

using Texts = std::vector<std::string>;
using Args = std::vector<std::string>;

// The line that names unit 1 (127.0.0.1) in `operation`.
std::string Unit1(const std::string& operation, const std::string& words) {
    return "UM_MESSAGE_REQUEST 4 " + operation + " : Tarvel-K (127.0.0.1) " + words + ".";
}

bool Got(const tvtest::SimUnit& unit, const std::string& command) {
    const std::string tail = "&COM:" + command;
    const std::vector<std::string> frames = unit.ReceivedFrames();
    return std::any_of(frames.begin(), frames.end(), [&](const std::string& f) {
        return f.size() >= tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0;
    });
}

class UnitFaultTest : public tvtest::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        tvtest::UseSimulatedUnits(*ctrl, kReceiveMs, "NW-FAULTS", kDataBytes);
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(kDataBytes));
        std::string data(kDataBytes, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, data.data(), data.size()));
        Options().CompTrans = TRUE;
    }

    void Connect(tvtest::SimUnit& unit1, tvtest::SimUnit* unit2 = nullptr) {
        tvtest::FindSimUnits(ctrl->Link(), ctrl->Config().Options(), unit1, unit2);
        host.clear();
    }

    bool Call(DISPID id) {
        Variant result;
        EXPECT_EQ(ctrl->Invoke(id, nullptr, 0, &result), S_OK) << id;
        return result.boolVal();
    }
    int16_t Mask(DISPID id, int32_t position) {
        Variant arg = Variant::I4(position), result;
        EXPECT_EQ(ctrl->Invoke(id, &arg, 1, &result), S_OK);
        return result.iVal();
    }

    // The boxes and log lines the host got, but the compression figure.
    Texts Said() {
        Texts out;
        for (const std::string& l : Lines())
            if (l.rfind("UM_MESSAGE_REQUEST ", 0) == 0 && l.rfind("UM_MESSAGE_REQUEST 4 Data Compression", 0) != 0)
                out.push_back(l);
        return out;
    }
};

struct FaultCase {
    const char* fault;  // the unit's switch
    DISPID member;
    bool result;
    Texts said;
};

TEST_F(UnitFaultTest, EveryFailedRequestNamesTheUnitAndWhy) {
    const std::string dl = "Download Data", zdat = "NEW_ZDAT_DOWNLOAD";
    // A unit whose answer did not come whole is connected again.
    const std::string afresh = Unit1(dl, "is connected afresh, so that its next exchange starts in step");
    const std::string reply = "TV-KAPA&RES:OK&COM:NEW_ZDAT_DOWNLOAD&SIZE:4096";
    const std::string shortReply = "sent " + std::to_string(reply.size()) + " of the " +
                                   std::to_string(reply.size() + 10) + " bytes its NEW_ZDAT_DOWNLOAD reply announced, "
                                   "then nothing more within 30 s";
    const FaultCase cases[] = {
        {"NEW_ZDAT_DOWNLOAD=fail", dispid_k::DownloadData, false, {Unit1(dl, "answered " + zdat + " with FAIL")}},
        {"NEW_ZDAT_DOWNLOAD=busy", dispid_k::DownloadData, false,
         {kNotNetworkMode, Unit1(dl, "answered " + zdat + " with BUSY")}},
        {"NEW_ZDAT_DOWNLOAD=unk", dispid_k::DownloadData, false,
         {kNotNetworkMode, Unit1(dl, "does not know " + zdat + " (it answered UNK_COMMAND with FAIL)")}},
        {"NEW_ZDAT_DOWNLOAD=unkbusy", dispid_k::DownloadData, false,
         {kNotNetworkMode, Unit1(dl, "does not know " + zdat + " (it answered UNK_COMMAND with BUSY)")}},
        {"NEW_ZDAT_DOWNLOAD=format", dispid_k::DownloadData, false,
         {Unit1(dl, "took the " + zdat + " request for a malformed one (FORMAT_ERROR)")}},
        {"NEW_ZDAT_DOWNLOAD=silent", dispid_k::DownloadData, false,
         {Unit1(dl, "did not answer " + zdat + " within 30 s"), afresh}},
        {"NEW_ZDAT_DOWNLOAD=close", dispid_k::DownloadData, false,
         {Unit1(dl, "closed the connection instead of answering " + zdat), afresh}},
        {"NEW_ZDAT_DOWNLOAD=oversize", dispid_k::DownloadData, false,
         {Unit1(dl, "announced a " + zdat + " reply of 300 bytes; at most 256 are taken"), afresh}},
        {"NEW_ZDAT_DOWNLOAD=pad:20", dispid_k::DownloadData, false,
         {Unit1(dl, "answered " + zdat + " with a reply of another form: \"TV-KAPA&RES:OK&COM:N\""), afresh}},
        {"NEW_ZDAT_DOWNLOAD=nondigit", dispid_k::DownloadData, false,
         {Unit1(dl, "answered " + zdat + " with a length field that is not five digits: \"00A12\""), afresh}},
        {"NEW_ZDAT_DOWNLOAD=short", dispid_k::DownloadData, false, {Unit1(dl, shortReply), afresh}},
        // A reply padded behind its values still holds the whole pattern.
        {"NEW_ZDAT_DOWNLOAD=pad:60", dispid_k::DownloadData, true, {}},
        {"NEW_ZDAT_DOWNLOAD=split", dispid_k::DownloadData, true, {}},
        {"PROGRAM=fail", dispid_k::Program, false, {Unit1("Program", "answered PROGRAM with FAIL")}},
        {"PROGRAM=busy", dispid_k::Program, false, {Unit1("Program", "answered PROGRAM with BUSY")}},
        {"PROGRAM=unk", dispid_k::Program, false,
         {kNotNetworkMode, Unit1("Program", "does not know PROGRAM (it answered UNK_COMMAND with FAIL)")}},
        {"PROGRAM=format", dispid_k::Program, false,
         {Unit1("Program", "took the PROGRAM request for a malformed one (FORMAT_ERROR)")}},
        {"PROGRAM=pad:10", dispid_k::Program, false,
         {Unit1("Program", "answered PROGRAM with a reply of another form: \"TV-KAPA&RE\"")}},
        {"PROGRAM=nondigit", dispid_k::Program, false,
         {Unit1("Program", "answered PROGRAM with a length field that is not five digits: \"00A12\"")}},
        {"PROGRAM=silent", dispid_k::Program, false, {Unit1("Program", "did not answer PROGRAM within 30 s")}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.fault);
        tvtest::SimUnit unit(kSim, {"--fault", c.fault});
        Connect(unit);
        if (HasFatalFailure()) return;
        EXPECT_EQ(Call(c.member), c.result);
        EXPECT_EQ(Said(), c.said);
        ctrl->CloseDeviceHandle();
        // Each case is a unit of its own, not one that missed the others'
        // downloads.
        tvtest::ForgetDownloads(ctrl->Link());
    }
}

// A unit whose download request broke off is named with the cause and
// connected afresh: the next operation (one that does not run the units'
// data) finds both units in step, and neither takes part any less.
TEST_F(UnitFaultTest, UnitLeftBehindByAFailedDownloadIsInStepForTheNextOperation) {
    const std::string afresh = "is connected afresh, so that its next exchange starts in step";
    const struct {
        const char* fault;
        std::string download;
    } cases[] = {
        {"NEW_ZDAT_DOWNLOAD=silent", "did not answer NEW_ZDAT_DOWNLOAD within 30 s"},
        {"NEW_ZDAT_DOWNLOAD=close", "closed the connection instead of answering NEW_ZDAT_DOWNLOAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const Args script = {"--script", "ERASE=RUN,50,FFFF;OK,100,FFFF"};
        tvtest::SimUnit unit1(kSim, {"--fault", c.fault, script[0], script[1]});
        tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", script[0], script[1]});
        Connect(unit1, &unit2);
        if (HasFatalFailure()) return;

        EXPECT_FALSE(Call(dispid_k::DownloadData));
        EXPECT_EQ(Said(), (Texts{Unit1("Download Data", c.download), Unit1("Download Data", afresh)}));
        host.clear();

        EXPECT_TRUE(Call(dispid_k::Erase));
        EXPECT_EQ(Said(), Texts{});
        EXPECT_TRUE(Got(unit1, "ERASE"));
        EXPECT_TRUE(Got(unit2, "ERASE"));
        EXPECT_EQ(Mask(dispid_k::GetGangStatus, 0), -1);
        EXPECT_EQ(Mask(dispid_k::GetGangStatus, 1), -1);
        ctrl->CloseDeviceHandle();
    }
}

// After the units were closed the search's result stands, but a download
// has no unit to ask and says so.
TEST_F(UnitFaultTest, DownloadWithTheUnitsClosedSaysSo) {
    tvtest::SimUnit unit(kSim);
    Connect(unit);
    if (HasFatalFailure()) return;
    ctrl->CloseDeviceHandle();
    host.clear();
    EXPECT_FALSE(Call(dispid_k::DownloadData));
    EXPECT_EQ(Said(), Texts{"UM_MESSAGE_REQUEST 4 Download Data : no unit is connected; search the units again."});
    EXPECT_TRUE(unit.ReceivedFrames().back().find("CONNECT_CLOSE") != std::string::npos);
}

}  // namespace
