// The MD5 edit dialog: row labels from the PIT, the GPT mode, the locks, and
// OK and Cancel, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QTest>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/dialogs/logic/md5_edit.h"
#include "control/dialogs/md5_edit_dlg.h"
#include "platform/desktop.h"
#include "tests/dialogs/md5_pit_fixtures.h"
#include "tests/support/test_env.h"

namespace {

using Parts = std::vector<std::pair<uint32_t, std::string>>;

TEST(Md5EditLogic, PartitionNamesStayInTheirFieldWithControlsEscaped) {
    const struct {
        int32_t id;
        std::string name;
        std::string label;
    } cases[] = {
        {5, "BOOTLOADER", "Partition[5] - BOOTLOADER"},
        {-1, "X", "Partition[-1] - X"},
        {7, std::string("A\nB\x1b") + "\x7f", "Partition[7] - A\\x0AB\\x1B\\x7F"},
        {8, std::string(32, 'N') + "TAIL", "Partition[8] - " + std::string(32, 'N')},
        {9, std::string("AB\0CD", 5), "Partition[9] - AB"},
    };
    for (const auto& c : cases) EXPECT_EQ(md5_edit::PartitionLabel(c.id, c.name), c.label);
}

TEST(Md5EditLogic, GptModeNeedsASecondGptPartitionIn70To79) {
    const struct {
        const char* what;
        std::vector<tvbuf::PitListItem> parts;
        bool gpt;
    } cases[] = {
        {"SGPT and PGPT", {{1, "BOOT"}, {70, "SGPT"}, {71, "PGPT"}}, true},
        {"only PGPT", {{1, "BOOT"}, {71, "PGPT"}}, false},
        {"two PGPT", {{70, "PGPT"}, {79, "PGPT"}}, true},
        {"one outside 70..79", {{69, "SGPT"}, {71, "PGPT"}}, false},
        {"one outside, other end", {{70, "SGPT"}, {80, "PGPT"}}, false},
        {"name not exact", {{70, "SGPT1"}, {71, "PGPT"}}, false},
        {"lower case", {{70, "sgpt"}, {71, "PGPT"}}, false},
        {"second one beyond the rows", {{70, "SGPT"}, {1, "A"}, {2, "B"}, {71, "PGPT"}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(md5_edit::ListRows(c.parts, 5).gptMode, c.gpt) << c.what;
}

TEST(Md5EditLogic, RowsLabelledUpToTheRowCount) {
    const std::vector<tvbuf::PitListItem> parts = {{1, "A"}, {2, "B"}, {3, "C"}};
    const struct {
        int rowCount;
        std::vector<std::string> labels;
    } cases[] = {
        {3, {"Partition Info. - MBR", "Partition Info. - GPT", "PIT(*.pit)"}},
        {5, {"Partition Info. - MBR", "Partition Info. - GPT", "PIT(*.pit)", "Partition[1] - A", "Partition[2] - B"}},
        {8,
         {"Partition Info. - MBR", "Partition Info. - GPT", "PIT(*.pit)", "Partition[1] - A", "Partition[2] - B",
          "Partition[3] - C", "Partition[NO ID]", "Partition[NO ID]"}},
        {0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(md5_edit::ListRows(parts, c.rowCount).labels, c.labels) << c.rowCount;
}

class Md5EditDialogTest : public tvtest::IsolatedTest {
protected:
    void TearDown() override { platform::SetModalHook({}); }

    // A dialog over a PIT of `parts` with `rowCount` rows and the given pairs,
    // opened (the grid set up and the rows filled).
    void Open(CMD5EditDlg& dlg, const Parts& parts, int rowCount, const std::vector<md5_edit::RowPair>& pairs) {
        const std::string pit = env.Path("device.pit");
        tvtest::WritePit(pit, parts);
        dlg.Grid().PitPath = pit;
        dlg.RowCount = rowCount;
        for (size_t k = 0; k < pairs.size(); ++k) dlg.Rows[k] = pairs[k];
        dlg.show();
    }
    static QString Label(CMD5EditDlg& dlg, int row) { return dlg.Grid().item(row, 0)->text(); }
};

// EOP at 10 and five partitions: rows 3 to 7 partitions, 8 and 9 "NO ID".
TEST_F(Md5EditDialogTest, RowsShowThePitPartitions) {
    CMD5EditDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "MD5_Edit");
    EXPECT_EQ(dlg.OkButton()->text(), "OK");
    EXPECT_EQ(dlg.CancelButton()->text(), "CANCEL");
    EXPECT_TRUE(dlg.OkButton()->isDefault());
    Open(dlg, {{1, "BOOT"}, {2, "RECOVERY"}, {70, "SGPT"}, {71, "PGPT"}, {9, std::string("BAD\tNAME")}}, 10, {});
    const char* labels[] = {"Partition Info. - MBR", "Partition Info. - GPT", "PIT(*.pit)", "Partition[1] - BOOT",
                            "Partition[2] - RECOVERY", "Partition[70] - SGPT", "Partition[71] - PGPT",
                            "Partition[9] - BAD\\x09NAME", "Partition[NO ID]", "Partition[NO ID]"};
    ASSERT_EQ(dlg.Grid().rowCount(), 10);
    EXPECT_EQ(dlg.Grid().columnCount(), 1);
    EXPECT_EQ(dlg.Grid().columnWidth(0), 300);
    EXPECT_FALSE(dlg.Grid().horizontalHeader()->isVisible());
    EXPECT_FALSE(dlg.Grid().verticalHeader()->isVisible());
    for (int r = 0; r < 10; ++r) {
        EXPECT_EQ(Label(dlg, r), labels[r]) << r;
        EXPECT_TRUE(dlg.Grid().HasCheckBox(r)) << r;
    }
    EXPECT_EQ(dlg.Grid().GptMode, TRUE);
}

// A PIT with more partitions than rows: the surplus is not shown.
TEST_F(Md5EditDialogTest, SurplusPartitionsAreNotShown) {
    CMD5EditDlg dlg;
    Open(dlg, {{1, "A"}, {2, "B"}, {3, "C"}, {4, "D"}}, 5, {});
    ASSERT_EQ(dlg.Grid().rowCount(), 5);
    EXPECT_EQ(Label(dlg, 3), "Partition[1] - A");
    EXPECT_EQ(Label(dlg, 4), "Partition[2] - B");
}

// A PIT that cannot be opened: no labels and no check boxes; OK keeps the values.
TEST_F(Md5EditDialogTest, UnreadablePitLeavesTheRowsBare) {
    CMD5EditDlg dlg;
    dlg.Grid().PitPath = env.Path("missing.pit");
    dlg.RowCount = 4;
    dlg.Rows[0] = {1, 0};
    dlg.Rows[3] = {7, 0};
    dlg.show();
    ASSERT_EQ(dlg.Grid().rowCount(), 4);
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(Label(dlg, r), "") << r;
        EXPECT_FALSE(dlg.Grid().HasCheckBox(r)) << r;
    }
    dlg.OnOK();
    EXPECT_EQ(dlg.Rows[0].Value, 1);
    EXPECT_EQ(dlg.Rows[3].Value, 7);
}

// The fixed-table listing: a count the file falls short of lists zero
// entries; the GPT mode starts cleared.
TEST_F(Md5EditDialogTest, FixedPitTableListsTheEntriesTheCountNames) {
    const std::string pit = env.Path("short.pit");
    tvtest::WritePit(pit, {{256, "BIG"}});
    std::string bytes = tvtest::ReadFile(pit);
    tvtest::PutU32(bytes, 4, 3);
    tvtest::WriteFile(pit, bytes);
    for (bool fixed : {true, false}) {
        SCOPED_TRACE(fixed);
        CMD5EditDlg dlg;
        dlg.Grid().Variant.fixedPitTable = fixed;
        dlg.Grid().GptMode = TRUE;
        dlg.Grid().PitPath = pit;
        dlg.RowCount = 7;
        dlg.show();
        const char* labels[] = {"Partition[256] - BIG", fixed ? "Partition[0] - " : "Partition[NO ID]",
                                fixed ? "Partition[0] - " : "Partition[NO ID]", "Partition[NO ID]"};
        for (int r = 3; r < 7; ++r) EXPECT_EQ(Label(dlg, r), labels[r - 3]) << r;
        EXPECT_EQ(dlg.Grid().GptMode, fixed ? FALSE : TRUE);
    }
}

// Rows 0 and 1 by GPT mode; the other rows locked only when 0 and locked.
TEST_F(Md5EditDialogTest, LocksByGptModeValueAndPackage) {
    const std::vector<md5_edit::RowPair> pairs = {{1, 0}, {0, 1}, {0, 1}, {0, 0}, {1, 1}, {0, 1}};
    const struct {
        const char* what;
        Parts parts;
        std::vector<bool> locked;
    } cases[] = {
        {"SGPT and PGPT", {{70, "SGPT"}, {71, "PGPT"}, {1, "A"}}, {false, true, true, false, false, true}},
        {"only PGPT", {{71, "PGPT"}, {1, "A"}, {2, "B"}}, {true, true, true, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CMD5EditDlg dlg;
        Open(dlg, c.parts, 6, pairs);
        for (int r = 0; r < 6; ++r) {
            QTableWidgetItem* it = dlg.Grid().item(r, 0);
            EXPECT_EQ(dlg.Grid().IsLocked(r), c.locked[r]) << r;
            EXPECT_EQ(it->checkState(), pairs[r].Value ? Qt::Checked : Qt::Unchecked) << r;
            EXPECT_EQ(it->foreground().color(), c.locked[r] ? QColor(0x80, 0x80, 0x80) : QColor(Qt::black)) << r;
        }
        // A click toggles only the unlocked rows.
        for (int r = 0; r < 6; ++r) {
            const QRect cell = dlg.Grid().visualItemRect(dlg.Grid().item(r, 0));
            QTest::mouseClick(dlg.Grid().viewport(), Qt::LeftButton, {},
                              QPoint(cell.left() + 10, cell.center().y()));
        }
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        for (int r = 0; r < 6; ++r) {
            const int32_t before = pairs[r].Value ? 1 : 0;
            EXPECT_EQ(dlg.Rows[r].Value, c.locked[r] ? before : 1 - before) << r;
        }
    }
}

// OK copies the ticks below the row count; Cancel leaves every value.
TEST_F(Md5EditDialogTest, OkCopiesTicksAndCancelKeepsValues) {
    for (bool ok : {true, false}) {
        CMD5EditDlg dlg;
        dlg.Rows[5] = {9, 0};  // beyond the row count
        Open(dlg, {{1, "A"}}, 5, {{1, 0}, {1, 0}, {3, 0}, {0, 0}, {1, 0}});
        dlg.Grid().item(3, 0)->setCheckState(Qt::Checked);
        dlg.Grid().item(4, 0)->setCheckState(Qt::Unchecked);
        if (ok) dlg.OnOK();
        else QTest::mouseClick(dlg.CancelButton(), Qt::LeftButton);
        const std::vector<int32_t> expected = ok ? std::vector<int32_t>{1, 1, 1, 1, 0, 9}
                                                 : std::vector<int32_t>{1, 1, 3, 0, 1, 9};
        for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(dlg.Rows[k].Value, expected[k]) << ok << " " << k;
        EXPECT_EQ(dlg.result(), ok ? QDialog::Accepted : QDialog::Rejected);
    }
}

TEST_F(Md5EditDialogTest, ModalRunAsksTheHookWithTheDialogShown) {
    CMD5EditDlg dlg;
    std::vector<std::string> asked;
    CMD5EditDlg* shown = nullptr;
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        asked.push_back(name);
        shown = CMD5EditDlg::Shown();
        return IDCANCEL;
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(asked, std::vector<std::string>{"CMD5EditDlg"});
    EXPECT_EQ(shown, &dlg);
    EXPECT_EQ(CMD5EditDlg::Shown(), nullptr);
}

}  // namespace
