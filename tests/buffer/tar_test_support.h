// Helpers of the TAR, MD5 table and PIT tests: archives built by hand and
// the outside tools (GNU tar, python3) run through the shell.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/buffer/tar_package.h"

namespace tvtest {

// Runs a shell command; its standard output, and whether it exited with 0.
inline bool Shell(const std::string& command, std::string* out = nullptr) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return false;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) text.append(chunk, n);
    int rc = pclose(p);
    if (out) *out = text;
    return rc == 0;
}

inline bool HaveTool(const std::string& name) { return Shell("command -v " + name + " >/dev/null 2>&1"); }

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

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
