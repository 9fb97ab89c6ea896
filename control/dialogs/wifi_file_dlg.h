// "WIFI Display File Merge": the partition configuration file and the image
// data file of the NAND image merge, each with a "Select" button, then "Open"
// and "Cancel". It checks nothing; the merge tests the files.
#pragma once

#include <QDialog>
#include <QPointer>

#include "control/buffer/merges/wifi_files.h"

class QLabel;
class QLineEdit;
class QPushButton;

class CWIFIFileOpenDlg final : public QDialog, public wifi_files::WifiFiles {
public:
    explicit CWIFIFileOpenDlg(QWidget* owner = nullptr);

    // Runs the dialog modally over its owner, the modal hook asked first.
    int DoModal() override;

    // Widgets by the control ids of the form's model (229 to 234 by default),
    // or null.
    QLabel* Label(int id) const;
    QLineEdit* Edit(int id) const;
    QPushButton* SelectButton(int id) const;
    QPushButton* OpenButton() const { return open_; }
    QPushButton* CancelButton() const { return cancel_; }

    // Shows the members in the fields, the controls named by the form's ids.
    void OnInitDialog();
    // Runs the open-file dialog of a row; on OK its path replaces the member
    // and the fields show the members again.
    void OnSelectConfig() { OnSelect(wifi_files::Slot::Config); }
    void OnSelectImage() { OnSelect(wifi_files::Slot::Image); }
    // Reads the fields into the members and ends with OK.
    void OnOK();
    void accept() override { OnOK(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void OnSelect(wifi_files::Slot slot);
    // Fields from the members.
    void Show();

    QPointer<QWidget> owner_;
    QLabel* configLabel_;
    QLabel* imageLabel_;
    QLineEdit* configEdit_;
    QLineEdit* imageEdit_;
    QPushButton* configSelect_;
    QPushButton* imageSelect_;
    QPushButton* open_;
    QPushButton* cancel_;
};

namespace dialogs {

// Lets engine code open this dialog (wifi_files::MakeWifiFiles): on the GUI
// thread the widgets, elsewhere the form without widgets. Call on the GUI
// thread; repeating it does no harm.
void InstallWifiFileDialog();

}  // namespace dialogs
