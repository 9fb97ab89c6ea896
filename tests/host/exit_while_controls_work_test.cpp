// The program with all five control modules beside it, closed while a control
// is still at work on the window thread: inside the pause of the Tarvel-Z
// break, and while the break waits on silent units. The exit ends, in
// bounded time, and lets no control go while one of its members runs.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/command_runner.h"
#include "host/gang_lamps.h"
#include "host/main_frame.h"
#include "host/tarvel_app.h"
#include "tests/host/all_models_fixture.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/support/watchdog.h"

namespace {

using Strings = std::vector<std::string>;
using tvtest::kEventWaitMs;

using tvtest::Watchdog;

class ExitWhileControlsWorkTest : public tvtest::AllModelsTest {
protected:
    // The program on `row`'s model, its two units found, Program running on
    // both, which stay busy until the break.
    std::unique_ptr<CTarvelApp> StartProgram(const tvtest::SimUnits& row) {
        SeedMain(row.code, 0);
        auto app = std::make_unique<CTarvelApp>(env.moduleDir());
        EXPECT_TRUE(app->InitInstance());
        CMainFrame& frame = *app->MainFrame();
        EXPECT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
        EXPECT_EQ(frame.Facade().GetModelCode(), row.code);
        EXPECT_EQ(frame.Facade().GetDeviceCount(), 2) << tvtest::PaneText(frame);
        for (int unit : {row.first, row.second}) EXPECT_TRUE(Sim("fault " + std::to_string(unit) + " busy-forever"));
        frame.Action(ID_CMD_PROGRAM)->trigger();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return frame.Form()->GangPanel()->SiteLamp(kUnit2Panel, 1) == LampState::Run; }, kEventWaitMs))
            << tvtest::PaneText(frame);
        return app;
    }

    // The log file's lines from the last Program on, in order.
    static void ExpectStoppedThenExited(const std::string& file) {
        const size_t program = file.rfind(CommandText(CC_PROGRAM, -1));
        ASSERT_NE(program, std::string::npos) << file;
        const size_t stop = file.find("Stop the process and USB.", program);
        const size_t failed = file.find(CommandText(CC_PROGRAM, 0), program);
        const size_t exit = file.find("Exit.", program);
        EXPECT_NE(stop, std::string::npos) << file;
        EXPECT_NE(failed, std::string::npos) << file;
        ASSERT_NE(exit, std::string::npos) << file;
        EXPECT_LT(stop, exit) << file;
        EXPECT_LT(failed, exit) << file;
    }
};

// Stop a Tarvel-Z Program, then File > Exit 0.4 s later, inside the break's
// pause, which serves the window's messages: the program closes only once
// the break has returned, and then within a tick.
TEST_F(ExitWhileControlsWorkTest, ExitDuringTheTarvelZBreakPauseWaitsForTheBreak) {
    auto app = StartProgram(kTarvelZ);
    if (HasFatalFailure()) return;
    CMainFrame& frame = *app->MainFrame();
    const std::string logPath = frame.Log().LogFilePath(frame.Log().Now());

    Watchdog watchdog(2 * kEventWaitMs, "the exit during the Tarvel-Z break pause");
    bool exitAsked = false;
    QTimer::singleShot(400, &frame, [&] {
        exitAsked = true;
        frame.Action(ID_APP_EXIT)->trigger();
    });
    frame.Action(ID_CMD_STOP)->trigger();
    // The break has returned: it served the exit in its pause, and the
    // frame with its controls is still there.
    EXPECT_TRUE(exitAsked);
    EXPECT_FALSE(frame.Closed());
    ASSERT_NE(frame.Facade().m_TVZ.control(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return frame.Closed(); }, kEventWaitMs)) << tvtest::PaneText(frame);
    app.reset();
    ExpectStoppedThenExited(tvtest::ReadFile(logPath));
    for (int unit : {kTarvelZ.first, kTarvelZ.second})
        EXPECT_TRUE(Sim("fault " + std::to_string(unit) + " busy-forever off"));
}

// Stop a Program whose units went silent: the break, sent from a thread of
// the unit list, waits on the silent units and shows no box (its failures
// are lines). File > Exit right after the Stop closes the program while the
// break thread still waits on a unit or reports to the window: the unit
// list's teardown stops that thread and answers its report, and the exit
// ends.
TEST_F(ExitWhileControlsWorkTest, ExitWhileTheBreakWaitsOnSilentUnitsEnds) {
    for (const tvtest::SimUnits& row : {kTarvelW, kTarvelP}) {
        SCOPED_TRACE(row.name);
        auto app = StartProgram(row);
        if (HasFatalFailure()) return;
        CMainFrame& frame = *app->MainFrame();
        const std::string logPath = frame.Log().LogFilePath(frame.Log().Now());
        boxes.boxes.clear();

        Watchdog watchdog(3 * kEventWaitMs, "the exit while the break waits on silent units");
        for (int unit : {row.first, row.second}) ASSERT_TRUE(Sim("fault " + std::to_string(unit) + " no-reply"));
        frame.Action(ID_CMD_STOP)->trigger();
        frame.Action(ID_APP_EXIT)->trigger();
        EXPECT_TRUE(QTest::qWaitFor([&] { return frame.Closed(); }, 2 * kEventWaitMs)) << tvtest::PaneText(frame);
        EXPECT_TRUE(boxes.boxes.empty()) << ::testing::PrintToString(boxes.boxes);
        app.reset();
        ExpectStoppedThenExited(tvtest::ReadFile(logPath));
        for (int unit : {row.first, row.second}) {
            EXPECT_TRUE(Sim("fault " + std::to_string(unit) + " no-reply off"));
            EXPECT_TRUE(Sim("fault " + std::to_string(unit) + " busy-forever off"));
        }
    }
}

}  // namespace
