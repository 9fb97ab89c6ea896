// Text handling of the automation driver: call lines, typed arguments,
// message lines and HRESULT names.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation.h"
#include "platform/message.h"

namespace tvdriver {

// Splits a call line at blanks. Double quotes group text with blanks inside
// (\" and \\ escape inside quotes). Null on an unterminated quote; `error`
// says why.
std::optional<std::vector<std::string>> Tokenize(const std::string& line, std::string* error);

// One argument of a call with the storage that a by-reference variant points
// at. Kept in a std::deque so the addresses stay put.
struct Argument {
    enum class Out { None, Str, I4, I2 } out = Out::None;
    Variant value;
    std::string str;
    int32_t i4 = 0;
    int16_t i2 = 0;

    // The by-reference value after the call, as printed.
    std::string OutText() const;
};

// Parses "type:value" into `arg` (bool, i2, ui2, i4, cy, str, refstr, refi4,
// refi2). False with `error` set on bad syntax or a value out of range.
bool ParseArgument(const std::string& token, Argument& arg, std::string* error);

// Builds the arguments of a call from its tokens (after the member name).
bool ParseArguments(const std::vector<std::string>& tokens, std::deque<Argument>& args, std::string* error);

// "DISP_E_MEMBERNOTFOUND" and the like; empty for an unknown value.
const char* HResultName(HRESULT hr);
// "0x80020003 DISP_E_MEMBERNOTFOUND".
std::string DescribeHResult(HRESULT hr);

// One line for a message a control sent to its host window, e.g.
// "UM_MESSAGE_REQUEST 4 Log text". Texts are read only for the messages that
// carry them; line breaks in them are escaped.
std::string FormatMessage(UINT msg, WPARAM wParam, LPARAM lParam);

}  // namespace tvdriver
