// Device operations of the simulated unit: the start commands play a script
// of status steps, STATUS_REQUEST answers the next step, BREAK stops the
// script, BUFFER_INFO_REQUEST answers the size and sums of the data the unit
// holds (those of its last download, unless they are set), ADAPTER_CHECK
// sends the adapter counters of the 16 sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim_library.h"

namespace tvksim {

struct Command;

struct StatusStep {
    std::string result;  // RUN, OK, FAIL or any other word
    std::string pro;     // decimal, may be negative
    std::string gang;    // hexadecimal
};

// "RESULT,PRO,GANG;..." -> steps; an error text in `error` when malformed.
std::vector<StatusStep> ParseScript(const std::string& text, std::string* error);

// The checksum and CRC the unit takes of the data it holds, fed in order as
// they arrive: the byte sum and the CRC (CRC-32 from a register of 0, or the
// signature CRC) of the range of the device, the image devices' bytes before
// the range counted as 0xFF. Image headers are not looked for: a test that
// needs the sums of one sets them (buffer-info).
class UnitSums {
public:
    // size: the bytes the unit is to hold.
    UnitSums(const SumRule& rule, uint64_t size);
    void Feed(uint64_t offset, const unsigned char* data, size_t n);
    // The low 16 bits of each, as BUFFER_INFO_REQUEST reports them.
    uint16_t Checksum() const;
    uint16_t Crc() const;

private:
    SumRule rule_;
    uint64_t first_ = 0, last_ = 0;  // inclusive; none when first_ > last_
    unsigned lastBits_ = 8;          // bits of the last byte that count in the checksum
    uint32_t sum_ = 0;
    uint32_t crc_;                   // CRC-32 as zlib carries it, or the signature register
};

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

    // The unit now holds `size` bytes with these sums (a download ended);
    // sums that were set stay.
    void Hold(uint64_t size, uint16_t checksum, uint16_t crc);

private:
    StatusStep NextStep();

    std::mutex mutex_;
    std::map<std::string, std::vector<StatusStep>> scripts_;  // by start command
    std::vector<StatusStep> playing_;
    size_t next_ = 0;
    StatusStep idle_{"OK", "0", "0000"};  // answered when no script plays
    std::string size_ = "0", checksum_ = "0000", crc_ = "0000";  // nothing held yet
    bool pinned_ = false;  // set by buffer-info
    std::vector<std::pair<int32_t, int32_t>> adapters_ = std::vector<std::pair<int32_t, int32_t>>(16, {0, 0});
};

}  // namespace tvksim
