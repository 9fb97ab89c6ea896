// "Setup EEPROM Serial Number": the service dialog that reads and writes the
// hardware revision and the unit number in a unit's EEPROM, dumps the
// EEPROM to "EEPROM.bin" (Ctrl+Read) and writes a whole EEPROM image from a
// file (Ctrl+Shift+Write). Where the model asks for it, a unit must answer
// the query frame before a write; units that take them are unprotected before
// and protected after it. The dialog works on the units the control holds.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <string>

#include "platform/desktop.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace tvusb {
class CUSBDevice;
class CUSBLibrary;
}  // namespace tvusb

class CSetupSerialNum final : public QDialog, public platform::IModalDialog {
public:
    // Control ids, also the widgets' object names.
    static constexpr int kRevisionCombos[4] = {1033, 1034, 1035, 1036};
    static constexpr int kUnitNumberCombo = 1037;
    static constexpr int kUnitCombo = 1038;
    static constexpr int kWriteButton = 1031;
    static constexpr int kReadButton = 1032;
    static constexpr int kOkButton = 1;

    // `units` is the control's unit list; `wantedUnit` the unit choice minus
    // one. `owner` is the widget the dialog is shown over (not its parent).
    CSetupSerialNum(tvusb::CUSBLibrary& units, int wantedUnit, QWidget* owner = nullptr);

    int DoModal() override;
    void OnInitDialog();
    void OnRead();
    void OnWrite();

    // Widgets by control id, or null.
    QComboBox* Combo(int id) const;
    QPushButton* Button(int id) const;
    QLabel* ListLabel() const { return listLabel_; }

    int WantedUnit() const { return wantedUnit_; }

    // Where the Ctrl and Shift state comes from (empty: the desktop's).
    void SetKeyQuery(std::function<Qt::KeyboardModifiers()> query) { keyQuery_ = std::move(query); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    tvusb::CUSBDevice* SelectedUnit();
    Qt::KeyboardModifiers Keys() const;
    void Box(platform::BoxKind kind, const std::string& text);
    void SaveDump(const uint8_t* image, size_t size);
    // The write steps between the unprotect and the protect command.
    void WriteFields(tvusb::CUSBDevice& unit);
    void WriteImage(tvusb::CUSBDevice& unit);

    tvusb::CUSBLibrary& units_;
    int wantedUnit_;
    QPointer<QWidget> owner_;
    std::function<Qt::KeyboardModifiers()> keyQuery_;
    QLabel* listLabel_;
    QComboBox* unitCombo_;
    QComboBox* revision_[4];
    QComboBox* unitNumber_;
    QPushButton* read_;
    QPushButton* write_;
    QPushButton* ok_;
};

namespace tvusb {

// The EEPROM setup member of the USB controls: with a unit open, the dialog
// on the unit list and the unit choice, then the host is told to search
// again; without one the "not found" warning.
void SetupEEPROM(CUSBLibrary& units, int unitChoice, QWidget* owner = nullptr);

}  // namespace tvusb
