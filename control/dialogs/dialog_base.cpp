#include "control/dialogs/dialog_base.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <QThread>

#include "platform/desktop.h"
#include "platform/wintypes.h"

namespace dialogs {

int RunModal(QDialog& dialog, const std::string& name, QWidget* owner) {
    if (std::optional<int> hooked = platform::RunModalHook(name)) return *hooked;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || QThread::currentThread() != app->thread()) return IDCANCEL;

    // Over the owner only while running, so the owner's deletion never takes
    // a long-lived dialog with it.
    QPointer<QWidget> parent = owner;
    const bool reparent = parent && dialog.parentWidget() == nullptr;
    if (reparent) dialog.setParent(parent, dialog.windowFlags() | Qt::Dialog);
    int result = dialog.exec();
    if (reparent) dialog.setParent(nullptr, dialog.windowFlags() | Qt::Dialog);
    return result == QDialog::Accepted ? IDOK : IDCANCEL;
}

QString ToQt(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string FromQt(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace dialogs
