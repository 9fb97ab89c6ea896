// The main frame: its menu and bars, and the orderly close that lets no new
// command start.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QRadioButton>
#include <QScopeGuard>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QToolBar>
#include <QTest>
#include <QToolButton>
#include <QWindow>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "host/form_view.h"
#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "host/toolbar_captions.h"
#include "platform/module.h"
#include "platform/qt_binding.h"
#include "platform/registry.h"
#include "platform/server.h"
#include "tests/host/fixtures/fake_control.h"
#include "tests/support/box_recorder.h"
#include "tests/support/event_wait.h"
#include "tests/support/test_env.h"

namespace {

class MainFrameTest : public tvtest::IsolatedTest {
protected:
    MainFrameTest() {
        // The fake module takes the file name of the Tarvel-K control, so the frame loads it as if
        // it were the real one. This has to happen before a test builds its frame. The test reads
        // the calls through the same loaded module, which is how it sees what the frame asked for.
        path_ = platform::JoinPath(env.moduleDir(), TarvelKModel().moduleFile);
        std::filesystem::copy_file(platform::JoinPath(TARVEL_BIN_DIR, "fake_control_module.so"), path_);
        void* module = platform::LoadModule(path_);
        reinterpret_cast<FakeControlResetFn>(platform::ModuleSymbol(module, "FakeControlReset"))();
        calls_ = reinterpret_cast<FakeControlCallsFn>(platform::ModuleSymbol(module, "FakeControlCalls"));
    }

    // Calls of a Tarvel-K member so far.
    int Calls(const std::string& name) const {
        // A name that is not in the member list leaves the id at -1, and the count is then of
        // calls recorded under -1.
        DISPID id = -1;
        for (const auto& m : CTarvelKActiveXA::Members())
            if (name == m.name) id = m.id;
        int n = 0;
        for (const FakeCall& c : *calls_()) n += c.id == id;
        return n;
    }

    std::string path_;
    FakeControlCallsFn calls_ = nullptr;
};

TEST_F(MainFrameTest, MenuCommandsCarryTheirKeysAndPrompts) {
    CMainFrame frame(env.moduleDir());
    ASSERT_EQ(frame.OnCreate(), 0);
    struct Row {
        UINT id;
        const char* key;
        const char* prompt;
    };
    for (const Row& r : {Row{ID_CMD_OPEN, "F3", "Open an existing binary."},
                         Row{ID_CMD_PROGRAM_VERIFY, "Shift+P", "Program & Verifying data from device with buffer."},
                         Row{ID_CMD_STOP, "Ctrl+Z", "Stop process."},
                         Row{ID_APP_EXIT, "Ctrl+X", "Quits the application."},
                         Row{ID_CMD_SELECT_TARVEL, "Ctrl+O", "Select the control Tarvel."}}) {
        QAction* a = frame.Action(r.id);
        ASSERT_NE(a, nullptr) << r.id;
        EXPECT_EQ(a->shortcut(), QKeySequence(QString::fromLatin1(r.key))) << r.id;
        EXPECT_EQ(a->statusTip().toStdString(), r.prompt);
    }
    // Stop is the one command disabled before anything ran.
    EXPECT_FALSE(frame.Action(ID_CMD_STOP)->isEnabled());
    EXPECT_TRUE(frame.Action(ID_CMD_FIND)->isEnabled());
    // In Qt's action text a doubled ampersand shows as one, and a single one marks the access key,
    // so this reads "Program & Verify(N)" with the N underlined. The status tip above has no such
    // rule and keeps its plain "&".
    EXPECT_EQ(frame.Action(ID_CMD_PROGRAM_VERIFY)->text().toStdString(), "Program && Verify(&N)");
}

// A menu's prompt takes the status bar while an item is under the mouse; once
// the menu is gone the bar shows the last log line again.
TEST_F(MainFrameTest, StatusBarShowsTheLastLogLineAgainAfterAMenu) {
    CMainFrame frame(env.moduleDir());
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.AppendLogLine("File Open OK.");
    EXPECT_EQ(frame.statusBar()->currentMessage().toStdString(), "File Open OK.");
    // The event is sent straight to the frame, as Qt does when the mouse is over an item, so no
    // menu has to be opened.
    QStatusTipEvent prompt(QString::fromLatin1("Open an existing binary."));
    QApplication::sendEvent(&frame, &prompt);
    EXPECT_EQ(frame.statusBar()->currentMessage().toStdString(), "Open an existing binary.");
    // Qt sends an empty tip when the mouse leaves the item. The frame must answer it with the last
    // log line, not with an empty bar.
    QStatusTipEvent gone{QString()};
    QApplication::sendEvent(&frame, &gone);
    EXPECT_EQ(frame.statusBar()->currentMessage().toStdString(), "File Open OK.");
}

TEST_F(MainFrameTest, DeviceToolBarStartsHiddenAndItsViewCommandShowsIt) {
    CMainFrame frame(env.moduleDir());
    ASSERT_EQ(frame.OnCreate(), 0);
    // isVisible() is true only when the parents are shown too, so the frame has to be up before
    // the bars are checked.
    frame.ActivateFrame();
    for (UINT id : {ID_VIEW_DATA_TOOLBAR, ID_VIEW_DEVICE_TOOLBAR, ID_VIEW_CONFIG_TOOLBAR}) {
        ASSERT_NE(frame.ToolBar(id), nullptr);
        EXPECT_EQ(frame.ToolBar(id)->isVisible(), id != ID_VIEW_DEVICE_TOOLBAR) << id;
        EXPECT_EQ(frame.Action(id)->isChecked(), id != ID_VIEW_DEVICE_TOOLBAR) << id;
    }
    // The command turns the bar over, and the check mark must follow it. The menu bar's command
    // works in the other direction, since that bar starts out shown.
    frame.OnCommand(ID_VIEW_DEVICE_TOOLBAR);
    EXPECT_TRUE(frame.ToolBar(ID_VIEW_DEVICE_TOOLBAR)->isVisible());
    EXPECT_TRUE(frame.Action(ID_VIEW_DEVICE_TOOLBAR)->isChecked());
    frame.OnCommand(ID_VIEW_MENUBAR);
    EXPECT_FALSE(frame.menuBar()->isVisible());
}

TEST_F(MainFrameTest, ModelChoiceOffersOnlyTheModelsServed) {
    CSelectModelDlg dlg;
    dlg.OnInitDialog();
    // Called after OnInitDialog, as the radio buttons have to exist by then. With Tarvel-K as the
    // only model served, its button and the automatic choice stay enabled and the other four are
    // greyed.
    OfferPresentModels(dlg, {MODEL_TVK});
    struct Row {
        int radio;
        bool enabled;
    };
    for (const Row& r : {Row{CSelectModelDlg::kTVZ, false}, Row{CSelectModelDlg::kTVW, false},
                         Row{CSelectModelDlg::kTVP, false}, Row{CSelectModelDlg::kTVN, false},
                         Row{CSelectModelDlg::kAuto, true}, Row{CSelectModelDlg::kTVK, true}})
        EXPECT_EQ(dlg.RadioButton(r.radio)->isEnabled(), r.enabled) << r.radio;
}

TEST_F(MainFrameTest, BarsComeBackAsTheyWereLeft) {
    {
        // This frame lives in its own block so that it is closed and destroyed before the next one
        // is built, which must then take the bars from what the close stored. One bar is switched
        // on and one off, so that both directions differ from the starting state.
        CMainFrame frame(env.moduleDir());
        ASSERT_EQ(frame.OnCreate(), 0);
        frame.ActivateFrame();
        frame.OnCommand(ID_VIEW_DEVICE_TOOLBAR);
        frame.OnCommand(ID_VIEW_CONFIG_TOOLBAR);
        // OnClose only begins the close. The loop calls the exit timer by hand until it reports
        // the end, and runs the event loop in between so that work posted to the GUI thread gets
        // done.
        frame.OnClose();
        while (!frame.OnExitTimer(10)) QApplication::processEvents();
    }
    CMainFrame frame(env.moduleDir());
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.ActivateFrame();
    struct Row {
        UINT id;
        bool shown;
    };
    // The data bar was never touched and stays shown. The other two are the reverse of what a
    // first start gives.
    for (const Row& r : {Row{ID_VIEW_DATA_TOOLBAR, true}, Row{ID_VIEW_DEVICE_TOOLBAR, true},
                         Row{ID_VIEW_CONFIG_TOOLBAR, false}}) {
        EXPECT_EQ(frame.ToolBar(r.id)->isVisible(), r.shown) << r.id;
        EXPECT_EQ(frame.Action(r.id)->isChecked(), r.shown) << r.id;
    }
}

TEST_F(MainFrameTest, WhileExitingNoCommandStartsAndTheFrameClosesOnceTheCommandEnded) {
    CMainFrame frame(env.moduleDir());
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.ActivateFrame();
    frame.Facade().SetModelCode(MODEL_TVK);
    frame.Facade().SetAutoSelect(0);

    frame.OnCommand(ID_APP_EXIT);
    EXPECT_FALSE(frame.Closed());  // the close waits for the exit timer
    EXPECT_TRUE(frame.isVisible());
    // From the exit command on, both ways to start work are tried: through a menu command and
    // through StartCommand directly, with either value of its flag. A current code of -1 means
    // that nothing is running.
    frame.OnCommand(ID_CMD_FIND);
    EXPECT_FALSE(frame.StartCommand(CC_PROGRAM, FALSE));
    EXPECT_FALSE(frame.StartCommand(CC_PROGRAM, TRUE));
    EXPECT_EQ(frame.Runner().CurrentCode(), -1);

    while (!frame.OnExitTimer(10)) QApplication::processEvents();
    EXPECT_TRUE(frame.Closed());
    EXPECT_FALSE(frame.isVisible());
    // Checked after the close, so that a command which was merely put off until then would be
    // counted as well.
    EXPECT_EQ(Calls("FindTVK"), 0);
    EXPECT_EQ(Calls("Program"), 0);
    // The read-back at the close.
    EXPECT_EQ(Calls("GetSelectDevice"), 1);
}

TEST_F(MainFrameTest, FrameHasAFixedSizeThatKeepsEveryToolbarButtonInView) {
    CMainFrame frame(env.moduleDir());
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.ActivateFrame();
    // Applying the settings gives the runner work to do. The loop waits for its end while serving
    // events, so the size is taken only after the frame has settled.
    frame.ApplySettingsToControls();
    while (!frame.Runner().WaitForEnd(10)) QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_FALSE(frame.windowFlags() & Qt::WindowMaximizeButtonHint);
    const QSize size = frame.size();
    EXPECT_EQ(size.width(), 566);
    // Equal minimum and maximum sizes are what fixes the frame. The resizes below ask for a
    // narrower, a wider, a lower and an altogether larger frame, and each must leave the size as
    // it was.
    EXPECT_EQ(frame.minimumSize(), frame.maximumSize());
    for (QSize asked : {QSize(400, size.height()), QSize(900, size.height()), QSize(566, 300), QSize(1200, 1000)}) {
        frame.resize(asked);
        QApplication::processEvents();
        EXPECT_EQ(frame.size(), size) << asked.width() << "x" << asked.height();
    }
    // Stop and Exit, the rightmost buttons of their bars, are shown whole.
    for (UINT id : std::initializer_list<UINT>{ID_CMD_STOP, ID_APP_EXIT}) {
        QWidget* button = nullptr;
        // The action alone does not settle which button is meant, so the type is asked for too:
        // only a CFunnyToolButton counts as the button drawn on the bar.
        for (UINT bar : {ID_VIEW_DATA_TOOLBAR, ID_VIEW_CONFIG_TOOLBAR})
            for (QToolButton* b : frame.ToolBar(bar)->findChildren<QToolButton*>())
                if (b->defaultAction() == frame.Action(id) && dynamic_cast<CFunnyToolButton*>(b)) button = b;
        ASSERT_NE(button, nullptr) << id;
        EXPECT_TRUE(button->isVisible()) << id;
        // The button's place is turned into frame coordinates, because its own geometry is
        // relative to the bar. contains() needs the whole rectangle inside, so a button cut off at
        // the edge fails.
        const QRect onFrame(button->mapTo(&frame, QPoint(0, 0)), button->size());
        EXPECT_TRUE(frame.rect().contains(onFrame)) << id;
    }
    frame.OnClose();
    while (!frame.OnExitTimer(10)) QApplication::processEvents();
}

TEST_F(MainFrameTest, SettingsOfTheWrongSizeAreSaidInTheLog) {
    using host_settings::kRegistryKey;
    using host_settings::SectionKey;
    // Both bad values are stored before the frame exists. One is binary but 100 bytes long, the
    // other is text, and each has its own wording in the log.
    ASSERT_TRUE(platform::Registry().SetBinary(SectionKey(kRegistryKey, "Tarvel-K", "Tarvel-K", "Config"), "",
                                               platform::RegBinary(100, 0x11)));
    ASSERT_TRUE(platform::Registry().SetValue(SectionKey(kRegistryKey, "Tarvel", "Tarvel", "Main"), "",
                                              platform::RegValue(std::string("text"))));
    CMainFrame frame(env.moduleDir());
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.LoadSettings();
    // The log file is read from disk next, so lines still waiting to be written have to go out
    // first.
    frame.Log().Flush();
    const std::string file = tvtest::ReadFile(frame.Log().LogFilePath(frame.Log().Now()));
    const std::string pane = frame.Form()->LogPane()->toPlainText().toStdString();
    for (const char* line : {"Settings \"Config\" of \"Tarvel-K\" have 100 bytes, not 2896; defaults used.",
                             "Settings \"Main\" of \"Tarvel\" have no binary data, not 12; defaults used."}) {
        EXPECT_NE(file.find(line), std::string::npos) << line << "\n" << file;
        EXPECT_NE(pane.find(line), std::string::npos) << line << "\n" << pane;
    }
    // The defaults stand in for the bad records.
    EXPECT_EQ(frame.ModelRecord(MODEL_TVK)->Config.ClearFileLoad, 1);
    EXPECT_EQ(frame.MainRecord().Main.ModelCode, MODEL_TVZ);
}

// Settings that cannot be stored at exit (the store's folder is a file, or
// its lock is a folder) are said in the log and in a box, naming the store.
TEST_F(MainFrameTest, SettingsThatCannotBeSavedAtExitAreSaid) {
    // Each case has a store path of its own and a step that spoils it. In the first, a plain file
    // stands where the store's folder would have to be; in the second, a folder has the name of
    // the lock file.
    const struct {
        const char* what;
        std::string store;
        std::function<void()> block;
    } cases[] = {
        {"folder is a file", env.Path("cfg_file/tarvel/registry"),
         [this] { tvtest::WriteFile(env.Path("cfg_file/tarvel"), "a file"); }},
        {"lock is a folder", env.Path("cfg_lock/tarvel/registry"),
         [this] { std::filesystem::create_directories(env.Path("cfg_lock/tarvel/registry.lock")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tvtest::BoxRecorder desktop;
        // The path is set and spoiled before the frame is built, so the frame works with the
        // blocked store from its start to its close.
        platform::Registry::SetPathOverride(c.store);
        c.block();
        const std::string text = "The settings could not be saved to " + c.store + ".";
        {
            CMainFrame frame(env.moduleDir());
            ASSERT_EQ(frame.OnCreate(), 0);
            frame.OnClose();
            while (!frame.OnExitTimer(10)) QApplication::processEvents();
            const std::string file = tvtest::ReadFile(frame.Log().LogFilePath(frame.Log().Now()));
            EXPECT_NE(file.find(text), std::string::npos) << file;
        }
        // Compared as a whole list, so a second box about the same failure would fail the test as
        // well.
        EXPECT_EQ(desktop.boxes, std::vector<std::string>{"Tarvel|" + text});
    }
    // The override is set on the class and not on an object, so it is put back to the test's own
    // store after the loop.
    platform::Registry::SetPathOverride(env.registryPath());
}

// Download Data runs on Tarvel-K and Tarvel-N the file download when Ctrl was
// held, and on the USB models when Ctrl and the left mouse button were held,
// in the act that gave the command: the chord, or the click on the Down button
// or the menu item. Keys let go or pressed before the worker tests them do
// not count, however late it gets there.
class DownloadKeysTest : public tvtest::IsolatedTest {
protected:
    DownloadKeysTest() {
        // Every model gets its own copy of the fake module under its own file name, so calls and
        // answers are kept apart by model. The index is shared by kFrameModelCodes and
        // HostModels(), which must therefore list the models in the same order.
        for (size_t i = 0; i < kFrameModelCodes.size(); ++i) {
            const std::string path = platform::JoinPath(env.moduleDir(), HostModels()[i].moduleFile);
            std::filesystem::copy_file(platform::JoinPath(TARVEL_BIN_DIR, "fake_control_module.so"), path);
            void* module = platform::LoadModule(path);
            reinterpret_cast<FakeControlResetFn>(platform::ModuleSymbol(module, "FakeControlReset"))();
            calls_[kFrameModelCodes[i]] =
                reinterpret_cast<FakeControlCallsFn>(platform::ModuleSymbol(module, "FakeControlCalls"));
            answers_[kFrameModelCodes[i]] =
                reinterpret_cast<FakeControlAnswerFn>(platform::ModuleSymbol(module, "FakeControlAnswer"));
        }
    }

    DISPID Member(CMainFrame& frame, int32_t code, const std::string& name) {
        // The ids are looked up in the wrapper of the model in question, as the same member name
        // need not have the same id on each.
        for (const auto& m : frame.Facade().Wrapper(code)->members())
            if (name == m.name) return m.id;
        return -1;
    }

    // Every model has found its units and offers every command, so that
    // Download Data stays enabled after each run.
    void OfferDownload(CMainFrame& frame) {
        for (int32_t code : kFrameModelCodes) {
            const Variant found = Variant::Bool(true);
            const Variant every = Variant::UI2(0xFFFF);
            // Tarvel-K and Tarvel-N are asked for network units and the others for USB units. The
            // network models are also asked for a menu style, where 0xFFFF sets all 16 bits and so
            // offers every command.
            const bool net = code == MODEL_TVK || code == MODEL_TVN;
            answers_.at(code)(Member(frame, code, net ? "GetFindNETDevice" : "GetFindUSBDevice"), &found, S_OK);
            if (net) answers_.at(code)(Member(frame, code, "GetMenuStyle"), &every, S_OK);
        }
    }

    // Calls of member `name` of model `code` so far.
    int Calls(CMainFrame& frame, int32_t code, const std::string& name) {
        const DISPID id = Member(frame, code, name);
        int n = 0;
        for (const FakeCall& c : *calls_.at(code)()) n += c.id == id;
        return n;
    }

    std::map<int32_t, FakeControlCallsFn> calls_;
    std::map<int32_t, FakeControlAnswerFn> answers_;
};

// Holds the worker where it tests the keys until opened.
class WorkerGate {
public:
    void Pass() {
        std::unique_lock<std::mutex> lock(m_);
        held_ = true;
        // The wait gives up the mutex, which lets the test thread call Held() and Open()
        // meanwhile. Since open_ is tested first, a worker that arrives after Open() goes straight
        // through.
        cv_.wait(lock, [&] { return open_; });
    }
    bool Held() {
        std::lock_guard<std::mutex> lock(m_);
        return held_;
    }
    void Close() {
        std::lock_guard<std::mutex> lock(m_);
        // Both flags go back together. Open() leaves them set, so without this the next worker
        // would not stop, and Held() would still be answering for the previous one.
        held_ = open_ = false;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false, open_ = false;
};

TEST_F(DownloadKeysTest, TheKeysOfTheActThatGaveTheCommandChooseTheFile) {
    platform::qt::BindThread();  // as the program's start binds its GUI thread
    // The order of these three objects matters, as they are destroyed in reverse: first the guard
    // opens the gate, then the frame goes, which may wait for its worker, and the gate goes last
    // because the worker uses it.
    WorkerGate gate;
    CMainFrame frame(env.moduleDir());
    // A step that failed leaves no worker waiting for the frame's close.
    const auto openAtEnd = qScopeGuard([&] { gate.Open(); });
    // The callback blocks whichever thread calls it. The GUI thread stays free to change the keys
    // while the worker stands here.
    frame.Runner().SetBeforeAction([&](int) { gate.Pass(); });
    ASSERT_EQ(frame.OnCreate(), 0);
    OfferDownload(frame);
    frame.ActivateFrame();
    frame.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
    QWindow* window = frame.windowHandle();
    QAction* download = frame.Action(ID_CMD_DOWNLOAD_DATA);
    QToolButton* down = nullptr;
    for (QToolButton* b : frame.ToolBar(ID_VIEW_DATA_TOOLBAR)->findChildren<QToolButton*>())
        if (b->defaultAction() == download) down = b;
    ASSERT_TRUE(window && download && down);
    QWidget* pane = frame.Form()->LogPane();

    auto chord = [&] {
        frame.activateWindow();  // back from a menu
        ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
        // Sent to the window and not to a widget, so the chord takes the shortcut's way to the
        // command, and that needs the window to be active.
        QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
    };
    auto clickDown = [&](Qt::KeyboardModifiers keys) { QTest::mouseClick(down, Qt::LeftButton, keys); };
    auto clickMenuItem = [&](Qt::KeyboardModifiers keys) {
        auto* menu = qobject_cast<QMenu*>(download->parent());
        // A failed ASSERT leaves only the lambda. No command starts then, and the wait for the
        // worker ends the test.
        ASSERT_NE(menu, nullptr);
        QTest::mouseClick(frame.menuBar(), Qt::LeftButton, {},
                          frame.menuBar()->actionGeometry(menu->menuAction()).center());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        QTest::mouseClick(menu, Qt::LeftButton, keys, menu->actionGeometry(download).center());
    };
    auto holdCtrl = [&] { QTest::keyPress(window, Qt::Key_Control, Qt::ControlModifier); };
    auto holdLeft = [&] { QTest::mousePress(pane, Qt::LeftButton, QGuiApplication::keyboardModifiers()); };
    // Releases only what Qt reports as held, so it can serve as a step of a case and again as the
    // clean-up after each one.
    auto letGo = [&] {
        if (QGuiApplication::mouseButtons() & Qt::LeftButton)
            QTest::mouseRelease(pane, Qt::LeftButton, QGuiApplication::keyboardModifiers());
        if (QGuiApplication::keyboardModifiers() & Qt::ControlModifier) QTest::keyRelease(window, Qt::Key_Control);
    };
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;

    // The outcome must follow the keys at the moment of the act. For example, Down clicked without
    // keys on Tarvel-K gives DownloadData even though Ctrl is held before the worker looks. Ctrl+W
    // alone gives the file on Tarvel-K but not on Tarvel-W, which needs the left button as well.
    const struct {
        const char* what;
        int32_t model;
        std::function<void()> act;     // gives the command
        std::function<void()> before;  // done while the worker waits to test the keys
        bool file;                     // DownloadFile, else DownloadData
    } cases[] = {
        {"K: Ctrl+W, then Ctrl let go", MODEL_TVK, chord, letGo, true},
        {"N: Ctrl+W, then Ctrl let go", MODEL_TVN, chord, letGo, true},
        {"K: Down clicked, then Ctrl held", MODEL_TVK, [&] { clickDown({}); }, holdCtrl, false},
        {"N: Ctrl + click on Down", MODEL_TVN, [&] { clickDown(ctrl); }, [] {}, true},
        {"W: Ctrl + left click on Down", MODEL_TVW, [&] { clickDown(ctrl); }, [] {}, true},
        {"Z: Ctrl + left click on the menu item", MODEL_TVZ, [&] { clickMenuItem(ctrl); }, [] {}, true},
        {"P: left button held in the window, Ctrl+W, both let go", MODEL_TVP,
         [&] {
             holdLeft();
             chord();
         }, letGo, true},
        {"W: Ctrl+W without the button", MODEL_TVW, chord, letGo, false},
        {"Z: Down clicked without Ctrl", MODEL_TVZ, [&] { clickDown({}); }, [] {}, false},
        // A command the program gives comes from no act, though one came just before.
        {"W: given from the program after a Ctrl + left click", MODEL_TVW,
         [&] {
             QTest::mouseClick(pane, Qt::LeftButton, ctrl);
             QApplication::processEvents();
             // trigger() runs the command without any input event, so the Ctrl and left click
             // handled just before must not be taken for its keys.
             download->trigger();
         },
         [] {}, false},
        {"P: Down clicked, then Ctrl and the left button held", MODEL_TVP, [&] { clickDown({}); },
         [&] {
             holdCtrl();
             holdLeft();
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        frame.Facade().SetModelCode(c.model);
        frame.Facade().SetAutoSelect(0);
        // The fakes count on through all cases and some models come up more than once, so each
        // case is judged by the difference.
        const int files = Calls(frame, c.model, "DownloadFile");
        const int buffers = Calls(frame, c.model, "DownloadData");
        gate.Close();
        ASSERT_TRUE(download->isEnabled());
        c.act();
        // Only when the worker stands at the gate are the keys changed. Earlier, the change could
        // mix with the act itself; after Open() it could come too late to matter.
        ASSERT_TRUE(QTest::qWaitFor([&] { return gate.Held(); }, tvtest::kEventWaitMs)) << "the command did not start";
        c.before();
        gate.Open();
        // Asked without waiting and repeated by qWaitFor, which runs the event loop in between, so
        // the command can finish its work on the GUI thread.
        ASSERT_TRUE(QTest::qWaitFor([&] { return frame.Runner().WaitForEnd(0); }, tvtest::kEventWaitMs));
        // Some cases end with Ctrl or the button still held, which would otherwise count for the
        // next act.
        letGo();
        QApplication::processEvents();
        // Exactly one of the two members is called, and once: a case for the file expects 1 and 0,
        // the others 0 and 1.
        EXPECT_EQ(Calls(frame, c.model, "DownloadFile") - files, c.file ? 1 : 0);
        EXPECT_EQ(Calls(frame, c.model, "DownloadData") - buffers, c.file ? 0 : 1);
    }
}

}  // namespace
