// The "UFS Partition Table" page of the UFS header editor: the partition
// table of the working block and the partitions' file names in a grid.
#pragma once

#include <QWidget>
#include <cstdint>

#include "control/buffer/ufs_header.h"

class CMemoryMapFile;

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
};
