// Single-line field of hexadecimal digits. Typed, pasted, dropped and
// composed text is filtered alike: a to f become upper case, every other
// character is dropped; input without a digit left changes nothing (not even
// a selection it would have replaced).
// The text limit bounds what the operator enters; text set by the program is
// shown whole (QLineEdit's maxLength stays unlimited for that reason).
#pragma once

#include <QLineEdit>
#include <cstdint>
#include <span>

class CMyHexEdit : public QLineEdit {
public:
    explicit CMyHexEdit(QWidget* parent = nullptr);

    // Most characters the operator can enter.
    void SetLimitText(int limit);
    int GetLimitText() const { return limit_; }

    // The text read as a hexadecimal number.
    uint64_t GetValue64() const;
    // Shown zero-padded to the text limit.
    void SetValue64(uint64_t value);
    uint8_t GetValue8() const;
    void SetValue8(uint8_t value);
    // Two digits a byte (an odd text is read with a trailing 0); writes at
    // most out.size() bytes and returns the number written.
    int GetBytes(std::span<uint8_t> out) const;

public:
    // Pastes the clipboard's text, filtered before the text limit applies.
    void PasteFiltered();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    // The hexadecimal digits of `text` that fit under the limit when
    // `replaced` characters of the field make way for them.
    QString Insertable(const QString& text, qsizetype replaced) const;
    // Inserts them in place of the selection; with nothing to insert the
    // field and its selection stay as they are. False when nothing went in.
    bool InsertFiltered(const QString& text);
    // What a drop of `event` would insert.
    QString DropDigits(const QDropEvent& event) const;

    int limit_ = 32767;
};

using CHexEdit = CMyHexEdit;
