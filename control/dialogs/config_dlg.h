// The configuration dialog: holds every option value of a control and shows
// them on four pages when asked.
#pragma once

#include <QDialog>
#include <QPointer>
#include <array>
#include <string>

#include "control/buffer/base/config_options.h"
#include "control/dialogs/logic/config_pages.h"
#include "platform/desktop.h"

class QTabWidget;
class CConfigFile;
class CConfigBuffer;
class CConfigFileType;
class CConfigNetwork;
class CConfigUSB;

// Texts of the networked units' dialog that name the model.
struct ConfigDlgTexts {
    std::string warningCaption;              // caption of the dialog's warnings
    std::array<std::string, 2> unitLabels;   // the unit check boxes
};

class CConfigDlg : public QDialog, public platform::IModalDialog {
public:
    // Sets every option to its default; shows nothing. `owner` is the widget
    // the dialog is shown over (see dialog_base.h); it does not own the dialog.
    explicit CConfigDlg(ConfigDlgTexts texts, QWidget* owner = nullptr);
    // The dialog of the model `row` describes (pages, texts, default masks).
    explicit CConfigDlg(ConfigDlgRow row, QWidget* owner = nullptr);

    ConfigOptions& Options() { return options_; }
    const ConfigOptions& Options() const { return options_; }

    // IDOK after OK (the controls copied into the options), else IDCANCEL.
    int DoModal() override;
    // Whether the unit choice (check boxes or USB list) may be changed; the
    // USB list takes it the next time the dialog opens.
    void SetSerialConfig(BOOL enable);
    void EnableUnitChoice(BOOL enable) { SetSerialConfig(enable); }

    // Fills the controls from the options; runs whenever the dialog is shown.
    void OnInitDialog();
    // Stores the controls the operator changed into the options and closes,
    // or warns and stays open.
    void OnOK();
    void OnCancel();

    QTabWidget* Tabs() const { return tabs_; }
    CConfigFile& FilePage() const { return *file_; }
    CConfigBuffer& BufferPage() const { return *buffer_; }
    CConfigFileType& FileTypePage() const { return *fileType_; }
    CConfigNetwork& NetworkPage() const { return *network_; }  // networked units only
    CConfigUSB& UsbPage() const { return *usb_; }              // USB units only

    void accept() override { OnOK(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    ConfigPagesRead ReadPages() const;

    ConfigDlgRow row_;
    QPointer<QWidget> owner_;
    ConfigOptions options_;
    QTabWidget* tabs_;
    CConfigFile* file_;
    CConfigBuffer* buffer_;
    CConfigFileType* fileType_;
    CConfigNetwork* network_ = nullptr;
    CConfigUSB* usb_ = nullptr;
    ConfigPagesRead opened_;  // the controls as they read after opening
};
