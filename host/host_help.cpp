/*
 * Resolves a model's help page to a file and shows it in one reusable browser window, or through
 * an opener installed in its place. OpenModelHelp builds the path, checks the file, then hands a
 * URL to Open, which picks the opener or the window; either failure ends in an error box.
 * FollowModelHelp and CloseHelpWindow act on the same shared window pointer, which the opener
 * mutex does not guard.
 */
#include "host/host_help.h"

#include <QFile>
#include <QKeyEvent>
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
// that the next help command reuses. Esc closes it.
class HelpWindow final : public QTextBrowser {
public:
    HelpWindow() {
        setObjectName(QStringLiteral("HelpWindow"));
        // Closing destroys the widget, and the QPointer below then reads null, so the next help
        // command builds a fresh window.
        setAttribute(Qt::WA_DeleteOnClose);
        setOpenExternalLinks(true);
        resize(640, 640);
    }

    // The page at `path`, or a line that says it cannot be read.
    bool ShowPage(const QString& path) {
        QFile page(path);
        if (!page.open(QIODevice::ReadOnly)) {
            setPlainText(QStringLiteral("The help file \"%1\" could not be read.").arg(path));
            setWindowTitle(QStringLiteral("Tarvel Help"));
            // Recorded on failure too, so FollowModelHelp does not try the same unreadable page
            // again at each call.
            shown_ = path;
            return false;
        }
        setHtml(QString::fromUtf8(page.readAll()));
        setWindowTitle(documentTitle());
        shown_ = path;
        return true;
    }
    const QString& Shown() const { return shown_; }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
            close();
            return;
        }
        QTextBrowser::keyPressEvent(event);
    }

private:
    QString shown_;  // path of the page shown
};

QPointer<HelpWindow> window;

bool ShowInHelpWindow(const QUrl& url) {
    // Checked before the window is made, so a missing page neither creates a window nor replaces
    // the page shown.
    if (!QFile::exists(url.toLocalFile())) return false;
    if (!window) window = new HelpWindow;
    if (!window->ShowPage(url.toLocalFile())) return false;
    window->show();
    window->raise();
    window->activateWindow();
    return true;
}

bool Open(const QUrl& url) {
    HelpOpener opener;
    {
        // The opener is copied under the lock and called after its release, so it may itself call
        // SetHelpOpener without deadlock.
        std::lock_guard<std::mutex> lock(g_openerMutex);
        opener = g_opener;
    }
    return opener ? opener(url) : ShowInHelpWindow(url);
}

void ReportHelpError(const std::string& text) {
    platform::Desktop().MessageBox(nullptr, platform::BoxKind::Error, "Tarvel", text);
}

}  // namespace

void FollowModelHelp(const HostModel* model, const std::string& programFolder) {
    if (!model || !window || !window->isVisible()) return;
    const QString path = QString::fromStdString(HelpFilePath(*model, programFolder));
    // The page already shown is not loaded again, which keeps the reader's scroll position.
    if (window->Shown() != path) window->ShowPage(path);
}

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
    // With the error code argument a failed check does not throw; it gives false and is reported
    // as not found, as a folder is.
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
