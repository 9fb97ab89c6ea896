// The moviNAND & NAND file dialog and the Tarvel-W form of the WIFI Display
// file dialog: texts, ids, the two modes and what Open hands back.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/images/movinand_files.h"
#include "control/buffer/merges/wifi_files.h"
#include "control/dialogs/movinand_file_dlg.h"
#include "control/dialogs/wifi_file_dlg.h"
#include "platform/desktop.h"
#include "tests/dialogs/scripted_desktop.h"

namespace {

constexpr int kPairRadio = 205, kMergeRadio = 206;
constexpr int kMoviEdit = 207, kMoviSelect = 208, kNandEdit = 209, kNandSelect = 210, kMergeEdit = 211,
              kMergeSelect = 212;

class MoviNandFileTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetDesktop(&desktop); }
    void TearDown() override {
        platform::SetDesktop(nullptr);
        platform::SetModalHook({});
        movinand_files::SetMaker({});
        wifi_files::SetMaker({});
    }
    // Which of the mode's controls are enabled: pair edits and buttons, merge
    // edit and button.
    static void ExpectMode(CmoviNANDFileSelectDlg& dlg, bool pair) {
        EXPECT_EQ(dlg.Mode, pair ? 1 : 0);
        EXPECT_EQ(dlg.Radio(kPairRadio)->isChecked(), pair);
        EXPECT_EQ(dlg.Radio(kMergeRadio)->isChecked(), !pair);
        for (int id : {kMoviEdit, kNandEdit}) EXPECT_EQ(dlg.Edit(id)->isEnabled(), pair) << id;
        for (int id : {kMoviSelect, kNandSelect}) EXPECT_EQ(dlg.SelectButton(id)->isEnabled(), pair) << id;
        EXPECT_EQ(dlg.Edit(kMergeEdit)->isEnabled(), !pair);
        EXPECT_EQ(dlg.SelectButton(kMergeSelect)->isEnabled(), !pair);
    }
    static std::vector<std::string> LabelTexts(const QWidget& w) {
        std::vector<std::string> out;
        for (const QLabel* l : w.findChildren<QLabel*>()) out.push_back(l->text().toStdString());
        return out;
    }

    tvtest::ScriptedDesktop desktop;
};

TEST_F(MoviNandFileTest, TemplateOpensInMergeFileMode) {
    CmoviNANDFileSelectDlg dlg;
    dlg.show();
    EXPECT_EQ(dlg.windowTitle().toStdString(), "moviNAND & NAND File Open");
    EXPECT_EQ(dlg.objectName().toStdString(), "203");
    ASSERT_NE(dlg.Radio(kPairRadio), nullptr);
    // "&&" shows one ampersand.
    EXPECT_EQ(dlg.Radio(kPairRadio)->text().toStdString(), "Select moviNAND && NAND files");
    EXPECT_EQ(dlg.Radio(kMergeRadio)->text().toStdString(), "Select merge file");
    for (int id : {kPairRadio, kMergeRadio}) EXPECT_EQ(dlg.Radio(id)->objectName().toStdString(), std::to_string(id));
    for (int id : {kMoviEdit, kNandEdit, kMergeEdit}) {
        ASSERT_NE(dlg.Edit(id), nullptr) << id;
        EXPECT_EQ(dlg.Edit(id)->objectName().toStdString(), std::to_string(id));
        EXPECT_EQ(dlg.Edit(id)->text(), "");
    }
    for (int id : {kMoviSelect, kNandSelect, kMergeSelect}) {
        ASSERT_NE(dlg.SelectButton(id), nullptr) << id;
        EXPECT_EQ(dlg.SelectButton(id)->objectName().toStdString(), std::to_string(id));
        EXPECT_EQ(dlg.SelectButton(id)->text().toStdString(), "Select");
    }
    EXPECT_EQ(LabelTexts(dlg), (std::vector<std::string>{"moviNAND File", "NAND File", "Merge File"}));
    EXPECT_EQ(dlg.OpenButton()->text().toStdString(), "Open");
    EXPECT_TRUE(dlg.OpenButton()->isDefault());
    EXPECT_EQ(dlg.CancelButton()->text().toStdString(), "Cancel");
    ExpectMode(dlg, false);
    dlg.CancelButton()->click();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

// Switching the mode keeps what was typed; Open reads only the mode's edits.
TEST_F(MoviNandFileTest, ModesKeepTypedTextsAndOpenTakesTheModesEdits) {
    for (const bool pair : {true, false}) {
        SCOPED_TRACE(pair ? "pair" : "merge");
        CmoviNANDFileSelectDlg dlg;
        dlg.show();
        dlg.Edit(kMergeEdit)->setText(QStringLiteral("/m/merged.bin"));
        dlg.Radio(kPairRadio)->click();
        ExpectMode(dlg, true);
        dlg.Edit(kMoviEdit)->setText(QStringLiteral("/m/a.mst"));
        dlg.Edit(kNandEdit)->setText(QStringLiteral("/m/b.bin"));
        dlg.Radio(kMergeRadio)->click();
        ExpectMode(dlg, false);
        EXPECT_EQ(dlg.Edit(kMoviEdit)->text().toStdString(), "/m/a.mst");
        EXPECT_EQ(dlg.Edit(kMergeEdit)->text().toStdString(), "/m/merged.bin");
        if (pair) dlg.Radio(kPairRadio)->click();

        dlg.OpenButton()->click();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.Mode, pair ? 1 : 0);
        EXPECT_EQ(dlg.MoviNandFilePath, pair ? "/m/a.mst" : "");
        EXPECT_EQ(dlg.NandFilePath, pair ? "/m/b.bin" : "");
        EXPECT_EQ(dlg.MergeFilePath, pair ? "" : "/m/merged.bin");
        EXPECT_TRUE(desktop.boxes.empty());
    }
}

TEST_F(MoviNandFileTest, AnEmptyPathOfTheModeKeepsTheDialogOpen) {
    struct Case {
        const char* name;
        bool pair;
        const char *movi, *nand, *merge;
    } cases[] = {
        {"merge file empty", false, "/a.mst", "/b.bin", ""},
        {"NAND file empty", true, "/a.mst", "", "/c.bin"},
        {"moviNAND file empty", true, "", "/b.bin", "/c.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.boxes.clear();
        CmoviNANDFileSelectDlg dlg;
        dlg.BoxCaption = "Tarvel-W Warning";
        dlg.show();
        dlg.Edit(kMoviEdit)->setText(QString::fromLatin1(c.movi));
        dlg.Edit(kNandEdit)->setText(QString::fromLatin1(c.nand));
        dlg.Edit(kMergeEdit)->setText(QString::fromLatin1(c.merge));
        if (c.pair) dlg.Radio(kPairRadio)->click();
        dlg.OpenButton()->click();
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_NE(dlg.result(), QDialog::Accepted);
        ASSERT_EQ(desktop.boxes.size(), 1u);
        EXPECT_EQ(desktop.boxes[0].text, "Select the file.");
        EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-W Warning");
        dlg.reject();
    }
}

TEST_F(MoviNandFileTest, SelectButtonsFillTheirEdits) {
    CmoviNANDFileSelectDlg dlg;
    dlg.show();
    dlg.Radio(kPairRadio)->click();
    desktop.opens = {"/s/a.mst", "/s/b.bin", std::nullopt};
    dlg.SelectButton(kMoviSelect)->click();
    dlg.SelectButton(kNandSelect)->click();
    dlg.Edit(kMergeEdit)->setText(QStringLiteral("/typed.bin"));
    dlg.Radio(kMergeRadio)->click();
    dlg.SelectButton(kMergeSelect)->click();  // cancelled: the edit stays
    EXPECT_EQ(dlg.Edit(kMoviEdit)->text().toStdString(), "/s/a.mst");
    EXPECT_EQ(dlg.Edit(kNandEdit)->text().toStdString(), "/s/b.bin");
    EXPECT_EQ(dlg.Edit(kMergeEdit)->text().toStdString(), "/typed.bin");
    const struct {
        const char *filter, *extension;
    } expected[] = {{"moviNAND Binary File(*.mst)|*.mst||", "*.mst"},
                    {"NAND Binary File(*.*)|*.*||", "*.*"},
                    {"Merge Binary File(*.*)|*.*||", "*.*"}};
    ASSERT_EQ(desktop.openRequests.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(desktop.openRequests[i].filter, expected[i].filter);
        EXPECT_EQ(desktop.openRequests[i].defaultExtension, expected[i].extension);
        EXPECT_TRUE(desktop.openRequests[i].mustExist);
    }
    dlg.reject();
}

TEST_F(MoviNandFileTest, EngineOpensTheFormThroughTheHookOrTheWidgets) {
    std::unique_ptr<movinand_files::MoviNandFiles> bare = movinand_files::MakeMoviNandFiles(nullptr);
    EXPECT_EQ(dynamic_cast<QWidget*>(bare.get()), nullptr);
    EXPECT_EQ(bare->DoModal(), IDCANCEL);

    std::vector<std::string> asked;
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        asked.push_back(name);
        EXPECT_NE(movinand_files::ShownMoviNandFiles(), nullptr);
        if (platform::IPathForm* form = platform::ShownPathForm()) form->SetPaths({"/a.mst", "/b.bin"});
        return IDOK;
    });
    EXPECT_EQ(bare->DoModal(), IDOK);
    EXPECT_EQ(asked, std::vector<std::string>{"CmoviNANDFileSelectDlg"});
    EXPECT_EQ(bare->Mode, 1);
    EXPECT_EQ(bare->NandFilePath, "/b.bin");
    EXPECT_EQ(movinand_files::ShownMoviNandFiles(), nullptr);
    platform::SetModalHook({});

    dialogs::InstallMoviNandFileDialog();
    std::unique_ptr<movinand_files::MoviNandFiles> widget = movinand_files::MakeMoviNandFiles(nullptr);
    auto* dlg = dynamic_cast<CmoviNANDFileSelectDlg*>(widget.get());
    ASSERT_NE(dlg, nullptr);
    QTimer::singleShot(0, dlg, [dlg] {
        ASSERT_TRUE(dlg->isVisible());
        dlg->Edit(kMergeEdit)->setText(QStringLiteral("/shown.bin"));
        dlg->OpenButton()->click();
    });
    EXPECT_EQ(widget->DoModal(), IDOK);
    EXPECT_EQ(widget->Mode, 0);
    EXPECT_EQ(widget->MergeFilePath, "/shown.bin");
}

// The Tarvel-W form of the WIFI Display dialog: template 209 with the
// controls 237 to 242, the same texts; Open with empty paths is still OK.
TEST_F(MoviNandFileTest, TarvelWWifiDialogCarriesItsIds) {
    const wifi_files::DialogIds ids{209, 237, 238, 239, 240, 241, 242};
    dialogs::InstallWifiFileDialog();
    std::unique_ptr<wifi_files::WifiFiles> form = wifi_files::MakeWifiFiles(nullptr, ids);
    auto* dlg = dynamic_cast<CWIFIFileOpenDlg*>(form.get());
    ASSERT_NE(dlg, nullptr);
    QTimer::singleShot(0, dlg, [dlg] {
        EXPECT_EQ(dlg->windowTitle().toStdString(), "WIFI Display File Merge");
        EXPECT_EQ(dlg->objectName().toStdString(), "209");
        const struct {
            int label, edit, button;
            const char* text;
        } rows[] = {{237, 239, 241, "Partition Header File Example(image.conf)"},
                    {238, 240, 242, "Image Data File Example (image_data.bin)"}};
        for (const auto& r : rows) {
            ASSERT_NE(dlg->Label(r.label), nullptr);
            EXPECT_EQ(dlg->Label(r.label)->text().toStdString(), r.text);
            EXPECT_EQ(dlg->Label(r.label)->objectName().toStdString(), std::to_string(r.label));
            ASSERT_NE(dlg->Edit(r.edit), nullptr);
            EXPECT_EQ(dlg->Edit(r.edit)->objectName().toStdString(), std::to_string(r.edit));
            ASSERT_NE(dlg->SelectButton(r.button), nullptr);
            EXPECT_EQ(dlg->SelectButton(r.button)->objectName().toStdString(), std::to_string(r.button));
        }
        EXPECT_EQ(dlg->Edit(231), nullptr);
        dlg->OpenButton()->click();
    });
    EXPECT_EQ(form->DoModal(), IDOK);
    EXPECT_EQ(form->ConfigFilePath, "");
    EXPECT_EQ(form->ImageFilePath, "");
    EXPECT_TRUE(desktop.boxes.empty());
}

}  // namespace
