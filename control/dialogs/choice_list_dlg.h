// A modal dialog that offers one choice in a drop-down list inside a group
// box, with OK and Cancel. The auto-mode and communication-mode dialogs.
#pragma once

#include <QDialog>
#include <QPointer>
#include <string>

#include "control/dialogs/logic/mode_choices.h"
#include "platform/desktop.h"

class QComboBox;

class CChoiceListDlg : public QDialog, public platform::IModalDialog {
public:
    // `name` is the dialog's name for the modal hook; `owner` the widget it is
    // shown over (not its parent).
    CChoiceListDlg(const modes::ChoiceDialogText& text, std::string name, QWidget* owner);

    int Choice = 0;  // index of the chosen entry; read after IDOK

    int DoModal() override;
    void OnInitDialog();  // the list shows Choice
    void OnOK();          // Choice takes the list's entry

    QComboBox* ChoiceList() const { return list_; }
    void accept() override { OnOK(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::string name_;
    QPointer<QWidget> owner_;
    QComboBox* list_;
};

class CAutoModeDlg : public CChoiceListDlg {
public:
    explicit CAutoModeDlg(QWidget* owner = nullptr);
};

class CComModeDlg : public CChoiceListDlg {
public:
    // The networked units' dialog ("NETWORK", "UART").
    explicit CComModeDlg(QWidget* owner = nullptr);
    // `linkMode` names the units' own link, the first entry ("USB").
    CComModeDlg(const std::string& linkMode, QWidget* owner);
};
