// The MD5 partition table at the start of an MD5 package, and "md5.img".
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "control/buffer/packages/tar_package.h"

namespace tvbuf {

constexpr size_t kMd5TableSize = 8192;
constexpr size_t kMd5EntrySize = 48;
constexpr size_t kMd5EntryNameSize = 44;
constexpr size_t kMd5EditableEntries = 128;       // entries 0 to 127
constexpr uint64_t kMd5ContentSize = 4'168'704;   // what the merges read of a package
constexpr size_t kMd5HeadSize = 8;
constexpr size_t kMd5EopFirst = 3;

using Md5TableBytes = std::array<uint8_t, kMd5TableSize>;

// Entry k's name (up to its NUL, at most 44 bytes) and Include flag.
std::string Md5EntryName(const Md5TableBytes& table, size_t k);
int32_t Md5EntryInclude(const Md5TableBytes& table, size_t k);
void SetMd5EntryInclude(Md5TableBytes& table, size_t k, int32_t include);
// Index of the first entry from 3 to 127 named "EOP", or -1.
int32_t FindMd5Eop(const Md5TableBytes& table);
bool IsAllZero(const Md5TableBytes& table);

// Reads the table of the MD5 package at `path`: a TAR package (by its name)
// gives its first 512 bytes to `tarHeader` and the next 8,192 to `table`; a
// raw package its first 8,192. A short file fills only the start of the
// table. False when the file cannot be opened or read.
bool ReadMd5PackageTable(const std::string& path, Md5TableBytes& table, TarHeaderBytes& tarHeader);

enum class Md5WriteStatus {
    kOk,
    kNotCreated,   // the file could not be created
    kWriteFailed,  // created, but not written whole; nothing is left of it
};

// Writes "md5.img" with `table` at `path` through a temporary file renamed
// over the target: the table and zeros, 4,168,704 bytes. asTar: `tarHeader`,
// the header read from the MD5 package, as it is (its size field and
// checksum unchanged, so a merge takes the package's entry length from it),
// then the same less its last 512 bytes; 4,168,704 bytes as well.
Md5WriteStatus WriteMd5ImageFile(const std::string& path, const Md5TableBytes& table,
                                 const TarHeaderBytes& tarHeader, bool asTar);
// The same; false when it cannot be written.
bool WriteMd5Image(const std::string& path, const Md5TableBytes& table, const TarHeaderBytes& tarHeader, bool asTar);

}  // namespace tvbuf
