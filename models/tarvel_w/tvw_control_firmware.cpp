// Firmware and package downloads, the device list export and the buffer file release.
#include "control/buffer/base/messages.h"
#include "models/tarvel_w/tvw_control.h"
#include "control/usb/usb_firmware_commands.h"

void CTarvelWActiveXCtrl::BindFirmware() {
    using C = CTarvelWActiveXCtrl;
    dispatch_.BindByName<&C::DownloadFW>("DownloadFW");
    dispatch_.BindByName<&C::DownloadFWSilentMode>("DownloadFWSilentMode");
    dispatch_.BindByName<&C::DownloadFWZipFile>("DownloadFWZipFile");
    dispatch_.BindByName<&C::DownloadPackage>("DownloadPackage");
    dispatch_.BindByName<&C::DownloadPackageSilentMode>("DownloadPackageSilentMode");
    dispatch_.BindByName<&C::PrintDeviceInfo>("PrintDeviceInfo");
    // Both senders are set here, during construction, so they are filled before a download command
    // can be dispatched; calling an empty std::function would throw. They capture this, which is
    // sound because they are members of the same object.
    FolderPackageSender = [this](const std::string& folder) { return DownloadFolderPackage(folder); };
    ZipPackageSender = [this](const std::string& zip) { return DownloadPackageFile(zip); };
}

int32_t CTarvelWActiveXCtrl::DownloadFW(std::string* szFolder, int32_t bPackage, int32_t bStartBoot,
                                        int32_t bDebugBoot) {
    // The pair is folder sender first, zip sender second. Both have the same type, so swapping
    // them would compile and send a folder path to the zip reader.
    return tvusb::DownloadFW(*units_, {FolderPackageSender, ZipPackageSender}, szFolder, bPackage, bStartBoot,
                             bDebugBoot);
}

int32_t CTarvelWActiveXCtrl::DownloadFWSilentMode(std::string szFolder, int32_t bPackage, int32_t bStartBoot,
                                                  int32_t bDebugBoot) {
    return tvusb::DownloadFWSilentMode(*units_, {FolderPackageSender, ZipPackageSender}, szFolder, bPackage,
                                       bStartBoot, bDebugBoot);
}

int32_t CTarvelWActiveXCtrl::DownloadFWZipFile(std::string* szZipFile, int32_t bPackage, int32_t bStartBoot,
                                               int32_t bDebugBoot) {
    return tvusb::DownloadFWZipFile(*units_, {FolderPackageSender, ZipPackageSender}, szZipFile, bPackage,
                                    bStartBoot, bDebugBoot);
}

int32_t CTarvelWActiveXCtrl::DownloadPackage(std::string* szFolder) {
    // Takes the same pair as the firmware commands, so replacing a sender changes the package step
    // there and this command together.
    return tvusb::DownloadPackage(*units_, {FolderPackageSender, ZipPackageSender}, szFolder);
}

int32_t CTarvelWActiveXCtrl::DownloadPackageSilentMode(std::string szFolder) {
    return tvusb::DownloadPackageSilentMode(*units_, {FolderPackageSender, ZipPackageSender}, szFolder);
}

void CTarvelWActiveXCtrl::PrintDeviceInfo() {
    // The list comes from the library; units_ only supplies the host window, so no unit has to be
    // open for it.
    tvusb::ExportListDevices(*library_, units_->HostWindow());
}

