/*
 * Supplies the texts of the choice dialogs and turns a chosen index into the value its command
 * uses. The order of the choices must therefore match the conversions.
 */
#include "control/dialogs/logic/mode_choices.h"

namespace modes {

ChoiceDialogText AutoModeText() {
    return {"AutoMode Config", "Select AutoMode", {"Erase - Program - Verify", "Erase", "Verify"}};
}

ChoiceDialogText ChecksumTargetText(const std::string& unitLabel) {
    return {"Checksum/CRC", "Select Target", {unitLabel, "GUI"}};
}

ChoiceDialogText ComModeText(const std::string& linkMode) {
    return {"ComMode Config", "Select ComMode", {linkMode, "UART"}};
}

int32_t AutoModeValue(int choice) { return choice + 1; }

bool ComModeOf(int value, ComMode* mode) {
    if (value != 0 && value != 1) return false;
    if (mode) *mode = static_cast<ComMode>(value);
    return true;
}

// Every choice other than 0, even a negative one, gives 15.
int32_t ChecksumCommandCode(int choice) { return choice == 0 ? 14 : 15; }

}  // namespace modes
