// The unit EEPROM members of the USB controls and the EEPROM texts they and
// the serial-number dialog share.
#include "control/usb/usb_eeprom.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "control/buffer/base/messages.h"
#include "control/usb/usb_link.h"

namespace tvusb {

namespace {

// The closing zero is not copied as such: a shorter text is followed by the zeros already in the
// array, and a text of 16 characters or more fills it without a terminator.
EepromText PaddedText(const char* text) {
    EepromText bytes{};
    std::memcpy(bytes.data(), text, std::min(std::strlen(text), bytes.size()));
    return bytes;
}

// The unit at list position `position`, or null.
CUSBDevice* UnitAt(CUSBLibrary& units, int position) {
    if (position < 0 || static_cast<size_t>(position) >= units.units.size()) return nullptr;
    return units.units[static_cast<size_t>(position)].get();
}

// Reports why a member finds no unit to work on: a warning when no unit is
// open, an error when the position holds none. Null when there is a unit.
CUSBDevice* FindUnitOrReport(CUSBLibrary& units, int position) {
    // Both reports carry the same model text and differ only in their kind.
    const char* text = units.Model().textNotFound;
    if (!units.found) {
        SendMessageRequest(units.HostWindow(), MK_WARNING, text);
        return nullptr;
    }
    CUSBDevice* unit = UnitAt(units, position);
    if (!unit) SendMessageRequest(units.HostWindow(), MK_ERROR, text);
    return unit;
}

}  // namespace

EepromText SerialNumberText(char unit) {
    char text[kEepromTextBytes]{};
    // The fixed part is 10 characters long, so the unit character sits at offset 10 and five zero
    // bytes follow it.
    std::snprintf(text, sizeof text, "SERIAL 0x0%c", unit);
    return PaddedText(text);
}

EepromText HardwareRevisionText(const std::array<char, 4>& d) {
    char text[kEepromTextBytes]{};
    // The characters 1, 2, 3, 4 give "HWREV 1.234", with the digits at offsets 6, 8, 9 and 10.
    // kEepromRevisionDigits relies on these places, so a change to the format must be made there
    // too.
    std::snprintf(text, sizeof text, "HWREV %c.%c%c%c", d[0], d[1], d[2], d[3]);
    return PaddedText(text);
}

char UnitCharacter(int16_t number) {
    // As an unsigned value -1 becomes 65535, so the one comparison below sorts out negative
    // numbers as well.
    const auto n = static_cast<uint16_t>(number);
    return n < 10 ? static_cast<char>('0' + n) : ' ';
}

std::optional<int> DigitValue(uint8_t byte) {
    if (byte >= '0' && byte <= '9') return byte - '0';
    return std::nullopt;
}

// Character '7' gives item 8, and any byte that is no digit gives the blank item 0.
// DigitItemCharacter goes the other way.
int DigitItem(uint8_t byte) {
    const std::optional<int> digit = DigitValue(byte);
    return digit ? *digit + 1 : 0;
}

// Item 8 gives '7' again; item 0 and items outside the combo give a space, so a byte that was no
// digit does not come back as it was.
char DigitItemCharacter(int item) { return item >= 1 && item <= 10 ? static_cast<char>('0' + item - 1) : ' '; }

std::array<uint8_t, kBootHeaderBytes> EepromBootHeader(const UsbLinkValues& link) {
    return {kChipBootMarker, static_cast<uint8_t>(link.vendorId), static_cast<uint8_t>(link.vendorId >> 8),
            static_cast<uint8_t>(link.productId), static_cast<uint8_t>(link.productId >> 8)};
}

std::optional<std::string> CheckEepromImage(const ModelValues& model, std::span<const uint8_t> image,
                                            std::span<const uint8_t> unitHeader) {
    // The size is settled first, because the comparisons below read the header bytes from the
    // image without a check of their own.
    if (image.size() != kEepromBytes) {
        return "EEPROM write failed: the file holds " + std::to_string(image.size()) + " bytes, an EEPROM image " +
               std::to_string(kEepromBytes) + ".";
    }
    // For such a model the header is built from its own ids, and unitHeader is not looked at.
    if (model.usb->checksBootHeader) {
        const auto header = EepromBootHeader(*model.usb);
        if (!std::equal(header.begin(), header.end(), image.begin())) {
            return std::string("EEPROM write failed: the file does not start with the ") + model.modelName +
                   " boot header.";
        }
        return std::nullopt;
    }
    // The default empty unitHeader is refused here, so for these models the caller has to read the
    // first five bytes of the unit's EEPROM beforehand.
    if (unitHeader.size() != kBootHeaderBytes || !std::equal(unitHeader.begin(), unitHeader.end(), image.begin())) {
        return "EEPROM write failed: the file does not start with the header bytes of the unit's EEPROM.";
    }
    return std::nullopt;
}

bool TakesProtectCommands(const UsbLinkValues& link, const char* firmwareId) {
    constexpr size_t kCompared = 12;
    if (!link.lowestProtectingFirmware) return false;
    // The comparison is of text, not of version numbers, and stops at a closing zero: an
    // identifier that ends early ranks below a longer one that begins with it.
    return std::strncmp(firmwareId, link.lowestProtectingFirmware, kCompared) >= 0;
}

// Gives the unit number 0 to 9, or -1 when there is no unit or the read fails. The whole EEPROM is
// read, although only one byte of it decides the result.
short ReadEEPROM(CUSBLibrary& units, short nUSBDevice) {
    CUSBDevice* unit = FindUnitOrReport(units, nUSBDevice);
    if (!unit) return -1;
    std::vector<uint8_t> image(kEepromBytes, 0);
    if (!units.ReadUnitEeprom(*unit, 0, image.size(), image.data())) {
        SendMessageRequest(units.HostWindow(), MK_ERROR, "EEPROM read failed.");
        return -1;
    }
    const uint8_t stored = image[kEepromUnitDigit];
    if (const std::optional<int> digit = DigitValue(stored)) return static_cast<short>(*digit);
    // A unit without a digit counts as unit 0; say so, as two such units
    // cannot be told apart.
    char line[96];
    std::snprintf(line, sizeof line, "Unit EEPROM holds no unit number (byte 0x%02X); taken as unit 0.", stored);
    SendMessageRequest(units.HostWindow(), MK_LOG, line);
    return 0;
}

BOOL WriteEEPROM(CUSBLibrary& units, short nUSBDevice, short nSerialNO) {
    CUSBDevice* unit = FindUnitOrReport(units, nUSBDevice);
    if (!unit) return FALSE;
    // A number outside 0 to 9 is not refused; UnitCharacter makes it a space, which is written in
    // place of the digit.
    const EepromText text = SerialNumberText(UnitCharacter(nSerialNO));
    // All 16 bytes are written, zeros included, so nothing of a longer earlier text remains in the
    // field.
    if (!units.WriteUnitEeprom(*unit, kEepromSerialText, text.size(), text.data())) {
        SendMessageRequest(units.HostWindow(), MK_ERROR, "EEPROM write failed.");
        return FALSE;
    }
    // Reached only after a successful write, so a failed one announces no change.
    units.ReportUnitsChanged();
    return TRUE;
}

}  // namespace tvusb
