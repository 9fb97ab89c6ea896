// The file commands of the control: the file open with its dialog and its
// silent twin, both one road in the buffer's file open, and the buffer's sums
// that the host reads after them.
#include "control/buffer/file_open.h"
#include "control/dialogs/config_dlg.h"
#include "control/link/control_ctrl.h"
#include "control/link/dispatch_table.h"

void CTarvelKActiveXACtrl::BindFileCommands() {
    dispatch_.Bind<&CTarvelKActiveXACtrl::FileOpen>(dispid_k::FileOpen);
    dispatch_.Bind<&CTarvelKActiveXACtrl::FileOpenSilentMode>(dispid_k::FileOpenSilentMode);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetCRCSumGUI>(dispid_k::GetCRCSumGUI);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetCheckSumGUI>(dispid_k::GetCheckSumGUI);
}

std::string CTarvelKActiveXACtrl::GetCRCSumGUI() { return tvbuf::SumText(buffer_->BufferCRC()); }
std::string CTarvelKActiveXACtrl::GetCheckSumGUI() { return tvbuf::SumText(buffer_->BufferChecksum()); }

int32_t CTarvelKActiveXACtrl::FileOpen(std::string* szFilePath) {
    if (library_->IsEmpty()) return FALSE;
    tvbuf::FileOpenRequest request;
    request.device = SelectedDevice;
    request.reporting = tvbuf::LoadReporting::Boxes;
    tvbuf::FileOpenResult result = tvbuf::RunFileOpen(*buffer_, Config().Options(), request, &RunFlag);
    if (result.path && szFilePath) *szFilePath = *result.path;
    return result.ok;
}

int32_t CTarvelKActiveXACtrl::FileOpenSilentMode(std::string szFilePath, int16_t nFileType) {
    if (library_->IsEmpty()) return FALSE;
    tvbuf::FileOpenRequest request;
    request.device = SelectedDevice;
    request.reporting = tvbuf::LoadReporting::Silent;
    request.path = std::move(szFilePath);
    request.kind = nFileType == 1 ? tvbuf::OpenKind::Binary : tvbuf::OpenKind::HexText;
    return tvbuf::RunFileOpen(*buffer_, Config().Options(), request, &RunFlag).ok;
}
