// Device lists of the USB units: the list file beside the control, the
// upload of a list from a unit, the width rule and the catalog view of a
// list record. The Tarvel-W and Tarvel-P libraries share them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/buffer/device_view.h"
#include "models/tarvel_w/usb_link.h"
#include "platform/wintypes.h"

namespace tvusb {

constexpr size_t kListTrailerSize = 17;         // firmware identifier behind the records
constexpr uint32_t kListAddress = 0x30700000;  // parameter of the list read

// Data width as the libraries keep it: 1 stays 1; 0 and 2 to 8 give 8, up
// to 16 gives 16, up to 32 gives 32; 0 for a width above 32 (refused).
uint16_t NormalisedListWidth(uint16_t width);

// Normalises the width of every record; the reason when one is above 32.
template <class Record>
std::optional<std::string> NormaliseListWidths(std::vector<Record>& records) {
    for (size_t i = 0; i < records.size(); ++i) {
        const uint16_t width = NormalisedListWidth(records[i].Width);
        if (width == 0)
            return "Library file refused: record " + std::to_string(i) + " has data width " +
                   std::to_string(records[i].Width) + ", above 32.";
        records[i].Width = width;
    }
    return std::nullopt;
}

// Reads a list file whole. False, with the reason (without the path), when
// it cannot be opened or read or is larger than a list and its trailer.
bool ReadDeviceListFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& why);

// Record size of the list a unit announces, by the record kind of its
// reply; 0 refuses the list, with the reason in `why`.
using ListRecordSize = std::function<size_t(uint16_t kind, std::string& why)>;

// Fetches the list of `unit` into the file at `path` (written whole or not
// at all) with the unit's firmware identifier as the 17-byte trailer behind
// the records, and takes that identifier as `trailer` (cleared when the unit
// reports none). The count times the record size is bounded before anything
// is allocated; a refused list read ends the fetch. FALSE leaves the file
// and `trailer` as they were, the reason logged to the host and in `why`.
BOOL ReceiveDeviceList(CUSBLibrary& units, CUSBDevice& unit, const ListRecordSize& recordSize,
                       const std::string& path, char (&trailer)[kListTrailerSize], std::string& why);

// Index of `name` among the manufacturers, added at the end when new.
uint16_t ListManufacturerIndex(std::vector<std::string>& manufacturers, std::string_view name);

// What the catalog shows of a list record: names, pack index, file family,
// CRC kind, size and width, the whole device buffered and summed.
template <class Record>
DeviceView ListRecordView(const Record& r, uint16_t manufacturer) {
    DeviceView view;
    view.Manufacturer = manufacturer;
    std::memcpy(view.Name, r.Name, std::min(sizeof view.Name, sizeof r.Name));
    view.Algorithm = r.PackIndex;
    view.FileFamily = r.FileFamily;
    view.CrcVariant = r.CrcKind == 1;
    view.Size = r.Size;
    view.Width = static_cast<uint8_t>(r.Width);
    if (const std::optional<uint64_t> bytes = view.ByteSize(); bytes && *bytes > 0) {
        view.BufferEnd = static_cast<int64_t>(*bytes - 1);
        view.ChecksumEnd = static_cast<int64_t>(*bytes - 1);
    }
    view.Adapter.assign(r.Adapter, strnlen(r.Adapter, sizeof r.Adapter));
    view.Package.assign(r.Package, strnlen(r.Package, sizeof r.Package));
    return view;
}

}  // namespace tvusb
