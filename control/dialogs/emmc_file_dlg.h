// The eMMC image file dialogs of the merges: one edit box per file with a
// "Select" button, "Open" and "Cancel". They check nothing; the merges test
// the files.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <vector>

#include "control/dialogs/dialog_base.h"
#include "control/buffer/emmc_files.h"

class QLabel;
class QLineEdit;
class QPushButton;

// The widgets shared by the three dialogs, built from the rows of a form.
class CEmmcFileDlg : public QDialog {
public:
    // The row's edit box, Select button or label by control id (labels
    // without an id by row index through RowLabel), or null.
    QLineEdit* Edit(int editId) const;
    QPushButton* SelectButton(int buttonId) const;
    QLabel* RowLabel(size_t row) const;
    QPushButton* OpenButton() const { return open_; }
    QPushButton* CancelButton() const { return cancel_; }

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
    struct RowWidgets {
        emmc_files::Row row;
        QLabel* label;
        QLineEdit* edit;
        QPushButton* select;
    };

    emmc_files::FileForm& form_;
    QPointer<QWidget> owner_;
    std::vector<RowWidgets> rows_;
    QPushButton* open_;
    QPushButton* cancel_;
};

// "eMMC File Open": main and cache SMD image.
class CEMMCFileOpenDlg final : public emmc_files::SmdFiles, public CEmmcFileDlg {
public:
    explicit CEMMCFileOpenDlg(QWidget* owner = nullptr) : CEmmcFileDlg(*this, owner) {}
    int DoModal() override {
        return Showing([this] { return RunDialog(); });
    }
    void OnSelectMain() { OnSelect(emmc_files::Slot::Main); }
    void OnSelectCache() { OnSelect(emmc_files::Slot::Cache); }
};

// "eMMC File Open": main, modem and cache SMD image.
class CEMMCFileOpenDlg262 final : public emmc_files::SmdModemFiles, public CEmmcFileDlg {
public:
    explicit CEMMCFileOpenDlg262(QWidget* owner = nullptr) : CEmmcFileDlg(*this, owner) {}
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
    explicit CEMMCFileOpenDlg263(QWidget* owner = nullptr) : CEmmcFileDlg(*this, owner) {}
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

// Lets engine code open these dialogs (emmc_files::Make...Files): on the GUI
// thread the widgets, elsewhere the forms without widgets. Call on the GUI
// thread; repeating it does no harm.
void InstallEmmcFileDialogs();

}  // namespace dialogs
