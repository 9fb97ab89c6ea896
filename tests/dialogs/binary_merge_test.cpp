// The Binary Merge dialog: its grid, OK's checks, MD5 EDIT and MD5 SAVE,
// offscreen with scripted file choosers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/packages/md5_table.h"
#include "control/dialogs/binary_merge_dlg.h"
#include "control/buffer/merges/binary_merge.h"
#include "control/dialogs/md5_edit_dlg.h"
#include "platform/desktop.h"
#include "tests/buffer/tar_test_support.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/dialogs/md5_pit_fixtures.h"
#include "tests/support/test_env.h"

namespace {

using binary_merge::kMd5Row;
using binary_merge::kPitRow;

// Runs the merge dialog against a scripted desktop. The desktop, the modal hook and the form maker
// are process-wide settings, so each test must leave them empty for the next one.
class BinaryMergeTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override { platform::SetDesktop(&desktop); }
    // The maker matters here too: a test that installs the widgets would otherwise change what
    // MakeMergeFiles() returns in a later test that expects the plain form.
    void TearDown() override {
        platform::SetDesktop(nullptr);
        platform::SetModalHook({});
        binary_merge::SetMaker({});
    }
    void SetPath(CEMMCFileOpenDlg273& dlg, int row, const std::string& path) {
        dlg.Grid().SetPathText(row, QString::fromStdString(path));
    }
    // Runs MD5 EDIT with `script` standing in for the operator in the edit
    // dialog (it gets the dialog set up; its answer is the dialog's result).
    void Md5Edit(CEMMCFileOpenDlg273& dlg, const std::function<int(CMD5EditDlg&)>& script) {
        // The hook is asked by dialog name, and an empty answer for other names means it does not
        // take them over. It runs in place of the dialog's own loop, so OnInitDialog() is called
        // here, before the script looks at the rows.
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            if (name != "CMD5EditDlg") return std::nullopt;
            CMD5EditDlg* edit = CMD5EditDlg::Shown();
            edit->OnInitDialog();
            return script(*edit);
        });
        dlg.OnMd5Edit();
        // The hook holds references to this call's script, so it must be gone before the function
        // returns.
        platform::SetModalHook({});
    }
    static uintmax_t Size(const std::string& path) { return std::filesystem::file_size(path); }

    tvtest::ScriptedDesktop desktop;
};

// Row 0 is the PIT, row 1 the MD5 package and rows 2 to 17 are Binary 1 to 16, so a binary's
// number is its row less one. The table takes both ends of the binary range; the start path, the
// default extension and the must-exist rule are the same for every row.
TEST(BinaryMergeLogic, RowsChooseTheirFilters) {
    const struct {
        int row;
        const char* heading;
        const char* filter;
    } cases[] = {
        {0, "PIT", "PIT File(*.PIT)|*.PIT;|All File(*.*)|*.*||"},
        {1, "MD5", "MD5 File(MD5*.*)|MD5*.*;|TAR File(*.tar)|*.tar;|IMG File(*.img)|*.img;|All File(*.*)|*.*||"},
        {2, "Binary 1", "Binary File(*.md5; *.tar)|*.md5; *.tar|All File(*.*)|*.*||"},
        {17, "Binary 16", "Binary File(*.md5; *.tar)|*.md5; *.tar|All File(*.*)|*.*||"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(binary_merge::RowHeading(c.row), c.heading);
        const platform::FileDialogRequest r = binary_merge::SelectRequest(c.row);
        EXPECT_EQ(r.filter, c.filter) << c.row;
        EXPECT_EQ(r.defaultExtension, "*.*");
        EXPECT_EQ(r.initialPath, "");
        EXPECT_TRUE(r.mustExist);
    }
    const platform::FileDialogRequest save = binary_merge::Md5SaveRequest();
    EXPECT_EQ(save.filter, "Tar File(*.tar)|*.tar;|Binary File(*.img)|*.img;|All File(*.*)|*.*||");
    EXPECT_EQ(save.defaultExtension, "*.tar | *.img || *.*");
    EXPECT_EQ(save.initialPath, "");
    EXPECT_TRUE(save.overwritePrompt);
}

// The image name replaces everything behind the last separator, whether slash or backslash:
// "/fw/a\b.tar" is cut at the backslash and "/fw\a/b.tar" at the slash. A bare name gives a bare
// "md5.img".
TEST(BinaryMergeLogic, Md5ImageBesideThePackageAndTarNames) {
    const std::pair<const char*, const char*> images[] = {
        {"/fw/pkg/MD5_X.tar", "/fw/pkg/md5.img"},
        {"C:\\fw\\MD5.bin", "C:\\fw\\md5.img"},
        {"/fw/a\\b.tar", "/fw/a\\md5.img"},
        {"/fw\\a/b.tar", "/fw\\a/md5.img"},
        {"MD5.tar", "md5.img"},
    };
    for (auto [package, image] : images) EXPECT_EQ(binary_merge::Md5ImagePath(package), image) << package;
    // Only ".tar" and ".TAR" at the very end count. Mixed case, a missing dot, a further extension
    // and a ".tar" in the folder name all fail, and a save to such a name takes the raw form.
    const std::pair<const char*, bool> names[] = {
        {"/out/x.tar", true}, {"/out/x.TAR", true}, {"/out/x.Tar", false}, {"/out/x.img", false},
        {"/out/xtar", false}, {"/out/x.tar.img", false}, {"/out.tar/x", false},
    };
    for (auto [name, tar] : names) EXPECT_EQ(binary_merge::HasTarExtension(name), tar) << name;
}

TEST_F(BinaryMergeTest, GridShowsItsHeadingsAndButtons) {
    CEMMCFileOpenDlg273 dlg;
    dlg.show();
    CEMMC273GridCtrl& grid = dlg.Grid();
    EXPECT_EQ(dlg.windowTitle(), "Binary Merge");
    // Eighteen rows are the PIT, the MD5 package and sixteen binaries.
    EXPECT_EQ(grid.rowCount(), 18);
    EXPECT_EQ(grid.columnCount(), 3);
    EXPECT_EQ(grid.CornerHeading(), "Content");
    const char* columns[] = {"Path", "Select", "Clear"};
    for (int c = 0; c < 3; ++c) EXPECT_EQ(grid.horizontalHeaderItem(c)->text(), columns[c]);
    for (int r = 0; r < 18; ++r) {
        EXPECT_EQ(grid.verticalHeaderItem(r)->text().toStdString(), binary_merge::RowHeading(r));
        EXPECT_EQ(grid.SelectButton(r)->text(), "...");
        EXPECT_EQ(grid.ClearButton(r)->text(), "Clear");
        EXPECT_EQ(grid.item(r, 0)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
    }
    EXPECT_EQ(grid.columnWidth(0), 445);
    EXPECT_EQ(grid.verticalHeader()->width(), 90);
    EXPECT_EQ(grid.horizontalHeader()->height(), 18);
    EXPECT_EQ(grid.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(grid.font().weight(), QFont::Black);
    EXPECT_EQ(grid.font().pixelSize(), 14);
    EXPECT_EQ(dlg.OkButton()->text(), "OPEN");
    EXPECT_TRUE(dlg.OkButton()->isDefault());
    EXPECT_EQ(dlg.Md5EditButton()->text(), "MD5 EDIT");
    EXPECT_EQ(dlg.Md5SaveButton()->text(), "MD5 SAVE");
    EXPECT_EQ(dlg.CancelButton()->text(), "취소");
    EXPECT_EQ(dlg.ErrorCaption, "Tarvel-K Error");
    // A new form starts with a table of zeros, which stands for "not edited or read yet". Saving
    // and editing depend on that meaning.
    EXPECT_TRUE(binary_merge::MergeFiles().Md5Table == tvbuf::Md5TableBytes{});
}

// PIT and MD5 are required, while binaries may be absent or leave gaps. Every path that is filled
// in must then be a readable file, so a deleted file and a folder are both refused, with the path
// in the message.
TEST_F(BinaryMergeTest, OkChecksEveryRowInOrder) {
    const std::string pit = env.Path("a.pit"), md5 = env.Path("MD5.tar"), tar = env.Path("b.tar");
    // One byte is enough for each file: OK looks at whether a file can be read, not at what it
    // holds.
    for (const std::string& p : {pit, md5, tar}) tvtest::WriteFile(p, "x");
    const std::string gone = env.Path("deleted.tar");
    const std::string folder = env.root();
    const struct {
        const char* what;
        std::vector<std::pair<int, std::string>> cells;
        std::string box;  // empty: OK closes the dialog
    } cases[] = {
        {"PIT empty", {{1, md5}, {2, tar}}, "PIT 파일을 선택하지 않았습니다."},
        {"MD5 empty", {{0, pit}, {2, tar}}, "MD5 파일을 선택하지 않았습니다."},
        {"PIT and MD5 only", {{0, pit}, {1, md5}}, ""},
        {"Binary 2 without Binary 1", {{0, pit}, {1, md5}, {3, tar}}, ""},
        {"Binary 16 alone", {{0, pit}, {1, md5}, {17, tar}}, ""},
        {"deleted Binary", {{0, pit}, {1, md5}, {2, tar}, {3, gone}}, gone + " 파일을 읽을 수 없습니다."},
        {"deleted PIT", {{0, gone}, {1, md5}}, gone + " 파일을 읽을 수 없습니다."},
        {"a folder", {{0, pit}, {1, folder}}, folder + " 파일을 읽을 수 없습니다."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desktop.boxes.clear();
        CEMMCFileOpenDlg273 dlg;
        dlg.show();
        for (const auto& [row, path] : c.cells) SetPath(dlg, row, path);
        QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
        if (c.box.empty()) {
            EXPECT_TRUE(desktop.boxes.empty());
            EXPECT_EQ(dlg.result(), QDialog::Accepted);
            EXPECT_FALSE(dlg.isVisible());
            binary_merge::PathList expected;
            // Each path keeps its own row. With "Binary 2 without Binary 1" the file stays in
            // entry 3 and entry 2 is empty; nothing is moved up to close the gap.
            for (const auto& [row, path] : c.cells) expected[row] = path;
            EXPECT_EQ(dlg.Paths, expected);
            continue;
        }
        // After a refusal the dialog stays open with a single box, so the operator can correct the
        // row and press OK again.
        EXPECT_TRUE(dlg.isVisible());
        ASSERT_EQ(desktop.boxes.size(), 1u);
        EXPECT_EQ(desktop.boxes[0].text, c.box);
        EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-K Error");
        EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Error);
    }
}

// "..." fills the row's path; a new MD5 file drops the edited table.
TEST_F(BinaryMergeTest, SelectFillsThePathAndResetsTheTableForMd5) {
    // The two cases for row 1 differ only in the answer: a chosen file zeroes the table, because
    // it belonged to the old package, while a cancelled chooser keeps both the path and the table.
    // Files for other rows never touch the table.
    const struct {
        int row;
        std::optional<std::string> answer;
        bool tableZeroed;
    } cases[] = {
        {0, "/fw/new.pit", false},
        {1, "/fw/MD5_new.tar", true},
        {1, std::nullopt, false},
        {9, "/fw/8.tar", false},
    };
    for (const auto& c : cases) {
        CEMMCFileOpenDlg273 dlg;
        SetPath(dlg, c.row, "/fw/old");
        // The table starts non-zero, so that zeroing it can be seen.
        dlg.Md5Table = tvtest::Md5TableWithEop(5);
        desktop.openRequests.clear();
        desktop.opens = {c.answer};
        QTest::mouseClick(dlg.Grid().SelectButton(c.row), Qt::LeftButton);
        ASSERT_EQ(desktop.openRequests.size(), 1u);
        EXPECT_EQ(desktop.openRequests[0].filter, binary_merge::SelectRequest(c.row).filter);
        EXPECT_EQ(dlg.Grid().PathText(c.row).toStdString(), c.answer.value_or("/fw/old")) << c.row;
        EXPECT_EQ(tvbuf::IsAllZero(dlg.Md5Table), c.tableZeroed) << c.row;
    }
}

// "Clear" and any key in the grid empty a path; Tab goes to OPEN instead.
TEST_F(BinaryMergeTest, ClearAndKeysEmptyAPath) {
    // The keys act on the current cell, the buttons on their own row. Arrow keys empty the path
    // like a letter does and do not move to another row, so Tab is the one key in the table that
    // leaves the paths alone.
    const struct {
        const char* what;
        int row;
        std::function<void(CEMMCFileOpenDlg273&, int)> act;
        bool emptied;
    } cases[] = {
        {"Clear PIT", kPitRow, [](CEMMCFileOpenDlg273& d, int r) { QTest::mouseClick(d.Grid().ClearButton(r), Qt::LeftButton); }, true},
        {"Clear MD5", kMd5Row, [](CEMMCFileOpenDlg273& d, int r) { QTest::mouseClick(d.Grid().ClearButton(r), Qt::LeftButton); }, true},
        {"letter", kMd5Row, [](CEMMCFileOpenDlg273& d, int) { QTest::keyClick(&d.Grid(), Qt::Key_A); }, true},
        {"Delete", 5, [](CEMMCFileOpenDlg273& d, int) { QTest::keyClick(&d.Grid(), Qt::Key_Delete); }, true},
        {"arrow", kPitRow, [](CEMMCFileOpenDlg273& d, int) { QTest::keyClick(&d.Grid(), Qt::Key_Down); }, true},
        {"Tab", kMd5Row, [](CEMMCFileOpenDlg273& d, int) { QTest::keyClick(&d.Grid(), Qt::Key_Tab); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CEMMCFileOpenDlg273 dlg;
        dlg.show();
        // Every row gets a different path, so a key or button that clears the wrong row, or more
        // than one, is caught.
        for (int r = 0; r < 18; ++r) SetPath(dlg, r, "/fw/" + std::to_string(r));
        dlg.Md5Table = tvtest::Md5TableWithEop(5);
        dlg.Grid().setFocus();
        dlg.Grid().setCurrentCell(c.row, 0);
        c.act(dlg, c.row);
        for (int r = 0; r < 18; ++r) {
            const bool empty = c.emptied && r == c.row;
            EXPECT_EQ(dlg.Grid().PathText(r).toStdString(), empty ? "" : "/fw/" + std::to_string(r)) << r;
        }
        // Only emptying the MD5 row drops the table. Clearing the PIT or a binary keeps the
        // operator's edit.
        EXPECT_EQ(tvbuf::IsAllZero(dlg.Md5Table), c.emptied && c.row == kMd5Row);
        EXPECT_EQ(dlg.Grid().currentRow(), c.row);  // no keyboard navigation
        if (!c.emptied) {
            EXPECT_EQ(dlg.focusWidget(), dlg.OkButton());
        }
    }
}

// The checks come in a fixed order: the MD5 path, the PIT path, reading the package, then its end
// mark. With both paths empty the MD5 message is shown, and an empty PIT is reported although the
// package given with it could not be edited either.
TEST_F(BinaryMergeTest, Md5EditRefusals) {
    const std::string pit = env.Path("a.pit");
    tvtest::WritePit(pit, {{1, "A"}});
    const std::string noEop = env.Path("MD5_noeop.bin");
    // An end position of -1 makes a table without any EOP entry.
    tvtest::WriteRawPackage(noEop, tvtest::Md5TableWithEop(-1));
    const std::string eopAt2 = env.Path("MD5_eop2.bin");  // entries 0 to 2 never end the table
    tvtest::WriteRawPackage(eopAt2, tvtest::Md5Table({"MBR", "GPT", "EOP", "X"}, {1, 1, 1, 1}));
    const struct {
        const char* what;
        std::string pit, md5;
        const char* box;
    } cases[] = {
        {"MD5 empty", pit, "", "MD5 file not selected "},
        {"both empty", "", "", "MD5 file not selected "},
        {"PIT empty", "", noEop, "Pit file not selected "},
        {"MD5 missing", pit, env.Path("MD5_gone.bin"), "MD5 Read Error"},
        {"no EOP", pit, noEop, "MD5 File을 에디트 할 수 없습니다."},
        {"EOP only at 2", pit, eopAt2, "MD5 File을 에디트 할 수 없습니다."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desktop.boxes.clear();
        CEMMCFileOpenDlg273 dlg;
        SetPath(dlg, kPitRow, c.pit);
        SetPath(dlg, kMd5Row, c.md5);
        int edits = 0;
        Md5Edit(dlg, [&](CMD5EditDlg&) { return ++edits, IDOK; });
        // The script only counts its calls: a refusal must come before the edit dialog opens, not
        // after it.
        EXPECT_EQ(edits, 0);
        EXPECT_EQ(desktop.BoxTexts(), std::vector<std::string>{c.box});
        EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-K Error");
    }
}

// The merge hands the form the model's caption and variant: OK's boxes carry
// the caption, MD5 EDIT gives the edit grid the variant.
TEST_F(BinaryMergeTest, ModelCaptionAndVariantReachTheBoxesAndTheEditGrid) {
    const std::string pit = env.Path("a.pit"), md5 = env.Path("MD5_pkg.bin");
    tvtest::WritePit(pit, {{1, "A"}});
    tvtest::WriteRawPackage(md5, tvtest::Md5TableWithEop(5));
    CEMMCFileOpenDlg273 dlg;
    dlg.ErrorCaption = "Tarvel-N Error";
    dlg.Variant.fixedPitTable = true;
    dlg.show();
    // Both paths are still empty, so OK stops at the PIT check and brings up a box to read the
    // caption from. The dialog stays usable and the edit below continues with it.
    QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].text, "PIT 파일을 선택하지 않았습니다.");
    EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-N Error");

    SetPath(dlg, kPitRow, pit);
    SetPath(dlg, kMd5Row, md5);
    bool fixed = false;
    Md5Edit(dlg, [&](CMD5EditDlg& edit) {
        // The value is copied out while the edit dialog is running, because the reference is only
        // good inside the script.
        fixed = edit.Grid().Variant.fixedPitTable;
        return IDCANCEL;
    });
    EXPECT_TRUE(fixed);
}

// A TAR package with EOP at 10 whose own table leaves entry 4 out, and a PIT
// of five partitions.
TEST_F(BinaryMergeTest, Md5EditLocksByThePackageAndWritesTheTicksBack) {
    const std::string pit = env.Path("a.pit"), md5 = env.Path("MD5_pkg.tar");
    tvtest::WritePit(pit, {{70, "SGPT"}, {71, "PGPT"}, {3, "BOOT"}, {4, "SYSTEM"}, {5, "USER"}});
    std::vector<int32_t> includes(13, 1);
    // Entry 4 is left out by the package itself, and that locks its row. A row the operator clears
    // later is zero too but must stay free, so the lock has to come from the package and not from
    // the edited table.
    includes[4] = 0;
    tvbuf::Md5TableBytes package = tvtest::Md5TableWithEop(10, includes);
    tvbuf::SetMd5EntryInclude(package, 12, 1);  // behind EOP
    // The returned header is kept to check that the edit hands the package's own TAR header on to
    // the merge form.
    const std::string header = tvtest::WriteTarPackage(md5, package, "MD5_pkg.bin");

    CEMMCFileOpenDlg273 dlg;
    SetPath(dlg, kPitRow, pit);
    SetPath(dlg, kMd5Row, md5);
    Md5Edit(dlg, [&](CMD5EditDlg& edit) {
        // The position of EOP is the number of rows: EOP at 10 leaves entries 0 to 9 to edit.
        EXPECT_EQ(edit.RowCount, 10);
        EXPECT_EQ(edit.Grid().PitPath, pit);
        for (int k = 0; k < 10; ++k) {
            EXPECT_EQ(edit.Rows[k].Value, k == 4 ? 0 : 1) << k;
            EXPECT_EQ(edit.Rows[k].Locked, k == 4 ? 1 : 0) << k;
        }
        // PIT partitions are named from row 3 on, in the order of the PIT: the five of them cover
        // rows 3 to 7, and rows 8 and 9 have no partition left.
        const char* labels[] = {"Partition[70] - SGPT", "Partition[71] - PGPT", "Partition[3] - BOOT",
                                "Partition[4] - SYSTEM", "Partition[5] - USER", "Partition[NO ID]",
                                "Partition[NO ID]"};
        for (int r = 3; r < 10; ++r) EXPECT_EQ(edit.Grid().item(r, 0)->text(), labels[r - 3]) << r;
        EXPECT_TRUE(edit.Grid().IsLocked(4));
        EXPECT_FALSE(edit.Grid().IsLocked(5));
        edit.Grid().item(5, 0)->setCheckState(Qt::Unchecked);
        edit.Grid().item(1, 0)->setCheckState(Qt::Unchecked);
        // The hook only supplies the dialog's answer, so the script presses OK itself before it
        // returns IDOK.
        edit.OnOK();
        return IDOK;
    });
    EXPECT_TRUE(desktop.boxes.empty());
    EXPECT_EQ(std::string(dlg.Md5TarHeader.begin(), dlg.Md5TarHeader.end()), header);
    // Entries 1 and 5 were cleared by hand and 4 by the package, so the other rows below 10 stay
    // 1. From EOP on everything is 0, including entry 12, which the package had set.
    for (size_t k = 0; k < 13; ++k)
        EXPECT_EQ(tvbuf::Md5EntryInclude(dlg.Md5Table, k), (k < 10 && k != 1 && k != 4 && k != 5) ? 1 : 0) << k;
    EXPECT_EQ(tvbuf::Md5EntryName(dlg.Md5Table, 10), "EOP");
    EXPECT_EQ(std::memcmp(dlg.Md5Table.data(), "MD5HEAD!", 8), 0);

    // Second edit: the row cleared by the user stays free, the package's 0 locked.
    const tvbuf::Md5TableBytes edited = dlg.Md5Table;
    // The rows now start from the edited table, so row 5 opens cleared, while the locks are still
    // worked out from the package.
    Md5Edit(dlg, [&](CMD5EditDlg& edit) {
        EXPECT_EQ(edit.Rows[5].Value, 0);
        EXPECT_FALSE(edit.Grid().IsLocked(5));
        EXPECT_FALSE(edit.Grid().IsLocked(1));  // GPT mode: SGPT and PGPT
        EXPECT_TRUE(edit.Grid().IsLocked(4));
        // This change is made only to be thrown away: with the answer IDCANCEL it must not reach
        // the table compared below.
        edit.Grid().item(5, 0)->setCheckState(Qt::Checked);
        return IDCANCEL;
    });
    EXPECT_TRUE(dlg.Md5Table == edited);  // Cancel keeps the table
}

// Until an edit is confirmed the table stays zero: a cancelled first edit
// leaves the merge the package's own table.
TEST_F(BinaryMergeTest, CancelledFirstEditLeavesTheTableUntouched) {
    const std::string pit = env.Path("a.pit"), md5 = env.Path("MD5_pkg.bin");
    tvtest::WritePit(pit, {{1, "A"}});
    tvtest::WriteRawPackage(md5, tvtest::Md5TableWithEop(5));
    CEMMCFileOpenDlg273 dlg;
    SetPath(dlg, kPitRow, pit);
    SetPath(dlg, kMd5Row, md5);
    // The counter proves that the edit dialog really opened. Without it a refused edit would leave
    // the table zero as well and the test would pass for the wrong reason.
    int edits = 0;
    Md5Edit(dlg, [&](CMD5EditDlg& edit) {
        ++edits;
        edit.Grid().item(3, 0)->setCheckState(Qt::Unchecked);
        return IDCANCEL;
    });
    EXPECT_EQ(edits, 1);
    EXPECT_TRUE(desktop.boxes.empty());
    EXPECT_TRUE(tvbuf::IsAllZero(dlg.Md5Table));
}

// Saving needs only the MD5 path; the PIT row stays empty here. Where the file goes depends on
// whether "md5.img" already exists beside the package: if not, it is written without a question,
// otherwise the operator is asked for a name.
TEST_F(BinaryMergeTest, Md5SaveWritesBesideThePackageThenAsksForAName) {
    const std::string folder = env.Path("fw");
    const std::string md5 = folder + "/MD5_pkg.tar";
    tvbuf::Md5TableBytes package = tvtest::Md5TableWithEop(6);
    tvtest::WriteTarPackage(md5, package, "MD5_pkg.bin");
    CEMMCFileOpenDlg273 dlg;
    SetPath(dlg, kMd5Row, md5);

    // First save: "md5.img" at once, the package's table in the raw form.
    QTest::mouseClick(dlg.Md5SaveButton(), Qt::LeftButton);
    const std::string image = folder + "/md5.img";
    EXPECT_TRUE(desktop.saveRequests.empty());
    EXPECT_TRUE(desktop.boxes.empty());
    // The raw form has a fixed size: 8,192 bytes of table, then zeros up to 4,168,704.
    ASSERT_EQ(Size(image), 4'168'704u);
    const std::string raw = tvtest::ReadFile(image);
    EXPECT_EQ(raw.substr(0, 8192), tvtest::TableBytes(package));
    EXPECT_EQ(raw.find_first_not_of('\0', 8192), std::string::npos);
    // The form had no table yet, so the save took it from the package and kept it. Later saves
    // write this copy with its changes.
    EXPECT_TRUE(dlg.Md5Table == package);

    // Then a chosen name: ".tar" the TAR form, ".img" raw, Cancel nothing.
    tvbuf::SetMd5EntryInclude(dlg.Md5Table, 3, 0);
    const std::string asTar = env.Path("out/saved.tar"), asImg = env.Path("out/saved.img");
    std::filesystem::create_directories(env.Path("out"));
    // One answer for each of the three clicks below. All three ask, because the first save has
    // left "md5.img" in place.
    desktop.saves = {asTar, asImg, std::nullopt};
    for (int i = 0; i < 3; ++i) QTest::mouseClick(dlg.Md5SaveButton(), Qt::LeftButton);
    ASSERT_EQ(desktop.saveRequests.size(), 3u);
    EXPECT_EQ(desktop.saveRequests[0].filter, binary_merge::Md5SaveRequest().filter);
    EXPECT_TRUE(desktop.boxes.empty());
    EXPECT_EQ(Size(image), 4'168'704u);
    EXPECT_EQ(tvtest::ReadFile(image).substr(0, 8192), tvtest::TableBytes(package));  // not overwritten
    EXPECT_EQ(tvtest::ReadFile(asImg).substr(0, 8192), tvtest::TableBytes(dlg.Md5Table));
    EXPECT_EQ(Size(asImg), 4'168'704u);
    const std::string tar = tvtest::ReadFile(asTar);
    // The TAR form starts with the package's 512-byte header, whose first field is the member
    // name, so the table begins at offset 512 and not at 0.
    EXPECT_EQ(tar.substr(0, 11), "MD5_pkg.bin");
    EXPECT_EQ(tar.substr(512, 8192), tvtest::TableBytes(dlg.Md5Table));
    EXPECT_EQ(std::filesystem::directory_iterator(env.Path("out")) == std::filesystem::directory_iterator(), false);
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(env.Path("out"))) ++files;
    EXPECT_EQ(files, 2);  // nothing for the cancelled save, no temporary left
}

// A ".tar" or ".TAR" target gets the header read from the MD5 package as it
// is (zero when the package is raw), then the table and zeros: 4,168,704
// bytes, the header's size field still the package's.
TEST_F(BinaryMergeTest, Md5SaveTarTargetKeepsThePackageHeader) {
    // A TAR target has the same total size as a raw one, so the 512 bytes of header come off the
    // data: 4,168,704 - 512 = 4,168,192.
    constexpr size_t kData = 4'168'704 - 512;
    const struct {
        const char* package;
        bool tarPackage;
        const char* target;
    } cases[] = {
        {"MD5_pkg.tar", true, "out.tar"},
        {"MD5_raw.bin", false, "out.TAR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        const std::string folder = env.Path(std::string("tar_") + c.package);
        const std::string md5 = folder + "/" + c.package;
        // A raw package has no header to pass on, so the expected one stays 512 zero bytes. The
        // data still starts behind it.
        std::string header(512, '\0');
        if (c.tarPackage)
            header = tvtest::WriteTarPackage(md5, tvtest::Md5TableWithEop(4), "MD5_pkg.bin");
        else
            tvtest::WriteRawPackage(md5, tvtest::Md5TableWithEop(4));
        // With "md5.img" already there, the save asks for a name at once and so reaches the target
        // under test.
        tvtest::WriteFile(folder + "/md5.img", "taken");
        CEMMCFileOpenDlg273 dlg;
        SetPath(dlg, kMd5Row, md5);
        const std::string out = folder + "/" + c.target;
        desktop.saves = {out};
        dlg.OnMd5Save();
        EXPECT_TRUE(desktop.boxes.empty());
        const std::string saved = tvtest::ReadFile(out);
        ASSERT_EQ(saved.size(), 512 + kData);
        EXPECT_TRUE(saved.substr(0, 512) == header);
        EXPECT_TRUE(saved.substr(512, 8192) == tvtest::TableBytes(tvtest::Md5TableWithEop(4)));
        EXPECT_EQ(saved.find_first_not_of('\0', 512 + 8192), std::string::npos);
    }
}

// A zero table has to be read from the package first, so an empty path ends in the read error. An
// edited table skips that read, and the empty path is then reported as not selected.
TEST_F(BinaryMergeTest, Md5SaveRefusals) {
    const std::string md5 = env.Path("fw/MD5.bin");
    tvtest::WriteRawPackage(md5, tvtest::Md5TableWithEop(4));
    tvtest::WriteFile(env.Path("fw/md5.img"), "taken");
    const struct {
        const char* what;
        std::string path;
        bool edited;
        std::optional<std::string> saveAs;
        const char* box;
    } cases[] = {
        {"no MD5, table untouched", "", false, std::nullopt, "MD5 Read Error"},
        {"no MD5, table edited", "", true, std::nullopt, "MD5 파일이 선택되지 않았습니다."},
        {"missing package", env.Path("fw/MD5_gone.bin"), false, std::nullopt, "MD5 Read Error"},
        {"folder missing", md5, true, env.Path("nowhere/x.img"), "MD5 Write Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desktop.boxes.clear();
        desktop.saves = {c.saveAs};
        CEMMCFileOpenDlg273 dlg;
        SetPath(dlg, kMd5Row, c.path);
        if (c.edited) dlg.Md5Table = tvtest::Md5TableWithEop(4);
        dlg.OnMd5Save();
        EXPECT_EQ(desktop.BoxTexts(), std::vector<std::string>{c.box});
        EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-K Error");
    }
    // None of the refused saves may touch the image that was there before.
    EXPECT_EQ(tvtest::ReadFile(env.Path("fw/md5.img")), "taken");
}

// Engine code opens the dialog by the form: the hook first, the widgets once
// installed, and Cancel when nothing can show.
TEST_F(BinaryMergeTest, EngineFormAnswersTheHookOrCancel) {
    // With no maker installed the engine gets a plain form that is not a widget. No hook is set
    // either, so DoModal() has nothing to show and answers Cancel.
    std::unique_ptr<binary_merge::MergeFiles> plain = binary_merge::MakeMergeFiles(nullptr);
    EXPECT_EQ(dynamic_cast<QWidget*>(plain.get()), nullptr);
    EXPECT_EQ(plain->DoModal(), IDCANCEL);

    // From here on MakeMergeFiles() returns the real dialog, though still through the same base
    // type, so the engine code needs no widget header.
    dialogs::InstallBinaryMergeDialog();
    std::unique_ptr<binary_merge::MergeFiles> form = binary_merge::MakeMergeFiles(nullptr);
    EXPECT_NE(dynamic_cast<CEMMCFileOpenDlg273*>(form.get()), nullptr);
    std::vector<std::string> asked;
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        asked.push_back(name);
        // ShownMergeFiles() gives the form whose DoModal() is running. Writing through it is how a
        // hook fills in paths and table, and the caller finds them in its own form afterwards.
        binary_merge::MergeFiles* shown = binary_merge::ShownMergeFiles();
        if (!shown) return IDCANCEL;
        shown->Paths[0] = "/fw/a.pit";
        shown->Md5Table[100] = 1;
        return IDOK;
    });
    EXPECT_EQ(form->DoModal(), IDOK);
    EXPECT_EQ(asked, std::vector<std::string>{"CEMMCFileOpenDlg273"});
    EXPECT_EQ(form->Paths[0], "/fw/a.pit");
    EXPECT_EQ(form->Md5Table[100], 1);
    // The shown form is reset once DoModal() returns, so no pointer to it is left when the form is
    // destroyed.
    EXPECT_EQ(binary_merge::ShownMergeFiles(), nullptr);
}

}  // namespace
