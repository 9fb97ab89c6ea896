// Firmware download and unit EEPROM members.
#include <filesystem>

#include "control/buffer/base/messages.h"
#include "models/tarvel_z/tvz_control.h"
#include "models/tarvel_z/tvz_firmware.h"
#include "platform/desktop.h"

void CTarvelZActiveXCtrl::BindFirmware() {
    using C = CTarvelZActiveXCtrl;
// #name turns the member's own name into its dispatch name, so renaming one of these members also
// changes what callers must ask for.
#define TVZ_BIND(name) dispatch_.BindByName<&C::name>(#name);
    TVZ_BIND(DownloadFW)
    TVZ_BIND(DownloadFWSilentMode)
    TVZ_BIND(DownloadFWZipFile)
#undef TVZ_BIND
}

namespace {

const char* BrowserTitle(tvz::FirmwareMode mode) {
    switch (mode) {
        case tvz::FirmwareMode::StartBoot: return "Start Boot && Firmware Download.";
        case tvz::FirmwareMode::DebugBoot: return "Debug Boot && Firmware Download.";
        case tvz::FirmwareMode::Calibration: return "Calibration Boot && Firmware Download.";
        case tvz::FirmwareMode::Normal: break;
    }
    return "Firmware Download.";
}

// The part of a path before its last separator.
std::string FolderOf(const std::string& path) {
    // Both separators count: "C:\fw\a.zip" gives "C:\fw". A bare "a.zip" has no folder part and
    // gives an empty string.
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

void ReportStart(HWND host) {
    if (host) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
}

}  // namespace

// Lets the user pick a folder or a zip and hands it to the matching download. szFolder is both the
// start folder of the dialog and the place for the result, and it may be null.
int32_t CTarvelZActiveXCtrl::DownloadFW(std::string* szFolder, int32_t bStartBoot, int32_t bDebugBoot,
                                        int32_t bCalibration) {
    if (!HasUnit()) return FALSE;
    // Sent before the dialog opens, so the host gets the start message even when the user then
    // cancels.
    ReportStart(units_->HostWindow());
    const tvz::FirmwareMode mode = tvz::FirmwareModeOf(bStartBoot, bDebugBoot, bCalibration);
    const UsbLinkValues& link = units_->Link();
    // The filter accepts only a path that holds a data file of the model's first two firmware
    // sets. It captures link by reference, which stays valid for this call.
    const std::optional<std::string> chosen = platform::Desktop().ChooseFolder(
        units_->HostWindow(), BrowserTitle(mode), szFolder ? *szFolder : std::string(), true,
        [&link](const std::string& path) { return tvz::FirmwareSourceSelectable(link, path); });
    if (!chosen) return FALSE;
    std::error_code ec;
    // With the error_code form a failed test does not throw but yields false, and the path is then
    // tried as a zip.
    if (std::filesystem::is_directory(*chosen, ec)) {
        if (!tvz::DownloadFirmwareFolder(*units_, *chosen, mode)) return FALSE;
        if (szFolder) *szFolder = *chosen;
        return TRUE;
    }
    if (!tvz::DownloadFirmwareZip(*units_, *chosen, mode)) return FALSE;
    // The caller gets the folder around the zip, not the zip itself, so the text can serve as the
    // start folder of the next call. After a cancel or a failure it keeps its old value.
    if (szFolder) *szFolder = FolderOf(*chosen);
    return TRUE;
}

int32_t CTarvelZActiveXCtrl::DownloadFWSilentMode(std::string szFolder, int32_t bStartBoot, int32_t bDebugBoot,
                                                  int32_t bCalibration) {
    if (!HasUnit()) return FALSE;
    ReportStart(units_->HostWindow());
    return tvz::DownloadFirmwareFolder(*units_, szFolder, tvz::FirmwareModeOf(bStartBoot, bDebugBoot, bCalibration));
}

int32_t CTarvelZActiveXCtrl::DownloadFWZipFile(std::string* szFolder, int32_t bStartBoot, int32_t bDebugBoot,
                                               int32_t bCalibration) {
    if (!HasUnit()) return FALSE;
    ReportStart(units_->HostWindow());
    if (!szFolder) return FALSE;
    // Here szFolder holds the path of the zip file, and it is not written back.
    return tvz::DownloadFirmwareZip(*units_, *szFolder, tvz::FirmwareModeOf(bStartBoot, bDebugBoot, bCalibration));
}

