// What the form says of a control's buffer as the operator works the window:
// File Information, CheckSum, CRCSum and the device size describe the buffer
// as it is after a model is left and chosen again, after the buffer is
// cleared, after a selection that made no buffer and after a unit target
// without a device library. The real Tarvel-K and Tarvel-W controls, their
// units simulated.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <random>
#include <string>
#include <vector>

#include "host/form_view.h"
#include "host/main_frame.h"
#include "host/model_dlg.h"
#include "host/tarvel_app.h"
#include "platform/desktop.h"
#include "tests/host/modal_answers.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/host/usb_serving_fixture.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

using Strings = std::vector<std::string>;
using tvtest::CountOf;
using tvtest::kEventWaitMs;

constexpr const char* kPlainDevice = "K9 PLAIN 1M";
constexpr const char* kSizelessDevice = "K9 NO SIZE";

std::string Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// The panels that speak of the buffer.
struct Panels {
    std::string file, fileSize, checksum, crc, deviceSize;
    bool operator==(const Panels&) const = default;
};

void PrintTo(const Panels& p, std::ostream* os) {
    *os << "{file \"" << p.file << "\" (" << p.fileSize << "), sums " << p.checksum << "/" << p.crc << ", size "
        << p.deviceSize << "}";
}

class BufferPanelsTest : public tvtest::UsbServingTest {
protected:
    BufferPanelsTest() : UsbServingTest("w", TarvelWModel(), "qlxmaster_tvw.bix") {
        simArgs_ = {"--device", std::string("SAMSUNG:") + kPlainDevice + ":0x100000:8:1:1",
                    "--device", std::string("SAMSUNG:") + kSizelessDevice + ":0:8:1:2"};
        platform::SetDesktop(&QtDesktop());
        data_ = env.Path("data/image.bin");
        tvtest::WriteFile(data_, Noise(4096, 7));
    }
    ~BufferPanelsTest() override { platform::SetDesktop(nullptr); }

    static Panels Shown(CMainFrame& frame) {
        auto text = [&](int id) { return frame.Form()->Value(id).toStdString(); };
        return {text(form_id::kFileName), text(form_id::kFileSize), text(form_id::kCheckSum),
                text(form_id::kCRCSum), text(form_id::kDeviceSize)};
    }
    // "CheckSum : 1234h, CRCSum : ABCDh" of the two sum panels.
    static std::string SumsLine(CMainFrame& frame) {
        const Panels p = Shown(frame);
        return "CheckSum : " + p.checksum + "h, CRCSum : " + p.crc + "h";
    }

    // File > Open, the test's binary file.
    void OpenFile(tvtest::ModalAnswers& op, CMainFrame& frame) {
        op.Then([this](QWidget* d) { tvtest::ChooseInFileDialog(d, "Binary", data_); });
        const std::string ran = RunEnabled(frame, ID_CMD_OPEN);
        EXPECT_TRUE(Ended(ran, CC_FILE_OPEN)) << ran;
        // The file panel follows the worker's end through the window's queue.
        EXPECT_TRUE(QTest::qWaitFor([&] { return Shown(frame).file == data_; }, kEventWaitMs)) << ran;
        EXPECT_EQ(Shown(frame).fileSize, "4,096 Bytes");
        EXPECT_NE(Shown(frame).checksum, form_id::kNoSumText);
    }

    // Device > Checksum/CRC with the target GUI; the sums line it logged.
    static std::string ChecksumGui(tvtest::ModalAnswers& op, CMainFrame& frame) {
        op.Then([](QWidget* d) {
            for (QRadioButton* b : d->findChildren<QRadioButton*>())
                if (b->text() == "GUI") QTest::mouseClick(b, Qt::LeftButton);
            for (QPushButton* b : d->findChildren<QPushButton*>())
                if (b->text() == "OK") QTest::mouseClick(b, Qt::LeftButton);
        });
        const size_t mark = tvtest::PaneText(frame).size();
        frame.Action(ID_CMD_CHECKSUM)->trigger();
        if (!ShowsThenIdle(frame, mark, {CommandText(CC_CHECKSUM_CONTROL, 1)}))
            return "no Checksum GUI: " + Since(frame, mark);
        const std::string ran = Since(frame, mark);
        const size_t at = ran.find("CheckSum : ");
        return at == std::string::npos ? ran : ran.substr(at, ran.find('\n', at) - at);
    }

    // The program started on the model seeded, its units found and their
    // library uploaded.
    void StartWithLibrary(CTarvelApp& app) {
        ASSERT_TRUE(app.InitInstance());
        CMainFrame& frame = *app.MainFrame();
        ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
        EXPECT_TRUE(Ended(RunEnabled(frame, ID_CMD_UPLOAD_LIBRARY), CC_UPLOAD_LIBRARY));
    }

    std::string data_;
};

// Tarvel-K: Upload Library, Select Device, File > Open; then Option > Select
// Tarvel, Tarvel-W, and back to Tarvel-K without "Buffer Clear": leaving
// Tarvel-K released its buffer, so the panels name no file and show no sums
// of it, and Checksum GUI gives what they show. Then a file again and Select
// Tarvel, Tarvel-K with "Buffer Clear": after the clear the sums panels and
// File Information agree.
TEST_F(BufferPanelsTest, ALeftModelAndAClearedBufferKeepNothingOfTheFile) {
    tvtest::SimUnit unit1(TARVEL_BIN_DIR "/tvk_sim", {});
    tvtest::SimUnit unit2(TARVEL_BIN_DIR "/tvk_sim", {"--address", "127.0.0.2"});
    ASSERT_TRUE(unit1.started() && unit2.started());
    tvtest::SeedTwoUnits(env, unit1.port(), unit2.port());
    SeedMain(MODEL_TVK, 0);  // and no buffer clear after a model change
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    const Strings kFound{"Find Tarvel-K[1] OK.", "Find Tarvel-K[2] OK."};
    ASSERT_TRUE(ShowsThenIdle(frame, 0, kFound)) << tvtest::PaneText(frame) << LogFile(frame);

    EXPECT_TRUE(Ended(RunEnabled(frame, ID_CMD_UPLOAD_LIBRARY), CC_UPLOAD_LIBRARY));
    SelectDeviceByName(op, frame, "MX29LV160DB");
    OpenFile(op, frame);
    const Panels loaded = Shown(frame);

    size_t mark = tvtest::PaneText(frame).size();
    ChooseModel(op, frame, CSelectModelDlg::kTVW, "Tarvel-W");
    ASSERT_TRUE(Settled(frame)) << Since(frame, mark) << LogFile(frame);
    mark = tvtest::PaneText(frame).size();
    ChooseModel(op, frame, CSelectModelDlg::kTVK, "Tarvel-K");
    ASSERT_TRUE(ShowsThenIdle(frame, mark, kFound)) << Since(frame, mark) << LogFile(frame);
    EXPECT_EQ(CountOf(Since(frame, mark), CommandText(CC_CLEAR_BUFFER, -1)), 0u) << Since(frame, mark);

    Panels back = Shown(frame);
    EXPECT_EQ(back.file, "");
    EXPECT_EQ(back.fileSize, "");
    EXPECT_EQ(back.checksum, frame.Facade().GetCheckSumGUI());
    EXPECT_EQ(back.crc, frame.Facade().GetCRCSumGUI());
    EXPECT_NE(SumsLine(frame), "CheckSum : " + loaded.checksum + "h, CRCSum : " + loaded.crc + "h");
    EXPECT_EQ(back.deviceSize, "0x0000200000 (2097152)");
    // Checksum GUI takes the sums of the blank buffer, and the panels show them.
    const std::string blank = ChecksumGui(op, frame);
    EXPECT_EQ(blank, SumsLine(frame));
    EXPECT_NE(blank, "CheckSum : " + loaded.checksum + "h, CRCSum : " + loaded.crc + "h");

    OpenFile(op, frame);
    mark = tvtest::PaneText(frame).size();
    op.Then([](QWidget* d) {
        auto* dlg = dynamic_cast<CSelectModelDlg*>(d);
        ASSERT_NE(dlg, nullptr);
        ASSERT_FALSE(dlg->BufferClearBox()->isChecked());
        QTest::mouseClick(dlg->BufferClearBox(), Qt::LeftButton);
        for (QPushButton* b : d->findChildren<QPushButton*>())
            if (b->text() == "OK") QTest::mouseClick(b, Qt::LeftButton);
    });
    frame.Action(ID_CMD_SELECT_TARVEL)->trigger();
    ASSERT_TRUE(ShowsThenIdle(frame, mark, {kFound[1], CommandText(CC_CLEAR_BUFFER, 1)})) << Since(frame, mark);
    const Panels cleared = Shown(frame);
    EXPECT_EQ(cleared.file, "");
    EXPECT_EQ(cleared.checksum, form_id::kNoSumText);
    EXPECT_EQ(cleared.crc, form_id::kNoSumText);
    EXPECT_EQ(cleared.checksum, frame.Facade().GetCheckSumGUI());
    EXPECT_EQ(cleared.crc, frame.Facade().GetCRCSumGUI());
    const std::string filled = ChecksumGui(op, frame);
    EXPECT_EQ(filled, SumsLine(frame));

    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

// Tarvel-K: a file in the buffer, then Option > General Config, Network page,
// Tarvel-K #2 unticked, OK: the log says before "Config OK." that the buffer
// changed with the unit target, what it holds now and its sums; the panels
// show those sums once the search that follows is done, which Checksum GUI
// gives again, and no file. Both units ticked again: the same line for both,
// and the file's data stays gone. So with "Buffer clear before selecting new
// device." ticked in the first dialog: the buffer holds the fill byte, which
// the search makes the buffer with again.
TEST_F(BufferPanelsTest, TarvelKLogsWhatTheBufferHoldsAfterTheUnitTargetChanged) {
    for (const bool clearOnSelect : {false, true}) {
        SCOPED_TRACE(clearOnSelect ? "cleared on select" : "not cleared");
        tvtest::SimUnit unit1(TARVEL_BIN_DIR "/tvk_sim", {});
        tvtest::SimUnit unit2(TARVEL_BIN_DIR "/tvk_sim", {"--address", "127.0.0.2"});
        ASSERT_TRUE(unit1.started() && unit2.started());
        tvtest::SeedTwoUnits(env, unit1.port(), unit2.port());
        SeedMain(MODEL_TVK, 0);
        tvtest::ModalAnswers op;
        CTarvelApp app(env.moduleDir());
        ASSERT_TRUE(app.InitInstance());
        CMainFrame& frame = *app.MainFrame();
        ASSERT_TRUE(ShowsThenIdle(frame, 0, {"Find Tarvel-K[1] OK.", "Find Tarvel-K[2] OK."}))
            << tvtest::PaneText(frame);
        EXPECT_TRUE(Ended(RunEnabled(frame, ID_CMD_UPLOAD_LIBRARY), CC_UPLOAD_LIBRARY));
        SelectDeviceByName(op, frame, "MX29LV160DB");
        OpenFile(op, frame);
        const std::string loaded = SumsLine(frame);

        const struct {
            const char* unticked;  // the box clicked
            bool tickClear;        // "Buffer clear before selecting new device." clicked too
            std::string target;
            std::string found;     // the search's last line after it
        } steps[] = {
            {"Tarvel-K #2", clearOnSelect, "Tarvel-K #1", "Find Tarvel-K[1] OK."},
            {"Tarvel-K #2", false, "Tarvel-K #1 and Tarvel-K #2", "Find Tarvel-K[2] OK."},
        };
        const std::string every = clearOnSelect ? "every byte 0xFF" : "every byte 0x00";
        std::string blank;
        for (const auto& step : steps) {
            SCOPED_TRACE(step.target);
            const size_t mark = tvtest::PaneText(frame).size();
            op.Then([&step](QWidget* d) {
                auto* tabs = d->findChild<QTabWidget*>();
                ASSERT_NE(tabs, nullptr);
                for (int i = 0; i < tabs->count(); ++i)
                    if (tabs->tabText(i) == "Network") tabs->setCurrentIndex(i);
                for (QCheckBox* b : tabs->currentWidget()->findChildren<QCheckBox*>())
                    if (b->text() == step.unticked) QTest::mouseClick(b, Qt::LeftButton);
                if (step.tickClear)
                    for (QCheckBox* b : d->findChildren<QCheckBox*>())
                        if (b->text() == "Buffer clear before selecting new device.") b->setChecked(true);
                for (QPushButton* b : d->findChildren<QPushButton*>())
                    if (b->text() == "OK") QTest::mouseClick(b, Qt::LeftButton);
            });
            frame.Action(ID_CMD_GENERAL_CONFIG)->trigger();
            ASSERT_TRUE(ShowsThenIdle(frame, mark, {CommandText(CC_CONFIGURATION, 1), step.found}))
                << Since(frame, mark);
            const std::string after = Since(frame, mark);
            const std::string line = "Buffer changed with the unit target (" + step.target +
                                     "): it now holds the new buffer file of that target, " + every + " (" +
                                     SumsLine(frame) + "); the data of the former target is not kept.";
            EXPECT_EQ(CountOf(after, "Buffer changed with the unit target"), 1u) << after;
            const size_t said = after.find(line);
            EXPECT_NE(said, std::string::npos) << after;
            EXPECT_LT(said, after.find(CommandText(CC_CONFIGURATION, 1))) << after;
            EXPECT_NE(SumsLine(frame), loaded);
            EXPECT_EQ(Shown(frame).file, "");
            EXPECT_EQ(ChecksumGui(op, frame), SumsLine(frame));
            if (blank.empty()) blank = SumsLine(frame);
            EXPECT_EQ(SumsLine(frame), blank);
        }

        EXPECT_TRUE(op.AllAnswered());
        EXPECT_EQ(op.Unexpected(), Strings{});
        Close(frame);
    }
}

// Tarvel-W: a file in the buffer of a plain device; a selection that makes no
// buffer (a device of no size) names the device but shows no size, no file
// and no sums; the search's Clear Buffer forgets the file and its sums; a
// unit target whose library is absent shows no size under its empty name and
// the log says why no buffer was made.
TEST_F(BufferPanelsTest, TarvelWShowsOnlyWhatItsBufferHolds) {
    SeedMain(MODEL_TVW, 0);
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    StartWithLibrary(app);
    if (HasFatalFailure()) return;
    CMainFrame& frame = *app.MainFrame();
    SelectDeviceByName(op, frame, kPlainDevice);
    OpenFile(op, frame);
    EXPECT_EQ(Shown(frame).deviceSize, "0x0000100000 (1048576)");

    // A device whose buffer cannot be made: the error box, then the panels.
    AnswerDeviceByName(op, kSizelessDevice);
    Strings box;
    op.Then([&box](QWidget* d) {
        auto* b = qobject_cast<QMessageBox*>(d);
        ASSERT_NE(b, nullptr);
        box.push_back(b->text().toStdString());
        b->accept();
    });
    const std::string failed = RunEnabled(frame, ID_CMD_SELECT_DEVICE);
    EXPECT_NE(failed.find(CommandText(CC_SELECT_DEVICE, 0)), std::string::npos) << failed;
    EXPECT_EQ(box, Strings{"Create buffer failed."});
    EXPECT_EQ(frame.Form()->Value(form_id::kDeviceName).toStdString(), kSizelessDevice);
    EXPECT_EQ(Shown(frame), (Panels{"", "", "0000", "0000", "0x0000000000 (0)"}));

    SelectDeviceByName(op, frame, kPlainDevice);
    OpenFile(op, frame);
    size_t mark = tvtest::PaneText(frame).size();
    frame.Action(ID_CMD_FIND)->trigger();
    ASSERT_TRUE(ShowsThenIdle(frame, mark, {"Find Tarvel-W[1] OK."})) << Since(frame, mark);
    ASSERT_TRUE(Settled(frame)) << Since(frame, mark);
    EXPECT_NE(Since(frame, mark).find(CommandText(CC_CLEAR_BUFFER, 1)), std::string::npos) << Since(frame, mark);
    EXPECT_EQ(Shown(frame), (Panels{"", "", "0000", "0000", "0x0000100000 (1048576)"}));

    OpenFile(op, frame);
    mark = tvtest::PaneText(frame).size();
    ChooseUnitTarget(op, frame, "Tarvel-W #1");
    ASSERT_TRUE(ShowsThenIdle(frame, mark, {"Find Tarvel-W ..."})) << Since(frame, mark);
    ASSERT_TRUE(Settled(frame)) << Since(frame, mark) << LogFile(frame);
    const std::string after = Since(frame, mark);
    EXPECT_NE(after.find(CommandText(CC_CLEAR_BUFFER, 0)), std::string::npos) << after;
    EXPECT_EQ(frame.Form()->Value(form_id::kDeviceName).toStdString(), "");
    EXPECT_EQ(Shown(frame), (Panels{"", "", "0000", "0000", "0x0000000000 (0)"}));
    EXPECT_NE(after.find("No buffer is made: the device library of Tarvel-W #1 is not loaded."), std::string::npos)
        << after;
    EXPECT_EQ(after.find("Buffer cleared"), std::string::npos) << after;

    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

// Units that hold a device of their list: Device > Device Check takes it,
// and the device panel names it with the size of the buffer made for it.
class DeviceCheckPanelsTest : public BufferPanelsTest {
protected:
    DeviceCheckPanelsTest() { simArgs_.insert(simArgs_.end(), {"--selected", "1:1"}); }
};

TEST_F(DeviceCheckPanelsTest, DeviceCheckShowsTheDeviceTheUnitsHold) {
    SeedMain(MODEL_TVW, 0);
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    StartWithLibrary(app);
    if (HasFatalFailure()) return;
    CMainFrame& frame = *app.MainFrame();
    EXPECT_EQ(frame.Form()->Value(form_id::kDeviceName).toStdString(), "");

    const std::string ran = RunEnabled(frame, ID_CMD_DEVICE_CHECK);
    EXPECT_TRUE(Ended(ran, CC_READ_DEVICE)) << ran << LogFile(frame);
    EXPECT_NE(ran.find(CommandText(CC_READ_DEVICE, 1)), std::string::npos) << ran;
    EXPECT_EQ(frame.Form()->Value(form_id::kDeviceName).toStdString(), kPlainDevice);
    EXPECT_EQ(frame.Form()->Value(form_id::kManufacture).toStdString(), "SAMSUNG");
    EXPECT_EQ(Shown(frame).deviceSize, "0x0000100000 (1048576)");
    EXPECT_EQ(Shown(frame).checksum, frame.Facade().GetCheckSumGUI());

    EXPECT_EQ(op.Unexpected(), Strings{});
    Close(frame);
}

}  // namespace
