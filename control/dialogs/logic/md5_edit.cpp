/*
 * Builds the row labels of the MD5 dialog from the partition list and decides which rows are
 * locked. The gptMode that ListRows finds is meant as input to IsLocked, where it frees the first
 * two rows from their general lock.
 */
#include "control/dialogs/logic/md5_edit.h"

#include <cstdio>

namespace md5_edit {

std::string PrintableName(const std::string& name) {
    std::string out;
    // The limit counts characters of the name, so a label with escapes can be longer than the
    // field.
    for (size_t i = 0; i < name.size() && i < kPitNameField; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == 0) break;
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string PartitionLabel(int32_t id, const std::string& name) {
    return "Partition[" + std::to_string(id) + "] - " + PrintableName(name);
}

Listing ListRows(const std::vector<tvbuf::PitListItem>& partitions, int rowCount) {
    Listing listing;
    bool seen = false;
    for (const tvbuf::PitListItem& p : partitions) {
        const std::string name = p.name.substr(0, p.name.find('\0'));
        if (p.id >= 70 && p.id <= 79 && (name == "SGPT" || name == "PGPT")) {
            // The two names count together: one "SGPT" and one "PGPT" are enough.
            if (seen) listing.gptMode = true;
            seen = true;
        }
    }
    // The GPT mode is already decided here, so it is valid even when no labels are made.
    if (rowCount <= 0) return listing;
    // Rows beyond the last partition keep this text.
    listing.labels.resize(static_cast<size_t>(rowCount), "Partition[NO ID]");
    const char* fixed[] = {"Partition Info. - MBR", "Partition Info. - GPT", "PIT(*.pit)"};
    for (int r = 0; r < kFirstPartitionRow && r < rowCount; ++r) listing.labels[r] = fixed[r];
    for (size_t j = 0; j < partitions.size() && kFirstPartitionRow + j < listing.labels.size(); ++j)
        listing.labels[kFirstPartitionRow + j] = PartitionLabel(partitions[j].id, partitions[j].name);
    return listing;
}

bool IsLocked(int row, const RowPair& pair, bool gptMode) {
    if (row < 2 && !gptMode) return true;
    return pair.Value == 0 && pair.Locked != 0;
}

}  // namespace md5_edit
