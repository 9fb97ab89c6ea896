// The buffer editor's tools: Fill, Find, Jump and Swap, offscreen, on small
// buffers owned by a recording host window.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control/buffer/storage/buffer_tools.h"
#include "control/dialogs/buffer_tool_dlgs.h"
#include "control/dialogs/hex_edit.h"
#include "control/dialogs/logic/find_text.h"
#include "control/buffer/base/messages.h"
#include "platform/desktop.h"
#include "platform/qt_binding.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/support/buffer_write_fault.h"

namespace {

// Drives the four dialogs the way a user would, by typing into fields, clicking buttons or calling
// their handlers, and then checks what they left behind. Each test in the BufferTools fixture
// starts from a fresh buffer of kSize bytes. Side effects land in three recorders: the host window
// takes messages meant for the buffer's owner, EditorWindow takes the addresses sent by Find and
// Jump, and the scripted desktop takes message boxes. The recorders keep collecting during a test,
// so a step that expects an exact list first clears what earlier steps left there.
constexpr uint64_t kWindows = 16;
constexpr uint64_t kSize = kWindows * tvbuf::kWindowSize;
// The three bytes differ from one another, so once a copy at 0x100 is found, a search from 0x101
// cannot match that same copy again.
const uint8_t kPattern[] = {0xC0, 0xFF, 0xEE};

// The editor as the Find and Jump dialogs see it: a window that records the
// addresses it is sent.
class EditorWindow {
public:
    // The callback captures this, so the object has to stay at one address for as long as its
    // window exists.
    EditorWindow() {
        hwnd_ = CreateMessageWindow([this](HWND, UINT msg, WPARAM wParam, LPARAM) -> LRESULT {
            // wParam is a pointer to the 64-bit address, not the address itself. The value is
            // copied while the message is handled, and a null pointer is ignored. A jump to
            // address 0 is still recorded, because the pointer to that zero is not null.
            if (msg == UM_JUMP_ADDRESS && wParam) jumps.push_back(*reinterpret_cast<const uint64_t*>(wParam));
            return 0;
        });
    }
    // The window goes before the members do, so a message sent while it is being destroyed still
    // finds jumps alive.
    ~EditorWindow() { DestroyWindow(hwnd_); }
    // A copy would destroy the same window a second time, and the callback would go on writing to
    // the first object's list.
    EditorWindow(const EditorWindow&) = delete;
    EditorWindow& operator=(const EditorWindow&) = delete;
    HWND hwnd() const { return hwnd_; }
    // Addresses in order of arrival, repeats included; it grows until a test clears it.
    std::vector<uint64_t> jumps;

private:
    HWND hwnd_ = nullptr;
};

// GoogleTest constructs the members before SetUp and destroys them after TearDown, so the desktop
// pointer installed in SetUp is withdrawn while the object still exists.
class BufferTools : public tvtest::OwnedBufferTest {
protected:
    void SetUp() override {
        platform::qt::BindThread();
        Make(kSize);
        platform::SetDesktop(&desktop);
    }
    // This also runs after a failed ASSERT. A modal hook may hold a reference to a local of its
    // test, so it must be gone before the next test opens a dialog modally.
    void TearDown() override {
        platform::SetDesktop(nullptr);
        platform::SetModalHook(nullptr);
        platform::qt::UnbindThread();
    }

    // The operation's messages went to the dialog, and the buffer's owner
    // window is the host's again.
    void ExpectOwnerGivenBack() {
        // The host's count covers everything since its last clear(), so a test that wants to leave
        // out its own preparation clears the host before opening the dialog.
        EXPECT_EQ(buf.OwnerWindow(), host.hwnd());
        EXPECT_EQ(host.count(), 0u);
    }
    // A QProgressBar whose minimum is 0 reads -1 until a value is set, so a pos of -1 means that
    // no progress was reported.
    void ExpectProgress(const QProgressBar* bar, int range, int pos) {
        EXPECT_EQ(bar->maximum(), range);
        EXPECT_EQ(bar->value(), pos);
    }
    // Compares the full list in order, so an unexpected extra box fails as well. The list is
    // emptied afterwards, and the next call sees just the boxes shown since this one.
    void ExpectBoxes(const std::vector<std::string>& texts, const std::string& caption) {
        std::vector<std::string> seen;
        for (const auto& box : desktop.boxes) {
            seen.push_back(box.text);
            EXPECT_EQ(box.caption, caption);
        }
        EXPECT_EQ(seen, texts);
        desktop.boxes.clear();
    }
    // Selecting first makes the typed text replace the old content. Real key events pass through
    // the field's own key handling, which a direct setText would bypass.
    static void TypeInto(QLineEdit* field, const char* text) {
        field->selectAll();
        QTest::keyClicks(field, QString::fromLatin1(text));
    }

    tvtest::ScriptedDesktop desktop;
    EditorWindow editor;
};

TEST(FindText, BytesAndDigits) {
    EXPECT_EQ(find_text::DigitsOfText("AB"), "4142");
    // A byte above 0x7F must give two digits; sign extension of a char would turn E9 into
    // FFFFFFE9.
    EXPECT_EQ(find_text::DigitsOfText("\xE9\x01"), "E901");
    EXPECT_EQ(find_text::DigitsOfText(""), "");
    const uint8_t at[] = {0x41, 0x40};
    EXPECT_EQ(find_text::TextOfBytes(at), "A@");
    const uint8_t high[] = {0xE9, 0xFF};
    EXPECT_EQ(find_text::TextOfBytes(high), "\xE9\xFF");
    const uint8_t zero[] = {0x41, 0x00, 0x42};
    // A zero byte is left out and does not end the text: 41 00 42 becomes "AB". Turning that text
    // back into digits would therefore give 4142, not the original bytes.
    EXPECT_EQ(find_text::TextOfBytes(zero), "AB");
}

TEST_F(BufferTools, ControlsAndTexts) {
    // Gathers the captions into a set, so a missing or an extra text fails, but neither the order
    // nor a repeated caption is noticed.
    auto texts = [](const QWidget& dlg) {
        std::set<std::string> out;
        for (auto* w : dlg.findChildren<QLabel*>()) out.insert(w->text().toStdString());
        for (auto* w : dlg.findChildren<QAbstractButton*>()) out.insert(w->text().toStdString());
        for (auto* w : dlg.findChildren<QGroupBox*>()) out.insert(w->title().toStdString());
        return out;
    };
    CEraseBufferDlg fill(&buf, kSize);
    CFindBufferDlg find(editor.hwnd());
    CJumpBufferDlg jump(editor.hwnd());
    CSwapBufferDlg swap(&buf);
    struct Case {
        const QDialog& dlg;
        const char* title;
        std::set<std::string> texts;
    } cases[] = {
        {fill, "Fill Buffer", {"Fill Data", "Random", "Start Offset", "End Offset", "OK", "Cancel"}},
        {find,
         "Find Data",
         {"ASCII", "HEX", "Address", "Direction", "Forward", "Backward", "Find", "Find Next", "Cancel"}},
        {jump, "Jump Buffer", {"Address(h)", "Jump", "Close"}},
        {swap, "Swap Data", {"Swap Mode", "Swap byte in 16bit block.", "Swap word in 32bit block.",
                             "Swap double word in 64bit block.", "Swap nibbles in 8bit block.", "OK", "Cancel"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.dlg.windowTitle().toStdString(), c.title);
        EXPECT_EQ(texts(c.dlg), c.texts);
    }
    const char* modes[] = {"Swap byte in 16bit block.", "Swap word in 32bit block.",
                           "Swap double word in 64bit block.", "Swap nibbles in 8bit block."};
    // The set comparison above cannot tell which button has which index. This loop ties them
    // together, and the swap tests below rely on that numbering.
    for (int mode = 0; mode < 4; ++mode) EXPECT_EQ(swap.ModeButton(mode)->text().toStdString(), modes[mode]);
}

TEST_F(BufferTools, ModalRunsUnderTheClassNames) {
    std::vector<std::string> names;
    // The hook's result becomes the result of DoModal, so the four dialogs return without waiting
    // for input.
    platform::SetModalHook([&names](const std::string& name) -> std::optional<int> {
        names.push_back(name);
        return IDOK;
    });
    CEraseBufferDlg fill(&buf, kSize);
    CFindBufferDlg find(editor.hwnd());
    CJumpBufferDlg jump(editor.hwnd());
    CSwapBufferDlg swap(&buf);
    // A braced list is evaluated from left to right, which fixes the order of the names compared
    // below.
    for (int result : {fill.DoModal(), find.DoModal(), jump.DoModal(), swap.DoModal()}) EXPECT_EQ(result, IDOK);
    EXPECT_EQ(names,
              (std::vector<std::string>{"CEraseBufferDlg", "CFindBufferDlg", "CJumpBufferDlg", "CSwapBufferDlg"}));
}

// The whole-buffer fill, the range fill, a one-byte range and the refusals.
TEST_F(BufferTools, FillWholeRangeOneByteAndRefusals) {
    struct Case {
        const char* name;
        uint64_t start, end;
        bool ok;
        // A fill of the whole buffer ends at 15 of 15, a partial one that touches each of the 16
        // windows at 16 of 16. A one-byte fill leaves the bar just as a refusal does, so the bar
        // alone cannot tell them apart.
        int range, pos;  // the progress bar afterwards; pos -1: never set
    } cases[] = {
        {"whole buffer", 0, kSize - 1, true, int(kWindows - 1), int(kWindows - 1)},
        {"range", 0x10, kSize - 2, true, int(kWindows), int(kWindows)},
        {"one byte", 0x20, 0x20, true, 1, -1},
        {"end beyond the buffer", 0, kSize, false, 1, -1},
        {"start after end", 0x30, 0x20, false, 1, -1},
        {"one byte beyond the buffer", kSize, kSize, false, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to zeros for each case, since 0x5A bytes from the previous one would spoil the
        // search and the count below.
        ASSERT_TRUE(buf.FillData(0, kSize, 0));
        host.clear();
        CEraseBufferDlg dlg(&buf, kSize);
        // The refusal branch expects this caption, which shows that the box takes it from the
        // dialog's member.
        dlg.ErrorCaption = "Model Error";
        dlg.show();
        dlg.FillField()->SetValue8(0x5A);
        dlg.StartField()->SetValue64(c.start);
        // The end offset is inclusive: 0x20 to 0x20 fills one byte, and kSize is already one too
        // far.
        dlg.EndField()->SetValue64(c.end);
        dlg.OnOK();

        ExpectOwnerGivenBack();
        ExpectProgress(dlg.ProgressBar(), c.range, c.pos);
        const std::vector<uint8_t> bytes = Get(0, kSize);
        if (c.ok) {
            EXPECT_EQ(dlg.result(), QDialog::Accepted);
            EXPECT_FALSE(dlg.isVisible());
            ExpectBoxes({}, "");
            // The first 0x5A gives the start and the number of them the length. For 0x10 to kSize
            // - 2 that is kSize - 17 bytes.
            auto first = std::find(bytes.begin(), bytes.end(), 0x5A);
            EXPECT_EQ(static_cast<uint64_t>(first - bytes.begin()), c.start);
            EXPECT_EQ(static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), 0x5A)), c.end - c.start + 1);
        } else {
            // A refused range leaves the dialog open for correction and the buffer untouched; the
            // range is not cut down to fit.
            EXPECT_TRUE(dlg.isVisible());
            ExpectBoxes({"Fill buffer error."}, "Model Error");
            EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<long>(kSize));
        }
    }
}

TEST_F(BufferTools, FillOpeningAndRandom) {
    CEraseBufferDlg dlg(&buf, kSize);
    dlg.show();
    EXPECT_EQ(dlg.FillField()->text(), "FF");
    EXPECT_EQ(dlg.StartField()->text(), "0000000000");
    // The last offset, kSize - 1, in ten digits: 16 windows of 0x10000 bytes end at 0xFFFFF.
    EXPECT_EQ(dlg.EndField()->text(), "00000FFFFF");

    // Three clicks in all: the first disables the fields, the second enables them again, and the
    // third leaves Random ticked for OnOK.
    dlg.RandomBox()->click();
    for (QWidget* field : {static_cast<QWidget*>(dlg.FillField()), static_cast<QWidget*>(dlg.StartField()),
                           static_cast<QWidget*>(dlg.EndField())})
        EXPECT_FALSE(field->isEnabled());
    dlg.RandomBox()->click();
    EXPECT_TRUE(dlg.EndField()->isEnabled());
    dlg.RandomBox()->click();

    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    ExpectOwnerGivenBack();
    ExpectProgress(dlg.ProgressBar(), int(kWindows - 1), int(kWindows - 1));
    const std::vector<uint8_t> bytes = Get(0, kSize);
    // Evenly spread random bytes would hold about kSize / 256 = 4096 zeros. The limit, kSize / 16,
    // is exactly one window, so a single window left at zero already fails.
    EXPECT_LT(std::count(bytes.begin(), bytes.end(), 0), static_cast<long>(kSize / 16));
}

TEST_F(BufferTools, FindFieldsKeptInStep) {
    CFindBufferDlg dlg(editor.hwnd());
    dlg.SetBuffer(&buf, 0);
    dlg.show();
    QTest::keyClicks(dlg.TextField(), QStringLiteral("AB"));
    EXPECT_EQ(dlg.PatternField()->text(), "4142");
    QTest::keyClick(dlg.TextField(), Qt::Key_Backspace);
    EXPECT_EQ(dlg.PatternField()->text(), "41");

    // An odd last digit counts as the high half of a byte: 414 is read as 41 40, which is "A@".
    TypeInto(dlg.PatternField(), "414");
    EXPECT_EQ(dlg.TextField()->text(), "A@");

    dlg.TextField()->clear();
    // The event carries U+00E9 as its text. The pattern must receive the single Latin-1 byte E9,
    // not the two bytes C3 A9 of UTF-8.
    QKeyEvent eacute(QEvent::KeyPress, Qt::Key_Eacute, Qt::NoModifier, QString(QChar(0xE9)));
    QCoreApplication::sendEvent(dlg.TextField(), &eacute);
    EXPECT_EQ(dlg.PatternField()->text(), "E9");
    TypeInto(dlg.PatternField(), "E9FF");
    EXPECT_EQ(dlg.TextField()->text(), QString::fromLatin1("\xE9\xFF"));

    // Enter in either field neither searches nor closes.
    QTest::keyClick(dlg.TextField(), Qt::Key_Return);
    QTest::keyClick(dlg.PatternField(), Qt::Key_Return);
    // The pattern holds E9FF at this point, so a search would have given itself away by a box or a
    // jump.
    EXPECT_TRUE(dlg.isVisible());
    ExpectBoxes({}, "");
    EXPECT_TRUE(editor.jumps.empty());
}

// Find Next forwards twice, then backwards; a pattern that is not there.
TEST_F(BufferTools, FindNextForwardAndBackward) {
    for (uint64_t at : {0x100, 0x200}) ASSERT_TRUE(buf.WriteData(at, kPattern, sizeof kPattern));
    CFindBufferDlg dlg(editor.hwnd());
    dlg.InformationCaption = "Model Information";
    dlg.SetBuffer(&buf, 0);
    dlg.show();
    TypeInto(dlg.PatternField(), "C0FFEE");

    // A forward match moves the next start to one past it, a backward match to one before it, and
    // a miss leaves it alone. The third step starts at 0x201: the copy at 0x200 reaches up to
    // 0x202, beyond that start, so the match is the one at 0x100.
    struct Step {
        bool forward;
        uint64_t found;  // kNotFound: the box
        uint64_t nextStart;
    } steps[] = {
        {true, 0x100, 0x101},
        {true, 0x200, 0x201},
        {false, 0x100, 0xFF},
        {false, tvbuf::kNotFound, 0xFF},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.found);
        editor.jumps.clear();
        (s.forward ? dlg.ForwardButton() : dlg.BackwardButton())->setChecked(true);
        dlg.OnFindNext();
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.SearchStart(), s.nextStart);
        ExpectOwnerGivenBack();
        if (s.found == tvbuf::kNotFound) {
            ExpectBoxes({"Search pattern not found."}, "Model Information");
            EXPECT_TRUE(editor.jumps.empty());
        } else {
            ExpectBoxes({}, "");
            EXPECT_EQ(editor.jumps, std::vector<uint64_t>{s.found});
            EXPECT_EQ(dlg.AddressField()->GetValue64(), s.found);
        }
    }
    // The backward searches' zero ranges left the range of the forward ones.
    ExpectProgress(dlg.ProgressBar(), int(kWindows), 1);
}

// Find closes whether or not it found; the texts and the next start stay for
// the next opening, which checks "Forward" again.
TEST_F(BufferTools, FindClosesAndRemembers) {
    ASSERT_TRUE(buf.WriteData(0x300, kPattern, sizeof kPattern));
    CFindBufferDlg dlg(editor.hwnd());
    dlg.SetBuffer(&buf, 0x10);
    dlg.show();
    EXPECT_EQ(dlg.AddressField()->text(), "0000000010");
    TypeInto(dlg.PatternField(), "C0FFEE");
    dlg.BackwardButton()->setChecked(true);
    // The only copy is at 0x300, so the backward search misses, yet the dialog still ends with
    // Accepted.
    dlg.OnFind();  // nothing below 0x10
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    ExpectBoxes({"Search pattern not found."}, "Tarvel-K Information");

    // Gives the same start again for the second opening; the pattern is not typed again, so it
    // must have survived the closing.
    dlg.SetBuffer(&buf, 0x10);
    dlg.show();
    EXPECT_TRUE(dlg.ForwardButton()->isChecked());
    EXPECT_EQ(dlg.PatternField()->text(), "C0FFEE");
    EXPECT_EQ(dlg.TextField()->text(), QString::fromLatin1("\xC0\xFF\xEE"));
    dlg.OnFind();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(editor.jumps, std::vector<uint64_t>{0x300});
    EXPECT_EQ(dlg.SearchStart(), 0x301u);
    ExpectProgress(dlg.ProgressBar(), int(kWindows), -1);  // no step byte between 0x10 and the match
    ExpectOwnerGivenBack();

    // An empty pattern does nothing.
    dlg.show();
    dlg.PatternField()->clear();
    // Unlike a search that finds nothing, an empty pattern shows no box and leaves the dialog
    // open.
    dlg.OnFind();
    EXPECT_TRUE(dlg.isVisible());
    ExpectBoxes({}, "");
}

TEST_F(BufferTools, EnterInTheAddressFieldMovesTheEditor) {
    for (uint64_t at : {0x100, 0x300}) ASSERT_TRUE(buf.WriteData(at, kPattern, sizeof kPattern));
    CFindBufferDlg dlg(editor.hwnd());
    dlg.SetBuffer(&buf, 0);
    dlg.show();
    TypeInto(dlg.PatternField(), "C0FFEE");

    TypeInto(dlg.AddressField(), "300");
    // Typing alone neither moves the editor nor changes the search start; both wait for Enter.
    EXPECT_TRUE(editor.jumps.empty());
    EXPECT_EQ(dlg.SearchStart(), 0u);
    QTest::keyClick(dlg.AddressField(), Qt::Key_Return);
    EXPECT_EQ(editor.jumps, std::vector<uint64_t>{0x300});
    // The start is the typed address itself, not one past it, so a match beginning right there
    // still counts. Find Next below therefore reports 0x300 a second time.
    EXPECT_EQ(dlg.SearchStart(), 0x300u);
    EXPECT_TRUE(dlg.isVisible());
    ExpectBoxes({}, "");

    dlg.OnFindNext();
    EXPECT_EQ(editor.jumps, (std::vector<uint64_t>{0x300, 0x300}));
}

// Cancel, clicked while the search pumps the thread's events, stops it
// before it reaches the match in the last window.
TEST_F(BufferTools, CancelStopsASearch) {
    ASSERT_TRUE(buf.WriteData(kSize - 100, kPattern, sizeof kPattern));
    CFindBufferDlg dlg(editor.hwnd());
    dlg.SetBuffer(&buf, 0);
    dlg.show();
    TypeInto(dlg.PatternField(), "C0FFEE");
    // An undisturbed search first proves that the match can be reached; otherwise "not found"
    // after Cancel would prove nothing.
    dlg.OnFindNext();
    ASSERT_EQ(editor.jumps, std::vector<uint64_t>{kSize - 100});

    editor.jumps.clear();
    // The first search moved the start past the match, so it has to go back to 0 or the second
    // would miss even without Cancel.
    dlg.SetBuffer(&buf, 0);
    dlg.show();
    // No event loop runs here, so the click can arrive only when the search itself pumps events.
    // It must be queued before OnFind, which does not return until the search is over.
    QTimer::singleShot(0, &dlg, [&dlg] { dlg.CancelButton()->click(); });
    dlg.OnFind();
    EXPECT_EQ(dlg.RunFlagValue(), 0);
    EXPECT_TRUE(editor.jumps.empty());
    // A cancelled search shows the same box as one that found nothing, and the dialog closes just
    // the same.
    ExpectBoxes({"Search pattern not found."}, "Tarvel-K Information");
    EXPECT_FALSE(dlg.isVisible());
    ExpectOwnerGivenBack();
}

TEST_F(BufferTools, JumpSendsAndStaysOpen) {
    CJumpBufferDlg dlg(editor.hwnd());
    dlg.show();
    EXPECT_EQ(dlg.AddressField()->text(), "0000000000");
    dlg.JumpButton()->click();
    // Ten digits need 40 bits, so an address cut to 32 bits would show up in the list.
    TypeInto(dlg.AddressField(), "123456789A");
    dlg.JumpButton()->click();
    TypeInto(dlg.AddressField(), "FF");
    QTest::keyClick(dlg.AddressField(), Qt::Key_Return);  // Jump is the default button
    EXPECT_EQ(editor.jumps, (std::vector<uint64_t>{0, 0x123456789A, 0xFF}));
    EXPECT_TRUE(dlg.isVisible());
    dlg.CloseButton()->click();
    EXPECT_FALSE(dlg.isVisible());
    // Close ends the dialog with Accepted, not Rejected.
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST_F(BufferTools, SwapModes) {
    // The eight bytes all differ and so do the two halves of each, so every mode gives a result of
    // its own.
    const uint8_t in[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    struct Case {
        int mode;
        // Modes 0 to 2 exchange the two halves of a 2, 4 or 8-byte block and keep the byte order
        // inside each half: in mode 1, 01 23 45 67 becomes 45 67 01 23. Mode 3 works within a
        // byte, 23 to 32.
        std::vector<uint8_t> out;
    } cases[] = {
        {0, {0x23, 0x01, 0x67, 0x45, 0xAB, 0x89, 0xEF, 0xCD}},
        {1, {0x45, 0x67, 0x01, 0x23, 0xCD, 0xEF, 0x89, 0xAB}},
        {2, {0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}},
        {3, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The copy in the last eight bytes shows that the swap runs to the very end. Its offset is
        // a multiple of 8, so it lines up with the blocks of each mode.
        for (uint64_t at : {uint64_t{0}, kSize - 8}) ASSERT_TRUE(buf.WriteData(at, in, sizeof in));
        host.clear();
        CSwapBufferDlg dlg(&buf);
        // Mode() stays at -1 until OnOK stores the choice, although button 0 is already checked
        // when the dialog opens.
        EXPECT_EQ(dlg.Mode(), -1);
        dlg.show();
        EXPECT_TRUE(dlg.ModeButton(0)->isChecked());
        dlg.ModeButton(c.mode)->setChecked(true);
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.Mode(), c.mode);
        EXPECT_EQ(Get(0, 8), c.out);
        EXPECT_EQ(Get(kSize - 8, 8), c.out);
        ExpectProgress(dlg.ProgressBar(), int(kWindows), int(kWindows));
        ExpectOwnerGivenBack();
    }
}

// Run modally: a finished swap ends with IDOK, one stopped by Cancel with
// IDCANCEL and leaves the windows not yet reached as they were.
TEST_F(BufferTools, SwapResultThroughTheModalRun) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "finished");
        ASSERT_TRUE(buf.FillData(0, kSize, 0x12));
        CSwapBufferDlg dlg(&buf);
        // Queued before DoModal, so it fires inside the modal run, when the dialog can take
        // clicks.
        QTimer::singleShot(0, &dlg, [&dlg, cancel] {
            dlg.ModeButton(3)->setChecked(true);
            // The Cancel click must be queued before OK is clicked, because that click returns
            // only after the swap has ended. The swap's own event pumping then delivers it.
            if (cancel) QTimer::singleShot(0, &dlg, [&dlg] { dlg.CancelButton()->click(); });
            dlg.OkButton()->click();
        });
        EXPECT_EQ(dlg.DoModal(), cancel ? IDCANCEL : IDOK);
        EXPECT_EQ(dlg.RunFlagValue(), cancel ? 0 : 1);
        // The first byte is swapped in both runs, 12 to 21, so the cancelled swap had begun its
        // work; the last byte tells the two apart.
        EXPECT_EQ(Get(0, 1)[0], 0x21);
        EXPECT_EQ(Get(kSize - 1, 1)[0], cancel ? 0x12 : 0x21);
        ExpectOwnerGivenBack();
    }
}

// Fill and Swap whose writes fail part way: the dialog does not end with
// OK, the operation's one line reaches the buffer's owner, the buffer holds
// the new bytes below the offset and its former bytes from there on.
TEST_F(BufferTools, AFailedWriteIsNoSuccess) {
    // Writes the known starting bytes. A failed ASSERT in here leaves just this lambda, not the
    // test.
    auto former = [this] {
        const auto bytes = tvtest::FormerBytes(kSize);
        ASSERT_TRUE(buf.WriteData(0, bytes.data(), bytes.size()));
    };
    // Returns a callable that runs later, so start and end are captured by value; references to
    // them would dangle by then.
    auto fillDialog = [this](uint64_t start, uint64_t end) {
        return [this, start, end] {
            CEraseBufferDlg dlg(&buf, kSize);
            dlg.show();
            dlg.FillField()->SetValue8(0x5A);
            dlg.StartField()->SetValue64(start);
            dlg.EndField()->SetValue64(end);
            dlg.OnOK();
            // The error box is dropped here, since this test looks at the messages sent to the
            // host.
            desktop.boxes.clear();
            return dlg.result() == QDialog::Accepted ? 1 : 0;
        };
    };
    auto swapDialog = [this] {
        CSwapBufferDlg dlg(&buf);
        dlg.show();
        dlg.ModeButton(0)->setChecked(true);
        dlg.OnOK();
        return dlg.result() == QDialog::Accepted ? 1 : 0;
    };
    // Builds the expected result of mode 0 by exchanging neighbours in a fresh copy of the
    // starting bytes, so FormerBytes must return the same bytes on every call.
    auto swapped = [] {
        std::vector<uint8_t> bytes = tvtest::FormerBytes(kSize);
        for (uint64_t i = 0; i + 1 < kSize; i += 2) std::swap(bytes[i], bytes[i + 1]);
        return bytes;
    };
    // The dialog takes an inclusive end, the row an exclusive one, hence kSize - 2 beside kSize -
    // 1. The Swap row passes swapped, because one fill value cannot describe its new bytes.
    const std::vector<tvtest::FillCaller> callers = {
        {"Fill, whole buffer", former, fillDialog(0, kSize - 1), 0, kSize, 0x5A},
        {"Fill, range", former, fillDialog(0x10, kSize - 2), 0x10, kSize - 1, 0x5A},
        {"Swap", former, swapDialog, 0, kSize, 0, {}, {}, false, nullptr, swapped, false, "Buffer swap"},
    };
    tvtest::ExpectFailedFills(host, buf, callers);
}

}  // namespace
