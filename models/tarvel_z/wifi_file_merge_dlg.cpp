/*
 * Builds the modal form that collects two file paths, one for the partition header and one for the
 * image data. The constructor makes one row per file and wires the buttons, and OnSelect fills the
 * edit of the row whose button was pressed. The edits hold the working state: the inherited path
 * strings are written here only in OnOK, so cancelling leaves them as they were. InstallDialog
 * registers the form under its control ids.
 */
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

// The owner is not passed to QDialog as parent, so it does not delete this dialog; the QPointer
// turns null if the owner goes first.
CWIFIFileMerge::CWIFIFileMerge(QWidget* owner) : QDialog(nullptr), owner_(owner) {
    // Set before the rows are built, because the object names come from these ids.
    Ids = wifi_merge::kIds;
    setWindowTitle(QString::fromLatin1(wifi_files::kCaption));
    setObjectName(QString::number(Ids.templateId));
    const int buttonWidth = dialogs::DialogUnitsX(*this, kButtonUnits);

    auto row = [&](const char* text, int editId, int selectId) {
        const dialogs::FileRow r = dialogs::MakeFileRow(*this, dialogs::DialogUnitsX(*this, kEditUnits), buttonWidth);
        r.label->setText(QString::fromLatin1(text));
        r.edit->setObjectName(QString::number(editId));
        r.select->setObjectName(QString::number(selectId));
        return r;
    };
    const dialogs::FileRow config = row(wifi_merge::kConfigLabel, Ids.configEdit, Ids.configSelect);
    const dialogs::FileRow data = row(wifi_merge::kDataLabel, Ids.imageEdit, Ids.imageSelect);
    configEdit_ = config.edit;
    configSelect_ = config.select;
    dataEdit_ = data.edit;
    dataSelect_ = data.select;
    connect(configSelect_, &QPushButton::clicked, this, [this] { OnSelectConfig(); });
    connect(dataSelect_, &QPushButton::clicked, this, [this] { OnSelectData(); });

    QGridLayout* grid = dialogs::LayOutTwoFileRows(*this, config, data);
    const dialogs::OkCancel pair = dialogs::LayOutFileDialog(*this, grid, buttonWidth, [this] { OnOK(); });
    open_ = pair.ok;
    cancel_ = pair.cancel;
    // Taken last, since the size hint depends on the finished layouts; only the height is fixed
    // here.
    setFixedHeight(sizeHint().height());
}

int CWIFIFileMerge::DoModal() {
    return Showing([this] { return dialogs::RunModal(*this, wifi_merge::kDialogName, owner_.data()); });
}

// An id that belongs to neither edit gives null.
QLineEdit* CWIFIFileMerge::Edit(int id) const {
    return id == Ids.configEdit ? configEdit_ : id == Ids.imageEdit ? dataEdit_ : nullptr;
}

QPushButton* CWIFIFileMerge::SelectButton(int id) const {
    return id == Ids.configSelect ? configSelect_ : id == Ids.imageSelect ? dataSelect_ : nullptr;
}

void CWIFIFileMerge::OnSelect(wifi_files::Slot slot) {
    const std::optional<std::string> path =
        platform::Desktop().ChooseOpenFile(nullptr, wifi_merge::SelectRequest(slot));
    // A cancelled chooser leaves the typed text alone.
    if (!path) return;
    (slot == wifi_files::Slot::Config ? configEdit_ : dataEdit_)->setText(ToQt(*path));
}

void CWIFIFileMerge::OnOK() {
    ConfigFilePath = FromQt(configEdit_->text());
    ImageFilePath = FromQt(dataEdit_->text());
    // Qualified on purpose: the overridden accept() calls OnOK, so a plain call would recurse
    // without end.
    QDialog::accept();
}

void wifi_merge::InstallDialog() {
    wifi_files::SetMaker(kIds, dialogs::MakeForm<CWIFIFileMerge, wifi_files::WifiFiles>);
}
