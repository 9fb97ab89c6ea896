/*
 * Runs the firmware and package downloads an operator starts, from a chosen folder, a given folder
 * or a zip file. Each command first needs a unit found by the last search. A firmware download
 * then reads and checks the whole file set, runs the package step if asked, and only after that
 * starts the boot sequence, so a bad file set stops it before a unit is changed. The package
 * commands skip the firmware set and hand the path straight to the matching sender. Nothing is
 * kept here between calls; the caller's folder string carries the last successful choice.
 */
#include "control/usb/usb_firmware_commands.h"

#include <filesystem>
#include <optional>

#include "control/buffer/base/messages.h"
#include "control/usb/usb_firmware.h"
#include "control/usb/usb_packages.h"
#include "platform/desktop.h"

namespace tvusb {

namespace {

bool IsFolder(const std::string& path) {
    // The error_code overload does not throw: a missing or unreadable path gives false, and
    // callers then treat it as a zip file.
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// The part of a path before its last separator.
std::string FolderOf(const std::string& path) {
    // Either separator counts: "C:/fw/set.zip" gives "C:/fw", and a bare "set.zip" gives an empty
    // string.
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// The first match wins: with startBoot and debugBoot both set, the title names the start boot.
const char* FirmwareTitle(bool package, bool startBoot, bool debugBoot) {
    if (startBoot) return "Start Boot && Firmware Download.";
    if (debugBoot) return "Debug Boot && Firmware Download.";
    if (package) return "Package && Firmware Download.";
    return "Firmware Download.";
}

// The "Not find" warning when the last search found no unit.
bool UnitFound(CUSBLibrary& units) {
    if (units.found) return true;
    units.Report(MK_WARNING, units.Model().textNotFound);
    return false;
}

// The warning, or the start of the operation.
bool StartFirmwareCommand(CUSBLibrary& units) {
    if (!UnitFound(units)) return false;
    // Sent before any file is chosen or read, so a command that is cancelled later has already
    // announced its start.
    if (HWND host = units.HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    return true;
}

// The package step of a firmware download: a failed package stops it only
// while every unit runs the model's firmware.
bool PackageStepPasses(CUSBLibrary& units, const std::function<BOOL(const std::string&)>& sender,
                       const std::string& source) {
    // An empty sender counts as a failed package, not as a skipped one.
    if (sender && sender(source)) return true;
    if (!sender) units.Log("No library package sender.");
    // Asked only after a failure, since the answer may cost a status frame to a unit whose
    // identifier is unknown.
    if (AllUnitsRunModelFirmware(units)) return false;
    units.Log(std::string("A unit runs no ") + units.Model().modelName +
              " firmware: the firmware goes on without the package.");
    return true;
}

// The firmware set of a folder, its package first when asked. Every file is
// checked before the package or a frame goes out.
BOOL FolderDownload(CUSBLibrary& units, const std::function<BOOL(const std::string&)>& packageSender,
                    const std::string& folder, bool package, bool startBoot, bool debugBoot) {
    FirmwareFiles files;
    // front() needs the model's link values to list at least one firmware set.
    if (!ReadFirmwareFolder(units, folder, units.Link().firmwareSets.front(), startBoot, files)) return FALSE;
    if (package && !PackageStepPasses(units, packageSender, folder)) return FALSE;
    return RunBootSequence(units, files, debugBoot);
}

}  // namespace

// The lambdas hold `units` by reference and the flag as a bare pointer, so both must outlive the
// returned senders.
PackageSenders DefaultPackageSenders(CUSBLibrary& units, const std::atomic<int32_t>* runFlag) {
    return {
        .folder = [&units, runFlag](const std::string& folder) { return DownloadFolderPackage(units, runFlag, folder); },
        .zip = [&units, runFlag](const std::string& zip) { return DownloadPackageFile(units, runFlag, zip); },
    };
}

int32_t DownloadFW(CUSBLibrary& units, const PackageSenders& senders, std::string* szFolder, bool package,
                   bool startBoot, bool debugBoot) {
    if (!StartFirmwareCommand(units)) return FALSE;
    const UsbFirmwareSet& set = units.Link().firmwareSets.front();
    const std::optional<std::string> chosen = platform::Desktop().ChooseFolder(
        units.HostWindow(), FirmwareTitle(package, startBoot, debugBoot), szFolder ? *szFolder : std::string(), true,
        [&set](const std::string& path) { return FirmwareSelectable(path, set); });
    if (!chosen) return FALSE;
    if (!IsFolder(*chosen)) {
        // The zip command takes a pointer to a mutable string, while `chosen` is const, hence the
        // copy.
        std::string zip = *chosen;
        if (!DownloadFWZipFile(units, senders, &zip, package, startBoot, debugBoot)) return FALSE;
        // Written only after success; a failed or cancelled download leaves the caller's folder as
        // it was. For a zip file its folder is stored, because this string is the chooser's
        // starting folder next time.
        if (szFolder) *szFolder = FolderOf(*chosen);
        return TRUE;
    }
    if (!FolderDownload(units, senders.folder, *chosen, package, startBoot, debugBoot)) return FALSE;
    if (szFolder) *szFolder = *chosen;
    return TRUE;
}

// Takes the path as a folder without testing it; zip files have their own command.
int32_t DownloadFWSilentMode(CUSBLibrary& units, const PackageSenders& senders, const std::string& szFolder,
                             bool package, bool startBoot, bool debugBoot) {
    if (!StartFirmwareCommand(units)) return FALSE;
    return FolderDownload(units, senders.folder, szFolder, package, startBoot, debugBoot);
}

int32_t DownloadFWZipFile(CUSBLibrary& units, const PackageSenders& senders, std::string* szZipFile, bool package,
                          bool startBoot, bool debugBoot) {
    if (!StartFirmwareCommand(units)) return FALSE;
    if (!szZipFile) return FALSE;
    FirmwareFiles files;
    if (!ReadFirmwareZip(units, *szZipFile, units.Link().firmwareSets.front(), startBoot, files)) return FALSE;
    if (package && !PackageStepPasses(units, senders.zip, *szZipFile)) return FALSE;
    return RunBootSequence(units, files, debugBoot);
}

int32_t DownloadPackage(CUSBLibrary& units, const PackageSenders& senders, std::string* szFolder) {
    // Unlike the firmware commands, this sends no operation start message to the host.
    if (!UnitFound(units)) return FALSE;
    const UsbLinkValues& link = units.Link();
    const std::optional<std::string> chosen =
        platform::Desktop().ChooseFolder(units.HostWindow(), "Download Package.", szFolder ? *szFolder : std::string(),
                                         true, [&link](const std::string& path) { return PackageSelectable(path, link); });
    if (!chosen) return FALSE;
    const bool folder = IsFolder(*chosen);
    const auto& sender = folder ? senders.folder : senders.zip;
    // Calling an empty std::function would throw, so it is refused here with a log line.
    if (!sender) {
        units.Log("No library package sender.");
        return FALSE;
    }
    // No firmware follows that could make up for a failed package, so the failure ends the command
    // whatever the units run.
    if (!sender(*chosen)) return FALSE;
    if (szFolder) *szFolder = folder ? *chosen : FolderOf(*chosen);
    return TRUE;
}

int32_t DownloadPackageSilentMode(CUSBLibrary& units, const PackageSenders& senders, const std::string& szFolder) {
    if (!UnitFound(units)) return FALSE;
    const auto& sender = IsFolder(szFolder) ? senders.folder : senders.zip;
    if (!sender) {
        units.Log("No library package sender.");
        return FALSE;
    }
    return sender(szFolder);
}

}  // namespace tvusb
