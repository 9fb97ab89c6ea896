// The Tarvel-N values at work: the token on the wire, the unit search's
// report, the whole release of the buffer file, the firmware package names
// and the texts the control shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/dialogs/checksum_target_dlg.h"
#include "control/core/dispatch_table.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "platform/desktop.h"
#include "tests/control/control_fixture.h"
#include "tests/control/tarvel_n_fixture.h"
#include "tests/net/package_files.h"
#include "tests/support/sim_unit.h"

namespace {

namespace fs = std::filesystem;

// TARVEL_BIN_DIR must be a string literal, since the compiler joins it with the file name.
constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";

// Answers the folder chooser with nothing and records what its check said
// about the probed paths.
class ProbingChooser final : public platform::IDesktop {
public:
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck& check) override {
        // An empty check would throw when called, so it is tested first and counts as a refusal.
        // One verdict is added per path, in the order of probe, so equal indexes belong together.
        for (const std::string& p : probe) verdicts.push_back(check && check(p));
        return std::nullopt;
    }
    // Answers at once, so a message box cannot hold up the test.
    int MessageBox(HWND, platform::BoxKind, const std::string&, const std::string&) override { return IDOK; }

    std::vector<std::string> probe;
    std::vector<bool> verdicts;
};

// Adds two connected units and package folders to the Tarvel-N control. A test starts its
// simulated units first and then calls FindUnits, because the ports are known only from the
// running units.
class TarvelNWireTest : public tvtest::TarvelNControlTest {
protected:
    void TearDown() override {
        // A test may have installed a chooser that lives on its own stack. That object is gone by
        // now, so the pointer is dropped before the base class takes the control down.
        platform::SetDesktop(nullptr);
        TarvelNControlTest::TearDown();
    }

    // Both simulated units connected through FindTVN.
    void FindUnits(tvtest::SimUnit& unit1, tvtest::SimUnit& unit2) {
        ASSERT_TRUE(unit1.started() && unit2.started());
        Options().Unit1 = {"127.0.0.1", unit1.port(), config_defaults::kPassword};
        // The second unit must have been started on this same loopback address, as the callers do
        // with --address; otherwise the search finds fewer than two.
        Options().Unit2 = {"127.0.0.2", unit2.port(), config_defaults::kPassword};
        Options().UnitSelection = 0;
        // Drops what the host recorded earlier, so the lines a caller reads afterwards begin with
        // this search.
        host.clear();
        Variant result;
        ASSERT_EQ(Invoke(dispid_k::FindTVK, {}, &result), S_OK);
        ASSERT_EQ(result.lVal(), 2);
    }

    // Compares whole frames, length digits included, so a frame with an extra field does not
    // count.
    static bool Received(const tvtest::SimUnit& unit, const std::string& frame) {
        for (const std::string& f : unit.ReceivedFrames())
            if (f == frame) return true;
        return false;
    }

    // Writes the files directly under a new folder of the test's environment and returns its path.
    // The names are keys of a map, so one call cannot give the same file twice.
    std::string Folder(const std::string& name, const std::map<std::string, std::string>& files) {
        const std::string dir = env.Path(name);
        fs::create_directories(dir);
        for (const auto& [f, d] : files) tvtest::WriteFile(dir + "/" + f, d);
        return dir;
    }
};

TEST_F(TarvelNWireTest, FindTVNSpeaksTheModelsTokenAndReportsWithoutTheCount) {
    tvtest::SimUnit unit1(kSim, {"--token", "TV-NU"});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--token", "TV-NU"});
    FindUnits(unit1, unit2);

    // The closing line carries no number of units although two were found; the count is asked of
    // the control itself on the next line.
    EXPECT_EQ(Lines().back(), "UM_OPERATION_STATE 0 0");
    EXPECT_EQ(ctrl->GetNETDeviceCount(), 2);
    for (const auto* unit : {&unit1, &unit2}) {
        // The first five digits count the characters after them: TV-NU&COM: has 10 and
        // VERSION_REQUEST 15, which makes 00025.
        EXPECT_TRUE(Received(*unit, "00025TV-NU&COM:VERSION_REQUEST"));
        EXPECT_TRUE(Received(*unit, "00040TV-NU&COM:AUTH_REQUEST&PASSWORD:1A2B3C4D"));
        // Skips the five length digits and takes the token with its separator, so no frame of the
        // session may carry another model's token.
        for (const std::string& f : unit->ReceivedFrames()) EXPECT_EQ(f.substr(5, 6), "TV-NU&") << f;
    }

    // The library the first unit delivers is kept under the model's name.
    Variant result;
    ASSERT_EQ(Invoke(dispid_k::UploadLibrary, {}, &result), S_OK);
    EXPECT_TRUE(result.boolVal());
    const std::string folder = CMemoryMapFile::Folder();
    EXPECT_TRUE(fs::exists(folder + "/select_tvn.dat"));
    // The Tarvel-K name must be absent too, which shows that the file name follows the model and
    // is not shared.
    EXPECT_FALSE(fs::exists(folder + "/select_tvk.dat"));
}

// Covers both ways to a package: first the folder chooser's check, tried on six paths while the
// choice itself is cancelled, then a silent update from a zip that really reaches the units.
TEST_F(TarvelNWireTest, FirmwarePackagesAreTheModelsOwn) {
    // A folder for each unit, so the files that arrive can be checked for both separately.
    const std::string dir1 = env.Path("u1"), dir2 = env.Path("u2");
    fs::create_directories(dir1);
    fs::create_directories(dir2);
    tvtest::SimUnit unit1(kSim, {"--token", "TV-NU", "--update-dir", dir1});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--token", "TV-NU", "--update-dir", dir2});
    FindUnits(unit1, unit2);

    // The chooser takes only a package holding the Tarvel-N control file.
    ProbingChooser chooser;
    platform::SetDesktop(&chooser);
    struct Probe {
        const char* what;
        std::string path;
        bool selectable;
    };
    // What decides is the Tarvel-N control file: the program alone is refused, and so is the other
    // model's control file. Inside a zip it is found below a folder and in capitals as well.
    const std::vector<Probe> probes = {
        {"folder with the program only", Folder("exe", {{"tvn.exe", "p"}}), false},
        {"folder with the control file", Folder("ocx", {{"tvnActiveX.ocx", "c"}, {"tvn.exe", "p"}}), true},
        {"folder with the Tarvel-K control file", Folder("kocx", {{"tvkActiveXA.ocx", "c"}}), false},
        {"zip with the program only", Folder("z1", {{"p.zip", linktest::Zip({{"tvn.exe", "p"}})}}) + "/p.zip", false},
        {"zip with the control file in capitals",
         Folder("z2", {{"c.zip", linktest::Zip({{"FW/TVNACTIVEX.OCX", "c"}})}}) + "/c.zip", true},
        {"zip with the Tarvel-K control file",
         Folder("z3", {{"k.zip", linktest::Zip({{"tvkactivexa.ocx", "c"}})}}) + "/k.zip", false},
    };
    // The paths must be in place before DownloadFW, because they are tried while its chooser is
    // open.
    for (const Probe& p : probes) chooser.probe.push_back(p.path);
    std::string folder;
    EXPECT_EQ(ctrl->DownloadFW(&folder), FALSE);
    // Stops here if the chooser never opened or opened twice, since the loop below indexes
    // verdicts by the number of probes.
    ASSERT_EQ(chooser.verdicts.size(), probes.size());
    for (size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(chooser.verdicts[i], probes[i].selectable) << probes[i].what;

    // A zip update sends the model's files under its names, then the model's
    // restart keys.
    ctrl->FirmwareTimings.rounds = 40;
    // 40 rounds of 25 ms give the simulated units about one second to come back, in place of 3
    // rounds of 5000 ms.
    ctrl->FirmwareTimings.roundWaitMs = 25;
    // Really sleeps, because the units are running programs that need the time between rounds to
    // come back.
    ctrl->FirmwareTimings.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    const std::string zip = env.Path("fw.zip");
    // The zip mixes both models' files, with names in other letter case and one below a folder, so
    // the update has to pick by name.
    tvtest::WriteFile(zip, linktest::Zip({{"TVN.DAT", "list"}, {"pkg/TvnActiveX.ocx", "control"},
                                          {"tvka.dat", "other list"}, {"tvkactivexa.ocx", "other control"}}));
    Variant result;
    ASSERT_EQ(Invoke(dispid_n::DownloadFWZipFileSilentMode, {Variant::Bstr(zip)}, &result), S_OK);
    EXPECT_TRUE(result.boolVal());
    for (const std::string& d : {dir1, dir2}) {
        // The files arrive under the model's own lower-case names without the folder: TVN.DAT as
        // tvn.dat and pkg/TvnActiveX.ocx as tvnactivex.ocx.
        EXPECT_EQ(tvtest::ReadFile(d + "/tvn.dat"), "list") << d;
        EXPECT_EQ(tvtest::ReadFile(d + "/tvnactivex.ocx"), "control") << d;
        EXPECT_FALSE(fs::exists(d + "/tvka.dat")) << d;
        EXPECT_FALSE(fs::exists(d + "/tvkactivexa.ocx")) << d;
    }
    // The length again fits: 17 characters up to RESTART and 11 for each key with its answer make
    // 39.
    EXPECT_TRUE(Received(unit1, "00039TV-NU&COM:RESTART&TVNDAT:YES&TVNEXE:YES"));
}

TEST_F(TarvelNWireTest, ReleaseBufferFileTwiceReleasesTheWholeFileOnce) {
    tvtest::UnitBufferFiles files;
    ASSERT_NO_FATAL_FAILURE(tvtest::MapUnitOneBuffer(*ctrl, files));
    const std::string& own = files.own;
    const std::string& other = files.other;

    // The second call finds nothing left to release and must still answer TRUE and leave the same
    // state as the first.
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        Variant result;
        ASSERT_EQ(Invoke(dispid_n::ReleaseBufferFile, {}, &result), S_OK);
        EXPECT_TRUE(result.boolVal());
        EXPECT_FALSE(ctrl->Buffer().HasMapping());
        EXPECT_FALSE(ctrl->Buffer().HasFile());
        EXPECT_EQ(ctrl->Buffer().UnitIndex(), -2);
        EXPECT_FALSE(fs::exists(own));
        // A neighbouring file keeps its content, so the release removes only the control's own
        // buffer file.
        EXPECT_EQ(tvtest::ReadFile(other), "keep");
    }
}

class TarvelNTextsTest : public tvtest::TarvelNControlTest {
protected:
    // The shown dialog's texts, with the units button of the checksum dialog.
    static std::pair<QString, QStringList> DialogTexts(const std::function<void()>& show) {
        return tvtest::ShownDialogTexts(show, [](QDialog& dlg, QStringList& texts) {
            // The cast gives null for any other dialog, so the same helper also serves the about
            // box.
            if (auto* sums = dynamic_cast<CChecksumDlg*>(&dlg)) texts << sums->UnitsButton()->text();
        });
    }
};

// The readers are stored as functions and run one by one in the loop below, so building the table
// opens no dialog.
TEST_F(TarvelNTextsTest, CaptionsAndTextsNameTheModel) {
    struct Case {
        const char* what;
        std::function<QStringList()> read;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"about box",
         [&] {
             // The title goes in front of the texts so that the caption is compared as well.
             auto [title, texts] = DialogTexts([&] { ctrl->AboutBox(); });
             return QStringList{title} + texts;
         },
         {"About TarvelNActiveX Control", "Tarvel-N ActiveX Control, Version 1.1"}},
        {"checksum target",
         [&] {
             int32_t type = 0;
             return DialogTexts([&] { ctrl->ChecksumCRC(&type); }).second;
         },
         {"Tarvel-N"}},
        {"network page units",
         [&] {
             QStringList labels;
             // Leaves out the page's other check boxes, but would still collect a label with
             // another Tarvel name, which then fails the comparison.
             for (QCheckBox* box : ctrl->Config().findChildren<QCheckBox*>())
                 if (box->text().startsWith("Tarvel")) labels << box->text();
             return labels;
         },
         {"Tarvel-N #1", "Tarvel-N #2"}},
        {"warning without units",
         [&] {
             // No unit was connected in this test, and earlier lines are dropped, so the warning
             // must be the only line the upload leaves.
             host.clear();
             Variant result;
             EXPECT_EQ(Invoke(dispid_k::UploadLibrary, {}, &result), S_OK);
             QStringList lines;
             for (const std::string& l : Lines()) lines << QString::fromStdString(l);
             return lines;
         },
         {"UM_MESSAGE_REQUEST 1 Not find Tarvel-N."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.read(), c.expected);
    }
}

TEST_F(TarvelNTextsTest, DrawsTheModelsText) {
    auto* widget = static_cast<QWidget*>(ctrl->GetWidget());
    ASSERT_NE(widget, nullptr);
    widget->resize(320, 80);
    // Images of different formats never compare equal, so the grab is brought to the format of the
    // one drawn by hand.
    const QImage drawn = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);

    // The same surface drawn by hand with the model's text at the top left.
    QImage expected(drawn.size(), QImage::Format_RGB32);
    // The grabbed size is in device pixels while the painter works in logical ones. At a ratio of
    // 2 the 320 by 80 widget gives a 640 by 160 image, and without this the text would come out at
    // half size.
    expected.setDevicePixelRatio(drawn.devicePixelRatio());
    {
        QPainter painter(&expected);
        painter.setFont(widget->font());
        painter.fillRect(QRect(QPoint(0, 0), widget->size()), Qt::white);
        // drawText takes the baseline and not the top edge, so the ascent is added to make the
        // text begin at the top of the widget.
        painter.drawText(QPoint(0, painter.fontMetrics().ascent()), QStringLiteral("Tarvel-N ActiveX"));
    }
    EXPECT_EQ(drawn, expected);

    // Guards the comparison above: if no text were drawn at all, both images would be plain white
    // and equal, and the check against this one would fail.
    QImage otherModel(expected);
    {
        QPainter painter(&otherModel);
        painter.setFont(widget->font());
        painter.fillRect(QRect(QPoint(0, 0), widget->size()), Qt::white);
        painter.drawText(QPoint(0, painter.fontMetrics().ascent()), QStringLiteral("Tarvel-K ActiveX"));
    }
    EXPECT_NE(drawn, otherModel);
}

}  // namespace
