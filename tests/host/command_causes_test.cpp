// The program with all five control modules and simulated units of every
// model, driven as an operator drives it: a command that answers FALSE says
// why in the log first, on every model where it can fail that way.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTest>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/core/control_base.h"
#include "host/command_runner.h"
#include "host/host_settings.h"
#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "host/tarvel_app.h"
#include "tests/host/all_models_fixture.h"
#include "tests/host/modal_answers.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

using Strings = std::vector<std::string>;
using tvtest::kEventWaitMs;

struct ModelRow {
    const char* name;
    int32_t code;
    int radio;
    bool refusesTextFile;  // its file download takes no file of hexadecimal text
};

class CommandCausesTest : public tvtest::AllModelsTest {
protected:
    void SetUp() override {
        AllModelsTest::SetUp();
        if (HasFatalFailure()) return;
        // Both networked models' units answer, each on loopback addresses of its own.
        const struct {
            const char* profile;
            const char* section;
            const char* token;
            const char* ip1;
            const char* ip2;
        } nets[] = {{"Tarvel-K", "TVKNet", nullptr, "127.0.0.1", "127.0.0.2"},
                    {"Tarvel-N", "TVNNet", "TV-NU", "127.0.0.3", "127.0.0.4"}};
        for (const auto& n : nets) {
            int ports[2] = {};
            for (int i = 0; i < 2; ++i) {
                std::vector<std::string> args{"--address", i == 0 ? n.ip1 : n.ip2};
                if (n.token) args.insert(args.end(), {"--token", n.token});
                units_.push_back(std::make_unique<tvtest::SimUnit>(TARVEL_BIN_DIR "/tvk_sim", args));
                ASSERT_TRUE(units_.back()->started());
                ports[i] = units_.back()->port();
            }
            CSettingsRecord seed;
            seed.SetDefaults(n.profile, "Config");
            seed.SetDefaults(n.profile, n.section);
            seed.Config.UnitNumber = -1;
            host_settings::SetField(seed.Net.Unit[0].IPAddress, n.ip1);
            seed.Net.Unit[0].Port = ports[0];
            host_settings::SetField(seed.Net.Unit[1].IPAddress, n.ip2);
            seed.Net.Unit[1].Port = ports[1];
            ASSERT_TRUE(seed.SaveSection(host_settings::kRegistryKey, n.profile, n.profile, "Config"));
            ASSERT_TRUE(seed.SaveSection(host_settings::kRegistryKey, n.profile, n.profile, n.section));
        }
        // Tarvel-Z shown at the start, "Buffer Clear" ticked in Select Tarvel.
        CSettingsRecord main;
        main.Main = {MODEL_TVZ, 0, 1};
        ASSERT_TRUE(main.SaveSection(host_settings::kRegistryKey, "Tarvel", "Tarvel", "Main"));
    }

    // No message box shown, and every question met its planned answer.
    void ExpectNoBoxesAndAllAnswered(const tvtest::ModalAnswers& op) {
        EXPECT_EQ(boxes.boxes, Strings{});
        EXPECT_TRUE(op.AllAnswered());
        EXPECT_EQ(op.Unexpected(), Strings{});
    }

    // Option > Select Tarvel, the model of `row`, its search and what it queues run.
    void Show(tvtest::ModalAnswers& op, CMainFrame& frame, const ModelRow& row) {
        ChooseModel(op, frame, row.radio, row.name);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Idle(frame)) << tvtest::PaneText(frame);
        ASSERT_EQ(frame.Facade().GetModelCode(), row.code);
        ASSERT_EQ(frame.Facade().GetDeviceCount(), 2) << tvtest::PaneText(frame);
    }

    // `says` in this order in `ran`.
    static void ExpectInOrder(const std::string& ran, const Strings& says) {
        size_t at = 0;
        for (const std::string& said : says) {
            at = ran.find(said, at);
            EXPECT_NE(at, std::string::npos) << said << " in\n" << ran;
            if (at == std::string::npos) return;
        }
    }

    static constexpr ModelRow kModels[] = {
        {"Tarvel-K", MODEL_TVK, CSelectModelDlg::kTVK, true}, {"Tarvel-N", MODEL_TVN, CSelectModelDlg::kTVN, true},
        {"Tarvel-W", MODEL_TVW, CSelectModelDlg::kTVW, true}, {"Tarvel-Z", MODEL_TVZ, CSelectModelDlg::kTVZ, true},
        // Sends any file it is given.
        {"Tarvel-P", MODEL_TVP, CSelectModelDlg::kTVP, false},
    };
    std::vector<std::unique_ptr<tvtest::SimUnit>> units_;
};

// Download Data given with the model's key rule held (the Down button
// clicked with Ctrl held: Ctrl and the left mouse button) opens the file
// chooser: cancelled, or a file of hexadecimal text chosen, the log says so
// before the Fail line.
TEST_F(CommandCausesTest, DownloadOfAChosenFileSaysWhyNothingWasSent) {
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Idle(frame)) << tvtest::PaneText(frame);
    const std::string hex = env.Path("data.hex");
    tvtest::WriteFile(hex, ":0400000001020304F2\n:00000001FF\n");

    for (const ModelRow& row : kModels) {
        SCOPED_TRACE(row.name);
        Show(op, frame, row);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Ended(RunEnabled(frame, ID_CMD_UPLOAD_LIBRARY), CC_UPLOAD_LIBRARY)) << tvtest::PaneText(frame);
        ASSERT_TRUE(Idle(frame));
        const struct {
            const char* what;
            std::optional<std::string> chosen;
            std::string says;
        } cases[] = {
            {"chooser cancelled", std::nullopt, "Download File : no file was chosen."},
            {"hexadecimal text chosen", hex, "Download File : " + hex + " is hexadecimal text, not a binary file."},
        };
        for (const auto& c : cases) {
            if (c.chosen && !row.refusesTextFile) continue;
            SCOPED_TRACE(c.what);
            boxes.openFile = c.chosen;
            const std::string ran = ClickEnabled(frame, ID_CMD_DOWNLOAD_DATA, Qt::ControlModifier);
            boxes.openFile.reset();
            ExpectInOrder(ran, {CommandText(CC_DATA_DOWNLOAD, -1), c.says, CommandText(CC_DATA_DOWNLOAD, 0)});
            ASSERT_TRUE(Idle(frame));
        }
    }
    ExpectNoBoxesAndAllAnswered(op);
    Close(frame);
}

// Device > Device Check before Upload Library on the USB models: the units
// tell their device, and the log says there is no library to find it in.
TEST_F(CommandCausesTest, DeviceCheckWithoutALibrarySaysThereIsNone) {
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Idle(frame)) << tvtest::PaneText(frame);

    for (const ModelRow& row : kModels) {
        if (row.code == MODEL_TVK || row.code == MODEL_TVN) continue;  // greyed there without a library
        SCOPED_TRACE(row.name);
        Show(op, frame, row);
        if (HasFatalFailure()) return;
        const std::string ran = RunEnabled(frame, ID_CMD_DEVICE_CHECK);
        ExpectInOrder(ran, {CommandText(CC_READ_DEVICE, -1), kNoLibraryText, CommandText(CC_READ_DEVICE, 0)});
        for (const char* never : {"does not hold", "No device with", "Create buffer failed"})
            EXPECT_EQ(ran.find(never), std::string::npos) << ran;
        ASSERT_TRUE(Idle(frame));
    }
    ExpectNoBoxesAndAllAnswered(op);
    Close(frame);
}

// Every way Clear Buffer answers FALSE on every model has its line first: no
// library yet, and a clear stopped before the last byte (the run flag down).
TEST_F(CommandCausesTest, ClearBufferSaysWhyItFailed) {
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Idle(frame)) << tvtest::PaneText(frame);

    for (const ModelRow& row : kModels) {
        SCOPED_TRACE(row.name);
        const size_t mark = tvtest::PaneText(frame).size();
        Show(op, frame, row);
        if (HasFatalFailure()) return;
        // "Buffer Clear" is ticked in Select Tarvel: a clear follows the search.
        ExpectInOrder(Since(frame, mark),
                      {CommandText(CC_CLEAR_BUFFER, -1), kNoLibraryText, CommandText(CC_CLEAR_BUFFER, 0)});

        ASSERT_TRUE(Ended(RunEnabled(frame, ID_CMD_UPLOAD_LIBRARY), CC_UPLOAD_LIBRARY)) << tvtest::PaneText(frame);
        ASSERT_TRUE(Idle(frame));
        const size_t stopped = tvtest::PaneText(frame).size();
        frame.Facade().SetBreak(FALSE);
        EXPECT_FALSE(frame.Facade().ClearBuffer());
        QApplication::processEvents();
        EXPECT_NE(Since(frame, stopped).find(kClearStoppedText), std::string::npos) << Since(frame, stopped);
    }
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

}  // namespace
