// The Buffer Editor: 256 bytes of the buffer at a time, as 16 lines of 16
// bytes in hexadecimal and as text; typed digits and characters go straight
// into the buffer. Opens the fill, find, swap and jump tools.
#pragma once

#include <QDialog>
#include <QTimer>
#include <cstdint>
#include <string>

#include "control/buffer/storage/buffer_page.h"
#include "control/dialogs/buffer_tool_dlgs.h"
#include "control/dialogs/logic/editor_rules.h"
#include "platform/message.h"

class CMemoryMapFile;
class CMyHexEdit;
class QLabel;
class QPushButton;
class QScrollBar;
class QTableWidget;

class CViewBufferDlg : public QDialog {
public:
    CViewBufferDlg(CMemoryMapFile* buffer, uint64_t size, QWidget* parent = nullptr);
    // With the rules of the control's editor.
    CViewBufferDlg(CMemoryMapFile* buffer, uint64_t size, const dialogs::EditorRules& rules,
                   QWidget* parent = nullptr);
    ~CViewBufferDlg() override;

    // Modal, over no owner; IDOK or IDCANCEL.
    int DoModal();

    CMemoryMapFile* Buffer;
    const uint64_t ViewSize;
    const dialogs::EditorRules Rules;
    uint64_t SelectedAddress = 0;
    BOOL SecondDigit = FALSE;  // the next digit replaces the low half of the byte
    int HexRow = 1, HexCol = 1;
    int TextRow = 1, TextCol = 0;
    BOOL HexActive = TRUE;  // the hex grid was entered last
    // Captions of the tools' message boxes.
    std::string ErrorCaption = "Tarvel-K Error";
    std::string InformationCaption = "Tarvel-K Information";

    // The window the Find and Jump tools send UM_JUMP_ADDRESS to.
    HWND JumpWindow() const { return jumpWindow_; }

    // Shows the page that starts at `address` (a multiple of 16).
    void ShowPage(uint64_t address);
    // Rewrites only the address cells for a view starting at `address`.
    void ShowAddressColumn(uint64_t address);
    uint64_t UpdateSelectedAddress();
    void OnEnterCellHexGrid();
    void OnEnterCellAsciiGrid();
    // wParam points to the 64-bit address; null does nothing.
    LRESULT OnJumpAddress(WPARAM wParam);
    // Scroll actions of the bar: line and page steps move the view; the thumb
    // moves only the address column until it rests (OnTimer).
    enum class Scroll { LineUp, LineDown, PageUp, PageDown };
    void OnScroll(Scroll action);
    void OnThumbTrack(int position);
    // A wheel step: up for a positive delta, by a page with exactly Ctrl held.
    void OnWheel(int delta, bool ctrlOnly);
    void OnTimer();
    bool TimerPending() const { return timer_.isActive(); }

    // Tools.
    void OnFillBuffer();
    void OnFind();
    void OnSwap();
    void OnJump();

    // The top line of the view (64-bit) and the scroll range.
    uint64_t TopLine() const { return topLine_; }
    const tvbuf::LineScroll& Range() const { return range_; }

    // Cell texts in the grids' own coordinates: row 0 and (hex grid) column
    // 0 are the headings.
    QString HexCell(int row, int col) const;
    QString TextCell(int row, int col) const;
    QTableWidget* HexGrid() const { return hexGrid_; }
    QTableWidget* TextGrid() const { return textGrid_; }
    QScrollBar* ScrollBar() const { return scrollBar_; }
    CMyHexEdit* AddressEdit() const { return addressEdit_; }
    QLabel* SizeLabel() const { return sizeLabel_; }
    QPushButton* Button(const QString& text) const;

private:
    HWND jumpWindow_ = nullptr;  // made before FindDialog, which sends to it

public:
    // Kept for the editor's lifetime: the Find tool remembers its texts and
    // where it goes on.
    CFindBufferDlg FindDialog;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    HWND CreateJumpWindow();
    void SetupGrids();
    void SetupLayout();
    // Writes the address column and the byte cells of the page at `address`.
    void DrawPage(uint64_t address);
    void OnScrollAction(int action);
    // Keys for the grids: false lets the grid have the key as well.
    bool OnGridKey(QKeyEvent* event);
    void OnChar(QChar ch);
    void MoveHexSelectionRight();
    void MoveTextSelectionRight();
    void SelectHexCell(int row, int col);
    void SelectTextCell(int row, int col);
    void ShowByte(uint8_t value);
    void SyncScrollBar();
    void ShowSelectedAddress();
    void SetGridColours(bool hexActive);
    bool HasFocus(const QWidget* grid) const;

    tvbuf::LineScroll range_;
    uint64_t topLine_ = 0;
    bool syncing_ = false;  // a selection set by the program is under way
    QTableWidget* hexGrid_ = nullptr;
    QTableWidget* textGrid_ = nullptr;
    QScrollBar* scrollBar_ = nullptr;
    QLabel* sizeLabel_ = nullptr;
    CMyHexEdit* addressEdit_ = nullptr;
    QTimer timer_;
};
