// The provisioning page offscreen: headings, joined side texts, colours and
// fonts read from the model, and editing through the delegate per Algorithm.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <memory>
#include <string>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/ufs/ufs_header.h"
#include "control/dialogs/ufs_provision_dlg.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/support/test_env.h"

using namespace tvbuf;

// Readable QStrings in failure messages.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

constexpr int kValue = CUFSProvisionModel::kValueColumn;
// The grid row of a field in any unit. `kind` is the row of that field in unit 0, so 24 to 33.
// Unit 3 with kind 24 gives 24 + 30 + 0 = 54, and unit 7 with kind 33 gives 103, the last row of
// the grid.
constexpr int UnitRow(int unit, int kind) { return kUfsUnitFirstRow + unit * kUfsUnitRows + (kind - kUfsUnitFirstRow); }

// Shows the page with a device of a chosen Algorithm, reads the model the way the view does, and
// edits with real mouse and key events. Tests then compare the block with what the cells show.
class UfsProvisionDlgTest : public tvtest::IsolatedTest {
protected:
    // The selected device: record 0 of a library whose memory maker 46 is
    // "VIZUVUV"; the block reset and filled from it.
    void Open(uint16_t algorithm) {
        TVKLibraryTables tables;
        TVKDeviceRecord r{};
        std::strcpy(r.Name, "KLUFG8RHDA-B2E1(UFS)");
        r.Algorithm = algorithm;
        r.MemoryManufacturer = 46;
        r.ManagedCapacity = 0x3B9A;
        tables.Devices.push_back(r);
        // The device refers to its maker by index, so 47 records are needed for index 46 to exist.
        // The others have a different name, so a wrong index would show.
        for (int i = 0; i <= 46; ++i) {
            ManufacturerRecord m{};
            std::snprintf(m.Name, sizeof m.Name, "%s", i == 46 ? "VIZUVUV" : "OTHER");
            tables.Manufacturers.push_back(m);
        }
        library.SetTables(std::move(tables));
        buf.SetLibrary(&library);
        block = std::make_unique<UfsHeader>();
        ResetUfsHeader(*block);
        // The reset comes first, as the device's values are filled into a block that is already in
        // a defined state. The page is made last and works on this same block.
        InitUfsHeader(buf, 0, *block);
        page = std::make_unique<CUFSProvisionDlg>(block.get(), &buf, 0);
        // The size and the show give the grid a real viewport, without which the clicks in
        // DoubleClick would have no cell to hit.
        page->resize(900, 500);
        page->show();
    }

    CUFSProvisionGridCtrl& Grid() { return page->Grid(); }
    QVariant Data(int row, int column, int role = Qt::DisplayRole) {
        return Grid().Model().data(Grid().Model().index(row, column), role);
    }
    QString Value(int row) { return Data(row, kValue).toString(); }
    bool Red(int row) { return Data(row, kValue, Qt::ForegroundRole).value<QColor>() == QColor(255, 0, 0); }
    QFont Font(int row, int column = kValue) { return Data(row, column, Qt::FontRole).value<QFont>(); }

    // Double-clicks the value cell of `row`; the editor it opened, or null.
    QWidget* DoubleClick(int row) {
        const QModelIndex index = Grid().ValueIndex(row);
        // A row that is scrolled out of sight has its rectangle outside the viewport, and a click
        // there would miss, so the row is brought into view before its place is asked for.
        Grid().scrollTo(index);
        const QPoint at = Grid().visualRect(index).center();
        // A double click is a click followed by the double-click event.
        QTest::mouseClick(Grid().viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(Grid().viewport(), Qt::LeftButton, {}, at);
        return Grid().ActiveEditor();
    }
    // Types `c` on the value cell of `row`; the editor it opened, or null.
    QWidget* Type(int row, char c) {
        // Keys go to the current cell, so it is set first. The typed character both opens the
        // editor and becomes its first input.
        Grid().setCurrentIndex(Grid().ValueIndex(row));
        QTest::keyClick(&Grid(), c);
        return Grid().ActiveEditor();
    }
    // Types into an open editor and finishes with Return.
    void Finish(QWidget* editor, const char* keys = "") {
        QTest::keyClicks(editor, keys);
        QTest::keyClick(editor, Qt::Key_Return);
        // The value is committed from the event loop, so it is in the block only after this. The
        // editor should not be used any more once this returns.
        QApplication::processEvents();
    }
    // Picks entry `entry` of an open drop list with the keyboard.
    void Pick(QComboBox* list, int entry) {
        // A failed assertion leaves this helper alone and not the calling test, which then fails
        // on its own checks.
        ASSERT_TRUE(list->view()->isVisible());
        list->view()->setCurrentIndex(list->model()->index(entry, 0));
        QTest::keyClick(list->view(), Qt::Key_Return);
        QApplication::processEvents();
    }

    void TearDown() override { page.reset(); }

    CTVKLibrary library{TarvelKValues()};
    CMemoryMapFile buf;
    // The page holds a raw pointer to the block and is declared after it, so it is destroyed
    // before it.
    std::unique_ptr<UfsHeader> block;
    std::unique_ptr<CUFSProvisionDlg> page;
};

TEST_F(UfsProvisionDlgTest, HeadingsAndJoinedSideTexts) {
    Open(401);
    CUFSProvisionGridCtrl& grid = Grid();
    const CUFSProvisionModel& model = grid.Model();
    // 13 header rows, 11 device rows and 8 units of 10 rows each make 104.
    ASSERT_EQ(model.rowCount(), 104);
    const char* headings[] = {"", "Offset", "Size", "Name", "Value"};
    const int widths[] = {110, 80, 50, 150, 350};
    for (int c = 0; c < CUFSProvisionModel::kColumns; ++c) {
        EXPECT_EQ(model.headerData(c, Qt::Horizontal).toString(), headings[c]);
        // The side headings, names and values widen to their longest text.
        if (c == CUFSProvisionModel::kSideColumn || c == CUFSProvisionModel::kNameColumn ||
            c == CUFSProvisionModel::kValueColumn)
            EXPECT_GE(grid.columnWidth(c), widths[c]);
        else
            EXPECT_EQ(grid.columnWidth(c), widths[c]);
    }
    const QFontMetrics headingMetrics(model.headerData(4, Qt::Horizontal, Qt::FontRole).value<QFont>());
    // The side column has to hold the whole line in the heading font, so its width is measured
    // with that font and not fixed.
    EXPECT_GT(grid.columnWidth(CUFSProvisionModel::kSideColumn), headingMetrics.horizontalAdvance("(Nonstandard)"));
    EXPECT_EQ(grid.horizontalHeader()->height(), 28);
    EXPECT_FALSE(grid.verticalHeader()->isVisible());
    const QFont heading = model.headerData(4, Qt::Horizontal, Qt::FontRole).value<QFont>();
    EXPECT_EQ(heading.family(), "System");
    EXPECT_EQ(heading.pixelSize(), 16);
    EXPECT_EQ(heading.weight(), QFont::DemiBold);

    const struct {
        int row, span;
        QString text;
    } groups[] = {
        {0, 13, "UFS\nHeader\n(Nonstandard)\n\n280 Bytes"},
        {13, 11, "Device\nDescriptor\nConfigurable\nParameters\n(JESD220B)\n\n16 Bytes"},
        {24, 10, "0 Unit\nDescriptor\nConfigurable\nParameters\n(JESD220B)\n\n16 Bytes"},
        {94, 10, "7 Unit\nDescriptor\nConfigurable\nParameters\n(JESD220B)\n\n16 Bytes"},
    };
    for (const auto& g : groups) {
        EXPECT_EQ(grid.rowSpan(g.row, 0), g.span) << g.row;
        EXPECT_EQ(Data(g.row, 0).toString(), g.text) << g.row;
        EXPECT_EQ(Font(g.row, 0).family(), "System");
    }
    // Row 25 lies under the span that starts at row 24. The text belongs to the first row of a
    // group and the covered cells are empty.
    EXPECT_EQ(Data(25, 0).toString(), "");
    // One row's four cells.
    EXPECT_EQ(Data(12, 1).toString(), "0x3E916");
    EXPECT_EQ(Data(12, 2).toString(), "2");
    EXPECT_EQ(Data(12, 3).toString(), "Partitions");
    EXPECT_EQ(Value(12), "0");
    EXPECT_EQ(Value(9), "VIZUVUV");
    // The name is stored without the "(UFS)" at the end of the device record's name.
    EXPECT_EQ(Value(10), "KLUFG8RHDA-B2E1");
}

TEST_F(UfsProvisionDlgTest, ColoursAndFontsFollowTheBlock) {
    Open(401);
    // Two enabled units get the same boot LUN and the same memory type. The cases below expect the
    // mark on unit 3 and not on unit 1, so of two equal units it is the later one that turns red.
    for (int unit : {1, 3}) {
        block->Units[unit].bLUEnable = 1;
        block->Units[unit].bBootLunID = 1;
        block->Units[unit].bMemoryType = 3;
    }
    // Units 4 and 5 have the same write protection, but only unit 5 is enabled here. This pair
    // shows which font wins when both reasons apply.
    block->Units[4].bLUWriteProtect = 2;
    block->Units[5].bLUEnable = 1;
    block->Units[5].bLUWriteProtect = 2;
    QSignalSpy changed(&Grid().Model(), &QAbstractItemModel::dataChanged);
    page->RedrawGrid();
    EXPECT_EQ(changed.count(), 1);

    const struct {
        int row;
        bool red;
    } cases[] = {
        {0, false}, {1, false}, {4, false}, {6, false}, {9, false}, {10, false}, {13, false}, {14, false},
        {16, true}, {19, true},
        {UnitRow(1, kUfsBootLunIdKind), false}, {UnitRow(1, kUfsMemoryTypeKind), false},
        {UnitRow(3, kUfsBootLunIdKind), true}, {UnitRow(3, kUfsMemoryTypeKind), true},
    };
    for (const auto& c : cases) EXPECT_EQ(Red(c.row), c.red) << c.row;
    // Unit 0 holds the whole capacity; one unit more breaks the sum.
    EXPECT_FALSE(Red(UnitRow(1, kUfsNumAllocUnitsKind)));
    // The block is changed behind the page's back and no redraw is asked for: the model works out
    // colours from the block each time it is asked. An excess in unit 3 also marks unit 1, since
    // the sum concerns the enabled units together.
    block->Units[3].dNumAllocUnits = 1;
    EXPECT_TRUE(Red(UnitRow(1, kUfsNumAllocUnitsKind)));
    EXPECT_FALSE(Red(UnitRow(2, kUfsNumAllocUnitsKind)));  // disabled
    EXPECT_EQ(Data(3, 1, Qt::ForegroundRole).value<QColor>(), QColor(0, 0, 0));

    EXPECT_TRUE(Font(UnitRow(0, 24)).strikeOut());
    EXPECT_TRUE(Font(UnitRow(4, kUfsWriteProtectKind), 3).strikeOut());  // disabled wins
    const QFont light = Font(UnitRow(5, kUfsWriteProtectKind));
    EXPECT_EQ(light.weight(), QFont::ExtraLight);
    EXPECT_EQ(light.pixelSize(), 12);
    const QFont normal = Font(UnitRow(3, 24));
    EXPECT_FALSE(normal.strikeOut());
    EXPECT_EQ(normal.family(), "Tahoma");
    EXPECT_EQ(normal.pixelSize(), 14);
}

TEST_F(UfsProvisionDlgTest, HexCellsAreTypedOrDoubleClicked) {
    Open(401);
    const int allocUnits = UnitRow(2, kUfsNumAllocUnitsKind);
    // A value with all digits set, so that anything left over from it would be seen in the result.
    block->Units[2].dNumAllocUnits = 0xFFFFFFFF;
    // A character that is no hexadecimal digit opens nothing.
    EXPECT_EQ(Type(allocUnits, 'g'), nullptr);

    auto* editor = qobject_cast<QLineEdit*>(Type(allocUnits, '1'));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), "1");
    // The cell was opened with "1", so "2" makes 12 hexadecimal. The old value is replaced as a
    // whole, and the cell shows it padded to the eight digits of the field.
    Finish(editor, "2");
    EXPECT_EQ(block->Units[2].dNumAllocUnits, 0x12u);
    EXPECT_EQ(Value(allocUnits), "0x00000012");

    // A double click starts with the value without its prefix; the editor
    // takes no more digits than the field has.
    block->BlankData = 0x00AB;
    editor = qobject_cast<QLineEdit*>(DoubleClick(11));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), "00AB");
    editor->selectAll();
    // The field has four digits, so the "5" is not taken. Small letters are accepted and shown as
    // capitals.
    Finish(editor, "c0de5");
    EXPECT_EQ(block->BlankData, 0xC0DE);
    EXPECT_EQ(Value(11), "0xC0DE");
    EXPECT_TRUE(Red(11));

    editor = qobject_cast<QLineEdit*>(DoubleClick(23));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), "0000000000");
    editor->selectAll();
    Finish(editor, "0A0B0C0D0E");
    // Ten digits make five bytes in the order in which they were typed. The length is given
    // because the field is plain bytes without an end mark.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block->DescReserved2), 5), "\x0A\x0B\x0C\x0D\x0E");

    // Escape keeps the block as it was.
    editor = qobject_cast<QLineEdit*>(Type(22, '7'));
    ASSERT_NE(editor, nullptr);
    QTest::keyClick(editor, Qt::Key_Escape);
    QApplication::processEvents();
    // The plus makes an int copy of the field, so the macro does not bind a reference to a member
    // of the block and prints a number.
    EXPECT_EQ(+block->wPeriodicRTCUpdate, 0);
}

TEST_F(UfsProvisionDlgTest, ListCellsStoreTheChosenEntryAndRedrawTheUnit) {
    Open(401);
    const int enable = UnitRow(3, kUfsLUEnableKind);
    // Unit 3 is still disabled, so its boot LUN is struck out and not red, whatever it holds.
    // Enabling the unit below turns this round.
    block->Units[3].bBootLunID = 2;
    EXPECT_TRUE(Font(UnitRow(3, kUfsBootLunIdKind)).strikeOut());
    EXPECT_FALSE(Red(UnitRow(3, kUfsBootLunIdKind)));
    QSignalSpy changed(&Grid().Model(), &QAbstractItemModel::dataChanged);

    auto* list = qobject_cast<QComboBox*>(DoubleClick(enable));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->itemText(1), "0x01 : Logical Unit enabled (Default)");
    EXPECT_EQ(list->currentIndex(), 0);
    Pick(list, 1);
    EXPECT_EQ(block->Units[3].bLUEnable, 1);
    EXPECT_EQ(Value(enable), "0x01 : Logical Unit enabled (Default)");
    // The whole value column is drawn again: the unit's rows follow.
    ASSERT_GE(changed.count(), 1);
    // The last signal is the one that counts, since opening and closing the list may send others
    // before it.
    const auto args = changed.last();
    EXPECT_EQ(args[0].toModelIndex().row(), 0);
    EXPECT_EQ(args[1].toModelIndex().row(), 103);
    EXPECT_FALSE(Font(UnitRow(3, kUfsBootLunIdKind)).strikeOut());
    EXPECT_TRUE(Red(UnitRow(3, kUfsBootLunIdKind)));

    // Typing opens a list too; the names' single entry is the device's.
    std::memset(block->ProductName, 0, sizeof block->ProductName);
    list = qobject_cast<QComboBox*>(Type(10, 'x'));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 1);
    Pick(list, 0);
    EXPECT_EQ(std::string(block->ProductName), "KLUFG8RHDA-B2E1");
    EXPECT_FALSE(Red(10));

    list = qobject_cast<QComboBox*>(DoubleClick(21));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 16);
    Pick(list, 15);
    EXPECT_EQ(block->bInitActiveICCLevel, 0x0F);
}

TEST_F(UfsProvisionDlgTest, Algorithm400RefusesEveryEdit) {
    Open(400);
    // A copy of the whole block, so that a change in a field not tried below is found too.
    const auto before = std::make_unique<UfsHeader>(*block);
    // Rows from the header, the device group and several units, with list, hexadecimal and text
    // cells among them.
    for (int row : {0, 2, 4, 9, 11, 12, 23, UnitRow(0, 24), UnitRow(2, kUfsNumAllocUnitsKind), UnitRow(7, 33)}) {
        EXPECT_FALSE(Grid().Model().flags(Grid().ValueIndex(row)) & Qt::ItemIsEditable) << row;
        EXPECT_EQ(DoubleClick(row), nullptr) << row;
        EXPECT_EQ(Type(row, '1'), nullptr) << row;
    }
    EXPECT_EQ(std::memcmp(block.get(), before.get(), sizeof(UfsHeader)), 0);
}

TEST_F(UfsProvisionDlgTest, OtherAlgorithmsEditOnlyTheTypedFields) {
    Open(402);
    // These cells open neither by double click nor by key with this Algorithm; the cells further
    // down still take typed text.
    for (int row : {0, 4, 16, 21, UnitRow(1, 24), UnitRow(1, 27), 6, 13}) {
        EXPECT_EQ(DoubleClick(row), nullptr) << row;
        EXPECT_EQ(Type(row, '1'), nullptr) << row;
    }

    auto* editor = qobject_cast<QLineEdit*>(Type(9, 'S'));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->maxLength(), 127);
    Finish(editor, "ky");
    EXPECT_EQ(std::string(block->ManufacturerName), "Sky");
    // The typed name is no longer the one the library gives for maker 46, so it is marked.
    EXPECT_TRUE(Red(9));

    // Partitions: digits only, and no digit past a text of 4070 or more.
    editor = qobject_cast<QLineEdit*>(Type(12, '4'));
    ASSERT_NE(editor, nullptr);
    // The "x" is dropped and the digits join the "4" that opened the editor, which makes 4069,
    // still below the limit and therefore stored.
    QTest::keyClicks(editor, "x069");
    EXPECT_EQ(editor->text(), "4069");
    Finish(editor);
    EXPECT_EQ(block->Partitions, 4069);
    // The text is tested before each digit. 4070 takes no further "1". 4069 is below the limit, so
    // the 5 is still let in and gives 40695, after which the 1 is refused. 4999 stops the last 9.
    // What was reached is too large in each case, so Return leaves the stored 4069 alone.
    const struct {
        const char* keys;
        QString text;
    } refused[] = {{"0701", "4070"}, {"06951", "40695"}, {"9999", "4999"}};
    for (const auto& r : refused) {
        editor = qobject_cast<QLineEdit*>(Type(12, '4'));
        ASSERT_NE(editor, nullptr);
        QTest::keyClicks(editor, r.keys);
        EXPECT_EQ(editor->text(), r.text) << r.keys;
        Finish(editor);
        EXPECT_EQ(block->Partitions, 4069) << r.keys;
    }
    EXPECT_EQ(Value(12), "4069");

    // Kind 33 is the last row of a unit, here grid row 93. Six digits with the opening "a" make
    // its three bytes.
    editor = qobject_cast<QLineEdit*>(Type(UnitRow(6, 33), 'a'));
    ASSERT_NE(editor, nullptr);
    Finish(editor, "bcdef");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block->Units[6].Reserved), 3), "\xAB\xCD\xEF");
}

}  // namespace
