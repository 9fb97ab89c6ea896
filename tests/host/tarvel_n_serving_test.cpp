// The program serving the Tarvel-N control: its module beside the program is
// created at start, the model choice and the about box show it, the search
// across models settles on Tarvel-N units, and its unit addresses come from
// and go back to the "TVNNet" settings.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QRadioButton>
#include <filesystem>
#include <string>
#include <vector>

#include "host/about_dlg.h"
#include "host/form_view.h"
#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "host/tarvel_app.h"
#include "platform/desktop.h"
#include "platform/module.h"
#include "tests/support/sim_unit.h"
#include "tests/support/box_recorder.h"
#include "tests/support/test_env.h"

namespace {

using Strings = std::vector<std::string>;
using host_settings::kRegistryKey;
using host_settings::SetField;

constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";

class TarvelNServingTest : public tvtest::IsolatedTest {
protected:
    void AddModule(const HostModel& model) {
        std::filesystem::copy_file(platform::JoinPath(TARVEL_BIN_DIR, model.moduleFile),
                                   platform::JoinPath(env.moduleDir(), model.moduleFile));
    }

    // The network record of a model: both units on loopback addresses.
    static void SeedUnits(const char* profile, const char* section, const char* ip1, int port1, const char* ip2,
                          int port2) {
        CSettingsRecord seed;
        seed.SetDefaults(profile, "Config");
        seed.SetDefaults(profile, section);
        seed.Config.UnitNumber = -1;  // both units
        SetField(seed.Net.Unit[0].IPAddress, ip1);
        seed.Net.Unit[0].Port = port1;
        SetField(seed.Net.Unit[1].IPAddress, ip2);
        seed.Net.Unit[1].Port = port2;
        ASSERT_TRUE(seed.SaveSection(kRegistryKey, profile, profile, "Config"));
        ASSERT_TRUE(seed.SaveSection(kRegistryKey, profile, profile, section));
    }

    static std::string PaneText(CMainFrame& frame) { return frame.Form()->LogPane()->toPlainText().toStdString(); }

    static void WaitIdle(CMainFrame& frame) {
        while (!frame.Runner().WaitForEnd(10)) QApplication::processEvents();
        QApplication::processEvents();
    }

    tvtest::BoxRecorder boxes;
};

// Tarvel-K was the model and the host chooses: the search tries the models in
// order and settles on the first with units, Tarvel-N, before Tarvel-K is asked.
TEST_F(TarvelNServingTest, AutomaticChoiceSettlesOnTarvelNUnitsAndKeepsTheirAddresses) {
    tvtest::SimUnit unit1(kSim, {"--address", "127.0.0.3", "--token", "TV-NU"});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.4", "--token", "TV-NU"});
    ASSERT_TRUE(unit1.started() && unit2.started());
    AddModule(TarvelNModel());
    AddModule(TarvelKModel());
    SeedUnits("Tarvel-N", "TVNNet", "127.0.0.3", unit1.port(), "127.0.0.4", unit2.port());
    // Nothing listens there: a search of Tarvel-K would find no unit.
    SeedUnits("Tarvel-K", "TVKNet", "127.0.0.5", unit1.port(), "127.0.0.6", unit2.port());
    CSettingsRecord main;
    main.Main = {MODEL_TVK, 1, 0};
    ASSERT_TRUE(main.SaveSection(kRegistryKey, "Tarvel", "Tarvel", "Main"));

    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    EXPECT_EQ(frame.PresentModels(), (std::vector<int32_t>{MODEL_TVN, MODEL_TVK}));
    EXPECT_TRUE(frame.Facade().m_TVN.IsCreated());
    {
        CSelectModelDlg dlg;
        dlg.OnInitDialog();
        OfferPresentModels(dlg, frame.PresentModels());
        EXPECT_TRUE(dlg.RadioButton(CSelectModelDlg::kTVN)->isEnabled());
        EXPECT_EQ(dlg.RadioButton(CSelectModelDlg::kTVN)->text().toStdString(), "Tarvel-N");
    }
    {
        // The module's own version block.
        CAboutDlg about(env.moduleDir());
        about.show();
        ASSERT_NE(about.Label(872), nullptr);
        EXPECT_EQ(about.Label(872)->text().toStdString(), "Tarvel-N\t1.68");
    }
    WaitIdle(frame);

    const std::string pane = PaneText(frame);
    EXPECT_NE(pane.find("Find Tarvel ..."), std::string::npos) << pane;
    EXPECT_NE(pane.find("Find Tarvel-N[1] OK."), std::string::npos) << pane;
    EXPECT_NE(pane.find("Find Tarvel-N[2] OK."), std::string::npos) << pane;
    EXPECT_EQ(pane.find("Tarvel-K"), std::string::npos) << pane;
    EXPECT_EQ(frame.Facade().GetModelCode(), MODEL_TVN);
    EXPECT_EQ(frame.Facade().GetDeviceCount(), 2);
    for (const tvtest::SimUnit* unit : {&unit1, &unit2}) {
        bool authorised = false;
        for (const std::string& f : unit->ReceivedFrames())
            authorised = authorised || f == "00040TV-NU&COM:AUTH_REQUEST&PASSWORD:1A2B3C4D";
        EXPECT_TRUE(authorised);
    }
    EXPECT_EQ(frame.windowTitle().toStdString().rfind("Tarvel-N GUI(", 0), 0u) << frame.windowTitle().toStdString();

    // The found units serve the model's commands.
    ASSERT_TRUE(frame.StartCommand(CC_UPLOAD_LIBRARY, FALSE));
    WaitIdle(frame);
    EXPECT_NE(PaneText(frame).find(CommandText(CC_UPLOAD_LIBRARY, 1)), std::string::npos) << PaneText(frame);
    EXPECT_TRUE(boxes.boxes.empty()) << ::testing::PrintToString(boxes.boxes);

    frame.OnClose();
    while (!frame.OnExitTimer(10)) QApplication::processEvents();

    CSettingsRecord back;
    ASSERT_TRUE(back.LoadSection(kRegistryKey, "Tarvel-N", "Tarvel-N", "TVNNet"));
    EXPECT_EQ(host_settings::FieldText(back.Net.Unit[0].IPAddress), "127.0.0.3");
    EXPECT_EQ(back.Net.Unit[0].Port, unit1.port());
    EXPECT_EQ(host_settings::FieldText(back.Net.Unit[1].IPAddress), "127.0.0.4");
    EXPECT_EQ(back.Net.Unit[1].Port, unit2.port());
    CSettingsRecord mainBack;
    ASSERT_TRUE(mainBack.LoadSection(kRegistryKey, "Tarvel", "Tarvel", "Main"));
    EXPECT_EQ(mainBack.Main.ModelCode, MODEL_TVN);
    EXPECT_EQ(mainBack.Main.AutoSelect, 1);
}

}  // namespace
