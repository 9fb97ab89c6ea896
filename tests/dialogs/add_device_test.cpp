// The Add Device dialog: its rules over the library rows and the selected
// list, and the widget driven offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/dialogs/add_device_dlg.h"
#include "control/dialogs/logic/add_device.h"
#include "platform/desktop.h"
#include "tests/dialogs/scripted_desktop.h"

namespace {

using add_device::LibraryRows;
using add_device::SelectedDevices;
using Names = std::vector<std::string>;

// The two lengths sit on either side of the limit for a device name: 29 characters go into the
// list whole, 30 are refused. Distinct fill letters keep the two rows apart in a failure message.
const std::string k29(29, 'N');
const std::string k30 = std::string(30, 'L');

// The tests pick rows by their index here, so a new row belongs at the end. Rows 0, 1, 4 and 5
// share one package and rows 2 and 3 the other, which decides when the package question is asked.
LibraryRows Library() {
    return {
        {"TAR2 EMMC 4M", "FBGA153", "TVA-BGA153 EMMC"},    // 0
        {"TAR2 EMMC 8GB", "FBGA153", "TVA-BGA153 EMMC"},   // 1
        {"TAR2 UFS 4M", "FBGA169", "TVA-ABLE UFS"},        // 2
        {"tar2 lab ufs", "FBGA169", "TVA-BGA169 UFS"},     // 3
        {k29, "FBGA153", "TVA-BGA153 EMMC"},               // 4
        {k30, "FBGA153", "TVA-BGA153 EMMC"},               // 5
    };
}

// Builds a block as if read from a file, but with no tag set. At most 32 bytes of a name are
// copied, so a 32-character name fills its slot without a closing NUL, and an empty name leaves an
// empty slot. The caller must not pass more names than the block has slots.
tvbuf::CommonTarBlock BlockWith(const Names& names) {
    tvbuf::CommonTarBlock block{};
    for (size_t i = 0; i < names.size(); ++i)
        std::memcpy(block.names[i], names[i].data(), std::min<size_t>(names[i].size(), 32));
    return block;
}

// Goes on at every package question.
add_device::AddQuestions AlwaysOk() {
    // nameTooLong stays unset here, so this helper is for picks whose names all fit, such as rows
    // 0, 1 and 4.
    add_device::AddQuestions q;
    q.packageMismatch = [] { return true; };
    return q;
}

Names NamesOf(const SelectedDevices& list) {
    Names out;
    for (const auto& row : list.Rows()) out.push_back(row.device);
    return out;
}

// The search looks into the device and adapter columns only. "bga169" shows it: row 2 has the
// package FBGA169 but the adapter "TVA-ABLE UFS" and is left out, while row 3 matches by its
// adapter. An empty search keeps every row.
TEST(AddDeviceRules, FindMatchesDeviceOrAdapterInAnyCase) {
    struct Case {
        std::string find;
        std::vector<size_t> rows;
    } cases[] = {
        {"", {0, 1, 2, 3, 4, 5}},
        {"ab", {2, 3}},          // adapter "TVA-ABLE UFS", device "tar2 lab ufs"
        {"UFS 4", {2}},
        {"bga169", {3}},         // adapter only; the package is not searched
        {"FBGA", {}},
        {"8gb", {1}},
    };
    for (const auto& c : cases) EXPECT_EQ(add_device::FindRows(Library(), c.find), c.rows) << c.find;
    EXPECT_EQ(add_device::PackageText("FBGA", 153), "FBGA153");
}

// The first row of the list sets the package that later picks are compared with. With a locked
// FBGA153 row, picks 2, 1, 3 ask twice, for the two FBGA169 rows. A first row the library does not
// know matches no package, so even an ordinary pick asks. Cancel ends the whole run, while a
// refused long name only skips its own row.
TEST(AddDeviceRules, AddFollowsLimitDuplicatesAndPackages) {
    Names full;
    for (int i = 0; i < 31; ++i) full.push_back("DEV" + std::to_string(i));
    struct Case {
        const char* what;
        Names block;                  // locked rows
        std::vector<size_t> picked;   // library rows, in list order
        std::deque<bool> answers;     // package questions: OK or Cancel
        Names expected;
        int asked;
        Names tooLong;
        bool cancelled;
    } cases[] = {
        {"empty list takes the first", {}, {0, 1}, {}, {"TAR2 EMMC 4M", "TAR2 EMMC 8GB"}, 0, {}, false},
        {"full list adds nothing", full, {0, 2}, {}, full, 0, {}, false},
        {"duplicate unchanged", {"TAR2 EMMC 4M"}, {0}, {}, {"TAR2 EMMC 4M"}, 0, {}, false},
        {"mismatch, OK goes on", {"TAR2 EMMC 4M"}, {2, 1, 3}, {true, true},
         {"TAR2 EMMC 4M", "TAR2 UFS 4M", "TAR2 EMMC 8GB", "tar2 lab ufs"}, 2, {}, false},
        {"mismatch, Cancel stops the rest", {"TAR2 EMMC 4M"}, {2, 1}, {false}, {"TAR2 EMMC 4M"}, 1, {}, true},
        {"first added row sets the package", {}, {2, 0}, {false}, {"TAR2 UFS 4M"}, 1, {}, true},
        {"first row not in the library", {"OLD DEVICE"}, {0}, {true}, {"OLD DEVICE", "TAR2 EMMC 4M"}, 1, {}, false},
        {"whole names; too long refused", {}, {5, 4, 0}, {}, {k29, "TAR2 EMMC 4M"}, 0, {k30}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SelectedDevices list;
        list.Load(BlockWith(c.block));
        // The cases are const and the script is used up from the front, so each run works on its
        // own copy.
        std::deque<bool> answers = c.answers;
        int asked = 0;
        Names tooLong;
        add_device::AddQuestions questions;
        questions.packageMismatch = [&] {
            ++asked;
            // A question beyond the script is answered with Cancel. An unexpected one therefore
            // shows in the count and also cuts the list short.
            if (answers.empty()) return false;
            const bool a = answers.front();
            answers.pop_front();
            return a;
        };
        questions.nameTooLong = [&](const std::string& name) { tooLong.push_back(name); };
        const add_device::AddResult result = list.Add(Library(), c.picked, questions);
        EXPECT_EQ(NamesOf(list), c.expected);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(tooLong, c.tooLong);
        EXPECT_EQ(result.cancelled, c.cancelled);
        // The rows added are the final rows less the locked ones: 4 - 1 = 3 for the case
        // "mismatch, OK goes on". The min keeps the unsigned subtraction from wrapping below zero.
        EXPECT_EQ(result.added, c.expected.size() - std::min(c.block.size(), c.expected.size()));
    }
}

// Two locked and three added rows make up the list, so the valid indexes are 0 to 4. The steps
// build on each other: the removals at the end count on the exact rows checked before them.
TEST(AddDeviceRules, OnlyAddedRowsAreRemovedAndRowsRenumber) {
    SelectedDevices list;
    list.Load(BlockWith({"LOCK A", "", "LOCK B"}));  // an empty slot is skipped
    ASSERT_EQ(list.Add(Library(), {0, 1, 4}, AlwaysOk()).added, 3u);
    ASSERT_EQ(NamesOf(list), (Names{"LOCK A", "LOCK B", "TAR2 EMMC 4M", "TAR2 EMMC 8GB", k29}));
    // A locked row's value is its place in the list, not its slot in the block: LOCK B comes from
    // slot 2 but gets 1, because the empty slot before it was skipped. Added rows share the one
    // marker value instead.
    EXPECT_EQ(list.Rows()[0].itemValue, 0);
    EXPECT_EQ(list.Rows()[1].itemValue, 1);
    EXPECT_EQ(list.Rows()[2].itemValue, add_device::kAdded);

    struct Case {
        std::vector<size_t> selected;
        bool removable;
    } cases[] = {{{}, false}, {{0}, false}, {{0, 1}, false}, {{1, 3}, true}, {{7}, false}};
    // One added row in the selection is enough: {1, 3} may be removed although row 1 is locked.
    // Index 7 lies past the five rows and counts as nothing to remove.
    for (const auto& c : cases) EXPECT_EQ(list.CanRemove(c.selected), c.removable) << c.selected.size();

    EXPECT_EQ(list.Remove({0, 1}), 0u);
    // The indexes mean the rows as they stood before the call and need not be sorted. Rows 4 and 2
    // go, locked row 0 is passed over, and the result counts only the two that went.
    EXPECT_EQ(list.Remove({4, 0, 2}), 2u);
    EXPECT_EQ(NamesOf(list), (Names{"LOCK A", "LOCK B", "TAR2 EMMC 8GB"}));
    EXPECT_EQ(SelectedDevices::IndexText(2), "3");
}

// Saving rewrites the whole block instead of patching names into it. Rows are packed from slot 0,
// so SLOT ONE moves from slot 1 to slot 0 and the gaps disappear.
TEST(AddDeviceRules, SaveWritesTheBlockInRowOrder) {
    tvbuf::CommonTarBlock block = BlockWith({"", "SLOT ONE", "", std::string(32, 'X')});
    // A stray byte outside the names. The expected block is zero there, so the comparison of all
    // bytes fails if a save carries it over.
    block.reserved[3] = 0x5A;
    SelectedDevices list;
    list.Load(block);
    EXPECT_EQ(NamesOf(list), (Names{"SLOT ONE", std::string(29, 'X')}));  // a slot without a NUL: 29 kept
    ASSERT_EQ(list.Add(Library(), {4}, AlwaysOk()).added, 1u);

    list.SaveInto(block);
    tvbuf::CommonTarBlock expected{};
    // Twelve bytes are the eleven letters of the tag and its NUL.
    std::memcpy(expected.tag, "COMMON_TAR2", 12);
    std::memcpy(expected.names[0], "SLOT ONE", 8);
    std::memset(expected.names[1], 'X', 29);
    std::memcpy(expected.names[2], k29.data(), 29);
    EXPECT_EQ(std::memcmp(&block, &expected, sizeof block), 0);

    // An empty list still writes the tag and wipes the names left from the save before, so old
    // devices cannot survive in the block.
    SelectedDevices empty;
    empty.SaveInto(block);
    EXPECT_EQ(std::string(block.tag), "COMMON_TAR2");
    EXPECT_EQ(block.names[0][0], '\0');
}

// Puts a scripted desktop in place of the real one, so message boxes are recorded and answered
// without a user. The dialogs keep pointers to the library and the block, so both must outlive
// them; the library is a fixture member for that reason.
class AddDeviceDialog : public ::testing::Test {
protected:
    void SetUp() override {
        desktop.questionDefault = IDNO;  // a question the script does not answer is cancelled
        platform::SetDesktop(&desktop);
    }
    // The installed desktop is a member of this fixture. Without the reset the platform would keep
    // a pointer to a destroyed object after the test.
    void TearDown() override { platform::SetDesktop(nullptr); }

    static Names Column(const QTreeWidget* list, int column) {
        Names out;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            out.push_back(list->topLevelItem(i)->text(column).toStdString());
        return out;
    }
    // Replaces the selection instead of adding to it, so each call leaves exactly the given rows
    // selected.
    static void Select(QTreeWidget* list, const std::vector<int>& rows) {
        list->clearSelection();
        for (int r : rows) list->topLevelItem(r)->setSelected(true);
    }
    static QColor TextColor(const QTreeWidget* list, int row) {
        return list->topLevelItem(row)->foreground(1).color();
    }

    tvtest::ScriptedDesktop desktop;
    LibraryRows library = Library();
};

// The library and the block are handed over before show(), and the lists are then expected to be
// filled. The device from the block appears as row 1 in grey, the mark of a locked row.
TEST_F(AddDeviceDialog, ShowsItsControlsAndTheBlockLocked) {
    tvbuf::CommonTarBlock block = BlockWith({"TAR2 EMMC 4M"});
    CAddDeviceDlg dlg;
    dlg.Library = &library;
    dlg.Block = &block;
    dlg.show();
    EXPECT_EQ(dlg.windowTitle(), "Add Device");
    Names labels;
    // The labels are looked up by their text among all child labels, so the check depends on
    // neither their order nor their number.
    for (QLabel* l : dlg.findChildren<QLabel*>()) labels.push_back(l->text().toStdString());
    for (const char* text : {"Find", "COMMON TAR2 Devices", "Selected Device(MAX 31)"})
        EXPECT_NE(std::find(labels.begin(), labels.end(), text), labels.end()) << text;
    EXPECT_EQ(dlg.AddButton()->text(), "ADD >>");
    EXPECT_EQ(dlg.RemoveButton()->text(), "<< Remove");
    EXPECT_EQ(dlg.SaveButton()->text(), "Save");
    EXPECT_EQ(dlg.CancelButton()->text(), QString::fromUtf8("취소"));
    EXPECT_TRUE(dlg.SaveButton()->isDefault());
    EXPECT_FALSE(dlg.AddButton()->isEnabled());
    EXPECT_FALSE(dlg.RemoveButton()->isEnabled());
    EXPECT_EQ(dlg.DeviceList()->headerItem()->text(2), "Adapter");
    EXPECT_EQ(dlg.SelectedList()->headerItem()->text(0), "Index");
    EXPECT_EQ(dlg.DeviceList()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(dlg.DeviceList()->selectionBehavior(), QAbstractItemView::SelectRows);

    EXPECT_EQ(Column(dlg.DeviceList(), 0).size(), library.size());
    EXPECT_EQ(Column(dlg.DeviceList(), 1)[2], "FBGA169");
    EXPECT_EQ(Column(dlg.SelectedList(), 0), Names{"1"});
    EXPECT_EQ(TextColor(dlg.SelectedList(), 0), QColor(128, 128, 128));

    Select(dlg.SelectedList(), {0});
    EXPECT_FALSE(dlg.RemoveButton()->isEnabled());  // only a locked row
    // Typing alone filters the list, with no button to press: "ab" leaves library rows 2 and 3.
    QTest::keyClicks(dlg.FindField(), "ab");
    EXPECT_EQ(Column(dlg.DeviceList(), 0), (Names{"TAR2 UFS 4M", "tar2 lab ufs"}));
}

TEST_F(AddDeviceDialog, AddRemoveAndSaveWriteTheBlock) {
    tvbuf::CommonTarBlock block = BlockWith({"TAR2 EMMC 4M"});
    CAddDeviceDlg dlg;
    dlg.Library = &library;
    dlg.Block = &block;
    dlg.WarningCaption = "Tarvel-N Warning";
    dlg.show();

    // Row 1 shares the locked row's package and goes in unasked. Row 2 is asked about and
    // accepted, row 3 is asked about and declined, which gives two boxes and a list of three.
    Select(dlg.DeviceList(), {1, 2, 3});
    ASSERT_TRUE(dlg.AddButton()->isEnabled());
    desktop.answers = {IDYES, IDNO};  // the UFS rows differ from the locked row's package
    QTest::mouseClick(dlg.AddButton(), Qt::LeftButton);
    ASSERT_EQ(desktop.boxes.size(), 2u);
    EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Question);
    EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-N Warning");
    EXPECT_EQ(desktop.boxes[0].text, "Package is not match. Continue?");
    EXPECT_EQ(Column(dlg.SelectedList(), 1), (Names{"TAR2 EMMC 4M", "TAR2 EMMC 8GB", "TAR2 UFS 4M"}));
    EXPECT_EQ(TextColor(dlg.SelectedList(), 1), QColor(Qt::black));

    // Double clicks: a too-long name is refused with a warning, a whole
    // 29-character name goes in.
    desktop.boxes.clear();
    for (int row : {5, 4}) {
        Select(dlg.DeviceList(), {row});
        // The signal is emitted directly, which spares the test the timing and position of a real
        // double click.
        emit dlg.DeviceList()->itemDoubleClicked(dlg.DeviceList()->topLevelItem(row), 0);
    }
    // One box for two double clicks: the 30-character name is refused, and the 29-character one
    // has the first row's package, so it brings no question.
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Warning);
    EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-N Warning");
    EXPECT_NE(desktop.boxes[0].text.find(k30), std::string::npos);
    EXPECT_EQ(Column(dlg.SelectedList(), 1).back(), k29);

    // A mixed selection: locked row 0 stays and only added row 1 goes. The rows behind it move up
    // and their index texts run from 1 again without a gap.
    Select(dlg.SelectedList(), {0, 1});
    EXPECT_TRUE(dlg.RemoveButton()->isEnabled());
    QTest::mouseClick(dlg.RemoveButton(), Qt::LeftButton);
    EXPECT_EQ(Column(dlg.SelectedList(), 0), (Names{"1", "2", "3"}));
    EXPECT_EQ(Column(dlg.SelectedList(), 1), (Names{"TAR2 EMMC 4M", "TAR2 UFS 4M", k29}));
    EXPECT_FALSE(dlg.RemoveButton()->isEnabled());

    QTest::mouseClick(dlg.SaveButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(std::string(block.tag), "COMMON_TAR2");
    EXPECT_EQ(block.Name(0), "TAR2 EMMC 4M");
    EXPECT_EQ(block.Name(1), "TAR2 UFS 4M");
    EXPECT_EQ(block.Name(2), k29);
    EXPECT_EQ(block.Name(3), "");
}

// Added rows live in the dialog's list until Save, so Cancel leaves the block identical to the
// byte, its missing tag included.
TEST_F(AddDeviceDialog, CancelLeavesTheBlockAndNoLibraryListsNothing) {
    tvbuf::CommonTarBlock block = BlockWith({"TAR2 EMMC 4M"});
    const tvbuf::CommonTarBlock before = block;
    {
        CAddDeviceDlg dlg;
        dlg.Library = &library;
        dlg.Block = &block;
        dlg.show();
        Select(dlg.DeviceList(), {1});
        QTest::mouseClick(dlg.AddButton(), Qt::LeftButton);
        ASSERT_EQ(dlg.SelectedList()->topLevelItemCount(), 2);
        QTest::mouseClick(dlg.CancelButton(), Qt::LeftButton);
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
        EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0);
    }
    CAddDeviceDlg bare;
    bare.Block = &block;
    bare.show();
    EXPECT_EQ(bare.DeviceList()->topLevelItemCount(), 0);
    // Without a library even the device stored in the block is not listed.
    EXPECT_EQ(bare.SelectedList()->topLevelItemCount(), 0);
}

}  // namespace
