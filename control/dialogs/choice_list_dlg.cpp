/*
 * Offers a list of texts and reports the pick as an index in Choice, which works both ways. The
 * list shows the index Choice holds when the dialog opens, and only OK writes it back, so a
 * cancelled dialog keeps the earlier value. The derived dialogs just supply the texts and the
 * name.
 */
#include "control/dialogs/choice_list_dlg.h"

#include <QComboBox>
#include <QGroupBox>
#include <QShowEvent>
#include <QVBoxLayout>

#include "control/dialogs/dialog_base.h"

CChoiceListDlg::CChoiceListDlg(const modes::ChoiceDialogText& text, std::string name, QWidget* owner)
    : QDialog(nullptr), name_(std::move(name)), owner_(owner) {
    setWindowTitle(dialogs::ToQt(text.caption));
    auto* group = new QGroupBox(dialogs::ToQt(text.group), this);
    list_ = new QComboBox(group);
    for (const auto& c : text.choices) list_->addItem(dialogs::ToQt(c));
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(list_);
    dialogs::LayOutBesideOkCancel(*this, group, [this] { OnOK(); });
}

int CChoiceListDlg::DoModal() { return dialogs::RunModal(*this, name_, owner_.data()); }

void CChoiceListDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CChoiceListDlg::OnInitDialog() { list_->setCurrentIndex(Choice); }

void CChoiceListDlg::OnOK() {
    // With no entry selected the index is -1, and Choice takes that as it is.
    Choice = list_->currentIndex();
    QDialog::accept();
}

CAutoModeDlg::CAutoModeDlg(QWidget* owner) : CChoiceListDlg(modes::AutoModeText(), "CAutoModeDlg", owner) {}

CComModeDlg::CComModeDlg(QWidget* owner) : CComModeDlg(modes::kNetworkMode, owner) {}

CComModeDlg::CComModeDlg(const std::string& linkMode, QWidget* owner)
    : CChoiceListDlg(modes::ComModeText(linkMode), "CComModeDlg", owner) {}
