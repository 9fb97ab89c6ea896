// The Binary Merge and MD5 edit dialogs as the Tarvel-W merges make them:
// the form comes from the merge context of a buffer with the Tarvel-W row.
// Offscreen, with scripted file choosers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/buffer/merges/binary_merge.h"
#include "control/buffer/packages/md5_table.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/merges/pit_merges.h"
#include "control/dialogs/binary_merge_dlg.h"
#include "control/dialogs/md5_edit_dlg.h"
#include "models/tarvel_w/tvw_buffer_model.h"
#include "platform/desktop.h"
#include "tests/buffer/tar_test_support.h"
#include "tests/dialogs/md5_pit_fixtures.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/support/test_env.h"

namespace {

using binary_merge::kMd5Row;
using binary_merge::kPitRow;

// The dialogs are reached as a merge reaches them: SetUp installs the dialog maker, and MakeForm()
// puts a model into a buffer and asks the merge context for its form. Tests then fill the path
// grid and press OK or call OnMd5Edit() and OnMd5Save(). The edit dialog is answered by a modal
// hook, while file choosers and message boxes go to the scripted desktop. The desktop, hook and
// maker are shared by the process, so TearDown resets all three.
class TvwMergeDialogsTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        platform::SetDesktop(&desktop);
        dialogs::InstallBinaryMergeDialog();
    }
    void TearDown() override {
        platform::SetDesktop(nullptr);
        platform::SetModalHook({});
        binary_merge::SetMaker({});
    }

    // The form a merge makes over a buffer with `model`.
    std::unique_ptr<CEMMCFileOpenDlg273> MakeForm(const tvbuf::BufferModel& model, const std::string& caption = {}) {
        // The buffer and both contexts end with this function while the dialog lives on. A form
        // must therefore keep no reference to them.
        CMemoryMapFile buf;
        buf.SetModel(model);
        uint64_t bufferEnd = 0;
        tvbuf::ImageCommandContext image{buf, 0, bufferEnd};
        tvbuf::MergeContext ctx{image, "", nullptr, caption};
        std::unique_ptr<binary_merge::MergeFiles> form = tvbuf::MakeMergeForm(ctx);
        auto* dlg = dynamic_cast<CEMMCFileOpenDlg273*>(form.get());
        // If the maker gave some other kind of form, it is still owned by the unique_ptr and freed
        // here, and the test sees null.
        if (!dlg) return nullptr;
        // Released only after the cast has succeeded. The new pointer then owns the same object by
        // its dialog type, and it is deleted once.
        form.release();
        return std::unique_ptr<CEMMCFileOpenDlg273>(dlg);
    }
    std::unique_ptr<CEMMCFileOpenDlg273> MakeW() { return MakeForm(TarvelWBufferModel()); }

    static void SetPath(CEMMCFileOpenDlg273& dlg, int row, const std::string& path) {
        dlg.Grid().SetPathText(row, QString::fromStdString(path));
    }
    // Runs MD5 EDIT; `script` gets the opened edit dialog and answers for it.
    static void Md5Edit(CEMMCFileOpenDlg273& dlg, const std::function<int(CMD5EditDlg&)>& script) {
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            // Other modal dialogs get no answer from this hook.
            if (name != "CMD5EditDlg") return std::nullopt;
            // The name has matched, so the edit dialog is the one waiting now. It is shown for the
            // script, since the hook's answer takes the place of a modal run, and hidden again
            // afterwards.
            CMD5EditDlg* edit = CMD5EditDlg::Shown();
            edit->show();
            const int answer = script(*edit);
            edit->hide();
            return answer;
        });
        // The hook refers to the script and runs within this call; it is removed right after. If
        // MD5 EDIT stops before its dialog, the script is not run at all.
        dlg.OnMd5Edit();
        platform::SetModalHook({});
    }
    static std::string Label(CMD5EditDlg& edit, int row) { return edit.Grid().item(row, 0)->text().toStdString(); }

    tvtest::ScriptedDesktop desktop;
};

// A merge over the Tarvel-W buffer gets templates 210 and 211 with their ids
// and "Tarvel-W Error"; the plain buffer the plain dialogs, with the caption
// the context gives (the Tarvel-N control's).
TEST_F(TvwMergeDialogsTest, FormCarriesTheModelsIdsAndCaption) {
    const tvbuf::BufferModel plain{};
    const struct {
        const char* what;
        const tvbuf::BufferModel& model;
        // Given to the merge context. The last case shows that it replaces the plain model's own
        // caption; an empty one leaves the model's caption in force.
        std::string contextCaption;
        const char* dialogId;
        std::vector<std::pair<const char*, const char*>> buttons;  // id, text
        const char* gridId;
        const char* caption;
        const char* editId;
        const char* editGridId;
    } cases[] = {
        {"Tarvel-W", TarvelWBufferModel(), "", "210",
         {{"1", "OPEN"}, {"2", "취소"}, {"243", "MD5 EDIT"}, {"244", "MD5 SAVE"}}, "245", "Tarvel-W Error", "211", "234"},
        {"plain", plain, "", "216",
         {{"1", "OPEN"}, {"2", "취소"}, {"235", "MD5 EDIT"}, {"236", "MD5 SAVE"}}, "237", "Tarvel-K Error", "217", "236"},
        {"plain, caption of the context", plain, "Tarvel-N Error", "216",
         {{"1", "OPEN"}, {"235", "MD5 EDIT"}}, "237", "Tarvel-N Error", "217", "236"},
    };
    const std::string pit = env.Path("a.pit"), md5 = env.Path("MD5_pkg.bin");
    // MD5 EDIT reads both files before it opens its dialog, so they need valid content here,
    // unlike in the test of OPEN.
    tvtest::WritePit(pit, {{1, "A"}});
    tvtest::WriteRawPackage(md5, tvtest::Md5TableWithEop(4));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CEMMCFileOpenDlg273> dlg = MakeForm(c.model, c.contextCaption);
        ASSERT_NE(dlg, nullptr);
        dlg->show();
        EXPECT_EQ(dlg->windowTitle(), "Binary Merge");
        EXPECT_EQ(dlg->objectName(), c.dialogId);
        for (const auto& [id, text] : c.buttons) {
            auto* button = dlg->findChild<QPushButton*>(id);
            ASSERT_NE(button, nullptr) << id;
            EXPECT_EQ(button->text().toStdString(), text) << id;
        }
        // Comparing addresses shows that the grid the code works with is the one carrying the
        // model's id, and not just that some grid has it.
        EXPECT_EQ(&dlg->Grid(), dlg->findChild<CEMMC273GridCtrl*>(c.gridId));
        EXPECT_EQ(dlg->ErrorCaption, c.caption);

        SetPath(*dlg, kPitRow, pit);
        SetPath(*dlg, kMd5Row, md5);
        Md5Edit(*dlg, [&](CMD5EditDlg& edit) {
            EXPECT_EQ(edit.windowTitle(), "MD5_Edit");
            EXPECT_EQ(edit.objectName(), c.editId);
            EXPECT_EQ(&edit.Grid(), edit.findChild<CMD5EditGridCtrl*>(c.editGridId));
            EXPECT_EQ(edit.OkButton()->objectName(), "1");
            EXPECT_EQ(edit.OkButton()->text(), "OK");
            EXPECT_EQ(edit.CancelButton()->objectName(), "2");
            EXPECT_EQ(edit.CancelButton()->text(), "CANCEL");
            // Cancelling is enough: the ids and texts have been checked by then.
            return IDCANCEL;
        });
    }
}

TEST_F(TvwMergeDialogsTest, OpenChecksThePathsWithTheTarvelWCaption) {
    const std::string pit = env.Path("a.pit"), md5 = env.Path("MD5.tar"), gone = env.Path("gone.tar");
    // One byte is no valid PIT or package, yet the last case is accepted. OPEN checks that the
    // files can be read and not what they hold.
    for (const std::string& p : {pit, md5}) tvtest::WriteFile(p, "x");
    const struct {
        const char* what;
        // Row 0 is the PIT, row 1 the MD5 package and the rows below are binaries. Empty binary
        // rows raise no box: the third case leaves rows 2 and 3 blank and is stopped by row 4.
        std::vector<std::pair<int, std::string>> cells;
        std::string box;  // empty: the dialog closes with OK
    } cases[] = {
        {"PIT empty", {{1, md5}}, "PIT 파일을 선택하지 않았습니다."},
        {"MD5 empty", {{0, pit}}, "MD5 파일을 선택하지 않았습니다."},
        {"unreadable Binary", {{0, pit}, {1, md5}, {4, gone}}, gone + " 파일을 읽을 수 없습니다."},
        {"all readable", {{0, pit}, {1, md5}, {2, md5}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desktop.boxes.clear();
        std::unique_ptr<CEMMCFileOpenDlg273> dlg = MakeW();
        dlg->show();
        for (const auto& [row, path] : c.cells) SetPath(*dlg, row, path);
        // A real mouse click on the button, so its connection to the path check is covered too.
        QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);
        if (c.box.empty()) {
            EXPECT_TRUE(desktop.boxes.empty());
            EXPECT_EQ(dlg->result(), QDialog::Accepted);
            continue;
        }
        // After a complaint the dialog stays open, so the operator can correct the path.
        EXPECT_TRUE(dlg->isVisible());
        ASSERT_EQ(desktop.boxes.size(), 1u);
        EXPECT_EQ(desktop.boxes[0].text, c.box);
        EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-W Error");
        EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Error);
    }
}

// The Tarvel-W path grid keeps its own keys (a key empties nothing, arrows
// move) and hints at the cell under the mouse.
TEST_F(TvwMergeDialogsTest, GridKeepsItsKeysAndHintsAtTheCell) {
    std::unique_ptr<CEMMCFileOpenDlg273> dlg = MakeW();
    dlg->show();
    // All 18 rows get different paths, so a key that emptied or moved one would show in the
    // comparison.
    for (int r = 0; r < 18; ++r) SetPath(*dlg, r, "/fw/" + std::to_string(r));
    // A table that is not all zero, so that a key which dropped it could be noticed.
    dlg->Md5Table = tvtest::Md5TableWithEop(5);
    CEMMC273GridCtrl& grid = dlg->Grid();
    grid.setFocus();
    grid.setCurrentCell(kMd5Row, 0);
    QTest::keyClick(&grid, Qt::Key_A);
    QTest::keyClick(&grid, Qt::Key_Delete);
    QTest::keyClick(&grid, Qt::Key_Down);
    for (int r = 0; r < 18; ++r) EXPECT_EQ(grid.PathText(r).toStdString(), "/fw/" + std::to_string(r)) << r;
    EXPECT_FALSE(tvbuf::IsAllZero(dlg->Md5Table));
    // Down moves one row on from the start, which also proves that the keys reached the grid.
    EXPECT_EQ(grid.currentRow(), kMd5Row + 1);

    // The pairs are column first, like the hint text, while index() takes the row first. The pair
    // {2, 17} is expected to give "Col:2 Row:17".
    const std::pair<int, int> cells[] = {{0, 0}, {1, 3}, {2, 17}};
    for (auto [column, row] : cells) {
        const QPoint at = grid.visualRect(grid.model()->index(row, column)).center();
        EXPECT_EQ(grid.HintAt(at).toStdString(), "Col:" + std::to_string(column) + " Row:" + std::to_string(row));
    }

    // The plain grid: a path cell hints at its path, the buttons at nothing.
    std::unique_ptr<CEMMCFileOpenDlg273> plain = MakeForm(tvbuf::BufferModel{});
    plain->show();
    SetPath(*plain, 3, "/fw/long/path.tar");
    CEMMC273GridCtrl& plainGrid = plain->Grid();
    EXPECT_EQ(plainGrid.HintAt(plainGrid.visualRect(plainGrid.model()->index(3, 0)).center()), "/fw/long/path.tar");
    EXPECT_EQ(plainGrid.HintAt(plainGrid.visualRect(plainGrid.model()->index(3, 1)).center()), "");
}

// MD5 EDIT lists the PIT by its whole 32-bit count and identifiers, bounded
// by the file, with names cut at their 32-byte field; the GPT package rule
// unlocks rows 0 and 1.
TEST_F(TvwMergeDialogsTest, Md5EditRowsFromThePit) {
    using Parts = std::vector<std::pair<uint32_t, std::string>>;
    Parts many;
    // 300 entries do not fit in one byte: a count cut to eight bits would be 44. The identifiers
    // from 1000 up do not fit either.
    for (uint32_t i = 0; i < 300; ++i) many.push_back({1000 + i, "P" + std::to_string(i)});
    // 256 has a low byte of 0, so a shortened identifier would show as Partition[0]. The name of
    // 32 letters fills its field with no room for a terminating zero, and reading must stop at the
    // field's end.
    Parts gpt = {{70, "SGPT"}, {71, "PGPT"}, {256, "BIG"}, {8, std::string(32, 'N')}};
    Parts pgptOnly = {{71, "PGPT"}, {2, "A"}};
    const struct {
        const char* what;
        Parts parts;
        uint32_t count;  // the header's count; 0: the number of parts
        int eop;
        // Partitions begin at row 3, so row r shows entry r - 3; in the first case row 3 is entry
        // 0, "Partition[1000] - P0". Rows past the last entry read "Partition[NO ID]".
        std::vector<std::pair<int, std::string>> labels;
        bool rows01Locked;
    } cases[] = {
        {"300 partitions, 128 rows", many, 0, 127,
         {{3, "Partition[1000] - P0"}, {127, "Partition[1124] - P124"}}, true},
        {"count beyond the file", pgptOnly, 0xFFFFFFFFu, 8,
         {{3, "Partition[71] - PGPT"}, {4, "Partition[2] - A"}, {5, "Partition[NO ID]"}, {7, "Partition[NO ID]"}},
         true},
        {"count 256 over two entries", pgptOnly, 256, 6, {{4, "Partition[2] - A"}, {5, "Partition[NO ID]"}}, true},
        {"GPT package, whole identifiers, 32-byte names", gpt, 0, 8,
         {{0, "Partition Info. - MBR"}, {1, "Partition Info. - GPT"}, {2, "PIT(*.pit)"},
          {5, "Partition[256] - BIG"}, {6, "Partition[8] - " + std::string(32, 'N')}, {7, "Partition[NO ID]"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pit = env.Path("device.pit"), md5 = env.Path("MD5_pkg.tar");
        tvtest::WritePit(pit, c.parts);
        if (c.count) {
            std::string bytes = tvtest::ReadFile(pit);
            // Overwrites the 32-bit count at offset 4 and adds no entries. The header then
            // promises more than the file holds, and the labels must stop at the two real
            // partitions.
            tvtest::PutU32(bytes, 4, c.count);
            tvtest::WriteFile(pit, bytes);
        }
        // Rows 0 and 1 get the value 0 and row 2 gets 1, which is what the lock checks below rest
        // on.
        tvtest::WriteTarPackage(md5, tvtest::Md5TableWithEop(c.eop, {0, 0, 1}));
        std::unique_ptr<CEMMCFileOpenDlg273> dlg = MakeW();
        SetPath(*dlg, kPitRow, pit);
        SetPath(*dlg, kMd5Row, md5);
        int runs = 0;
        Md5Edit(*dlg, [&](CMD5EditDlg& edit) {
            ++runs;
            // The table's end mark sets the number of rows, however many partitions the PIT lists.
            EXPECT_EQ(edit.Grid().rowCount(), c.eop);
            for (const auto& [row, label] : c.labels)
                if (row < c.eop) {
                    EXPECT_EQ(Label(edit, row), label) << row;
                }
            // Rows 0 and 1 hold 0 in the package: locked either way in a GPT
            // package, by the plain rule otherwise.
            EXPECT_EQ(edit.Grid().GptMode, c.rows01Locked ? FALSE : TRUE);
            EXPECT_TRUE(edit.Grid().IsLocked(0));
            EXPECT_FALSE(edit.Grid().IsLocked(2));
            return IDCANCEL;
        });
        // The expectations inside the script count for nothing if it was not called, so the calls
        // are counted.
        EXPECT_EQ(runs, 1);
        // The streamed text is evaluated only when the check fails, and then the list has a first
        // box.
        EXPECT_TRUE(desktop.boxes.empty()) << desktop.boxes[0].text;
    }
}

// In a GPT package rows 0 and 1 are free unless the package leaves them out;
// elsewhere they stay locked whatever their values.
TEST_F(TvwMergeDialogsTest, Md5EditGptRowsLockByPackage) {
    // The first two cases follow the GPT rule, where the package's own value decides for each row.
    // The other two miss it, by a single GPT entry and by an identifier of 80, so both rows stay
    // locked although their values are 1.
    const struct {
        const char* what;
        std::vector<std::pair<uint32_t, std::string>> parts;
        std::vector<int32_t> includes;  // rows 0 and 1 in the package
        bool locked0, locked1;
    } cases[] = {
        {"GPT, both included", {{70, "SGPT"}, {72, "PGPT"}}, {1, 1}, false, false},
        {"GPT, MBR left out", {{70, "SGPT"}, {72, "PGPT"}}, {0, 1}, true, false},
        {"one GPT entry", {{70, "SGPT"}, {1, "BOOT"}}, {1, 1}, true, true},
        {"second GPT beyond 79", {{70, "SGPT"}, {80, "PGPT"}}, {1, 1}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pit = env.Path("g.pit"), md5 = env.Path("MD5_g.bin");
        tvtest::WritePit(pit, c.parts);
        tvtest::WriteRawPackage(md5, tvtest::Md5TableWithEop(5, c.includes));
        std::unique_ptr<CEMMCFileOpenDlg273> dlg = MakeW();
        SetPath(*dlg, kPitRow, pit);
        SetPath(*dlg, kMd5Row, md5);
        Md5Edit(*dlg, [&](CMD5EditDlg& edit) {
            EXPECT_EQ(edit.Grid().IsLocked(0), c.locked0);
            EXPECT_EQ(edit.Grid().IsLocked(1), c.locked1);
            // The check mark shows the package's value whether or not the row is locked: the last
            // two cases are locked and checked.
            EXPECT_EQ(edit.Grid().item(0, 0)->checkState(), c.includes[0] ? Qt::Checked : Qt::Unchecked);
            return IDCANCEL;
        });
    }
}

// "md5.img" beside the package first, a chosen target once it exists; a
// ".tar" target is the package's header as read, then the table and zeros.
TEST_F(TvwMergeDialogsTest, Md5SaveImageThenAskedTarget) {
    const std::string folder = env.Path("fw");
    const std::string md5 = folder + "/MD5_pkg.tar";
    const tvbuf::Md5TableBytes table = tvtest::Md5TableWithEop(6);
    // The header is kept as it was written, to be compared with the one in the saved file.
    const std::string header = tvtest::WriteTarPackage(md5, table, "MD5_pkg.bin");
    std::unique_ptr<CEMMCFileOpenDlg273> dlg = MakeW();
    // Saving needs no PIT; only the package row is filled.
    SetPath(*dlg, kMd5Row, md5);

    // No "md5.img" exists yet, so this first save writes it without asking. That file is what
    // makes the second save ask.
    dlg->OnMd5Save();
    EXPECT_TRUE(desktop.saveRequests.empty());
    EXPECT_TRUE(desktop.boxes.empty());
    // The size is 8142 blocks of 512 bytes, and the table takes the first 8192 bytes.
    ASSERT_EQ(std::filesystem::file_size(folder + "/md5.img"), 4'168'704u);
    EXPECT_EQ(tvtest::ReadFile(folder + "/md5.img").substr(0, 8192), tvtest::TableBytes(table));

    const std::string out = env.Path("out/saved.tar");
    std::filesystem::create_directories(env.Path("out"));
    desktop.saves = {out};
    dlg->OnMd5Save();
    ASSERT_EQ(desktop.saveRequests.size(), 1u);
    EXPECT_EQ(desktop.saveRequests[0].filter, "Tar File(*.tar)|*.tar;|Binary File(*.img)|*.img;|All File(*.*)|*.*||");
    EXPECT_TRUE(desktop.boxes.empty());
    const std::string saved = tvtest::ReadFile(out);
    ASSERT_EQ(saved.size(), 4'168'704u);
    // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(saved.substr(0, 512) == header);
    // The ".tar" file has the same total size as the image. Its 512-byte header moves the content
    // down, so the image's last 512 bytes have no place in it and 4,168,192 bytes are compared.
    EXPECT_TRUE(saved.substr(512) == tvtest::ReadFile(folder + "/md5.img").substr(0, 4'168'704 - 512));
}

// A "md5.img" that cannot be created asks for a target (the plain dialog
// reports it); a target that cannot be written is reported, and a write cut
// short leaves nothing behind.
TEST_F(TvwMergeDialogsTest, Md5SaveFailuresAskOrAreReported) {
    const tvbuf::BufferModel plain{};
    // Nothing creates this folder, so "md5.img" beside the package cannot be created either. That
    // is the failure each case starts from.
    const std::string nowhere = env.Path("gone/MD5.bin");  // its folder is missing
    const std::string good = env.Path("fine/x.img");
    std::filesystem::create_directories(env.Path("fine"));
    const struct {
        const char* what;
        bool tarvelW;
        std::vector<std::optional<std::string>> saves;
        // The number of chooser requests, which separates the two models: Tarvel-W asks for a
        // target, while the plain dialog shows the error and leaves its scripted answer unused.
        size_t asked;
        std::vector<std::string> boxes;
        bool written;
    } cases[] = {
        {"asked, written", true, {good}, 1, {}, true},
        {"asked, cancelled", true, {std::nullopt}, 1, {}, false},
        {"asked, not writable", true, {env.Path("gone/x.img")}, 1, {"MD5 Write Error"}, false},
        {"plain: reported", false, {good}, 0, {"MD5 Write Error"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the case before may have written, so that the last check speaks for this
        // case alone.
        std::filesystem::remove(good);
        desktop.boxes.clear();
        desktop.saveRequests.clear();
        desktop.saves = c.saves;
        std::unique_ptr<CEMMCFileOpenDlg273> dlg = c.tarvelW ? MakeW() : MakeForm(plain);
        SetPath(*dlg, kMd5Row, nowhere);
        dlg->Md5Table = tvtest::Md5TableWithEop(4);  // edited: the package is not read
        dlg->OnMd5Save();
        EXPECT_EQ(desktop.saveRequests.size(), c.asked);
        EXPECT_EQ(desktop.BoxTexts(), c.boxes);
        for (const auto& box : desktop.boxes) EXPECT_EQ(box.caption, c.tarvelW ? "Tarvel-W Error" : "Tarvel-K Error");
        EXPECT_EQ(std::filesystem::exists(good), c.written);
    }

    // The file system takes 1 MiB of the 4 MiB: reported, no file and no
    // temporary left.
    const std::string folder = env.Path("full");
    const std::string md5 = folder + "/MD5.bin";
    tvtest::WriteRawPackage(md5, tvtest::Md5TableWithEop(4));
    std::unique_ptr<CEMMCFileOpenDlg273> dlg = MakeW();
    SetPath(*dlg, kMd5Row, md5);
    desktop.boxes.clear();
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored the write fails with an error instead, and the dialog can report it.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, to 1,048,576 bytes. The hard limit stays, so the process may
    // raise it again afterwards.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    dlg->OnMd5Save();
    // The limit holds for the whole process, so it is restored before the results are checked, and
    // before the signal's old handling returns.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    // Here the file could be created and the write failed later. That is reported at once and does
    // not lead to the chooser.
    EXPECT_EQ(desktop.BoxTexts(), std::vector<std::string>{"MD5 Write Error"});
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++files;
    // Counts whatever is in the folder, so a partial "md5.img" or a temporary file under any name
    // would fail the test.
    EXPECT_EQ(files, 1u);  // the package alone
}

}  // namespace
