// Mode and sector commands of the simulated unit: SET_SECTOR takes the
// 65,536-byte sector block after its OK reply, keeps it in a file and answers
// DATA_SAVE.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace tvksim {

struct Command;
class Output;

struct ModeSettings {
    std::string token;
    std::string sectorPath;         // each received sector block replaces this file
    std::string dataSave = "OK";    // result word of the DATA_SAVE reply; "silent": none
};

class Modes {
public:
    Modes(ModeSettings settings, Output& out) : settings_(std::move(settings)), out_(out) {}

    // Adds SET_SECTOR.
    void Register(std::map<std::string, Command>& commands);

private:
    ModeSettings settings_;
    Output& out_;
    std::mutex mutex_;  // one block written at a time
};

}  // namespace tvksim
