/*
 * Keeps a line edit to hexadecimal digits and bounds what the operator can enter. Keys, paste, the
 * menu, the middle button, drops and composed text go through Insertable, which filters first and
 * then cuts to the room left under limit_. The validator repeats the filter on the text itself but
 * knows nothing of the limit, so text set by the program is not cut. The handlers replace or
 * refuse the line edit's own handling wherever that would bypass limit_.
 */
#include "control/dialogs/hex_edit.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QValidator>
#include <algorithm>

#include "control/dialogs/logic/hex_text.h"

namespace {

// Applies the filter to whatever reaches the text, whatever its way in.
class HexValidator final : public QValidator {
public:
    using QValidator::QValidator;
    // Rewrites the input in place and accepts the result, so the field drops wrong characters
    // instead of refusing the whole change.
    State validate(QString& input, int& pos) const override {
        QString filtered = QString::fromStdString(hex_text::Filter(input.toStdString()));
        if (filtered != input) {
            // The cursor moves back by the characters dropped before it: "1G2" with the cursor at
            // 2 becomes "12" with the cursor at 1.
            pos = static_cast<int>(hex_text::Filter(input.left(pos).toStdString()).size());
            input = filtered;
        }
        return Acceptable;
    }
};

}  // namespace

// The field is the validator's parent and deletes it.
CMyHexEdit::CMyHexEdit(QWidget* parent) : QLineEdit(parent) { setValidator(new HexValidator(this)); }

// Zero or a negative limit brings back the default of 32767.
void CMyHexEdit::SetLimitText(int limit) { limit_ = limit > 0 ? limit : 32767; }

uint64_t CMyHexEdit::GetValue64() const { return hex_text::ToValue64(text().toStdString()); }

void CMyHexEdit::SetValue64(uint64_t value) {
    setText(QString::fromStdString(hex_text::FromValue64(value, limit_)));
}

uint8_t CMyHexEdit::GetValue8() const { return hex_text::ToValue8(text().toStdString()); }

void CMyHexEdit::SetValue8(uint8_t value) { setText(QString::fromStdString(hex_text::FromValue8(value))); }

int CMyHexEdit::GetBytes(std::span<uint8_t> out) const { return hex_text::ToBytes(text().toStdString(), out); }

QString CMyHexEdit::Insertable(const QString& text, qsizetype replaced) const {
    // With a limit of 8, six characters in the field and two of them selected, the room is 8 - (6
    // - 2) = 4. Text set by the program can exceed the limit; the room is then negative and
    // nothing goes in until enough is deleted.
    const qsizetype room = limit_ - (this->text().size() - replaced);
    if (isReadOnly() || room <= 0) return {};
    // Filtering comes before cutting, so separators use up no room: "12 34 56" with room for 4
    // gives "1234".
    return QString::fromStdString(hex_text::Filter(text.toStdString())).left(room);
}

bool CMyHexEdit::InsertFiltered(const QString& text) {
    const QString digits = Insertable(text, selectedText().size());
    // insert() of nothing would still delete the selection.
    if (digits.isEmpty()) return false;
    insert(digits);
    return true;
}

void CMyHexEdit::PasteFiltered() { InsertFiltered(QGuiApplication::clipboard()->text()); }

void CMyHexEdit::keyPressEvent(QKeyEvent* event) {
    // Tested before the typed text: Ctrl+V carries no printable text and would reach the line
    // edit's own paste, which ignores limit_.
    if (event->matches(QKeySequence::Paste)) {
        PasteFiltered();
        event->accept();
        return;
    }
    // Printable characters are ours; control keys (backspace, shortcuts) are
    // the line edit's.
    const QString typed = event->text();
    // The empty test is needed because all_of is true for an empty range, and keys such as the
    // arrows carry no text. A printable key is used up here even when the filter drops it.
    if (!typed.isEmpty() && std::all_of(typed.begin(), typed.end(), [](QChar c) { return c.isPrint(); })) {
        InsertFiltered(typed);
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

// The line edit's menu, with a paste that goes through the filter and limit.
void CMyHexEdit::contextMenuEvent(QContextMenuEvent* event) {
    auto* menu = new QMenu(this);
    // popup() returns at once, so the menu lives on the heap and deletes itself when closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const bool editable = !isReadOnly();
    auto add = [&](const char* name, const QString& text, QKeySequence::StandardKey key, bool enabled, auto slot) {
        QAction* action = menu->addAction(text, this, slot);
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcut(key);
        action->setEnabled(enabled);
    };
    add("edit-undo", QStringLiteral("&Undo"), QKeySequence::Undo, editable && isUndoAvailable(), &QLineEdit::undo);
    add("edit-redo", QStringLiteral("&Redo"), QKeySequence::Redo, editable && isRedoAvailable(), &QLineEdit::redo);
    menu->addSeparator();
    add("edit-cut", QStringLiteral("Cu&t"), QKeySequence::Cut, editable && hasSelectedText(), &QLineEdit::cut);
    add("edit-copy", QStringLiteral("&Copy"), QKeySequence::Copy, hasSelectedText(), &QLineEdit::copy);
    add("edit-paste", QStringLiteral("&Paste"), QKeySequence::Paste,
        editable && !QGuiApplication::clipboard()->text().isEmpty(), &CMyHexEdit::PasteFiltered);
    add("edit-delete", QStringLiteral("Delete"), QKeySequence::Delete, editable && hasSelectedText(), &QLineEdit::del);
    menu->addSeparator();
    add("select-all", QStringLiteral("Select All"), QKeySequence::SelectAll, !text().isEmpty(), &QLineEdit::selectAll);
    menu->popup(event->globalPos());
    event->accept();
}

void CMyHexEdit::mouseReleaseEvent(QMouseEvent* event) {
    // The X11 selection paste with the middle button.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (event->button() == Qt::MiddleButton && clipboard->supportsSelection()) {
        const QString digits = Insertable(clipboard->text(QClipboard::Selection), 0);
        if (!digits.isEmpty()) {
            // insert() would replace the selection, but the room was worked out with nothing
            // replaced, so the selection is dropped first and its text stays.
            deselect();
            insert(digits);
        }
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

// A drop inserts at the drop point; only a move inside the field frees the
// room of the moved text.
QString CMyHexEdit::DropDigits(const QDropEvent& event) const {
    // Reads mimeData() without a test; the callers make sure first that it is there and has text.
    const bool moveWithin = event.source() == this && event.dropAction() == Qt::MoveAction;
    return Insertable(event.mimeData()->text(), moveWithin ? selectedText().size() : 0);
}

// Text that would insert nothing is refused while it is dragged over the
// field, so the cursor and the selection stay where they are.
void CMyHexEdit::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData() && event->mimeData()->hasText() && DropDigits(*event).isEmpty()) event->ignore();
    else QLineEdit::dragEnterEvent(event);
}

// Decided again on each move, because the drop action, and with it the room, can change during the
// drag.
void CMyHexEdit::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData() && event->mimeData()->hasText() && DropDigits(*event).isEmpty()) event->ignore();
    else QLineEdit::dragMoveEvent(event);
}

void CMyHexEdit::dropEvent(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    if (!data || !data->hasText()) {
        QLineEdit::dropEvent(event);
        return;
    }
    const QString digits = DropDigits(*event);
    if (digits.isEmpty()) {
        event->ignore();
        return;
    }
    // The line edit takes the text from the event, so it is handed a copy of the event that
    // carries only the filtered digits.
    QMimeData filtered;
    filtered.setText(digits);
    QDropEvent copy(event->position(), event->possibleActions(), &filtered, event->buttons(), event->modifiers(),
                    event->type());
    // The copy starts with an action of its own; the real one has to be carried over for a move
    // within the field to work as a move.
    copy.setDropAction(event->dropAction());
    QLineEdit::dropEvent(&copy);
    // The line edit answered on the copy only, so its answer is passed on to the real event.
    if (copy.isAccepted()) event->acceptProposedAction();
    else event->ignore();
}

// Composed text goes in like typed text; the field shows no composition.
void CMyHexEdit::inputMethodEvent(QInputMethodEvent* event) {
    // An event that only updates the composition has an empty commit string, which inserts nothing
    // and keeps the selection.
    InsertFiltered(event->commitString());
    event->accept();
}
