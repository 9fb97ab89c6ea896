#include "host/host_help.h"

#include <QDesktopServices>

#include <filesystem>
#include <mutex>

#include "platform/desktop.h"
#include "platform/module.h"

namespace {

void ProgramAnchor() {}

std::mutex g_openerMutex;
HelpOpener g_opener;

bool Open(const QUrl& url) {
    HelpOpener opener;
    {
        std::lock_guard<std::mutex> lock(g_openerMutex);
        opener = g_opener;
    }
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

void ReportHelpError(const std::string& text) {
    platform::Desktop().MessageBox(nullptr, platform::BoxKind::Error, "Tarvel", text);
}

}  // namespace

void SetHelpOpener(HelpOpener opener) {
    std::lock_guard<std::mutex> lock(g_openerMutex);
    g_opener = std::move(opener);
}

std::string HelpFilePath(const HostModel& model, const std::string& programFolder) {
    const std::string folder = programFolder.empty()
                                   ? platform::ModuleFolder(reinterpret_cast<const void*>(&ProgramAnchor))
                                   : programFolder;
    return platform::JoinPath(folder, model.helpFile);
}

bool OpenModelHelp(const HostModel& model, const std::string& programFolder) {
    const std::string path = HelpFilePath(model, programFolder);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        ReportHelpError("The help file \"" + path + "\" was not found.");
        return false;
    }
    if (!Open(QUrl::fromLocalFile(QString::fromStdString(path)))) {
        ReportHelpError("The help file \"" + path + "\" could not be opened.");
        return false;
    }
    return true;
}
