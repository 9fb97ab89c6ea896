// "moviNAND & NAND File Open": a moviNAND file and a NAND file, or one merge
// file, chosen by two radio buttons; each file with its "Select" button, then
// "Open" and "Cancel". Open asks only for the paths of the chosen mode.
#pragma once

#include <QDialog>
#include <QPointer>

#include "control/buffer/images/movinand_files.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

class CmoviNANDFileSelectDlg final : public QDialog, public movinand_files::MoviNandFiles {
public:
    explicit CmoviNANDFileSelectDlg(QWidget* owner = nullptr);

    // Runs the dialog modally over its owner, the modal hook asked first.
    int DoModal() override;

    // Widgets by the control ids of the form's model (205 to 212), or null.
    QRadioButton* Radio(int id) const;
    QLineEdit* Edit(int id) const;
    QPushButton* SelectButton(int id) const;
    QPushButton* OpenButton() const { return open_; }
    QPushButton* CancelButton() const { return cancel_; }

    // Merge-file mode and the paths of the members.
    void OnInitDialog();
    // A click on either radio button: its mode, its edits and buttons on.
    void OnPairMode() { SetMode(movinand_files::kPairMode); }
    void OnMergeMode() { SetMode(movinand_files::kMergeMode); }
    // Open: the edits of the mode into the members; an empty one shows
    // "Select the file." and the dialog stays open.
    void OnOK();
    void accept() override { OnOK(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void SetMode(int mode);
    void OnSelect(movinand_files::Slot slot);
    QLineEdit* EditOf(movinand_files::Slot slot) const;

    QPointer<QWidget> owner_;
    QRadioButton* pairRadio_;
    QRadioButton* mergeRadio_;
    QLineEdit* moviNandEdit_;
    QLineEdit* nandEdit_;
    QLineEdit* mergeEdit_;
    QPushButton* moviNandSelect_;
    QPushButton* nandSelect_;
    QPushButton* mergeSelect_;
    QPushButton* open_;
    QPushButton* cancel_;
};

namespace dialogs {

// Lets engine code open this dialog (movinand_files::MakeMoviNandFiles): on
// the GUI thread the widgets, elsewhere the form without widgets. Call on the
// GUI thread; repeating it does no harm.
void InstallMoviNandFileDialog();

}  // namespace dialogs
