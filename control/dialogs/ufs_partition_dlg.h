// The "UFS Partition Table" page of the UFS header editor: the partition
// table of the working block and the partitions' file names in a grid.
#pragma once

#include <QColor>
#include <QTableWidget>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "control/buffer/ufs/ufs_header.h"
#include "platform/message.h"

class CMemoryMapFile;
class QFrame;
class QMenu;
class QPushButton;

// One row per partition entry: Data Offset, LUN, Start, Size and File Name.
// Edits go straight into the block and the names.
class CUFSPartitionGridCtrl : public QTableWidget {
public:
    enum Column { kDataOffset = 0, kLun = 1, kStart = 2, kSize = 3, kFileName = 4, kColumns = 5 };
    enum Command {
        kAddPartition = 1000,
        kInsertPartition = 1001,
        kDeletePartition = 1002,
        kDeleteAllPartition = 1003,
        kImportPartition = 1004,
        kExportPartition = 1005,
        kExportAllPartition = 1006,
    };
    // Where the context menu was asked for: on a cell, in the grid outside
    // the cells or on the top heading, or elsewhere (side heading, corner).
    enum class MenuPlace { kCell, kOutside, kElsewhere };

    explicit CUFSPartitionGridCtrl(QWidget* parent = nullptr);
    ~CUFSPartitionGridCtrl() override;

    // Set by the page before the first rebuild.
    tvbuf::UfsHeader* Block = nullptr;
    tvbuf::UfsPartitionFileNames* Names = nullptr;
    CMemoryMapFile* Buffer = nullptr;
    int32_t DeviceIndex = -1;

    void RebuildPartitionGrid();
    // Cell texts of every row again from the block and the names, repainted.
    void RedrawGrid();
    void RedrawRow(int row);

    // Image type of the selected device (0 without one).
    int Algorithm() const;
    // Black, or red for a value to look at again.
    QColor TextColour(int row, int column) const;
    QString CellText(int row, int column) const;
    // Whether a row's file-name cell shows the progress of an import or export.
    bool ShowsProgress(int row) const;

    // The context menu of a place; entries carry their command as data.
    QMenu* BuildMenu(MenuPlace place, QWidget* parent) const;
    // A command of the context menu clicked at a cell (row and column -1 for
    // the places outside the cells).
    void RunMenuCommand(int command, int row, int column);

    // An edit finished in a cell: the text as the editor holds it.
    void OnEditFinished(int row, int column, const QString& text);
    // An entry chosen from the LUN list.
    void OnLunChosen(int row, int lun);
    // Whether editing may start in a column, by double click or by a typed character.
    bool EditStarts(int column, const QString& typed, bool byKey) const;

    // For the time of an import or export: a window of this grid's thread is
    // the buffer's owner window, and its progress messages show in the file-name
    // cell of the progress row; afterwards the owner is given back and the
    // cell shows the name again.
    class ProgressScope {
    public:
        ProgressScope(CUFSPartitionGridCtrl& grid, int row);
        ~ProgressScope();
        ProgressScope(const ProgressScope&) = delete;
        ProgressScope& operator=(const ProgressScope&) = delete;
        // The next row of a series: the cell of the row before shows its name again.
        void SetRow(int row);
        HWND Window() const { return window_; }

    private:
        CUFSPartitionGridCtrl& grid_;
        HWND previous_ = nullptr;
        HWND window_ = nullptr;
    };

protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void FillRow(int row);
    void RenumberRows();
    bool CanEdit() const;
    bool IsExportOnly() const;
    int Rows() const;
    // Selects the cell unless it is selected already.
    void SelectCell(int row, int column);
    std::vector<int> SelectedRowsIn(int column) const;
    void ShowMenu(MenuPlace place, int row, int column, const QPoint& globalPos);
    void AddPartition();
    void InsertPartition(int row);
    void DeletePartitions(int column);
    void DeleteAllPartitions();
    void ImportPartition(int row);
    void ExportPartition(int row, int column);
    void ExportAllPartitions();
    // Exports rows [first, first + count) into `folder`;
    // true when every partition inside the buffer was saved.
    bool ExportSeries(int first, int count, const std::string& folder);
    LRESULT OnProgress(UINT msg, WPARAM wParam);
    void EndProgressCell();

    int progressRow_ = -1;
    uint32_t progressRange_ = 0;
    bool busy_ = false;  // an import or export runs
};

class CUFSPartitionDlg : public QWidget {
public:
    // Works on `block` and `names` in place; opening applies the device's
    // defaults to the block and fills the grid.
    CUFSPartitionDlg(tvbuf::UfsHeader* block, tvbuf::UfsPartitionFileNames* names, CMemoryMapFile* buffer,
                     int32_t deviceIndex, QWidget* parent = nullptr);
    ~CUFSPartitionDlg() override;

    // One row per entry below Partitions, from the block and the names.
    void RebuildPartitionGrid();
    // Repaints the rows as they are (colours follow the block and the buffer).
    void RedrawGrid();

    CUFSPartitionGridCtrl& Grid() { return *grid_; }
    QFrame* Frame() const { return frame_; }
    QPushButton* ReadFromPitButton() const { return readPit_; }
    QPushButton* OptimizeButton() const { return optimize_; }
    void RunMenuCommand(int command, int row, int column) { grid_->RunMenuCommand(command, row, column); }

    // "Read from PIT": the table from a PIT file.
    void OnReadFromPit();
    // "Data Offet Optimize": the partitions' data packed behind the block.
    void OnDataOffsetOptimize();

private:
    tvbuf::UfsHeader* block_;
    tvbuf::UfsPartitionFileNames* names_;
    CMemoryMapFile* buffer_;
    int32_t deviceIndex_;
    QFrame* frame_;
    CUFSPartitionGridCtrl* grid_;
    QPushButton* readPit_;
    QPushButton* optimize_;
};
