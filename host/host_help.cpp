#include "host/host_help.h"

#include <QFile>
#include <QPointer>
#include <QTextBrowser>

#include <filesystem>
#include <mutex>

#include "platform/desktop.h"
#include "platform/module.h"

namespace {

void ProgramAnchor() {}

std::mutex g_openerMutex;
HelpOpener g_opener;

// The program's own help window: the page in a browser widget, one window
// that the next help command reuses.
QPointer<QTextBrowser> window;

bool ShowInHelpWindow(const QUrl& url) {
    QFile page(url.toLocalFile());
    if (!page.open(QIODevice::ReadOnly)) return false;
    if (!window) {
        window = new QTextBrowser;
        window->setObjectName(QStringLiteral("HelpWindow"));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setOpenExternalLinks(true);
        window->resize(640, 640);
    }
    window->setHtml(QString::fromUtf8(page.readAll()));
    window->setWindowTitle(window->documentTitle());
    window->show();
    window->raise();
    window->activateWindow();
    return true;
}

bool Open(const QUrl& url) {
    HelpOpener opener;
    {
        std::lock_guard<std::mutex> lock(g_openerMutex);
        opener = g_opener;
    }
    return opener ? opener(url) : ShowInHelpWindow(url);
}

void ReportHelpError(const std::string& text) {
    platform::Desktop().MessageBox(nullptr, platform::BoxKind::Error, "Tarvel", text);
}

}  // namespace

void CloseHelpWindow() {
    // Closing deletes it later; the next help command makes a new one.
    if (window) window->close();
    window = nullptr;
}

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
