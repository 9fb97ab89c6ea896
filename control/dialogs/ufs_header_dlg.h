// The UFS header editor: the UFS header block of the buffer, read from and
// written to the buffer, a binary header file or a workbook.
#pragma once

#include <QDialog>
#include <cstdint>

class CMemoryMapFile;

class CUFSHeaderDlg : public QDialog {
public:
    CUFSHeaderDlg(CMemoryMapFile* buffer, int32_t deviceIndex, QWidget* parent = nullptr);
    ~CUFSHeaderDlg() override;
    int DoModal();
};
