#include "host/tarvel_app.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include "host/main_frame.h"
#include "platform/named_mutex.h"

namespace {

// "Binary File(*.bin)|*.bin|All Files(*.*)|*.*||" -> "Binary File(*.bin);;All Files(*.*)"
QString QtFilter(const std::string& filter) {
    const QStringList parts = QString::fromStdString(filter).split('|');
    QStringList entries;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty()) break;
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        entries << parts[i] + " (" + patterns + ")";
    }
    return entries.join(";;");
}

QWidget* OwnerWidget() { return QApplication::activeWindow(); }

class CQtDesktop final : public platform::IDesktop {
public:
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest& r) override {
        QString selected;
        const QString path = QFileDialog::getOpenFileName(OwnerWidget(), QString::fromStdString(r.title),
                                                          QString::fromStdString(r.initialPath), QtFilter(r.filter),
                                                          &selected);
        if (path.isEmpty()) return std::nullopt;
        if (r.filterIndex) {
            const int index = QtFilter(r.filter).split(";;").indexOf(selected);
            if (index >= 0) *r.filterIndex = index + 1;
        }
        return path.toStdString();
    }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest& r) override {
        QFileDialog::Options options;
        if (!r.overwritePrompt) options |= QFileDialog::DontConfirmOverwrite;
        QString selected;
        const QString path = QFileDialog::getSaveFileName(OwnerWidget(), QString::fromStdString(r.title),
                                                          QString::fromStdString(r.initialPath), QtFilter(r.filter),
                                                          &selected, options);
        if (path.isEmpty()) return std::nullopt;
        if (r.filterIndex) {
            const int index = QtFilter(r.filter).split(";;").indexOf(selected);
            if (index >= 0) *r.filterIndex = index + 1;
        }
        return path.toStdString();
    }
    std::optional<std::string> ChooseFolder(HWND, const std::string& title, const std::string& initialPath,
                                            bool listFiles, const platform::FolderSelectionCheck& check) override {
        const QString path =
            listFiles ? QFileDialog::getOpenFileName(OwnerWidget(), QString::fromStdString(title),
                                                     QString::fromStdString(initialPath))
                      : QFileDialog::getExistingDirectory(OwnerWidget(), QString::fromStdString(title),
                                                          QString::fromStdString(initialPath));
        if (path.isEmpty()) return std::nullopt;
        if (check && !check(path.toLower().toStdString())) return std::nullopt;
        return path.toStdString();
    }
    int MessageBox(HWND, platform::BoxKind kind, const std::string& caption, const std::string& text) override {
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
    }
};

}  // namespace

platform::IDesktop& QtDesktop() {
    static CQtDesktop desktop;
    return desktop;
}

CTarvelApp::CTarvelApp(std::string programFolder) : folder_(std::move(programFolder)) {}

CTarvelApp::~CTarvelApp() = default;

BOOL CTarvelApp::InitInstance() {
    // One atomic attempt at the lock; the system drops it with the process.
    auto lock = std::make_unique<platform::NamedMutex>(kInstanceLock);
    if (!lock->TryLock()) {
        platform::Desktop().MessageBox(nullptr, platform::BoxKind::Information, "Tarvel", "It was executed already.");
        return FALSE;
    }
    instance_ = std::move(lock);

    auto frame = std::make_unique<CMainFrame>(folder_);
    if (frame->OnCreate() == -1) return FALSE;
    frame->LoadSettings();
    frame->ActivateFrame();
    frame->ApplySettingsToControls();
    frame_ = std::move(frame);
    return TRUE;
}
