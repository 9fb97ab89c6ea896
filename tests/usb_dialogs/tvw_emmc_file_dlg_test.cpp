// The Tarvel-W forms of the eMMC image file dialogs: names, captions, labels
// and filters, the paths Open hands back, and both models' forms side by
// side in one process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/buffer/merges/emmc_files.h"
#include "control/dialogs/emmc_file_dlg.h"
#include "models/tarvel_w/tvw_buffer_model.h"
#include "platform/desktop.h"
#include "platform/message.h"
#include "platform/qt_binding.h"
#include "tests/dialogs/emmc_file_dlg_fixtures.h"
#include "tests/dialogs/scripted_desktop.h"

namespace {

using emmc_files::Slot;

// The tests follow a path from its choice to the caller: a Select button asks the desktop's
// chooser and fills its edit, Open copies the edits into the form's slots, and DoModal hands back
// the result. Most forms are built with TarvelWEmmcForms(), which gives the shared dialog classes
// their Tarvel-W rows and names; without that argument the makers yield the other model's form.
// Forms are made directly, through the installed makers, and from a worker thread.
class TvwEmmcFileTest : public tvtest::EmmcFileDlgTest {};

TEST_F(TvwEmmcFileTest, DialogsShowTheirTexts) {
    // Of the id lists, the first holds the edits and the second their Select buttons, row by row;
    // the next test clicks the same pairs. The third row of 207 has an empty label until
    // ModemLabel is set.
    const tvtest::DialogTexts cases[] = {
        {"206", [] { return new CEMMCFileOpenDlg(nullptr, TarvelWEmmcForms()); }, "eMMC File Merge",
         {"Main SMD Image", "Cache SMD Image"}, {214, 216}, {215, 217}, {235, 236}},
        {"207 without a modem label set", [] { return new CEMMCFileOpenDlg262(nullptr, TarvelWEmmcForms()); },
         "eMMC File Merge", {"Main SMD Image", "Cache SMD Image (Except for some models)", ""}, {224, 216, 222},
         {225, 217, 223}, {0, 0, 234}},
        {"207 by the 262 merge",
         [] {
             auto* d = new CEMMCFileOpenDlg262(nullptr, TarvelWEmmcForms());
             // Set between construction and showing, as a merge does it through the form. The last
             // test takes the same step on a worker thread.
             d->ModemLabel = emmc_files::ModemLabelFor(262);
             return d;
         },
         "eMMC File Merge", {"Main SMD Image", "Cache SMD Image (Except for some models)", "Modem SMD Image"},
         {224, 216, 222}, {225, 217, 223}, {0, 0, 234}},
        {"208", [] { return new CEMMCFileOpenDlg263(nullptr, TarvelWEmmcForms()); }, "eMMC(TAR) File Merge",
         {"eMMC(TAR) File #1", "eMMC(TAR) File #2", "eMMC(TAR) File #3"}, {227, 229, 231}, {228, 230, 232},
         {0, 0, 0}},
    };
    for (const auto& c : cases) tvtest::ExpectDialogTexts(c);
}

// Each Select button's filter: 207 offers the WP7 filters for pack 274
// only; 206 its WP8 filters in WP8 mode, which keeps the low byte of its
// argument.
TEST_F(TvwEmmcFileTest, SelectButtonsFilterByPackAndMode) {
    tvtest::ScriptedDesktop desktop;
    platform::SetDesktop(&desktop);
    struct Case {
        const char* name;
        std::function<CEmmcFileDlg*()> make;
        // The edit is listed beside its button because the ids do not follow one order: 215 fills
        // 214.
        std::vector<std::pair<int, int>> rows;  // button, edit
        // Filters alternate between a shown text and its pattern, parted by bars and closed by
        // two.
        std::vector<std::string> filters;
    } cases[] = {
        {"206", [] { return new CEMMCFileOpenDlg(nullptr, TarvelWEmmcForms()); }, {{215, 214}, {217, 216}},
         {"Main SMD Image File(*.*)|*.*||", "Cache SMD Image File(*.*)|*.*||"}},
        {"206 WP8",
         [] {
             auto* d = new CEMMCFileOpenDlg(nullptr, TarvelWEmmcForms());
             // The low byte of 0x101 is 1, so WP8 mode is on and both rows get a second, narrower
             // filter in front.
             d->SetWp8Mode(0x101);
             return d;
         },
         {{215, 214}, {217, 216}},
         {"WP8 Image File(*.WP8)|*.WP8;|Main SMD Image File(*.*)|*.*||",
          "Cache SMD Image File(*.csc)|*.csc;|Cache SMD Image File(*.*)|*.*||"}},
        {"206, a flag without a low byte",
         [] {
             auto* d = new CEMMCFileOpenDlg(nullptr, TarvelWEmmcForms());
             // 0x100 is not zero, but its low byte is, so the plain filters stay.
             d->SetWp8Mode(0x100);
             return d;
         },
         {{215, 214}, {217, 216}},
         {"Main SMD Image File(*.*)|*.*||", "Cache SMD Image File(*.*)|*.*||"}},
        {"207 for 262",
         [] {
             auto* d = new CEMMCFileOpenDlg262(nullptr, TarvelWEmmcForms());
             // Any pack type but 274 is to give the plain filters; 0 stands for them here.
             d->MergeType = 0;
             return d;
         },
         {{225, 224}, {217, 216}, {223, 222}},
         {"Main SMD Image File(*.*)|*.*||", "Cache SMD Image File(*.*)|*.*||", "Modem SMD Image File(*.*)|*.*||"}},
        {"207 for 274",
         [] {
             auto* d = new CEMMCFileOpenDlg262(nullptr, TarvelWEmmcForms());
             // For 274 each row offers its own extension first and all files second.
             d->MergeType = 274;
             return d;
         },
         {{225, 224}, {217, 216}, {223, 222}},
         {"Main SMD Image File(*.WP7)|*.WP7|All File(*.*)|*.*||",
          "Cache SMD Image File(*.CSC)|*.CSC|All File(*.*)|*.*||",
          "Modem SMD Image File(*.mdm)|*.mdm|All File(*.*)|*.*||"}},
        {"208", [] { return new CEMMCFileOpenDlg263(nullptr, TarvelWEmmcForms()); }, {{228, 227}, {230, 229}, {232, 231}},
         {"eMMC TAR File(*.*)|*.*||", "eMMC TAR File(*.*)|*.*||", "eMMC TAR File(*.*)|*.*||"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes ownership of the dialog the case made with new, so it is freed at the end of the
        // pass.
        std::unique_ptr<CEmmcFileDlg> dlg(c.make());
        dlg->show();
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const auto [button, edit] = c.rows[i];
            // Cleared for each row, so that the single request counted below is the one from this
            // click.
            desktop.openRequests.clear();
            // The path carries the row number, so a button that filled another row's edit would be
            // found out.
            desktop.opens = {"/w/file " + std::to_string(i)};
            dlg->SelectButton(button)->click();
            ASSERT_EQ(desktop.openRequests.size(), 1u);
            EXPECT_EQ(desktop.openRequests[0].filter, c.filters[i]);
            EXPECT_EQ(desktop.openRequests[0].defaultExtension, "*.*");
            EXPECT_TRUE(desktop.openRequests[0].mustExist);
            EXPECT_EQ(dlg->Edit(edit)->text().toStdString(), "/w/file " + std::to_string(i));
        }
        dlg->reject();
    }
}

TEST_F(TvwEmmcFileTest, OpenCopiesTheEditsIntoThePaths) {
    CEMMCFileOpenDlg two(nullptr, TarvelWEmmcForms());
    CEMMCFileOpenDlg262 three(nullptr, TarvelWEmmcForms());
    CEMMCFileOpenDlg263 tar(nullptr, TarvelWEmmcForms());
    struct Case {
        // Each dialog appears twice, as the widget that is typed into and as the FileForm whose
        // paths are read. Both references name the same object.
        const char* name;
        CEmmcFileDlg& dlg;
        emmc_files::FileForm& form;
        std::vector<std::pair<int, Slot>> rows;  // edit, the path it fills
    } cases[] = {
        {"206", two, two, {{214, Slot::Main}, {216, Slot::Cache}}},
        {"207", three, three, {{224, Slot::Main}, {216, Slot::Cache}, {222, Slot::Modem}}},
        {"208", tar, tar, {{227, Slot::Tar1}, {229, Slot::Tar2}, {231, Slot::Tar3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.dlg.show();
        // The last row is left empty and gives an empty path.
        for (size_t i = 0; i + 1 < c.rows.size(); ++i)
            c.dlg.Edit(c.rows[i].first)->setText(QString::fromStdString("/w/typed " + std::to_string(i)));
        // Open is what moves the text: the paths are read from the form after this click and not
        // from the edits.
        c.dlg.OpenButton()->click();
        EXPECT_EQ(c.dlg.result(), QDialog::Accepted);
        // For 206 this expects "/w/typed 0" in Main and an empty Cache path. The empty row does
        // not keep the dialog from being accepted.
        for (size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(*c.form.PathOf(c.rows[i].second), i + 1 < c.rows.size() ? "/w/typed " + std::to_string(i) : "");
    }
    // The named members must hold the same values that PathOf() reached by slot.
    EXPECT_EQ(three.MainFilePath, "/w/typed 0");
    EXPECT_EQ(three.CacheFilePath, "/w/typed 1");
}

// Both models' forms in one process: each form is asked for by its own
// model's name, whether the hook answers or the widgets show.
TEST_F(TvwEmmcFileTest, EachFormIsAskedForByItsModelsName) {
    // Installs the makers that build widgets. Without them the Make functions return plain forms,
    // as the second half of the loop shows.
    dialogs::InstallEmmcFileDialogs();
    struct Case {
        const char* name;
        std::function<std::unique_ptr<emmc_files::FileForm>()> make;
    } cases[] = {
        {"CeMMCFileOpen", [] { return emmc_files::MakeSmdFiles(nullptr, TarvelWEmmcForms()); }},
        {"CEMMCFileOpenDlg", [] { return emmc_files::MakeSmdFiles(nullptr); }},
        {"CeMMCFileOpen262", [] { return emmc_files::MakeSmdModemFiles(nullptr, TarvelWEmmcForms()); }},
        {"CEMMCFileOpenDlg262", [] { return emmc_files::MakeSmdModemFiles(nullptr); }},
        {"CeMMCFileOpen263", [] { return emmc_files::MakeTarFiles(nullptr, TarvelWEmmcForms()); }},
        {"CEMMCFileOpenDlg263", [] { return emmc_files::MakeTarFiles(nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            asked.push_back(name);
            // The form that is asking right now. If there is none, the hook cancels, and the IDOK
            // expected from DoModal() fails instead of a null pointer being followed.
            emmc_files::FileForm* shown = emmc_files::ShownForm();
            if (!shown) return IDCANCEL;
            *shown->PathOf(shown->Spec().rows[0].slot) = "/img/first";
            return IDOK;
        });
        std::unique_ptr<emmc_files::FileForm> form = c.make();
        ASSERT_NE(dynamic_cast<CEmmcFileDlg*>(form.get()), nullptr);  // the widgets on the GUI thread
        EXPECT_EQ(form->DoModal(), IDOK);
        EXPECT_EQ(asked, std::vector<std::string>{c.name});
        // The path written by the hook through ShownForm() arrives in the form the caller holds,
        // so the two are one form.
        EXPECT_EQ(*form->PathOf(form->Spec().rows[0].slot), "/img/first");

        // Without widgets the form asks by the same name.
        asked.clear();
        // Without makers the same call gives a form that is no widget. It still goes through the
        // modal hook, so code without a GUI is asked by the same names.
        emmc_files::SetMakers({});
        std::unique_ptr<emmc_files::FileForm> bare = c.make();
        EXPECT_EQ(dynamic_cast<QWidget*>(bare.get()), nullptr);
        EXPECT_EQ(bare->DoModal(), IDOK);
        EXPECT_EQ(asked, std::vector<std::string>{c.name});
        // Put back for the next case, whose first half needs the widgets again.
        dialogs::InstallEmmcFileDialogs();
    }
}

// A merge on a worker thread: the Tarvel-W dialog is built on the owner
// window's thread with the Tarvel-W rows, and the choice comes back.
TEST_F(TvwEmmcFileTest, WorkerGetsTheTarvelWDialogOnTheWindowThread) {
    dialogs::InstallEmmcFileDialogs();
    platform::qt::BindThread();
    // Created on this thread, which makes this the thread the worker's dialog has to be built on.
    HWND owner = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });

    std::string caption, modemShown;
    QTimer operatorHand;
    operatorHand.setInterval(5);
    // Plays the operator. The timer runs on the GUI thread, where it can reach the dialog's
    // widgets while the dialog waits for an answer.
    QObject::connect(&operatorHand, &QTimer::timeout, [&] {
        auto* dlg = dynamic_cast<CEMMCFileOpenDlg262*>(QApplication::activeModalWidget());
        // Until the dialog is up, or while another widget is modal, the next tick tries again 5 ms
        // later.
        if (!dlg) return;
        // Stopped before the click, so that a later tick does not fill in and press Open a second
        // time.
        operatorHand.stop();
        caption = dlg->windowTitle().toStdString();
        // Row 2 is the modem row. Its text was set on the worker's form, so this shows that it
        // travelled to the widget. Its edit is left empty on purpose for the last path check.
        modemShown = dlg->RowLabel(2)->text().toStdString();
        dlg->Edit(224)->setText(QStringLiteral("/img/main.smd"));
        dlg->Edit(216)->setText(QStringLiteral("/img/cache.smd"));
        dlg->OpenButton()->click();
    });
    operatorHand.start();

    struct Answer {
        int result;
        std::string main, cache, modem;
    };
    // The async policy forces a real second thread. A deferred call would run inside get() on this
    // thread, and nothing would cross over.
    std::future<Answer> merge = std::async(std::launch::async, [owner] {
        std::unique_ptr<emmc_files::SmdModemFiles> form = emmc_files::MakeSmdModemFiles(owner, TarvelWEmmcForms());
        form->ModemLabel = emmc_files::ModemLabelFor(262);
        const int result = form->DoModal();
        // The paths are copied out, because the form ends with this lambda.
        return Answer{result, form->MainFilePath, form->CacheFilePath, form->ModemFilePath};
    });
    // Events must be handled while waiting. The worker needs this thread to build and run its
    // dialog, so a plain get() here would leave each waiting for the other.
    ASSERT_TRUE(tvtest::RunEventsUntilReady(merge));
    const Answer a = merge.get();
    EXPECT_EQ(caption, "eMMC File Merge");
    EXPECT_EQ(modemShown, "Modem SMD Image");
    EXPECT_EQ(a.result, IDOK);
    EXPECT_EQ(a.main, "/img/main.smd");
    EXPECT_EQ(a.cache, "/img/cache.smd");
    EXPECT_EQ(a.modem, "");
    // Destroyed on the thread that created it, and after the worker has finished with it as owner.
    DestroyWindow(owner);
}

}  // namespace
