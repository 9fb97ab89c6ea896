/*
 * Copies a device library into plain entries and keeps the lists of the device selection dialog
 * over them. Fill narrows the catalog to manufacturers and then to one manufacturer's devices,
 * storing record indexes that SelectRow later uses to look up an entry. The lists only point to
 * the catalog, so it must outlive them and keep its order between Fill and SelectRow.
 */
#include "control/dialogs/logic/device_filter.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "control/dialogs/logic/text_case.h"

namespace devsel {

DeviceCatalog EntriesOf(const ::DeviceCatalog& library) {
    DeviceCatalog entries;
    // A negative count would become a huge size_t here, so it is raised to 0 first.
    entries.reserve(static_cast<size_t>(std::max(library.DeviceCount(), 0)));
    for (int32_t i = 0; i < library.DeviceCount(); ++i) {
        const DeviceView& view = *library.View(i);
        DeviceEntry e;
        if (const char* maker = library.ManufacturerName(view.Manufacturer)) e.manufacturer = maker;
        e.device = std::string(view.NameView());
        e.adapter = view.Adapter;
        e.package = view.Package;
        // A record without a computable size is listed with size 0.
        e.byteSize = view.ByteSize().value_or(0);
        e.sizeDigits = library.SizeDigits();
        entries.push_back(std::move(e));
    }
    return entries;
}

namespace {

// Each name once: the rows take a manufacturer's devices by its exact name,
// so a name is hidden only by the same name.
bool HasEntry(const std::vector<std::string>& entries, const std::string& text) {
    return std::find(entries.begin(), entries.end(), text) != entries.end();
}

bool Matches(const std::string& filter, const DeviceEntry& e) {
    return MatchesFilter(filter, e.manufacturer, e.device, e.adapter);
}

}  // namespace

bool MatchesFilter(const std::string& filter, const std::string& manufacturer, const std::string& device,
                   const std::string& adapter) {
    if (filter.empty()) return true;
    // Both sides are upper-cased before the search, so "nan" finds "NAND01".
    const std::string f = dialogs::UpperAscii(filter);
    return dialogs::UpperAscii(manufacturer).find(f) != std::string::npos || dialogs::UpperAscii(device).find(f) != std::string::npos ||
           dialogs::UpperAscii(adapter).find(f) != std::string::npos;
}

std::string CountText(int total, int listed) {
    char text[96];
    std::snprintf(text, sizeof text, "Total Selected Device: %d, Select: %d", total, listed);
    return text;
}

std::string DeviceText(const DeviceEntry& entry) {
    char size[64];
    // The digit count is a minimum width: 4096 with 10 digits reads "0x0000001000(4096)", and a
    // longer value is not cut.
    std::snprintf(size, sizeof size, "0x%0*" PRIX64 "(%" PRIu64 ")", entry.sizeDigits, entry.byteSize, entry.byteSize);
    return "Device : " + entry.device + "\r\nManufacture : " + entry.manufacturer + "\r\nDevice Size : " + size +
           "\r\nAdapter : " + entry.adapter;
}

void DeviceLists::Fill(const std::string& filter, int position, bool rebuild, int topVisible) {
    if (!catalog_) return;
    // Without a rebuild the manufacturers of the earlier filter stay, so positions keep their
    // meaning, but the chosen one may have no matching device left.
    if (rebuild) {
        manufacturers_.clear();
        for (const auto& e : *catalog_)
            if (Matches(filter, e) && !HasEntry(manufacturers_, e.manufacturer))
                manufacturers_.push_back(e.manufacturer);
    }
    rows_.clear();
    if (manufacturers_.empty()) {
        info_ = CountText(0, 0);
        return;
    }
    const int index = position == -1 ? topVisible : position;
    // A position outside the list leaves the rows empty, while the count text is still updated.
    if (index >= 0 && static_cast<size_t>(index) < manufacturers_.size()) {
        const std::string& maker = manufacturers_[static_cast<size_t>(index)];
        for (size_t i = 0; i < catalog_->size(); ++i) {
            const DeviceEntry& e = (*catalog_)[i];
            if (e.manufacturer == maker && Matches(filter, e)) rows_.push_back(static_cast<int>(i));
        }
    }
    // The total counts the whole catalog, not just the records that pass the filter.
    info_ = CountText(static_cast<int>(catalog_->size()), static_cast<int>(rows_.size()));
}

void DeviceLists::SelectRow(int row) {
    if (!catalog_ || row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
    info_ = DeviceText((*catalog_)[static_cast<size_t>(rows_[static_cast<size_t>(row)])]);
}

}  // namespace devsel
