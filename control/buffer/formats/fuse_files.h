// Fuse maps of programmable logic devices: JEDEC text files and POF packet
// files. Fuse n is bit (n % 8) of buffer byte n / 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/device_view.h"

namespace tvbuf {

// Most fuses a JEDEC load places (the map takes 64 KiB of the buffer).
constexpr uint64_t kMaxJedecFuses = 0x80000;
// Fuses a saved JEDEC "L" field holds.
constexpr uint64_t kJedecFusesPerField = 32;

// The test vectors of a JEDEC file stay below this many characters.
constexpr size_t kMaxJedecVectorText = 65535;

constexpr uint16_t kPofTagDeviceName = 2;
constexpr uint16_t kPofTagBlock = 7;
constexpr uint16_t kPofTagEnd = 8;
constexpr uint16_t kPofTagFuses = 17;
constexpr size_t kPofHeaderSize = 12;
constexpr size_t kPofPacketHead = 6;  // uint16 tag, uint32 body length

// What a JEDEC load did not take: the fuses the map holds, the fuse count the
// file states in its "QF" field, and the fuse states of its "L" fields that
// lie beyond the map.
struct JedecNotTaken {
    uint64_t mapFuses = 0;
    std::optional<uint64_t> fileFuses;
    uint64_t dropped = 0;       // fuse states given beyond the map
    uint64_t firstDropped = 0;  // the lowest of those fuses
};
// The operator's warning of what was not taken; empty when all was.
std::string JedecNotTakenText(const JedecNotTaken& notTaken);

// Loads the "L" fields of a JEDEC file into the fuse map (the first
// min(BufferSize, kMaxJedecFuses) fuses; every byte of the map is cleared
// first to the default of its "F" field, the bits of a last partial byte
// past the last fuse included). fileChecksum gets the "C" field (0 without
// one), setFuses the number of fuses set. FALSE when the file cannot be read,
// is cut short (no end character, or a field without its closing "*": the
// buffer is not touched), has no "L" field that can be taken or gives fuse
// states only beyond the map (the owner is told); otherwise the
// run flag's final value. Every malformed field (a number that is missing,
// negative, not decimal or past 64 bits; a default, security or checksum
// field not in its form; a missing start character) gets a log line to the
// owner window quoting the file, as does a refusal. With the device, a model
// whose files carry them also reads its user fuses and test vectors.
// `notTaken`, when given, gets what the map could not take; `refusal`, when
// given, the line of a refusal the owner is told of. The map is built in
// memory and goes to the buffer in one checked write once the fields are
// read; a failed write answers FALSE with the fills' line for "JEDEC file
// load" (in place of any refusal), put in `refusal` for the caller to tell
// or, without it, told to the owner.
BOOL LoadJedecFile(CMemoryMapFile& buf, const std::string& path, uint32_t* fileChecksum, uint32_t* setFuses,
                   const RunFlag* run, const DeviceView* device = nullptr, JedecNotTaken* notTaken = nullptr,
                   std::string* refusal = nullptr);
// Writes the fuse map of the device record `device` as a JEDEC file: header
// fields, the fuses as "L" fields, the fuse checksum. Returns the run flag's
// final value, 0 when the file cannot be written or there is no buffer (the
// reason logged); a stopped or failed save leaves no file behind. The
// buffer's model names the program in the second line and says which range
// the checksum covers.
int32_t SaveJedecFile(CMemoryMapFile& buf, const std::string& path, int32_t device, const RunFlag* run);
// The same for a record given with its manufacturer's name.
int32_t SaveJedecFile(CMemoryMapFile& buf, const std::string& path, const DeviceView& device,
                      const std::string& manufacturer, const RunFlag* run);

// Loads the fuse packets of a POF file. 0 when the file cannot be read, lacks
// the "POF" tag, is malformed (a packet that runs past the file end or is
// shorter than its fields), holds no fuse or block packet before its end, or
// places no fuse in the buffer; but for an unreadable file, `error`, when
// given, then says why, and the same text goes to the owner window as a log
// line. Nothing is stored from a malformed file; fuses beyond the buffer are
// dropped. A packet whose buffer write fails ends the load with 0 and the
// fills' line for "POF file load" (in `error` when given, else told to the
// owner). Otherwise the run flag's final value.
int32_t LoadPofFile(CMemoryMapFile& buf, const std::string& path, const RunFlag* run, std::string* error = nullptr);
// Writes the device name, fuse data and end packets; 1 when written, 0 when
// the file cannot be written, there is no buffer (the reason logged) or the
// run flag is cleared (no file is left).
int32_t SavePofFile(CMemoryMapFile& buf, const std::string& path, int32_t device, const RunFlag* run);
int32_t SavePofFile(CMemoryMapFile& buf, const std::string& path, const DeviceView& device,
                    const RunFlag* run);

// One JEDEC field line: the letter, the bits as '0'/'1', "*" and a line end.
std::string WriteFuseField(const std::string& bits, char letter);
// The device name a saved POF file carries under the model's rules.
std::string PofDeviceName(const DeviceView& device, const FormatRules& rules);

// Value of the first "C" field (four hexadecimal digits, "*", then a line
// end); 0 when there is none.
uint32_t ReadJedecChecksum(const char* text, size_t length);
// Sets or clears fuse `fuse` of a map.
void SetFuseBit(uint8_t* map, uint64_t fuse, bool value);
// Number of fuses set among the first `fuses` of a map.
uint32_t CountFuseBits(const uint8_t* map, uint64_t fuses);

// Little-endian values appended to `out` / read at `pos`, which moves on.
// The readers expect the bytes to be there.
void WriteLE16(std::string& out, uint16_t value);
void WriteLE32(std::string& out, uint32_t value);
uint16_t ReadLE16(const uint8_t* data, size_t& pos);
uint32_t ReadLE32(const uint8_t* data, size_t& pos);

}  // namespace tvbuf
