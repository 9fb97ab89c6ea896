// The program's file commands on the Tarvel-Z control, each dialog answered
// as an operator answers it: a data file opened, sent to both units, saved as
// Intel HEX and opened again; the NAND image merged from its configuration
// and data files; a fuse-map device offering JEDEC files.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "host/main_frame.h"
#include "host/tarvel_app.h"
#include "models/tarvel_z/tvz_control.h"
#include "platform/desktop.h"
#include "tests/host/modal_answers.h"
#include "tests/host/sim_units_fixture.h"
#include "tests/host/usb_serving_fixture.h"
#include "tests/support/unit_downloads.h"

namespace {

using tvtest::kEventWaitMs;

constexpr const char* kNor = "NOR 1M";
constexpr const char* kNand = "NAND 2M";
constexpr const char* kGal = "GAL 22V10";
constexpr size_t kBlock = 32768;
constexpr char kFill = '\xFF';  // the DefaultData option as it comes

std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

class TarvelZFilesTest : public tvtest::UsbServingTest {
protected:
    // A plain device, a NAND device of the merge and a fuse-map device read
    // from JEDEC files.
    TarvelZFilesTest() : UsbServingTest("z", TarvelZModel(), "qlxmaster_tvz.bix") {
        simArgs_ = {"--z-device", std::string("0:DEMO:") + kNor + ":0x100000:8:1:AD-DIP32",
                    "--z-device", std::string("0:DEMO:") + kNand + ":0x200000:8:1:AD-TSOP48:0x8007",
                    "--z-device", std::string("1:DEMO:") + kGal + ":5892:1:343:AD-PLCC28:0:0x20"};
        platform::SetDesktop(&QtDesktop());
    }
    ~TarvelZFilesTest() override { platform::SetDesktop(nullptr); }

    static std::string Run(CMainFrame& frame, UINT id) { return RunEnabled(frame, id); }

    // The file types the next file dialog offers, then the dialog cancelled.
    static void TypesOffered(tvtest::ModalAnswers& op, QStringList& types) {
        op.Then([&types](QWidget* d) {
            auto* files = qobject_cast<QFileDialog*>(d);
            ASSERT_NE(files, nullptr);
            types = files->nameFilters();
            files->reject();
        });
    }

    void NoPauses(CMainFrame& frame) {
        auto* control = static_cast<CTarvelZActiveXCtrl*>(frame.Facade().m_TVZ.control());
        ASSERT_NE(control, nullptr);
        control->Units().Timings().sleep = [](uint32_t) {};
    }
};

TEST_F(TarvelZFilesTest, OperatorOpensSavesAndMergesFromTheWindow) {
    const std::string data = RandomBytes(200000, 7), dataPath = env.Path("data/plain.bin");
    tvtest::WriteFile(dataPath, data);
    const std::string conf = env.Path("data/image.conf");
    tvtest::WriteFile(conf, "nand:page_size:4096\nnand:oob_size:0x80\npartition:boot:0x0:0x40000:1:0x0\n"
                            "partition:rootfs:0x40000:0x100000:2:0x1\n");
    const std::string hexPath = env.Path("saved/plain.hex"), mergedPath = env.Path("saved/merged.bin");
    std::filesystem::create_directories(env.Path("saved"));

    SeedMain(MODEL_TVZ, 0);
    tvtest::ModalAnswers op;
    CTarvelApp app(env.moduleDir());
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainFrame();
    ASSERT_TRUE(Settled(frame)) << tvtest::PaneText(frame) << LogFile(frame);
    ASSERT_EQ(frame.Facade().GetDeviceCount(), 2);
    NoPauses(frame);
    if (HasFatalFailure()) return;
    std::string ran = Run(frame, ID_CMD_UPLOAD_LIBRARY);
    ASSERT_TRUE(Ended(ran, CC_UPLOAD_LIBRARY)) << ran;

    // A plain device: open, send to both units, save as Intel HEX, open that.
    SelectDeviceByName(op, frame, kNor);
    op.Then([&](QWidget* d) { tvtest::ChooseInFileDialog(d, "Binary", dataPath); });
    ran = Run(frame, ID_CMD_OPEN);
    ASSERT_TRUE(Ended(ran, CC_FILE_OPEN)) << ran;
    const std::string image = data + std::string((1 << 20) - data.size(), kFill);
    ran = Run(frame, ID_CMD_DOWNLOAD_DATA);
    EXPECT_TRUE(Ended(ran, CC_DATA_DOWNLOAD)) << ran;
    tvtest::ExpectUnitsHold(*sim_, env.Path("stored"), image, kBlock, kFill);
    op.Then([&](QWidget* d) { tvtest::ChooseInFileDialog(d, "Intel Hex", hexPath); });
    ran = Run(frame, ID_CMD_SAVE);
    EXPECT_TRUE(Ended(ran, CC_FILE_SAVE)) << ran;
    ASSERT_TRUE(std::filesystem::exists(hexPath));
    EXPECT_EQ(tvtest::ReadFile(hexPath).rfind(":", 0), 0u);
    op.Then([&](QWidget* d) { tvtest::ChooseInFileDialog(d, "All Hex", hexPath); });
    ran = Run(frame, ID_CMD_OPEN);
    EXPECT_TRUE(Ended(ran, CC_FILE_OPEN)) << ran;
    ran = Run(frame, ID_CMD_DOWNLOAD_DATA);
    EXPECT_TRUE(Ended(ran, CC_DATA_DOWNLOAD)) << ran;
    tvtest::ExpectUnitsHold(*sim_, env.Path("stored2"), image, kBlock, kFill);

    // The NAND device: File > Merge with its two files, then saved whole.
    SelectDeviceByName(op, frame, kNand);
    op.Then([&](QWidget* d) {
        EXPECT_EQ(d->windowTitle().toStdString(), "WIFI Display File Merge");
        const QList<QLineEdit*> edits = d->findChildren<QLineEdit*>();
        ASSERT_EQ(edits.size(), 2);
        auto top = [d](QWidget* w) { return w->mapTo(d, QPoint(0, 0)).y(); };
        QLineEdit* first = top(edits[0]) < top(edits[1]) ? edits[0] : edits[1];
        QLineEdit* second = first == edits[0] ? edits[1] : edits[0];
        first->setText(QString::fromStdString(conf));
        second->setText(QString::fromStdString(dataPath));
        for (QPushButton* b : d->findChildren<QPushButton*>())
            if (b->text().remove('&') == "Open") QTest::mouseClick(b, Qt::LeftButton);
    });
    ran = Run(frame, ID_CMD_MERGE);
    ASSERT_TRUE(Ended(ran, CC_FILE_MERGE)) << ran;
    // The merge names no one file: the panel keeps no size of the file
    // opened before.
    EXPECT_EQ(frame.Form()->Value(form_id::kFileName).toStdString(), "");
    EXPECT_EQ(frame.Form()->Value(form_id::kFileSize).toStdString(), "");
    op.Then([&](QWidget* d) { tvtest::ChooseInFileDialog(d, "Binary", mergedPath); });
    ran = Run(frame, ID_CMD_SAVE);
    EXPECT_TRUE(Ended(ran, CC_FILE_SAVE)) << ran;
    const std::string merged = tvtest::ReadFile(mergedPath);
    ASSERT_EQ(merged.size(), 0x200000u);
    EXPECT_EQ(merged.substr(0, 9), std::string("CAVHEAD0\0", 9));
    const auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(merged[at + i]);
        return v;
    };
    EXPECT_EQ(u32(8), 4096u);
    EXPECT_EQ(u32(12), 0x80u);
    EXPECT_EQ(u32(28), 2u);
    EXPECT_EQ(u32(48 + 4), 0x100000u);
    EXPECT_EQ(merged.substr(1024, data.size()), data);

    // The fuse-map device offers JEDEC files only.
    SelectDeviceByName(op, frame, kGal);
    QStringList types;
    TypesOffered(op, types);
    ran = Run(frame, ID_CMD_OPEN);
    EXPECT_EQ(types.size(), 1) << types.join(" | ").toStdString();
    EXPECT_TRUE(!types.isEmpty() && types.front().startsWith("Jed File")) << types.join(" | ").toStdString();

    EXPECT_TRUE(op.AllAnswered());
    EXPECT_EQ(op.Unexpected(), std::vector<std::string>{});
    frame.OnClose();
    while (!frame.OnExitTimer(10)) QApplication::processEvents();
}

}  // namespace
