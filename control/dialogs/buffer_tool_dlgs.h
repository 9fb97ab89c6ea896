// The tools of the buffer editor: fill, find, jump and swap.
//
// Fill, Find and Swap give their buffer operation a run flag of their own,
// cleared by Cancel, and make a window of theirs the buffer's owner window
// while it runs, so that its progress messages move the dialog's progress
// bar; afterwards the buffer's owner window is the one it had before.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <cstdint>
#include <string>

#include "control/buffer/storage/buffer_conventions.h"
#include "platform/message.h"

class CMemoryMapFile;
class CMyHexEdit;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

// "Fill Buffer": a byte or random data over the buffer or a range of it.
class CEraseBufferDlg : public QDialog {
public:
    CEraseBufferDlg(CMemoryMapFile* buffer, uint64_t size, QWidget* parent = nullptr);
    int DoModal();
    std::string ErrorCaption = "Tarvel-K Error";
    // Labels the three fields "Fill Data(h)", "Start Offset(h)", "End Offset(h)".
    void UseHexLabels();

    void OnInitDialog();
    // Fills; closes with IDOK, or shows the error and stays open.
    void OnOK();
    void OnRandom();
    void accept() override { OnOK(); }
    // Cancel: clears the run flag and closes.
    void reject() override;

    CMyHexEdit* FillField() const { return fill_; }
    CMyHexEdit* StartField() const { return start_; }
    CMyHexEdit* EndField() const { return end_; }
    QCheckBox* RandomBox() const { return random_; }
    QProgressBar* ProgressBar() const { return progress_; }
    int32_t RunFlagValue() const { return run_.load(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    CMemoryMapFile* buffer_;
    uint64_t size_;
    tvbuf::RunFlag run_{0};
    CMyHexEdit* fill_;
    QCheckBox* random_;
    CMyHexEdit* start_;
    CMyHexEdit* end_;
    QProgressBar* progress_;
    std::array<QLabel*, 3> labels_{};  // fill, start, end
};

// "Find Data": searches a byte pattern from SearchStart and moves the editor
// (`editor`, sent UM_JUMP_ADDRESS) to a match.
class CFindBufferDlg : public QDialog {
public:
    explicit CFindBufferDlg(HWND editor, QWidget* parent = nullptr);
    void SetBuffer(CMemoryMapFile* buffer, uint64_t start);
    int DoModal();
    std::string InformationCaption = "Tarvel-K Information";
    // Labels the address field "Address(h)".
    void UseHexLabels();

    void OnInitDialog();
    // "Find": searches, then closes with IDOK whatever the result.
    void OnFind();
    // "Find Next": searches and stays open.
    void OnFindNext();
    void accept() override { OnFind(); }
    // Cancel: clears the run flag and closes.
    void reject() override;

    QLineEdit* TextField() const { return text_; }
    CMyHexEdit* PatternField() const { return pattern_; }
    CMyHexEdit* AddressField() const { return address_; }
    QRadioButton* ForwardButton() const { return forward_; }
    QRadioButton* BackwardButton() const { return backward_; }
    QPushButton* CancelButton() const { return cancel_; }
    QProgressBar* ProgressBar() const { return progress_; }
    uint64_t SearchStart() const { return searchStart_; }
    int32_t RunFlagValue() const { return run_.load(); }

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Steps shared by Find and Find Next; false when the pattern was empty.
    bool Search();
    void JumpEditor(uint64_t address);
    void OnTextEdited();
    void OnPatternEdited();

    HWND editor_;
    CMemoryMapFile* buffer_ = nullptr;
    uint64_t searchStart_ = 0;
    tvbuf::RunFlag run_{0};
    bool busy_ = false;
    QString lastText_;
    QString lastPattern_;
    QLineEdit* text_;
    CMyHexEdit* pattern_;
    CMyHexEdit* address_;
    QLabel* addressLabel_;
    QRadioButton* forward_;
    QRadioButton* backward_;
    QPushButton* cancel_;
    QProgressBar* progress_;
};

// "Jump Buffer": moves the editor to an address.
class CJumpBufferDlg : public QDialog {
public:
    explicit CJumpBufferDlg(HWND editor, QWidget* parent = nullptr);
    int DoModal();

    void OnInitDialog();
    // "Jump": sends the field's address to the editor; stays open.
    void OnJump();

    CMyHexEdit* AddressField() const { return address_; }
    QPushButton* JumpButton() const { return jump_; }
    QPushButton* CloseButton() const { return close_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    HWND editor_;
    CMyHexEdit* address_;
    QPushButton* jump_;
    QPushButton* close_;
};

// "Swap Data": swaps nibbles, bytes, words or double words over the buffer.
class CSwapBufferDlg : public QDialog {
public:
    explicit CSwapBufferDlg(CMemoryMapFile* buffer, QWidget* parent = nullptr);
    int DoModal();

    void OnInitDialog();
    // Swaps in the checked mode; closes with IDOK, or with IDCANCEL when
    // Cancel stopped the swap.
    void OnOK();
    void accept() override { OnOK(); }
    // Cancel: clears the run flag and closes.
    void reject() override;

    // The mode buttons: 0 bytes, 1 words, 2 double words, 3 nibbles.
    QRadioButton* ModeButton(int mode) const;
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }
    QProgressBar* ProgressBar() const { return progress_; }
    int Mode() const { return mode_; }
    int32_t RunFlagValue() const { return run_.load(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    static constexpr int kModes = 4;
    CMemoryMapFile* buffer_;
    tvbuf::RunFlag run_{0};
    int mode_ = -1;
    bool busy_ = false;
    QRadioButton* modes_[kModes] = {};
    QPushButton* ok_;
    QPushButton* cancel_;
    QProgressBar* progress_;
};
