/*
 * Builds the window title and the texts of the device, file and free-space fields, then writes
 * them to the form or hands them to the frame. Data flows one way: values come from the model
 * facade, the program file or the file system, pure text functions format them, and the refresh
 * functions pass them on. Nothing is kept between calls, so a caller repeats the refresh after
 * each change.
 */
#include "host/device_panel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QString>
#include <cinttypes>
#include <cstdio>

#include "host/about_dlg.h"
#include "host/form_view.h"
#include "host/host_models.h"
#include "host/model_facade.h"
#include "host/version_block.h"
#include "platform/module.h"

namespace {

// Both public titles come from here and differ only in `withFw`; a code without a model entry
// gives an empty string before any part is joined.
std::string Title(int32_t code, std::string_view host, std::string_view lib, std::string_view fw, bool withFw) {
    const HostModel* model = HostModelOf(code);
    if (!model) return {};
    std::string title = std::string(model->modelName) + " GUI(" + std::string(host) + ") : " + std::string(lib);
    if (withFw) title += " - FW Version : " + std::string(fw);
    return title;
}

std::string ProgramFolder(const std::string& folder) {
    return folder.empty() ? platform::ModuleFolder(version_block::HostBlockAddress()) : folder;
}

}  // namespace

std::string TitleText(int32_t modelCode, std::string_view hostVersion, std::string_view libVersion,
                      std::string_view firmwareVersion) {
    return Title(modelCode, hostVersion, libVersion, firmwareVersion, !firmwareVersion.empty());
}

// With an empty version the title ends in " - FW Version : ", where TitleText would drop that
// part.
std::string FirmwareTitleText(int32_t modelCode, std::string_view hostVersion, std::string_view libVersion,
                              std::string_view firmwareVersion) {
    return Title(modelCode, hostVersion, libVersion, firmwareVersion, true);
}

std::string HostVersionText(const std::string& programFolder) {
    const std::string file = platform::JoinPath(ProgramFolder(programFolder), kHostProgramFile);
    return version_block::ShownVersion(version_block::FileVersionOf(file));
}

std::string BufferSizeText(LONGLONG size) {
    // 64 is ample: the longest result, for the lowest negative value, takes 41 characters and the
    // terminator. Ten hex digits are a minimum, not a limit: 1024 gives "0x0000000400 (1024)",
    // while -1 gives sixteen F digits.
    char text[64];
    std::snprintf(text, sizeof text, "0x%010" PRIX64 " (%" PRId64 ")", static_cast<uint64_t>(size),
                  static_cast<int64_t>(size));
    return text;
}

std::string GroupDigits(std::string_view decimal) {
    std::string sign;
    // The sign comes off first because it would count as a digit: "-123456" would become
    // "-,123,456".
    if (!decimal.empty() && decimal.front() == '-') {
        sign = "-";
        decimal.remove_prefix(1);
    }
    std::string grouped;
    for (size_t i = 0; i < decimal.size(); ++i) {
        // A comma goes in where a multiple of three digits is left. For "1000023" that is at i = 1
        // (six left) and i = 4 (three left); i > 0 keeps "123456" from starting with a comma.
        if (i > 0 && (decimal.size() - i) % 3 == 0) grouped += ',';
        grouped += decimal[i];
    }
    return sign + grouped;
}

std::string FileSizeText(LONGLONG bytes) { return GroupDigits(std::to_string(bytes)) + " Bytes"; }
std::string FreeSpaceText(ULONGLONG bytes) { return GroupDigits(std::to_string(bytes)) + " Bytes"; }

std::optional<ULONGLONG> FreeDiskBytes(const std::string& path) {
    struct statvfs fs{};
    if (statvfs(path.c_str(), &fs) != 0) return std::nullopt;
    // statvfs counts blocks in units of f_frsize. Both factors are widened before the product, so
    // 262144 blocks of 4096 give 1073741824 even where the fields are narrower.
    return static_cast<ULONGLONG>(fs.f_bfree) * static_cast<ULONGLONG>(fs.f_frsize);
}

void RefreshDevicePanel(CModelFacade& facade, CChildView& view) {
    using namespace form_id;
    auto text = [](const std::string& s) { return QString::fromStdString(s); };
    view.SetValue(kDeviceName, text(facade.GetDeviceName()));
    view.SetValue(kManufacture, text(facade.GetManufacture()));
    view.SetValue(kDeviceSize, text(BufferSizeText(facade.GetBufferSize())));
    view.SetValue(kAdapterName, text(facade.GetAdapterName()));
    view.SetValue(kCheckSum, text(facade.GetCheckSumGUI()));
    view.SetValue(kCRCSum, text(facade.GetCRCSumGUI()));
}

std::string UpdateTitleAndStatus(CModelFacade& facade, const TitleFrame& frame, CChildView* view,
                                 const std::string& firmwareVersion, const std::string& programFolder) {
    if (frame.applyModelRules) frame.applyModelRules();
    const int32_t code = facade.GetModelCode();
    // Only the chosen branch runs: for an unknown code neither the program file nor the library
    // version is read, and the window text is set to empty. The code is fetched after the rules
    // have run.
    const std::string title =
        IsModelCode(code) ? TitleText(code, HostVersionText(programFolder), facade.GetLibVer(), firmwareVersion)
                          : std::string();
    if (frame.setTitle) frame.setTitle(title);
    if (view) RefreshDevicePanel(facade, *view);
    return title;
}

void ShowFreeDiskSpace(CChildView* view, const std::string& programFolder) {
    if (!view) return;
    const std::optional<ULONGLONG> free = FreeDiskBytes(ProgramFolder(programFolder));
    // A file system that cannot be asked leaves the field as it was.
    if (free) view->SetValue(form_id::kFreeDisk, QString::fromStdString(FreeSpaceText(*free)));
}

FilePanelTexts FilePanelOf(const std::string& path) {
    FilePanelTexts texts{path, {}};
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return texts;
    struct stat st{};
    // Opening a directory read-only succeeds on POSIX systems, so it has to be ruled out here.
    const bool isFile = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    ::close(fd);
    if (isFile) texts.size = FileSizeText(static_cast<LONGLONG>(st.st_size));
    return texts;
}

BufferDevice CurrentBufferDevice(CModelFacade& facade, int32_t unit) {
    return {facade.GetManufacture(), facade.GetDeviceName(), facade.GetBufferSize(), unit};
}

void ShowFilePanelTexts(CChildView& view, const FilePanelTexts& texts) {
    view.SetValue(form_id::kFileName, QString::fromStdString(texts.name));
    view.SetValue(form_id::kFileSize, QString::fromStdString(texts.size));
}

BOOL ShowFileInfo(CChildView& view, const std::string& path) {
    const FilePanelTexts texts = FilePanelOf(path);
    ShowFilePanelTexts(view, texts);
    // An empty file still counts as opened, since its size text is "0 Bytes".
    return texts.size.empty() ? FALSE : TRUE;
}
