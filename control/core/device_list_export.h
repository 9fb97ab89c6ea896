// The device-list export of the controls: "SupportDevice.txt" in the buffer
// folder, one line per library record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/message.h"

inline constexpr const char* kDeviceListFile = "SupportDevice.txt";

// Writes `count` lines (line(i) for i from 0) to `path`, replacing the file
// whole once every line is written (a failed write leaves the old list), with
// the export's start, range and positions sent to `notify` when there is one.
// False when the file could not be written.
bool ExportDeviceList(const std::string& path, int32_t count, const std::function<std::string(int32_t)>& line,
                      HWND notify);
