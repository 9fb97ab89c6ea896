// Helpers of the TAR, MD5 table and PIT tests: archives built by hand and
// the outside tools (GNU tar, python3) run through the shell.
#pragma once

#include <cstdlib>
#include <string>

#include "control/buffer/packages/tar_package.h"
#include "tests/support/outside_tools.h"

namespace tvtest {

inline std::string Block(const uint8_t* header) {
    return std::string(reinterpret_cast<const char*>(header), tvbuf::kTarBlock);
}

// One ustar entry: header, data, zeros up to a multiple of 512.
inline std::string TarEntryBytes(const std::string& name, const std::string& data, char type = '0') {
    uint8_t header[tvbuf::kTarBlock];
    if (!tvbuf::MakeUstarHeader(name, data.size(), header)) std::abort();
    header[tvbuf::kTarTypeOffset] = static_cast<uint8_t>(type);
    tvbuf::SetTarChecksum(header);
    std::string out = Block(header) + data;
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out;
}

inline std::string TarEndBlocks() { return std::string(2 * tvbuf::kTarBlock, '\0'); }

}  // namespace tvtest
