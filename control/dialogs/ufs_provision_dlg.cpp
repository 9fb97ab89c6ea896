#include "control/dialogs/ufs_provision_dlg.h"

CUFSProvisionDlg::CUFSProvisionDlg(tvbuf::UfsHeader*, CMemoryMapFile*, int32_t, QWidget* parent) : QWidget(parent) {}

CUFSProvisionDlg::~CUFSProvisionDlg() = default;

void CUFSProvisionDlg::RedrawGrid() {}
