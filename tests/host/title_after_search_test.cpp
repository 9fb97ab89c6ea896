// The program with all five control modules, simulated units of every model
// but Tarvel-K: after each way a search runs (at the start, from the menu, from
// Select Tarvel, on a unit plugged in or out, after the unit target changed),
// the title shows the firmware version of the shown model's own units, or
// none while they have not told it, and never another model's.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTest>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/command_runner.h"
#include "host/host_models.h"
#include "host/host_settings.h"
#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "host/tarvel_app.h"
#include "platform/message.h"
#include "tests/host/all_models_fixture.h"
#include "tests/host/modal_answers.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

using Strings = std::vector<std::string>;
using tvtest::kServingWaitMs;

class TitleAfterSearchTest : public tvtest::AllModelsTest {
protected:
    // The Tarvel-N units answer on 127.0.0.3 and 127.0.0.4.
    void SeedTarvelN(int port1, int port2) {
        CSettingsRecord seed;
        seed.SetDefaults("Tarvel-N", "Config");
        seed.SetDefaults("Tarvel-N", "TVNNet");
        seed.Config.UnitNumber = -1;
        host_settings::SetField(seed.Net.Unit[0].IPAddress, "127.0.0.3");
        seed.Net.Unit[0].Port = port1;
        host_settings::SetField(seed.Net.Unit[1].IPAddress, "127.0.0.4");
        seed.Net.Unit[1].Port = port2;
        ASSERT_TRUE(seed.SaveSection(host_settings::kRegistryKey, "Tarvel-N", "Tarvel-N", "Config"));
        ASSERT_TRUE(seed.SaveSection(host_settings::kRegistryKey, "Tarvel-N", "Tarvel-N", "TVNNet"));
    }

    // Settled after a search of any model (a networked one queues no clear).
    static bool Idle(CMainFrame& frame) {
        const bool idle = QTest::qWaitFor(
            [&] {
                QApplication::processEvents();
                return frame.Runner().WaitForEnd(0) && !frame.Runner().HasPending();
            },
            kServingWaitMs);
        QApplication::processEvents();
        return idle;
    }

    // Waits until the pane shows `line` after `mark` and the program is idle.
    static bool SearchedThenIdle(CMainFrame& frame, size_t mark, const std::string& line) {
        return QTest::qWaitFor(
                   [&] {
                       QApplication::processEvents();
                       return Since(frame, mark).find(line) != std::string::npos;
                   },
                   kServingWaitMs) &&
               Idle(frame) && (IsNetworked(frame.Facade().GetModelCode()) || Settled(frame));
    }

    static bool IsNetworked(int32_t code) { return code == MODEL_TVN || code == MODEL_TVK; }
    static std::string Title(CMainFrame& frame) { return frame.windowTitle().toStdString(); }
};

TEST_F(TitleAfterSearchTest, TheTitleShowsTheShownModelsOwnUnitsFirmware) {
    tvtest::SimUnit n1(TARVEL_BIN_DIR "/tvk_sim", {"--address", "127.0.0.3", "--token", "TV-NU"});
    tvtest::SimUnit n2(TARVEL_BIN_DIR "/tvk_sim", {"--address", "127.0.0.4", "--token", "TV-NU"});
    ASSERT_TRUE(n1.started() && n2.started());
    SeedTarvelN(n1.port(), n2.port());
    if (HasFatalFailure()) return;
    // Automatic model choice; no USB unit is plugged in at the start.
    SeedMain(MODEL_TVZ, 1);
    if (HasFatalFailure()) return;
    for (int unit = 0; unit < 6; ++unit) ASSERT_TRUE(Sim("remove " + std::to_string(unit)));

    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Idle(frame)) << tvtest::PaneText(frame);

    auto plug = [&](const char* how, int unit) { ASSERT_TRUE(Sim(std::string(how) + " " + std::to_string(unit))); };
    const struct {
        const char* what;
        std::function<void()> act;  // empty: the search at the start
        std::string found;          // the line that ends the step
        int32_t model;              // the model shown after it
        const char* firmware;       // its units' version text, "" none told yet
    } steps[] = {
        {"start, automatic choice", nullptr, "Find Tarvel-N[1] OK.", MODEL_TVN, "TVN-1007-22A"},
        {"a Tarvel-W unit plugged in", [&] { plug("plug", kTarvelW.first); }, "Find Tarvel-W[0] OK.", MODEL_TVW, ""},
        // Not a search: a frame the units answer, whatever its result.
        {"the Tarvel-W unit answered Device Check", [&] { RunEnabled(frame, ID_CMD_DEVICE_CHECK); },
         CommandText(CC_READ_DEVICE, -1), MODEL_TVW, "TVW-1110-18A"},
        {"menu search", [&] { frame.Action(ID_CMD_FIND)->trigger(); }, "Find Tarvel-W[0] OK.", MODEL_TVW,
         "TVW-1110-18A"},
        {"the Tarvel-W unit pulled", [&] { plug("remove", kTarvelW.first); }, "Find Tarvel-N[1] OK.", MODEL_TVN,
         "TVN-1007-22A"},
        {"the Tarvel-W unit plugged in again", [&] { plug("plug", kTarvelW.first); }, "Find Tarvel-W[0] OK.",
         MODEL_TVW, "TVW-1110-18A"},
        {"a Tarvel-Z unit plugged in", [&] { plug("plug", kTarvelZ.first); }, "Find Tarvel-Z[0] OK.", MODEL_TVZ, ""},
        {"the unit target changed", [&] {
             ::SendMessage(frame.MessageWindow(), UM_DEVICE_CHANGE, 0, 0);
         }, "Find Tarvel-Z[0] OK.", MODEL_TVZ, ""},
        {"Tarvel-N chosen in Select Tarvel", [&] { ChooseModel(op, frame, CSelectModelDlg::kTVN, "Tarvel-N"); },
         "Find Tarvel-N[1] OK.", MODEL_TVN, "TVN-1007-22A"},
        {"Tarvel-W chosen in Select Tarvel", [&] { ChooseModel(op, frame, kTarvelW.radio, kTarvelW.name); },
         "Find Tarvel-W[0] OK.", MODEL_TVW, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const size_t mark = step.act ? tvtest::PaneText(frame).size() : 0;
        if (step.act) step.act();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(SearchedThenIdle(frame, mark, step.found)) << Since(frame, mark);
        ASSERT_EQ(frame.Facade().GetModelCode(), step.model) << Since(frame, mark);
        const HostModel* model = HostModelOf(step.model);
        ASSERT_NE(model, nullptr);
        const std::string title = Title(frame);
        EXPECT_EQ(title.rfind(std::string(model->modelName) + " GUI(", 0), 0u) << title;
        const std::string version = " - FW Version : ";
        if (*step.firmware)
            EXPECT_EQ(title.substr(title.size() - std::min(title.size(), version.size() + std::strlen(step.firmware))),
                      version + step.firmware)
                << title;
        else
            EXPECT_EQ(title.find(version), std::string::npos) << title;
    }
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

}  // namespace
