/*
 * Starts the program as a single copy per desktop session and shows the platform layer's choosers
 * and message boxes as Qt dialogs. InitInstance takes the session lock first, then builds the main
 * frame, and publishes that frame once its settings are applied. Dialog requests enter through
 * CQtDesktop, whose OnOwnerThread moves them to the owner window's thread and hands back a
 * fallback answer when no dialog can show there. The free helpers turn the filter strings and
 * flags of a request into Qt's forms and the chosen path back into a std::string.
 */
#include "host/tarvel_app.h"

#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>
#include <QThread>

#include "control/buffer/base/config_options.h"
#include "host/folder_browser.h"
#include "host/main_frame.h"
#include "platform/named_mutex.h"

namespace {

// "Binary File(*.bin)|*.bin|All Files(*.*)|*.*||" -> "Binary File(*.bin);;All Files(*.*)"
QString QtFilter(const std::string& filter) {
    const QStringList parts = QString::fromStdString(filter).split('|');
    QStringList entries;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        // The closing "||" splits into empty parts, so an empty name marks the end of the list.
        // The example above gives six parts: pairs at 0 and 2, then the empty one at 4.
        if (parts[i].isEmpty()) break;
        // Masks may separate their patterns with "," as well as ";".
        QString patterns = QString::fromStdString(FilterPatterns(parts[i + 1].toStdString()));
        // Qt parts the patterns inside the parentheses by spaces: "*.bin;*.hex" becomes "*.bin
        // *.hex".
        patterns.replace(';', ' ');
        entries << parts[i] + " (" + patterns + ")";
    }
    return entries.join(";;");
}

// Null when no window of the program is active; the dialog then has no parent. The HWND a caller
// passes decides the thread, not this parent.
QWidget* OwnerWidget() { return QApplication::activeWindow(); }

bool OnGuiThread() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    return app && QThread::currentThread() == app->thread();
}

// The 1-based entry of `selected` among the entries of `filter`, or 0.
int FilterIndexOf(const std::string& filter, const QString& selected) {
    // indexOf gives -1 for an unknown entry, which the added 1 turns into 0; "All Files(*.*)" as
    // the second entry is found at 1 and gives 2.
    return static_cast<int>(QtFilter(filter).split(";;").indexOf(selected)) + 1;
}

// Qt's own file dialog, the same on every desktop.
std::optional<std::string> RunFileDialog(const platform::FileDialogRequest& r, bool save) {
    QFileDialog dlg(OwnerWidget(), QString::fromStdString(r.title), QString::fromStdString(r.initialPath),
                    QtFilter(r.filter));
    QFileDialog::Options options = QFileDialog::DontUseNativeDialog;
    if (save && !r.overwritePrompt) options |= QFileDialog::DontConfirmOverwrite;
    dlg.setOptions(options);
    dlg.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dlg.setFileMode(save || !r.mustExist ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
    const QString path = dlg.selectedFiles().front();
    if (path.isEmpty()) return std::nullopt;
    // The caller's index changes after an accepted dialog whose filter is found; on cancel or
    // without a match it keeps its value.
    if (r.filterIndex)
        if (const int index = FilterIndexOf(r.filter, dlg.selectedNameFilter())) *r.filterIndex = index;
    return path.toStdString();
}

std::optional<std::vector<std::string>> RunOpenFilesDialog(const platform::FileDialogRequest& r) {
    QFileDialog dlg(OwnerWidget(), QString::fromStdString(r.title), QString::fromStdString(r.initialPath),
                    QtFilter(r.filter));
    dlg.setOptions(QFileDialog::DontUseNativeDialog);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::ExistingFiles);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
    std::vector<std::string> paths;
    for (const QString& path : dlg.selectedFiles()) paths.push_back(path.toStdString());
    return paths;
}

// Every chooser and box shows on the thread of its owner window, the GUI
// thread, whichever thread asks: a worker waits there as SendMessage waits.
// One asked for off the GUI thread without such an owner, or after the owner
// went, gets the headless answer.
class CQtDesktop final : public platform::IDesktop {
public:
    std::optional<std::string> ChooseOpenFile(HWND owner, const platform::FileDialogRequest& r) override {
        return OnOwnerThread(owner, std::optional<std::string>(), [&] { return RunFileDialog(r, false); });
    }
    std::optional<std::vector<std::string>> ChooseOpenFiles(HWND owner, const platform::FileDialogRequest& r) override {
        return OnOwnerThread(owner, std::optional<std::vector<std::string>>(), [&] { return RunOpenFilesDialog(r); });
    }
    std::optional<std::string> ChooseSaveFile(HWND owner, const platform::FileDialogRequest& r) override {
        return OnOwnerThread(owner, std::optional<std::string>(), [&] { return RunFileDialog(r, true); });
    }
    std::optional<std::string> ChooseFolder(HWND owner, const std::string& title, const std::string& initialPath,
                                            bool listFiles, const platform::FolderSelectionCheck& check) override {
        return OnOwnerThread(owner, std::optional<std::string>(), [&]() -> std::optional<std::string> {
            CFolderBrowserDlg dlg(QString::fromStdString(title), QString::fromStdString(initialPath), listFiles, check,
                                  OwnerWidget());
            if (dlg.exec() != QDialog::Accepted) return std::nullopt;
            const QString path = dlg.SelectedPath();
            if (path.isEmpty()) return std::nullopt;
            return path.toStdString();
        });
    }
    int MessageBox(HWND owner, platform::BoxKind kind, const std::string& caption, const std::string& text) override {
        // A question that could not be shown counts as No, so silence is not taken for consent;
        // the other kinds have just OK to give.
        const int fallback = kind == platform::BoxKind::Question ? IDNO : IDOK;
        return OnOwnerThread(owner, fallback, [&] {
            const QString c = QString::fromStdString(caption);
            const QString t = QString::fromStdString(text);
            switch (kind) {
                case platform::BoxKind::Error: QMessageBox::critical(OwnerWidget(), c, t); return IDOK;
                case platform::BoxKind::Warning: QMessageBox::warning(OwnerWidget(), c, t); return IDOK;
                case platform::BoxKind::Information: QMessageBox::information(OwnerWidget(), c, t); return IDOK;
                case platform::BoxKind::Question:
                    return QMessageBox::question(OwnerWidget(), c, t) == QMessageBox::Yes ? IDYES : IDNO;
            }
            return IDOK;
        });
    }

private:
    // Runs `show` inside CallOnWindowThread and passes its result back through captured locals, so
    // the call has to finish before this function returns. The thread test sits inside the
    // callback because there it sees the thread the callback landed on; if that is not the GUI
    // thread, or the callback does not run, `fallback` stands.
    template <class R, class F>
    static R OnOwnerThread(HWND owner, R fallback, F show) {
        R result = fallback;
        platform::CallOnWindowThread(owner, [&] {
            if (OnGuiThread()) result = show();
        });
        return result;
    }
};

}  // namespace

platform::IDesktop& QtDesktop() {
    static CQtDesktop desktop;
    return desktop;
}

CTarvelApp::CTarvelApp(std::string programFolder) : folder_(std::move(programFolder)) {}

// Defined here because the header only declares CMainFrame and NamedMutex, and unique_ptr needs
// the complete types to delete them. Members go in reverse order, so the frame is destroyed before
// the instance lock.
CTarvelApp::~CTarvelApp() = default;

std::string CTarvelApp::InstanceNote() {
    const std::string session = platform::DesktopSession();
    return "display " + (session.empty() ? std::string("none") : session) + ", process " +
           std::to_string(::getpid());
}

BOOL CTarvelApp::InitInstance() {
    // One atomic attempt at the lock of this desktop session; the system drops
    // it with the process. The holder notes where it runs, for the refusal.
    auto lock = std::make_unique<platform::NamedMutex>(kInstanceLock, platform::MutexScope::Session);
    if (!lock->TryLock()) {
        std::string text = "It was executed already.";
        if (const std::string where = platform::NamedMutex::HolderNote(kInstanceLock, platform::MutexScope::Session);
            !where.empty())
            text += "\nThe running copy: " + where + ".";
        platform::Desktop().MessageBox(nullptr, platform::BoxKind::Information, "Tarvel", text);
        return FALSE;
    }
    lock->SetHolderNote(InstanceNote());
    // Kept in a member so that the lock outlives this function; it stays held even when the frame
    // then fails to be made.
    instance_ = std::move(lock);
    // Lock files that runs which ended without letting go (killed, say) left.
    platform::RemoveStaleLockFiles();

    // The frame stays local until the last step is done: MainFrame() is still null while OnCreate
    // and the settings calls run, so code they reach cannot count on it. A failed OnCreate
    // destroys the frame on return.
    auto frame = std::make_unique<CMainFrame>(folder_);
    if (frame->OnCreate() == -1) return FALSE;
    frame->LoadSettings();
    frame->ActivateFrame();
    frame->ApplySettingsToControls();
    frame_ = std::move(frame);
    return TRUE;
}
