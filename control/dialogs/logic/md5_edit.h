// The MD5 edit dialog's rules: row labels from the PIT's partitions, the GPT
// mode and which rows are locked. No widgets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/buffer/packages/pit_table.h"
#include "platform/wintypes.h"

namespace md5_edit {

inline constexpr const char* kCaption = "MD5_Edit";
inline constexpr const char* kDialogName = "CMD5EditDlg";
inline constexpr int kMaxRows = 128;
inline constexpr size_t kPitNameField = 32;
inline constexpr int kFirstPartitionRow = 3;

// One row's Include value and whether the package's own entry is 0.
struct RowPair {
    int32_t Value = 0;
    int32_t Locked = 0;
};

// A partition name as a label shows it: at most its 32-byte field, control
// characters as \xNN.
std::string PrintableName(const std::string& name);
// "Partition[%d] - %s".
std::string PartitionLabel(int32_t id, const std::string& name);

struct Listing {
    // One label per row below the row count; empty when the PIT could not
    // be listed (the rows then carry no check boxes).
    std::vector<std::string> labels;
    // A second "SGPT" or "PGPT" among the identifiers 70 to 79.
    bool gptMode = false;
};
// The rows of `rowCount` for the partitions of a PIT; partitions beyond the
// last row are not shown.
Listing ListRows(const std::vector<tvbuf::PitListItem>& partitions, int rowCount);

// Rows 0 and 1 are locked outside GPT mode; any row whose value is 0 and
// whose package entry is 0 is locked.
bool IsLocked(int row, const RowPair& pair, bool gptMode);

}  // namespace md5_edit
