// The bit view: a one-bit-wide image as a grid of 0 and 1 cells, C bits a
// row, under three heading rows that spell the column numbers.
#pragma once

#include <QDialog>
#include <cstdint>

class CMemoryMapFile;
class QAbstractTableModel;
class QTableView;

class CViewBitsBufferDlg : public QDialog {
public:
    CViewBitsBufferDlg(CMemoryMapFile* buffer, uint32_t bits, uint16_t columns, QWidget* parent = nullptr);

    // Modal, over no owner; IDOK or IDCANCEL.
    int DoModal();

    CMemoryMapFile* const Buffer;
    const uint32_t BitCount;
    const uint16_t Columns;

    // The grid: C + 1 columns, (N / C rounded up) + 3 rows.
    int Rows() const;
    int Cols() const;
    QString Cell(int row, int col) const;
    QTableView* Grid() const { return grid_; }

private:
    QAbstractTableModel* model_ = nullptr;
    QTableView* grid_ = nullptr;
};
