// The dialogs the Tarvel-P control shares with the other USB controls, with
// what is the Tarvel-P control's own in them: the device selection over its
// records, the checksum target, the option dialog's USB page and the unit
// EEPROM dialog with its member.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/dialogs/checksum_target_dlg.h"
#include "control/dialogs/config_dlg.h"
#include "control/dialogs/config_pages.h"
#include "control/dialogs/device_select_dlg.h"
#include "control/dialogs/logic/device_filter.h"
#include "control/usb/setup_serial_num_dlg.h"
#include "platform/desktop.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/support/tvp_library_image.h"
#include "tests/tvp_control/tvp_fixture.h"

namespace {

using platform::BoxKind;

QStringList Items(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
}

class TvpDialogsTest : public tvptest::TvpDesktopTest<tvtest::ScriptedDesktop> {};

// The detail text gives the device size as (width / 8) x size: a device one
// bit wide shows 0; the lists take the record's package and adapter names.
TEST_F(TvpDialogsTest, SelectionDetailOfTheRecords) {
    tvpimage::Rec words;
    words.maker = "Maker";
    words.name = "WORDS";
    words.package = "TSOP48";
    words.adapter = "AD-TSOP48";
    words.width = 16;
    words.size = 0x100000;
    tvpimage::Rec fuses = words;
    fuses.name = "FUSES";
    fuses.package = "DIP20";
    fuses.adapter = "AD-DIP20";
    fuses.width = 1;
    fuses.size = 4096;
    tvtest::WriteFile(LibraryPath(0), tvpimage::Record(words) + tvpimage::Record(fuses));
    Call(dispid_p::InitTVP, {Variant::I2(-1), Variant::I4(0)});
    ASSERT_EQ(ctrl->Library().DeviceCount(), 2);

    const devsel::DeviceCatalog catalog = devsel::EntriesOf(ctrl->Library());
    CSelectDeviceDlg dlg;
    dlg.Columns = TarvelPValues().traits.editor.selectColumns;
    dlg.Library = &catalog;
    dlg.show();
    QTreeWidget* list = dlg.DeviceList();
    EXPECT_EQ(list->headerItem()->text(2), "Adapter");
    ASSERT_EQ(list->topLevelItemCount(), 2);
    const struct {
        const char* device;
        const char* package;
        const char* info;
    } rows[] = {
        {"WORDS", "TSOP48",
         "Device : WORDS\r\nManufacture : Maker\r\nDevice Size : 0x00200000(2097152)\r\nAdapter : AD-TSOP48"},
        {"FUSES", "DIP20", "Device : FUSES\r\nManufacture : Maker\r\nDevice Size : 0x00000000(0)\r\nAdapter : AD-DIP20"},
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(rows[i].device);
        QTreeWidgetItem* item = list->topLevelItem(i);
        EXPECT_EQ(item->text(0), rows[i].device);
        EXPECT_EQ(item->text(1), rows[i].package);
        list->clearSelection();
        item->setSelected(true);
        EXPECT_EQ(dlg.InfoText, rows[i].info);
    }
    dlg.reject();
}

// The checksum target names this model: 14 the units, 15 the host.
TEST_F(TvpDialogsTest, ChecksumTargetNamesTarvelP) {
    for (bool units : {true, false}) {
        SCOPED_TRACE(units);
        int32_t type = 0;
        QString unitText, bufferText;
        QTimer::singleShot(0, [&] {
            auto* dlg = dynamic_cast<CChecksumDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            unitText = dlg->UnitsButton()->text();
            bufferText = dlg->BufferButton()->text();
            (units ? dlg->UnitsButton() : dlg->BufferButton())->setChecked(true);
            dlg->accept();
        });
        EXPECT_TRUE(Call(dispid_p::ChecksumCRC, {Variant::I4Ref(&type)}).boolVal());
        EXPECT_EQ(unitText, "Tarvel-P");
        EXPECT_EQ(bufferText, "GUI");
        EXPECT_EQ(type, units ? 14 : 15);
    }
}

// The USB page names this model and keeps the segmentation box.
TEST_F(TvpDialogsTest, OptionDialogUsbPage) {
    CConfigDlg& dlg = ctrl->Config();
    QComboBox* units = dlg.UsbPage().UnitList();
    QString label;
    for (QLabel* l : dlg.UsbPage().findChildren<QLabel*>())
        if (l->buddy() == units) label = l->text();
    EXPECT_EQ(label, "Target Tarvel-P");
    EXPECT_EQ(Items(units), QStringList({"All Tarvel-P", "Tarvel-P #0", "Tarvel-P #1"}));
    ASSERT_NE(dlg.UsbPage().SegmentationBox(), nullptr);
    EXPECT_EQ(dlg.UsbPage().SegmentationBox()->text(), "USB Data Segmentation");
}

// The unit EEPROM dialog lists the held units under "Tarvel-P List" and
// boxes with this model's captions.
TEST_F(TvpDialogsTest, EepromDialogTexts) {
    {
        CSetupSerialNum dlg(ctrl->Units(), -1);
        dlg.show();
        EXPECT_EQ(dlg.ListLabel()->text().toStdString(), "Tarvel-P List");
        EXPECT_EQ(dlg.Combo(CSetupSerialNum::kUnitCombo)->count(), 0);
        dlg.Button(CSetupSerialNum::kReadButton)->click();
        ASSERT_EQ(desktop.boxes.size(), 1u);
        EXPECT_EQ(desktop.boxes[0].kind, BoxKind::Warning);
        EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-P Warning");
        EXPECT_EQ(desktop.boxes[0].text, "Not find Tarvel-P.");
    }
    auto units = FindUnits("0");
    desktop.boxes.clear();
    CSetupSerialNum dlg(ctrl->Units(), -1);
    dlg.show();
    ASSERT_EQ(dlg.Combo(CSetupSerialNum::kUnitCombo)->count(), 1);
    dlg.Combo(CSetupSerialNum::kUnitNumberCombo)->setCurrentIndex(4);  // "0x03"
    dlg.Button(CSetupSerialNum::kWriteButton)->click();
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-P Information");
    EXPECT_EQ(desktop.boxes[0].text, "EEPROM write success.");
    const std::vector<uint8_t> eeprom = units[0]->Eeprom();
    EXPECT_EQ(std::string(eeprom.begin() + 0x1F30, eeprom.begin() + 0x1F3B), "SERIAL 0x03");
}

// SetupEEPROM: without a unit the warning and no new search; with one the
// dialog, then the host searches again whatever was done in it.
TEST_F(TvpDialogsTest, SetupEepromMember) {
    std::vector<std::string> shown;
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        shown.push_back(name);
        return IDOK;
    });
    Call(dispid_p::SetupEEPROM);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(host.Texts(MK_WARNING), std::vector<std::string>{"Not find Tarvel-P."});
    EXPECT_FALSE(Saw("UM_DEVICE_CHANGE 0 child"));

    FindUnits("0");
    host.clear();
    Call(dispid_p::SetupEEPROM);
    platform::SetModalHook({});
    EXPECT_EQ(shown, std::vector<std::string>{"CSetupSerialNum"});
    EXPECT_EQ(Count("UM_DEVICE_CHANGE 0 child"), 1u);
}

}  // namespace
