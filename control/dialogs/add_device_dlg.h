// The Add Device dialog: picks "COMMON TAR2" devices of the library into the
// list of names that the common TAR block carries, and writes the block on
// Save.
#pragma once

#include <QDialog>
#include <QPointer>
#include <string>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/dialogs/logic/add_device.h"

class QLineEdit;
class QPushButton;
class QTreeWidget;

class CAddDeviceDlg : public QDialog {
public:
    // `owner` is the widget the dialog is shown over; it does not own the dialog.
    explicit CAddDeviceDlg(QWidget* owner = nullptr);

    // Set by the caller before DoModal; not owned. Without a library nothing
    // is listed.
    const add_device::LibraryRows* Library = nullptr;
    // The block the right list is loaded from and Save writes.
    tvbuf::CommonTarBlock* Block = &tvbuf::TheCommonTarBlock();
    // Caption of the dialog's message boxes.
    std::string WarningCaption = "Tarvel-K Warning";

    // IDOK after Save, else IDCANCEL.
    int DoModal();

    void OnInitDialog();
    void OnFindChanged();
    void OnAdd();
    void OnRemove();
    void OnOK();

    const add_device::SelectedDevices& Selected() const { return selected_; }

    QLineEdit* FindField() const { return find_; }
    QTreeWidget* DeviceList() const { return devices_; }
    QTreeWidget* SelectedList() const { return chosen_; }
    QPushButton* AddButton() const { return add_; }
    QPushButton* RemoveButton() const { return remove_; }
    QPushButton* SaveButton() const { return save_; }
    QPushButton* CancelButton() const { return cancel_; }

    void accept() override { OnOK(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FillDevices();
    void FillSelected();
    void UpdateAdd();
    void UpdateRemove();
    std::vector<size_t> SelectedRows(const QTreeWidget* list) const;

    QPointer<QWidget> owner_;
    add_device::SelectedDevices selected_;
    QLineEdit* find_;
    QTreeWidget* devices_;
    QTreeWidget* chosen_;
    QPushButton* add_;
    QPushButton* remove_;
    QPushButton* save_;
    QPushButton* cancel_;
};
