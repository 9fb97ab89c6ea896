// The file open of the control, with its dialog and silent, on the buffer's
// one open road with this model's row; and the device selection by names.
#include <string>

#include "control/buffer/file_open.h"
#include "control/dialogs/config_dlg.h"
#include "models/tarvel_w/tvw_control.h"

void CTarvelWActiveXCtrl::BindFileOpen() {
    dispatch_.BindByName<&CTarvelWActiveXCtrl::FileOpen>("FileOpen");
    dispatch_.BindByName<&CTarvelWActiveXCtrl::FileOpenSilentMode>("FileOpenSilentMode");
    dispatch_.BindByName<&CTarvelWActiveXCtrl::SelectDeviceSilentMode>("SelectDeviceSilentMode");
}

BOOL CTarvelWActiveXCtrl::RunOpen(tvbuf::FileOpenRequest& request, std::string* path) {
    if (!HasLibrary()) return FALSE;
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

int32_t CTarvelWActiveXCtrl::FileOpen(std::string* szFilePath) {
    tvbuf::FileOpenRequest request;
    request.reporting = tvbuf::LoadReporting::Boxes;
    return RunOpen(request, szFilePath);
}

int32_t CTarvelWActiveXCtrl::FileOpenSilentMode(std::string szFilePath, int16_t nFileType) {
    tvbuf::FileOpenRequest request;
    request.reporting = tvbuf::LoadReporting::Silent;
    request.path = std::move(szFilePath);
    request.kind = nFileType == 1 ? tvbuf::OpenKind::Binary : tvbuf::OpenKind::HexText;
    return RunOpen(request, nullptr);
}

int32_t CTarvelWActiveXCtrl::SelectDeviceSilentMode(std::string szManufacture, std::string szDevice) {
    if (!HasLibrary()) return FALSE;
    const int32_t index = library_->FindDevice(szManufacture, szDevice);
    if (index < 0) {
        SendRequest(MK_LOG, "No device \"" + szDevice + "\" of \"" + szManufacture + "\" in the device library.");
        return FALSE;
    }
    return SelectAndSend(index);
}
