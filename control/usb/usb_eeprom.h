// The two text fields of a unit EEPROM (hardware revision, unit number), its
// boot header and the rules the serial-number dialog and the EEPROM members
// share. No widgets here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "control/core/model_values.h"

namespace tvusb {

constexpr size_t kEepromTextBytes = 16;
constexpr size_t kBootHeaderBytes = 5;
constexpr uint8_t kChipBootMarker = 0xC2;
// The revision digits inside "HWREV %c.%c%c%c" at 0x1F20.
constexpr std::array<uint16_t, 4> kEepromRevisionDigits = {0x1F26, 0x1F28, 0x1F29, 0x1F2A};
// The file a Ctrl+Read leaves in the control folder.
constexpr const char* kEepromDumpFile = "EEPROM.bin";

using EepromText = std::array<uint8_t, kEepromTextBytes>;

// "SERIAL 0x0%c", zero-padded.
EepromText SerialNumberText(char unit);
// "HWREV %c.%c%c%c", zero-padded.
EepromText HardwareRevisionText(const std::array<char, 4>& digits);

// The unit character for a number: its digit when the number, taken as an
// unsigned 16-bit value, is below 10; otherwise a space.
char UnitCharacter(int16_t number);
// 0..9 for the characters '0'..'9', nothing for any other byte.
std::optional<int> DigitValue(uint8_t byte);

// Digit combos: item 0 is the blank ("_"), item k the digit k - 1.
int DigitItem(uint8_t byte);
char DigitItemCharacter(int item);

// 0xC2, then the model's vendor and product id, little-endian.
std::array<uint8_t, kBootHeaderBytes> EepromBootHeader(const UsbLinkValues& link);

// Why `image` cannot be written whole to a unit of this model; nothing when
// it can. It must be a full EEPROM that starts with the model's boot header,
// or, where the model's units carry none, with `unitHeader`: the first bytes
// the unit's EEPROM holds now, so that the unit keeps its identity.
std::optional<std::string> CheckEepromImage(const ModelValues& model, std::span<const uint8_t> image,
                                            std::span<const uint8_t> unitHeader = {});

// Whether a unit with this firmware identifier takes the protect commands:
// its first 12 characters compare, byte by byte, at least as high as the
// model's lowest protecting firmware. Never where the model has none.
bool TakesProtectCommands(const UsbLinkValues& link, const char* firmwareId);

}  // namespace tvusb
