// Single-line field of hexadecimal digits. Typed, pasted and dropped text is
// filtered alike: a to f become upper case, every other character is dropped.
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
    void dropEvent(QDropEvent* event) override;

private:
    // Inserts the hexadecimal digits of `text` that fit under the limit.
    void InsertFiltered(const QString& text);

    int limit_ = 32767;
};

using CHexEdit = CMyHexEdit;
