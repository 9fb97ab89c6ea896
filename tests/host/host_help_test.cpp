/*
 * Checks how a model's help page is found, opened and shown, and what the built pages say. The
 * first tests put a recording opener and a recording desktop in place, so each request ends up as
 * a URL or as the text of a message box. One test removes the opener to reach the program's own
 * help window. The last one starts the whole program and follows that window through F1, a change
 * of model and Escape.
 */
#include "host/host_help.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "host/command_runner.h"
#include "host/host_settings.h"
#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "host/tarvel_app.h"
#include "platform/desktop.h"
#include "platform/module.h"
#include "tests/host/modal_answers.h"
#include "tests/host/usb_serving_fixture.h"
#include "tests/support/box_recorder.h"
#include "tests/support/test_env.h"

namespace {

// Takes the place of the desktop so that no dialog waits for a user. The choosers answer as if
// cancelled, and a message box is kept as "caption: text" and answered with OK. Any kind of box
// other than Error fails the test.
class BoxRecorder final : public platform::IDesktop {
public:
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind kind, const std::string& caption, const std::string& text) override {
        EXPECT_EQ(kind, platform::BoxKind::Error);
        boxes.push_back(caption + ": " + text);
        return IDOK;
    }
    std::vector<std::string> boxes;
};

// The desktop and the opener are global and refer to this object, so TearDown takes both away
// before its members are destroyed.
class HostHelpTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        platform::SetDesktop(&desktop);
        // Records the URL first and then answers with `opens`, so a refused request is still
        // counted.
        SetHelpOpener([this](const QUrl& url) {
            opened.push_back(url);
            return opens;
        });
    }
    void TearDown() override {
        SetHelpOpener(nullptr);
        platform::SetDesktop(nullptr);
    }

    BoxRecorder desktop;
    std::vector<QUrl> opened;
    // The opener's answer; a test sets it to false to act as a desktop that cannot show the page.
    bool opens = true;
};

TEST_F(HostHelpTest, OpensEachModelsDocumentBesideTheProgram) {
    const struct {
        const HostModel& model;
        const char* file;
    } cases[] = {
        {TarvelZModel(), "Tarvel-Z.html"}, {TarvelWModel(), "Tarvel-W.html"}, {TarvelPModel(), "Tarvel-P.html"},
        {TarvelNModel(), "Tarvel-N.html"}, {TarvelKModel(), "Tarvel-K.html"},
    };
    for (const auto& c : cases) {
        const std::string path = env.moduleDir() + "/" + c.file;
        // The path is worked out from the folder and the model alone: here the file has not been
        // written yet.
        EXPECT_EQ(HelpFilePath(c.model), path);
        tvtest::WriteFile(path, "help");
        // Emptied for each model, so that the comparison below also proves that the opener was
        // called exactly once.
        opened.clear();
        EXPECT_TRUE(OpenModelHelp(c.model)) << c.file;
        EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(path))});
    }
    EXPECT_TRUE(desktop.boxes.empty());
}

// The build puts each model's page beside the program: the Help command of
// every model finds its own, and it says what that model's commands do:
// Download Data with the Ctrl key, Merge, and the commands only some models
// have.
TEST_F(HostHelpTest, EachModelsPageSaysWhatItsCommandsDo) {
    using Texts = std::vector<std::string>;
    // The second list catches text carried over from another model's page. "Ctrl+H", for example,
    // is required on the Tarvel-W page and forbidden on those of the Tarvel-Z, Tarvel-N and
    // Tarvel-K. The texts are matched exactly, with case and punctuation, so rewording a page
    // means changing them here too.
    const struct {
        const HostModel& model;
        Texts says;   // in the page's text
        Texts never;  // what the model does not do
    } pages[] = {
        {TarvelZModel(),
         {"Commands of the Tarvel-Z", "left mouse button both held down",
          "Merge (F7): builds a NAND image in the buffer, for NAND devices of pack index 0x8007",
          "\"CAVHEAD0\"", "File Merge : cancelled.", "Program & Verify (Shift+P): not on the Tarvel-Z",
          "Adapter Use Count (F4): reads", "Ctrl+Alt+D: calibration firmware",
          "nand:page_size:N", "nand:oob_size:N", "nand:pages_per_block:N", "nand:ecc_pos:N", "nand:capacity:N",
          "partition:NAME:0xA:0xB:C:0xD: one partition, up to 62 lines", "hexadecimal after \"0x\"",
          "a last line without one is not read"},
         {"Ctrl+H", "moviNAND", "NETWORK"}},
        {TarvelWModel(),
         {"Commands of the Tarvel-W", "left mouse button both held down",
          "Merge (F7): assembles an image in the buffer", "PIT, MD5 and TAR files (273, 279)",
          "File Merge : cancelled.", "Program & Verify (Shift+P): programs, then verifies",
          "Sector Setting (F5): for moviNAND devices", "Ctrl+H: a library package",
          "get their page CRC table"},
         {"Ctrl+Alt+D", "CAVHEAD0", "Add Device (F8): for", "NETWORK"}},
        {TarvelPModel(),
         {"Commands of the Tarvel-P", "left mouse button both held down", "header block gets that block first",
          "Merge (F7): not on the Tarvel-P", "Adapter Use Count (F4): not on the Tarvel-P",
          "Program & Verify (Shift+P): programs, then verifies", "has no page CRC table"},
         {"Ctrl+Alt+D", "CAVHEAD0", "Add Device (F8): for", "NETWORK"}},
        {TarvelNModel(),
         {"Commands of the Tarvel-N", "always with the key Ctrl+W, it opens a file chooser",
          "the buffer is not sent", "Merge (F7): builds an image", "a USTAR archive (290)",
          "Program & Verify (Shift+P): not on the Tarvel-N", "Add Device (F8): for USTAR (290) and UFS (400)",
          "NETWORK or UART"},
         {"left mouse button", "Ctrl+Shift+F1", "Ctrl+H", "USB or UART"}},
        {TarvelKModel(),
         {"Commands of the Tarvel-K", "always with the key Ctrl+W, it opens a file chooser",
          "the buffer is not sent", "Merge (F7): builds an image", "Program & Verify (Shift+P): not on the Tarvel-K",
          "Add Device (F8): for USTAR (290) and UFS (400)"},
         {"left mouse button", "Ctrl+Shift+F1", "Ctrl+H", "Tarvel-N"}},
    };
    for (const auto& page : pages) {
        // Adds the model's name to each failure in this round of the loop.
        SCOPED_TRACE(page.model.modelName);
        const std::string path = HelpFilePath(page.model, TARVEL_BIN_DIR);
        const std::string html = tvtest::ReadFile(path);
        // The title is looked for in the raw HTML because the document's plain text does not
        // contain it.
        EXPECT_NE(html.find(std::string("<title>") + page.model.modelName + " Help</title>"), std::string::npos);
        QTextDocument document;
        document.setHtml(QString::fromStdString(html));
        // One line of text, as it reads.
        const std::string text = document.toPlainText().simplified().toStdString();
        // The text was reduced to single spaces, so a phrase is found even where the page breaks
        // it over lines or blocks.
        for (const std::string& said : page.says) EXPECT_NE(text.find(said), std::string::npos) << said;
        for (const std::string& not_said : page.never) EXPECT_EQ(text.find(not_said), std::string::npos) << not_said;
        EXPECT_NE(text.find("Gang Status"), std::string::npos);
        opened.clear();
        EXPECT_TRUE(OpenModelHelp(page.model, TARVEL_BIN_DIR));
        EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(path))});
    }
    EXPECT_TRUE(desktop.boxes.empty()) << ::testing::PrintToString(desktop.boxes);
}

// Without an opener of the test's, the page shows in the program's own help
// window, titled by the page.
TEST_F(HostHelpTest, ThePageShowsInTheProgramsHelpWindow) {
    // Undoes what SetUp installed, so the request goes to the program's own window.
    SetHelpOpener(nullptr);
    EXPECT_TRUE(OpenModelHelp(TarvelZModel(), TARVEL_BIN_DIR));
    QTextBrowser* window = nullptr;
    // The window is known by its object name. Hidden ones are passed over, because a closed window
    // can still be in the list of top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "HelpWindow" && w->isVisible()) window = qobject_cast<QTextBrowser*>(w);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Tarvel-Z Help");
    EXPECT_TRUE(window->toPlainText().contains("Gang Status"));
    EXPECT_TRUE(OpenModelHelp(TarvelKModel(), TARVEL_BIN_DIR));
    // The pointer was not looked up again: the second page must replace the first in the same
    // window.
    EXPECT_EQ(window->windowTitle(), "Tarvel-K Help");
    // Closed here so that it does not stay on the screen for later tests, which search the
    // top-level widgets too.
    window->close();
    EXPECT_TRUE(desktop.boxes.empty()) << ::testing::PrintToString(desktop.boxes);
}

// Three ways to fail: no file, a folder with the file's name, and an opener that refuses. The
// first two must be noticed before the opener is called, so `opened` stays empty.
TEST_F(HostHelpTest, MissingOrUnopenableDocumentIsReportedByName) {
    const std::string folder = env.Path("program");
    EXPECT_FALSE(OpenModelHelp(TarvelPModel(), folder));
    EXPECT_TRUE(opened.empty());
    // Writing a file below it makes Tarvel-W.html a folder, so a check for mere existence would
    // not be enough.
    tvtest::WriteFile(folder + "/Tarvel-W.html/index.html", "a folder, not the document");
    EXPECT_FALSE(OpenModelHelp(TarvelWModel(), folder));
    EXPECT_TRUE(opened.empty());

    tvtest::WriteFile(folder + "/Tarvel-K.html", "help");
    opens = false;  // the desktop has no handler for it
    EXPECT_FALSE(OpenModelHelp(TarvelKModel(), folder));
    // Here the file was found and the opener was asked once, which is why the last message says
    // "could not be opened" and not "was not found".
    EXPECT_EQ(opened.size(), 1u);

    EXPECT_EQ(desktop.boxes, (std::vector<std::string>{
                                 "Tarvel: The help file \"" + folder + "/Tarvel-P.html\" was not found.",
                                 "Tarvel: The help file \"" + folder + "/Tarvel-W.html\" was not found.",
                                 "Tarvel: The help file \"" + folder + "/Tarvel-K.html\" could not be opened.",
                             }));
}

}  // namespace

// The help window as the operator uses it, in the running program with the
// two networked models' modules and pages beside it (their units on loopback
// addresses where nothing answers).
class HelpWindowTest : public tvtest::ServingSteps {
protected:
    void SetUp() override {
        // Both models need their module and their page in the program's folder, because the test
        // changes from one to the other while the program runs.
        for (const HostModel* m : {&TarvelKModel(), &TarvelNModel()}) {
            std::filesystem::copy_file(platform::JoinPath(TARVEL_BIN_DIR, m->moduleFile),
                                       platform::JoinPath(env.moduleDir(), m->moduleFile));
            std::filesystem::copy_file(HelpFilePath(*m, TARVEL_BIN_DIR), HelpFilePath(*m, env.moduleDir()));
        }
        // Each model keeps its network settings under its own profile and section. They are saved
        // before the program starts, so its search for units uses these addresses and ends in a
        // failure the test can wait for.
        for (const auto& [profile, section] : {std::pair{"Tarvel-K", "TVKNet"}, std::pair{"Tarvel-N", "TVNNet"}}) {
            CSettingsRecord seed;
            seed.SetDefaults(profile, section);
            host_settings::SetField(seed.Net.Unit[0].IPAddress, "127.0.0.1");
            host_settings::SetField(seed.Net.Unit[1].IPAddress, "127.0.0.2");
            seed.Net.Unit[0].Port = seed.Net.Unit[1].Port = 1;
            ASSERT_TRUE(seed.SaveSection(host_settings::kRegistryKey, profile, profile, section));
        }
        // The program starts with the Tarvel-K, so that is the first search the test waits for.
        SeedMain(MODEL_TVK, 0);
    }

    // Waits until the search of `model` has ended and no command runs.
    static bool Searched(CMainFrame& frame, const std::string& model) {
        // qWaitFor handles events between its checks, so the search can go on and write to the
        // pane.
        return QTest::qWaitFor(
            [&] {
                const std::string pane = tvtest::PaneText(frame);
                // The pane keeps earlier searches. Starting from the last "Find" line means that a
                // "Fail." from before it does not count as the end of this one.
                const size_t at = pane.rfind("Find " + model + " ...");
                return at != std::string::npos && pane.find("Find " + model + " Fail.", at) != std::string::npos &&
                       frame.Runner().WaitForEnd(0);
            },
            tvtest::kEventWaitMs);
    }
    // The help window on the screen, or null.
    static QTextBrowser* Shown() {
        // Closed or hidden help windows are skipped, so null means that the operator sees none.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "HelpWindow" && w->isVisible()) return qobject_cast<QTextBrowser*>(w);
        return nullptr;
    }

    // This is the shared recorder from the test support, a different type from the BoxRecorder
    // defined above.
    tvtest::BoxRecorder boxes;
};

// F1 shows the model's page; a model chosen while it is open shows that
// model's page; Esc closes it, and the next model chosen opens nothing.
TEST_F(HelpWindowTest, FollowsTheModelChosenAndClosesWithEscape) {
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Searched(frame, "Tarvel-K")) << tvtest::PaneText(frame);

    frame.Action(ID_CMD_HELP)->trigger();
    // A QPointer turns null when its window is deleted, so it can still be tested after Escape.
    QPointer<QTextBrowser> window = Shown();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Tarvel-K Help");

    ChooseModel(op, frame, CSelectModelDlg::kTVN, "Tarvel-N");
    // A fatal assertion inside ChooseModel only leaves that helper, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Searched(frame, "Tarvel-N")) << tvtest::PaneText(frame);
    ASSERT_EQ(frame.Facade().GetModelCode(), MODEL_TVN);
    // It must be the same window with new content, not a second one beside it.
    ASSERT_EQ(Shown(), window.data());
    EXPECT_EQ(window->windowTitle(), "Tarvel-N Help");
    EXPECT_TRUE(window->toPlainText().contains("Commands of the Tarvel-N"));

    window->activateWindow();
    QTest::keyClick(window, Qt::Key_Escape);
    // Closing may either hide the window or delete it, and both are accepted.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull() || !window->isVisible(); }, tvtest::kEventWaitMs));
    EXPECT_EQ(Shown(), nullptr);

    ChooseModel(op, frame, CSelectModelDlg::kTVK, "Tarvel-K");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Searched(frame, "Tarvel-K")) << tvtest::PaneText(frame);
    EXPECT_EQ(frame.Facade().GetModelCode(), MODEL_TVK);
    // Checked only after the new model's search has ended, so a window opened during the change
    // would be seen here. Choosing a model updates an open help window but does not bring back a
    // closed one.
    EXPECT_EQ(Shown(), nullptr);

    // Each prepared answer must have been used and no other dialog may have appeared.
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), std::vector<std::string>{});
    Close(frame);
}
