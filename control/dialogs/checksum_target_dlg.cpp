/*
 * Asks whether the programmer units or the buffer is the checksum target and hands the answer back
 * in Choice. Each opening starts over with the first button, and Cancel leaves Choice at 0, so the
 * value counts only after IDOK.
 */
#include "control/dialogs/checksum_target_dlg.h"

#include <QGroupBox>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "control/dialogs/dialog_base.h"
#include "control/dialogs/logic/mode_choices.h"

CChecksumDlg::CChecksumDlg(const std::string& unitLabel, QWidget* owner) : QDialog(nullptr), owner_(owner) {
    const modes::ChoiceDialogText text = modes::ChecksumTargetText(unitLabel);
    setWindowTitle(dialogs::ToQt(text.caption));
    auto* group = new QGroupBox(dialogs::ToQt(text.group), this);
    units_ = new QRadioButton(dialogs::ToQt(text.choices[0]), group);
    buffer_ = new QRadioButton(dialogs::ToQt(text.choices[1]), group);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(units_);
    groupLayout->addWidget(buffer_);
    dialogs::LayOutBesideOkCancel(*this, group, [this] { OnOK(); });
}

int CChecksumDlg::DoModal() { return dialogs::RunModal(*this, "CChecksumDlg", owner_.data()); }

void CChecksumDlg::showEvent(QShowEvent* event) {
    // A spontaneous show event comes from the window system, as after a restore, and must not
    // reset the operator's pick.
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CChecksumDlg::OnInitDialog() {
    units_->setChecked(true);
    Choice = 0;
}

void CChecksumDlg::OnOK() {
    Choice = buffer_->isChecked() ? 1 : 0;
    // The base class is named because this class's own accept calls OnOK and would recurse.
    QDialog::accept();
}
