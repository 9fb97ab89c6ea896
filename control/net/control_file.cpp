// The file commands of the control: the file open and the file save, each
// with its dialog and its silent twin on one road in the buffer's engine.
#include "control/buffer/files/file_open.h"
#include "control/dialogs/config_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"

// Loads files into the buffer and saves the buffer to files. Both opens fill a FileOpenRequest and
// run it through RunFileOpen with the control's options and run flag; both saves end in
// SaveBuffer. Without a library the four commands return FALSE before they touch the buffer.
void CTarvelKActiveXACtrl::BindFileCommands() {
    dispatch_.Bind<&CTarvelKActiveXACtrl::FileOpen>(dispid_k::FileOpen);
    dispatch_.Bind<&CTarvelKActiveXACtrl::FileOpenSilentMode>(dispid_k::FileOpenSilentMode);
    dispatch_.Bind<&CTarvelKActiveXACtrl::FileSave>(dispid_k::FileSave);
    dispatch_.Bind<&CTarvelKActiveXACtrl::FileSaveSilentMode>(dispid_k::FileSaveSilentMode);
}

// Leaves the path and the kind of the request at their defaults, as the caller supplies neither.
int32_t CTarvelKActiveXACtrl::FileOpen(std::string* szFilePath) {
    if (!HasLibrary()) return FALSE;
    tvbuf::FileOpenRequest request;
    request.device = SelectedDevice;
    request.reporting = tvbuf::LoadReporting::Boxes;
    tvbuf::FileOpenResult result = tvbuf::RunFileOpen(*buffer_, Config().Options(), request, &RunFlag);
    // The path goes back whenever the result has one, whatever result.ok says; a null szFilePath
    // is allowed.
    if (result.path && szFilePath) *szFilePath = *result.path;
    return result.ok;
}

int32_t CTarvelKActiveXACtrl::FileOpenSilentMode(std::string szFilePath, int16_t nFileType) {
    if (!HasLibrary()) return FALSE;
    tvbuf::FileOpenRequest request;
    request.device = SelectedDevice;
    request.reporting = tvbuf::LoadReporting::Silent;
    request.path = std::move(szFilePath);
    // Type 1 means binary; another number, 0 or 7 say, is read as hex text.
    request.kind = nFileType == 1 ? tvbuf::OpenKind::Binary : tvbuf::OpenKind::HexText;
    return tvbuf::RunFileOpen(*buffer_, Config().Options(), request, &RunFlag).ok;
}

int32_t CTarvelKActiveXACtrl::FileSave() { return HasLibrary() ? SaveBuffer(false) : FALSE; }

int32_t CTarvelKActiveXACtrl::FileSaveSilentMode(std::string szFilePath, int16_t nFileType) {
    return HasLibrary() ? SaveBuffer(true, std::move(szFilePath), nFileType) : FALSE;
}
