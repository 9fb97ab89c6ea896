/*
 * Builds a modal window that lists the host program and its models, one line each with the version
 * taken from its file. The constructor lays out labels with empty text, and OnInitDialog fills
 * them when the window is shown, so no version is read before then. The two steps meet only
 * through the labels' object names, which LabelName makes from their ids.
 */
#include "host/about_dlg.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>

#include "control/dialogs/dialog_base.h"
#include "host/host_models.h"
#include "host/version_block.h"
#include "platform/module.h"
#include "platform/wintypes.h"

namespace {

// Id 7 gives "label7"; AddLabel sets this name and Label searches by it, so both must take it from
// here.
QString LabelName(int id) { return QStringLiteral("label%1").arg(id); }

QLabel* AddLabel(QDialog& dialog, QLayout& layout, int id, const QString& text) {
    auto* label = new QLabel(text, &dialog);
    label->setObjectName(LabelName(id));
    // Plain text keeps the tab of a version line, which rich text would collapse, and shows any
    // markup characters as they are.
    label->setTextFormat(Qt::PlainText);
    layout.addWidget(label);
    return label;
}

}  // namespace

std::string AboutVersionLine(const std::string& name, const std::string& path) {
    return name + "\t" + version_block::ShownVersion(version_block::FileVersionOf(path));
}

CAboutDlg::CAboutDlg(std::string folder, QWidget* owner) : folder_(std::move(folder)), owner_(owner) {
    setObjectName(QStringLiteral("CAboutDlg"));
    setWindowTitle(QStringLiteral("Tarvel Info"));

    auto* icon = new QLabel(this);
    QIcon programIcon = QApplication::windowIcon();
    if (programIcon.isNull()) programIcon = style()->standardIcon(QStyle::SP_ComputerIcon);
    const int extent = style()->pixelMetric(QStyle::PM_LargeIconSize);
    icon->setPixmap(programIcon.pixmap(extent, extent));
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    auto* lines = new QVBoxLayout;
    AddLabel(*this, *lines, kProductLabel, QStringLiteral("Tarvel"));
    auto* rule = new QFrame(this);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    lines->addWidget(rule);
    AddLabel(*this, *lines, kHostLabel, QString());
    for (int id : kModelLabels) AddLabel(*this, *lines, id, QString());
    lines->addStretch();

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addSpacing(12);
    top->addLayout(lines, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
}

QLabel* CAboutDlg::Label(int id) const { return findChild<QLabel*>(LabelName(id)); }

void CAboutDlg::OnInitDialog() {
    setSizeGripEnabled(false);
    setWindowTitle(QStringLiteral("Tarvel"));

    // The program and its controls lie together in the program's folder.
    const std::string folder =
        folder_.empty() ? platform::ModuleFolder(version_block::HostBlockAddress()) : folder_;
    // An id without a label is skipped, before its file is looked at.
    auto show = [this, &folder](int id, const std::string& name, const std::string& file) {
        if (QLabel* label = Label(id))
            label->setText(QString::fromStdString(AboutVersionLine(name, platform::JoinPath(folder, file))));
    };
    show(kHostLabel, "Tarvel", kHostProgramFile);
    const auto models = HostModels();
    // Stops at the shorter list: with fewer models than labels the remaining labels stay empty,
    // and models past the last label are not shown.
    for (size_t i = 0; i < models.size() && i < std::size(kModelLabels); ++i)
        show(kModelLabels[i], models[i].modelName, models[i].moduleFile);
}

void CAboutDlg::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, such as a restore after minimizing, and
    // don't read the versions again. Each show by the program does, which is harmless because the
    // texts are replaced, not appended.
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

int CAboutDlg::DoModal() { return dialogs::RunModal(*this, "CAboutDlg", owner_); }
