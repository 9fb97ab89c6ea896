// The firmware update members of the control: the chooser through the desktop
// seam, the host version gate and whole updates to simulated units.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/net/control_ctrl.h"
#include "platform/desktop.h"
#include "tests/control/control_fixture.h"
#include "tests/net/package_files.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

// Runs the control's four firmware download members against units simulated by the tvk_sim program
// and judges them by return value, by the messages the recording host logged and by the files or
// frames that reached the units. ControlFirmwareTest puts a ScriptedChooser in place of the
// desktop, so a test sets the chooser's answer first and reads afterwards what the control asked.
// Connect must succeed before an update can start, because all four members refuse to work without
// a found unit. Messages pile up in the host, so tests clear it before a call whose log lines they
// look for.
constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";
constexpr const char* kOldHost = "Please update to the latest GUI version.";

// Answers the folder chooser with a scripted path and records what it was
// asked and what its check said about the probed paths.
class ScriptedChooser final : public platform::IDesktop {
public:
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    // The answer goes back without passing through `check`, so a test can hand the control a
    // folder that lacks files. An empty `check` gives the verdict false instead of throwing. Both
    // `asked` and `verdicts` grow with each call and are not reset here.
    std::optional<std::string> ChooseFolder(HWND, const std::string& title, const std::string& initialPath,
                                            bool listFiles, const platform::FolderSelectionCheck& check) override {
        asked.push_back(title + "|" + initialPath + "|" + (listFiles ? "files" : "folders"));
        for (const std::string& p : probe) verdicts.push_back(check && check(p));
        return answer;
    }
    int MessageBox(HWND, platform::BoxKind, const std::string&, const std::string&) override { return IDOK; }

    std::optional<std::string> answer;
    std::vector<std::string> probe;
    std::vector<std::string> asked;
    std::vector<bool> verdicts;
};

class ControlFirmwareTest : public tvtest::ControlTest {
protected:
    // Runs after the base set-up, which creates `ctrl`; a fatal failure there leaves only the base
    // method, hence the explicit test. The ping is stubbed to reply, so the search does not depend
    // on a real echo, while the sleep really blocks and gives the simulators time to work.
    void SetUp() override {
        ControlTest::SetUp();
        if (HasFatalFailure()) return;
        ctrl->Link().SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
        ctrl->FirmwareTimings.rounds = 40;
        ctrl->FirmwareTimings.roundWaitMs = 25;
        ctrl->FirmwareTimings.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
        platform::SetDesktop(&desktop);
    }
    // The desktop pointer refers to a member of this fixture, so it is withdrawn before the
    // fixture goes away and before the base releases the control.
    void TearDown() override {
        platform::SetDesktop(nullptr);
        ControlTest::TearDown();
    }

    // Points the options at both simulators, each on its own loopback address and port, and
    // expects the search to find two units. The search's own messages are cleared at the end, so
    // that later checks see only what the update logged.
    void Connect(tvtest::SimUnit& unit1, tvtest::SimUnit& unit2) {
        ASSERT_TRUE(unit1.started());
        ASSERT_TRUE(unit2.started());
        Options().Unit1 = {"127.0.0.1", unit1.port(), config_defaults::kPassword};
        Options().Unit2 = {"127.0.0.2", unit2.port(), config_defaults::kPassword};
        Options().UnitSelection = 0;
        ASSERT_EQ(ctrl->FindTVK(), 2);
        host.clear();
    }

    // Writes the files into a directory under the test environment and returns its path. Files
    // already there under other names stay, so each package uses a folder name of its own.
    std::string Folder(const std::string& name, const std::map<std::string, std::string>& files) {
        const std::string dir = env.Path(name);
        std::filesystem::create_directories(dir);
        for (const auto& [f, d] : files) tvtest::WriteFile(dir + "/" + f, d);
        return dir;
    }

    // Places an ELF file with the given FileVersion text in the module directory as the host
    // program. The text "1, 9, 0, 0" stands for version 1.90 in the gate.
    void HostVersion(const std::string& text) {
        tvtest::WriteFile(env.moduleDir() + "/Tarvel", linktest::ElfWithVersion({{"FileVersion", text}}));
    }

    // Looks for the text anywhere in a line, over all messages since the last clear.
    bool Logged(const std::string& text) {
        for (const std::string& l : Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    ScriptedChooser desktop;
};

const std::map<std::string, std::string> kAll = {
    {"tvka.dat", std::string(100000, 'd')}, {"tvn.exe", "program"}, {"tvkactivexa.ocx", "control"}, {"update.exe", "u"}};

// Connect is not called, so each of the four calls must fail with one warning, four in total. The
// silent members also use kind 1 here, unlike their version refusal, which is kind 4. The chooser
// must stay closed, so the unit check comes before the folder question.
TEST_F(ControlFirmwareTest, EveryMemberNeedsAFoundUnit) {
    std::string path = env.Path("x");
    EXPECT_EQ(ctrl->DownloadFW(&path), FALSE);
    EXPECT_EQ(ctrl->DownloadFWZipFile(&path), FALSE);
    EXPECT_EQ(ctrl->DownloadFWSilentMode(path), FALSE);
    EXPECT_EQ(ctrl->DownloadFWZipFileSilentMode(path), FALSE);
    int warnings = 0;
    for (const std::string& l : Lines()) warnings += l == "UM_MESSAGE_REQUEST 1 Not find Tarvel-K.";
    EXPECT_EQ(warnings, 4);
    EXPECT_TRUE(desktop.asked.empty());
}

TEST_F(ControlFirmwareTest, ChosenFolderAndChosenZipUpdateBothUnits) {
    const std::string dir1 = env.Path("u1"), dir2 = env.Path("u2");
    std::filesystem::create_directories(dir1);
    std::filesystem::create_directories(dir2);
    tvtest::SimUnit unit1(kSim, {"--update-dir", dir1});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--update-dir", dir2});
    Connect(unit1, unit2);

    const std::string pkg = Folder("pkg", kAll);
    const std::string noControl = Folder("partial", {{"tvn.exe", "p"}});
    desktop.answer = pkg;
    // The probes run the control's own selection check: the full package passes, a folder with
    // tvn.exe alone does not.
    desktop.probe = {pkg, noControl};
    std::string folder = "/start/here";
    // The string goes in as the chooser's starting path and comes back as the chosen folder.
    ASSERT_EQ(ctrl->DownloadFW(&folder), TRUE);
    EXPECT_EQ(folder, pkg);
    ASSERT_EQ(desktop.asked.size(), 1u);
    EXPECT_EQ(desktop.asked[0], "Firmware Download.|/start/here|files");
    EXPECT_EQ(desktop.verdicts, (std::vector<bool>{true, false}));
    for (const std::string& d : {dir1, dir2})
        for (const auto& [n, data] : kAll) EXPECT_EQ(tvtest::ReadFile(d + "/" + n), data) << d << n;
    EXPECT_EQ(ctrl->Link().UnitCount(), 2);

    // The entry FW/TVN.EXE must arrive as tvn.exe: its directory is dropped and its name lowered,
    // so it replaces the "program" file of the first update.
    const std::string zipDir = Folder("zips", {{"fw.zip", linktest::Zip({{"FW/TVN.EXE", "new program"}})}});
    desktop.answer = zipDir + "/fw.zip";
    ASSERT_EQ(ctrl->DownloadFW(&folder), TRUE);
    // For a chosen zip the caller gets the folder that holds it, not the path of the zip.
    EXPECT_EQ(folder, zipDir);
    EXPECT_EQ(tvtest::ReadFile(dir1 + "/tvn.exe"), "new program");
    EXPECT_EQ(tvtest::ReadFile(dir2 + "/tvn.exe"), "new program");

    // An empty answer is a cancelled chooser: the call fails and the caller's path keeps its last
    // value.
    desktop.answer.reset();
    EXPECT_EQ(ctrl->DownloadFW(&folder), FALSE);
    EXPECT_EQ(folder, zipDir);
}

TEST_F(ControlFirmwareTest, IncompleteFolderAndOldHostSendNothing) {
    tvtest::SimUnit unit1(kSim);
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
    Connect(unit1, unit2);
    HostVersion("1, 9, 0, 0");

    std::map<std::string, std::string> noUpdate = kAll;
    noUpdate.erase("update.exe");
    desktop.answer = Folder("noupdate", noUpdate);
    std::string folder;
    EXPECT_EQ(ctrl->DownloadFW(&folder), FALSE);
    EXPECT_TRUE(Logged("UM_MESSAGE_REQUEST 4 Check firmware file list."));

    std::map<std::string, std::string> newer = kAll;
    // The marker's name carries the version needed, 1.91 against a host of 1.90; its content is
    // empty.
    newer["GUI_1_91.txt"] = "";  // the host is 1.90
    desktop.answer = Folder("newer", newer);
    host.clear();
    EXPECT_EQ(ctrl->DownloadFW(&folder), FALSE);
    EXPECT_TRUE(Logged(std::string("UM_MESSAGE_REQUEST 1 ") + kOldHost));
    host.clear();
    EXPECT_EQ(ctrl->DownloadFWSilentMode(*desktop.answer), FALSE);
    EXPECT_TRUE(Logged(std::string("UM_MESSAGE_REQUEST 4 ") + kOldHost));

    // The marker works inside a zip and without an extension too: 2.0 is above 1.90.
    tvtest::WriteFile(env.Path("new.zip"), linktest::Zip({{"tvka.dat", "d"}, {"GUI_2_0", ""}}));
    for (bool silent : {false, true}) {
        host.clear();
        std::string zip = env.Path("new.zip");
        EXPECT_EQ(silent ? ctrl->DownloadFWZipFileSilentMode(zip) : ctrl->DownloadFWZipFile(&zip), FALSE);
        EXPECT_TRUE(Logged(std::string(silent ? "UM_MESSAGE_REQUEST 4 " : "UM_MESSAGE_REQUEST 1 ") + kOldHost));
    }
    // Has to run before the last update below, which does send. Up to here each call was refused,
    // so neither unit may have seen an update or restart frame.
    for (const auto* u : {&unit1, &unit2})
        for (const std::string& f : u->ReceivedFrames()) {
            EXPECT_EQ(f.find("UPDATE"), std::string::npos) << f;
            EXPECT_EQ(f.find("RESTART"), std::string::npos) << f;
        }

    // Without the marker the same host passes; a silent folder update sends
    // what the folder holds.
    EXPECT_EQ(ctrl->DownloadFWSilentMode(Folder("three", noUpdate)), TRUE);
}

TEST_F(ControlFirmwareTest, UnitOutsideNetworkModeIsLogged) {
    // Only unit 1 has the fault, and the call still fails as a whole. The replies "unk" and "busy"
    // are logged as a unit outside network mode; "fail" ends the update without that line. Fresh
    // simulators serve each round.
    for (const char* fault : {"UPDATE=unk", "UPDATE=busy", "UPDATE=fail"}) {
        SCOPED_TRACE(fault);
        tvtest::SimUnit unit1(kSim, {"--fault", fault});
        tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
        Connect(unit1, unit2);
        HostVersion("1, 9, 9, 0");
        const std::string folder = Folder(std::string("nonet-") + fault, kAll);
        host.clear();
        EXPECT_EQ(ctrl->DownloadFWSilentMode(folder), FALSE);
        EXPECT_EQ(Logged("UM_MESSAGE_REQUEST 4 Tarvel-K is not the network mode."),
                  std::string(fault) != "UPDATE=fail");
    }
}

}  // namespace
