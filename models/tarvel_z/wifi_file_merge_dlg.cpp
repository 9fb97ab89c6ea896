#include "models/tarvel_z/wifi_file_merge_dlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "control/dialogs/dialog_base.h"
#include "control/dialogs/emmc_file_dlg.h"
#include "platform/desktop.h"

using dialogs::FromQt;
using dialogs::ToQt;

namespace {

// Widths of the template in dialog units: edit boxes 267, buttons 50.
constexpr int kEditUnits = 267;
constexpr int kButtonUnits = 50;

}  // namespace

platform::FileDialogRequest wifi_merge::SelectRequest(wifi_files::Slot slot) {
    platform::FileDialogRequest r;
    if (slot == wifi_files::Slot::Config) {
        r.filter = "Header File(*.conf)|*.conf|All File(*.*)|*.*||";
        r.defaultExtension = "*.conf";
    } else {
        r.filter = "Data File(*.bin)|*.bin|All File(*.*)|*.*||";
        r.defaultExtension = "*.bin";
    }
    r.mustExist = true;
    return r;
}

CWIFIFileMerge::CWIFIFileMerge(QWidget* owner) : QDialog(nullptr), owner_(owner) {
    Ids = wifi_merge::kIds;
    setWindowTitle(QString::fromLatin1(wifi_files::kCaption));
    setObjectName(QString::number(Ids.templateId));
    const int buttonWidth = dialogs::DialogUnitsX(*this, kButtonUnits);

    auto row = [&](const char* text, int editId, int selectId, QLineEdit*& edit, QPushButton*& select) {
        auto* label = new QLabel(QString::fromLatin1(text), this);
        edit = new QLineEdit(this);
        edit->setObjectName(QString::number(editId));
        edit->setMinimumWidth(dialogs::DialogUnitsX(*this, kEditUnits));
        label->setBuddy(edit);
        select = new QPushButton(QStringLiteral("Select"), this);
        select->setObjectName(QString::number(selectId));
        select->setAutoDefault(false);
        select->setMinimumWidth(buttonWidth);
        return label;
    };
    QLabel* configLabel = row(wifi_merge::kConfigLabel, Ids.configEdit, Ids.configSelect, configEdit_, configSelect_);
    QLabel* dataLabel = row(wifi_merge::kDataLabel, Ids.imageEdit, Ids.imageSelect, dataEdit_, dataSelect_);
    connect(configSelect_, &QPushButton::clicked, this, [this] { OnSelectConfig(); });
    connect(dataSelect_, &QPushButton::clicked, this, [this] { OnSelectData(); });

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(dialogs::DialogUnitsX(*this, 4));
    grid->addWidget(configLabel, 0, 0, 1, 2);
    grid->addWidget(configEdit_, 1, 0);
    grid->addWidget(configSelect_, 1, 1);
    grid->setRowMinimumHeight(2, configLabel->sizeHint().height() / 2);
    grid->addWidget(dataLabel, 3, 0, 1, 2);
    grid->addWidget(dataEdit_, 4, 0);
    grid->addWidget(dataSelect_, 4, 1);
    grid->setColumnStretch(0, 1);

    const dialogs::OkCancel pair = dialogs::LayOutFileDialog(*this, grid, buttonWidth, [this] { OnOK(); });
    open_ = pair.ok;
    cancel_ = pair.cancel;
    setFixedHeight(sizeHint().height());
}

int CWIFIFileMerge::DoModal() {
    return Showing([this] { return dialogs::RunModal(*this, wifi_merge::kDialogName, owner_.data()); });
}

QLineEdit* CWIFIFileMerge::Edit(int id) const {
    return id == Ids.configEdit ? configEdit_ : id == Ids.imageEdit ? dataEdit_ : nullptr;
}

QPushButton* CWIFIFileMerge::SelectButton(int id) const {
    return id == Ids.configSelect ? configSelect_ : id == Ids.imageSelect ? dataSelect_ : nullptr;
}

void CWIFIFileMerge::OnSelect(wifi_files::Slot slot) {
    const std::optional<std::string> path =
        platform::Desktop().ChooseOpenFile(nullptr, wifi_merge::SelectRequest(slot));
    if (!path) return;
    (slot == wifi_files::Slot::Config ? configEdit_ : dataEdit_)->setText(ToQt(*path));
}

void CWIFIFileMerge::OnOK() {
    ConfigFilePath = FromQt(configEdit_->text());
    ImageFilePath = FromQt(dataEdit_->text());
    QDialog::accept();
}
