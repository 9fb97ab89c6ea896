// The checksum target dialog: the programmer units or the buffer, as two
// radio buttons inside a group box, with OK and Cancel.
#pragma once

#include <QDialog>
#include <QPointer>
#include <string>

#include "platform/desktop.h"

class QRadioButton;

class CChecksumDlg : public QDialog, public platform::IModalDialog {
public:
    // `unitLabel` names the units on the first button ("Tarvel-K"); `owner` is
    // the widget the dialog is shown over (not its parent).
    explicit CChecksumDlg(const std::string& unitLabel, QWidget* owner = nullptr);

    int Choice = 0;  // 0 the units, 1 the buffer; read after IDOK

    int DoModal() override;
    void OnInitDialog();  // the first button is checked
    void OnOK();

    QRadioButton* UnitsButton() const { return units_; }
    QRadioButton* BufferButton() const { return buffer_; }
    void accept() override { OnOK(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPointer<QWidget> owner_;
    QRadioButton* units_;
    QRadioButton* buffer_;
};
