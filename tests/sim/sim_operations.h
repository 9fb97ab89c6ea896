// Device operations of the simulated unit: the start commands play a script
// of status steps, STATUS_REQUEST answers the next step, BREAK stops the
// script, BUFFER_INFO_REQUEST answers the buffer's size and sums,
// ADAPTER_CHECK sends the adapter counters of the 16 sockets.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tvksim {

struct Command;

struct StatusStep {
    std::string result;  // RUN, OK, FAIL or any other word
    std::string pro;     // decimal, may be negative
    std::string gang;    // hexadecimal
};

// "RESULT,PRO,GANG;..." -> steps; an error text in `error` when malformed.
std::vector<StatusStep> ParseScript(const std::string& text, std::string* error);

class Operations {
public:
    Operations();

    // Whether a "set" name or command-line option belongs here: "script"
    // ("COMMAND=STEPS"), "buffer-info" ("SIZE,CHECKSUM,CRC", hexadecimal) or
    // "adapters" (sockets from 1: "PASS:FAIL" or -1 for no adapter, comma
    // separated; sockets not named count 0:0).
    static bool Owns(const std::string& lowerName);
    // An error text, or empty once taken (only checked when !apply).
    std::string Set(const std::string& lowerName, const std::string& value, bool apply);

    // Adds the start commands, STATUS_REQUEST, BREAK, BUFFER_INFO_REQUEST and
    // ADAPTER_CHECK.
    void Register(std::map<std::string, Command>& commands);

private:
    StatusStep NextStep();

    std::mutex mutex_;
    std::map<std::string, std::vector<StatusStep>> scripts_;  // by start command
    std::vector<StatusStep> playing_;
    size_t next_ = 0;
    StatusStep idle_{"OK", "0", "0000"};  // answered when no script plays
    std::string size_ = "0", checksum_ = "0000", crc_ = "0000";
    std::vector<std::pair<int32_t, int32_t>> adapters_ = std::vector<std::pair<int32_t, int32_t>>(16, {0, 0});
};

}  // namespace tvksim
