// The program serving the Tarvel-P control: its wrapper bound as the module's
// own table says, two simulated Tarvel-P units found by the search across
// models or by the operator's choice, the device list they hold, and the
// device operations and a header device's download run from the menus.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/gang_lamps.h"
#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "host/tarvel_app.h"
#include "models/tarvel_p/tarvel_p_values.h"
#include "models/tarvel_p/tvp_control.h"
#include "platform/desktop.h"
#include "tests/host/binding_check.h"
#include "tests/host/modal_answers.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/host/usb_serving_fixture.h"
#include "tests/support/recording_host.h"

namespace {

using Strings = std::vector<std::string>;

// Records every message box ("caption|text"); questions are answered Yes.
class YesBoxes final : public platform::IDesktop {
public:
    YesBoxes() { platform::SetDesktop(this); }
    ~YesBoxes() override { platform::SetDesktop(nullptr); }
    YesBoxes(const YesBoxes&) = delete;
    YesBoxes& operator=(const YesBoxes&) = delete;

    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind kind, const std::string& caption, const std::string& text) override {
        boxes.push_back(caption + "|" + text);
        return kind == platform::BoxKind::Question ? IDYES : IDOK;
    }
    std::vector<std::string> boxes;
};

constexpr const char* kHeaderDevice = "NAND HDR 4M";

class TarvelPServingTest : public tvtest::UsbServingTest {
protected:
    // Units numbered 0 and 1 that report device 2 of pack 1 as selected and
    // hold a list of a plain device, a device with a 512-byte header block,
    // a "HEADINFO" device and an eMMC FAT image device.
    TarvelPServingTest() : UsbServingTest("p", TarvelPModel(), "qlxmaster_tvp.bix") {
        simArgs_ = {"--selected", "1:2",
                    "--p-device", "DEMO:NOR 1M:0x100000:8:1:1:0:AD-DIP32",
                    "--p-device", std::string("DEMO:") + kHeaderDevice + ":0x400000:8:1:2:512:AD-TSOP48",
                    "--p-device", "HEADINFO:MOVI HDR 8M:0x800000:8:40:3:2048:AD-BGA153",
                    "--p-device", "DEMO:eMMC FAT 16M:0x1000000:8:43:4"};
    }

    // The control's pauses (between polls, before the data after a header
    // block) taken at once: the simulated units answer at once.
    static void NoPauses(CMainFrame& frame) {
        auto* control = static_cast<CTarvelPActiveXCtrl*>(frame.Facade().m_TVP.control());
        ASSERT_NE(control, nullptr);
        control->Units().Timings().sleep = [](uint32_t) {};
    }

    // The frames unit `unit` has received, one a line: code, parameter and
    // count in hexadecimal.
    Strings UnitFrames(int unit) {
        const std::string path = env.Path("frames" + std::to_string(unit));
        EXPECT_TRUE(sim_->Send("frames " + std::to_string(unit) + " " + path));
        Strings lines;
        std::string text = tvtest::ReadFile(path);
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            // Code, parameter and count only.
            size_t cut = line.find(' ');
            for (int i = 0; i < 2 && cut != std::string::npos; ++i) cut = line.find(' ', cut + 1);
            lines.push_back(line.substr(0, cut));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return lines;
    }

    YesBoxes boxes;
};

// The Tarvel-P wrapper against the control module: every member's DISPID,
// name and types equal the control's own table, and the live control answers
// its name lookup with the same DISPID; the host's identity of the control is
// the control's own.
TEST_F(TarvelPServingTest, BindingEqualsTheControlsTable) {
    tvtest::RecordingHost host;
    CTarvelPActiveX p;
    ASSERT_TRUE(p.Create(host.hwnd())) << p.CreateError();
    EXPECT_EQ(p.model().controlClsid, TarvelPValues().controlClsid);
    EXPECT_STREQ(p.model().controlProgId, TarvelPValues().controlProgId);
    ASSERT_NE(TarvelPValues().members, nullptr);
    tvtest::ExpectBindingEqualsTable(CTarvelPActiveX::Members(), TarvelPValues().members(), p.control());
}

// Automatic choice with only the Tarvel-P module beside the program: the
// search settles on its two units, their numbers come into the log and both
// units' lamps show; Upload Library brings in the units' list, Device Check
// the device the units hold.
TEST_F(TarvelPServingTest, AutomaticChoiceFindsBothUnitsTheirListAndTheirDevice) {
    SeedMain(MODEL_TVK, 1);
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    EXPECT_EQ(frame.PresentModels(), (std::vector<int32_t>{MODEL_TVP}));
    EXPECT_TRUE(frame.Facade().m_TVP.IsCreated());
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);

    const std::string pane = tvtest::PaneText(frame);
    const size_t find = pane.find("Find Tarvel ...");
    ASSERT_NE(find, std::string::npos) << pane;
    EXPECT_NE(pane.find("Find Tarvel-P[0] OK.", find), std::string::npos) << pane;
    EXPECT_NE(pane.find("Find Tarvel-P[1] OK.", find), std::string::npos) << pane;
    EXPECT_EQ(frame.Facade().GetModelCode(), MODEL_TVP);
    EXPECT_EQ(frame.Facade().GetDeviceCount(), 2);
    EXPECT_EQ(frame.windowTitle().toStdString().rfind("Tarvel-P GUI(", 0), 0u) << frame.windowTitle().toStdString();
    for (LONG unit : {0, 1}) EXPECT_EQ(frame.Facade().GetDeviceSerialNum(unit), unit);
    EXPECT_EQ(frame.Facade().GetDeviceSerialNum(2), -1);
    EXPECT_EQ(tvtest::LampsNotIn(frame, LampState::Empty), Strings{});

    std::string ran = RunEnabled(frame, ID_CMD_UPLOAD_LIBRARY);
    EXPECT_TRUE(Ended(ran, CC_UPLOAD_LIBRARY)) << ran << LogFile(frame);
    // Four 140-byte records and the units' identifier behind them.
    EXPECT_EQ(std::filesystem::file_size(platform::JoinPath(env.moduleDir(), "select_tvp.dat")), 4 * 140u + 17u);
    EXPECT_EQ(frame.Facade().GetDeviceName(), "NOR 1M");
    EXPECT_EQ(frame.Facade().GetManufacture(), "DEMO");
    EXPECT_EQ(frame.Facade().GetBufferSize(), 0x100000);
    EXPECT_NE(frame.windowTitle().toStdString().find("TVP-"), std::string::npos) << frame.windowTitle().toStdString();

    ran = RunEnabled(frame, ID_CMD_DEVICE_CHECK);
    EXPECT_TRUE(Ended(ran, CC_READ_DEVICE)) << ran << LogFile(frame);
    EXPECT_EQ(frame.Facade().GetDeviceName(), kHeaderDevice);
    EXPECT_EQ(frame.Facade().GetPackIndex(), 1);
    EXPECT_EQ(frame.Facade().GetBufferSize(), 0x400000);
    EXPECT_EQ(boxes.boxes, Strings{});
    Close(frame);
}

// The operator's way: Option > Select Tarvel, Tarvel-P; the search finds both
// units; Erase and Program from the Device menu end with both units' sites on
// the lamps; the header device chosen in Select Device downloads its header
// block ahead of its data to both units.
TEST_F(TarvelPServingTest, OperatorChoosesTarvelPOperatesAndDownloadsAHeaderDevice) {
    SeedMain(MODEL_TVZ, 0);
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);

    size_t mark = tvtest::PaneText(frame).size();
    ChooseModel(op, frame, CSelectModelDlg::kTVP, "Tarvel-P");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    const std::string found = Since(frame, mark);
    EXPECT_NE(found.find("Find Tarvel-P[0] OK."), std::string::npos) << found;
    EXPECT_NE(found.find("Find Tarvel-P[1] OK."), std::string::npos) << found;
    EXPECT_EQ(frame.Facade().GetModelCode(), MODEL_TVP);
    ASSERT_EQ(frame.Facade().GetDeviceCount(), 2);
    NoPauses(frame);
    if (HasFatalFailure()) return;

    std::string ran = RunEnabled(frame, ID_CMD_UPLOAD_LIBRARY);
    ASSERT_TRUE(Ended(ran, CC_UPLOAD_LIBRARY)) << ran << LogFile(frame);
    SelectDeviceByName(op, frame, kHeaderDevice);
    if (HasFatalFailure()) return;
    EXPECT_EQ(frame.Facade().GetBufferSize(), 0x400000);

    for (const auto& [id, code] : {std::pair{ID_CMD_ERASE, CC_ERASE}, std::pair{ID_CMD_PROGRAM, CC_PROGRAM}}) {
        SCOPED_TRACE(code);
        ran = RunEnabled(frame, id);
        EXPECT_TRUE(Ended(ran, code)) << ran << LogFile(frame);
        for (LONG unit : {0, 1}) EXPECT_EQ(frame.Facade().GetGangStatus(unit), 0x0001) << unit;
        EXPECT_EQ(tvtest::LampsNotIn(frame, LampState::Empty),
                  (Strings{"1/1=" + std::to_string(static_cast<int>(LampState::OK)),
                           "2/1=" + std::to_string(static_cast<int>(LampState::OK))}));
    }

    // The buffer as it came (empty: the question is answered Yes): the header
    // block, then (4 MB - 512) / 32 KB rounded up = 128 data blocks.
    ran = RunEnabled(frame, ID_CMD_DOWNLOAD_DATA);
    EXPECT_TRUE(Ended(ran, CC_DATA_DOWNLOAD)) << ran << LogFile(frame);
    for (int unit : {0, 1}) {
        SCOPED_TRACE(unit);
        const Strings frames = UnitFrames(unit);
        const auto header = std::find(frames.begin(), frames.end(), "F001 34000000 1");
        ASSERT_NE(header, frames.end()) << ::testing::PrintToString(frames);
        EXPECT_NE(std::find(header, frames.end(), "9001 34000000 80"), frames.end())
            << ::testing::PrintToString(frames);
    }
    const std::string question = "|You are downloading the buffer is empty.\r\nIs it really any download you?";
    ASSERT_EQ(boxes.boxes.size(), 1u) << ::testing::PrintToString(boxes.boxes);
    EXPECT_TRUE(boxes.boxes[0].ends_with(question)) << boxes.boxes[0];
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

}  // namespace
