// The small choice dialogs of the unit commands (auto mode, checksum target,
// communication mode) and what a choice means to the command. No widgets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modes {

// One choice dialog: caption, group box title and the choices in index order.
struct ChoiceDialogText {
    std::string caption;
    std::string group;
    std::vector<std::string> choices;
};

ChoiceDialogText AutoModeText();
// `unitLabel` names the programmer units ("Tarvel-K").
ChoiceDialogText ChecksumTargetText(const std::string& unitLabel);
// The units' own link comes first: "NETWORK" or "USB".
inline constexpr const char* kNetworkMode = "NETWORK";
inline constexpr const char* kUsbMode = "USB";
ChoiceDialogText ComModeText(const std::string& linkMode = kNetworkMode);

// MODE value of the auto-mode request for a dialog choice: 1 erase, program
// and verify; 2 erase; 3 verify.
int32_t AutoModeValue(int choice);

// The link mode (network or USB) or UART.
enum class ComMode { Network = 0, Uart = 1 };

// Mode of a dialog choice or of a silent-mode argument; false when the value
// names no mode.
bool ComModeOf(int value, ComMode* mode);

// Command code the checksum command starts: 14 for the units, 15 for the
// buffer.
int32_t ChecksumCommandCode(int choice);

}  // namespace modes
