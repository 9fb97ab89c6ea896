// Hex text data files: Intel HEX, Motorola S-record, Tektronix, ASCII hex and
// BlueCore word hex. One loader reads them all, line by line; one writer per
// layout saves a buffer range.
#pragma once

#include <cstdint>
#include <string>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/memory_map_file.h"

namespace tvbuf {

enum HexFileType : int { kHexIntel = 1, kHexMotorola = 2, kHexTektronix = 3 };

// Longest line the loader takes as one (a 255-byte Intel record is 521
// characters); longer lines are read in pieces of this length.
constexpr size_t kMaxHexLine = 1024;

// Texts sent to the owner window.
inline constexpr const char* kOversizeQuestion = "The file size is bigger the buffer. Continues?";

// TRUE when the first lines of the file do not look like hex records (or the
// file cannot be opened).
BOOL FileLooksBinary(const std::string& path);

// Stores the records of a hex text file at record address - fileOffset +
// bufferOffset. Returns the run flag's final value, FALSE when the file is
// binary (FileLooksBinary, unless `probe` is false: then the records decide),
// cannot be opened, is text that is not hex, holds a record with a character
// that is not a hex digit or whose byte count runs past the end of its line
// (the owner is warned of the line), the operator declines to load a file
// larger than the buffer, or the whole file placed no byte in the buffer (no
// record, no data record, or data records all outside it). `why`, when
// given, gets the cause of a refusal that was not stopped, as words that
// follow the file's name ("holds no hexadecimal records", "could not be read
// into the buffer: line 3 holds a record cut short"); it is left alone
// otherwise. `leftOut`, when given, gets for a
// load that stands but left data bytes out (below the file offset, or at and
// past the buffer's end) words that follow the file's name and count them
// ("holds 3 data bytes that lie outside the buffer's ...: they were not
// loaded"); it is left alone otherwise.
BOOL LoadHexFile(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint64_t bufferOffset,
                 BOOL askOnOversize, const RunFlag* run, bool probe = true, std::string* why = nullptr,
                 std::string* leftOut = nullptr);

// Saves buffer bytes start..end (inclusive) as Intel, Motorola S3 or Tektronix
// records. Returns the run flag's final value, 0 when refused or the file
// cannot be written. A stopped or failed save leaves no file behind.
int32_t SaveHexFile(CMemoryMapFile& buf, const std::string& path, uint64_t start, uint64_t end, int type,
                    const RunFlag* run);
int32_t SaveAsciiHexFile(CMemoryMapFile& buf, const std::string& path, uint64_t start, uint64_t end,
                         const RunFlag* run);
int32_t SaveBlueCoreFile(CMemoryMapFile& buf, const std::string& path, uint64_t start, uint64_t end,
                         const RunFlag* run);

// Value of n hexadecimal digits, most significant first (a non-digit counts 0).
uint32_t HexDigitsToValue(const char* text, int n);
// Checksum of a record line built so far: type 1 Intel (two's complement of
// the byte sum after ':'), 2 Motorola (one's complement of the byte sum after
// "Sn"), 3 Tektronix (sum of the digit values after the 9-character header).
uint8_t LineChecksum(const char* line, int type);
// Reads a hexadecimal number as "%X" does; 0 when there is none.
uint32_t ParseHex(const char* text);

}  // namespace tvbuf
