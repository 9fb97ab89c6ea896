// The eMMC image file dialogs of the merges: one edit box per file with a
// "Select" button, "Open" and "Cancel". They check nothing; the merges test
// the files.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <vector>

#include "control/dialogs/dialog_base.h"
#include "control/buffer/merges/emmc_files.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

// The widgets shared by the three dialogs, built from the rows of its form's
// set when first needed (a form copied in after construction brings its set).
class CEmmcFileDlg : public QDialog {
public:
    // The row's edit box, Select button or label by control id (labels
    // without an id by row index through RowLabel), or null.
    QLineEdit* Edit(int editId);
    QPushButton* SelectButton(int buttonId);
    QLabel* RowLabel(size_t row);
    QPushButton* OpenButton() { return Built().open_; }
    QPushButton* CancelButton() { return Built().cancel_; }

    // Shows the labels of the form.
    void OnInitDialog();
    // Runs the open-file dialog of a row; its path replaces the edit's text.
    void OnSelect(emmc_files::Slot slot);
    // Copies each edit box into its path member and ends with OK.
    void OnOK();
    void accept() override { OnOK(); }

protected:
    CEmmcFileDlg(emmc_files::FileForm& form, QWidget* owner);
    // Runs the dialog modally over its owner, the modal hook asked first.
    int RunDialog();
    void showEvent(QShowEvent* event) override;

private:
    CEmmcFileDlg& Built();

    struct RowWidgets {
        emmc_files::Row row;
        QLabel* label;
        QLineEdit* edit;
        QPushButton* select;
    };

    emmc_files::FileForm& form_;
    QPointer<QWidget> owner_;
    std::vector<RowWidgets> rows_;
    QPushButton* open_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// Main and cache SMD image ("eMMC File Open"; Tarvel-W "eMMC File Merge").
class CEMMCFileOpenDlg final : public emmc_files::SmdFiles, public CEmmcFileDlg {
public:
    explicit CEMMCFileOpenDlg(QWidget* owner = nullptr, const emmc_files::FormSet& forms = emmc_files::PlainForms())
        : emmc_files::SmdFiles(forms), CEmmcFileDlg(*this, owner) {}
    int DoModal() override {
        return Showing([this] { return RunDialog(); });
    }
    void OnSelectMain() { OnSelect(emmc_files::Slot::Main); }
    void OnSelectCache() { OnSelect(emmc_files::Slot::Cache); }
};

// Main, modem and cache SMD image.
class CEMMCFileOpenDlg262 final : public emmc_files::SmdModemFiles, public CEmmcFileDlg {
public:
    explicit CEMMCFileOpenDlg262(QWidget* owner = nullptr, const emmc_files::FormSet& forms = emmc_files::PlainForms())
        : emmc_files::SmdModemFiles(forms), CEmmcFileDlg(*this, owner) {}
    int DoModal() override {
        return Showing([this] { return RunDialog(); });
    }
    void OnSelectMain() { OnSelect(emmc_files::Slot::Main); }
    void OnSelectModem() { OnSelect(emmc_files::Slot::Modem); }
    void OnSelectCache() { OnSelect(emmc_files::Slot::Cache); }
};

// "eMMC(TAR) File Merge": up to three TAR archives.
class CEMMCFileOpenDlg263 final : public emmc_files::TarFiles, public CEmmcFileDlg {
public:
    explicit CEMMCFileOpenDlg263(QWidget* owner = nullptr, const emmc_files::FormSet& forms = emmc_files::PlainForms())
        : emmc_files::TarFiles(forms), CEmmcFileDlg(*this, owner) {}
    int DoModal() override {
        return Showing([this] { return RunDialog(); });
    }
    void OnSelectTar1() { OnSelect(emmc_files::Slot::Tar1); }
    void OnSelectTar2() { OnSelect(emmc_files::Slot::Tar2); }
    void OnSelectTar3() { OnSelect(emmc_files::Slot::Tar3); }
};

namespace dialogs {

// The frame of the file dialogs: `rows` above "Open" and "Cancel" at the
// right, half a button's height apart; "Open" is the default and calls
// `onOpen`.
OkCancel LayOutFileDialog(QDialog& dialog, QLayout* rows, int buttonWidth, const std::function<void()>& onOpen);

// One file of a file dialog: its label over an edit box with a "Select"
// button beside it.
struct FileRow {
    QLabel* label = nullptr;
    QLineEdit* edit = nullptr;
    QPushButton* select = nullptr;
};
FileRow MakeFileRow(QDialog& dialog, int editWidth, int buttonWidth);
// Two file rows one above the other, half a line apart, the edits taking
// the width.
QGridLayout* LayOutTwoFileRows(QDialog& dialog, const FileRow& first, const FileRow& second);

// Lets engine code open these dialogs (emmc_files::Make...Files) in the set
// it asks for: on the GUI thread the widgets, on a worker with an owner
// window the widgets on that window's thread, elsewhere the forms without
// widgets. Call on the GUI thread; repeating it does no harm.
void InstallEmmcFileDialogs();

}  // namespace dialogs
