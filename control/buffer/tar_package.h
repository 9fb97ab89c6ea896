// TAR packages: the ustar header fields the merges use and the walk over an
// archive's entries.
#pragma once

#include <cstdint>
#include <string>

namespace tvbuf {

constexpr size_t kTarBlock = 512;

// True when the path's last three characters are "tar" or "TAR".
bool IsTarPackageName(const std::string& path);

// Fills `header` as a ustar header of a regular file `name` (at most 100
// bytes, else false) of `size` bytes, with its checksum.
bool MakeUstarHeader(const std::string& name, uint64_t size, uint8_t (&header)[kTarBlock]);

}  // namespace tvbuf
