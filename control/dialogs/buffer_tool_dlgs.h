// The tools of the buffer editor: fill, find, jump and swap.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>

#include "platform/message.h"

class CMemoryMapFile;

// "Fill Buffer": a byte or random data over the buffer or a range of it.
class CEraseBufferDlg : public QDialog {
public:
    CEraseBufferDlg(CMemoryMapFile* buffer, uint64_t size, QWidget* parent = nullptr);
    int DoModal();
    std::string ErrorCaption = "Tarvel-K Error";
};

// "Find Data": searches a byte pattern from SearchStart and moves the editor
// (`editor`, sent UM_JUMP_ADDRESS) to a match.
class CFindBufferDlg : public QDialog {
public:
    explicit CFindBufferDlg(HWND editor, QWidget* parent = nullptr);
    void SetBuffer(CMemoryMapFile* buffer, uint64_t start);
    int DoModal();
    std::string InformationCaption = "Tarvel-K Information";
};

// "Jump Buffer": moves the editor to an address.
class CJumpBufferDlg : public QDialog {
public:
    explicit CJumpBufferDlg(HWND editor, QWidget* parent = nullptr);
    int DoModal();
};

// "Swap Data": swaps nibbles, bytes, words or double words over the buffer.
class CSwapBufferDlg : public QDialog {
public:
    explicit CSwapBufferDlg(CMemoryMapFile* buffer, QWidget* parent = nullptr);
    int DoModal();
};
