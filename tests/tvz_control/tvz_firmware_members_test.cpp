// The firmware download and unit EEPROM members of the Tarvel-Z control,
// called through its dispatch interface, against two simulated units.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/buffer/base/messages.h"
#include "tests/net/package_files.h"
#include "tests/support/scripted_chooser.h"
#include "tests/tvz_control/tvz_fixture.h"

namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// ExpectLoaded compares the first and last step of a download with these codes. The case table
// expects 0x7001 and 0x31000000 for a normal or start boot, and the debug pair for debug boot and
// calibration. The value 0x31000000 also occurs there as a load address, but that one is matched
// against a step's parameter, not its code.
constexpr uint32_t kPrepare = 0x7001, kPrepareDebug = 0xAA55AA55, kLoad = 0x6001, kRun = 0x31000000,
                   kRunDebug = 0x30000000;

// Bytes that tell one file from another, not a whole block long.
std::string Content(const std::string& name) {
    // Whole copies of the name and a semicolon are added until 5000 bytes are reached, so
    // "tvz.bin" gives 625 copies of 8 bytes. A longer name may overshoot a little. The name goes
    // in as spelled, so "TVZ.BIN" and "tvz.bin" give different bytes.
    std::string s;
    while (s.size() < 5000) s += name + ";";
    return s;
}

// The file bytes as a unit stores them: zeros to the end of the last block.
std::vector<uint8_t> Padded(const std::string& bytes) {
    // Rounds up: one byte more than a full block counts as two blocks, an exact multiple gets no
    // extra block, and empty input gives zero blocks.
    const size_t blocks = (bytes.size() + usbsim::kBlockBytes - 1) / usbsim::kBlockBytes;
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    out.resize(blocks * usbsim::kBlockBytes, 0);
    return out;
}

struct Load {
    std::string file;  // its name in the folder or zip; its bytes are Content(file)
    // Compared with the parameter of the load step, while the file's bytes are compared with that
    // step's data.
    uint32_t address;
};

// Runs the control with two simulated units found and their records emptied, so whatever a test
// sees in the units, the host or the waits comes from its own calls. The inherited desktop object
// scripts the file browser's answer and records what it was asked.
class TvzFirmwareMembersTest : public tvztest::TvzDesktopTest<tvtest::ScriptedChooser> {
protected:
    void SetUp() override {
        TvzDesktopTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so it has to be
        // checked here before units are looked up.
        if (HasFatalFailure()) return;
        units = FindUnits("01");
        ASSERT_EQ(units.size(), 2u);
        // Finding the units may leave frames, messages and waits behind; dropping them lets a test
        // start from empty records.
        Forget();
    }

    // Empties the three records that the checks read: unit traffic, host messages and waits. Tests
    // that loop over cases call it at the top of a round, or the counts of one case would run into
    // the next.
    void Forget() {
        for (const auto& u : units) u->ResetRecords();
        host.clear();
        waits.clear();
    }

    // Writes each named file with the bytes of Content and returns the folder's path. An existing
    // folder is reused with its old files still in it, so callers pass a new name when the exact
    // set of files matters.
    std::string Folder(const std::string& name, const std::vector<std::string>& files) {
        const std::string dir = env.Path(name);
        fs::create_directories(dir);
        for (const auto& f : files) tvtest::WriteFile(dir + "/" + f, Content(f));
        return dir;
    }
    std::string ZipFile(const std::string& name, const std::vector<std::string>& entries) {
        Files files;
        // The bytes follow the last part of the entry name after either kind of slash, so
        // "FW\\Data\\Tvz.Dat" holds Content("Tvz.Dat") and can be checked by that short name.
        // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
        // name.
        for (const auto& e : entries) files.emplace_back(e, Content(e.substr(e.find_last_of("/\\") + 1)));
        const std::string path = env.Path(name);
        // The name may carry a folder, as in "Set 3/Fw.zip", which must exist before the file can
        // be written.
        fs::create_directories(fs::path(path).parent_path());
        tvtest::WriteFile(path, linktest::Zip(files));
        return path;
    }

    // Arguments of the members that take the path by reference. They may write a new path into the
    // string, so it must outlive the call, and a test reads the result from the same variable.
    static std::vector<Variant> Args(std::string* path, bool startBoot, bool debugBoot, bool calibration) {
        return {Variant::BstrRef(path), Variant::Bool(startBoot), Variant::Bool(debugBoot), Variant::Bool(calibration)};
    }

    // Both units took the prepare frame, the loads with their addresses and
    // bytes, and the run frame, in this order.
    void ExpectLoaded(uint32_t prepare, const std::vector<Load>& loads, uint32_t run) {
        for (size_t u = 0; u < units.size(); ++u) {
            SCOPED_TRACE("unit " + std::to_string(u));
            const std::vector<usbsim::FirmwareStep> steps = usbsim::FirmwareSteps(*units[u]);
            // Two more than the loads: the prepare step and the run step. This must be an ASSERT,
            // since front(), back() and steps[i + 1] below would read outside a shorter list.
            ASSERT_EQ(steps.size(), loads.size() + 2);
            EXPECT_EQ(steps.front().code, prepare);
            EXPECT_EQ(steps.back().code, run);
            for (size_t i = 0; i < loads.size(); ++i) {
                SCOPED_TRACE(loads[i].file);
                EXPECT_EQ(steps[i + 1].code, kLoad);
                EXPECT_EQ(steps[i + 1].parameter, loads[i].address);
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of bytes
                // from both vectors.
                EXPECT_TRUE(steps[i + 1].data == Padded(Content(loads[i].file)));
            }
        }
    }
    // Looks at frames recorded since the last reset of the units, so it covers a whole loop when
    // the rounds don't call Forget.
    bool NothingSent() const {
        for (const auto& u : units)
            if (!u->Frames().empty()) return false;
        return true;
    }

    // The index matches the list position that the EEPROM members take: position 1 is units[1].
    std::vector<std::shared_ptr<usbsim::Unit>> units;
};

// Each set holds the files for the different modes, so a test can offer the whole set and see that
// the flags pick out the right ones.
const std::vector<std::string> kSet0 = {"tvz.dat", "tvzst.bin", "tvz.bin", "tvzcal.bin", "tvzupg.bin"};
const std::vector<std::string> kSet1 = {"tvz1.dat", "tvz1st.bin", "tvz1.bin", "tvz1cal.bin", "tvz1upg.bin"};

// Runs one download per row through one of three members and checks the frames, waits, messages,
// returned path and browser use. The rows differ in source, set and boot flags.
TEST_F(TvzFirmwareMembersTest, EachMemberLoadsTheSetOfItsModeIntoBothUnits) {
    enum class Member { Silent, Zip, BrowsedFolder, BrowsedZip };
    std::vector<std::string> both = kSet0;
    both.insert(both.end(), kSet1.begin(), kSet1.end());
    struct Case {
        const char* name;
        Member member;
        std::vector<std::string> files;  // folder files or zip entries
        bool startBoot, debugBoot, calibration;
        uint32_t prepare;
        std::vector<Load> loads;
        uint32_t run;
    };
    // The data file's name decides the set, and set 0 wins when both are there. The firmware goes
    // to the same address for either set, but the data file does not: 0x34200000 for set 0 and
    // 0x34400000 for set 1, or 0x30200000 and 0x30400000 in the debug modes. Those modes load no
    // upgrade image. With debug boot and calibration both set, tvz.bin is loaded and not
    // tvzcal.bin.
    const Case cases[] = {
        {"silent, set 0 normal", Member::Silent, kSet0, false, false, false, kPrepare,
         {{"tvz.bin", 0x34040000}, {"tvz.dat", 0x34200000}, {"tvzupg.bin", 0x31000000}}, kRun},
        {"silent, both sets: set 0, start boot", Member::Silent, both, true, false, false, kPrepare,
         {{"tvzst.bin", 0x34000000}, {"tvz.bin", 0x34040000}, {"tvz.dat", 0x34200000}, {"tvzupg.bin", 0x31000000}},
         kRun},
        {"silent, set 1 calibration", Member::Silent, {"tvz1.dat", "tvz1cal.bin"}, false, false, true, kPrepareDebug,
         {{"tvz1cal.bin", 0x30000000}, {"tvz1.dat", 0x30400000}}, kRunDebug},
        {"zip, set 0 in folders, capitals", Member::Zip, {"FW\\TVZ.BIN", "FW\\Data\\Tvz.Dat", "tvzupg.bin"}, false,
         false, false, kPrepare, {{"TVZ.BIN", 0x34040000}, {"Tvz.Dat", 0x34200000}, {"tvzupg.bin", 0x31000000}}, kRun},
        {"zip, set 1 debug boot", Member::Zip, {"a/tvz1.bin", "a/tvz1.dat"}, false, true, false, kPrepareDebug,
         {{"tvz1.bin", 0x30000000}, {"tvz1.dat", 0x30400000}}, kRunDebug},
        {"browser, folder, debug boot before calibration", Member::BrowsedFolder, kSet0, false, true, true,
         kPrepareDebug, {{"tvz.bin", 0x30000000}, {"tvz.dat", 0x30200000}}, kRunDebug},
        {"browser, zip, set 1 normal", Member::BrowsedZip, {"tvz1.bin", "tvz1.dat", "tvz1upg.bin"}, false, false,
         false, kPrepare, {{"tvz1.bin", 0x34040000}, {"tvz1.dat", 0x34400000}, {"tvz1upg.bin", 0x31000000}}, kRun},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        // A new folder per case, so files of an earlier case can't complete or change the set of a
        // later one.
        const std::string where = "Set " + std::to_string(n++);
        const bool zip = c.member == Member::Zip || c.member == Member::BrowsedZip;
        const std::string source = zip ? ZipFile(where + "/Fw.zip", c.files) : Folder(where, c.files);
        // The zip member is handed its source directly. The browser members begin at "start",
        // which differs from the expected result, so an unchanged path would be noticed.
        std::string path = c.member == Member::Zip ? source : env.Path("start");
        // The answer is set even for members that should not open the browser; the count of
        // questions at the end of the round shows whether they did.
        desktop.answer = source;
        desktop.asked.clear();
        BOOL ok = FALSE;
        switch (c.member) {
            case Member::Silent:
                ok = Call(dispid_z::DownloadFWSilentMode, {Variant::Bstr(source), Variant::Bool(c.startBoot),
                                                           Variant::Bool(c.debugBoot), Variant::Bool(c.calibration)})
                         .boolVal();
                break;
            case Member::Zip:
                ok = Call(dispid_z::DownloadFWZipFile, Args(&path, c.startBoot, c.debugBoot, c.calibration)).boolVal();
                break;
            case Member::BrowsedFolder:
            case Member::BrowsedZip:
                ok = Call(dispid_z::DownloadFW, Args(&path, c.startBoot, c.debugBoot, c.calibration)).boolVal();
                break;
        }
        EXPECT_TRUE(ok);
        ExpectLoaded(c.prepare, c.loads, c.run);
        // The start report comes first, then the prepare wait and one pause
        // after each file.
        ASSERT_FALSE(host.messages().empty());
        EXPECT_EQ(tvtest::RecordingHost::Format(host.messages().front()), "UM_OPERATION_STATE 0 0");
        // With three loads the list is 500, 100, 100, 100: one entry for the prepare wait and one
        // for each file.
        std::vector<uint32_t> expectedWaits{500};
        expectedWaits.insert(expectedWaits.end(), c.loads.size(), 100);
        EXPECT_EQ(waits, expectedWaits);
        const std::vector<std::string> lines = Lines();
        // Counts the progress lines by their ending, so the text in front of it is left open;
        // there must be one per loaded file.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.ends_with(" Downloading ..."); }),
                  static_cast<ptrdiff_t>(c.loads.size()));
        // The folder comes back chosen; a zip file gives its folder; the zip
        // member keeps its path.
        const std::string expectedPath = c.member == Member::BrowsedFolder ? source
                                         : c.member == Member::BrowsedZip  ? env.Path(where)
                                                                           : source;
        // The silent member receives its source by value and never sees this variable, which still
        // holds "start".
        if (c.member != Member::Silent) {
            EXPECT_EQ(path, expectedPath);
        }
        EXPECT_EQ(desktop.asked.size(), c.member == Member::BrowsedFolder || c.member == Member::BrowsedZip ? 1u : 0u);
    }
}

// Checks the browser without downloading: which title the flags give, which paths its check
// accepts, and what a cancelled choice leaves behind.
TEST_F(TvzFirmwareMembersTest, BrowserTitleFollowsTheModeAndOkWantsADataFile) {
    const std::string set0 = Folder("Browse/Set0", {"TVZ.DAT"});
    const std::string set1 = Folder("Browse/Set1", {"tvz1.dat"});
    const std::string noData = Folder("Browse/NoData", {"tvz.bin", "tvz1upg.bin"});
    const std::string zip = ZipFile("Browse/Fw.zip", {"Deep\\Dir\\TVZ1.DAT"});
    const std::string zipNoData = ZipFile("Browse/Other.zip", {"tvz.bin"});
    const std::string junk = env.Path("Browse/junk.zip");
    tvtest::WriteFile(junk, "not a zip");
    // The chooser tries these paths against the control's check and records one verdict for each,
    // in this order. A folder needs tvz.dat or tvz1.dat in any case of letters; in a zip file the
    // data file may lie in a subfolder.
    desktop.probe = {set0, set1, noData, zip, zipNoData, junk, env.Path("Browse/missing"), ""};

    struct Case {
        bool startBoot, debugBoot, calibration;
        const char* title;
    };
    // The rows with several flags set show the precedence: start boot before debug boot, and debug
    // boot before calibration.
    const Case cases[] = {
        {false, false, false, "Firmware Download."},
        {true, true, true, "Start Boot && Firmware Download."},
        {false, true, true, "Debug Boot && Firmware Download."},
        {false, false, true, "Calibration Boot && Firmware Download."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        host.clear();
        desktop.asked.clear();
        // With no answer scripted, the chooser acts as a user who cancels.
        desktop.answer.reset();
        std::string path = "/start/here";
        EXPECT_FALSE(Call(dispid_z::DownloadFW, Args(&path, c.startBoot, c.debugBoot, c.calibration)).boolVal());
        EXPECT_EQ(desktop.asked, std::vector<std::string>{std::string(c.title) + "|/start/here|files"});
        // Verdicts by position: both data folders and the first zip pass; the folder and the zip
        // without a data file, the junk file, the missing path and the empty path are refused.
        EXPECT_EQ(desktop.verdicts, (std::vector<bool>{true, true, false, true, false, false, false, false}));
        // Cancelled: the start report only, the path kept, nothing sent.
        EXPECT_EQ(Lines(), std::vector<std::string>{"UM_OPERATION_STATE 0 0"});
        EXPECT_EQ(path, "/start/here");
    }
    EXPECT_TRUE(NothingSent());
}

TEST_F(TvzFirmwareMembersTest, AnIncompleteSourceSendsNothing) {
    struct Case {
        const char* name;
        bool zip;
        std::vector<std::string> files;
        bool startBoot, debugBoot, calibration;
    };
    // Each row lacks one file its mode needs. In the third, tvz.dat selects set 0, so tvz1cal.bin
    // does not stand in for the absent tvzcal.bin.
    const Case cases[] = {
        {"set 0 normal without the upgrade image", false, {"tvz.dat", "tvz.bin"}, false, false, false},
        {"set 1 start boot without its loader", false, {"tvz1.dat", "tvz1.bin", "tvz1upg.bin"}, true, false, false},
        {"calibration image of the other set", false, {"tvz.dat", "tvz1cal.bin"}, false, false, true},
        {"no data file", false, {"tvz.bin", "tvzupg.bin"}, false, false, false},
        {"zip, debug boot without the firmware", true, {"x/tvz1.dat", "x/tvz1cal.bin"}, false, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        const std::string where = "Bad " + std::to_string(n++);
        const std::string source = c.zip ? ZipFile(where + ".zip", c.files) : Folder(where, c.files);
        std::string path = source;
        const BOOL ok =
            c.zip ? Call(dispid_z::DownloadFWZipFile, Args(&path, c.startBoot, c.debugBoot, c.calibration)).boolVal()
                  : Call(dispid_z::DownloadFWSilentMode, {Variant::Bstr(source), Variant::Bool(c.startBoot),
                                                          Variant::Bool(c.debugBoot), Variant::Bool(c.calibration)})
                        .boolVal();
        EXPECT_FALSE(ok);
        EXPECT_TRUE(NothingSent());
        EXPECT_EQ(path, source);
        // The reason is in the log, and no box is shown.
        EXPECT_FALSE(host.Texts(MK_LOG).empty());
        EXPECT_TRUE(host.Texts(MK_ERROR).empty());
        EXPECT_TRUE(host.Texts(MK_WARNING).empty());
    }
    // A zip file that cannot be read, through the browser: FALSE, path kept.
    const std::string junk = Folder("Junk", {"fw.zip"}) + "/fw.zip";
    desktop.answer = junk;
    std::string path = "/keep";
    EXPECT_FALSE(Call(dispid_z::DownloadFW, Args(&path, false, false, false)).boolVal());
    EXPECT_EQ(path, "/keep");
    EXPECT_TRUE(NothingSent());
}

TEST_F(TvzFirmwareMembersTest, ARefusedFrameEndsTheDownload) {
    const std::string folder = Folder("Set", {"tvz.dat", "tvz.bin", "tvzupg.bin"});
    // One refusal at the start of the sequence and one at its end, to show how far the download
    // gets in either case.
    for (uint32_t refused : {kPrepare, kRun}) {
        SCOPED_TRACE(refused);
        Forget();
        // Starts from the unit's present script and changes the reply state alone, so the rest of
        // its behaviour for this frame stays as it was.
        usbsim::CommandScript script = units[1]->Script(refused);
        script.replyState = usbsim::kStateFailed;
        units[1]->SetScript(refused, script);
        EXPECT_FALSE(Call(dispid_z::DownloadFWSilentMode,
                          {Variant::Bstr(folder), Variant::Bool(false), Variant::Bool(false), Variant::Bool(false)})
                         .boolVal());
        // A refused prepare frame stops the download before any file.
        size_t loads = 0;
        // Counted on the first unit, which refuses nothing itself: it gets no file after the other
        // unit refuses the prepare frame, and has all three by the time the run frame is refused.
        for (const usbsim::FirmwareStep& s : usbsim::FirmwareSteps(*units[0])) loads += s.code == kLoad;
        EXPECT_EQ(loads, refused == kPrepare ? 0u : 3u);
        // Without this the refused prepare frame would carry over into the second round, which
        // would then end with no loads in place of three.
        units[1]->SetScript(refused, usbsim::DefaultScript(usbsim::Model::Z, refused));
    }
}

// A unit that finds a bad block sum in a load answers the next load frame
// with a failed state: the download fails, not reported as loaded, and the log
// names that unit and the frame.
TEST_F(TvzFirmwareMembersTest, ABadBlockSumFailsTheDownloadAndNamesTheUnit) {
    const std::string folder = Folder("Set", {"tvz.dat", "tvz.bin", "tvzupg.bin"});
    Forget();
    units[1]->SetFault(usbsim::Fault::BadBlockSum);
    EXPECT_FALSE(Call(dispid_z::DownloadFWSilentMode,
                      {Variant::Bstr(folder), Variant::Bool(false), Variant::Bool(false), Variant::Bool(false)})
                     .boolVal());
    // The expected log line counts units from one, while the serial numbers here start at zero, so
    // units[1] appears as unit 2 with serial 1.
    const std::vector<std::string> logs = host.Texts(MK_LOG);
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "USB unit 2 (serial 1) answered the memory load frame (0x6001) with state 2 (failure)."),
              logs.end())
        << ::testing::PrintToString(logs);
    // No run frame follows the refused load.
    for (const auto& unit : units)
        for (const usbsim::FirmwareStep& step : usbsim::FirmwareSteps(*unit)) EXPECT_NE(step.code, kRun);
}

TEST_F(TvzFirmwareMembersTest, ClosedUnitsTakeNoDownload) {
    // The list is empty while the found flag stays set: a download to no
    // unit is no success.
    const std::string folder = Folder("Set", {"tvz.dat", "tvz.bin", "tvzupg.bin"});
    Call(dispid_z::CloseDeviceHandle);
    // Confirms the found flag is still set, for otherwise the refusals below could come from the
    // flag and not from the empty list.
    ASSERT_TRUE(Call(dispid_z::GetFindUSBDevice).boolVal());
    host.clear();
    std::string zip = ZipFile("Fw.zip", {"tvz.dat", "tvz.bin", "tvzupg.bin"});
    EXPECT_FALSE(Call(dispid_z::DownloadFWSilentMode,
                      {Variant::Bstr(folder), Variant::Bool(false), Variant::Bool(false), Variant::Bool(false)})
                     .boolVal());
    EXPECT_FALSE(Call(dispid_z::DownloadFWZipFile, Args(&zip, false, false, false)).boolVal());
    // One warning per refused call, the silent one and the zip one.
    EXPECT_EQ(host.Texts(MK_WARNING), (std::vector<std::string>{"Not find Tarvel-Z.", "Not find Tarvel-Z."}));
    // The fixture still holds the simulated units after the control closes them, so their records
    // can be read. No Forget was called since SetUp, so the close is covered too.
    EXPECT_TRUE(NothingSent());
}

TEST_F(TvzFirmwareMembersTest, EepromMembersReadAndWriteTheUnitNumber) {
    // Before any write the numbers equal the list positions, 0 and 1; the last read of unit 0
    // below relies on this.
    EXPECT_EQ(Call(dispid_z::ReadEEPROM, {Variant::I2(0)}).iVal(), 0);
    EXPECT_EQ(Call(dispid_z::ReadEEPROM, {Variant::I2(1)}).iVal(), 1);

    struct Case {
        int16_t number;
        char stored;
        int16_t readBack;
    };
    // One digit is stored. A number such as 12 or -1 leaves a blank in its place, which reads back
    // as 0, yet the write still reports success.
    const Case cases[] = {{7, '7', 7}, {12, ' ', 0}, {-1, ' ', 0}, {0, '0', 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        Forget();
        EXPECT_TRUE(Call(dispid_z::WriteEEPROM, {Variant::I2(1), Variant::I2(c.number)}).boolVal());
        const std::vector<uint8_t> image = units[1]->Eeprom();
        // The field is 16 bytes long: ten characters of "SERIAL 0x0", the digit or blank, and five
        // zero bytes. The padding must be part of the comparison, since the range from 0x1F30 to
        // 0x1F40 includes it.
        EXPECT_EQ(std::string(image.begin() + 0x1F30, image.begin() + 0x1F40),
                  std::string("SERIAL 0x0") + c.stored + std::string(5, '\0'));
        // Checked before the read that follows, so this message belongs to the write alone.
        EXPECT_EQ(Lines(), std::vector<std::string>{"UM_DEVICE_CHANGE 0 child"});
        EXPECT_EQ(Call(dispid_z::ReadEEPROM, {Variant::I2(1)}).iVal(), c.readBack);
        // The members send no command frame around the EEPROM transfers.
        EXPECT_TRUE(NothingSent());
    }
    // The first unit was left alone.
    EXPECT_EQ(Call(dispid_z::ReadEEPROM, {Variant::I2(0)}).iVal(), 0);

    // A list position without a unit is an error.
    host.clear();
    // Two units take positions 0 and 1, so 2 is the first one past the end. The read reports this
    // as -1, which can't be mistaken for a stored digit.
    EXPECT_EQ(Call(dispid_z::ReadEEPROM, {Variant::I2(2)}).iVal(), -1);
    EXPECT_FALSE(Call(dispid_z::WriteEEPROM, {Variant::I2(2), Variant::I2(3)}).boolVal());
    EXPECT_EQ(host.Texts(MK_ERROR), (std::vector<std::string>{"Not find Tarvel-Z.", "Not find Tarvel-Z."}));
}

TEST_F(TvzFirmwareMembersTest, SetupEepromShowsTheDialogThenHasTheHostSearch) {
    std::vector<std::string> shown;
    // The hook takes the place of the modal dialog, recording its name and answering OK at once.
    // It runs inside the call below, so its check on the host messages shows what had happened up
    // to that moment.
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        shown.push_back(name);
        // Nothing was written yet when the dialog shows.
        EXPECT_TRUE(host.messages().empty());
        return IDOK;
    });
    Call(dispid_z::SetupEEPROM);
    EXPECT_EQ(shown, std::vector<std::string>{"CSetupSerialNum"});
    EXPECT_EQ(Lines(), std::vector<std::string>{"UM_DEVICE_CHANGE 0 child"});
    EXPECT_TRUE(NothingSent());
}

// Has no SetUp of its own, so no units are looked up and the members run without an open one.
class TvzFirmwareNoUnitTest : public tvztest::TvzDesktopTest<tvtest::ScriptedChooser> {};

TEST_F(TvzFirmwareNoUnitTest, EveryMemberWantsAnOpenUnit) {
    const std::string folder = env.Path("Fw");
    fs::create_directories(folder);
    // The three files make a complete set 0 for a normal download, so a failure can't come from a
    // missing file. One byte each is enough, as no load is expected.
    for (const char* f : {"tvz.dat", "tvz.bin", "tvzupg.bin"}) tvtest::WriteFile(folder + "/" + f, "x");
    desktop.answer = folder;
    std::vector<std::string> shown;
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        shown.push_back(name);
        return IDOK;
    });
    std::string path = folder;
    const std::vector<Variant> flags = {Variant::Bool(false), Variant::Bool(false), Variant::Bool(false)};
    // Puts the member's first argument in front of the three cleared flags, matching the order
    // that Args uses.
    const auto with = [&](Variant first) {
        std::vector<Variant> args{first};
        args.insert(args.end(), flags.begin(), flags.end());
        return args;
    };
    struct Case {
        DISPID id;
        std::vector<Variant> args;
        int32_t failed;  // the member's failure result
    };
    const Case cases[] = {
        {dispid_z::DownloadFW, with(Variant::BstrRef(&path)), FALSE},
        {dispid_z::DownloadFWSilentMode, with(Variant::Bstr(folder)), FALSE},
        {dispid_z::DownloadFWZipFile, with(Variant::BstrRef(&path)), FALSE},
        {dispid_z::ReadEEPROM, {Variant::I2(0)}, -1},
        {dispid_z::WriteEEPROM, {Variant::I2(0), Variant::I2(1)}, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        host.clear();
        const Variant result = Call(c.id, c.args);
        // ReadEEPROM returns a 16-bit number and the others a BOOL, so both are widened to int32_t
        // to compare with one column of the table.
        EXPECT_EQ(c.id == dispid_z::ReadEEPROM ? int32_t{result.iVal()} : int32_t{result.boolVal()}, c.failed);
        // Lines are compared as a whole, so a start report or a second message would fail here
        // too.
        EXPECT_EQ(Lines(), std::vector<std::string>{"UM_MESSAGE_REQUEST 1 Not find Tarvel-Z."});
    }
    host.clear();
    // Kept out of the table because its result is not examined; the message and the absence of a
    // dialog are what count.
    Call(dispid_z::SetupEEPROM);
    EXPECT_EQ(Lines(), std::vector<std::string>{"UM_MESSAGE_REQUEST 1 Not find Tarvel-Z."});
    EXPECT_TRUE(shown.empty());
    // Although an answer was ready, DownloadFW must fail before it opens the browser, and the path
    // passed by reference must stay as it was.
    EXPECT_TRUE(desktop.asked.empty());
    EXPECT_EQ(path, folder);
}

}  // namespace
