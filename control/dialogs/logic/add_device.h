// Rules of the Add Device dialog: the "COMMON TAR2" devices of the library,
// the find filter over them, and the list of device names that the common TAR
// block carries (adding, removing, numbering, and writing the block). No
// widgets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "control/buffer/formats/binary_files.h"

namespace add_device {

inline constexpr const char* kManufacturer = "COMMON TAR2";
inline constexpr const char* kPackageMismatch = "Package is not match. Continue?";
inline constexpr const char* kNameTooLong = "The device name is longer than %zu characters: %s";
inline constexpr size_t kMaxRows = tvbuf::CommonTarBlock::kSlots;
inline constexpr size_t kMaxName = tvbuf::CommonTarBlock::kMaxName;
// Item value of a row added while the dialog is open; rows loaded from the
// block carry their row index instead and cannot be removed.
inline constexpr int kAdded = -1;

// One "COMMON TAR2" device of the library as the left list shows it.
struct LibraryRow {
    std::string device;
    std::string package;  // package name followed by the pin count
    std::string adapter;
};
using LibraryRows = std::vector<LibraryRow>;

// "%s%d" of the package name and the pin count.
std::string PackageText(const std::string& packageName, int pinCount);

// True for an empty find text; otherwise whether it occurs, ignoring case, in
// the device or adapter name.
bool Matches(const std::string& find, const LibraryRow& row);
// Indexes of the rows that match, in library order.
std::vector<size_t> FindRows(const LibraryRows& rows, const std::string& find);

// The warning shown for a device name the block cannot hold.
std::string NameTooLongText(const std::string& name);

struct SelectedRow {
    std::string device;
    int itemValue = kAdded;
};

// What "ADD >>" asks of the operator. packageMismatch: OK (true) goes on,
// Cancel (false) ends the whole add; nameTooLong: told, the row is skipped.
struct AddQuestions {
    std::function<bool()> packageMismatch;
    std::function<void(const std::string& name)> nameTooLong;
};

struct AddResult {
    size_t added = 0;
    bool cancelled = false;
};

// The right list.
class SelectedDevices {
public:
    // The rows of the block's non-empty slots, in slot order, each locked
    // with its row index; at most kMaxName characters of a slot are read.
    void Load(const tvbuf::CommonTarBlock& block);

    const std::vector<SelectedRow>& Rows() const { return rows_; }
    // "%d" of the row's number from 1.
    static std::string IndexText(size_t row);
    bool Contains(const std::string& device) const;

    // Appends the library rows at `picked` (indexes into `library`), in that
    // order. A name longer than kMaxName, a name already listed, or a full
    // list adds nothing for that row; a row that would be added and whose
    // package text differs from that of the library device named in the
    // first row asks first.
    AddResult Add(const LibraryRows& library, const std::vector<size_t>& picked, const AddQuestions& questions);

    // Whether any of the rows at `selected` can be removed.
    bool CanRemove(const std::vector<size_t>& selected) const;
    // Deletes the rows at `selected` that were added while the dialog is open;
    // returns how many went.
    size_t Remove(const std::vector<size_t>& selected);

    // Clears the block, writes its tag, and copies the names in row order
    // into the slots.
    void SaveInto(tvbuf::CommonTarBlock& block) const;

private:
    std::vector<SelectedRow> rows_;
};

}  // namespace add_device
