#include "control/dialogs/ufs_partition_dlg.h"

CUFSPartitionDlg::CUFSPartitionDlg(tvbuf::UfsHeader*, tvbuf::UfsPartitionFileNames*, CMemoryMapFile*, int32_t,
                                   QWidget* parent)
    : QWidget(parent) {}

CUFSPartitionDlg::~CUFSPartitionDlg() = default;

void CUFSPartitionDlg::RebuildPartitionGrid() {}

void CUFSPartitionDlg::RedrawGrid() {}
