// The device selection dialog: a find field, the manufacturers that have
// matching devices and the matching devices of one manufacturer.
#pragma once

#include <QDialog>
#include <QPointer>
#include <array>
#include <string>

#include "control/dialogs/logic/device_filter.h"
#include "control/dialogs/logic/editor_rules.h"
#include "platform/wintypes.h"

class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QTreeWidget;

class CSelectDeviceDlg : public QDialog {
public:
    // `owner` is the widget the dialog is shown over; it does not own the dialog.
    explicit CSelectDeviceDlg(QWidget* owner = nullptr);

    // Set by the caller before DoModal; not owned.
    const devsel::DeviceCatalog* Library = nullptr;
    // Record index of the chosen device; valid after IDOK (-1 before).
    int SelectedDevice = -1;
    std::string FindText;
    std::string InfoText;
    // Headings and widths of the list's columns, taken when the dialog opens.
    std::array<dialogs::DeviceColumn, 3> Columns = dialogs::EditorRules{}.selectColumns;

    // IDOK or IDCANCEL.
    int DoModal();

    static BOOL MatchesFilter(const std::string& filter, const std::string& manufacturer,
                              const std::string& device, const std::string& adapter);
    void FillLists(const std::string& filter, int position, BOOL rebuild);

    void OnInitDialog();
    void OnFindChanged();
    void OnManufacturerChanged();
    void OnDeviceChanged();
    void OnOK();

    QLineEdit* FindField() const { return find_; }
    QListWidget* ManufacturerList() const { return makers_; }
    QTreeWidget* DeviceList() const { return devices_; }
    QPlainTextEdit* InfoField() const { return info_; }

    void accept() override { OnOK(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void UpdateFields();
    void SelectTopManufacturer();
    int TopVisibleManufacturer() const;

    QPointer<QWidget> owner_;
    devsel::DeviceLists lists_;
    QLineEdit* find_;
    QListWidget* makers_;
    QTreeWidget* devices_;
    QPlainTextEdit* info_;
    bool filling_ = false;  // list changes made by the dialog itself
};
