// The program serving the Tarvel-W control: its wrapper bound as the module's
// own table says, its module beside the program, two simulated units behind
// the USB socket, the model chosen by the search across models or by the
// operator in Option > Select Tarvel, and the device operations run from the
// window with the units' site masks on the lamps.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/form_view.h"
#include "host/gang_lamps.h"
#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "host/tarvel_app.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_w/tvw_control.h"
#include "platform/desktop.h"
#include "platform/module.h"
#include "platform/usb.h"
#include "tests/buffer/smd_table_merge_fixtures.h"
#include "tests/host/binding_check.h"
#include "tests/host/modal_answers.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/host/usb_serving_fixture.h"
#include "tests/support/box_recorder.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"
#include "tests/support/unit_downloads.h"
#include "tests/tvw_control/tvw_records.h"

namespace {

using Strings = std::vector<std::string>;
using host_settings::kRegistryKey;

constexpr int kWaitMs = tvtest::kEventWaitMs;
using tvtest::CountOf;

class TarvelWServingTest : public tvtest::UsbServingTest {
protected:
    TarvelWServingTest() : UsbServingTest("w", TarvelWModel(), "qlxmaster_tvw.bix") {}

    // The control's waits between two status polls, shortened as in the
    // control's own tests: the simulated units answer at once.
    static void ShortenPolls(CMainFrame& frame) {
        auto* control = static_cast<CTarvelWActiveXCtrl*>(frame.Facade().m_TVW.control());
        ASSERT_NE(control, nullptr);
        control->Units().Timings().pollRoundMs = 5;
    }

    // Site 1 of both units passed, the other sites took no part.
    static Strings SiteOnePassed() { return {"1/1=" + State(LampState::OK), "2/1=" + State(LampState::OK)}; }
    static std::string State(LampState s) { return std::to_string(static_cast<int>(s)); }

    tvtest::BoxRecorder boxes;
};

// The Tarvel-W wrapper against the control module: every member's DISPID,
// name and types equal the control's own table, and the live control answers
// its name lookup with the same DISPID.
TEST_F(TarvelWServingTest, BindingEqualsTheControlsTable) {
    tvtest::RecordingHost host;
    CTarvelWActiveX w;
    ASSERT_TRUE(w.Create(host.hwnd())) << w.CreateError();
    EXPECT_EQ(w.model().controlClsid, TarvelWValues().controlClsid);
    ASSERT_NE(TarvelWValues().members, nullptr);
    tvtest::ExpectBindingEqualsTable(CTarvelWActiveX::Members(), TarvelWValues().members(), w.control());
}

// Tarvel-K was the model and the host chooses: the search tries the models in
// order and settles on the first with units, Tarvel-W; Tarvel-K is not asked.
TEST_F(TarvelWServingTest, AutomaticChoiceSettlesOnTheTarvelWUnits) {
    // Nothing listens there: a Tarvel-K search would find no unit.
    tvtest::SeedTwoUnits(env, 1, 1);
    SeedMain(MODEL_TVK, 1);

    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    EXPECT_EQ(frame.PresentModels(), (std::vector<int32_t>{MODEL_TVW, MODEL_TVK}));
    EXPECT_TRUE(frame.Facade().m_TVW.IsCreated());
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);

    const std::string pane = tvtest::PaneText(frame);
    const size_t find = pane.find("Find Tarvel ...");
    ASSERT_NE(find, std::string::npos) << pane;
    const size_t unit0 = pane.find("Find Tarvel-W[0] OK.", find);
    const size_t unit1 = pane.find("Find Tarvel-W[1] OK.", find);
    EXPECT_NE(unit0, std::string::npos) << pane;
    EXPECT_NE(unit1, std::string::npos) << pane;
    // A search of a USB model is followed by a buffer clear.
    EXPECT_NE(pane.find(CommandText(CC_CLEAR_BUFFER, -1), unit1), std::string::npos) << pane;
    EXPECT_EQ(pane.find("Tarvel-K"), std::string::npos) << pane;
    EXPECT_EQ(frame.Facade().GetModelCode(), MODEL_TVW);
    EXPECT_EQ(frame.Facade().GetDeviceCount(), 2);
    EXPECT_EQ(frame.windowTitle().toStdString().rfind("Tarvel-W GUI(", 0), 0u) << frame.windowTitle().toStdString();
    // Both units' lamps, none lit yet.
    EXPECT_EQ(tvtest::LampsNotIn(frame, LampState::Empty), Strings{});
    EXPECT_TRUE(boxes.boxes.empty()) << ::testing::PrintToString(boxes.boxes);

    frame.OnClose();
    while (!frame.OnExitTimer(10)) QApplication::processEvents();
    CSettingsRecord mainBack;
    ASSERT_TRUE(mainBack.LoadSection(kRegistryKey, "Tarvel", "Tarvel", "Main"));
    EXPECT_EQ(mainBack.Main.ModelCode, MODEL_TVW);
    EXPECT_EQ(mainBack.Main.AutoSelect, 1);
}

// The operator's way: Option > Select Tarvel, Tarvel-W; the search finds both
// units; Erase, Blank, Program and Verify from the Device menu end with both
// units' site masks on the lamps; a Program stopped in the middle breaks the
// units; a unit unplugged and plugged in again is searched for at once; a
// new unit target in General Config searches again; each clear of the buffer
// that follows says why.
TEST_F(TarvelWServingTest, OperatorChoosesTarvelWAndRunsTheDeviceOperations) {
    SeedMain(MODEL_TVZ, 0);
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    EXPECT_NE(tvtest::PaneText(frame).find("Find Tarvel-Z Fail."), std::string::npos) << tvtest::PaneText(frame);

    size_t mark = tvtest::PaneText(frame).size();
    ChooseModel(op, frame, CSelectModelDlg::kTVW, "Tarvel-W");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    std::string found = Since(frame, mark);
    EXPECT_NE(found.find("Find Tarvel-W ..."), std::string::npos) << found;
    EXPECT_NE(found.find("Find Tarvel-W[0] OK."), std::string::npos) << found;
    EXPECT_NE(found.find("Find Tarvel-W[1] OK."), std::string::npos) << found;
    EXPECT_EQ(frame.Facade().GetModelCode(), MODEL_TVW);
    EXPECT_EQ(frame.Facade().GetAutoSelect(), 0);
    ShortenPolls(frame);
    if (HasFatalFailure()) return;

    struct Row {
        UINT id;
        int code;
    };
    for (const Row& row : {Row{ID_CMD_ERASE, CC_ERASE}, Row{ID_CMD_BLANK, CC_BLANK}, Row{ID_CMD_PROGRAM, CC_PROGRAM},
                           Row{ID_CMD_VERIFY, CC_VERIFY}}) {
        SCOPED_TRACE(CommandText(row.code, -1));
        QAction* action = frame.Action(row.id);
        ASSERT_NE(action, nullptr);
        ASSERT_TRUE(action->isEnabled());
        mark = tvtest::PaneText(frame).size();
        action->trigger();
        ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
        const std::string ran = Since(frame, mark);
        const size_t start = ran.find(CommandText(row.code, -1));
        ASSERT_NE(start, std::string::npos) << ran;
        EXPECT_NE(ran.find(CommandText(row.code, 1), start), std::string::npos) << ran;
        for (LONG unit : {0, 1}) {
            EXPECT_EQ(frame.Facade().GetGangStatus(unit), 0x0001) << unit;
            EXPECT_EQ(frame.Facade().GetStartGangStatus(unit), 0x0001) << unit;
        }
        EXPECT_EQ(tvtest::LampsNotIn(frame, LampState::Empty), SiteOnePassed());
    }

    // Unit 1 stays busy: the Program runs until it is stopped.
    ASSERT_TRUE(sim_->Send("fault 1 busy-forever"));
    mark = tvtest::PaneText(frame).size();
    frame.Action(ID_CMD_PROGRAM)->trigger();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return frame.Form()->GangPanel()->SiteLamp(kUnit2Panel, 1) == LampState::Run; }, kWaitMs));
    EXPECT_EQ(frame.Runner().CurrentCode(), CC_PROGRAM);
    frame.Action(ID_CMD_STOP)->trigger();
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    const std::string stopped = Since(frame, mark);
    EXPECT_NE(stopped.find(CommandText(CC_PROGRAM, 0)), std::string::npos) << stopped;
    EXPECT_EQ(stopped.find(CommandText(CC_PROGRAM, 1)), std::string::npos) << stopped;
    const std::string file = LogFile(frame);
    EXPECT_NE(file.find("Stop the process and USB.", file.rfind(CommandText(CC_PROGRAM, -1))), std::string::npos)
        << file;

    // The units take the next command.
    ASSERT_TRUE(sim_->Send("fault 1 busy-forever off"));
    mark = tvtest::PaneText(frame).size();
    frame.Action(ID_CMD_VERIFY)->trigger();
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    EXPECT_NE(Since(frame, mark).find(CommandText(CC_VERIFY, 1)), std::string::npos) << Since(frame, mark);
    EXPECT_EQ(tvtest::LampsNotIn(frame, LampState::Empty), SiteOnePassed());

    // Unit 1 unplugged: the removal is logged and the search finds unit 0
    // alone; plugged in again, both.
    mark = tvtest::PaneText(frame).size();
    ASSERT_TRUE(sim_->Send("remove 1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Since(frame, mark).find("Find Tarvel-W[0] OK.") != std::string::npos; },
                                kWaitMs))
        << Since(frame, mark);
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    found = Since(frame, mark);
    EXPECT_EQ(found.find("Find Tarvel-W[1] OK."), std::string::npos) << found;
    EXPECT_EQ(CountOf(LogFile(frame), "Device remove complete."), 1u) << LogFile(frame);
    EXPECT_EQ(frame.Facade().GetDeviceCount(), 1);
    // The search queues one Clear Buffer; it fails without a library, so no
    // clear is claimed.
    EXPECT_EQ(CountOf(found, CommandText(CC_CLEAR_BUFFER, -1)), 1u) << found;
    EXPECT_EQ(CountOf(found, "Buffer cleared: the search after a unit was removed."), 0u) << found;

    mark = tvtest::PaneText(frame).size();
    ASSERT_TRUE(sim_->Send("plug 1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Since(frame, mark).find("Find Tarvel-W[1] OK.") != std::string::npos; },
                                kWaitMs))
        << Since(frame, mark);
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    EXPECT_EQ(CountOf(LogFile(frame), "Device arrival."), 1u) << LogFile(frame);
    EXPECT_EQ(frame.Facade().GetDeviceCount(), 2);
    found = Since(frame, mark);
    EXPECT_EQ(CountOf(found, CommandText(CC_CLEAR_BUFFER, -1)), 1u) << found;
    EXPECT_EQ(CountOf(found, "Buffer cleared: the search after a unit was plugged in."), 0u) << found;

    // General Config, USB page: the target "Tarvel-W #0", which has a device
    // library. The control clears its buffer, then the search it asks for
    // clears it again.
    tvwtest::WriteLibrary(platform::JoinPath(env.moduleDir(), "select0_tvw.dat"), {{"DEMO", "UNIT0 DEVICE"}});
    mark = tvtest::PaneText(frame).size();
    ChooseUnitTarget(op, frame, "Tarvel-W #0");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QApplication::processEvents();
            return Since(frame, mark).find("Find Tarvel-W ...") != std::string::npos;
        },
        kWaitMs))
        << Since(frame, mark) << LogFile(frame);
    ASSERT_TRUE(Settled(frame)) << Since(frame, mark) << LogFile(frame);
    found = Since(frame, mark);
    const size_t config = found.find("Buffer cleared: the unit target changed in General Config.");
    EXPECT_NE(config, std::string::npos) << found;
    EXPECT_LT(config, found.find(CommandText(CC_CONFIGURATION, 1))) << found;
    EXPECT_LT(found.find(CommandText(CC_CONFIGURATION, 1)), found.find("Find Tarvel-W ...")) << found;
    EXPECT_NE(found.find(CommandText(CC_CLEAR_BUFFER, 1), found.find("Find Tarvel-W ...")), std::string::npos) << found;
    EXPECT_EQ(frame.Facade().m_TVW.GetSerialNO(), 0);
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_TRUE(boxes.boxes.empty()) << ::testing::PrintToString(boxes.boxes);

    frame.OnClose();
    while (!frame.OnExitTimer(10)) QApplication::processEvents();
}

// File > Exit while a Program runs on a unit that stays busy, and the event
// loop ends right after it (the session ends with it): the frame goes while
// the stopped worker still reports to the window thread. Its reports are
// served, the Program ends as stopped and the program ends.
TEST_F(TarvelWServingTest, ExitWhileTheWorkerReportsToTheWindowEnds) {
    SeedMain(MODEL_TVW, 0);
    auto app = std::make_unique<CTarvelApp>(env.moduleDir());
    ASSERT_TRUE(app->InitInstance());
    CMainFrame& frame = *app->MainFrame();
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    ASSERT_EQ(frame.Facade().GetDeviceCount(), 2) << tvtest::PaneText(frame);
    ShortenPolls(frame);
    if (HasFatalFailure()) return;
    const std::string logPath = frame.Log().LogFilePath(frame.Log().Now());

    ASSERT_TRUE(sim_->Send("fault 1 busy-forever"));
    frame.Action(ID_CMD_PROGRAM)->trigger();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return frame.Form()->GangPanel()->SiteLamp(kUnit2Panel, 1) == LampState::Run; }, kWaitMs));

    // A teardown that waits for a worker which waits for it never ends: the
    // watchdog ends the test instead of letting it hang.
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return ended; })) return;
        std::fprintf(stderr, "The exit hung: the window thread waits for a worker that waits for it.\n");
        std::_Exit(1);
    });
    frame.Action(ID_APP_EXIT)->trigger();
    app.reset();
    {
        std::lock_guard<std::mutex> lock(m);
        ended = true;
    }
    cv.notify_all();
    watchdog.join();

    const std::string file = tvtest::ReadFile(logPath);
    const size_t program = file.rfind(CommandText(CC_PROGRAM, -1));
    ASSERT_NE(program, std::string::npos) << file;
    EXPECT_NE(file.find("Stop the process and USB.", program), std::string::npos) << file;
    EXPECT_NE(file.find(CommandText(CC_PROGRAM, 0), program), std::string::npos) << file;
    ASSERT_TRUE(sim_->Send("fault 1 busy-forever off"));
}

// ---- File and Transfer commands ------------------------------------------------

// The units' device list: a plain device, a device of type-269 images and
// one of the main, cache and modem SMD merge (type 262).
constexpr const char* kPlainDevice = "K9 PLAIN 1M";
constexpr const char* kImageDevice = "KLM QCOMBADA 16M";
constexpr const char* kMergeDevice = "KLM SMD CM 4M";
constexpr size_t kBlock = 32768;
constexpr char kFill = '\xFF';  // the DefaultData option as it comes

std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// `text` in a field of `width` bytes, NUL-padded.
std::string Field(const std::string& text, size_t width) {
    std::string out(width, '\0');
    out.replace(0, std::min(text.size(), width), text.substr(0, width));
    return out;
}

// The program's own commands on the Tarvel-W units, each dialog answered as
// an operator answers it; what the units stored and the files saved are
// read back.
class TarvelWFilesTest : public TarvelWServingTest {
protected:
    TarvelWFilesTest() {
        simArgs_ = {"--device", std::string("SAMSUNG:") + kPlainDevice + ":0x100000:8:1:1",
                    "--device", std::string("SAMSUNG:") + kImageDevice + ":0x1000000:8:269:5",
                    "--device", std::string("SAMSUNG:") + kMergeDevice + ":0x400000:8:262:6"};
        platform::SetDesktop(&QtDesktop());
    }
    ~TarvelWFilesTest() override { platform::SetDesktop(nullptr); }

    static std::string Run(CMainFrame& frame, UINT id) { return RunEnabled(frame, id); }

    // Both units hold `image` and the fill up to the end of its last block.
    void ExpectUnitsHold(const std::string& image) {
        tvtest::ExpectUnitsHold(*sim_, env.Path("stored"), image, kBlock, kFill);
    }
    static std::string Sum(CMainFrame& frame, int id) { return frame.Form()->Value(id).toStdString(); }
};

// Upload Library, then for a plain device, a device of type-269 images and a
// merge device: Select Device, File > Open (or File > Merge), Download Data,
// Program and Verify, File > Save; the units hold the buffer and the saved
// file is the buffer.
TEST_F(TarvelWFilesTest, OperatorOpensDownloadsProgramsSavesAndMerges) {
    const std::string plain = RandomBytes(200000, 3), plainPath = env.Path("data/plain.bin");
    tvtest::WriteFile(plainPath, plain);
    // A type-269 image with its name and sums unset.
    std::string bada(616, '\0');
    bada.replace(0, 12, "EMMCQCOMBADA");
    bada += RandomBytes(90000, 5);
    for (int i = 0; i < 8; ++i) bada[64 + i] = static_cast<char>(uint64_t{bada.size()} >> (8 * i));
    const std::string badaPath = env.Path("data/bada.img");
    tvtest::WriteFile(badaPath, bada);
    std::filesystem::create_directories(env.Path("merge"));
    const tvtest::SmdTableMergeSet merge = tvtest::WriteMainCacheModemSmdSet(env.Path("merge"));

    SeedMain(MODEL_TVW, 0);
    // The buffer cleared before and summed after each load.
    CSettingsRecord config;
    config.SetDefaults("Tarvel-W", "Config");
    config.Config.ClearFileLoad = config.Config.ChecksumFileLoad = config.Config.CRCSumFileLoad = 1;
    ASSERT_TRUE(config.SaveSection(kRegistryKey, "Tarvel-W", "Tarvel-W", "Config"));
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    ASSERT_EQ(frame.Facade().GetDeviceCount(), 2);
    ShortenPolls(frame);
    if (HasFatalFailure()) return;

    std::string ran = Run(frame, ID_CMD_UPLOAD_LIBRARY);
    ASSERT_TRUE(Ended(ran, CC_UPLOAD_LIBRARY)) << ran;

    struct Step {
        const char* device;
        UINT open;             // File > Open or File > Merge
        std::string path;      // answered in the open dialog (File > Open)
        std::string image;     // the buffer after it, stamps left out
        uint64_t stampAt;      // where the name and sums are stamped; 0: none
        bool separated;        // the stamp's sums each end with a NUL
        const char* saveType;  // the save dialog's file type
    };
    const Step steps[] = {
        {kPlainDevice, ID_CMD_OPEN, plainPath, plain + std::string((1 << 20) - plain.size(), kFill), 0, false,
         "Binary"},
        {kImageDevice, ID_CMD_OPEN, badaPath, bada, 88, false, "Binary"},
        {kMergeDevice, ID_CMD_MERGE, "", merge.image, merge.identityAt, true, "Merge"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.device);
        SelectDeviceByName(op, frame, step.device);
        if (step.open == ID_CMD_OPEN) {
            op.Then([&step](QWidget* d) { tvtest::ChooseInFileDialog(d, "Binary", step.path); });
        } else {
            // Each row of the merge's dialog: its label over its edit box.
            op.Then([&merge](QWidget* d) {
                auto top = [d](QWidget* w) { return w->mapTo(d, QPoint(0, 0)).y(); };
                std::vector<QLabel*> labels;
                for (QLabel* l : d->findChildren<QLabel*>())
                    if (l->text().contains("SMD Image")) labels.push_back(l);
                const QList<QLineEdit*> found = d->findChildren<QLineEdit*>();
                std::vector<QLineEdit*> edits(found.begin(), found.end());
                ASSERT_EQ(labels.size(), 3u);
                ASSERT_EQ(edits.size(), 3u);
                std::sort(labels.begin(), labels.end(), [&](QWidget* a, QWidget* b) { return top(a) < top(b); });
                std::sort(edits.begin(), edits.end(), [&](QWidget* a, QWidget* b) { return top(a) < top(b); });
                for (size_t row = 0; row < 3; ++row) {
                    const std::string label = labels[row]->text().toStdString();
                    const std::string& path = label.rfind("Main", 0) == 0    ? merge.paths[0]
                                              : label.rfind("Modem", 0) == 0 ? merge.paths[1]
                                                                             : merge.paths[2];
                    edits[row]->setText(QString::fromStdString(path));
                }
                for (QPushButton* b : d->findChildren<QPushButton*>())
                    if (b->text().remove('&') == "Open") QTest::mouseClick(b, Qt::LeftButton);
            });
        }
        ran = Run(frame, step.open);
        ASSERT_TRUE(Ended(ran, step.open == ID_CMD_OPEN ? CC_FILE_OPEN : CC_FILE_MERGE)) << ran;
        std::string image = step.image;
        const std::string checksum = Sum(frame, form_id::kCheckSum), crc = Sum(frame, form_id::kCRCSum);
        if (step.stampAt) {
            const std::string stamp = step.separated ? Field(step.device, 20) + checksum + '\0' + crc + '\0'
                                                     : Field(step.device, 20) + checksum + crc;
            image.replace(step.stampAt, stamp.size(), stamp);
        }
        EXPECT_EQ(frame.Facade().GetBufferSize(), image.size());

        ran = Run(frame, ID_CMD_DOWNLOAD_DATA);
        EXPECT_TRUE(Ended(ran, CC_DATA_DOWNLOAD)) << ran;
        ExpectUnitsHold(image);
        for (const auto& [id, code] : {std::pair{ID_CMD_PROGRAM, CC_PROGRAM}, std::pair{ID_CMD_VERIFY, CC_VERIFY}}) {
            ran = Run(frame, id);
            EXPECT_TRUE(Ended(ran, code)) << ran;
            EXPECT_EQ(tvtest::LampsNotIn(frame, LampState::Empty), SiteOnePassed());
        }

        const std::string saved = env.Path("saved/" + std::string(step.device) + ".bin");
        std::filesystem::create_directories(env.Path("saved"));
        op.Then([&](QWidget* d) { tvtest::ChooseInFileDialog(d, step.saveType, saved); });
        ran = Run(frame, ID_CMD_SAVE);
        EXPECT_TRUE(Ended(ran, CC_FILE_SAVE)) << ran;
        EXPECT_TRUE(tvtest::ReadFile(saved) == image) << "the saved file is not the buffer";
    }
    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    EXPECT_TRUE(boxes.boxes.empty()) << ::testing::PrintToString(boxes.boxes);

    frame.OnClose();
    while (!frame.OnExitTimer(10)) QApplication::processEvents();
}

}  // namespace
