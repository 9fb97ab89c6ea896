// The "UFS Provision Table" page of the UFS header editor: every field of the
// working block outside the partition table, one per row.
#pragma once

#include <QWidget>
#include <cstdint>

#include "control/buffer/ufs_header.h"

class CMemoryMapFile;

class CUFSProvisionDlg : public QWidget {
public:
    // Reads and writes `block` in place.
    CUFSProvisionDlg(tvbuf::UfsHeader* block, CMemoryMapFile* buffer, int32_t deviceIndex, QWidget* parent = nullptr);
    ~CUFSProvisionDlg() override;

    // Shows the block's values again.
    void RedrawGrid();
};
