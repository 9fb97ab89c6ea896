// What the units hold after downloads that failed, or after the buffer
// changed, against two simulated units (tvk_sim) of each networked model:
// Program, Verify and Auto never run the units' older data under a TRUE, the
// operator reads which units lack the buffer, and a unit left waiting for
// data is named and in step again for the next exchange.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/core/dispatch_table.h"
#include "tests/control/two_units_fixture.h"

namespace {

using tvtest::Crc32Text;
using tvtest::LastSavedCrc;

// Only bounds the waits ("30 s" in the lines): a silent unit says it went
// quiet, and its receive times out then.
constexpr int kReceiveMs = 30000;
constexpr size_t kDataBytes = 4096;
constexpr const char* kDevice = "NW-HOLDS";

using Texts = std::vector<std::string>;
using Args = std::vector<std::string>;

// The buffer's bytes: a pattern of its own per seed (none of them is the
// simulated unit's upload pattern).
std::string Image(int seed) {
    std::string data(kDataBytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed) * 29 + 1) & 0xFF);
    return data;
}

size_t Count(const tvtest::SimUnit& unit, const std::string& command) {
    return tvtest::CommandFrames(unit, command);
}

class UnitsHoldBufferTest : public tvtest::TwoUnitsTest {
public:
    UnitsHoldBufferTest() : TwoUnitsTest(kReceiveMs, kDevice, kDataBytes, Image(1)) {}

    using TwoUnitsTest::Options;
    using TwoUnitsTest::Put;

    // Image 1 in the buffer and Download Data to units 1 and 2.
    void DownloadedToTwo(std::unique_ptr<tvtest::SimUnit>& unit1, std::unique_ptr<tvtest::SimUnit>& unit2) {
        Put(Image(1));
        unit1 = Unit(1);
        unit2 = Unit(2);
        Connect(*unit1, *unit2);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(ctrl->DownloadData());
    }
    // A log line as the host gets it.
    static std::string Log(const std::string& text) { return "UM_MESSAGE_REQUEST 4 " + text; }

    CTarvelKActiveXACtrl& Ctrl() { return *ctrl; }
    std::string FilePath(const std::string& name) { return env.Path(name); }

    // A search with the unit target `selection` (0 both units, 1 or 2 one).
    void Target(int selection, int found) {
        Options().UnitSelection = selection;
        ASSERT_EQ(ctrl->Link().Find(Options()), found);
    }
    // The unit reports the size and sums of what the buffer holds now, or
    // another CRC.
    void ReportsBuffer(tvtest::SimUnit& unit, uint16_t crcChange = 0) {
        ASSERT_TRUE(ctrl->Buffer().ChecksumCurrent() && ctrl->Buffer().CRCCurrent());
        ASSERT_TRUE(unit.Send("set buffer-info=" + Hex(kDataBytes) + "," + Hex(ctrl->Buffer().BufferChecksum()) + "," +
                              Hex(static_cast<uint16_t>(ctrl->Buffer().BufferCRC() ^ crcChange))));
    }
    static std::string Hex(uint64_t value) {
        char text[24];
        std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
        return text;
    }

    // The boxes and log lines the host got since the last look, but the
    // compression figure.
    Texts Said() {
        Texts out;
        for (const auto& m : host.messages()) {
            const std::string l = tvtest::RecordingHost::Format(m);
            if (l.rfind("UM_MESSAGE_REQUEST ", 0) == 0 && l.find(" Data Compression (") == std::string::npos)
                out.push_back(l);
        }
        host.clear();
        return out;
    }
};

struct FailedDownload {
    const char* name;
    int faultUnit;      // the unit that fails: 1 or 2
    const char* fault;  // its switch
    bool compressed;
    // What the operator reads of the download; "%1" and "%2" stand for the
    // units' names.
    Texts said;
    std::vector<int> lacking;  // the units the operations name
    bool clears;               // the switch can be cleared for a good download
};

std::string Fill(std::string text, const std::string& one, const std::string& two) {
    for (auto [mark, name] : {std::pair<std::string, std::string>{"%1", one}, {"%2", two}})
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), name);
    return text;
}

// Both units hold image 1; image 2 is opened and its download fails on one
// unit. No operation that puts the units' data into devices runs until a
// download reaches both; the unit the download left waiting is in step for
// the next exchange; a good download then takes image 2 to both.
TEST_P(UnitsHoldBufferTest, AFailedDownloadKeepsTheUnitsOlderDataOutOfDevices) {
    const std::string zdat = "NEW_ZDAT_DOWNLOAD", data = "NEW_DATA_DOWNLOAD";
    const std::string notNetwork = Log(std::string(ctrl->Link().Net().textNotNetworkMode));
    const std::string waiting =
        Log("Download Data : %1 took the request but was sent no data, since %2 did not take it; it is connected afresh.");
    const FailedDownload cases[] = {
        {"second refuses, compressed", 2, "NEW_ZDAT_DOWNLOAD=fail", true,
         {Log("Download Data : %2 answered " + zdat + " with FAIL."), waiting}, {1, 2}, true},
        {"second refuses, plain", 2, "NEW_DATA_DOWNLOAD=fail", false,
         {Log("Download Data : %2 answered " + data + " with FAIL."), waiting}, {1, 2}, true},
        {"second busy", 2, "NEW_ZDAT_DOWNLOAD=busy", true,
         {notNetwork, Log("Download Data : %2 answered " + zdat + " with BUSY."), waiting}, {1, 2}, true},
        {"second silent", 2, "NEW_ZDAT_DOWNLOAD=silent", true,
         {Log("Download Data : %2 did not answer " + zdat + " within 30 s."), waiting,
          Log("Download Data : %2 is connected afresh, so that its next exchange starts in step.")},
         {1, 2}, true},
        {"first refuses", 1, "NEW_ZDAT_DOWNLOAD=fail", true,
         {Log("Download Data : %1 answered " + zdat + " with FAIL.")}, {1, 2}, true},
        {"first busy", 1, "NEW_ZDAT_DOWNLOAD=busy", true,
         {notNetwork, Log("Download Data : %1 answered " + zdat + " with BUSY.")}, {1, 2}, true},
        {"first does not know it", 1, "NEW_ZDAT_DOWNLOAD=unk", true,
         {notNetwork, Log("Download Data : %1 does not know " + zdat + " (it answered UNK_COMMAND with FAIL).")},
         {1, 2}, true},
        {"first takes it for malformed", 1, "NEW_ZDAT_DOWNLOAD=format", true,
         {Log("Download Data : %1 took the " + zdat + " request for a malformed one (FORMAT_ERROR).")}, {1, 2},
         true},
        // The data reach both units; the second refuses to keep them.
        {"second refuses the data", 2, nullptr, true,
         {Log("%2 refused the data it was sent (DATA_SAVE FAIL).")}, {2}, false},
    };
    for (const FailedDownload& c : cases) {
        SCOPED_TRACE(c.name);
        Put(Image(1));
        Options().CompTrans = c.compressed ? TRUE : FALSE;
        auto unit1 = Unit(1);
        auto unit2 = Unit(2, c.fault ? Args{} : Args{"--data-save", "FAIL"});
        Connect(*unit1, *unit2);
        if (HasFatalFailure()) return;
        tvtest::SimUnit& failing = c.faultUnit == 1 ? *unit1 : *unit2;
        // Image 1 goes to both units and is programmed.
        if (c.fault) {
            ASSERT_TRUE(ctrl->DownloadData());
            ASSERT_TRUE(ctrl->Program());
            ASSERT_TRUE(failing.Send(std::string("set ") + c.fault));
        } else {
            // A unit that refuses every download holds no image to start from.
            EXPECT_FALSE(ctrl->DownloadData());
        }
        Said();

        Put(Image(2));
        EXPECT_FALSE(ctrl->DownloadData());
        Texts said;
        for (const std::string& t : c.said) said.push_back(Fill(t, Name(1), Name(2)));
        EXPECT_EQ(Said(), said);

        // Neither unit programs or compares the data it holds.
        const size_t programmed1 = Count(*unit1, "PROGRAM"), programmed2 = Count(*unit2, "PROGRAM");
        std::vector<std::string> names;
        for (int n : c.lacking) names.push_back(Name(n));
        const std::string who = names.size() == 1 ? names[0] + " does" : names[0] + " and " + names[1] + " do";
        const std::string them = names.size() == 1 ? "it" : "them";
        for (const auto& [name, op] : {std::pair<std::string, int32_t (CTarvelKActiveXACtrl::*)()>{
                                           "Program", &CTarvelKActiveXACtrl::Program},
                                       {"Verify", &CTarvelKActiveXACtrl::Verify},
                                       {"Auto", &CTarvelKActiveXACtrl::Auto}}) {
            EXPECT_FALSE((ctrl->*op)()) << name;
            EXPECT_EQ(Said(), Texts{Log(name + " : " + who + " not hold the buffer: the last Download Data did not "
                                                          "reach " + them + ". Run Download Data again.")});
        }
        EXPECT_EQ(Count(*unit1, "PROGRAM"), programmed1);
        EXPECT_EQ(Count(*unit2, "PROGRAM"), programmed2);
        EXPECT_EQ(Count(*unit1, "VERIFY") + Count(*unit2, "VERIFY") + Count(*unit1, "AUTO") + Count(*unit2, "AUTO"),
                  0u);

        // The units answer the next exchange in step.
        EXPECT_TRUE(ctrl->Erase());
        EXPECT_EQ(Said(), Texts{});
        EXPECT_EQ(Count(*unit1, "ERASE"), 1u);
        EXPECT_EQ(Count(*unit2, "ERASE"), 1u);

        if (c.clears) {
            ASSERT_TRUE(failing.Send("clear"));
            EXPECT_TRUE(ctrl->DownloadData());
            EXPECT_TRUE(ctrl->Program());
            EXPECT_EQ(Said(), Texts{});
            EXPECT_EQ(LastSavedCrc(*unit1), Crc32Text(Image(2)));
            EXPECT_EQ(LastSavedCrc(*unit2), Crc32Text(Image(2)));
        }
        ctrl->CloseDeviceHandle();
        tvtest::ForgetDownloads(ctrl->Link());
    }
}

struct Change {
    const char* name;
    // What happens after image 1 went to both units.
    void (*act)(UnitsHoldBufferTest&, CTarvelKActiveXACtrl&);
    std::vector<int> lacking;  // the units Program names; none: it runs
    const char* why;           // why they lack it, before "it" or "them"
};

// After a good download the buffer changes, or the units get data of
// another source: Program runs only where the units hold the buffer's bytes.
TEST_P(UnitsHoldBufferTest, AChangedBufferIsDownloadedAgainBeforeProgram) {
    const Change cases[] = {
        {"bytes changed", [](UnitsHoldBufferTest& t, CTarvelKActiveXACtrl&) { t.Put(Image(3)); }, {1, 2},
         "the buffer changed after the last Download Data to"},
        {"the same bytes written again", [](UnitsHoldBufferTest& t, CTarvelKActiveXACtrl&) { t.Put(Image(1)); }, {},
         nullptr},
        {"buffer cleared", [](UnitsHoldBufferTest&, CTarvelKActiveXACtrl& c) { EXPECT_TRUE(c.ClearBuffer()); },
         {1, 2}, "the buffer changed after the last Download Data to"},
        {"device selected again, buffer kept",
         [](UnitsHoldBufferTest&, CTarvelKActiveXACtrl& c) { EXPECT_TRUE(c.SelectDeviceSilentMode("MAKER", kDevice)); },
         {}, nullptr},
        {"device selected again, buffer cleared",
         [](UnitsHoldBufferTest& t, CTarvelKActiveXACtrl& c) {
             t.Options().ClearSelectDevice = TRUE;
             EXPECT_TRUE(c.SelectDeviceSilentMode("MAKER", kDevice));
             t.Options().ClearSelectDevice = FALSE;
         },
         {1, 2}, "the buffer changed after the last Download Data to"},
        {"the units read devices",
         [](UnitsHoldBufferTest& t, CTarvelKActiveXACtrl& c) {
             t.Put(Image(3));
             EXPECT_TRUE(c.Read());
         },
         {1, 2}, "a Read replaced the data in"},
        {"the units read devices, unit 1 uploaded",
         [](UnitsHoldBufferTest&, CTarvelKActiveXACtrl& c) {
             EXPECT_TRUE(c.Read());
             EXPECT_TRUE(c.UploadData());
         },
         {2}, "a Read replaced the data in"},
        {"unit 1 uploaded",
         [](UnitsHoldBufferTest&, CTarvelKActiveXACtrl& c) { EXPECT_TRUE(c.UploadData()); }, {2},
         "the buffer changed after the last Download Data to"},
    };
    for (const Change& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<tvtest::SimUnit> unit1, unit2;
        DownloadedToTwo(unit1, unit2);
        if (HasFatalFailure()) return;
        c.act(*this, *ctrl);
        Said();

        const size_t programmed = Count(*unit1, "PROGRAM");
        if (c.lacking.empty()) {
            EXPECT_TRUE(ctrl->Program());
            EXPECT_EQ(Said(), Texts{});
            EXPECT_EQ(Count(*unit1, "PROGRAM"), programmed + 1);
        } else {
            std::vector<std::string> names;
            for (int n : c.lacking) names.push_back(Name(n));
            const bool one = names.size() == 1;
            EXPECT_FALSE(ctrl->Program());
            EXPECT_EQ(Said(), Texts{Log("Program : " + (one ? names[0] + " does" : names[0] + " and " + names[1] + " do") +
                                        " not hold the buffer: " + c.why + " " +
                                        (one ? "it" : "them") + ". Run Download Data again.")});
            EXPECT_EQ(Count(*unit1, "PROGRAM"), programmed);
            // Sent again, the buffer's bytes are programmed (a cleared buffer
            // after the operator says yes to sending it).
            host.ScriptAnswers({IDYES});
            EXPECT_TRUE(ctrl->DownloadData());
            host.ScriptAnswers({});
            EXPECT_TRUE(ctrl->Program());
        }
        ctrl->CloseDeviceHandle();
        tvtest::ForgetDownloads(ctrl->Link());
    }
}

struct Reconnect {
    const char* name;
    bool restart;         // unit 1 is restarted (its data lost) before the search
    bool unitsReport;     // the checksum on the units runs after the search
    std::vector<int> lacking;  // the units Program names after that; none: it runs
};

// A unit connected again (a search after a restart, or any new session) may
// have lost its data: it counts as holding the buffer again only once a
// download reaches it or its own report of size and sums shows the data it
// took. A restarted unit is named until Download Data.
TEST_P(UnitsHoldBufferTest, AUnitConnectedAgainHoldsTheBufferOnlyOnceItShowsIt) {
    const Reconnect cases[] = {
        {"unit 1 restarted", true, false, {1, 2}},
        {"unit 1 restarted, the units report", true, true, {1}},
        {"searched again", false, false, {1, 2}},
        {"searched again, the units report", false, true, {}},
    };
    const auto refusal = [&](const std::vector<int>& lacking) {
        const bool one = lacking.size() == 1;
        return Log("Program : " +
                   (one ? Name(lacking[0]) + " does not hold the buffer: it was"
                        : Name(lacking[0]) + " and " + Name(lacking[1]) + " do not hold the buffer: they were") +
                   " connected again after the last Download Data to " + (one ? "it" : "them") +
                   " and may have restarted since. Run Download Data again.");
    };
    for (const Reconnect& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<tvtest::SimUnit> unit1, unit2;
        DownloadedToTwo(unit1, unit2);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(ctrl->Program());
        if (c.restart) {
            // The same unit, on its address and port, holding nothing.
            const int port = unit1->port();
            unit1->Stop();
            unit1 = Unit(1, {"--port", std::to_string(port)});
        }
        Connect(*unit1, *unit2);
        if (HasFatalFailure()) return;
        const size_t programmed1 = Count(*unit1, "PROGRAM"), programmed2 = Count(*unit2, "PROGRAM");
        EXPECT_FALSE(ctrl->Program());
        EXPECT_EQ(Said(), Texts{refusal({1, 2})});
        if (c.unitsReport) {
            ctrl->ChecksumCRCTVK();
            Said();
        }
        if (c.lacking.empty()) {
            EXPECT_TRUE(ctrl->Program());
            EXPECT_EQ(Said(), Texts{});
            EXPECT_EQ(Count(*unit1, "PROGRAM"), programmed1 + 1);
        } else {
            EXPECT_FALSE(ctrl->Program());
            EXPECT_EQ(Said(), Texts{refusal(c.lacking)});
            EXPECT_EQ(Count(*unit1, "PROGRAM"), programmed1);
            EXPECT_EQ(Count(*unit2, "PROGRAM"), programmed2);
            // Sent again, the buffer is programmed.
            EXPECT_TRUE(ctrl->DownloadData());
            EXPECT_TRUE(ctrl->Program());
            EXPECT_EQ(Said(), Texts{});
            EXPECT_EQ(LastSavedCrc(*unit1), Crc32Text(Image(1)));
        }
        ctrl->CloseDeviceHandle();
        tvtest::ForgetDownloads(ctrl->Link());
    }
}

struct SearchedAfterReport {
    const char* name;
    int selection;           // the search's unit target: 0 both units, 2 unit 2
    std::vector<int> named;  // the units Program names
};

// The units' own sums vouch for what they held when asked: a search after
// them connects each unit afresh, so a unit restarted empty since is never
// taken for one that still holds the buffer.
TEST_P(UnitsHoldBufferTest, TheUnitsSumsDoNotOutliveASearch) {
    const SearchedAfterReport cases[] = {
        {"both units searched", 0, {1, 2}},
        {"unit 2 searched", 2, {2}},
    };
    for (const SearchedAfterReport& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<tvtest::SimUnit> unit1, unit2;
        DownloadedToTwo(unit1, unit2);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(ctrl->ChecksumCRCTVK());
        // Unit 2 restarted: the same address and port, holding nothing.
        const int port = unit2->port();
        unit2->Stop();
        unit2 = Unit(2, {"--port", std::to_string(port)});
        ASSERT_TRUE(unit2->started());
        Target(c.selection, static_cast<int>(c.named.size()));
        Said();

        const size_t programmed1 = Count(*unit1, "PROGRAM");
        EXPECT_FALSE(ctrl->Program());
        const bool one = c.named.size() == 1;
        EXPECT_EQ(Said(), Texts{Log("Program : " +
                                    (one ? Name(2) + " does not hold the buffer: it was"
                                         : Name(1) + " and " + Name(2) + " do not hold the buffer: they were") +
                                    " connected again after the last Download Data to " + (one ? "it" : "them") +
                                    " and may have restarted since. Run Download Data again.")});
        EXPECT_EQ(Count(*unit2, "IDCHECK") + Count(*unit2, "PROGRAM"), 0u);
        EXPECT_EQ(Count(*unit1, "PROGRAM"), programmed1);

        // Sent again, the buffer is what unit 2 programs.
        EXPECT_TRUE(ctrl->DownloadData());
        EXPECT_TRUE(ctrl->Program());
        EXPECT_EQ(Said(), Texts{});
        EXPECT_EQ(Count(*unit2, "PROGRAM"), 1u);
        EXPECT_EQ(LastSavedCrc(*unit2), Crc32Text(Image(1)));
        ctrl->CloseDeviceHandle();
        tvtest::ForgetDownloads(ctrl->Link());
    }
}

using Operation = int32_t (*)(CTarvelKActiveXACtrl&);

struct Missed {
    const char* name;
    bool unitTwoWasOff;  // else the unit target moves from unit 1 to unit 2
    const char* operation;
    Operation member;
    const char* command;  // the frame that starts it
};

// Once Download Data went out, a unit it did not ask holds nothing of the
// buffer (an earlier job, or nothing since power-on): the operation is
// refused before any frame goes to it, the line names it, and the next
// Download Data lets it run.
TEST_P(UnitsHoldBufferTest, AUnitThatTookNoPartInTheLastDownloadIsNotStarted) {
    using C = CTarvelKActiveXACtrl;
    const Missed cases[] = {
        {"unit target moved to unit 2, Program", false, "Program", [](C& k) { return k.Program(); }, "PROGRAM"},
        {"unit target moved to unit 2, Verify", false, "Verify", [](C& k) { return k.Verify(); }, "VERIFY"},
        {"unit 2 off during the download, Program", true, "Program", [](C& k) { return k.Program(); }, "PROGRAM"},
        {"unit 2 off during the download, Auto", true, "Auto", [](C& k) { return k.Auto(); }, "AUTO"},
    };
    for (const Missed& c : cases) {
        SCOPED_TRACE(c.name);
        Put(Image(1));
        auto unit1 = Unit(1);
        auto unit2 = Unit(2);
        ASSERT_TRUE(unit1->started() && unit2->started());
        const int port2 = unit2->port();
        Options().Unit1 = {"127.0.0.1", unit1->port(), config_defaults::kPassword};
        Options().Unit2 = {"127.0.0.2", port2, config_defaults::kPassword};
        Options().UnitSelection = c.unitTwoWasOff ? 0 : 1;
        if (c.unitTwoWasOff) unit2->Stop();
        ASSERT_EQ(ctrl->Link().Find(Options()), 1);
        ASSERT_TRUE(ctrl->DownloadData());
        if (c.unitTwoWasOff) {
            // Switched on: both are found, and unit 1's own report shows the
            // data it took.
            unit2 = Unit(2, {"--port", std::to_string(port2)});
            ASSERT_EQ(ctrl->Link().Find(Options()), 2);
            EXPECT_FALSE(ctrl->ChecksumCRCTVK());
        } else {
            Options().UnitSelection = 2;
            ASSERT_EQ(ctrl->Link().Find(Options()), 1);
        }
        Said();

        const size_t ran1 = Count(*unit1, c.command);
        EXPECT_FALSE(c.member(*ctrl));
        EXPECT_EQ(Said(), Texts{Log(std::string(c.operation) + " : " + Name(2) +
                                    " does not hold the buffer: it took no part in the last Download Data. "
                                    "Run Download Data again.")});
        EXPECT_EQ(Count(*unit2, "IDCHECK") + Count(*unit2, c.command), 0u);
        EXPECT_EQ(Count(*unit1, c.command), ran1);

        // Sent to it, the buffer runs.
        EXPECT_TRUE(ctrl->DownloadData());
        EXPECT_TRUE(c.member(*ctrl));
        EXPECT_EQ(Said(), Texts{});
        EXPECT_EQ(Count(*unit2, c.command), 1u);
        EXPECT_EQ(LastSavedCrc(*unit2), Crc32Text(Image(1)));
        ctrl->CloseDeviceHandle();
        tvtest::ForgetDownloads(ctrl->Link());
    }
}

// A file sent in the buffer's place counts as the buffer as it stood: the
// units run it until the buffer changes; its sums are not known, so a change
// asks for a download.
TEST_P(UnitsHoldBufferTest, AFileDownloadHoldsWhileTheBufferStaysAsItWas) {
    const struct {
        const char* name;
        bool changeBuffer;
    } cases[] = {{"the buffer as it was", false}, {"the buffer changed", true}};
    const std::string file = Image(5);
    const std::string path = env.Path("image5.bin");
    tvtest::WriteFile(path, file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(Image(1));
        auto unit1 = Unit(1);
        auto unit2 = Unit(2);
        Connect(*unit1, *unit2);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(ctrl->DownloadFileSilentMode(path));
        EXPECT_EQ(LastSavedCrc(*unit1), Crc32Text(file));
        EXPECT_EQ(LastSavedCrc(*unit2), Crc32Text(file));
        if (c.changeBuffer) Put(Image(3));
        Said();

        if (!c.changeBuffer) {
            EXPECT_TRUE(ctrl->Program());
            EXPECT_EQ(Said(), Texts{});
            EXPECT_EQ(Count(*unit1, "PROGRAM") + Count(*unit2, "PROGRAM"), 2u);
        } else {
            EXPECT_FALSE(ctrl->Program());
            EXPECT_EQ(Said(), Texts{Log("Program : " + Name(1) + " and " + Name(2) +
                                        " do not hold the buffer: the buffer changed after the last Download File "
                                        "to them. Run Download File again (Download Data would send the buffer "
                                        "instead).")});
            EXPECT_EQ(Count(*unit1, "PROGRAM") + Count(*unit2, "PROGRAM"), 0u);
        }
        ctrl->CloseDeviceHandle();
        tvtest::ForgetDownloads(ctrl->Link());
    }
}

constexpr const char* kFileWayBack = "Run Download File again (Download Data would send the buffer instead).";

struct AfterFile {
    const char* name;
    // What follows the file's download to both units (unit 2 refuses it
    // where `unit2Refuses`).
    void (*act)(UnitsHoldBufferTest&, tvtest::SimUnit& unit1);
    bool unit2Refuses;
    std::vector<int> searched;  // the units in the link afterwards
    const char* why;            // why they lack the file, ahead of the way back
};

// After a Download File the units are meant to hold the file: a refusal
// names Download File as the way back (Download Data would send the
// buffer), and the file sent again is what the units program.
TEST_P(UnitsHoldBufferTest, AfterADownloadFileTheWayBackIsTheFileAgain) {
    const AfterFile cases[] = {
        {"searched again", [](UnitsHoldBufferTest& t, tvtest::SimUnit&) { t.Target(0, 2); }, false, {1, 2},
         "they were connected again after the last Download File to them and may have restarted since"},
        {"unit target unit 1", [](UnitsHoldBufferTest& t, tvtest::SimUnit&) { t.Target(1, 1); }, false, {1},
         "it was connected again after the last Download File to it and may have restarted since"},
        {"connected again after a broken upload",
         [](UnitsHoldBufferTest& t, tvtest::SimUnit& unit1) {
             // The unit announces more than the buffer takes: nothing is
             // read and the units are connected afresh.
             t.Options().CompTrans = FALSE;
             ASSERT_TRUE(unit1.Send("set upload-size=100000"));
             EXPECT_FALSE(t.Ctrl().UploadData());
             ASSERT_TRUE(unit1.Send("set upload-size=-1"));
             t.Options().CompTrans = TRUE;
         },
         false, {1, 2}, "they were connected again after the last Download File to them and may have restarted since"},
        {"the file did not reach unit 2", nullptr, true, {1, 2}, "the last Download File did not reach them"},
    };
    const std::string file = Image(5);
    const std::string path = env.Path("image5.bin");
    tvtest::WriteFile(path, file);
    for (const AfterFile& c : cases) {
        SCOPED_TRACE(c.name);
        Put(Image(1));
        auto unit1 = Unit(1);
        auto unit2 = Unit(2);
        Connect(*unit1, *unit2);
        if (HasFatalFailure()) return;
        if (c.unit2Refuses) {
            ASSERT_TRUE(unit2->Send("set DATA_DOWNLOAD=fail"));
            EXPECT_FALSE(ctrl->DownloadFileSilentMode(path));
            ASSERT_TRUE(unit2->Send("clear"));
        } else {
            ASSERT_TRUE(ctrl->DownloadFileSilentMode(path));
        }
        if (c.act) c.act(*this, *unit1);
        if (HasFatalFailure()) return;
        Said();

        std::vector<std::string> names;
        for (int n : c.searched) names.push_back(Name(n));
        const std::string who = names.size() == 1 ? names[0] + " does" : names[0] + " and " + names[1] + " do";
        for (const auto& [name, op] : {std::pair<std::string, int32_t (CTarvelKActiveXACtrl::*)()>{
                                           "Program", &CTarvelKActiveXACtrl::Program},
                                       {"Verify", &CTarvelKActiveXACtrl::Verify},
                                       {"Auto", &CTarvelKActiveXACtrl::Auto}}) {
            EXPECT_FALSE((ctrl->*op)()) << name;
            EXPECT_EQ(Said(), Texts{Log(name + " : " + who + " not hold the buffer: " + c.why + ". " + kFileWayBack)});
        }
        const auto frames = [&](const tvtest::SimUnit& u) {
            return Count(u, "PROGRAM") + Count(u, "VERIFY") + Count(u, "AUTO");
        };
        EXPECT_EQ(frames(*unit1) + frames(*unit2), 0u);

        // The file sent again is what the searched units program.
        ASSERT_TRUE(ctrl->DownloadFileSilentMode(path));
        EXPECT_TRUE(ctrl->Program());
        EXPECT_EQ(Said(), Texts{});
        for (int n : c.searched) {
            tvtest::SimUnit& u = n == 1 ? *unit1 : *unit2;
            EXPECT_EQ(Count(u, "PROGRAM"), 1u) << n;
            EXPECT_EQ(LastSavedCrc(u), Crc32Text(file)) << n;
        }
        ctrl->CloseDeviceHandle();
        tvtest::ForgetDownloads(ctrl->Link());
    }
}

struct Reported {
    const char* name;
    // From image 1 in the buffer and both units searched, up to Program.
    void (*steps)(UnitsHoldBufferTest&, tvtest::SimUnit& unit1, tvtest::SimUnit& unit2);
    Texts refusals;  // "%1", "%2" for the units' names; none: Program runs on both
};

// A unit's own Checksum/CRC, asked for after the buffer last changed, that
// shows the buffer's size and sums holds the buffer whatever download
// brought it; a unit whose last record is of an earlier download and that
// shows nothing of the buffer since its last change took no part in the last
// download.
TEST_P(UnitsHoldBufferTest, AUnitShowingTheBuffersSumsHoldsItWhateverItsDownload) {
    using U = UnitsHoldBufferTest;
    using S = tvtest::SimUnit;
    const std::string took = "Program : %2 does not hold the buffer: it took no part in the last ";
    const Reported cases[] = {
        {"the same buffer again to unit 1, then the units' sums",
         [](U& t, S&, S&) {
             ASSERT_TRUE(t.Ctrl().DownloadData());
             t.Target(1, 1);
             ASSERT_TRUE(t.Ctrl().DownloadData());
             t.Target(0, 2);
             EXPECT_TRUE(t.Ctrl().ChecksumCRCTVK());
         },
         {}},
        {"unit 2 never sent data, its sums show the buffer",
         [](U& t, S&, S& unit2) {
             t.Target(1, 1);
             ASSERT_TRUE(t.Ctrl().DownloadData());
             t.ReportsBuffer(unit2);
             t.Target(0, 2);
             EXPECT_TRUE(t.Ctrl().ChecksumCRCTVK());
         },
         {}},
        {"no download yet, the units' sums",
         [](U& t, S&, S&) { EXPECT_TRUE(t.Ctrl().ChecksumCRCTVK()); }, {}},
        {"unit 2's sums show another CRC",
         [](U& t, S&, S& unit2) {
             ASSERT_TRUE(t.Ctrl().DownloadData());
             t.Target(1, 1);
             ASSERT_TRUE(t.Ctrl().DownloadData());
             t.ReportsBuffer(unit2, 0x0101);
             t.Target(0, 2);
             EXPECT_FALSE(t.Ctrl().ChecksumCRCTVK());
         },
         {took + "Download Data. Run Download Data again."}},
        {"the same bytes written after the units' sums",
         [](U& t, S&, S&) {
             ASSERT_TRUE(t.Ctrl().DownloadData());
             t.Target(1, 1);
             ASSERT_TRUE(t.Ctrl().DownloadData());
             t.Target(0, 2);
             EXPECT_TRUE(t.Ctrl().ChecksumCRCTVK());
             t.Put(Image(1));
         },
         {took + "Download Data. Run Download Data again."}},
        // Unit 2 shows the data it took, the buffer's, but the units were
        // last given a file.
        {"a file to unit 1, then the units' sums",
         [](U& t, S&, S&) {
             const std::string path = t.FilePath("image5.bin");
             tvtest::WriteFile(path, Image(5));
             ASSERT_TRUE(t.Ctrl().DownloadData());
             t.Target(1, 1);
             ASSERT_TRUE(t.Ctrl().DownloadFileSilentMode(path));
             t.Target(0, 2);
             EXPECT_FALSE(t.Ctrl().ChecksumCRCTVK());
         },
         {took + "Download File. " + kFileWayBack,
          std::string("Program : %1 does not hold the buffer: it was connected again after the last Download File "
                      "to it and may have restarted since. ") +
              kFileWayBack}},
    };
    for (const Reported& c : cases) {
        SCOPED_TRACE(c.name);
        Put(Image(1));
        auto unit1 = Unit(1);
        auto unit2 = Unit(2);
        Connect(*unit1, *unit2);
        if (HasFatalFailure()) return;
        c.steps(*this, *unit1, *unit2);
        if (HasFatalFailure()) return;
        Said();

        const size_t programmed1 = Count(*unit1, "PROGRAM"), programmed2 = Count(*unit2, "PROGRAM");
        if (c.refusals.empty()) {
            EXPECT_TRUE(ctrl->Program());
            EXPECT_EQ(Said(), Texts{});
            EXPECT_EQ(Count(*unit1, "PROGRAM"), programmed1 + 1);
            EXPECT_EQ(Count(*unit2, "PROGRAM"), programmed2 + 1);
        } else {
            EXPECT_FALSE(ctrl->Program());
            Texts said;
            for (const std::string& t : c.refusals) said.push_back(Log(Fill(t, Name(1), Name(2))));
            EXPECT_EQ(Said(), said);
            EXPECT_EQ(Count(*unit1, "PROGRAM"), programmed1);
            EXPECT_EQ(Count(*unit2, "PROGRAM"), programmed2);
        }
        ctrl->CloseDeviceHandle();
        tvtest::ForgetDownloads(ctrl->Link());
    }
}

INSTANTIATE_TEST_SUITE_P(Models, UnitsHoldBufferTest, ::testing::ValuesIn(tvtest::kNetModels), tvtest::NetModelName);

}  // namespace
