/*
 * Shared helpers for the dialogs: modal runs, text conversion, OK and Cancel buttons, and font
 * measures. RunModal lets a hook answer first, then checks the thread, and only then shows the
 * dialog over its owner. The layout helpers all build on AddOkCancel, so the buttons behave alike
 * wherever they are placed.
 */
#include "control/dialogs/dialog_base.h"

#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <QThread>

#include "platform/desktop.h"
#include "platform/wintypes.h"

namespace dialogs {

bool OnGuiThread() {
    // The cast gives null without an application object and also for a plain QCoreApplication, so
    // both count as no GUI thread.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    return app && QThread::currentThread() == app->thread();
}

int RunModal(QDialog& dialog, const std::string& name, QWidget* owner) {
    // Asked before the thread check, so a hook can answer on a worker thread too.
    if (std::optional<int> hooked = platform::RunModalHook(name)) return *hooked;
    if (!OnGuiThread()) return IDCANCEL;

    // Over the owner only while running, so the owner's deletion never takes
    // a long-lived dialog with it.
    QPointer<QWidget> parent = owner;
    const bool reparent = parent && dialog.parentWidget() == nullptr;
    // Setting a parent without flags would turn the dialog into an embedded child widget; passing
    // them with Qt::Dialog keeps it a window of its own.
    if (reparent) dialog.setParent(parent, dialog.windowFlags() | Qt::Dialog);
    int result = dialog.exec();
    if (reparent) dialog.setParent(nullptr, dialog.windowFlags() | Qt::Dialog);
    return result == QDialog::Accepted ? IDOK : IDCANCEL;
}

QString ToQt(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string FromQt(const QString& text) { return text.toUtf8().toStdString(); }

OkCancel AddOkCancel(QDialog& dialog, const std::function<void()>& onOk, const std::function<void()>& onCancel) {
    auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dialog, onOk);
    // An empty function counts as no handler, and Cancel then rejects the dialog.
    if (onCancel) QObject::connect(cancel, &QPushButton::clicked, &dialog, onCancel);
    else QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    return {ok, cancel};
}

QHBoxLayout* OkCancelRow(QDialog& dialog, const std::function<void()>& onOk, const std::function<void()>& onCancel) {
    const OkCancel pair = AddOkCancel(dialog, onOk, onCancel);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(pair.ok);
    row->addWidget(pair.cancel);
    return row;
}

namespace {

// The main layout with the button column already in place after the content.
QHBoxLayout* BesideOkCancel(QDialog& dialog, const std::function<void()>& onOk) {
    const OkCancel pair = AddOkCancel(dialog, onOk);
    auto* column = new QVBoxLayout;
    column->addWidget(pair.ok);
    column->addWidget(pair.cancel);
    column->addStretch();
    auto* layout = new QHBoxLayout(&dialog);
    layout->addLayout(column);
    return layout;
}

}  // namespace

void LayOutBesideOkCancel(QDialog& dialog, QWidget* content, const std::function<void()>& onOk) {
    // Index 0 puts the content before the button column that is already there, and stretch 1 gives
    // it the spare width.
    BesideOkCancel(dialog, onOk)->insertWidget(0, content, 1);
}

void LayOutBesideOkCancel(QDialog& dialog, QLayout* content, const std::function<void()>& onOk) {
    BesideOkCancel(dialog, onOk)->insertLayout(0, content, 1);
}

// Multiplying before dividing keeps the fraction: at an average width of 6 pixels, 50 units give 6
// * 50 / 4 = 75, while 6 / 4 first would give only 50.
int DialogUnitsX(const QWidget& w, int units) { return QFontMetrics(w.font()).averageCharWidth() * units / 4; }
int DialogUnitsY(const QWidget& w, int units) { return QFontMetrics(w.font()).height() * units / 8; }

QFont GridFont() {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(14);
    font.setWeight(QFont::Black);
    return font;
}

}  // namespace dialogs
