// The UFS partition page offscreen: layout, the context menu per place and
// image type, table edits through the menu and the cell editors, packing,
// and partitions imported and exported through a scripted desktop.
#include "control/dialogs/ufs_partition_dlg.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTest>
#include <QValidator>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/ufs/ufs_header.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"
#include "platform/qt_binding.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/dialogs/scripted_desktop.h"

namespace {

using Grid = CUFSPartitionGridCtrl;

// Sectors of 512 bytes in the test buffer. Rows are judged against this end: a row at 650 with 3
// sectors fits, while one at 699 with 2 sectors ends at 701 and counts as outside the buffer.
constexpr uint64_t kSectors = 700;
// These numbers are positions in the Devices table that SetUp fills and are passed to the dialog
// as its device index, so the two orders have to change together.
constexpr int kUfs = 0;       // Algorithm 401
constexpr int kFileOnly = 1;  // Algorithm 400
constexpr int kOther = 2;     // another image type

// The scripted desktop with folders scripted as well.
class Desktop final : public platform::IDesktop {
public:
    // The file choosers and message boxes are passed on, so their answers and recorded requests
    // live in the inner object.
    std::optional<std::string> ChooseOpenFile(HWND owner, const platform::FileDialogRequest& r) override {
        return scripted.ChooseOpenFile(owner, r);
    }
    std::optional<std::string> ChooseSaveFile(HWND owner, const platform::FileDialogRequest& r) override {
        return scripted.ChooseSaveFile(owner, r);
    }
    // Answers from the front of a queue and records the title. The selection check is not called,
    // so a test can hand the page a folder that does not exist and see how the page itself copes.
    std::optional<std::string> ChooseFolder(HWND, const std::string& title, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        folderTitles.push_back(title);
        // An empty queue answers like a cancelled chooser, so a test that queues nothing cannot
        // get a folder by accident.
        if (folders.empty()) return std::nullopt;
        // Copied out before the erase, which destroys the element that front() refers to.
        std::optional<std::string> f = folders.front();
        folders.erase(folders.begin());
        return f;
    }
    int MessageBox(HWND owner, platform::BoxKind kind, const std::string& caption, const std::string& text) override {
        return scripted.MessageBox(owner, kind, caption, text);
    }
    const std::vector<tvtest::ScriptedDesktop::Box>& Boxes() const { return scripted.boxes; }

    tvtest::ScriptedDesktop scripted;
    // The next answer is at the front. An entry holding nullopt scripts a cancel between two real
    // answers.
    std::vector<std::optional<std::string>> folders;
    std::vector<std::string> folderTitles;
};

// One table row in short form, its numbers in the order of the grid's first four columns. SetRows
// splits it between the block's entry and the separate table of file names.
struct Entry {
    int32_t dataOffset, lun, start, size;
    const char* name;
};

// The record starts zeroed and at most size - 1 characters are copied, so the name stays
// terminated even when it is cut. The capacity of 4 comes back as unit 0's dNumAllocUnits once a
// page is open.
TVKDeviceRecord Device(const char* name, uint16_t algorithm) {
    TVKDeviceRecord r{};
    std::strncpy(r.Name, name, sizeof r.Name - 1);
    r.Algorithm = algorithm;
    r.ManagedCapacity = 4;
    return r;
}

// Holds everything the dialog works on: the header block, the file names, the buffer with its
// library, and the scripted desktop. Tests change the block and then call Open, or act through the
// page and then compare the grid, the block and the buffer, which must agree.
class UfsPartitionPage : public tvtest::OwnedBufferTest {
protected:
    void SetUp() override {
        platform::qt::BindThread();
        // A fatal failure inside Make returns from Make alone; the macro is what ends SetUp too,
        // before the buffer is written.
        ASSERT_NO_FATAL_FAILURE(Make(kSectors * 512));
        std::string bytes(kSectors * 512, '\0');
        // Each byte depends on its sector and its position. Byte 1536, the first of sector 3, is
        // 0x80 | (3 + 1536 % 5) = 0x84. The top bit is always set, so buffer data can never be
        // mistaken for the zero bytes that fill a gap in an exported file.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0x80 | (i / 512 + i % 5));
        ASSERT_TRUE(buf.WriteData(0, bytes.data(), bytes.size()));
        TVKLibraryTables tables;
        tables.Devices = {Device("THG UFS 4M(BGA153)", 401), Device("TAR2 UFS 4M", 400), Device("KLM SMD 4M", 259)};
        // The tables are moved into the library and must not be used afterwards. The library has
        // to be filled before a page opens, since the page takes its defaults from the device
        // record.
        library.SetTables(std::move(tables));
        buf.SetLibrary(&library);
        // The block starts from its reset state with no names. Units 0 and 1 are then enabled,
        // which leaves LUN 2 as a disabled unit for the colour test.
        tvbuf::ResetUfsHeader(*block);
        names->Clear();
        block->Units[0].bLUEnable = 1;
        block->Units[1].bLUEnable = 1;
        platform::SetDesktop(&desktop);
        // The export folder lies one level below the test's own directory, so a file name such as
        // "../x" that got through would land at env.Path("x"), where a test can look for it.
        folder = env.Path("out");
        std::filesystem::create_directories(folder);
        // Drops what the host window has recorded during the set-up, so that the count of 0 in
        // ExpectOwnerGivenBack speaks of the test's own actions.
        host.clear();
    }
    void TearDown() override {
        // The page was built on raw pointers to the block, the names and the buffer, and its
        // widgets belong to the bound thread. It therefore goes first, while the desktop and the
        // thread binding are still in place.
        page.reset();
        platform::SetDesktop(nullptr);
        platform::qt::UnbindThread();
    }

    // Writes row i to Entries[i] and to name i, two tables that are tied together by the index
    // alone. Slots past the given rows are left as they were; the Partitions count is what ends
    // the table, and an empty list sets it to 0.
    void SetRows(const std::vector<Entry>& entries) {
        for (size_t i = 0; i < entries.size(); ++i) {
            block->Entries[i] = {entries[i].dataOffset, entries[i].lun, entries[i].start, entries[i].size};
            names->SetName(i, entries[i].name);
        }
        block->Partitions = static_cast<uint16_t>(entries.size());
    }
    // The rows go into the block first because the page builds its grid from the block when it is
    // constructed. The returned reference lasts until the page is reset or replaced. A test that
    // opens a second page resets the first one before, as make_unique would otherwise build the
    // new page while the old one still exists.
    Grid& Open(int device, const std::vector<Entry>& entries = {}) {
        SetRows(entries);
        page = std::make_unique<CUFSPartitionDlg>(block.get(), names.get(), &buf, device);
        return page->Grid();
    }
    // Reads the grid and not the block, so a change that was stored but not redrawn shows up as a
    // difference.
    std::vector<std::string> Texts(int row) {
        std::vector<std::string> out;
        for (int c = 0; c < Grid::kColumns; ++c) out.push_back(page->Grid().CellText(row, c).toStdString());
        return out;
    }
    // The expected bytes of a partition are taken from the buffer itself. A failed read is
    // reported, but the string is still returned at full length.
    std::string BufferBytes(uint64_t sector, uint64_t sectors) {
        std::string out(sectors * 512, '\0');
        EXPECT_TRUE(buf.ReadData(sector * 512, out.data(), out.size()));
        return out;
    }
    // Selects single cells of one column, not whole rows, because the delete command looks at
    // whether the clicked cell is selected. Select adds to what is there, hence the clearing
    // first.
    void SelectCells(const std::vector<int>& rows, int column) {
        Grid& g = page->Grid();
        g.clearSelection();
        for (int r : rows) g.selectionModel()->select(g.model()->index(r, column), QItemSelectionModel::Select);
    }
    // The rows come back in ascending order, so tests can compare them with a plain list whatever
    // the order of selection was.
    std::vector<int> SelectedRows(int column) {
        std::vector<int> rows;
        for (int r = 0; r < page->Grid().rowCount(); ++r)
            if (page->Grid().selectionModel()->isSelected(page->Grid().model()->index(r, column))) rows.push_back(r);
        return rows;
    }
    // The owner window is the host's again and nothing reached the host.
    void ExpectOwnerGivenBack() {
        // While a transfer runs the buffer's owner is a progress window of the grid. If that
        // window stayed the owner, later messages of the buffer would go to a window that is done.
        EXPECT_EQ(buf.OwnerWindow(), host.hwnd());
        EXPECT_EQ(host.count(), 0u);
    }

    CTVKLibrary library{TarvelKValues()};
    // The block and the names are declared before the page. Members are destroyed in reverse
    // order, so the page cannot outlive them even if TearDown is skipped.
    std::unique_ptr<tvbuf::UfsHeader> block = std::make_unique<tvbuf::UfsHeader>();
    std::unique_ptr<tvbuf::UfsPartitionFileNames> names = std::make_unique<tvbuf::UfsPartitionFileNames>();
    std::unique_ptr<CUFSPartitionDlg> page;
    Desktop desktop;
    std::string folder;
};

// Rows 2 and 3 share a file name and their Starts are 100 sectors apart, so a full export joins
// them in one file. Row 4 has a name that points out of the folder, and row 1 sits on another LUN.
const std::vector<Entry> kSystem = {
    {628, 0, 0, 2, "boot.img"},      {630, 1, 10, 2, "misc.bin"}, {632, 0, 1000, 2, "system.img"},
    {634, 0, 1100, 2, "system.img"}, {636, 0, 2000, 2, "../x"},
};

TEST_F(UfsPartitionPage, OpensWithTheDeviceDefaultsAndTheLayout) {
    Grid& g = Open(kUfs, {{628, 0, 0, 100, "boot.img"}, {728, 1, 5, 50, ""}});
    // The product name is the device name without its package in brackets: "THG UFS 4M(BGA153)" is
    // stored as "THG UFS 4M".
    EXPECT_STREQ(block->ProductName, "THG UFS 4M");
    // Unit 0 gets the device's whole ManagedCapacity, which is 4 in these records.
    EXPECT_EQ(block->Units[0].dNumAllocUnits, 4u);
    ASSERT_EQ(g.rowCount(), 2);
    EXPECT_EQ(Texts(0), (std::vector<std::string>{"628", "0", "0", "100", "boot.img"}));
    EXPECT_EQ(Texts(1), (std::vector<std::string>{"728", "1", "5", "50", ""}));
    EXPECT_EQ(g.verticalHeaderItem(1)->text(), QStringLiteral("1"));
    const char* headings[] = {"Data Offset", "LUN[I2]", "Start[S*8]", "Size[L*8]", "File Name[M]"};
    const int widths[] = {120, 100, 120, 120, 200};
    for (int c = 0; c < Grid::kColumns; ++c) {
        EXPECT_EQ(g.horizontalHeaderItem(c)->text(), QString::fromLatin1(headings[c]));
        EXPECT_EQ(g.columnWidth(c), widths[c]);
    }
    EXPECT_EQ(g.verticalHeader()->width(), 50);
    EXPECT_EQ(g.horizontalHeader()->height(), 28);
    EXPECT_EQ(g.horizontalHeader()->font().family(), QStringLiteral("System"));
    EXPECT_EQ(g.horizontalHeader()->font().pixelSize(), 16);
    EXPECT_EQ(g.font().family(), QStringLiteral("Tahoma"));
    EXPECT_EQ(g.font().pixelSize(), 14);
    // Qt stores the alignment as an int, so the flags are combined and cast before the comparison.
    EXPECT_EQ(g.item(0, 0)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_EQ(g.selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(g.parentWidget(), page->Frame());
    // isHidden reports an explicit hide. The page is not shown in this test, so isVisible would be
    // false for every widget and prove nothing.
    EXPECT_TRUE(page->ReadFromPitButton()->isHidden());
    EXPECT_EQ(page->ReadFromPitButton()->text(), QStringLiteral("Read from PIT"));
    EXPECT_EQ(page->OptimizeButton()->text(), QStringLiteral("Data Offet Optimize"));
    EXPECT_TRUE(page->OptimizeButton()->isEnabled());

    // The old page goes first and the grid reference from above is dead from here on, which is why
    // the checks below go through the page.
    page.reset();
    Open(kFileOnly);
    EXPECT_FALSE(page->OptimizeButton()->isEnabled());
    EXPECT_FALSE(page->ReadFromPitButton()->isEnabled());
}

TEST_F(UfsPartitionPage, MenuEntriesFollowThePlaceAndTheImageType) {
    // The full cell menu with "-" for a separator. The Algorithm 401 device and the other image
    // type share it; the device with Algorithm 400 keeps just the two exports.
    const QStringList cell = {"Add Partition",    "Insert Partition",     "-",
                              "Delete Partition", "Delete All Partition", "-",
                              "Import Partition", "Export Partition",     "Export All Partition"};
    const struct {
        int device;
        bool rows;
        Grid::MenuPlace place;
        QStringList entries;
    } cases[] = {
        {kUfs, true, Grid::MenuPlace::kCell, cell},
        {kOther, true, Grid::MenuPlace::kCell, cell},
        {kFileOnly, true, Grid::MenuPlace::kCell, {"Export Partition", "Export All Partition"}},
        {kUfs, true, Grid::MenuPlace::kOutside, {"Add Partition", "Delete All Partition", "Export All Partition"}},
        {kUfs, false, Grid::MenuPlace::kOutside, {"Add Partition"}},
        {kFileOnly, true, Grid::MenuPlace::kOutside, {"Export All Partition"}},
        {kFileOnly, false, Grid::MenuPlace::kOutside, {}},
        {kUfs, true, Grid::MenuPlace::kElsewhere, {}},
    };
    // The number behind each text, which is what RunMenuCommand receives. at() throws for a text
    // that is not listed, so a new menu entry makes the test fail until its number is added here.
    const std::map<QString, int> commands = {{"Add Partition", 1000},       {"Insert Partition", 1001},
                                             {"Delete Partition", 1002},    {"Delete All Partition", 1003},
                                             {"Import Partition", 1004},    {"Export Partition", 1005},
                                             {"Export All Partition", 1006}};
    for (const auto& c : cases) {
        page.reset();
        // Outside the cells the menu depends on whether there are rows, since deleting or
        // exporting everything needs at least one. The page is made afresh for each case so that
        // no state carries over.
        Grid& g = Open(c.device, c.rows ? std::vector<Entry>{{628, 0, 0, 1, "a"}} : std::vector<Entry>{});
        // The menu is built with a null second argument, so the test owns it and deletes it at the
        // end of each round.
        std::unique_ptr<QMenu> menu(g.BuildMenu(c.place, nullptr));
        QStringList entries;
        for (const QAction* a : menu->actions()) {
            entries << (a->isSeparator() ? QStringLiteral("-") : a->text());
            if (!a->isSeparator()) {
                EXPECT_EQ(a->data().toInt(), commands.at(a->text()));
            }
        }
        EXPECT_EQ(entries, c.entries) << c.device << " " << int(c.place);
    }
}

TEST_F(UfsPartitionPage, AddInsertAndDeleteExactlyTheSelectedRows) {
    Grid& g = Open(kUfs, {{1, 0, 1, 1, "a"}, {2, 0, 2, 2, "b"}, {3, 1, 3, 3, "c"}, {4, 1, 4, 4, "d"}});
    // The command came from outside the cells, so row and column are -1. Adding does not need a
    // clicked row: the new row goes to the end, is all zeros and becomes the selected one.
    page->RunMenuCommand(Grid::kAddPartition, -1, -1);
    ASSERT_EQ(g.rowCount(), 5);
    EXPECT_EQ(block->Partitions, 5);
    EXPECT_EQ(Texts(4), (std::vector<std::string>{"0", "0", "0", "0", ""}));
    EXPECT_EQ(SelectedRows(0), std::vector<int>{4});

    // The new row takes the place of the clicked row 1 and everything from there on moves down by
    // one, so "b" goes from row 1 to row 2.
    page->RunMenuCommand(Grid::kInsertPartition, 1, 2);
    ASSERT_EQ(g.rowCount(), 6);
    EXPECT_EQ(Texts(1), (std::vector<std::string>{"0", "0", "0", "0", ""}));
    EXPECT_EQ(Texts(2), (std::vector<std::string>{"2", "0", "2", "2", "b"}));
    // The file name has to move with its entry. If just the entries were shifted, "b" would still
    // be name 1 and each later row would show its neighbour's file.
    EXPECT_EQ(names->Name(2), "b");
    for (int r = 0; r < g.rowCount(); ++r) EXPECT_EQ(g.verticalHeaderItem(r)->text(), QString::number(r));

    // Rows 0, 3 and 5 selected in the Start column: exactly those go.
    SelectCells({0, 3, 5}, Grid::kStart);
    // The table is now a, blank, b, c, d, blank. Without rows 0, 3 and 5 it is blank, b, d. The
    // rows to delete are not adjacent, so an index that is not corrected after each removal would
    // take the wrong ones.
    page->RunMenuCommand(Grid::kDeletePartition, 3, Grid::kStart);
    ASSERT_EQ(g.rowCount(), 3);
    EXPECT_EQ(block->Partitions, 3);
    EXPECT_EQ(Texts(0), (std::vector<std::string>{"0", "0", "0", "0", ""}));
    EXPECT_EQ(Texts(1), (std::vector<std::string>{"2", "0", "2", "2", "b"}));
    EXPECT_EQ(Texts(2), (std::vector<std::string>{"4", "1", "4", "4", "d"}));
    EXPECT_EQ(names->Name(2), "d");
    // The slots behind the new end are emptied as well, both name and entry, so a row added later
    // does not show values of a deleted one.
    EXPECT_EQ(names->Name(3), "");
    EXPECT_EQ(block->Entries[3].Size, 0);
    EXPECT_EQ(g.verticalHeaderItem(2)->text(), QStringLiteral("2"));
    EXPECT_TRUE(g.selectionModel()->selectedIndexes().isEmpty());

    // Clicked on a cell that is not selected: that row alone.
    SelectCells({0}, Grid::kStart);
    // The selection is in row 0, but the click was on row 2, which is not part of it. So "d" goes
    // and the selected row 0 stays.
    page->RunMenuCommand(Grid::kDeletePartition, 2, Grid::kSize);
    EXPECT_EQ(g.rowCount(), 2);
    EXPECT_EQ(Texts(1), (std::vector<std::string>{"2", "0", "2", "2", "b"}));

    page->RunMenuCommand(Grid::kDeleteAllPartition, -1, -1);
    EXPECT_EQ(g.rowCount(), 0);
    EXPECT_EQ(block->Partitions, 0);
    EXPECT_EQ(names->Name(0), "");
}

TEST_F(UfsPartitionPage, AFullTableTakesNoMoreRows) {
    block->Partitions = tvbuf::kUfsMaxPartitions;
    Grid& g = Open(kUfs);
    // Open has written the row count 0 for its empty list, so the full count is set after it and
    // the grid is rebuilt from the block.
    block->Partitions = tvbuf::kUfsMaxPartitions;
    page->RebuildPartitionGrid();
    ASSERT_EQ(g.rowCount(), static_cast<int>(tvbuf::kUfsMaxPartitions));
    // Adding and inserting are separate commands and both have to stop at kUfsMaxPartitions,
    // leaving grid and block count alike.
    page->RunMenuCommand(Grid::kAddPartition, -1, -1);
    page->RunMenuCommand(Grid::kInsertPartition, 3, 0);
    EXPECT_EQ(g.rowCount(), static_cast<int>(tvbuf::kUfsMaxPartitions));
    EXPECT_EQ(block->Partitions, tvbuf::kUfsMaxPartitions);
}

TEST_F(UfsPartitionPage, CellEditorsTakeWhatTheFieldsHold) {
    Grid& g = Open(kUfs, {{628, 0, 0, 1, "a.img"}});
    QAbstractItemDelegate* delegate = g.itemDelegate();
    QStyleOptionViewItem option;
    // Typed through the delegate's editor, as the grid commits it.
    auto commit = [&](int column, const QString& text) {
        std::unique_ptr<QWidget> editor(delegate->createEditor(g.viewport(), option, g.model()->index(0, column)));
        auto* field = qobject_cast<QLineEdit*>(editor.get());
        if (!field) {
            ADD_FAILURE() << "no line editor in column " << column;
            return QValidator::Invalid;
        }
        // validate takes its arguments by reference and may change them, so it gets a copy and the
        // original text is left for the editor.
        int pos = 0;
        QString copy = text;
        const QValidator::State state = field->validator()->validate(copy, pos);
        // The editor holds only what it takes.
        if (state == QValidator::Acceptable) {
            // setText does not run the validator, so the state has to be tested by hand. Without
            // that the refused texts would be stored here although a user could never type them.
            field->setText(text);
            delegate->setModelData(field, g.model(), g.model()->index(0, column));
        }
        return state;
    };
    // The cases run in order on the same row, and a refused text must leave the value of an
    // earlier case. Size stays "1" through the two refused texts and becomes "0" with the empty
    // one. Ten digits pass the validator, so 2147483648 is turned down later, when the value is
    // stored; eleven digits are refused at once. A file name may have 31 characters but not 32.
    const struct {
        int column;
        QString text;
        QValidator::State state;
        std::string cell;
    } cases[] = {
        {Grid::kDataOffset, "1234", QValidator::Acceptable, "1234"},
        {Grid::kDataOffset, "2147483648", QValidator::Acceptable, "1234"},  // above INT32_MAX: not taken
        {Grid::kStart, "2147483647", QValidator::Acceptable, "2147483647"},
        {Grid::kSize, "12345678901", QValidator::Invalid, "1"},
        {Grid::kSize, "12a", QValidator::Invalid, "1"},
        {Grid::kSize, "", QValidator::Acceptable, "0"},
        {Grid::kFileName, "system.img", QValidator::Acceptable, "system.img"},
        {Grid::kFileName, "a*b", QValidator::Invalid, "system.img"},
        {Grid::kFileName, "a:b", QValidator::Invalid, "system.img"},
        {Grid::kFileName, QString(32, 'n'), QValidator::Invalid, "system.img"},
        {Grid::kFileName, QString(31, 'n'), QValidator::Acceptable, std::string(31, 'n')},
        {Grid::kFileName, "..", QValidator::Acceptable, ""},  // never a name that leaves the folder
    };
    for (const auto& c : cases) {
        EXPECT_EQ(commit(c.column, c.text), c.state) << c.text.toStdString();
        EXPECT_EQ(g.CellText(0, c.column).toStdString(), c.cell) << c.text.toStdString();
    }
    // The grid was checked above; these lines check that the same values reached the block,
    // including the 1234 that the too large number did not replace.
    EXPECT_EQ(block->Entries[0].DataOffset, 1234);
    EXPECT_EQ(block->Entries[0].Start, 2147483647);
    EXPECT_EQ(block->Entries[0].Size, 0);
    EXPECT_EQ(names->Name(0), "");

    // The LUN list: "0" to "7"; choosing 5 sets the LUN.
    std::unique_ptr<QWidget> editor(delegate->createEditor(g.viewport(), option, g.model()->index(0, Grid::kLun)));
    auto* list = qobject_cast<QComboBox*>(editor.get());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 8);
    EXPECT_EQ(list->itemText(0), QStringLiteral("0"));
    EXPECT_EQ(list->itemText(7), QStringLiteral("7"));
    list->setCurrentIndex(5);
    delegate->setModelData(list, g.model(), g.model()->index(0, Grid::kLun));
    EXPECT_EQ(block->Entries[0].LUN, 5);
    EXPECT_EQ(g.CellText(0, Grid::kLun), QStringLiteral("5"));
}

TEST_F(UfsPartitionPage, TypingStartsTheEditorOnlyWithCharactersTheCellTakes) {
    // byKey tells a typed key from another way of opening the editor, such as a double click, for
    // which typed is empty. The other image type has editable numbers but a fixed LUN, and
    // Algorithm 400 starts no editor in the cells tried.
    const struct {
        int device;
        int column;
        QString typed;
        bool byKey;
        bool starts;
    } cases[] = {
        {kUfs, Grid::kDataOffset, "7", true, true},
        {kUfs, Grid::kDataOffset, "x", true, false},
        {kUfs, Grid::kSize, "", false, true},
        {kUfs, Grid::kFileName, "s", true, true},
        {kUfs, Grid::kFileName, "?", true, false},
        {kUfs, Grid::kFileName, "|", true, false},
        {kUfs, Grid::kLun, "", false, true},
        {kOther, Grid::kLun, "", false, false},
        {kOther, Grid::kStart, "3", true, true},
        {kFileOnly, Grid::kStart, "3", true, false},
        {kFileOnly, Grid::kFileName, "", false, false},
        {kFileOnly, Grid::kLun, "", false, false},
    };
    for (const auto& c : cases) {
        page.reset();
        Grid& g = Open(c.device, {{628, 0, 0, 1, "a"}});
        EXPECT_EQ(g.EditStarts(c.column, c.typed, c.byKey), c.starts) << c.device << " " << c.column;
    }

    // A digit typed into a Data Offset cell opens the editor with it; Enter stores it.
    page.reset();
    Grid& g = Open(kUfs, {{628, 0, 0, 1, "a"}});
    page->show();
    g.setCurrentCell(0, Grid::kDataOffset);
    QTest::keyClick(&g, Qt::Key_X);
    // No widget on the current cell means that no editor was opened: the letter was swallowed and
    // not kept for later.
    EXPECT_EQ(g.indexWidget(g.currentIndex()), nullptr);
    QTest::keyClick(&g, Qt::Key_9);
    EXPECT_NE(g.indexWidget(g.currentIndex()), nullptr);
    auto* field = g.findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    // The key that opens the editor is also its first character. It replaces the old 628 and is
    // not added to it.
    EXPECT_EQ(field->text(), QStringLiteral("9"));
    QTest::keyClick(field, Qt::Key_Return);
    QCoreApplication::processEvents();  // the editor commits from the event loop
    EXPECT_EQ(block->Entries[0].DataOffset, 9);

    // The LUN list opens in the cell; choosing an entry stores it at once.
    g.setCurrentCell(0, Grid::kLun);
    // The cast calls the one-argument edit of the base class with the current cell.
    static_cast<QAbstractItemView&>(g).edit(g.currentIndex());  // as a double click does
    auto* list = g.findChild<QComboBox*>();
    ASSERT_NE(list, nullptr);
    list->setCurrentIndex(3);
    // setCurrentIndex from code does not send activated, which Qt keeps for a choice made by the
    // user, so the test sends it itself.
    emit list->activated(3);
    QCoreApplication::processEvents();
    EXPECT_EQ(block->Entries[0].LUN, 3);
    EXPECT_EQ(g.CellText(0, Grid::kLun), QStringLiteral("3"));

    // With Algorithm 400 nothing is edited, even when asked from outside.
    page.reset();
    Grid& locked = Open(kFileOnly, {{628, 0, 0, 1, "a"}});
    // These calls go past EditStarts and the delegate, so the handlers have to refuse on their
    // own.
    locked.OnEditFinished(0, Grid::kSize, QStringLiteral("77"));
    locked.OnLunChosen(0, 3);
    EXPECT_EQ(block->Entries[0].Size, 1);
    EXPECT_EQ(block->Entries[0].LUN, 0);
}

TEST_F(UfsPartitionPage, RedMarksAndPacking) {
    block->Units[1].dNumAllocUnits = 1;
    Grid& g = Open(kUfs, {{695, 0, 0, 10, ""},    // data past the buffer
                          {628, 1, 100, 50, ""},  // its Start overlaps the next
                          {680, 1, 149, 10, ""},
                          {690, 2, 0, 1, ""}});  // unit 2 not enabled
    const QColor red(255, 0, 0), black(0, 0, 0);
    // 695 + 10 = 705 lies past the 700 sectors of the buffer, and the mark goes on the Data
    // Offset.
    EXPECT_EQ(g.TextColour(0, Grid::kDataOffset), red);
    EXPECT_EQ(g.TextColour(1, Grid::kDataOffset), black);
    // On LUN 1 row 1 covers sectors 100 to 149 and row 2 starts at 149, an overlap of one sector.
    // The earlier row gets the mark and the later one stays black.
    EXPECT_EQ(g.TextColour(1, Grid::kStart), red);
    EXPECT_EQ(g.TextColour(2, Grid::kStart), black);
    // SetUp enabled units 0 and 1, so a row that names LUN 2 points at a disabled unit.
    EXPECT_EQ(g.TextColour(3, Grid::kLun), red);
    EXPECT_EQ(g.TextColour(2, Grid::kLun), black);
    EXPECT_EQ(g.TextColour(0, Grid::kSize), black);
    EXPECT_EQ(g.TextColour(0, Grid::kFileName), black);

    page.reset();
    Grid& packed = Open(kUfs, {{0, 0, 0, 100, ""}, {0, 0, 0, 50, ""}});
    QTest::mouseClick(page->OptimizeButton(), Qt::LeftButton);
    // Packing lays the rows one behind the other from sector 628: the first has 100 sectors, so
    // the second starts at 728. The sizes stay and the offsets follow from them.
    EXPECT_EQ(block->Entries[0].DataOffset, 628);
    EXPECT_EQ(block->Entries[1].DataOffset, 728);
    EXPECT_EQ(packed.CellText(1, Grid::kDataOffset), QStringLiteral("728"));
}

TEST_F(UfsPartitionPage, ExportOnePartitionThroughTheSaveChooser) {
    Open(kUfs, {{650, 0, 0, 3, "one.img"}, {699, 0, 0, 2, "past.img"}});
    const std::string path = folder + "/chosen.bin";
    desktop.scripted.saves = {path};
    page->RunMenuCommand(Grid::kExportPartition, 0, Grid::kSize);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 1536 raw bytes into the log.
    EXPECT_TRUE(tvtest::ReadFile(path) == BufferBytes(650, 3));
    ASSERT_EQ(desktop.scripted.saveRequests.size(), 1u);
    EXPECT_EQ(desktop.scripted.saveRequests[0].filter, "Binary File(*.*)|*.*||");
    EXPECT_EQ(desktop.scripted.saveRequests[0].defaultExtension, "*.*");
    // The chooser is offered the row's own file name; the message at the end shows the name that
    // was chosen, without its folder.
    EXPECT_EQ(desktop.scripted.saveRequests[0].initialPath, "one.img");
    EXPECT_TRUE(desktop.scripted.saveRequests[0].overwritePrompt);
    ASSERT_EQ(desktop.Boxes().size(), 1u);
    EXPECT_EQ(desktop.Boxes()[0].kind, platform::BoxKind::Information);
    EXPECT_EQ(desktop.Boxes()[0].caption, "Complete partition save.");
    EXPECT_EQ(desktop.Boxes()[0].text, "chosen.bin");
    // The click was in the Size column, yet column 0 is selected too: the exported row is marked
    // afterwards.
    EXPECT_EQ(SelectedRows(0), std::vector<int>{0});
    ExpectOwnerGivenBack();
    EXPECT_EQ(page->Grid().CellText(0, Grid::kFileName), QStringLiteral("one.img"));
    EXPECT_FALSE(page->Grid().ShowsProgress(0));

    // Outside the buffer: a message, no chooser.
    page->RunMenuCommand(Grid::kExportPartition, 1, Grid::kSize);
    // Still the one request from before. 699 + 2 = 701 is past the end, and that is found out
    // before the user is asked for a file.
    EXPECT_EQ(desktop.scripted.saveRequests.size(), 1u);
    ASSERT_EQ(desktop.Boxes().size(), 2u);
    EXPECT_EQ(desktop.Boxes()[1].kind, platform::BoxKind::Error);
    EXPECT_EQ(desktop.Boxes()[1].caption, "Fail partition export");
    EXPECT_EQ(desktop.Boxes()[1].text, "The partition is out of the buffer.\nPlease try again.");
}

TEST_F(UfsPartitionPage, ExportAllAndSelectedRowsIntoAFolder) {
    Open(kUfs, kSystem);
    desktop.folders = {folder};
    page->RunMenuCommand(Grid::kExportAllPartition, -1, -1);
    // The lowest Start of a file name, here 1000, is byte 0 of the file. The row at 1100 therefore
    // lands at 100 * 512 = 51200, and the sectors between are zeros. The file ends after the last
    // row's 1024 bytes.
    std::string system(51200 + 1024, '\0');
    system.replace(0, 1024, BufferBytes(632, 2));
    system.replace(51200, 1024, BufferBytes(634, 2));
    EXPECT_TRUE(tvtest::ReadFile(folder + "/system.img") == system);
    EXPECT_TRUE(tvtest::ReadFile(folder + "/boot.img") == BufferBytes(628, 2));
    // A name that would leave the folder is replaced by one made from the row number, so row 4
    // becomes PART4.bin and its data is still exported.
    EXPECT_TRUE(tvtest::ReadFile(folder + "/PART4.bin") == BufferBytes(636, 2));
    EXPECT_FALSE(std::filesystem::exists(env.Path("x")));
    EXPECT_EQ(desktop.folderTitles, std::vector<std::string>{"Export All Partition."});
    ASSERT_EQ(desktop.Boxes().size(), 1u);
    EXPECT_EQ(desktop.Boxes()[0].caption, "Complete all partition export.");
    EXPECT_EQ(desktop.Boxes()[0].text, folder);
    ExpectOwnerGivenBack();
    for (int r = 0; r < page->Grid().rowCount(); ++r) EXPECT_FALSE(page->Grid().ShowsProgress(r));
    // The progress text borrowed the file name cells during the export, so the name has to be
    // back.
    EXPECT_EQ(page->Grid().CellText(2, Grid::kFileName), QStringLiteral("system.img"));

    // Rows 3 and 4 selected: a series of two, row 3 starting system.img anew.
    SelectCells({3, 4}, Grid::kDataOffset);
    desktop.folders = {folder};
    // Row 4 is part of a selection of two rows, so the command asks for one folder and not for a
    // file per row.
    page->RunMenuCommand(Grid::kExportPartition, 4, Grid::kDataOffset);
    // This time Start 1100 is the base, as row 2 is not in the series. The file of 52224 bytes
    // from the export before has to be cut to 1024; writing over its beginning alone would leave
    // the old tail.
    EXPECT_TRUE(tvtest::ReadFile(folder + "/system.img") == BufferBytes(634, 2));
    EXPECT_EQ(desktop.folderTitles.back(), "Export Multi Partition.");
    ASSERT_EQ(desktop.Boxes().size(), 2u);
    EXPECT_EQ(desktop.Boxes()[1].caption, "Complete multi partition export.");
    // Just Data Offset cells were selected before; afterwards the exported rows are selected in
    // the File Name column as well.
    EXPECT_EQ(SelectedRows(Grid::kFileName), (std::vector<int>{3, 4}));

    // A folder that is not there: nothing written, no message.
    desktop.folders = {folder + "/missing"};
    page->RunMenuCommand(Grid::kExportAllPartition, -1, -1);
    EXPECT_FALSE(std::filesystem::exists(folder + "/missing"));
    EXPECT_EQ(desktop.Boxes().size(), 2u);
}

TEST_F(UfsPartitionPage, ImportAPartitionThroughTheOpenChooser) {
    Open(kUfs, {{640, 0, 0, 1, "part.bin"}, {699, 0, 0, 2, "past.bin"}});
    // Only the low byte is used as filler, as the expected bytes 0xCD below show.
    block->BlankData = 0x34CD;
    std::string data(100, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(0x90 + i);
    const std::string path = folder + "/part.bin";
    tvtest::WriteFile(path, data);
    const std::string big = folder + "/big.bin";
    // One byte more than the single sector of row 0, the smallest file that has to be refused.
    tvtest::WriteFile(big, std::string(513, '\x99'));
    // The whole buffer is kept, not just the partition, so that a write beside the target shows as
    // well.
    const std::string before = BufferBytes(0, kSectors);

    desktop.scripted.opens = {path, big};
    page->RunMenuCommand(Grid::kImportPartition, 0, Grid::kFileName);
    std::string expected = before;
    // The partition starts at byte 640 * 512. The file has 100 bytes, so 412 filler bytes complete
    // the sector and nothing of the old data remains in it.
    expected.replace(640 * 512, 512, data + std::string(412, '\xCD'));
    EXPECT_TRUE(BufferBytes(0, kSectors) == expected);
    ASSERT_EQ(desktop.scripted.openRequests.size(), 1u);
    EXPECT_EQ(desktop.scripted.openRequests[0].filter, "Binary File(*.*)|*.*||");
    EXPECT_EQ(desktop.scripted.openRequests[0].initialPath, "part.bin");
    ASSERT_EQ(desktop.Boxes().size(), 1u);
    EXPECT_EQ(desktop.Boxes()[0].kind, platform::BoxKind::Information);
    EXPECT_EQ(desktop.Boxes()[0].caption, "Complete partition import.");
    EXPECT_EQ(desktop.Boxes()[0].text, "part.bin");
    ExpectOwnerGivenBack();
    EXPECT_EQ(page->Grid().CellText(0, Grid::kFileName), QStringLiteral("part.bin"));

    // Too large for the partition: the buffer stays.
    page->RunMenuCommand(Grid::kImportPartition, 0, Grid::kFileName);
    EXPECT_TRUE(BufferBytes(0, kSectors) == expected);
    ASSERT_EQ(desktop.Boxes().size(), 2u);
    EXPECT_EQ(desktop.Boxes()[1].kind, platform::BoxKind::Error);
    // Here the file name is the caption, whereas a partition outside the buffer is reported under
    // a fixed caption.
    EXPECT_EQ(desktop.Boxes()[1].caption, "big.bin");
    EXPECT_EQ(desktop.Boxes()[1].text, "The file size is too larger than the partition size.\nPlease try again.");

    // Outside the buffer: a message and no chooser.
    page->RunMenuCommand(Grid::kImportPartition, 1, Grid::kFileName);
    // Two requests from the two imports above and none for this row, whose range is checked before
    // the chooser opens.
    EXPECT_EQ(desktop.scripted.openRequests.size(), 2u);
    ASSERT_EQ(desktop.Boxes().size(), 3u);
    EXPECT_EQ(desktop.Boxes()[2].caption, "Fail partition import");
    EXPECT_EQ(desktop.Boxes()[2].text, "The partition is out of the buffer.\nPlease try again.");
}

TEST_F(UfsPartitionPage, ProgressShowsInTheFileNameCellWhileItRuns) {
    Grid& g = Open(kUfs, {{628, 0, 0, 1, "a.img"}, {629, 0, 1, 1, "b.img"}});
    {
        // The scope makes its own window the buffer's owner and gives the owner back when it ends.
        // The braces around it end it before the last checks.
        Grid::ProgressScope scope(g, 1);
        const HWND window = buf.OwnerWindow();
        ASSERT_NE(window, host.hwnd());
        EXPECT_EQ(window, scope.Window());
        // The steps build on each other, as the range stays until a new one comes. With range 8,
        // position 2 gives 25 and position 7 gives 87, since 87.5 is cut and not rounded. With
        // range 0 the text stays at "0" and nothing is divided.
        const struct {
            UINT msg;
            WPARAM value;
            const char* text;
        } steps[] = {
            {UM_PROGRESS_RANGE, 0, "0"}, {UM_PROGRESS_POS, 5, "0"},  // no range: no share
            {UM_PROGRESS_RANGE, 8, "0"}, {UM_PROGRESS_POS, 2, "25"},
            {UM_PROGRESS_POS, 7, "87"},  {UM_PROGRESS_POS, 8, "100"},
        };
        for (const auto& s : steps) {
            SendMessage(window, s.msg, s.value, CC_FILE_SAVE);
            EXPECT_TRUE(g.ShowsProgress(1));
            EXPECT_EQ(g.CellText(1, Grid::kFileName).toStdString(), s.text);
        }
        EXPECT_FALSE(g.ShowsProgress(0));
        // A busy page starts nothing else.
        page->RunMenuCommand(Grid::kDeleteAllPartition, -1, -1);
        EXPECT_EQ(g.rowCount(), 2);
    }
    EXPECT_FALSE(g.ShowsProgress(1));
    EXPECT_EQ(g.CellText(1, Grid::kFileName), QStringLiteral("b.img"));
    ExpectOwnerGivenBack();
}

TEST_F(UfsPartitionPage, FileOnlyDevicesOnlyExport) {
    Grid& g = Open(kFileOnly, {{628, 0, 0, 2, "boot.img"}});
    // The menu does not offer these for Algorithm 400, but the command can still arrive, so the
    // handler itself has to refuse it.
    for (int command :
         {Grid::kAddPartition, Grid::kInsertPartition, Grid::kDeletePartition, Grid::kDeleteAllPartition}) {
        page->RunMenuCommand(command, 0, 0);
        EXPECT_EQ(g.rowCount(), 1) << command;
    }
    // An answer is ready, so an import that went ahead would get a file and leave a request
    // behind. The empty request list proves that the chooser was not opened.
    desktop.scripted.opens = {folder + "/none.bin"};
    page->RunMenuCommand(Grid::kImportPartition, 0, 0);
    EXPECT_TRUE(desktop.scripted.openRequests.empty());
    page->OnDataOffsetOptimize();
    page->OnReadFromPit();
    EXPECT_EQ(block->Entries[0].DataOffset, 628);
    EXPECT_TRUE(desktop.scripted.openRequests.empty());

    desktop.folders = {folder};
    page->RunMenuCommand(Grid::kExportAllPartition, -1, -1);
    EXPECT_TRUE(tvtest::ReadFile(folder + "/boot.img") == BufferBytes(628, 2));
}

TEST_F(UfsPartitionPage, ReadFromPitFillsTheTableOrSaysItIsInvalid) {
    Grid& g = Open(kUfs, {{1, 1, 1, 1, "old"}});
    // Room for a header of 28 bytes and two entries of 132 bytes, zeroed so that unset fields and
    // the ends of the names are 0. The entry count goes to byte 4 in the byte order of the host.
    std::string pit(28 + 2 * 132, '\0');
    const uint32_t count = 2, start = 6, blocks = 1;
    std::memcpy(pit.data() + 4, &count, 4);
    for (int k = 0; k < 2; ++k) {
        char* e = pit.data() + 28 + k * 132;
        std::memcpy(e + 20, &start, 4);
        std::memcpy(e + 24, &blocks, 4);
        // Apart from the names, this byte is all that differs between the entries, and they come
        // back with LUN 0 and 1.
        e[28] = static_cast<char>(k);
        std::strcpy(e + 68, k == 0 ? "boot.img" : "../../etc/passwd");
    }
    const std::string good = folder + "/good.pit", bad = folder + "/bad.pit";
    tvtest::WriteFile(good, pit);
    tvtest::WriteFile(bad, std::string(28, '\0'));
    desktop.scripted.opens = {good, bad};
    page->OnReadFromPit();
    ASSERT_EQ(g.rowCount(), 2);
    // Start and size are counted in units of eight sectors: 6 becomes 48 and 1 becomes 8. The data
    // offsets are not given by the test's entries but laid out from 628, so the second row is at
    // 628 + 8 = 636. The old row is gone.
    EXPECT_EQ(Texts(0), (std::vector<std::string>{"628", "0", "48", "8", "boot.img"}));
    // The row is kept, but its name with folders in it is dropped, so a later export cannot be led
    // out of the chosen folder.
    EXPECT_EQ(Texts(1), (std::vector<std::string>{"636", "1", "48", "8", ""}));
    EXPECT_STREQ(block->ProductName, "THG UFS 4M");
    EXPECT_EQ(desktop.scripted.openRequests[0].filter, "PIT File(*.*)|*.*||");

    page->OnReadFromPit();
    // The file has a header with the count 0 and no entries. It is refused and the table read
    // before stays as it is.
    EXPECT_EQ(g.rowCount(), 2);
    // One box for two reads: a good file is taken without a message.
    ASSERT_EQ(desktop.Boxes().size(), 1u);
    EXPECT_EQ(desktop.Boxes()[0].kind, platform::BoxKind::Error);
    EXPECT_EQ(desktop.Boxes()[0].caption, "Invalid PIT File");
    EXPECT_EQ(desktop.Boxes()[0].text, "Selected Invalid PIT File.\nPlease try again.");
}

}  // namespace
