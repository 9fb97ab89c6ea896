// The main frame: its menu and bars, and the orderly close that lets no new
// command start.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenuBar>
#include <QRadioButton>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QToolBar>
#include <QTest>
#include <QToolButton>
#include <QWindow>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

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
#include "tests/support/test_env.h"

namespace {

class MainFrameTest : public tvtest::IsolatedTest {
protected:
    MainFrameTest() {
        path_ = platform::JoinPath(env.moduleDir(), TarvelKModel().moduleFile);
        std::filesystem::copy_file(platform::JoinPath(TARVEL_BIN_DIR, "fake_control_module.so"), path_);
        void* module = platform::LoadModule(path_);
        reinterpret_cast<FakeControlResetFn>(platform::ModuleSymbol(module, "FakeControlReset"))();
        calls_ = reinterpret_cast<FakeControlCallsFn>(platform::ModuleSymbol(module, "FakeControlCalls"));
    }

    // Calls of a Tarvel-K member so far.
    int Calls(const std::string& name) const {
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
    EXPECT_EQ(frame.Action(ID_CMD_PROGRAM_VERIFY)->text().toStdString(), "Program && Verify(&N)");
}

// A menu's prompt takes the status bar while an item is under the mouse; once
// the menu is gone the bar shows the last log line again.
TEST_F(MainFrameTest, StatusBarShowsTheLastLogLineAgainAfterAMenu) {
    CMainFrame frame(env.moduleDir());
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.AppendLogLine("File Open OK.");
    EXPECT_EQ(frame.statusBar()->currentMessage().toStdString(), "File Open OK.");
    QStatusTipEvent prompt(QString::fromLatin1("Open an existing binary."));
    QApplication::sendEvent(&frame, &prompt);
    EXPECT_EQ(frame.statusBar()->currentMessage().toStdString(), "Open an existing binary.");
    QStatusTipEvent gone{QString()};
    QApplication::sendEvent(&frame, &gone);
    EXPECT_EQ(frame.statusBar()->currentMessage().toStdString(), "File Open OK.");
}

TEST_F(MainFrameTest, DeviceToolBarStartsHiddenAndItsViewCommandShowsIt) {
    CMainFrame frame(env.moduleDir());
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.ActivateFrame();
    for (UINT id : {ID_VIEW_DATA_TOOLBAR, ID_VIEW_DEVICE_TOOLBAR, ID_VIEW_CONFIG_TOOLBAR}) {
        ASSERT_NE(frame.ToolBar(id), nullptr);
        EXPECT_EQ(frame.ToolBar(id)->isVisible(), id != ID_VIEW_DEVICE_TOOLBAR) << id;
        EXPECT_EQ(frame.Action(id)->isChecked(), id != ID_VIEW_DEVICE_TOOLBAR) << id;
    }
    frame.OnCommand(ID_VIEW_DEVICE_TOOLBAR);
    EXPECT_TRUE(frame.ToolBar(ID_VIEW_DEVICE_TOOLBAR)->isVisible());
    EXPECT_TRUE(frame.Action(ID_VIEW_DEVICE_TOOLBAR)->isChecked());
    frame.OnCommand(ID_VIEW_MENUBAR);
    EXPECT_FALSE(frame.menuBar()->isVisible());
}

TEST_F(MainFrameTest, ModelChoiceOffersOnlyTheModelsServed) {
    CSelectModelDlg dlg;
    dlg.OnInitDialog();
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
        CMainFrame frame(env.moduleDir());
        ASSERT_EQ(frame.OnCreate(), 0);
        frame.ActivateFrame();
        frame.OnCommand(ID_VIEW_DEVICE_TOOLBAR);
        frame.OnCommand(ID_VIEW_CONFIG_TOOLBAR);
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
    frame.OnCommand(ID_CMD_FIND);
    EXPECT_FALSE(frame.StartCommand(CC_PROGRAM, FALSE));
    EXPECT_FALSE(frame.StartCommand(CC_PROGRAM, TRUE));
    EXPECT_EQ(frame.Runner().CurrentCode(), -1);

    while (!frame.OnExitTimer(10)) QApplication::processEvents();
    EXPECT_TRUE(frame.Closed());
    EXPECT_FALSE(frame.isVisible());
    EXPECT_EQ(Calls("FindTVK"), 0);
    EXPECT_EQ(Calls("Program"), 0);
    // The read-back at the close.
    EXPECT_EQ(Calls("GetSelectDevice"), 1);
}

TEST_F(MainFrameTest, FrameHasAFixedSizeThatKeepsEveryToolbarButtonInView) {
    CMainFrame frame(env.moduleDir());
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.ActivateFrame();
    frame.ApplySettingsToControls();
    while (!frame.Runner().WaitForEnd(10)) QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_FALSE(frame.windowFlags() & Qt::WindowMaximizeButtonHint);
    const QSize size = frame.size();
    EXPECT_EQ(size.width(), 566);
    EXPECT_EQ(frame.minimumSize(), frame.maximumSize());
    for (QSize asked : {QSize(400, size.height()), QSize(900, size.height()), QSize(566, 300), QSize(1200, 1000)}) {
        frame.resize(asked);
        QApplication::processEvents();
        EXPECT_EQ(frame.size(), size) << asked.width() << "x" << asked.height();
    }
    // Stop and Exit, the rightmost buttons of their bars, are shown whole.
    for (UINT id : std::initializer_list<UINT>{ID_CMD_STOP, ID_APP_EXIT}) {
        QWidget* button = nullptr;
        for (UINT bar : {ID_VIEW_DATA_TOOLBAR, ID_VIEW_CONFIG_TOOLBAR})
            for (QToolButton* b : frame.ToolBar(bar)->findChildren<QToolButton*>())
                if (b->defaultAction() == frame.Action(id) && dynamic_cast<CFunnyToolButton*>(b)) button = b;
        ASSERT_NE(button, nullptr) << id;
        EXPECT_TRUE(button->isVisible()) << id;
        const QRect onFrame(button->mapTo(&frame, QPoint(0, 0)), button->size());
        EXPECT_TRUE(frame.rect().contains(onFrame)) << id;
    }
    frame.OnClose();
    while (!frame.OnExitTimer(10)) QApplication::processEvents();
}

TEST_F(MainFrameTest, SettingsOfTheWrongSizeAreSaidInTheLog) {
    using host_settings::kRegistryKey;
    using host_settings::SectionKey;
    ASSERT_TRUE(platform::Registry().SetBinary(SectionKey(kRegistryKey, "Tarvel-K", "Tarvel-K", "Config"), "",
                                               platform::RegBinary(100, 0x11)));
    ASSERT_TRUE(platform::Registry().SetValue(SectionKey(kRegistryKey, "Tarvel", "Tarvel", "Main"), "",
                                              platform::RegValue(std::string("text"))));
    CMainFrame frame(env.moduleDir());
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.LoadSettings();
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
        EXPECT_EQ(desktop.boxes, std::vector<std::string>{"Tarvel|" + text});
    }
    platform::Registry::SetPathOverride(env.registryPath());
}

// Ctrl + Download Data: the worker asks for the key state at the moment it
// tests it, and the frame answers with the desktop's on its own thread.
TEST_F(MainFrameTest, TheWorkerSeesTheCtrlKeyAsItIsWhenItAsks) {
    platform::qt::BindThread();  // as the program's start binds its GUI thread
    CMainFrame frame(env.moduleDir());
    ASSERT_EQ(frame.OnCreate(), 0);
    frame.ActivateFrame();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    QWindow* window = frame.windowHandle();
    ASSERT_NE(window, nullptr);
    auto askFromWorker = [&] {
        auto asked = std::async(std::launch::async, [&] { return frame.IsCtrlDown(); });
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return asked.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, 5000));
        return asked.get();
    };
    QTest::keyPress(window, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_TRUE(askFromWorker());
    QTest::keyRelease(window, Qt::Key_Control, Qt::NoModifier);
    EXPECT_FALSE(askFromWorker());
}

}  // namespace
