// The dialogs of the Tarvel-Z control offscreen: its option dialog, the
// vendor header, device selection and editor dialogs with the Tarvel-Z row,
// and its own WIFI display merge dialog.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/base/device_view.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/dialogs/buffer_tool_dlgs.h"
#include "control/dialogs/config_dlg.h"
#include "control/dialogs/config_pages.h"
#include "control/dialogs/device_select_dlg.h"
#include "control/dialogs/header_info_dlg.h"
#include "control/dialogs/hex_edit.h"
#include "control/dialogs/view_buffer_dlg.h"
#include "control/core/model_values.h"
#include "models/tarvel_z/tarvel_z_values.h"
#include "models/tarvel_z/wifi_file_merge_dlg.h"
#include "platform/desktop.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/tvz_control/tvz_fixture.h"

namespace {

using tvbuf::VendorField;
using tvtest::ScriptedDesktop;

// Drives the dialogs offscreen through their own widgets and handlers, then compares shown texts,
// results and stored fields. ZRules supplies the editor rules of the Tarvel-Z values; the header,
// selection and editor tests also run default rules, which shows what the row changes. Message
// boxes and file choosers go to a ScriptedDesktop, and modal runs are answered by a hook. Both are
// installed through platform setters and outlive a single dialog, so the tests that install them
// also put back null or an empty hook.
const dialogs::EditorRules& ZRules() { return TarvelZValues().traits.editor; }

// The text of the label whose buddy is `field`, or "" when none has it.
QString LabelOf(const QWidget* root, const QWidget* field) {
    // The buddy link is held by the label, not by the field, so the search has to go through the
    // labels. The first match wins.
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->buddy() == field) return l->text();
    return {};
}

QStringList Items(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
}

// ---- Option dialog ----

using TvzOptionDialogTest = tvztest::TvzControlTest;

TEST_F(TvzOptionDialogTest, PagesInOrderWithoutSegmentationBox) {
    CConfigDlg& dlg = ctrl->Config();
    QTabWidget* tabs = dlg.Tabs();
    ASSERT_EQ(tabs->count(), 4);
    const QStringList texts = {"File", "Buffer", "File Type", "USB"};
    for (int i = 0; i < tabs->count(); ++i) EXPECT_EQ(tabs->tabText(i), texts[i]);
    EXPECT_EQ(dlg.UsbPage().SegmentationBox(), nullptr);
    // The null accessor above covers the USB page only; this scan looks for the text under every
    // page of the dialog.
    for (QCheckBox* box : dlg.findChildren<QCheckBox*>()) EXPECT_NE(box->text(), "USB Data Segmentation");
    QComboBox* units = dlg.UsbPage().UnitList();
    EXPECT_EQ(LabelOf(&dlg.UsbPage(), units), "Target Tarvel-Z");
    // Index 0 stands for all units, so unit n sits at index n + 1: Tarvel-Z #1 is index 2, the
    // value the next test puts into UnitSelection.
    EXPECT_EQ(Items(units), QStringList({"All Tarvel-Z", "Tarvel-Z #0", "Tarvel-Z #1"}));
}

TEST_F(TvzOptionDialogTest, FreshControlDefaultsAndOkWithoutChangesKeepsThem) {
    const ConfigOptions fresh = Options();
    EXPECT_EQ(fresh.ClearFileLoad, TRUE);
    EXPECT_EQ(fresh.CRCSumFileLoad, TRUE);
    EXPECT_EQ(fresh.ChecksumFileLoad, TRUE);
    EXPECT_EQ(fresh.FlushMMF, TRUE);
    EXPECT_EQ(fresh.OverSizeFileLoad, FALSE);
    EXPECT_EQ(fresh.ClearSelectDevice, FALSE);
    EXPECT_EQ(fresh.DefaultData, 255);
    EXPECT_EQ(fresh.UnitSelection, 0);
    // ORed together, the three offsets give 0 only if each of them is 0.
    EXPECT_EQ(fresh.FileOffset | fresh.BufferOffset | fresh.BufferStart, 0u);
    const std::vector<std::string> masks = {"*.*",   "*.hex",       "*.s0,*.s1,*.s2,*.s19,*.mot",
                                            "*.hex,*.tek", "*.asc", "*.xdv,*.xpv", "*.jed", "*.pof", "*.prg"};
    std::vector<std::string> shown;
    // FileTypeMasks yields pointers, so the strings are copied out to compare text and not
    // addresses.
    for (const std::string* m : fresh.FileTypeMasks()) shown.push_back(*m);
    EXPECT_EQ(shown, masks);
    EXPECT_EQ(ctrl->Config().UsbPage().UnitChoiceEnabled(), TRUE);

    // Values the controls show in their own form come back unchanged.
    Options().DefaultData = 0x3C;
    Options().UnitSelection = 2;
    Options().FlushMMF = FALSE;
    // This has to be a copy: Options gives access to the live object, and comparing that with
    // itself after OnOK would prove nothing. The three values set above differ from the defaults
    // 255, 0 and TRUE, so a dialog that stored defaults would fail here.
    const ConfigOptions before = Options();
    CConfigDlg& dlg = ctrl->Config();
    dlg.show();
    EXPECT_EQ(dlg.UsbPage().UnitList()->currentIndex(), 2);
    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(Options(), before);

    // The unit choice lock shows on the next opening.
    ctrl->SerialConfigEnable(FALSE);
    // The same dialog object is shown a second time, so the lock must be picked up on showing and
    // not just at construction.
    dlg.show();
    EXPECT_FALSE(dlg.UsbPage().UnitList()->isEnabled());
    dlg.OnCancel();
}

// ---- Vendor header dialog ----

TEST(TvzHeaderDialog, EmptyNotesStoredAsDotsAndRequiredFieldsChecked) {
    // zRow picks the Tarvel-Z rules or default-constructed ones. The etc and product columns are
    // compared only when accepted is true.
    struct Case {
        const char* name;
        bool zRow;
        std::string remark, productNo, deviceName;
        bool accepted;
        std::string etc, product;  // stored
    } cases[] = {
        {"notes empty", true, "", "", "K9F1G08", true, "..", ".."},
        {"notes given", true, "first run", "P-17", "K9F1G08", true, "first run", "P-17"},
        {"remark only", true, "r", "", "K9F1G08", true, "r", ".."},
        {"device name empty", true, "", "", "", false, "", ""},
        {"plain row keeps them empty", false, "", "", "K9F1G08", true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new desktop for each case starts with no recorded boxes, so the counts below belong to
        // this case alone.
        ScriptedDesktop desktop;
        platform::SetDesktop(&desktop);
        CHeaderInfo dlg;
        dlg.WarningCaption = TarvelZValues().captionWarning;
        const dialogs::EditorRules rules = c.zRow ? ZRules() : dialogs::EditorRules{};
        dlg.DotsForEmptyNotes = rules.headerDotsForEmptyNotes;
        dlg.show();
        // These edits get the same text in each case. As other rows are accepted with an empty
        // remark and product number, the refusal in the "device name empty" row comes from edit
        // 1010.
        for (int id : {1024, 1025, 1026, 1027, 1028, 1030}) dlg.Edit(id)->setText("x");
        // Entered in lower case; the stored CheckSum field is expected in upper case, as AB12.
        dlg.Edit(1017)->setText("ab12");
        dlg.Edit(1032)->setText("c0de");
        dlg.Edit(1029)->setText(QString::fromStdString(c.remark));
        dlg.Edit(1033)->setText(QString::fromStdString(c.productNo));
        dlg.Edit(1010)->setText(QString::fromStdString(c.deviceName));
        dlg.OnOK();
        if (c.accepted) {
            EXPECT_EQ(dlg.result(), QDialog::Accepted);
            EXPECT_TRUE(desktop.boxes.empty());
            EXPECT_EQ(tvbuf::FieldText(dlg.Fields, VendorField::Etc), c.etc);
            EXPECT_EQ(tvbuf::FieldText(dlg.Fields, VendorField::ProductNo), c.product);
            EXPECT_EQ(tvbuf::FieldText(dlg.Fields, VendorField::CheckSum), "AB12");
        } else {
            // A refusal keeps the dialog open and shows exactly one box, whose caption is the
            // WarningCaption assigned above.
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_NE(dlg.result(), QDialog::Accepted);
            ASSERT_EQ(desktop.boxes.size(), 1u);
            EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Warning);
            EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-Z Warning");
            EXPECT_EQ(desktop.boxes[0].text, "Please, fill out all columns.");
        }
        // A refused dialog is still open at this point. The desktop is local to the pass, so its
        // pointer is taken back before the object goes out of scope.
        dlg.hide();
        platform::SetDesktop(nullptr);
    }
}

// ---- Device selection dialog ----

// Two records of one manufacturer, as the Tarvel-Z library's catalog shows
// them.
class TwoDevices final : public DeviceCatalog {
public:
    TwoDevices() {
        // Size counts units of the device's width, not bytes: 0x4000000 units of 16 bits are
        // 0x8000000, or 134217728, bytes, which is the device size the selection dialog shows.
        Set(views_[0], "K9F1G08", 16, 0x4000000, "TSOP48", "TSOP48-NAND");
        Set(views_[1], "AT24C02", 8, 0x100, "SOIC8", "SOIC8-EE");
    }
    int32_t DeviceCount() const override { return 2; }
    // An index other than 0 or 1 gives null.
    const DeviceView* View(int32_t i) const override { return i >= 0 && i < 2 ? &views_[i] : nullptr; }
    int32_t ManufacturerCount() const override { return 1; }
    const char* ManufacturerName(int32_t i) const override { return i == 0 ? "SAMSUNG" : nullptr; }
    // Answers -1 for any name, and SetChecksumEnd ignores its arguments, so the catalog stays as
    // the constructor filled it.
    int32_t FindDevice(const std::string&, const std::string&) const override { return -1; }
    void SetChecksumEnd(int32_t, int64_t) override {}

private:
    static void Set(DeviceView& v, const char* name, uint8_t width, int64_t size, const char* package,
                    const char* adapter) {
        std::strncpy(v.Name, name, sizeof v.Name - 1);
        v.Width = width;
        v.Size = size;
        v.Package = package;
        v.Adapter = adapter;
    }
    DeviceView views_[2];
};

TEST(TvzSelectDialog, ColumnsPackageAndDeviceSize) {
    const TwoDevices library;
    // EntriesOf converts the catalog interface into the devsel type the dialogs take. They are
    // given only its address, so it is declared before them and outlives them.
    const devsel::DeviceCatalog catalog = devsel::EntriesOf(library);
    CSelectDeviceDlg dlg;
    dlg.Columns = ZRules().selectColumns;
    dlg.Library = &catalog;
    dlg.show();
    QTreeWidget* list = dlg.DeviceList();
    EXPECT_EQ(list->headerItem()->text(0), "Device");
    EXPECT_EQ(list->headerItem()->text(1), "Package");
    EXPECT_EQ(list->headerItem()->text(2), "Adapter / Module");
    const int width = list->viewport()->width();
    // The widths are integer fractions of the viewport: at 300 pixels the columns take 100, 60 and
    // 150, together 310, slightly more than the visible width.
    EXPECT_EQ(list->columnWidth(0), width / 3);
    EXPECT_EQ(list->columnWidth(1), width / 5);
    EXPECT_EQ(list->columnWidth(2), width / 2);

    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(1), "TSOP48");
    // Without a selected row the text gives totals; selecting one replaces them with that device's
    // details, with no further call from the test.
    EXPECT_EQ(dlg.InfoText, "Total Selected Device: 2, Select: 2");
    list->topLevelItem(0)->setSelected(true);
    EXPECT_EQ(dlg.InfoText,
              "Device : K9F1G08\r\nManufacture : SAMSUNG\r\nDevice Size : 0x0008000000(134217728)\r\n"
              "Adapter : TSOP48-NAND");
    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.SelectedDevice, 0);

    // The plain row keeps its own columns.
    CSelectDeviceDlg plain;
    plain.Library = &catalog;
    plain.show();
    EXPECT_EQ(plain.DeviceList()->headerItem()->text(2), "Adapter");
    // The default rules give the first column half of the viewport instead of a third.
    EXPECT_EQ(plain.DeviceList()->columnWidth(0), plain.DeviceList()->viewport()->width() / 2);
}

// ---- Buffer editor and its tools ----

class TvzEditorTest : public tvtest::OwnedBufferTest {
protected:
    // Also clears the hook when a test ends early, since a hook may refer to locals of the test
    // body.
    void TearDown() override { platform::SetModalHook({}); }
};

TEST_F(TvzEditorTest, CloseButtonAndHexLabelsFollowTheRow) {
    struct Case {
        const char* name;
        dialogs::EditorRules rules;
        QString close, address;
        QStringList fill;
        QString find;
    } cases[] = {
        {"Tarvel-Z", ZRules(), "Close", "Current Address(h) : ", {"Fill Data(h)", "Start Offset(h)", "End Offset(h)"},
         "Address(h)"},
        {"plain", {}, "OK", "Current Address : ", {"Fill Data", "Start Offset", "End Offset"}, "Address"},
    };
    Make(256);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rules are handed over at construction, so each case needs a dialog of its own on the
        // same 256-byte buffer.
        CViewBufferDlg dlg(&buf, buf.BufferSize(), c.rules);
        dlg.show();
        EXPECT_TRUE(dlg.Button(c.close));
        // The other caption must be absent, which shows that the button is renamed and not added
        // beside the first.
        EXPECT_FALSE(dlg.Button(c.close == "OK" ? "Close" : "OK"));
        EXPECT_EQ(LabelOf(&dlg, dlg.AddressEdit()), c.address);
        EXPECT_EQ(LabelOf(&dlg.FindDialog, dlg.FindDialog.AddressField()), c.find);

        QStringList fill;
        // Runs inside OnFillBuffer, while the fill tool exists as a child of dlg. Labels are
        // collected in the order fill, start, end, matching Case::fill, and the tool is then
        // answered with IDCANCEL. If the hook never met the tool, the list would stay empty and
        // the comparison below would fail.
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            if (name != "CEraseBufferDlg") return std::nullopt;
            // The tools have no meta-objects of their own: find them by type.
            for (QDialog* child : dlg.findChildren<QDialog*>())
                if (auto* tool = dynamic_cast<CEraseBufferDlg*>(child))
                    for (QWidget* field : std::initializer_list<QWidget*>{tool->FillField(), tool->StartField(),
                                                                          tool->EndField()})
                        fill << LabelOf(tool, field);
            return IDCANCEL;
        });
        dlg.OnFillBuffer();
        EXPECT_EQ(fill, c.fill);
        // The hook refers to dlg and fill, which end with this pass.
        platform::SetModalHook({});
    }
}

// ---- WIFI display merge dialog ----

class WifiMergeDialogTest : public ::testing::Test {
protected:
    // The dlg member is already constructed when this runs, so the scripted desktop serves what
    // the dialog does later, such as opening a chooser.
    void SetUp() override { platform::SetDesktop(&desktop); }
    void TearDown() override {
        platform::SetModalHook({});
        platform::SetDesktop(nullptr);
    }

    ScriptedDesktop desktop;
    CWIFIFileMerge dlg;
};

TEST_F(WifiMergeDialogTest, ControlsAndTexts) {
    EXPECT_EQ(dlg.windowTitle(), "WIFI Display File Merge");
    EXPECT_EQ(dlg.objectName(), "209");
    // Each row ties an edit to its Select button and label. Labels are compared literally,
    // including the space before the parenthesis that only the second one has.
    const struct {
        int edit, select;
        QString label;
    } rows[] = {{216, 217, "Partition Header File Example(image.conf)"},
                {218, 219, "Image Data File Example (image_data.bin)"}};
    for (const auto& r : rows) {
        QLineEdit* edit = dlg.Edit(r.edit);
        ASSERT_TRUE(edit) << r.edit;
        EXPECT_EQ(edit->objectName(), QString::number(r.edit));
        EXPECT_TRUE(edit->text().isEmpty());
        EXPECT_EQ(LabelOf(&dlg, edit), r.label);
        ASSERT_TRUE(dlg.SelectButton(r.select));
        EXPECT_EQ(dlg.SelectButton(r.select)->text(), "Select");
    }
    EXPECT_EQ(dlg.OpenButton()->text(), "Open");
    // As the default button, Open is also what the Enter key triggers.
    EXPECT_TRUE(dlg.OpenButton()->isDefault());
    EXPECT_EQ(dlg.CancelButton()->text(), "Cancel");
}

TEST_F(WifiMergeDialogTest, OpenWithEmptyEditsHandsOnEmptyPaths) {
    // The stale values show that Open overwrites both paths even when the edits are empty, and
    // does so without a message box.
    dlg.ConfigFilePath = "stale.conf";
    dlg.ImageFilePath = "stale.bin";
    dlg.show();
    QTest::mouseClick(dlg.OpenButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.ConfigFilePath, "");
    EXPECT_EQ(dlg.ImageFilePath, "");
    EXPECT_TRUE(desktop.boxes.empty());
}

TEST_F(WifiMergeDialogTest, SelectFillsItsEditAndCancelOfTheChooserChangesNothing) {
    // One scripted answer per chooser, in click order: the first returns a path for edit 216, the
    // second is a cancel, so edit 218 keeps its typed text.
    desktop.opens = {std::string("/data/set/image.conf"), std::nullopt};
    dlg.show();
    dlg.Edit(218)->setText("typed_data.bin");
    QTest::mouseClick(dlg.SelectButton(217), Qt::LeftButton);
    EXPECT_EQ(dlg.Edit(216)->text(), "/data/set/image.conf");
    QTest::mouseClick(dlg.SelectButton(219), Qt::LeftButton);
    EXPECT_EQ(dlg.Edit(218)->text(), "typed_data.bin");

    // The cancelled chooser is recorded too, so request 0 belongs to the header file and request 1
    // to the image data.
    ASSERT_EQ(desktop.openRequests.size(), 2u);
    // A filter is a list of description and pattern pairs separated by bars and closed by a double
    // bar. The default extension is expected with its leading "*.".
    const struct {
        const char* filter;
        const char* extension;
    } expected[] = {{"Header File(*.conf)|*.conf|All File(*.*)|*.*||", "*.conf"},
                    {"Data File(*.bin)|*.bin|All File(*.*)|*.*||", "*.bin"}};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(desktop.openRequests[i].filter, expected[i].filter);
        EXPECT_EQ(desktop.openRequests[i].defaultExtension, expected[i].extension);
        EXPECT_TRUE(desktop.openRequests[i].mustExist);
    }
    // The paths are taken from the edits only on Open.
    EXPECT_EQ(dlg.ConfigFilePath, "");
    dlg.OnOK();
    EXPECT_EQ(dlg.ConfigFilePath, "/data/set/image.conf");
    EXPECT_EQ(dlg.ImageFilePath, "typed_data.bin");
}

TEST_F(WifiMergeDialogTest, ModalRunAnswersAndCancel) {
    struct Case {
        int answer;
        std::vector<std::string> paths;  // what the hook fills in
    } cases[] = {{IDOK, {"a.conf", "b.bin"}}, {IDCANCEL, {}}};
    for (const Case& c : cases) {
        std::vector<std::string> names;
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            names.push_back(name);
            // ShownPathForm gives access to the dialog being run. SetPaths takes the configuration
            // path first and the image path second; the cancel case has no paths and leaves the
            // form alone.
            if (auto* form = platform::ShownPathForm(); form && !c.paths.empty()) form->SetPaths(c.paths);
            return c.answer;
        });
        // A separate dialog for each answer, so that no result or path carries over from the case
        // before.
        CWIFIFileMerge run;
        EXPECT_EQ(run.DoModal(), c.answer);
        // One entry means that DoModal asked the hook exactly once, under the dialog's class name.
        EXPECT_EQ(names, std::vector<std::string>{"CWIFIFileMerge"});
        if (!c.paths.empty()) {
            EXPECT_EQ(run.ConfigFilePath, c.paths[0]);
            EXPECT_EQ(run.ImageFilePath, c.paths[1]);
        }
    }
}

}  // namespace
