#include "control/dialogs/ufs_header_dlg.h"

#include "control/dialogs/dialog_base.h"

CUFSHeaderDlg::CUFSHeaderDlg(CMemoryMapFile*, int32_t, QWidget* parent) : QDialog(parent) {}

CUFSHeaderDlg::~CUFSHeaderDlg() = default;

int CUFSHeaderDlg::DoModal() { return dialogs::RunModal(*this, "CUFSHeaderDlg"); }
