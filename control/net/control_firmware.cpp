// The firmware and package update members of the control.
#include <filesystem>

#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "control/net/firmware_update.h"
#include "platform/desktop.h"
#include "platform/module.h"

// Updates the firmware of the units from a package in a folder or a zip file. A folder command
// whose path is not a directory passes it on to the zip command of its kind. Once read against the
// host version, a package goes to RunUpdate, which sends it and reconnects. The commands refuse to
// start until units have been found, and the silent ones report an old host as a log line where
// the others warn.
void CTarvelKActiveXACtrl::BindFirmware() {
    dispatch_.Bind<&CTarvelKActiveXACtrl::DownloadFW>(dispid_k::DownloadFW);
    dispatch_.Bind<&CTarvelKActiveXACtrl::DownloadFWZipFile>(dispid_k::DownloadFWZipFile);
    dispatch_.Bind<&CTarvelKActiveXACtrl::DownloadFWSilentMode>(dispid_k::DownloadFWSilentMode);
    dispatch_.Bind<&CTarvelKActiveXACtrl::DownloadFWZipFileSilentMode>(dispid_k::DownloadFWZipFileSilentMode);
}

namespace {

constexpr const char* kOldHost = "Please update to the latest GUI version.";
constexpr const char* kFileList = "Check firmware file list.";

// The function passes its own address to name the module that contains this code, so the version
// is read from that module's folder.
tvfw::Version HostVersion() {
    return tvfw::ReadHostVersion(platform::ModuleFolder(reinterpret_cast<const void*>(&HostVersion)));
}

// The error_code overload does not throw: a path that is missing or cannot be read gives false,
// and the callers then treat it as a zip file.
bool IsFolder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace

namespace {

// Sends the package to every unit and waits for them to come back.
BOOL RunUpdate(CTarvelKActiveXACtrl& ctrl, CNETLibrary& link, const tvfw::Package& package,
               const std::pair<std::string, std::string>& keys) {
    // Read before the package goes out, because Reconnect calls FindTVK, and that new search can
    // change the link's list.
    const int32_t units = link.UnitCount();
    if (!tvfw::SendPackage(link, link.Net().protocolToken, package, keys, ctrl.FirmwareTimings)) return FALSE;
    return tvfw::Reconnect(link, units, ctrl.FirmwareTimings, [&ctrl] { return ctrl.FindTVK(); }) ? TRUE : FALSE;
}

}  // namespace

// szFolder goes both ways: it is the folder the dialog starts in, and on success it receives the
// folder of the package. A failure or a cancelled dialog leaves it as it was, and null is
// accepted.
int32_t CTarvelKActiveXACtrl::DownloadFW(std::string* szFolder) {
    if (!link_->Found) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    if (link_->NotifyWindow) SendMessage(link_->NotifyWindow, UM_OPERATION_STATE, 0, 0);
    const std::string initial = szFolder ? *szFolder : std::string();
    const tvfw::PackageNames names = tvfw::PackageNamesOf(*values_.net);
    const std::optional<std::string> chosen =
        platform::Desktop().ChooseFolder(link_->NotifyWindow, "Firmware Download.", initial, true,
                                         [names](const std::string& path) { return tvfw::PackageSelectable(path, names); });
    if (!chosen) return FALSE;
    if (!IsFolder(*chosen)) {
        // DownloadFWZipFile takes a pointer to a string it may write, so it gets a copy and the
        // chosen path stays intact for the cut below.
        std::string zip = *chosen;
        if (!DownloadFWZipFile(&zip)) return FALSE;
        const size_t cut = chosen->find_last_of("/\\");
        // "C:/fw/pack.zip" gives "C:/fw"; a bare "pack.zip" has no separator and gives an empty
        // string.
        if (szFolder) *szFolder = cut == std::string::npos ? std::string() : chosen->substr(0, cut);
        return TRUE;
    }
    tvfw::Package package;
    switch (tvfw::ReadFolderPackage(*chosen, HostVersion(), true, package, names)) {
        case tvfw::PackageStatus::Ok: break;
        case tvfw::PackageStatus::OldHost: SendRequest(MK_WARNING, kOldHost); return FALSE;
        case tvfw::PackageStatus::Missing:
        case tvfw::PackageStatus::NoFiles:
            // An incomplete package is told in the log, and only while the link has units in its
            // list.
            if (!link_->Units.empty()) SendRequest(MK_LOG, kFileList);
            return FALSE;
        default: return FALSE;
    }
    // The folder chosen in the dialog goes out with fixed keys; the other three ways take theirs
    // from package.RestartKeys().
    if (!RunUpdate(*this, *link_, package, {"YES", "YES"})) return FALSE;
    if (szFolder) *szFolder = *chosen;
    return TRUE;
}

namespace {

// Shared by both zip commands. They differ in oldHostKind, and report carries the message back to
// the control's SendRequest.
BOOL ZipUpdate(CTarvelKActiveXACtrl& ctrl, CNETLibrary& link, const std::string& zipPath, MessageKind oldHostKind,
               const std::function<void(MessageKind, const char*)>& report) {
    tvfw::Package package;
    switch (tvfw::ReadZipPackage(zipPath, HostVersion(), package, tvfw::kMaxPackageFileBytes,
                                 tvfw::PackageNamesOf(link.Net()))) {
        case tvfw::PackageStatus::Ok: break;
        case tvfw::PackageStatus::OldHost: report(oldHostKind, kOldHost); return FALSE;
        default: return FALSE;
    }
    return RunUpdate(ctrl, link, package, package.RestartKeys());
}

}  // namespace

int32_t CTarvelKActiveXACtrl::DownloadFWZipFile(std::string* szZipFile) {
    if (!link_->Found) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    if (link_->NotifyWindow) SendMessage(link_->NotifyWindow, UM_OPERATION_STATE, 0, 0);
    // Tested after the state message, so the window hears from the command even when the path is
    // null.
    if (!szZipFile) return FALSE;
    return ZipUpdate(*this, *link_, *szZipFile, MK_WARNING,
                     [this](MessageKind k, const char* t) { SendRequest(k, t); });
}

int32_t CTarvelKActiveXACtrl::DownloadFWZipFileSilentMode(std::string szZipFile) {
    if (!link_->Found) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    if (link_->NotifyWindow) SendMessage(link_->NotifyWindow, UM_OPERATION_STATE, 0, 0);
    return ZipUpdate(*this, *link_, szZipFile, MK_LOG, [this](MessageKind k, const char* t) { SendRequest(k, t); });
}

int32_t CTarvelKActiveXACtrl::DownloadFWSilentMode(std::string szFolder) {
    if (!link_->Found) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    if (link_->NotifyWindow) SendMessage(link_->NotifyWindow, UM_OPERATION_STATE, 0, 0);
    // The zip command repeats the check for found units and the state message.
    if (!IsFolder(szFolder)) return DownloadFWZipFileSilentMode(szFolder);
    tvfw::Package package;
    switch (tvfw::ReadFolderPackage(szFolder, HostVersion(), false, package, tvfw::PackageNamesOf(*values_.net))) {
        case tvfw::PackageStatus::Ok: break;
        case tvfw::PackageStatus::OldHost: SendRequest(MK_LOG, kOldHost); return FALSE;
        // Missing and NoFiles end here too, so the silent command writes no file list line.
        default: return FALSE;
    }
    return RunUpdate(*this, *link_, package, package.RestartKeys());
}
