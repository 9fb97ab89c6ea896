// The buffer editor dialogs over the Tarvel-W buffer, with the Tarvel-W
// row's editor rules and captions: page fill, keys, the bit view, the
// address display, and scrolling to the end of buffers of 32 GiB and more.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLabel>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/storage/buffer_page.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/messages.h"
#include "control/dialogs/header_info_dlg.h"
#include "control/dialogs/hex_edit.h"
#include "control/dialogs/view_bits_dlg.h"
#include "control/dialogs/view_buffer_dlg.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_w/tvw_buffer_model.h"
#include "platform/desktop.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/dialogs/editor_fixture.h"
#include "tests/dialogs/scripted_desktop.h"

namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>(i * 13 + (i >> 20) + 3); }

// The editor over a Tarvel-W buffer.
class TarvelWEditorTest : public tvtest::EditorFixture {
protected:
    TarvelWEditorTest() : EditorFixture(&Pattern) { buf.SetModel(TarvelWBufferModel()); }
    CViewBufferDlg& Open(const dialogs::EditorRules& rules = TarvelWValues().traits.editor) { return OpenWith(rules); }
};

// The row: only Tarvel-W keeps the grids for a page past the end; its
// captions name the model.
TEST(TarvelWEditorRow, RulesAndCaptions) {
    EXPECT_TRUE(TarvelWValues().traits.editor.keepPagePastEnd);
    EXPECT_EQ(dialogs::EditorRules{}, TarvelKValues().traits.editor);
    EXPECT_STREQ(TarvelWValues().captionError, "Tarvel-W Error");
    EXPECT_STREQ(TarvelWValues().captionInformation, "Tarvel-W Information");
    EXPECT_STREQ(TarvelWValues().captionWarning, "Tarvel-W Warning");
}

TEST_F(TarvelWEditorTest, HundredBytesFillSevenRows) {
    MakeBuffer(100, 100);
    Open();
    EXPECT_EQ(dlg->windowTitle(), "Buffer Editor");
    EXPECT_EQ(dlg->SizeLabel()->text(), "Buffer Size : 0x0000000064 (100)");
    EXPECT_EQ(dlg->AddressEdit()->text(), "0000000000");
    EXPECT_EQ(dlg->Range().Lines(), 7u);
    EXPECT_EQ(dlg->ScrollBar()->pageStep(), 16);
    ExpectPage(0);
    EXPECT_EQ(dlg->HexCell(7, 4), Hex(Pattern(0x63), 2));
    EXPECT_EQ(dlg->HexCell(7, 5), "");
    EXPECT_EQ(dlg->TextCell(7, 4), "");
    EXPECT_EQ(dlg->HexCell(8, 1), "");
}

// A page at or past the end: Tarvel-W draws nothing and only the address
// display follows; the plain editor writes the addresses and empties the cells.
TEST_F(TarvelWEditorTest, PagePastTheEnd) {
    struct Case {
        const char* name;
        dialogs::EditorRules rules;
        bool keeps;
    } const cases[] = {{"Tarvel-W", TarvelWValues().traits.editor, true}, {"plain", {}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeBuffer(0x40, 0x40);
        Open(c.rules);
        ClickHex(2, 3);
        dlg->ShowPage(0x40);
        EXPECT_EQ(dlg->HexCell(1, 0), c.keeps ? "0000000000" : "0000000040");
        EXPECT_EQ(dlg->HexCell(1, 1), c.keeps ? Hex(Pattern(0), 2) : QString());
        EXPECT_EQ(dlg->TextCell(4, 15), c.keeps ? QString(QChar(static_cast<char16_t>(Pattern(0x3F)))) : QString());
        EXPECT_EQ(dlg->AddressEdit()->text(), "0000000012");
        dlg.reset();

        // An empty view opens with empty grids under Tarvel-W.
        dlg = std::make_unique<CViewBufferDlg>(&buf, 0, c.rules);
        dlg->show();
        dlg->HexGrid()->setFocus();
        EXPECT_EQ(dlg->SizeLabel()->text(), "Buffer Size : 0x0000000000 (0)");
        EXPECT_EQ(dlg->HexCell(1, 0), c.keeps ? QString() : "0000000000");
        EXPECT_EQ(dlg->HexCell(16, 0), c.keeps ? QString() : "00000000F0");
        if (c.keeps) {
            EXPECT_EQ(dlg->HexCell(1, 1), "");
        }
        QTest::keyClicks(dlg->HexGrid(), QStringLiteral("41"));
        EXPECT_EQ(dlg->SelectedAddress, 0u);
        EXPECT_EQ(At(0), Pattern(0)) << "nothing typed into an empty view";
        dlg.reset();
    }
}

TEST_F(TarvelWEditorTest, TypedKeys) {
    struct Case {
        const char* keys;
        bool textGrid;
        uint8_t stored;
        const char* hexCell;
        const char* textCell;
        uint64_t selected;  // after the keys
    } const cases[] = {
        {"41", false, 0x41, "41", "A", 0x23},  // both halves, then one column right
        {"4", false, 0x4F, "4F", "O", 0x22},   // the high half only
        {"6e", false, 0x6E, "6E", "n", 0x23},  // lower case digit, upper case cell
        {"x", false, 0xFF, "FF", "\xFF", 0x22},  // no digit: nothing
        {"x", true, 0x78, "78", "x", 0x23},    // the character itself
        {"7", true, '7', "37", "7", 0x23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys + std::string(c.textGrid ? " text" : " hex"));
        MakeBuffer(0x200, 0x200);
        ASSERT_TRUE(tvbuf::WriteByte(buf, 0x22, 0xFF));
        Open();
        if (c.textGrid) ClickText(3, 2);
        else ClickHex(3, 3);
        QTest::keyClicks(c.textGrid ? static_cast<QWidget*>(dlg->TextGrid()) : dlg->HexGrid(),
                         QString::fromLatin1(c.keys));
        EXPECT_EQ(At(0x22), c.stored);
        EXPECT_EQ(At(0x21), Pattern(0x21));
        EXPECT_EQ(At(0x23), Pattern(0x23));
        EXPECT_EQ(dlg->HexCell(3, 3), c.hexCell);
        EXPECT_EQ(dlg->TextCell(3, 2), QString::fromLatin1(c.textCell));
        EXPECT_EQ(dlg->SelectedAddress, c.selected);
        dlg.reset();
    }
}

TEST_F(TarvelWEditorTest, EdgeKeysScroll) {
    MakeBuffer(0x1000, 0x1000);
    Open();
    QWidget* hex = dlg->HexGrid();
    ClickHex(15, 2);
    QTest::keyClick(hex, Qt::Key_Down);  // inside the page: the cursor only
    EXPECT_EQ(dlg->TopLine(), 0u);
    EXPECT_EQ(dlg->HexRow, 16);
    QTest::keyClick(hex, Qt::Key_Down);  // row 16: one line
    EXPECT_EQ(dlg->TopLine(), 1u);
    ExpectPage(0x10);
    EXPECT_EQ(dlg->SelectedAddress, 0x101u);
    QTest::keyClick(hex, Qt::Key_PageDown);
    EXPECT_EQ(dlg->TopLine(), 17u);
    ClickHex(1, 2);
    QTest::keyClick(hex, Qt::Key_Up);
    EXPECT_EQ(dlg->TopLine(), 16u);
    QTest::keyClick(hex, Qt::Key_PageUp);
    EXPECT_EQ(dlg->TopLine(), 0u);
    ExpectPage(0);
    // The second digit in column 16 of row 16 scrolls one line down.
    ClickHex(16, 16);
    QTest::keyClicks(hex, QStringLiteral("C3"));
    EXPECT_EQ(At(0xFF), 0xC3);
    EXPECT_EQ(dlg->TopLine(), 1u);
    EXPECT_EQ(dlg->SelectedAddress, 0x100u);
    // Enter and Escape leave the editor open.
    for (Qt::Key k : {Qt::Key_Return, Qt::Key_Escape}) QTest::keyClick(hex, k);
    EXPECT_TRUE(dlg->isVisible());
}

// Sparse buffers of 32 GiB and more: the thumb, line steps, a jump and
// typing reach the last line.
TEST_F(TarvelWEditorTest, ScrollsToTheEndOfLargeBuffers) {
    for (const uint64_t size : {32 * GiB, 32 * GiB + 1, 96 * GiB + 0x28}) {
        SCOPED_TRACE(size);
        MakeBuffer(size, 0x100, 0x1000);
        Open();
        const uint64_t topMax = dlg->Range().TopMax();
        EXPECT_EQ(topMax, (size - 1) / 16 + 1 - 15);
        EXPECT_EQ(dlg->SizeLabel()->text(),
                  QString::asprintf("Buffer Size : 0x%010" PRIX64 " (%" PRId64 ")", size, static_cast<int64_t>(size)));

        dlg->OnThumbTrack(dlg->ScrollBar()->maximum());
        dlg->OnTimer();
        EXPECT_EQ(dlg->TopLine(), topMax);
        ExpectPage(topMax * 16);
        dlg->ScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        EXPECT_EQ(dlg->TopLine(), topMax);
        dlg->ScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
        EXPECT_EQ(dlg->TopLine(), topMax - 1);
        ClickHex(16, 1);
        QTest::keyClick(dlg->HexGrid(), Qt::Key_PageDown);
        EXPECT_EQ(dlg->TopLine(), topMax);
        ExpectPage(topMax * 16);

        uint64_t last = size + 5;  // past the end: the last byte
        SendMessage(dlg->JumpWindow(), UM_JUMP_ADDRESS, reinterpret_cast<WPARAM>(&last), 0);
        EXPECT_EQ(dlg->SelectedAddress, size - 1);
        EXPECT_EQ(dlg->HexRow, 15);
        QTest::keyClicks(dlg->HexGrid(), QStringLiteral("9E"));
        EXPECT_EQ(At(size - 1), 0x9E);
        EXPECT_EQ(At(size - 2), Pattern(size - 2));
        struct stat st {};
        ASSERT_EQ(fstat(buf.FileDescriptor(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
        dlg.reset();
    }
}

TEST_F(TarvelWEditorTest, BitViewOfSeventyBits) {
    MakeBuffer(16, 0);
    const std::vector<uint8_t> bytes = {0x01, 0x80, 0xFF, 0x00, 0xA5, 0x00, 0x00, 0x00, 0x3C, 0xFF};
    ASSERT_TRUE(buf.WriteData(0, bytes.data(), bytes.size()));
    CViewBitsBufferDlg bits(&buf, 70, 32);
    EXPECT_EQ(bits.Rows(), 6);
    EXPECT_EQ(bits.Cols(), 33);
    const char* const labels[] = {"000000", "000020", "000040"};
    const char* const rows[] = {"10000000000000011111111100000000", "10100101000000000000000000000000",
                                "001111.........................."};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(bits.Cell(r + 3, 0), labels[r]);
        QString shown;
        for (int k = 0; k < 32; ++k) {
            const QString cell = bits.Cell(r + 3, k + 1);
            shown += cell.isEmpty() ? QStringLiteral(".") : cell;
        }
        EXPECT_EQ(shown, rows[r]) << r;
    }
}

TEST(TarvelWHexEdit, ValueFillsTheTextLimit) {
    CMyHexEdit edit;
    edit.SetLimitText(10);
    edit.SetValue64(0xABC);
    EXPECT_EQ(edit.text(), "0000000ABC");
    edit.SetLimitText(4);
    edit.SetValue64(0x123456);
    EXPECT_EQ(edit.text(), "123456");
}

// The header dialog refuses empty fields under the row's warning caption.
TEST(TarvelWHeaderInfo, EmptyFieldsWarnUnderTheModelCaption) {
    tvtest::ScriptedDesktop desktop;
    platform::SetDesktop(&desktop);
    {
        CHeaderInfo dlg;
        dlg.WarningCaption = TarvelWValues().captionWarning;
        dlg.OnInitDialog();
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), 0);
    }
    platform::SetDesktop(nullptr);
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-W Warning");
    EXPECT_EQ(desktop.boxes[0].text, "Please, fill out all columns.");
}

}  // namespace
