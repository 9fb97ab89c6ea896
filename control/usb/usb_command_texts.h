// How log lines name a unit command and what a unit's reply state means.
#pragma once

#include <cstdint>
#include <string>

#include "control/usb/usb_link.h"

namespace tvusb {

// "the data download frame (0x9001)"; an unknown code by its number only.
std::string CommandText(uint32_t code);

// "busy", "done", "accepted", "failure".
const char* StateMeaning(uint16_t state);

// Whether a unit's reply state passes a command frame (busy, done or
// accepted).
bool StatePasses(uint16_t state);

// "USB unit 2 (serial 1) answered the data download frame (0x9001) with
// state 2 (failure)."
std::string RefusalLine(const std::string& unitName, uint32_t code, uint16_t state);

// Whether a frame to `unit` that failed was answered with a failing state,
// as opposed to not (or not fully) answered.
bool RefusedByState(const CUSBDevice& unit);

}  // namespace tvusb
