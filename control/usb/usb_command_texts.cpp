/*
 * Turns command codes and reply states into the words of the log lines. A code is looked up in a
 * fixed table of phrases and its hexadecimal number is added; a state is judged as passing or
 * failing by a fixed set of values. The refusal line joins both, and the same judgement tells a
 * caller whether a failed frame was answered with a failing state.
 */
#include "control/usb/usb_command_texts.h"

#include <cstdio>

namespace tvusb {

namespace {

const char* CommandWords(uint32_t code) {
    switch (code) {
        case UC_BLANK: return "the blank check frame";
        case UC_PROGRAM: return "the program frame";
        case UC_READ: return "the read frame";
        case UC_VERIFY: return "the verify frame";
        case UC_ERASE: return "the erase frame";
        case UC_AUTO: return "the auto frame";
        case UC_PROGRAM_VERIFY: return "the program and verify frame";
        case UC_REPORT_DEVICE: return "the selected device report frame";
        case UC_CHECKSUM: return "the checksum frame";
        case UC_ID_CHECK: return "the ID check frame";
        case UC_AUTO_MODE: return "the auto mode frame";
        case UC_MODE_USB: return "the USB mode frame";
        case UC_MODE_UART: return "the UART mode frame";
        case UC_ADAPTER_CHECK: return "the adapter check frame";
        case UC_EEPROM_PROTECT: return "the EEPROM protect frame";
        case UC_EEPROM_UNPROTECT: return "the EEPROM unprotect frame";
        case UC_SELECT_DEVICE: return "the device selection frame";
        case UC_QUERY_LIBRARY: return "the device list query frame";
        case UC_READ_LIBRARY: return "the device list read frame";
        case UC_LOAD_MEMORY: return "the memory load frame";
        case UC_START_BOOT: return "the start boot loader frame";
        case UC_DEBUG_BOOT: return "the debug boot loader frame";
        case UC_RUN_DEBUG: return "the debug run frame";
        case UC_RUN: return "the run frame";
        case UC_UPLOAD: return "the data upload frame";
        case UC_UPLOAD_PART: return "the partition upload frame";
        case UC_DOWNLOAD: return "the data download frame";
        case UC_DOWNLOAD_PART: return "the partial download frame";
        case UC_DOWNLOAD_PACKAGE: return "the library package download frame";
        case UC_SECTOR_BLOCK: return "the sector or header block frame";
        case UC_CRC_TABLE: return "the table download frame";
        case UC_POLL: return "the status poll";
        case UC_BREAK: return "the break frame";
        // No phrase: CommandText then falls back to the number alone.
        default: return nullptr;
    }
}

}  // namespace

std::string CommandText(uint32_t code) {
    char number[16];
    // The longest result, 0x and eight digits with the ending zero, takes 11 of the 16 bytes.
    std::snprintf(number, sizeof number, "0x%X", static_cast<unsigned>(code));
    const char* words = CommandWords(code);
    return words ? std::string(words) + " (" + number + ")" : std::string("the frame ") + number;
}

const char* StateMeaning(uint16_t state) {
    switch (state) {
        case 0: return "busy";
        case 1: return "done";
        case 3: return "accepted";
        default: return "failure";
    }
}

// Must stay in step with StateMeaning: the states passed here are the ones it does not call a
// failure. State 2 and everything from 4 up fail.
bool StatePasses(uint16_t state) { return state == 0 || state == 1 || state == 3; }

std::string RefusalLine(const std::string& unitName, uint32_t code, uint16_t state) {
    return unitName + " answered " + CommandText(code) + " with state " + std::to_string(state) + " (" +
           StateMeaning(state) + ").";
}

// Judges the state the unit object holds at the time of the call, so ask right after the failed
// frame, before another exchange with the unit.
bool RefusedByState(const CUSBDevice& unit) { return !StatePasses(unit.Status().state); }

}  // namespace tvusb
