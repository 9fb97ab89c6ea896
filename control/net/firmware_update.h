// Firmware and package update of the programmer units over the network:
// sending the files of a package to the units and waiting for them to come
// back after their restart.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "control/core/package_reader.h"

class CNETDevice;
class CNETLibrary;

namespace tvfw {

// Pieces the file bytes are sent in.
inline constexpr size_t kSendPieceBytes = 65536;

struct UpdateTimings {
    int rounds = 3;               // reconnection rounds
    int roundWaitMs = 5000;       // sleep before each search
    int fileSaveTries = 3;        // receive time-outs the FILE_SAVE reply may take
    std::function<void(int ms)> sleep;  // null: the thread sleeps
};

// One package file to one unit: UPDATE, the bytes, the FILE_SAVE reply. An
// UPDATE answered UNK_COMMAND or BUSY logs the not-network-mode line, and
// every failure a line that names the unit and what went wrong, to the
// notify window of `report` when one is given.
bool SendFirmwareData(CNETDevice& unit, std::string_view token, const std::string& name, const std::string& data,
                      const UpdateTimings& timings, const CNETLibrary* report = nullptr);
// RESTART with the given keys; true on an "OK" reply, else a line naming the
// unit to the notify window of `report`.
bool SendRestart(CNETDevice& unit, std::string_view token, const std::pair<std::string, std::string>& keys,
                 const CNETLibrary* report = nullptr);
// Every file of the package to every unit, under the names of the link's
// model, then RESTART to each.
bool SendPackage(CNETLibrary& link, std::string_view token, const Package& package,
                 const std::pair<std::string, std::string>& keys, const UpdateTimings& timings);
// Waits for `units` units to come back: up to timings.rounds rounds of
// reconnect mode, sleep and `find`.
bool Reconnect(CNETLibrary& link, int32_t units, const UpdateTimings& timings, const std::function<int32_t()>& find);

}  // namespace tvfw
