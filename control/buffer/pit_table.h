// PIT partition tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvbuf {

constexpr size_t kPitHeadSize = 28;
constexpr size_t kPitEntrySize = 132;

// A partition as the MD5 edit list shows it.
struct PitListItem {
    int32_t id;        // I
    std::string name;  // N, up to its NUL
};

// Lists identifier and name of each entry of the PIT file at `path`, stopping
// at the end of the file. False (and nothing listed) when it cannot be opened.
bool ListPitPartitions(const std::string& path, std::vector<PitListItem>& out);

}  // namespace tvbuf
