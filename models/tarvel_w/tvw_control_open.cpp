// The file open of the control, with its dialog and silent, on the buffer's
// one open road with this model's row; and the device selection by names.
#include <string>
#include <utility>

#include "models/tarvel_w/tvw_control.h"

void CTarvelWActiveXCtrl::BindFileOpen() {
    dispatch_.BindByName<&CTarvelWActiveXCtrl::FileOpen>("FileOpen");
    dispatch_.BindByName<&CTarvelWActiveXCtrl::FileOpenSilentMode>("FileOpenSilentMode");
    dispatch_.BindByName<&CTarvelWActiveXCtrl::SelectDeviceSilentMode>("SelectDeviceSilentMode");
}

int32_t CTarvelWActiveXCtrl::FileOpen(std::string* szFilePath) {
    return HasLibrary() ? OpenFile(false, {}, 0, szFilePath) : FALSE;
}

int32_t CTarvelWActiveXCtrl::FileOpenSilentMode(std::string szFilePath, int16_t nFileType) {
    return HasLibrary() ? OpenFile(true, std::move(szFilePath), nFileType, nullptr) : FALSE;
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
