// Firmware and package downloads, the device list export and the buffer file release.
#include <cstdio>
#include <filesystem>

#include "control/buffer/messages.h"
#include "control/link/device_list_export.h"
#include "control/link/firmware_update.h"
#include "models/tarvel_w/tvw_control.h"
#include "models/tarvel_w/usb_firmware.h"
#include "platform/desktop.h"
#include "platform/module.h"

void CTarvelWActiveXCtrl::BindFirmware() {
    using C = CTarvelWActiveXCtrl;
    dispatch_.BindByName<&C::DownloadFW>("DownloadFW");
    dispatch_.BindByName<&C::DownloadFWSilentMode>("DownloadFWSilentMode");
    dispatch_.BindByName<&C::DownloadFWZipFile>("DownloadFWZipFile");
    dispatch_.BindByName<&C::DownloadPackage>("DownloadPackage");
    dispatch_.BindByName<&C::DownloadPackageSilentMode>("DownloadPackageSilentMode");
    dispatch_.BindByName<&C::PrintDeviceInfo>("PrintDeviceInfo");
    dispatch_.BindByName<&C::ReleaseBufferFile>("ReleaseBufferFile");
    FolderPackageSender = [this](const std::string& folder) { return DownloadFolderPackage(folder); };
    ZipPackageSender = [this](const std::string& zip) { return DownloadPackageFile(zip); };
}

namespace {

bool IsFolder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// The part of a path before its last separator.
std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

const char* FirmwareTitle(bool package, bool startBoot, bool debugBoot) {
    if (startBoot) return "Start Boot && Firmware Download.";
    if (debugBoot) return "Debug Boot && Firmware Download.";
    if (package) return "Package && Firmware Download.";
    return "Firmware Download.";
}

// A folder holding a library package file, or a zip file with the data file.
bool PackageSelectable(const std::string& path, const UsbLinkValues& link) {
    const char* dataFile = link.firmwareSets.empty() ? nullptr : link.firmwareSets.front().dataFile;
    if (path.empty()) return false;
    if (IsFolder(path)) {
        if (dataFile && tvfw::FindFolderFile(path, dataFile)) return true;
        if (!link.packageFilePattern) return false;
        const std::string ext = tvfw::MatchName(std::string(link.packageFilePattern).substr(1));  // "*.lpf"
        std::error_code ec;
        for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            const std::string name = tvfw::MatchName(it->path().filename().string());
            if (!it->is_directory(e2) && name.size() > ext.size() && name.ends_with(ext)) return true;
        }
        return false;
    }
    return dataFile && tvfw::ZipHoldsEntry(path, dataFile);
}

std::string DeviceLine(const CTVWLibrary& library, int32_t index) {
    const TvwDeviceRecord& r = *library.Record(index);
    const auto text = [](const char* field, size_t size) { return std::string(field, strnlen(field, size)); };
    std::string adapter = text(r.Adapter, sizeof r.Adapter);
    if (adapter.empty()) adapter = "None";
    char number[16];
    std::snprintf(number, sizeof number, "%04d", index + 1);
    return std::string(number) + "\t" + std::string(r.ManufacturerView()) + "\t" + std::string(r.NameView()) + "\t" +
           text(r.Package, sizeof r.Package) + "\t" + adapter + "\r\n";
}

}  // namespace

namespace {

// The package step of a firmware download: a failed package stops it only
// while every unit runs the model's firmware.
bool PackageStepPasses(tvusb::CUSBLibrary& units, const std::function<BOOL(const std::string&)>& sender,
                       const std::string& source) {
    if (sender && sender(source)) return true;
    if (!sender) units.Log("No library package sender.");
    if (tvusb::AllUnitsRunModelFirmware(units)) return false;
    units.Log("A unit runs no Tarvel-W firmware: the firmware goes on without the package.");
    return true;
}

// The firmware set of a folder, its package first when asked. Every file is
// checked before the package or a frame goes out.
BOOL FolderDownload(tvusb::CUSBLibrary& units, const std::function<BOOL(const std::string&)>& packageSender,
                    const std::string& folder, bool package, bool startBoot, bool debugBoot) {
    tvusb::FirmwareFiles files;
    if (!tvusb::ReadFirmwareFolder(units, folder, units.Link().firmwareSets.front(), startBoot, files)) return FALSE;
    if (package && !PackageStepPasses(units, packageSender, folder)) return FALSE;
    return tvusb::RunBootSequence(units, files, debugBoot);
}

}  // namespace

int32_t CTarvelWActiveXCtrl::DownloadFW(std::string* szFolder, int32_t bPackage, int32_t bStartBoot,
                                        int32_t bDebugBoot) {
    if (!units_->found) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    if (HWND host = units_->HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    const UsbFirmwareSet& set = units_->Link().firmwareSets.front();
    const std::optional<std::string> chosen = platform::Desktop().ChooseFolder(
        units_->HostWindow(), FirmwareTitle(bPackage, bStartBoot, bDebugBoot), szFolder ? *szFolder : std::string(),
        true, [&set](const std::string& path) { return tvusb::FirmwareSelectable(path, set); });
    if (!chosen) return FALSE;
    if (!IsFolder(*chosen)) {
        std::string zip = *chosen;
        if (!DownloadFWZipFile(&zip, bPackage, bStartBoot, bDebugBoot)) return FALSE;
        if (szFolder) *szFolder = FolderOf(*chosen);
        return TRUE;
    }
    if (!FolderDownload(*units_, FolderPackageSender, *chosen, bPackage, bStartBoot, bDebugBoot)) return FALSE;
    if (szFolder) *szFolder = *chosen;
    return TRUE;
}

int32_t CTarvelWActiveXCtrl::DownloadFWSilentMode(std::string szFolder, int32_t bPackage, int32_t bStartBoot,
                                                  int32_t bDebugBoot) {
    if (!units_->found) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    if (HWND host = units_->HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    return FolderDownload(*units_, FolderPackageSender, szFolder, bPackage, bStartBoot, bDebugBoot);
}

int32_t CTarvelWActiveXCtrl::DownloadFWZipFile(std::string* szZipFile, int32_t bPackage, int32_t bStartBoot,
                                               int32_t bDebugBoot) {
    if (!units_->found) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    if (HWND host = units_->HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    if (!szZipFile) return FALSE;
    tvusb::FirmwareFiles files;
    if (!tvusb::ReadFirmwareZip(*units_, *szZipFile, units_->Link().firmwareSets.front(), bStartBoot, files))
        return FALSE;
    if (bPackage && !PackageStepPasses(*units_, ZipPackageSender, *szZipFile)) return FALSE;
    return tvusb::RunBootSequence(*units_, files, bDebugBoot);
}

int32_t CTarvelWActiveXCtrl::DownloadPackage(std::string* szFolder) {
    if (!units_->found) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    const UsbLinkValues& link = units_->Link();
    const std::optional<std::string> chosen =
        platform::Desktop().ChooseFolder(units_->HostWindow(), "Download Package.", szFolder ? *szFolder : std::string(),
                                         true, [&link](const std::string& path) { return PackageSelectable(path, link); });
    if (!chosen) return FALSE;
    const bool folder = IsFolder(*chosen);
    const auto& sender = folder ? FolderPackageSender : ZipPackageSender;
    if (!sender) {
        units_->Log("No library package sender.");
        return FALSE;
    }
    if (!sender(*chosen)) return FALSE;
    if (szFolder) *szFolder = folder ? *chosen : FolderOf(*chosen);
    return TRUE;
}

int32_t CTarvelWActiveXCtrl::DownloadPackageSilentMode(std::string szFolder) {
    if (!units_->found) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    const auto& sender = IsFolder(szFolder) ? FolderPackageSender : ZipPackageSender;
    if (!sender) {
        units_->Log("No library package sender.");
        return FALSE;
    }
    return sender(szFolder);
}

void CTarvelWActiveXCtrl::PrintDeviceInfo() {
    if (library_->DeviceCount() <= 0) return;
    ExportDeviceList(platform::JoinPath(CMemoryMapFile::Folder(), kDeviceListFile), library_->DeviceCount(),
                     [this](int32_t i) { return DeviceLine(*library_, i); }, units_->HostWindow());
}

int32_t CTarvelWActiveXCtrl::ReleaseBufferFile() {
    buffer_->ReleaseFile();
    return TRUE;
}
