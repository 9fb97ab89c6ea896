// The Buffer Editor over a real buffer file: page layout, typing into the
// buffer, keys, scrolling and jumps, up to buffers far above 4 GiB.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/dialogs/buffer_tool_dlgs.h"
#include "control/dialogs/hex_edit.h"
#include "control/dialogs/view_buffer_dlg.h"
#include "control/buffer/base/messages.h"
#include "platform/desktop.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/dialogs/editor_fixture.h"
#include "tests/support/buffer_write_fault.h"

namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;
using Scroll = CViewBufferDlg::Scroll;

uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>(i * 7 + (i >> 12) + 1); }

class ViewBufferTest : public tvtest::EditorFixture {
protected:
    ViewBufferTest() : EditorFixture(&Pattern) {}
    CViewBufferDlg& Open() { return OpenWith({}); }
};

TEST_F(ViewBufferTest, SmallBufferFillsOnePage) {
    MakeBuffer(100, 100);
    tvbuf::WriteByte(buf, 3, 0);  // a zero byte leaves its text cell empty
    tvbuf::WriteByte(buf, 4, 'A');
    Open();
    EXPECT_EQ(dlg->windowTitle(), "Buffer Editor");
    EXPECT_EQ(dlg->SizeLabel()->text(), "Buffer Size : 0x0000000064 (100)");
    EXPECT_EQ(dlg->Range().Lines(), 7u);
    EXPECT_EQ(dlg->ScrollBar()->maximum(), 0);
    EXPECT_EQ(dlg->ScrollBar()->pageStep(), 16);
    EXPECT_EQ(dlg->AddressEdit()->text(), "0000000000");
    EXPECT_TRUE(dlg->AddressEdit()->isReadOnly());
    EXPECT_EQ(dlg->HexCell(0, 0), "Address");
    for (int c = 0; c < 16; ++c) {
        const QString digit(QChar::fromLatin1("0123456789ABCDEF"[c]));
        EXPECT_EQ(dlg->HexCell(0, c + 1), digit);
        EXPECT_EQ(dlg->TextCell(0, c), digit);
    }
    // Every row's address is written; byte cells end with the buffer.
    ExpectPage(0);
    for (int r = 1; r <= 16; ++r)
        for (int c = 0; c < 16; ++c) {
            const uint64_t a = static_cast<uint64_t>(r - 1) * 16 + static_cast<uint64_t>(c);
            const QString text = a >= 100 || At(a) == 0 ? QString() : QString(QChar(static_cast<char16_t>(At(a))));
            ASSERT_EQ(dlg->TextCell(r, c), text) << a;
        }
    EXPECT_EQ(dlg->TextCell(1, 4), "A");
    EXPECT_EQ(dlg->HexCell(7, 4), Hex(At(99), 2));
    EXPECT_EQ(dlg->HexCell(7, 5), "");
    ExpectSelected(0, 1, 1);
    EXPECT_TRUE(dlg->HexActive);
    for (const char* text : {"Fill Buffer", "Find", "Swap", "Jump", "OK"})
        EXPECT_NE(dlg->Button(QString::fromLatin1(text)), nullptr) << text;
}

TEST_F(ViewBufferTest, TypingChangesExactlyTheSelectedByte) {
    MakeBuffer(0x300, 0x300);
    tvbuf::WriteByte(buf, 0x10, 0xFF);
    std::vector<uint8_t> expected = Get(0, 0x300);
    Open();
    QWidget* hex = dlg->HexGrid();
    QWidget* text = dlg->TextGrid();

    // 4 then 1 on FF: 4F, then 41, and the selection moves right.
    ClickHex(2, 1);
    Type(hex, "4");
    EXPECT_EQ(At(0x10), 0x4F);
    EXPECT_EQ(dlg->HexCell(2, 1), "4F");
    EXPECT_EQ(dlg->TextCell(2, 0), "O");
    EXPECT_TRUE(dlg->SecondDigit);
    ExpectSelected(0x10, 2, 1);
    Type(hex, "1");
    EXPECT_EQ(At(0x10), 0x41);
    EXPECT_EQ(dlg->TextCell(2, 0), "A");
    ExpectSelected(0x11, 2, 2);
    expected[0x10] = 0x41;
    // Z is no hexadecimal digit; lower case digits are.
    Type(hex, "Z");
    EXPECT_EQ(Get(0, 0x300), expected);
    ExpectSelected(0x11, 2, 2);
    // One digit, then another cell: the next digit is a high half again.
    Type(hex, "7");
    expected[0x11] = static_cast<uint8_t>(0x70 | (expected[0x11] & 0x0F));
    ClickHex(3, 5);
    EXPECT_FALSE(dlg->SecondDigit);
    Type(hex, "c");
    expected[0x24] = static_cast<uint8_t>(0xC0 | (expected[0x24] & 0x0F));
    EXPECT_EQ(Get(0, 0x300), expected);
    // Last column of a row: on to column 1 of the next row.
    ClickHex(1, 16);
    Type(hex, "E5");
    expected[0x0F] = 0xE5;
    ExpectSelected(0x10, 2, 1);

    // The text grid takes any character, backspace included.
    ClickText(4, 14);
    EXPECT_FALSE(dlg->HexActive);
    Type(text, "x");
    QTest::keyClick(text, Qt::Key_Backspace);
    expected[0x3E] = 'x';
    expected[0x3F] = 0x08;
    EXPECT_EQ(dlg->HexCell(4, 15), "78");
    EXPECT_EQ(dlg->HexCell(4, 16), "08");
    ExpectSelected(0x40, 5, 1);
    Type(text, "7");  // a digit is a character here
    expected[0x40] = '7';
    EXPECT_EQ(Get(0, 0x300), expected);
    EXPECT_EQ(dlg->TopLine(), 0u);
}

// A byte the buffer cannot take (a full disk, an I/O error) keeps its value
// in the buffer and on screen, one line gives the system's reason, the
// selection and the digit state stay, and the editor goes on: the same key
// once the fault is gone writes the byte.
TEST_F(ViewBufferTest, AByteTheBufferCannotTakeStaysAsItWasAndIsTold) {
    struct Case {
        const char* name;
        bool hex;
        const char* before;  // typed before the fault
        const char* key;     // typed under the fault
        int row, col;        // the cell, hex grid columns from 1
        int error;
        uint64_t faultFrom;  // writes fail from here on
    } cases[] = {
        {"first hex digit, full disk", true, "", "4", 2, 1, ENOSPC, 0},
        {"second hex digit, I/O error", true, "4", "2", 2, 1, EIO, 0x10},
        {"text grid, full disk", false, "", "x", 3, 6, ENOSPC, 0x25},
        {"last byte of the buffer", true, "", "c", 16, 16, ENOSPC, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeBuffer(0x100, 0x100);
        Open();
        const uint64_t address = static_cast<uint64_t>(c.row - 1) * 16 + static_cast<uint64_t>(c.col - 1);
        QWidget* grid = c.hex ? dlg->HexGrid() : dlg->TextGrid();
        if (c.hex)
            ClickHex(c.row, c.col);
        else
            ClickText(c.row, c.col - 1);
        Type(grid, c.before);
        const std::vector<uint8_t> before = Get(0, 0x100);
        const QString hexCell = dlg->HexCell(c.row, c.col), textCell = dlg->TextCell(c.row, c.col - 1);
        const BOOL second = dlg->SecondDigit;
        host.clear();
        {
            tvtest::BufferWriteFault fault(c.faultFrom, c.error);
            Type(grid, c.key);
        }
        EXPECT_EQ(Get(0, 0x100), before);
        EXPECT_EQ(dlg->HexCell(c.row, c.col), hexCell);
        EXPECT_EQ(dlg->TextCell(c.row, c.col - 1), textCell);
        EXPECT_EQ(dlg->SecondDigit, second);
        ExpectSelected(address, c.row, c.col);
        char at[16];
        std::snprintf(at, sizeof at, "0x%08" PRIX64, address);
        EXPECT_EQ(host.Texts(MK_LOG), std::vector<std::string>{"Buffer edit failed: the byte at " + std::string(at) +
                                                               " could not be written (" + std::strerror(c.error) +
                                                               "); it keeps its former value."});
        EXPECT_EQ(host.messages().size(), 1u) << "one line and nothing else";
        EXPECT_TRUE(dlg->isVisible());

        // Room again: the same key writes the byte.
        Type(grid, c.key);
        EXPECT_NE(Get(address, 1), std::vector<uint8_t>{before[address]});
        EXPECT_EQ(dlg->HexCell(c.row, c.col), Hex(At(address), 2));
        dlg.reset();
    }
}

TEST_F(ViewBufferTest, ActiveGridColours) {
    MakeBuffer(0x100, 0x100);
    Open();
    const QColor window = dlg->palette().color(QPalette::Base);
    const QColor light = dlg->palette().color(QPalette::Midlight);
    ASSERT_NE(window, light);
    EXPECT_EQ(dlg->HexGrid()->palette().color(QPalette::Base), window);
    EXPECT_EQ(dlg->TextGrid()->palette().color(QPalette::Base), light);
    ClickText(2, 3);
    EXPECT_EQ(dlg->HexGrid()->palette().color(QPalette::Base), light);
    EXPECT_EQ(dlg->TextGrid()->palette().color(QPalette::Base), window);
    ExpectSelected(0x13, 2, 4);
    ClickHex(5, 5);
    EXPECT_EQ(dlg->HexGrid()->palette().color(QPalette::Base), window);
    ExpectSelected(0x44, 5, 5);
}

// Typing at the last cell of the page scrolls one line; the cell then shows
// the next line's byte.
TEST_F(ViewBufferTest, TypingAtTheLastCellScrolls) {
    MakeBuffer(0x400, 0x400);
    Open();
    ClickHex(16, 16);
    Type(dlg->HexGrid(), "AB");
    EXPECT_EQ(At(0xFF), 0xAB);
    EXPECT_EQ(dlg->TopLine(), 1u);
    EXPECT_EQ(dlg->ScrollBar()->value(), 1);
    ExpectPage(0x10);
    ExpectSelected(0x100, 16, 1);

    ClickText(16, 15);
    Type(dlg->TextGrid(), "q");
    EXPECT_EQ(At(0x10F), 'q');
    EXPECT_EQ(dlg->TopLine(), 2u);
    ExpectPage(0x20);
    ExpectSelected(0x110, 16, 1);
}

TEST_F(ViewBufferTest, NothingIsWrittenBeyondTheBuffer) {
    MakeBuffer(100, 100);
    const std::vector<uint8_t> before = Get(0, 100);
    Open();
    ClickHex(7, 5);  // address 100
    Type(dlg->HexGrid(), "12");
    ClickText(8, 0);
    Type(dlg->TextGrid(), "ab");
    EXPECT_EQ(Get(0, 100), before);
    EXPECT_EQ(dlg->HexCell(7, 5), "");
    struct stat st {};
    ASSERT_EQ(fstat(buf.FileDescriptor(), &st), 0);
    EXPECT_EQ(st.st_size, 100);
}

TEST_F(ViewBufferTest, WithoutAMappingNothingIsShownOrWritten) {
    buf.OpenBufferFile(-1);  // a file, but no mapping: size 0
    Open();
    EXPECT_EQ(dlg->SizeLabel()->text(), "Buffer Size : 0x0000000000 (0)");
    EXPECT_EQ(dlg->HexCell(1, 1), "");
    Type(dlg->HexGrid(), "12");
    ClickText(1, 0);
    Type(dlg->TextGrid(), "a");
    Jump(0x40);
    ExpectSelected(0, 1, 1);
    struct stat st {};
    ASSERT_EQ(fstat(buf.FileDescriptor(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(ViewBufferTest, ArrowAndPageKeysAtTheEdgesScroll) {
    MakeBuffer(0x1000, 0x1000);
    Open();
    QWidget* hex = dlg->HexGrid();
    ClickHex(1, 3);
    QTest::keyClick(hex, Qt::Key_Up);  // the first page: nothing
    EXPECT_EQ(dlg->TopLine(), 0u);
    ExpectSelected(0x02, 1, 3);
    ClickHex(16, 3);
    QTest::keyClick(hex, Qt::Key_Down);
    EXPECT_EQ(dlg->TopLine(), 1u);
    ExpectPage(0x10);
    ExpectSelected(0x102, 16, 3);
    QTest::keyClick(hex, Qt::Key_PageDown);
    EXPECT_EQ(dlg->TopLine(), 17u);
    ExpectPage(0x110);
    ClickHex(1, 3);
    QTest::keyClick(hex, Qt::Key_Up);
    EXPECT_EQ(dlg->TopLine(), 16u);
    QTest::keyClick(hex, Qt::Key_PageUp);
    EXPECT_EQ(dlg->TopLine(), 0u);
    ExpectPage(0);
    ExpectSelected(0x02, 1, 3);
    // Enter and Escape do not close the editor.
    for (QWidget* w : {hex, static_cast<QWidget*>(dlg->TextGrid()), static_cast<QWidget*>(dlg->Button("OK"))})
        for (Qt::Key k : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QTest::keyClick(w, k);
            ASSERT_TRUE(dlg->isVisible());
        }
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), 0);
}

// The thumb and the wheel move only the address column until the view rests.
TEST_F(ViewBufferTest, ThumbAndWheelRewriteAddressesFirst) {
    MakeBuffer(0x10000, 0x10000);
    Open();
    dlg->OnThumbTrack(0x100);
    EXPECT_EQ(dlg->TopLine(), 0x100u);
    EXPECT_TRUE(dlg->TimerPending());
    EXPECT_EQ(dlg->HexCell(1, 0), "0000001000");
    EXPECT_EQ(dlg->HexCell(1, 1), Hex(At(0), 2));
    dlg->OnTimer();
    EXPECT_FALSE(dlg->TimerPending());
    ExpectPage(0x1000);

    struct Case {
        int delta;
        bool ctrl;
        uint64_t top;
    } cases[] = {{-120, false, 0x101}, {-120, true, 0x111}, {120, true, 0x101}, {120, false, 0x100},
                 {-30, false, 0x101},  {30, false, 0x100},  {0, false, 0x100}};
    for (const Case& c : cases) {
        dlg->OnWheel(c.delta, c.ctrl);
        EXPECT_EQ(dlg->TopLine(), c.top) << c.delta << c.ctrl;
        EXPECT_EQ(dlg->ScrollBar()->value(), static_cast<int>(c.top));
        EXPECT_EQ(dlg->HexCell(1, 0), Hex(c.top * 16, 10));
    }
    EXPECT_EQ(dlg->HexCell(1, 1), Hex(At(0x1000), 2)) << "bytes wait for the timer";
    dlg->OnTimer();
    ExpectPage(0x1000);

    // A real wheel event over a grid, with Ctrl: a page.
    QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::ControlModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(dlg->HexGrid()->viewport(), &wheel);
    EXPECT_EQ(dlg->TopLine(), 0x110u);
    // Line and page steps of the bar show the page at once.
    dlg->ScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(dlg->TopLine(), 0x111u);
    dlg->ScrollBar()->triggerAction(QAbstractSlider::SliderPageStepSub);
    EXPECT_EQ(dlg->TopLine(), 0x101u);
    EXPECT_EQ(dlg->ScrollBar()->value(), 0x101);
    ExpectPage(0x1010);
}

struct BigCase {
    const char* name;
    uint64_t size;
};

class ViewBigBufferTest : public ViewBufferTest, public ::testing::WithParamInterface<BigCase> {};

// First and last lines of buffers above 4 GiB, by jump, scroll bar and steps.
TEST_P(ViewBigBufferTest, ReachesBothEnds) {
    const uint64_t size = GetParam().size;
    MakeBuffer(size, 0x1000, 0x1000);
    Open();
    const tvbuf::LineScroll& range = dlg->Range();
    const uint64_t lastLine = (size - 1) / 16;
    const uint64_t topMax = range.TopMax();
    EXPECT_EQ(topMax, lastLine + 1 - 15);

    // Jump to the last byte: the last page, its last line one row above the empty one.
    Jump(size - 1);
    EXPECT_EQ(dlg->TopLine(), topMax);
    EXPECT_EQ(dlg->ScrollBar()->value(), dlg->ScrollBar()->maximum());
    ExpectPage(topMax * 16);
    ExpectSelected(size - 1, 15, static_cast<int>((size - 1) % 16) + 1);
    // Beyond the buffer: the same.
    Jump(size + 0x12345);
    ExpectSelected(size - 1, 15, static_cast<int>((size - 1) % 16) + 1);
    EXPECT_EQ(dlg->AddressEdit()->text(), Hex(size - 1, 10));
    // The first byte, and a null address that does nothing.
    Jump(0);
    EXPECT_EQ(dlg->TopLine(), 0u);
    ExpectPage(0);
    ExpectSelected(0, 1, 1);
    SendMessage(dlg->JumpWindow(), UM_JUMP_ADDRESS, 0, 0);
    ExpectSelected(0, 1, 1);
    // Just above 4 GiB: the line itself tops the page.
    Jump(4 * GiB + 0x25);
    EXPECT_EQ(dlg->TopLine(), 4 * GiB / 16 + 2);
    ExpectSelected(4 * GiB + 0x25, 1, 6);

    // The thumb at the bottom, then at the top.
    dlg->OnThumbTrack(dlg->ScrollBar()->maximum());
    dlg->OnTimer();
    EXPECT_EQ(dlg->TopLine(), topMax);
    ExpectPage(topMax * 16);
    dlg->ScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(dlg->TopLine(), topMax);
    dlg->ScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(dlg->TopLine(), topMax - 1);
    ExpectPage((topMax - 1) * 16);
    dlg->OnThumbTrack(0);
    dlg->OnTimer();
    EXPECT_EQ(dlg->TopLine(), 0u);
    ExpectPage(0);

    // Typing on the last byte writes it, and only it.
    Jump(size - 1);
    dlg->HexGrid()->setFocus();
    Type(dlg->HexGrid(), "5A");
    EXPECT_EQ(At(size - 1), 0x5A);
    EXPECT_EQ(At(size - 2), Pattern(size - 2));
    EXPECT_EQ(dlg->SelectedAddress, size) << "moved right, past the end";
    Type(dlg->HexGrid(), "66");
    EXPECT_EQ(At(size - 1), 0x5A);
    struct stat st {};
    ASSERT_EQ(fstat(buf.FileDescriptor(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
}

INSTANTIATE_TEST_SUITE_P(AboveFourGiB, ViewBigBufferTest,
                         ::testing::Values(BigCase{"FiveGiB", 5 * GiB + 100}, BigCase{"SixtyFourGiB", 64 * GiB}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewBufferTest, JumpBeyondASmallBufferSelectsItsLastByte) {
    MakeBuffer(100, 100);
    Open();
    Jump(0x1000);
    EXPECT_EQ(dlg->TopLine(), 0u);
    ExpectSelected(99, 7, 4);
    EXPECT_EQ(dlg->AddressEdit()->text(), "0000000063");
}

// The tools open over the editor with its captions and its jump window;
// what they do shows in the editor.
TEST_F(ViewBufferTest, ToolsWorkOnTheEditor) {
    MakeBuffer(0x2000, 0x2000);
    const std::string tag = "TARVEL";
    ASSERT_TRUE(buf.WriteData(0x1234, tag.data(), tag.size()));
    Open();
    dlg->ErrorCaption = "Model Error";
    dlg->InformationCaption = "Model Information";
    ClickHex(2, 3);
    ExpectSelected(0x12, 2, 3);

    // Each tool answers through a script run inside its modal loop.
    std::map<std::string, std::function<int(QDialog*)>> script;
    std::vector<std::string> asked;
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        asked.push_back(name);
        QTimer::singleShot(0, [&, name] {
            auto* tool = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(tool, nullptr) << name;
            EXPECT_EQ(tool->parentWidget(), dlg.get()) << name;
            const int result = script[name](tool);
            if (tool->isVisible()) tool->done(result == IDOK ? QDialog::Accepted : QDialog::Rejected);
        });
        return std::nullopt;
    });

    // Find starts at the selected byte and moves the editor to the match.
    uint64_t findStart = 0;
    std::string findCaption;
    script["CFindBufferDlg"] = [&](QDialog* tool) {
        auto* find = static_cast<CFindBufferDlg*>(tool);
        EXPECT_EQ(find, &dlg->FindDialog) << "the editor keeps one Find dialog";
        findStart = find->SearchStart();
        findCaption = find->InformationCaption;
        find->PatternField()->setText(QString::fromStdString("5441525645"));
        find->OnFind();
        return IDOK;
    };
    dlg->Button("Find")->click();
    EXPECT_EQ(findStart, 0x12u);
    EXPECT_EQ(findCaption, "Model Information");
    EXPECT_EQ(dlg->TopLine(), 0x123u);
    ExpectSelected(0x1234, 1, 5);

    // Jump sends the address to the editor's jump window and stays open.
    script["CJumpBufferDlg"] = [&](QDialog* tool) {
        auto* jump = static_cast<CJumpBufferDlg*>(tool);
        jump->AddressField()->setText(QStringLiteral("1FFF"));
        jump->OnJump();
        EXPECT_TRUE(jump->isVisible());
        return IDOK;
    };
    dlg->Button("Jump")->click();
    EXPECT_EQ(dlg->TopLine(), dlg->Range().TopMax());
    ExpectSelected(0x1FFF, 15, 16);

    // Swap: the page is read again after a finished and after a cancelled
    // swap (which may have swapped some windows).
    for (int answer : {IDOK, IDCANCEL}) {
        const uint8_t value = answer == IDOK ? 0xEE : 0xDD;
        ASSERT_TRUE(tvbuf::WriteByte(buf, 0x1FF0, value));
        script["CSwapBufferDlg"] = [answer](QDialog*) { return answer; };
        dlg->Button("Swap")->click();
        EXPECT_EQ(dlg->HexCell(15, 1), Hex(value, 2));
    }

    // Fill: on OK back to the first page.
    std::string fillCaption;
    script["CEraseBufferDlg"] = [&](QDialog* tool) {
        fillCaption = static_cast<CEraseBufferDlg*>(tool)->ErrorCaption;
        return IDCANCEL;
    };
    dlg->Button("Fill Buffer")->click();
    EXPECT_EQ(fillCaption, "Model Error");
    EXPECT_EQ(dlg->TopLine(), dlg->Range().TopMax());
    script["CEraseBufferDlg"] = [](QDialog*) { return IDOK; };
    dlg->Button("Fill Buffer")->click();
    EXPECT_EQ(dlg->TopLine(), 0u);
    EXPECT_EQ(dlg->ScrollBar()->value(), 0);
    ExpectPage(0);
    EXPECT_EQ(asked, (std::vector<std::string>{"CFindBufferDlg", "CJumpBufferDlg", "CSwapBufferDlg", "CSwapBufferDlg",
                                               "CEraseBufferDlg", "CEraseBufferDlg"}));
}

}  // namespace
