// What the device selection dialog shows: the library's names per record, the
// filter over them, the manufacturer list and the device rows of one
// manufacturer. No widgets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/buffer/base/device_view.h"

namespace devsel {

// The names of one device record as the dialog lists them; a missing name is
// empty.
struct DeviceEntry {
    std::string manufacturer;
    std::string device;
    std::string adapter;
    std::string package;  // package name followed by the pin count
    uint64_t byteSize = 0;  // (data width / 8) * device size
    int sizeDigits = 10;    // hex digits of the size, at least
};

// The device library in record order: entry i describes record i.
using DeviceCatalog = std::vector<DeviceEntry>;

// The entries of a library's devices, in record order.
DeviceCatalog EntriesOf(const ::DeviceCatalog& library);

// True for an empty filter; otherwise whether the filter occurs, ignoring
// case, in the manufacturer, device or adapter name.
bool MatchesFilter(const std::string& filter, const std::string& manufacturer, const std::string& device,
                   const std::string& adapter);

// "Total Selected Device: %d, Select: %d".
std::string CountText(int total, int listed);
// The information text of one record.
std::string DeviceText(const DeviceEntry& entry);

// The state of the two lists and the information text.
class DeviceLists {
public:
    explicit DeviceLists(const DeviceCatalog* catalog = nullptr) : catalog_(catalog) {}

    void SetCatalog(const DeviceCatalog* catalog) { catalog_ = catalog; }
    const DeviceCatalog* Catalog() const { return catalog_; }

    // Rebuilds the manufacturer list when `rebuild`, then lists the matching
    // devices of the manufacturer at `position` (-1: the one at `topVisible`).
    // Nothing happens without a catalog.
    void Fill(const std::string& filter, int position, bool rebuild, int topVisible = 0);

    // Manufacturer entries in list order.
    const std::vector<std::string>& Manufacturers() const { return manufacturers_; }
    // Record indexes of the listed devices, in list order.
    const std::vector<int>& Rows() const { return rows_; }
    // The text of the information field.
    const std::string& InfoText() const { return info_; }
    // Shows the information of the listed row; nothing for a row outside the list.
    void SelectRow(int row);

private:
    const DeviceCatalog* catalog_;
    std::vector<std::string> manufacturers_;
    std::vector<int> rows_;
    std::string info_;
};

}  // namespace devsel
