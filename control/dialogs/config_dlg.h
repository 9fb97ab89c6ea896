// The configuration dialog: holds every option value of a control and shows
// them on four pages when asked.
#pragma once

#include <QDialog>
#include <QPointer>
#include <array>
#include <string>

#include "control/buffer/config_options.h"
#include "control/dialogs/logic/config_pages.h"
#include "platform/desktop.h"

class QTabWidget;
class CConfigFile;
class CConfigBuffer;
class CConfigFileType;
class CConfigNetwork;

// Texts of the dialog that name the model.
struct ConfigDlgTexts {
    std::string warningCaption;              // caption of the dialog's warnings
    std::array<std::string, 2> unitLabels;   // the unit check boxes
};

class CConfigDlg : public QDialog, public platform::IModalDialog {
public:
    // Sets every option to its default; shows nothing. `owner` is the widget
    // the dialog is shown over (see dialog_base.h); it does not own the dialog.
    explicit CConfigDlg(ConfigDlgTexts texts, QWidget* owner = nullptr);

    ConfigOptions& Options() { return options_; }
    const ConfigOptions& Options() const { return options_; }

    // IDOK after OK (the controls copied into the options), else IDCANCEL.
    int DoModal() override;
    // Whether the unit check boxes may be changed.
    void SetSerialConfig(BOOL enable);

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
    CConfigNetwork& NetworkPage() const { return *network_; }

    void accept() override { OnOK(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    ConfigPagesRead ReadPages() const;

    ConfigDlgTexts texts_;
    QPointer<QWidget> owner_;
    ConfigOptions options_;
    QTabWidget* tabs_;
    CConfigFile* file_;
    CConfigBuffer* buffer_;
    CConfigFileType* fileType_;
    CConfigNetwork* network_;
    ConfigPagesRead opened_;  // the controls as they read after opening
};
