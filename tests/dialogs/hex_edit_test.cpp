#include <gtest/gtest.h>

#include <QApplication>
#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QTest>

#include <array>
#include <string>
#include <vector>

#include "control/dialogs/hex_edit.h"

namespace {

// What the operator does to a field of a given limit, and what it shows.
TEST(HexEdit, TypedAndPastedTextIsFiltered) {
    struct Case {
        const char* name;
        int limit;
        QString typed;
        int backspaces;
        QString clipboard;  // pasted after typing when not empty
        QString shown;
    } cases[] = {
        {"hex digits pass", 10, "09AF", 0, "", "09AF"},
        {"lower case shows upper", 10, "b", 0, "", "B"},
        {"g, blank and minus change nothing", 10, "1g -2", 0, "", "12"},
        {"backspace still deletes", 10, "ABC", 1, "", "AB"},
        {"typing stops at the limit", 2, "12345", 0, "", "12"},
        {"room freed by backspace", 2, "123", 1, "", "1"},
        {"paste is filtered", 10, "", 0, "de:ad be-ef", "DEADBEEF"},
        {"paste filtered before the limit", 4, "", 0, "12 34 56", "1234"},
        {"paste after typed text", 10, "0", 0, "x1f\n", "01F"},
        {"paste of nothing hexadecimal", 10, "7", 0, "zz\xC3\xA4", "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMyHexEdit edit;
        edit.SetLimitText(c.limit);
        QTest::keyClicks(&edit, c.typed);
        for (int i = 0; i < c.backspaces; ++i) QTest::keyClick(&edit, Qt::Key_Backspace);
        if (!c.clipboard.isEmpty()) {
            QApplication::clipboard()->setText(c.clipboard);
            QTest::keySequence(&edit, QKeySequence::Paste);
        }
        EXPECT_EQ(edit.text(), c.shown);
    }
}

// Triggers the paste entry of the field's context menu.
bool PasteFromContextMenu(CMyHexEdit& edit) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(1, 1), edit.mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(&edit, &event);
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->isVisible())
            if (auto* paste = menu->findChild<QAction*>(QStringLiteral("edit-paste"))) {
                paste->trigger();
                menu->close();
                return true;
            }
    return false;
}

// Input over a selection: hexadecimal digits replace it, anything else leaves
// the field exactly as it was, whichever way it comes in.
TEST(HexEdit, InputOverASelection) {
    enum class Way { Type, Paste, MenuPaste, Drop, InputMethod };
    struct Case {
        const char* name;
        Way way;
        QString input;
        QString shown;
        const char* selected;  // not checked when null
    } cases[] = {
        {"typed g", Way::Type, "g", "12AB", "AB"},
        {"typed blank", Way::Type, " ", "12AB", "AB"},
        {"typed minus", Way::Type, "-", "12AB", "AB"},
        {"typed digit replaces", Way::Type, "c", "12C", ""},
        {"paste of no digit", Way::Paste, "x :-", "12AB", "AB"},
        {"paste of digits replaces", Way::Paste, "x3-y", "123", ""},
        {"menu paste of no digit", Way::MenuPaste, "zz", "12AB", "AB"},
        {"drop of no digit", Way::Drop, "g- ", "12AB", "AB"},
        {"drop of digits inserts", Way::Drop, "-4-", "412AB", nullptr},
        {"input method g", Way::InputMethod, "g", "12AB", "AB"},
        {"input method digit replaces", Way::InputMethod, "d", "12D", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMyHexEdit edit;
        edit.SetLimitText(10);
        edit.show();
        edit.setText("12AB");
        edit.setSelection(2, 2);
        switch (c.way) {
            case Way::Type: QTest::keyClicks(&edit, c.input); break;
            case Way::Paste:
                QApplication::clipboard()->setText(c.input);
                QTest::keySequence(&edit, QKeySequence::Paste);
                break;
            case Way::MenuPaste:
                QApplication::clipboard()->setText(c.input);
                ASSERT_TRUE(PasteFromContextMenu(edit));
                break;
            case Way::Drop: {
                QMimeData data;
                data.setText(c.input);
                const QPoint at(0, edit.height() / 2);
                QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(&edit, &enter);
                QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(&edit, &move);
                QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(&edit, &drop);
                break;
            }
            case Way::InputMethod: {
                QInputMethodEvent event;
                event.setCommitString(c.input);
                QApplication::sendEvent(&edit, &event);
                break;
            }
        }
        EXPECT_EQ(edit.text(), c.shown);
        if (c.selected) {
            EXPECT_EQ(edit.selectedText(), c.selected);
        }
    }
}

TEST(HexEdit, ConversionsUseTheFieldText) {
    CMyHexEdit edit;
    edit.SetLimitText(10);
    edit.SetValue64(0x2A5);
    EXPECT_EQ(edit.text(), "00000002A5");
    EXPECT_EQ(edit.GetValue64(), 0x2A5u);
    edit.SetValue64(0x123456789AB);  // eleven digits in a field of ten
    EXPECT_EQ(edit.text(), "123456789AB");
    EXPECT_EQ(edit.GetValue64(), 0x123456789ABu);
    edit.end(false);
    QTest::keyClicks(&edit, "1");  // full: nothing more is entered
    EXPECT_EQ(edit.text(), "123456789AB");
    edit.selectAll();
    QTest::keyClicks(&edit, "f");  // typing over a selection replaces it
    EXPECT_EQ(edit.text(), "F");

    edit.clear();
    EXPECT_EQ(edit.GetValue64(), 0u);
    QTest::keyClicks(&edit, "abc");  // odd length reads as ABC0
    std::array<uint8_t, 5> bytes{};
    EXPECT_EQ(edit.GetBytes(bytes), 2);
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(bytes[1], 0xC0);

    edit.SetValue8(0x0A);
    EXPECT_EQ(edit.text(), "0A");
    edit.setText("7");
    EXPECT_EQ(edit.GetValue8(), 0x07);
}

TEST(HexEdit, ContextMenuPasteIsFiltered) {
    CMyHexEdit edit;
    edit.SetLimitText(4);
    edit.show();
    QApplication::clipboard()->setText("0x12:34");
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(1, 1), edit.mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(&edit, &event);
    QAction* paste = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(w); menu && menu->isVisible())
            paste = menu->findChild<QAction*>(QStringLiteral("edit-paste"));
    ASSERT_TRUE(paste);
    paste->trigger();
    EXPECT_EQ(edit.text(), "0123");
}

}  // namespace
