/*
 * Shows two file paths, each in a row with a label, an edit box and a select button, and moves
 * them between the widgets and the members inherited from the form's model. Show copies labels,
 * paths and control ids from the members into the widgets; OnOK copies the typed paths back and
 * accepts. It runs once in the constructor and again on a show event, so values set in between
 * still reach the screen.
 */
#include "control/dialogs/wifi_file_dlg.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <utility>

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

CWIFIFileOpenDlg::CWIFIFileOpenDlg(QWidget* owner) : QDialog(nullptr), owner_(owner) {
    setWindowTitle(QString::fromLatin1(wifi_files::kCaption));
    const int buttonWidth = dialogs::DialogUnitsX(*this, kButtonUnits);

    // Object names carry the control ids of the form's model (Show sets them).
    const dialogs::FileRow config = dialogs::MakeFileRow(*this, dialogs::DialogUnitsX(*this, kEditUnits), buttonWidth);
    const dialogs::FileRow image = dialogs::MakeFileRow(*this, dialogs::DialogUnitsX(*this, kEditUnits), buttonWidth);
    configLabel_ = config.label;
    configEdit_ = config.edit;
    configSelect_ = config.select;
    imageLabel_ = image.label;
    imageEdit_ = image.edit;
    imageSelect_ = image.select;
    connect(configSelect_, &QPushButton::clicked, this, [this] { OnSelectConfig(); });
    connect(imageSelect_, &QPushButton::clicked, this, [this] { OnSelectImage(); });

    QGridLayout* grid = dialogs::LayOutTwoFileRows(*this, config, image);
    const dialogs::OkCancel pair = dialogs::LayOutFileDialog(*this, grid, buttonWidth, [this] { OnOK(); });
    open_ = pair.ok;
    cancel_ = pair.cancel;
    // The labels get their texts here, before the size hint below is taken for the fixed height.
    Show();
    // A modal frame: wider paths may widen it, nothing makes it taller.
    setFixedHeight(sizeHint().height());
}

int CWIFIFileOpenDlg::DoModal() {
    return Showing([this] { return dialogs::RunModal(*this, wifi_files::kDialogName, owner_.data()); });
}

QLabel* CWIFIFileOpenDlg::Label(int id) const {
    return id == Ids.configLabel ? configLabel_ : id == Ids.imageLabel ? imageLabel_ : nullptr;
}

QLineEdit* CWIFIFileOpenDlg::Edit(int id) const {
    return id == Ids.configEdit ? configEdit_ : id == Ids.imageEdit ? imageEdit_ : nullptr;
}

QPushButton* CWIFIFileOpenDlg::SelectButton(int id) const {
    return id == Ids.configSelect ? configSelect_ : id == Ids.imageSelect ? imageSelect_ : nullptr;
}

void CWIFIFileOpenDlg::showEvent(QShowEvent* event) {
    // A spontaneous event comes from the window system, for instance when a minimised window
    // returns; filling the fields then would replace typed text with the older members.
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CWIFIFileOpenDlg::OnInitDialog() { Show(); }

void CWIFIFileOpenDlg::Show() {
    setObjectName(QString::number(Ids.templateId));
    const std::pair<QWidget*, int> named[] = {{configLabel_, Ids.configLabel},   {imageLabel_, Ids.imageLabel},
                                              {configEdit_, Ids.configEdit},     {imageEdit_, Ids.imageEdit},
                                              {configSelect_, Ids.configSelect}, {imageSelect_, Ids.imageSelect}};
    for (const auto& [widget, id] : named) widget->setObjectName(QString::number(id));
    configLabel_->setText(ToQt(ConfigLabel));
    imageLabel_->setText(ToQt(ImageLabel));
    configEdit_->setText(ToQt(ConfigFilePath));
    imageEdit_->setText(ToQt(ImageFilePath));
}

// Show rewrites both fields from the members, so both are read back before it runs; otherwise text
// typed into the other row would be lost.
void CWIFIFileOpenDlg::OnSelect(wifi_files::Slot slot) {
    const std::optional<std::string> path =
        platform::Desktop().ChooseOpenFile(nullptr, wifi_files::SelectRequest(slot));
    // On cancel neither members nor fields change.
    if (!path) return;
    // The other field keeps what was typed into it.
    ConfigFilePath = FromQt(configEdit_->text());
    ImageFilePath = FromQt(imageEdit_->text());
    *PathOf(slot) = *path;
    Show();
}

void CWIFIFileOpenDlg::OnOK() {
    ConfigFilePath = FromQt(configEdit_->text());
    ImageFilePath = FromQt(imageEdit_->text());
    // Named with its class because accept() is overridden to call OnOK; a plain accept() here
    // would recurse without end.
    QDialog::accept();
}

namespace dialogs {

void InstallWifiFileDialog() {
    wifi_files::SetMaker(MakeForm<CWIFIFileOpenDlg, wifi_files::WifiFiles>);
}

}  // namespace dialogs
