// The file open and save of the control, on the buffer's shared roads with
// this model's rows.
#include <string>
#include <utility>

#include "control/buffer/file_open.h"
#include "control/buffer/messages.h"
#include "control/dialogs/config_dlg.h"
#include "models/tarvel_z/tvz_control.h"

void CTarvelZActiveXCtrl::BindFiles() {
    using C = CTarvelZActiveXCtrl;
    dispatch_.BindByName<&C::FileOpen>("FileOpen");
    dispatch_.BindByName<&C::FileOpenSilentMode>("FileOpenSilentMode");
    dispatch_.BindByName<&C::FileSave>("FileSave");
    dispatch_.BindByName<&C::FileSaveSilentMode>("FileSaveSilentMode");
}

bool CTarvelZActiveXCtrl::HasSelectedDevice(const char* what) {
    if (library_->Record(SelectedDevice)) return true;
    SendRequest(MK_LOG, std::string(what) + " : no device is selected.");
    return false;
}

BOOL CTarvelZActiveXCtrl::RunOpen(tvbuf::FileOpenRequest& request, std::string* path) {
    if (!HasLibrary() || !HasSelectedDevice("File Open")) return FALSE;
    request.device = SelectedDevice;
    request.boxCaption = values_.captionWarning ? values_.captionWarning : "";
    const tvbuf::FileOpenResult result = tvbuf::RunFileOpen(*buffer_, Config().Options(), request, &RunFlag);
    if (result.path && path) *path = *result.path;
    // The sums the load computed are the host sums; an open that computed
    // none keeps the earlier ones.
    if (result.loaded && buffer_->ChecksumCurrent()) HostChecksum = buffer_->BufferChecksum();
    if (result.loaded && buffer_->CRCCurrent()) HostCRC = buffer_->BufferCRC();
    return result.ok;
}

int32_t CTarvelZActiveXCtrl::FileOpen(std::string* szFilePath) {
    tvbuf::FileOpenRequest request;
    request.reporting = tvbuf::LoadReporting::Boxes;
    return RunOpen(request, szFilePath);
}

int32_t CTarvelZActiveXCtrl::FileOpenSilentMode(std::string szFilePath, int16_t nFileType) {
    tvbuf::FileOpenRequest request;
    request.reporting = tvbuf::LoadReporting::Silent;
    request.path = std::move(szFilePath);
    request.kind = nFileType == 1 ? tvbuf::OpenKind::Binary : tvbuf::OpenKind::HexText;
    return RunOpen(request, nullptr);
}

int32_t CTarvelZActiveXCtrl::FileSave() {
    return HasLibrary() && HasSelectedDevice("File Save") ? SaveBuffer(false) : FALSE;
}

int32_t CTarvelZActiveXCtrl::FileSaveSilentMode(std::string szFilePath, int16_t nFileType) {
    return HasLibrary() && HasSelectedDevice("File Save") ? SaveBuffer(true, std::move(szFilePath), nFileType) : FALSE;
}
