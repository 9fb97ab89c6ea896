// The program with all five control modules beside it, as the run command
// starts it, and the simulated units of the three USB models on one socket: a
// unit unplugged and plugged in again, idle and while Program runs, is logged
// once and searched for once, by its own model.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/command_runner.h"
#include "host/host_models.h"
#include "host/host_settings.h"
#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "host/tarvel_app.h"
#include "platform/module.h"
#include "platform/usb.h"
#include "tests/host/modal_answers.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/host/usb_serving_fixture.h"
#include "tests/support/box_recorder.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

using Strings = std::vector<std::string>;
using tvtest::CountOf;
using tvtest::kServingWaitMs;

class UsbHotplugModelsTest : public tvtest::ServingSteps {
protected:
    void SetUp() override {
        // Units 0 and 1 Tarvel-W, 2 and 3 Tarvel-Z, 4 and 5 Tarvel-P, each
        // pair numbered 0 and 1, as the run command has them.
        sim_ = std::make_unique<tvtest::SimUnit>(
            TARVEL_BIN_DIR "/tvusb_sim",
            std::vector<std::string>{"--socket", socket_, "--units", "6", "--model", "w", "--model", "2=z",
                                     "--model", "3=z", "--model", "4=p", "--model", "5=p", "--digit", "0=0",
                                     "--digit", "1=1", "--digit", "2=0", "--digit", "3=1", "--digit", "4=0",
                                     "--digit", "5=1"},
            tvtest::SimUnit::ExactArgs{});
        ASSERT_EQ(sim_->listening(), socket_);
        platform::usb::SetBackend(platform::usb::MakeSocketBackend(socket_));
        for (const HostModel* m : {&TarvelZModel(), &TarvelWModel(), &TarvelPModel(), &TarvelNModel(), &TarvelKModel()})
            std::filesystem::copy_file(platform::JoinPath(TARVEL_BIN_DIR, m->moduleFile),
                                       platform::JoinPath(env.moduleDir(), m->moduleFile));
        for (const char* chip : {"qlxmaster_tvw.bix", "qlxmaster_tvz.bix", "qlxmaster_tvp.bix"})
            tvtest::WriteFile(platform::JoinPath(env.moduleDir(), chip), std::string(512, '\0'));
        // The networked models' units on loopback addresses, never searched.
        for (const auto& [profile, section] : {std::pair{"Tarvel-K", "TVKNet"}, std::pair{"Tarvel-N", "TVNNet"}}) {
            CSettingsRecord seed;
            seed.SetDefaults(profile, "Config");
            seed.SetDefaults(profile, section);
            host_settings::SetField(seed.Net.Unit[0].IPAddress, "127.0.0.1");
            host_settings::SetField(seed.Net.Unit[1].IPAddress, "127.0.0.2");
            ASSERT_TRUE(seed.SaveSection(host_settings::kRegistryKey, profile, profile, "Config"));
            ASSERT_TRUE(seed.SaveSection(host_settings::kRegistryKey, profile, profile, section));
        }
        SeedMain(MODEL_TVZ, 0);
    }
    void TearDown() override { platform::usb::SetBackend(nullptr); }

    bool Sim(const std::string& line) { return sim_->Send(line); }

    std::string socket_ = env.Path("usb.sock");
    std::unique_ptr<tvtest::SimUnit> sim_;
    tvtest::BoxRecorder boxes;
};

struct ModelRow {
    int radio;  // 0: the model the program starts on
    const char* name;
    int32_t code;
    int first, second;  // the simulated units of the model
};

TEST_F(UsbHotplugModelsTest, EachUnitMovedIsLoggedAndSearchedOnceByItsOwnModel) {
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_EQ(frame.PresentModels(), (std::vector<int32_t>{MODEL_TVZ, MODEL_TVW, MODEL_TVP, MODEL_TVN, MODEL_TVK}));
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);

    const ModelRow rows[] = {
        {0, "Tarvel-Z", MODEL_TVZ, 2, 3},
        {CSelectModelDlg::kTVW, "Tarvel-W", MODEL_TVW, 0, 1},
        {CSelectModelDlg::kTVP, "Tarvel-P", MODEL_TVP, 4, 5},
    };
    for (const ModelRow& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.radio) {
            ChooseModel(op, frame, row.radio, row.name);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
        }
        ASSERT_EQ(frame.Facade().GetModelCode(), row.code);
        ASSERT_EQ(frame.Facade().GetDeviceCount(), 2) << tvtest::PaneText(frame);
        const std::string first = std::to_string(row.first), second = std::to_string(row.second);
        const std::string search = std::string("Find ") + row.name + " ...";
        const std::string unit1 = std::string("Find ") + row.name + "[1] OK.";

        struct Step {
            const char* what;
            bool duringProgram;
            const char* line;   // to the simulated units
            const char* event;  // in the log file
            LONG units;         // open after the search
        };
        const Step steps[] = {
            {"idle removal", false, "remove ", "Device remove complete.", 1},
            {"idle arrival", false, "plug ", "Device arrival.", 2},
            {"removal during Program", true, "remove ", "Device remove complete.", 1},
            {"arrival during Program", true, "plug ", "Device arrival.", 2},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            const size_t paneMark = tvtest::PaneText(frame).size();
            const size_t logMark = LogFile(frame).size();
            if (step.duringProgram) {
                // The open units stay busy until the unit moves or Stop.
                for (int i = 0; i < step.units; ++i)
                    ASSERT_TRUE(Sim("fault " + std::to_string(i == 0 ? row.first : row.second) + " busy-forever"));
                ASSERT_TRUE(frame.StartCommand(CC_PROGRAM, FALSE));
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] { return Since(frame, paneMark).find(CommandText(CC_PROGRAM, -1)) != std::string::npos; },
                    kServingWaitMs))
                    << Since(frame, paneMark);
            }
            ASSERT_TRUE(Sim(step.line + second));
            if (step.duringProgram && step.units == 2) {
                // The units that were open keep the command going.
                QTest::qWait(200);
                EXPECT_EQ(frame.Runner().CurrentCode(), CC_PROGRAM);
                frame.Action(ID_CMD_STOP)->trigger();
            }
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    QApplication::processEvents();
                    return LogFile(frame).find(step.event, logMark) != std::string::npos &&
                           Since(frame, paneMark).find(search) != std::string::npos;
                },
                kServingWaitMs))
                << Since(frame, paneMark) << LogFile(frame).substr(logMark);
            ASSERT_TRUE(Settled(frame)) << Since(frame, paneMark);
            // A second report of the same unit would come at once.
            QTest::qWait(300);
            ASSERT_TRUE(Settled(frame)) << Since(frame, paneMark);

            const std::string log = LogFile(frame).substr(logMark);
            const std::string ran = Since(frame, paneMark);
            EXPECT_EQ(CountOf(log, step.event), 1u) << log;
            EXPECT_EQ(CountOf(log, "Device arrival.") + CountOf(log, "Device remove complete."), 1u) << log;
            EXPECT_EQ(CountOf(ran, "Find Tarvel"), CountOf(ran, search) + CountOf(ran, std::string("Find ") + row.name + "["))
                << ran;
            EXPECT_EQ(CountOf(ran, search), 1u) << ran;
            EXPECT_EQ(CountOf(ran, unit1), step.units == 2 ? 1u : 0u) << ran;
            EXPECT_EQ(frame.Facade().GetModelCode(), row.code);
            EXPECT_EQ(frame.Facade().GetDeviceCount(), step.units);
            if (step.duringProgram) {
                EXPECT_NE(ran.find(CommandText(CC_PROGRAM, 0)), std::string::npos) << ran;
                EXPECT_LT(ran.find(CommandText(CC_PROGRAM, 0)), ran.find(search)) << ran;
                for (const std::string& unit : {first, second}) ASSERT_TRUE(Sim("fault " + unit + " busy-forever off"));
            }
        }
    }
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

// A unit pulled while Program drives it: the exchange fails and its error box
// is up while the operator reads it. The removal is in the log already then
// (the window thread never waits for the command), and the one search comes
// after the command has ended.
TEST_F(UsbHotplugModelsTest, UnitPulledDuringProgramIsLoggedWhileItsErrorBoxIsUp) {
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);

    const ModelRow rows[] = {
        {CSelectModelDlg::kTVW, "Tarvel-W", MODEL_TVW, 0, 1},
        {CSelectModelDlg::kTVP, "Tarvel-P", MODEL_TVP, 4, 5},
    };
    for (const ModelRow& row : rows) {
        SCOPED_TRACE(row.name);
        ChooseModel(op, frame, row.radio, row.name);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
        ASSERT_EQ(frame.Facade().GetModelCode(), row.code);
        ASSERT_EQ(frame.Facade().GetDeviceCount(), 2) << tvtest::PaneText(frame);
        const std::string first = std::to_string(row.first), second = std::to_string(row.second);
        const std::string search = std::string("Find ") + row.name + " ...";
        const size_t paneMark = tvtest::PaneText(frame).size();
        const size_t logMark = LogFile(frame).size();

        std::vector<std::string> seen;  // each error box, and whether the removal was logged while it was up
        boxes.onBox = [&](const std::string& box) {
            const bool logged = QTest::qWaitFor(
                [&] {
                    QApplication::processEvents();
                    return LogFile(frame).find("Device remove complete.", logMark) != std::string::npos;
                },
                3000);
            seen.push_back(box + (logged ? " (removal logged)" : " (removal not logged)"));
        };
        for (const std::string& unit : {first, second}) ASSERT_TRUE(Sim("fault " + unit + " busy-forever"));
        ASSERT_TRUE(frame.StartCommand(CC_PROGRAM, FALSE));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return Since(frame, paneMark).find(CommandText(CC_PROGRAM, -1)) != std::string::npos; },
            kServingWaitMs))
            << Since(frame, paneMark);
        ASSERT_TRUE(Sim("remove " + second));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QApplication::processEvents();
                return !seen.empty() && Since(frame, paneMark).find(search) != std::string::npos;
            },
            kServingWaitMs))
            << Since(frame, paneMark) << LogFile(frame).substr(logMark);
        ASSERT_TRUE(Settled(frame)) << Since(frame, paneMark);
        boxes.onBox = nullptr;

        const std::string log = LogFile(frame).substr(logMark);
        const std::string ran = Since(frame, paneMark);
        ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
        EXPECT_NE(seen[0].find(" (removal logged)"), std::string::npos) << seen[0];
        EXPECT_EQ(CountOf(log, "Device remove complete."), 1u) << log;
        EXPECT_LT(log.find("Device remove complete."), log.find("Program Fail.")) << log;
        EXPECT_EQ(CountOf(ran, search), 1u) << ran;
        EXPECT_LT(ran.find(CommandText(CC_PROGRAM, 0)), ran.find(search)) << ran;
        EXPECT_EQ(frame.Facade().GetDeviceCount(), 1);
        ASSERT_TRUE(Sim("fault " + first + " busy-forever off"));
    }
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

}  // namespace
