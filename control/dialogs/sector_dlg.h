// The sector settings dialog: first sector, number of sectors, sector size
// and boot partition of a managed NAND read. The control keeps one object for
// its lifetime, so the numbers typed stay for the next opening.
#pragma once

#include <QDialog>
#include <QPointer>
#include <cstdint>
#include <string>

#include "control/dialogs/logic/sector_settings.h"
#include "platform/desktop.h"

class QComboBox;
class QLineEdit;
class DeviceCatalog;

class CSectorSettingDlg : public QDialog, public platform::IModalDialog {
public:
    // `appTitle` captions the dialog's message boxes; `owner` is the widget
    // the dialog is shown over (not its parent).
    explicit CSectorSettingDlg(std::string appTitle, QWidget* owner = nullptr);

    // The form the command uses (the device form until told otherwise). A
    // form other than the current one starts from its own first values;
    // the same form keeps the values of the last OK.
    void UseForm(const sector::Form& form);
    const sector::Form& Form() const { return *form_; }

    // Set by the command before each opening; not owned.
    const DeviceCatalog* Library = nullptr;
    int DeviceIndex = 0;

    uint32_t StartSector = 0;
    uint32_t SectorCount = 1;
    int32_t SectorSize = sector::kSectorSize;
    std::string BootPartition;

    // Sector count of the selected record; 0 without a library or record.
    int32_t MaxSectors() const;
    sector::Settings Values() const { return {StartSector, SectorCount, SectorSize, BootPartition}; }

    int DoModal() override;
    void OnInitDialog();
    // Checks the numbers; closes with IDOK or shows why and stays open.
    void OnOK();

    QLineEdit* StartField() const { return start_; }
    QLineEdit* CountField() const { return count_; }
    QComboBox* SizeList() const { return size_; }
    QComboBox* BootList() const { return boot_; }
    void accept() override { OnOK(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::string appTitle_;
    QPointer<QWidget> owner_;
    QLineEdit* start_;
    QLineEdit* count_;
    QComboBox* size_;
    QComboBox* boot_;
    QWidget* bootLabel_ = nullptr;
    const sector::Form* form_ = &sector::kDeviceForm;
};
