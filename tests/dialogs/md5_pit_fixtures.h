// MD5 packages and PIT files for the dialog tests, built by their layouts.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "control/buffer/packages/md5_table.h"
#include "control/buffer/packages/tar_package.h"
#include "tests/support/test_env.h"

namespace tvtest {

inline void PutU32(std::string& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

// An MD5 table: entry k named names[k] with Include includes[k].
inline tvbuf::Md5TableBytes Md5Table(const std::vector<std::string>& names, const std::vector<int32_t>& includes) {
    tvbuf::Md5TableBytes t{};
    std::memcpy(t.data(), "MD5HEAD!", 8);
    for (size_t k = 0; k < names.size(); ++k) {
        std::memcpy(t.data() + 8 + 48 * k, names[k].data(), names[k].size());
        tvbuf::SetMd5EntryInclude(t, k, k < includes.size() ? includes[k] : 0);
    }
    return t;
}

// Entries "MBR", "GPT", "PIT", "P3".."P<eop-1>", then "EOP" at `eop`; the
// Include values from `includes` (missing ones 1).
inline tvbuf::Md5TableBytes Md5TableWithEop(int eop, std::vector<int32_t> includes = {}) {
    std::vector<std::string> names = {"MBR", "GPT", "PIT"};
    for (int k = 3; k < eop; ++k) names.push_back("P" + std::to_string(k));
    if (eop >= 0) names.push_back("EOP");
    includes.resize(names.size(), 1);
    if (eop >= 0) includes[static_cast<size_t>(eop)] = 0;
    return Md5Table(names, includes);
}

inline std::string TableBytes(const tvbuf::Md5TableBytes& t) { return std::string(t.begin(), t.end()); }

// A raw package: the table and `tail` bytes of 0x5A behind it.
inline void WriteRawPackage(const std::string& path, const tvbuf::Md5TableBytes& t, size_t tail = 4096) {
    WriteFile(path, TableBytes(t) + std::string(tail, '\x5A'));
}

// A TAR package: one ustar entry `entryName` whose data starts with the table.
inline std::string WriteTarPackage(const std::string& path, const tvbuf::Md5TableBytes& t,
                                   const std::string& entryName = "md5.img") {
    const std::string data = TableBytes(t) + std::string(4096, '\x5A');
    uint8_t header[tvbuf::kTarBlock];
    tvbuf::MakeUstarHeader(entryName, data.size(), header);
    const std::string head(reinterpret_cast<const char*>(header), sizeof header);
    WriteFile(path, head + data + std::string(1024, '\0'));
    return head;
}

// A PIT file listing `parts` (identifier, name); the name is copied into its
// 32-byte field as given, so a 32-byte name has no NUL.
inline void WritePit(const std::string& path, const std::vector<std::pair<uint32_t, std::string>>& parts) {
    std::string bytes(28 + 132 * parts.size(), '\0');
    PutU32(bytes, 0, 0x12349876);
    PutU32(bytes, 4, static_cast<uint32_t>(parts.size()));
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t at = 28 + 132 * i;
        PutU32(bytes, at + 8, parts[i].first);
        bytes.replace(at + 36, parts[i].second.size(), parts[i].second);
        bytes.replace(at + 68, 4, "file");
    }
    WriteFile(path, bytes);
}

}  // namespace tvtest
