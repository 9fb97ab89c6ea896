// The eMMC image file dialogs: filters and labels as tables, the widgets
// offscreen, and the way engine code opens them.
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

#include "control/dialogs/emmc_file_dlg.h"
#include "control/buffer/merges/emmc_files.h"
#include "platform/desktop.h"
#include "platform/message.h"
#include "platform/qt_binding.h"
#include "tests/dialogs/emmc_file_dlg_fixtures.h"
#include "tests/dialogs/scripted_desktop.h"

namespace {

using emmc_files::Slot;

// Inherits a TearDown that clears the desktop, the modal hook and the form makers, so what one
// test installs does not reach the next, even when it stopped at a failed ASSERT.
class EmmcFileTest : public tvtest::EmmcFileDlgTest {};

// The three widget dialogs with the path members each row fills.
struct DialogCase {
    const char* name;
    // Returns a raw pointer that the caller owns; the tests put it straight into a unique_ptr.
    std::function<CEmmcFileDlg*()> make;
    // Gets the FileForm side of a dialog through its concrete class. The static_cast checks
    // nothing at run time, so pass only a dialog that came from `make` of the same entry.
    std::function<emmc_files::FileForm&(CEmmcFileDlg&)> form;
};

std::vector<DialogCase> Dialogs() {
    return {
        {"209", [] { return new CEMMCFileOpenDlg; },
         [](CEmmcFileDlg& d) -> emmc_files::FileForm& { return static_cast<CEMMCFileOpenDlg&>(d); }},
        {"210", [] { return new CEMMCFileOpenDlg262; },
         [](CEmmcFileDlg& d) -> emmc_files::FileForm& { return static_cast<CEMMCFileOpenDlg262&>(d); }},
        {"211", [] { return new CEMMCFileOpenDlg263; },
         [](CEmmcFileDlg& d) -> emmc_files::FileForm& { return static_cast<CEMMCFileOpenDlg263&>(d); }},
    };
}

// Asks forms without widgets for their filters: the choice depends on the form's kind, its mode or
// merge type, and the slot.
TEST(EmmcFiles, SelectFiltersByModeAndMergeType) {
    emmc_files::SmdFiles smd;
    emmc_files::SmdFiles wp8;
    // The setter answers 0 although it was given TRUE, so its result is not the mode just set.
    EXPECT_EQ(wp8.SetWp8Mode(TRUE), 0);
    // MergeType is left at its default of 0 here, so these rows cover a form whose merge type was
    // not set.
    emmc_files::SmdModemFiles plain262;
    emmc_files::SmdModemFiles wp7;
    wp7.MergeType = 274;
    emmc_files::SmdModemFiles other;
    other.MergeType = 271;  // only 274 asks for the WP7 filters
    emmc_files::TarFiles tar;
    struct Case {
        // A reference, so the forms above must outlive the table.
        const emmc_files::FileForm& form;
        Slot slot;
        // Pairs of description and pattern separated by '|', with "||" closing the list. The Main
        // filter in WP8 mode thus offers *.WP8 first and *.* second.
        const char* filter;
    } cases[] = {
        {smd, Slot::Main, "Main SMD Image File(*.*)|*.*||"},
        {smd, Slot::Cache, "Cache SMD Image File(*.*)|*.*||"},
        {wp8, Slot::Main, "WP8 Image File(*.WP8)|*.WP8;|Main SMD Image File(*.*)|*.*||"},
        {wp8, Slot::Cache, "Cache SMD Image File(*.csc)|*.csc;|Cache SMD Image File(*.*)|*.*||"},
        {plain262, Slot::Main, "Main SMD Image File(*.*)|*.*||"},
        {plain262, Slot::Modem, "Modem SMD Image File(*.*)|*.*||"},
        {plain262, Slot::Cache, "Cache SMD Image File(*.*)|*.*||"},
        {other, Slot::Modem, "Modem SMD Image File(*.*)|*.*||"},
        {wp7, Slot::Main, "Main SMD Image File(*.WP7)|*.WP7|All File(*.*)|*.*||"},
        {wp7, Slot::Modem, "Modem SMD Image File(*.mdm)|*.mdm|All File(*.*)|*.*||"},
        {wp7, Slot::Cache, "Cache SMD Image File(*.CSC)|*.CSC|All File(*.*)|*.*||"},
        {tar, Slot::Tar1, "eMMC TAR File(*.*)|*.*||"},
        {tar, Slot::Tar3, "eMMC TAR File(*.*)|*.*||"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        // Compares the whole string, so the case of the extension and the semicolon after *.WP8
        // count as well.
        EXPECT_EQ(c.form.FilterOf(c.slot), c.filter);
    }
}

TEST(EmmcFiles, LabelsAndModemLabelOfTheMerges) {
    const std::pair<int, const char*> modem[] = {{262, "Modem SMD Image"},
                                                 {271, "Modem SMD Image (Except for some models)"},
                                                 {274, "Modem SMD Image (Except for some models)"}};
    // The label is a C string, so STREQ is needed to compare the characters and not the pointers.
    for (auto [algorithm, label] : modem) EXPECT_STREQ(emmc_files::ModemLabelFor(algorithm), label) << algorithm;

    const emmc_files::SmdFiles smd;
    EXPECT_EQ(smd.MainLabel, "Main SMD Image");
    EXPECT_EQ(smd.CacheLabel, "Cache SMD Image");
    // Together with a MergeType of 0 this default gives a fresh form the plain *.* filters; a
    // merge has to ask for the others.
    EXPECT_EQ(smd.Wp8Mode, FALSE);
    const emmc_files::SmdModemFiles modemForm;
    // Unlike the main and cache labels, this one starts empty, so whoever opens the form sets it
    // first, usually from ModemLabelFor.
    EXPECT_EQ(modemForm.ModemLabel, "");
    EXPECT_EQ(modemForm.MergeType, 0);
}

// Opens each form twice, first with no hook and then with one that fills in the paths. The dialogs
// are not installed here, so the makers return forms without widgets.
TEST_F(EmmcFileTest, EngineFormsAnswerTheHookOrCancel) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<emmc_files::FileForm>()> make;
        // Also fixes the numbering of the paths: the hook and the check below both walk the slots
        // in this order.
        std::vector<Slot> fileSlots;
    } cases[] = {
        {"CEMMCFileOpenDlg", [] { return emmc_files::MakeSmdFiles(nullptr); }, {Slot::Main, Slot::Cache}},
        {"CEMMCFileOpenDlg262", [] { return emmc_files::MakeSmdModemFiles(nullptr); },
         {Slot::Main, Slot::Modem, Slot::Cache}},
        {"CEMMCFileOpenDlg263", [] { return emmc_files::MakeTarFiles(nullptr); }, {Slot::Tar1, Slot::Tar2, Slot::Tar3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing installed and no hook: no dialog can show, so Cancel.
        std::unique_ptr<emmc_files::FileForm> form = c.make();
        EXPECT_EQ(dynamic_cast<QWidget*>(form.get()), nullptr);
        EXPECT_EQ(form->DoModal(), IDCANCEL);
        for (Slot s : c.fileSlots) EXPECT_EQ(*form->PathOf(s), "");

        std::vector<std::string> asked;
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            asked.push_back(name);
            // The hook gets only a name, so it reaches the form being opened through ShownForm.
            emmc_files::FileForm* shown = emmc_files::ShownForm();
            // Cancelling here turns a missing form into a failed IDOK check below instead of a
            // null dereference.
            if (!shown) return IDCANCEL;
            int n = 0;
            // The counter goes up before use: for the first case Main gets "/img/1" and Cache
            // "/img/2". Distinct paths reveal slots that share or swap a member.
            for (Slot s : c.fileSlots) *shown->PathOf(s) = "/img/" + std::to_string(++n);
            return IDOK;
        });
        // The same form object is opened again, so an earlier Cancel must not stick to it.
        EXPECT_EQ(form->DoModal(), IDOK);
        // One entry means the hook was asked once for this DoModal, under the dialog's class name
        // although no widget exists.
        EXPECT_EQ(asked, std::vector<std::string>{c.name});
        int n = 0;
        for (Slot s : c.fileSlots) EXPECT_EQ(*form->PathOf(s), "/img/" + std::to_string(++n));
        EXPECT_EQ(emmc_files::ShownForm(), nullptr);
        // The lambda refers to `asked` and `c` of this round, and the next round starts by
        // expecting Cancel without a hook, so it has to go now.
        platform::SetModalHook({});
    }
}

TEST_F(EmmcFileTest, TemplatesShowTheirTexts) {
    // Control ids are unique only within one dialog: 227 is a label in the 209 rows and an edit in
    // the 211 row.
    const tvtest::DialogTexts cases[] = {
        {"209", [] { return new CEMMCFileOpenDlg; }, "eMMC File Open", {"Main SMD Image", "Cache SMD Image"},
         {214, 216}, {215, 217}, {227, 228}},
        {"209 relabelled",
         [] {
             auto* d = new CEMMCFileOpenDlg;
             // Set after construction but before ExpectDialogTexts calls show(), so the dialog
             // must not fix its label texts in the constructor.
             d->MainLabel = "Main WP8 Image";
             d->CacheLabel = "CSC Image";
             return d;
         },
         "eMMC File Open", {"Main WP8 Image", "CSC Image"}, {214, 216}, {215, 217}, {227, 228}},
        {"210 by 262",
         [] {
             auto* d = new CEMMCFileOpenDlg262;
             // The modem row stands between main and cache, and only its label has an id, 226. The
             // zeros in labelIds make the check expect an empty object name.
             d->ModemLabel = emmc_files::ModemLabelFor(262);
             return d;
         },
         "eMMC File Open",
         {"Main SMD Image", "Modem SMD Image", "Cache SMD Image (Except for some models)"},
         {224, 222, 216}, {225, 223, 217}, {0, 226, 0}},
        {"210 by 271",
         [] {
             auto* d = new CEMMCFileOpenDlg262;
             d->ModemLabel = emmc_files::ModemLabelFor(271);
             return d;
         },
         "eMMC File Open",
         {"Main SMD Image", "Modem SMD Image (Except for some models)", "Cache SMD Image (Except for some models)"},
         {224, 222, 216}, {225, 223, 217}, {0, 226, 0}},
        {"211", [] { return new CEMMCFileOpenDlg263; }, "eMMC(TAR) File Merge",
         {"eMMC(TAR) File #1", "eMMC(TAR) File #2", "eMMC(TAR) File #3"}, {227, 229, 231}, {228, 230, 232},
         {0, 0, 0}},
    };
    for (const auto& c : cases) tvtest::ExpectDialogTexts(c);
}

TEST_F(EmmcFileTest, SelectFillsOnlyItsOwnEdit) {
    // Stands in for the file chooser: `opens` holds the scripted answers and `openRequests`
    // records what the dialog asked for.
    tvtest::ScriptedDesktop desktop;
    platform::SetDesktop(&desktop);

    // Each Select button: a chosen path replaces the typed text of its edit
    // alone; a cancelled chooser leaves the text.
    const struct Case {
        const char* name;
        std::function<CEmmcFileDlg*()> make;
        // Listed from the top row down; `filters` below uses the same index.
        std::vector<std::pair<int, int>> rows;  // button, edit
        std::vector<std::string> filters;
    } cases[] = {
        {"209 WP8",
         [] {
             auto* d = new CEMMCFileOpenDlg;
             d->SetWp8Mode(TRUE);
             return d;
         },
         {{215, 214}, {217, 216}},
         {"WP8 Image File(*.WP8)|*.WP8;|Main SMD Image File(*.*)|*.*||",
          "Cache SMD Image File(*.csc)|*.csc;|Cache SMD Image File(*.*)|*.*||"}},
        {"210 by 274",
         [] {
             auto* d = new CEMMCFileOpenDlg262;
             // Set on the finished dialog, so the filter has to be worked out from the current
             // MergeType when Select is clicked.
             d->MergeType = 274;
             return d;
         },
         {{225, 224}, {223, 222}, {217, 216}},
         {"Main SMD Image File(*.WP7)|*.WP7|All File(*.*)|*.*||",
          "Modem SMD Image File(*.mdm)|*.mdm|All File(*.*)|*.*||",
          "Cache SMD Image File(*.CSC)|*.CSC|All File(*.*)|*.*||"}},
        {"211", [] { return new CEMMCFileOpenDlg263; }, {{228, 227}, {230, 229}, {232, 231}},
         {"eMMC TAR File(*.*)|*.*||", "eMMC TAR File(*.*)|*.*||", "eMMC TAR File(*.*)|*.*||"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CEmmcFileDlg> dlg(c.make());
        dlg->show();
        // Every edit gets a text first, so that a path written to the wrong row shows up as a lost
        // "typed".
        for (const auto& [button, edit] : c.rows) dlg->Edit(edit)->setText(QStringLiteral("typed"));
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const auto [button, edit] = c.rows[i];
            // Cleared for each row so that the count below covers only this row's two clicks.
            desktop.openRequests.clear();
            // An empty optional is a chooser the operator cancelled.
            desktop.opens = {std::nullopt};
            dlg->SelectButton(button)->click();
            EXPECT_EQ(dlg->Edit(edit)->text(), "typed");
            desktop.opens = {"/images/file " + std::to_string(i) + ".img"};
            dlg->SelectButton(button)->click();
            // One request from the cancelled click and one from the answered click; both must
            // carry the same settings.
            ASSERT_EQ(desktop.openRequests.size(), 2u);
            for (const auto& r : desktop.openRequests) {
                EXPECT_EQ(r.filter, c.filters[i]);
                EXPECT_EQ(r.defaultExtension, "*.*");
                // The text already in the edit is not handed to the chooser as a starting path.
                EXPECT_EQ(r.initialPath, "");
                EXPECT_TRUE(r.mustExist);
            }
            // Rows are handled in order, so those up to i hold their paths and later ones are
            // untouched. With three rows and i = 1 the edits read "/images/file 0.img",
            // "/images/file 1.img", "typed".
            for (size_t j = 0; j < c.rows.size(); ++j)
                EXPECT_EQ(dlg->Edit(c.rows[j].second)->text().toStdString(),
                          j <= i ? "/images/file " + std::to_string(j) + ".img" : "typed");
        }
        dlg->reject();
    }
    EXPECT_TRUE(desktop.boxes.empty());  // the dialogs check nothing
}

TEST_F(EmmcFileTest, OpenTakesTheEditsCancelLeavesThePathsEmpty) {
    for (const DialogCase& c : Dialogs()) {
        SCOPED_TRACE(c.name);
        // Open: typed texts as they stand; a row left empty gives an empty path.
        std::unique_ptr<CEmmcFileDlg> dlg(c.make());
        // The row table links each edit id to its slot, so one loop serves all three dialogs.
        const auto rows = emmc_files::Rows(c.form(*dlg).Kind());
        dlg->show();
        // Stops one short to leave the last row empty: two rows fill only row 0, three rows fill 0
        // and 1. The "Ä" checks that the path comes back as UTF-8.
        for (size_t i = 0; i + 1 < rows.size(); ++i)
            dlg->Edit(rows[i].editId)->setText(QString::fromUtf8("/data/Ä image " + std::to_string(i)));
        dlg->OpenButton()->click();
        EXPECT_EQ(dlg->result(), QDialog::Accepted);
        emmc_files::FileForm& form = c.form(*dlg);
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(*form.PathOf(rows[i].slot),
                      i + 1 < rows.size() ? "/data/Ä image " + std::to_string(i) : "");

        // Cancel: the paths are never read from the edits.
        std::unique_ptr<CEmmcFileDlg> cancelled(c.make());
        cancelled->show();
        // Fills all rows, the last included, so that any path read on Cancel would be seen.
        for (const auto& row : rows) cancelled->Edit(row.editId)->setText(QStringLiteral("/data/x"));
        cancelled->CancelButton()->click();
        EXPECT_EQ(cancelled->result(), QDialog::Rejected);
        for (const auto& row : rows) EXPECT_EQ(*c.form(*cancelled).PathOf(row.slot), "");
    }
}

TEST_F(EmmcFileTest, EngineOpensTheWidgetsOnTheGuiThreadOnly) {
    // Installs the makers that build widget dialogs; the fixture's TearDown removes them.
    dialogs::InstallEmmcFileDialogs();

    // On the GUI thread the merge gets the widget dialog and the operator's
    // choice.
    std::unique_ptr<emmc_files::SmdModemFiles> form = emmc_files::MakeSmdModemFiles(nullptr);
    // A second view of the same object, which `form` still owns.
    auto* dlg = dynamic_cast<CEMMCFileOpenDlg262*>(form.get());
    ASSERT_NE(dlg, nullptr);
    form->ModemLabel = emmc_files::ModemLabelFor(262);
    std::string modemShown;
    // Queued before DoModal because that call blocks; the timer fires inside the dialog's own
    // event loop and plays the operator.
    QTimer::singleShot(0, dlg, [&] {
        ASSERT_TRUE(dlg->isVisible());
        EXPECT_EQ(emmc_files::ShownForm(), dlg);
        modemShown = dlg->RowLabel(1)->text().toStdString();
        dlg->Edit(224)->setText(QStringLiteral("/img/main.smd"));
        dlg->Edit(222)->setText(QStringLiteral("/img/modem.smd"));
        // Ends the modal loop, so DoModal below returns IDOK.
        dlg->OpenButton()->click();
    });
    EXPECT_EQ(form->DoModal(), IDOK);
    EXPECT_EQ(modemShown, "Modem SMD Image");
    EXPECT_EQ(form->MainFilePath, "/img/main.smd");
    EXPECT_EQ(form->ModemFilePath, "/img/modem.smd");
    EXPECT_EQ(form->CacheFilePath, "");

    // A hook that answers shows nothing; the paths are the hook's.
    std::unique_ptr<emmc_files::SmdFiles> hooked = emmc_files::MakeSmdFiles(nullptr);
    ASSERT_NE(dynamic_cast<CEMMCFileOpenDlg*>(hooked.get()), nullptr);
    int asked = 0;
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        ++asked;
        auto* shown = emmc_files::Shown<emmc_files::SmdFiles>();
        // Any other dialog, or a form of another type, is cancelled and fails the IDOK check.
        if (name != "CEMMCFileOpenDlg" || !shown) return IDCANCEL;
        // The widget dialog exists at this point, but the hook is asked before it is shown.
        EXPECT_FALSE(dynamic_cast<QWidget*>(shown)->isVisible());
        shown->MainFilePath = "/img/scripted.smd";
        return IDOK;
    });
    EXPECT_EQ(hooked->DoModal(), IDOK);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(hooked->MainFilePath, "/img/scripted.smd");
    // The worker's DoModal below must find no hook, or its Cancel would prove nothing.
    platform::SetModalHook({});

    // A merge on a worker thread gets the form without widgets.
    bool widget = true;
    // `widget` starts as true and `result` as 0, the opposite of what is expected, so the checks
    // pass only if the worker wrote both.
    int result = 0;
    // The join keeps the GUI thread from running events, so this DoModal must return without
    // waiting for that thread. It also orders the worker's writes before the reads below.
    std::thread([&] {
        std::unique_ptr<emmc_files::TarFiles> tar = emmc_files::MakeTarFiles(nullptr);
        widget = dynamic_cast<QWidget*>(tar.get()) != nullptr;
        result = tar->DoModal();
    }).join();
    EXPECT_FALSE(widget);
    EXPECT_EQ(result, IDCANCEL);
}

// A merge on a worker thread whose buffer has an owner window on the GUI
// thread: the widget dialog is built, shown and dropped there, with what the
// merge set before, and the merge gets the operator's choice.
TEST_F(EmmcFileTest, EngineOnAWorkerShowsTheWidgetsOnTheOwnerWindowThread) {
    dialogs::InstallEmmcFileDialogs();
    platform::qt::BindThread();
    // The window only lends its thread to the merge; its procedure answers 0 to every message.
    HWND owner = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });

    std::string modemShown;
    bool shownOnGuiThread = false;
    // A repeating timer, since the dialog is built during the worker's call and there is no
    // pointer to hang a single shot on.
    QTimer operatorHand;
    operatorHand.setInterval(5);
    QObject::connect(&operatorHand, &QTimer::timeout, [&] {
        auto* dlg = dynamic_cast<CEMMCFileOpenDlg262*>(QApplication::activeModalWidget());
        // The dialog is not up yet; the next tick, 5 ms later, looks again.
        if (!dlg) return;
        operatorHand.stop();
        shownOnGuiThread = dlg->thread() == QApplication::instance()->thread();
        modemShown = dlg->RowLabel(1)->text().toStdString();
        dlg->Edit(224)->setText(QStringLiteral("/img/main.smd"));
        dlg->Edit(222)->setText(QStringLiteral("/img/modem.smd"));
        dlg->OpenButton()->click();
    });
    operatorHand.start();

    // Carries plain copies out of the worker, so the form is created, read and destroyed there.
    struct Answer {
        bool widget;
        int result;
        std::string main, modem, cache;
    };
    // launch::async forces a real thread. A deferred task would not start while it is only polled,
    // and the wait below would time out.
    std::future<Answer> merge = std::async(std::launch::async, [owner] {
        std::unique_ptr<emmc_files::SmdModemFiles> form = emmc_files::MakeSmdModemFiles(owner);
        form->ModemLabel = emmc_files::ModemLabelFor(262);
        const int result = form->DoModal();
        return Answer{dynamic_cast<QWidget*>(form.get()) != nullptr, result, form->MainFilePath, form->ModemFilePath,
                      form->CacheFilePath};
    });
    // The GUI thread has to keep running events while the worker waits for the dialog; calling
    // get() at once would block the thread that must show it.
    ASSERT_TRUE(tvtest::RunEventsUntilReady(merge));
    const Answer a = merge.get();
    EXPECT_FALSE(a.widget);  // no widget ever lives on the worker
    EXPECT_TRUE(shownOnGuiThread);
    // The label was set on the worker's form, so this shows it was carried over to the widget.
    EXPECT_EQ(modemShown, "Modem SMD Image");
    EXPECT_EQ(a.result, IDOK);
    EXPECT_EQ(a.main, "/img/main.smd");
    EXPECT_EQ(a.modem, "/img/modem.smd");
    EXPECT_EQ(a.cache, "");
    // Only now, after the merge has finished with its owner window.
    DestroyWindow(owner);
}

}  // namespace
