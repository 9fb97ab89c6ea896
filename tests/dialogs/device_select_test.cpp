/*
 * Tests the choice of a device from a catalogue, first the filtering as plain logic and then the
 * dialog on top of it. A find text and a manufacturer position go in; manufacturer names, the
 * record numbers of the devices to show and a summary line come out. In the dialog, typing refills
 * the manufacturer list, its current row decides which devices are listed, and OK yields an index
 * into the catalogue. The dialog gets the catalogue by pointer, so each test declares the
 * catalogue first to let it outlive the dialog.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTest>
#include <QTreeWidget>

#include <string>
#include <vector>

#include "control/dialogs/device_select_dlg.h"
#include "control/dialogs/logic/device_filter.h"

namespace {

using devsel::DeviceCatalog;
using devsel::DeviceEntry;

// Record order matters: the manufacturer list follows each name's first device.
DeviceCatalog Library() {
    // The numbers at the row ends are the indexes the tests expect, so a record put in between
    // shifts them. The first size needs more than 32 bits.
    return {
        {"SAMSUNG", "KLMAG2GE", "eMMC-153", "BGA153", 0x100000000},  // 0
        {"Macronix", "MX25L128", "SOP8-A", "SOP8", 0x1000000},       // 1
        {"SAMSUNG", "K9F1G08", "TSOP48-A", "TSOP48", 0x8000000},     // 2
        {"SA", "SA100", "DIP8", "DIP8", 0x100},                      // 3: begins like SAMSUNG
        {"samsung", "LOWER1", "QFN8", "QFN8", 0x100},                // 4: SAMSUNG in other case
        {"Atmel", "AT28C256", "PLCC32-MX", "PLCC32", 0x8000},        // 5: adapter holds "MX"
        {"Macronix", "MX29LV640", "TSOP48-B", "TSOP48", 0x800000},   // 6
        {"Lattice", "GAL22V10", "DIP24", "DIP24", 0},                // 7: fuse map
    };
}

// The filter is looked for anywhere in the manufacturer, device and adapter names. "153" is found
// in the adapter eMMC-153, while "bga" occurs only in the package BGA153 and therefore finds
// nothing.
TEST(DeviceFilter, MatchesIgnoringCaseInThreeNamesButNotThePackage) {
    struct Case {
        const char* filter;
        bool expected;
    } cases[] = {
        {"", true},       {"sams", true},  {"klmag", true}, {"emmc", true},
        {"153", true},    {"bga", false},  {"samsungx", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(devsel::MatchesFilter(c.filter, "SAMSUNG", "KLMAG2GE", "eMMC-153"), c.expected) << c.filter;
    EXPECT_EQ(CSelectDeviceDlg::MatchesFilter("mx", "Atmel", "AT28C256", "PLCC32-MX"), TRUE);
}

// The position counts within the filtered manufacturers, and -1 falls back to the first of them.
// With "mx", position 1 is Atmel and gives record 5. The first number of the summary is the size
// of the whole catalogue, 8, even when the filter leaves a single device, but drops to 0 when
// nothing matches.
TEST(DeviceFilter, ListsFollowTheFilter) {
    const DeviceCatalog library = Library();
    struct Case {
        std::string filter;
        int position;
        std::vector<std::string> makers;
        std::vector<int> rows;
        std::string info;
    } cases[] = {
        // Every manufacturer once, in order of its first device; "SA" and
        // "samsung" are names of their own, not hidden by SAMSUNG.
        {"", -1, {"SAMSUNG", "Macronix", "SA", "samsung", "Atmel", "Lattice"}, {0, 2},
         "Total Selected Device: 8, Select: 2"},
        {"", 1, {"SAMSUNG", "Macronix", "SA", "samsung", "Atmel", "Lattice"}, {1, 6},
         "Total Selected Device: 8, Select: 2"},
        {"", 2, {"SAMSUNG", "Macronix", "SA", "samsung", "Atmel", "Lattice"}, {3},
         "Total Selected Device: 8, Select: 1"},
        {"mx", -1, {"Macronix", "Atmel"}, {1, 6}, "Total Selected Device: 8, Select: 2"},
        {"mx", 1, {"Macronix", "Atmel"}, {5}, "Total Selected Device: 8, Select: 1"},
        {"k9f", -1, {"SAMSUNG"}, {2}, "Total Selected Device: 8, Select: 1"},
        {"lower", -1, {"samsung"}, {4}, "Total Selected Device: 8, Select: 1"},
        {"nothing", -1, {}, {}, "Total Selected Device: 0, Select: 0"},
    };
    for (const auto& c : cases) {
        devsel::DeviceLists lists(&library);
        lists.Fill(c.filter, c.position, true);
        EXPECT_EQ(lists.Manufacturers(), c.makers) << c.filter << " " << c.position;
        EXPECT_EQ(lists.Rows(), c.rows) << c.filter << " " << c.position;
        EXPECT_EQ(lists.InfoText(), c.info) << c.filter << " " << c.position;
    }

    // Without a catalogue Fill is still allowed, and the summary stays empty instead of reporting
    // zeros.
    devsel::DeviceLists none;
    none.Fill("", -1, true);
    EXPECT_TRUE(none.Manufacturers().empty());
    EXPECT_EQ(none.InfoText(), "");
}

// The hex form is padded to ten digits, so 0x100000000 reads 0x0100000000, followed by 4294967296
// in decimal. A size of 0 is printed in the same form.
TEST(DeviceFilter, DeviceTextGivesTheSizeInHexAndDecimal) {
    const DeviceCatalog library = Library();
    EXPECT_EQ(devsel::DeviceText(library[0]),
              "Device : KLMAG2GE\r\nManufacture : SAMSUNG\r\nDevice Size : 0x0100000000(4294967296)\r\n"
              "Adapter : eMMC-153");
    EXPECT_EQ(devsel::DeviceText(library[7]),
              "Device : GAL22V10\r\nManufacture : Lattice\r\nDevice Size : 0x0000000000(0)\r\nAdapter : DIP24");
}

TEST(SelectDeviceDlg, FindFieldListsAndOk) {
    const DeviceCatalog library = Library();
    CSelectDeviceDlg dlg;
    dlg.Library = &library;
    // A find text set before the dialog is shown filters the lists as if it had been typed.
    dlg.FindText = "mx";
    dlg.show();
    EXPECT_EQ(dlg.windowTitle(), "Select Device");

    QListWidget* makers = dlg.ManufacturerList();
    QTreeWidget* devices = dlg.DeviceList();
    ASSERT_EQ(makers->count(), 2);
    EXPECT_EQ(makers->currentRow(), 0);  // the top entry is selected for a find text
    ASSERT_EQ(devices->topLevelItemCount(), 2);
    EXPECT_EQ(devices->headerItem()->text(1), "Package");
    // Devices keep their catalogue order, so the second entry is record 6. The columns hold name,
    // package and adapter.
    EXPECT_EQ(devices->topLevelItem(1)->text(0), "MX29LV640");
    EXPECT_EQ(devices->topLevelItem(1)->text(1), "TSOP48");
    EXPECT_EQ(devices->topLevelItem(1)->text(2), "TSOP48-B");
    EXPECT_EQ(dlg.InfoField()->toPlainText(), "Total Selected Device: 8, Select: 2");

    // OK without a selected device keeps the dialog open.
    dlg.OnOK();
    EXPECT_TRUE(dlg.isVisible());

    // The second manufacturer is Atmel, which "mx" reaches only through the adapter PLCC32-MX.
    // Changing the row refills the device list at once.
    makers->setCurrentRow(1);
    ASSERT_EQ(devices->topLevelItemCount(), 1);
    EXPECT_EQ(devices->topLevelItem(0)->text(0), "AT28C256");

    // Typing narrows the lists again and selects the first manufacturer left.
    dlg.FindField()->clear();
    QTest::keyClicks(dlg.FindField(), "K9");
    EXPECT_EQ(dlg.FindText, "K9");
    ASSERT_EQ(makers->count(), 1);
    EXPECT_EQ(makers->currentRow(), 0);
    ASSERT_EQ(devices->topLevelItemCount(), 1);
    // Selecting a device replaces the summary in InfoText with the description of that device.
    devices->setCurrentItem(devices->topLevelItem(0));
    EXPECT_EQ(dlg.InfoText,
              "Device : K9F1G08\r\nManufacture : SAMSUNG\r\nDevice Size : 0x0008000000(134217728)\r\n"
              "Adapter : TSOP48-A");

    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    // The result is the record's index in the catalogue, not its row, which is 0 in the filtered
    // list.
    EXPECT_EQ(dlg.SelectedDevice, 2);
    EXPECT_EQ(dlg.FindText, "K9");
}

TEST(SelectDeviceDlg, FilterWithoutMatchesEmptiesBothLists) {
    const DeviceCatalog library = Library();
    CSelectDeviceDlg dlg;
    dlg.Library = &library;
    dlg.show();
    // Six names for eight records, since SAMSUNG and Macronix have two devices each.
    EXPECT_EQ(dlg.ManufacturerList()->count(), 6);
    QTest::keyClicks(dlg.FindField(), "zz");
    EXPECT_EQ(dlg.ManufacturerList()->count(), 0);
    EXPECT_EQ(dlg.DeviceList()->topLevelItemCount(), 0);
    EXPECT_EQ(dlg.InfoField()->toPlainText(), "Total Selected Device: 0, Select: 0");
}

// Typing refills the manufacturer list from its top, also after the operator
// scrolled it: the devices listed are those of the entry then selected.
TEST(SelectDeviceDlg, TypingAfterScrollingListsTheTopManufacturer) {
    DeviceCatalog library;
    // Forty manufacturers with one device each, enough to make the list scroll. The two-digit
    // numbers tie each device to its maker, so DEV00 can only come from the first entry.
    for (int i = 0; i < 40; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        library.push_back({"MAKER" + n, "DEV" + n, "ADP", "PKG8", 0x100});
    }
    CSelectDeviceDlg dlg;
    dlg.Library = &library;
    dlg.show();
    // Scroll positions mean something only once the shown list has been laid out, so pending
    // events are handled first.
    QApplication::processEvents();
    QListWidget* makers = dlg.ManufacturerList();
    ASSERT_EQ(makers->count(), 40);
    makers->scrollToItem(makers->item(25), QAbstractItemView::PositionAtTop);
    QApplication::processEvents();
    // Makes sure the list really has scrolled away from its top; otherwise the checks below would
    // prove nothing.
    ASSERT_GT(makers->indexAt(QPoint(0, 0)).row(), 0);

    // All forty devices match "dev", so the count stays the same and only the current row and the
    // scroll position can show that the list starts from its top again.
    QTest::keyClicks(dlg.FindField(), "dev");
    ASSERT_EQ(makers->count(), 40);
    EXPECT_EQ(makers->currentRow(), 0);
    EXPECT_EQ(makers->indexAt(QPoint(0, 0)).row(), 0);
    ASSERT_EQ(dlg.DeviceList()->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.DeviceList()->topLevelItem(0)->text(0), "DEV00");
    EXPECT_EQ(dlg.InfoField()->toPlainText(), "Total Selected Device: 40, Select: 1");
}

}  // namespace
