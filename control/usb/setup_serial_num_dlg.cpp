/*
 * A modal Qt dialog that edits a unit's EEPROM through the unit list it is given by reference,
 * holding no copy of the EEPROM between clicks. Showing it refills the unit list; each Read or
 * Write then looks the chosen unit up again and works on it directly. Read turns stored bytes into
 * combo indexes, and Write turns combo indexes back into texts or sends a whole file. Both writing
 * paths run inside OnWrite, which puts the query and unprotect steps before them and the protect
 * step after them. SetupEEPROM is the entry point, and it reports a unit change once the dialog
 * has closed.
 */
#include "control/usb/setup_serial_num_dlg.h"

#include <unistd.h>

#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/base/messages.h"
#include "control/dialogs/dialog_base.h"
#include "control/usb/usb_eeprom.h"
#include "control/usb/usb_link.h"
#include "platform/module.h"

using dialogs::ToQt;
using platform::BoxKind;

namespace {

// Item 0 is the blank "_" entry and digit d sits at index d + 1, so with the prefix "0x0" the
// digit 7 is item 8 and shows "0x07". OnRead uses the result of DigitItem as an index here and
// WriteFields passes the index to DigitItemCharacter, so the item order must stay in step with
// both.
QComboBox* DigitCombo(QWidget* parent, int id, const char* prefix) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QString::number(id));
    combo->addItem(QString::fromLatin1(prefix) + QLatin1Char('_'));
    for (int d = 0; d <= 9; ++d) combo->addItem(QString::fromLatin1(prefix) + QString::number(d));
    return combo;
}

// The bytes of a file chosen for a whole-image write: at most one byte more
// than an EEPROM holds, so that a longer file is seen as such.
std::optional<std::vector<uint8_t>> ReadImageFile(const std::string& path) {
    // Only a regular file, opened without waiting on it.
    tvbuf::Fd file(tvbuf::OpenInputFile(path));
    struct stat st {};
    // The size is taken from the open descriptor, not the path, so it belongs to the very file
    // that is read below.
    if (file.get() < 0 || fstat(file.get(), &st) != 0) return std::nullopt;
    std::vector<uint8_t> bytes(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), tvusb::kEepromBytes + 1));
    // If the read fails the buffer is dropped, so the caller never checks or writes a partly
    // filled image.
    if (!tvbuf::PReadFull(file.get(), bytes.data(), bytes.size(), 0)) return std::nullopt;
    return bytes;
}

}  // namespace

// Only builds the widgets; the unit list stays empty until the first show event. The base gets no
// parent, and the owner is kept in a QPointer, which turns null if that widget is destroyed first.
CSetupSerialNum::CSetupSerialNum(tvusb::CUSBLibrary& units, int wantedUnit, QWidget* owner)
    : QDialog(nullptr), units_(units), wantedUnit_(wantedUnit), owner_(owner) {
    setWindowTitle(QStringLiteral("Setup EEPROM Serial Number"));

    listLabel_ = new QLabel(ToQt(units_.Model().libraryListLabel), this);
    unitCombo_ = new QComboBox(this);
    unitCombo_->setObjectName(QString::number(kUnitCombo));
    listLabel_->setBuddy(unitCombo_);
    for (int i = 0; i < 4; ++i) revision_[i] = DigitCombo(this, kRevisionCombos[i], "");
    unitNumber_ = DigitCombo(this, kUnitNumberCombo, "0x0");

    auto button = [this](const char* text, int id) {
        auto* b = new QPushButton(QString::fromLatin1(text), this);
        b->setObjectName(QString::number(id));
        return b;
    };
    read_ = button("Read", kReadButton);
    write_ = button("Write", kWriteButton);
    ok_ = button("OK", kOkButton);
    ok_->setDefault(true);
    connect(read_, &QPushButton::clicked, this, [this] { OnRead(); });
    connect(write_, &QPushButton::clicked, this, [this] { OnWrite(); });
    connect(ok_, &QPushButton::clicked, this, [this] { accept(); });

    auto* revisionRow = new QHBoxLayout;
    revisionRow->addWidget(revision_[0]);
    // The point stands after the first digit, so the digits 1, 2, 3, 4 read as 1.234.
    revisionRow->addWidget(new QLabel(QStringLiteral("."), this));
    for (int i = 1; i < 4; ++i) revisionRow->addWidget(revision_[i]);
    revisionRow->addStretch();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(read_);
    buttons->addWidget(write_);
    buttons->addWidget(ok_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(listLabel_);
    layout->addWidget(unitCombo_);
    layout->addLayout(revisionRow);
    layout->addWidget(unitNumber_, 0, Qt::AlignLeft);
    layout->addLayout(buttons);
}

int CSetupSerialNum::DoModal() { return dialogs::RunModal(*this, "CSetupSerialNum", owner_.data()); }

void CSetupSerialNum::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored. Skipping them keeps the user's selections from being reset in the middle of work.
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CSetupSerialNum::OnInitDialog() {
    for (QComboBox* combo : revision_) combo->setCurrentIndex(0);
    unitNumber_->setCurrentIndex(0);
    unitCombo_->clear();
    for (size_t i = 0; i < units_.units.size(); ++i) {
        const tvusb::CUSBDevice& unit = *units_.units[i];
        const std::string name = unit.device ? unit.device->Info().friendlyName : std::string();
        // The label shows the unit's slot, while the item data holds its position in the unit
        // list. The two may differ, and SelectedUnit looks up by position. A unit without a device
        // object appears with its slot alone.
        unitCombo_->addItem(ToQt(name) + QStringLiteral(" #%1").arg(unit.slot), QVariant::fromValue(int(i)));
    }
    if (unitCombo_->count() > 0) unitCombo_->setCurrentIndex(0);
}

QComboBox* CSetupSerialNum::Combo(int id) const {
    if (id == kUnitCombo) return unitCombo_;
    if (id == kUnitNumberCombo) return unitNumber_;
    for (int i = 0; i < 4; ++i) {
        if (id == kRevisionCombos[i]) return revision_[i];
    }
    return nullptr;
}

QPushButton* CSetupSerialNum::Button(int id) const {
    switch (id) {
        case kReadButton: return read_;
        case kWriteButton: return write_;
        case kOkButton: return ok_;
        default: return nullptr;
    }
}

Qt::KeyboardModifiers CSetupSerialNum::Keys() const {
    // Without a set query this asks the window system for the keys held at this moment, not those
    // of the last event handled.
    return keyQuery_ ? keyQuery_() : QGuiApplication::queryKeyboardModifiers();
}

void CSetupSerialNum::Box(BoxKind kind, const std::string& text) {
    const ModelValues& model = units_.Model();
    const char* caption = kind == BoxKind::Error         ? model.captionError
                          : kind == BoxKind::Information ? model.captionInformation
                          : kind == BoxKind::Question    ? model.captionQuestion
                                                         : model.captionWarning;
    platform::Desktop().MessageBox(nullptr, kind, caption, text);
}

// Gives a pointer still owned by the unit list, or null after showing the warning itself, so
// callers just return. The position is checked again because the list may have changed since the
// combo was filled.
tvusb::CUSBDevice* CSetupSerialNum::SelectedUnit() {
    const QVariant data = unitCombo_->currentData();
    const int position = data.isValid() ? data.toInt() : -1;
    if (position >= 0 && static_cast<size_t>(position) < units_.units.size()) {
        return units_.units[static_cast<size_t>(position)].get();
    }
    Box(BoxKind::Warning, units_.Model().textNotFound);
    return nullptr;
}

void CSetupSerialNum::OnRead() {
    tvusb::CUSBDevice* unit = SelectedUnit();
    if (!unit) return;
    // The whole EEPROM is read although only five digits are shown, because the same bytes serve
    // the dump. If the read fails, the combos keep their values.
    std::vector<uint8_t> image(tvusb::kEepromBytes, 0);
    if (!units_.ReadUnitEeprom(*unit, 0, image.size(), image.data())) {
        Box(BoxKind::Error, "EEPROM read failed.");
        return;
    }
    for (int i = 0; i < 4; ++i) revision_[i]->setCurrentIndex(tvusb::DigitItem(image[tvusb::kEepromRevisionDigits[i]]));
    unitNumber_->setCurrentIndex(tvusb::DigitItem(image[tvusb::kEepromUnitDigit]));
    // The keys are sampled after the EEPROM read, so Ctrl must still be held at that point for the
    // dump to be written.
    if (Keys().testFlag(Qt::ControlModifier)) SaveDump(image.data(), image.size());
}

void CSetupSerialNum::SaveDump(const uint8_t* image, size_t size) {
    const std::string path = platform::JoinPath(units_.ControlFolder(), tvusb::kEepromDumpFile);
    // Written whole under a temporary name, then renamed over the old dump.
    tvbuf::SafeOutputFile file(path);
    // The order matters: fsync comes before Commit so that the data is on disk before the rename
    // replaces the old dump. Any step that fails ends the chain and leads to the error box;
    // success is silent.
    if (file.ok() && file.Write(image, size) && fsync(file.fd()) == 0 && file.Commit()) return;
    Box(BoxKind::Error, "Cannot write " + path + ".");
}

void CSetupSerialNum::OnWrite() {
    tvusb::CUSBDevice* unit = SelectedUnit();
    if (!unit) return;
    // This comes before the unprotect command, so a unit that fails the query is left with its
    // protection untouched.
    if (units_.Link().eepromWriteAnswerTest && !units_.SendCommandFrame(*unit, tvusb::UC_QUERY_LIBRARY, 0, 1)) {
        Box(BoxKind::Error, "Please Set USB Mode.");
        return;
    }
    // Decided once, so that the unprotect and the protect command are either both sent or both
    // left out.
    const bool protects = tvusb::TakesProtectCommands(units_.Link(), unit->Status().firmwareId.data());
    bool writable = true;
    if (protects && !units_.SendCommandFrame(*unit, tvusb::UC_EEPROM_UNPROTECT, 0, 1)) {
        // A unit still locked would refuse the write; leave it alone.
        Box(BoxKind::Error, "EEPROM Unprotection failed.");
        writable = false;
    }
    if (writable) {
        // Sampled after the query and unprotect exchanges, so both keys must still be down here.
        // Ctrl or Shift alone leads to the ordinary field write.
        const Qt::KeyboardModifiers keys = Keys();
        if (keys.testFlag(Qt::ControlModifier) && keys.testFlag(Qt::ShiftModifier)) {
            WriteImage(*unit);
        } else {
            WriteFields(*unit);
        }
    }
    // Reached after a failed unprotect, a cancelled image write and a failed write alike, so none
    // of these skips the attempt to lock the unit again.
    if (protects && !units_.SendCommandFrame(*unit, tvusb::UC_EEPROM_PROTECT, 0, 1)) {
        Box(BoxKind::Error, "EEPROM Protection failed.");
    }
}

void CSetupSerialNum::WriteFields(tvusb::CUSBDevice& unit) {
    const tvusb::EepromText serial = tvusb::SerialNumberText(tvusb::DigitItemCharacter(unitNumber_->currentIndex()));
    std::array<char, 4> digits{};
    for (int i = 0; i < 4; ++i) digits[i] = tvusb::DigitItemCharacter(revision_[i]->currentIndex());
    const tvusb::EepromText revision = tvusb::HardwareRevisionText(digits);
    // The serial text goes first and the revision text is sent only if that succeeded; one message
    // covers both.
    const bool ok = units_.WriteUnitEeprom(unit, tvusb::kEepromSerialText, serial.size(), serial.data()) &&
                    units_.WriteUnitEeprom(unit, tvusb::kEepromRevisionText, revision.size(), revision.data());
    if (ok) {
        Box(BoxKind::Information, "EEPROM write success.");
    } else {
        Box(BoxKind::Error, "EEPROM write failed.");
    }
}

// Each early return here goes back to OnWrite, which still sends the protect command. Leaving by
// any route that bypasses OnWrite would break that.
void CSetupSerialNum::WriteImage(tvusb::CUSBDevice& unit) {
    if (platform::Desktop().MessageBox(nullptr, BoxKind::Question, units_.Model().captionQuestion,
                                       "Are you sure you want to write EEPROM?") != IDYES) {
        return;
    }
    platform::FileDialogRequest request;
    request.filter = "EEPROM Binary File(*.*)|*.*||";
    request.mustExist = true;
    const std::optional<std::string> path = platform::Desktop().ChooseOpenFile(nullptr, request);
    // Cancelling the file choice ends the write without a message.
    if (!path) return;
    const std::optional<std::vector<uint8_t>> image = ReadImageFile(*path);
    if (!image) {
        Box(BoxKind::Error, "EEPROM write failed: cannot read " + *path + ".");
        return;
    }
    // Where the model has no boot header of its own, the image must keep the
    // header the unit holds.
    std::array<uint8_t, tvusb::kBootHeaderBytes> held{};
    // Stays empty where the model checks the boot header itself. Otherwise it views `held`, which
    // is therefore declared outside the block so that it outlives the check below.
    std::span<const uint8_t> unitHeader;
    if (!units_.Link().checksBootHeader) {
        if (!units_.ReadUnitEeprom(unit, 0, held.size(), held.data())) {
            Box(BoxKind::Error, "EEPROM write failed: cannot read the unit's EEPROM header.");
            return;
        }
        unitHeader = held;
    }
    // A returned text means refusal and is shown as it is; the image is written only when there is
    // none.
    if (const std::optional<std::string> refusal = tvusb::CheckEepromImage(units_.Model(), *image, unitHeader)) {
        Box(BoxKind::Error, *refusal);
        return;
    }
    if (units_.WriteUnitEeprom(unit, 0, image->size(), image->data())) {
        Box(BoxKind::Information, "EEPROM write success");
    } else {
        Box(BoxKind::Error, "EEPROM write failed");
    }
}

namespace tvusb {

void SetupEEPROM(CUSBLibrary& units, int unitChoice, QWidget* owner) {
    if (!units.found) {
        SendMessageRequest(units.HostWindow(), MK_WARNING, units.Model().textNotFound);
        return;
    }
    CSetupSerialNum dialog(units, unitChoice - 1, owner);
    dialog.DoModal();
    // Runs however the dialog was closed and whether or not anything was written.
    units.ReportUnitsChanged();
}

}  // namespace tvusb
