#include "control/dialogs/emmc_file_dlg.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "control/dialogs/dialog_base.h"
#include "platform/desktop.h"

using dialogs::FromQt;
using dialogs::ToQt;

namespace {

// Widths of the templates in dialog units: edit boxes 267, buttons 50.
constexpr int kEditUnits = 267;
constexpr int kButtonUnits = 50;


}  // namespace

CEmmcFileDlg::CEmmcFileDlg(emmc_files::FileForm& form, QWidget* owner)
    : QDialog(nullptr), form_(form), owner_(owner) {
    setWindowTitle(QString::fromLatin1(emmc_files::Caption(form.Kind())));
    const int buttonWidth = dialogs::DialogUnitsX(*this, kButtonUnits);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(dialogs::DialogUnitsX(*this, 4));
    int line = 0;
    for (const emmc_files::Row& row : emmc_files::Rows(form.Kind())) {
        auto* label = new QLabel(QString::fromLatin1(row.label), this);
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::number(row.editId));
        edit->setMinimumWidth(dialogs::DialogUnitsX(*this, kEditUnits));
        label->setBuddy(edit);
        auto* select = new QPushButton(QStringLiteral("Select"), this);
        select->setObjectName(QString::number(row.buttonId));
        select->setAutoDefault(false);
        select->setMinimumWidth(buttonWidth);
        if (row.labelId) label->setObjectName(QString::number(row.labelId));
        connect(select, &QPushButton::clicked, this, [this, slot = row.slot] { OnSelect(slot); });

        if (line) grid->setRowMinimumHeight(line++, label->sizeHint().height() / 2);
        grid->addWidget(label, line++, 0, 1, 2);
        grid->addWidget(edit, line, 0);
        grid->addWidget(select, line++, 1);
        rows_.push_back({row, label, edit, select});
    }
    grid->setColumnStretch(0, 1);

    const dialogs::OkCancel pair = dialogs::LayOutFileDialog(*this, grid, buttonWidth, [this] { OnOK(); });
    open_ = pair.ok;
    cancel_ = pair.cancel;
    // A modal frame: wider paths may widen it, nothing makes it taller.
    setFixedHeight(sizeHint().height());
}

QLineEdit* CEmmcFileDlg::Edit(int editId) const {
    for (const RowWidgets& r : rows_)
        if (r.row.editId == editId) return r.edit;
    return nullptr;
}

QPushButton* CEmmcFileDlg::SelectButton(int buttonId) const {
    for (const RowWidgets& r : rows_)
        if (r.row.buttonId == buttonId) return r.select;
    return nullptr;
}

QLabel* CEmmcFileDlg::RowLabel(size_t row) const { return row < rows_.size() ? rows_[row].label : nullptr; }

int CEmmcFileDlg::RunDialog() {
    return dialogs::RunModal(*this, emmc_files::DialogName(form_.Kind()), owner_.data());
}

void CEmmcFileDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CEmmcFileDlg::OnInitDialog() {
    for (const RowWidgets& r : rows_) r.label->setText(ToQt(form_.LabelOf(r.row)));
}

void CEmmcFileDlg::OnSelect(emmc_files::Slot slot) {
    for (const RowWidgets& r : rows_) {
        if (r.row.slot != slot) continue;
        const platform::FileDialogRequest request = emmc_files::SelectRequest(form_.FilterOf(slot));
        if (std::optional<std::string> path = platform::Desktop().ChooseOpenFile(nullptr, request))
            r.edit->setText(ToQt(*path));
        return;
    }
}

void CEmmcFileDlg::OnOK() {
    for (const RowWidgets& r : rows_)
        if (std::string* path = form_.PathOf(r.row.slot)) *path = FromQt(r.edit->text());
    QDialog::accept();
}

namespace dialogs {

OkCancel LayOutFileDialog(QDialog& dialog, QLayout* rows, int buttonWidth, const std::function<void()>& onOpen) {
    const OkCancel pair = AddOkCancel(dialog, onOpen);
    pair.ok->setText(QStringLiteral("Open"));
    for (QPushButton* b : {pair.ok, pair.cancel}) b->setMinimumWidth(buttonWidth);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(pair.ok);
    buttons->addWidget(pair.cancel);

    auto* layout = new QVBoxLayout(&dialog);
    layout->addLayout(rows);
    layout->addSpacing(pair.ok->sizeHint().height() / 2);
    layout->addLayout(buttons);
    return pair;
}

void InstallEmmcFileDialogs() {
    emmc_files::SetMakers({
        MakeForm<CEMMCFileOpenDlg, emmc_files::SmdFiles>,
        MakeForm<CEMMCFileOpenDlg262, emmc_files::SmdModemFiles>,
        MakeForm<CEMMCFileOpenDlg263, emmc_files::TarFiles>,
    });
}

}  // namespace dialogs
