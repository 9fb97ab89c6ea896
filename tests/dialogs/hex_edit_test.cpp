#include <gtest/gtest.h>

#include <QApplication>
#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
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
