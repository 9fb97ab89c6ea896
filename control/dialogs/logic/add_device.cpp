/*
 * Works out both lists of the dialog: the library rows that a find text leaves, and the device
 * names for the common TAR block. SelectedDevices is filled by Load, changed by Add and Remove,
 * and written out by SaveInto. A row's itemValue separates names read from the block, which stay,
 * from names added since, which Remove may take.
 */
#include "control/dialogs/logic/add_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "control/dialogs/logic/text_case.h"

namespace add_device {

namespace {

// The package text of the first library device of that name; empty when the
// library has none.
std::string PackageOf(const LibraryRows& library, const std::string& device) {
    for (const LibraryRow& row : library)
        if (row.device == device) return row.package;
    return {};
}

}  // namespace

std::string PackageText(const std::string& packageName, int pinCount) {
    return packageName + std::to_string(pinCount);
}

bool Matches(const std::string& find, const LibraryRow& row) {
    if (find.empty()) return true;
    const std::string f = dialogs::UpperAscii(find);
    return dialogs::UpperAscii(row.device).find(f) != std::string::npos || dialogs::UpperAscii(row.adapter).find(f) != std::string::npos;
}

std::vector<size_t> FindRows(const LibraryRows& rows, const std::string& find) {
    std::vector<size_t> out;
    for (size_t i = 0; i < rows.size(); ++i)
        if (Matches(find, rows[i])) out.push_back(i);
    return out;
}

std::string NameTooLongText(const std::string& name) {
    // The 24 spare bytes hold the digits of kMaxName (a 64-bit number has at most 20) and the
    // final zero.
    std::vector<char> text(std::strlen(kNameTooLong) + name.size() + 24);
    std::snprintf(text.data(), text.size(), kNameTooLong, kMaxName, name.c_str());
    return text.data();
}

void SelectedDevices::Load(const tvbuf::CommonTarBlock& block) {
    rows_.clear();
    for (size_t slot = 0; slot < tvbuf::CommonTarBlock::kSlots; ++slot) {
        const char* name = block.names[slot];
        // Empty slots leave no gap in the list: with slots 0 and 2 in use the rows are 0 and 1,
        // and SaveInto writes them to slots 0 and 1.
        if (name[0] == '\0') continue;
        const int row = static_cast<int>(rows_.size());
        // The length is bounded because a name that fills its slot need not end in a zero.
        rows_.push_back({std::string(name, strnlen(name, kMaxName)), row});
    }
}

std::string SelectedDevices::IndexText(size_t row) { return std::to_string(row + 1); }

bool SelectedDevices::Contains(const std::string& device) const {
    return std::any_of(rows_.begin(), rows_.end(), [&](const SelectedRow& r) { return r.device == device; });
}

AddResult SelectedDevices::Add(const LibraryRows& library, const std::vector<size_t>& picked,
                               const AddQuestions& questions) {
    AddResult result;
    for (size_t index : picked) {
        if (index >= library.size()) continue;
        const LibraryRow& row = library[index];
        if (row.device.size() > kMaxName) {
            if (questions.nameTooLong) questions.nameTooLong(row.device);
            continue;
        }
        // The comparison is exact, unlike the find filter, and sees rows added earlier in this
        // same call.
        if (Contains(row.device) || rows_.size() >= kMaxRows) continue;
        // The comparison is with the first row, not the previous one, and is made for each
        // candidate. If the library lacks the first device its package counts as empty, so a row
        // with a package text asks.
        if (!rows_.empty() && PackageOf(library, rows_.front().device) != row.package) {
            if (!questions.packageMismatch || !questions.packageMismatch()) {
                // A missing callback counts as Cancel. Rows added before the cancel stay and are
                // counted in the result.
                result.cancelled = true;
                break;
            }
        }
        // Added rows go behind the loaded ones, so removing them never shifts a loaded row away
        // from its itemValue.
        rows_.push_back({row.device, kAdded});
        ++result.added;
    }
    return result;
}

bool SelectedDevices::CanRemove(const std::vector<size_t>& selected) const {
    return std::any_of(selected.begin(), selected.end(),
                       [&](size_t i) { return i < rows_.size() && rows_[i].itemValue == kAdded; });
}

size_t SelectedDevices::Remove(const std::vector<size_t>& selected) {
    std::vector<size_t> order = selected;
    std::sort(order.begin(), order.end());
    // A repeated index would otherwise delete the row that moved into the place of the first one.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    size_t removed = 0;
    // From the last row up, so the indexes still to do keep their rows.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (*it >= rows_.size() || rows_[*it].itemValue != kAdded) continue;
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(*it));
        ++removed;
    }
    return removed;
}

void SelectedDevices::SaveInto(tvbuf::CommonTarBlock& block) const {
    // The zeros also end the names, which are copied below without a terminator, and empty the
    // slots left over.
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    std::memcpy(block.tag, tvbuf::CommonTarBlock::kTag, std::strlen(tvbuf::CommonTarBlock::kTag) + 1);
    const size_t count = std::min(rows_.size(), tvbuf::CommonTarBlock::kSlots);
    for (size_t slot = 0; slot < count; ++slot) {
        const std::string& name = rows_[slot].device;
        std::memcpy(block.names[slot], name.data(), std::min(name.size(), kMaxName));
    }
}

}  // namespace add_device
