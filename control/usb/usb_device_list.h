// Device lists of the USB units: the list file beside the control, the
// upload of a list from a unit, the width rule, the catalog view of a list
// record and the list itself. The Tarvel-W and Tarvel-P libraries share them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/buffer/base/device_view.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/core/device_list_export.h"
#include "control/core/model_values.h"
#include "control/core/tvk_library.h"
#include "control/usb/usb_link.h"
#include "platform/module.h"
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

// The line of record `r` (number `index` + 1) in the exported device list:
// number, manufacturer, device, package and adapter ("None" without one).
template <class Record>
std::string ListDeviceLine(const Record& r, int32_t index) {
    const auto text = [](const char* field, size_t size) { return std::string(field, strnlen(field, size)); };
    std::string adapter = text(r.Adapter, sizeof r.Adapter);
    if (adapter.empty()) adapter = "None";
    char number[16];
    std::snprintf(number, sizeof number, "%04d", index + 1);
    return std::string(number) + "\t" + std::string(r.ManufacturerView()) + "\t" + std::string(r.NameView()) +
           "\t" + text(r.Package, sizeof r.Package) + "\t" + adapter + "\r\n";
}

// The device list of a USB model over its `Rec` records, the library file
// beside the control it is loaded from, the upload of a list from a unit and
// the device catalog filled from the records. A model adds its loader, the
// record size of the lists its units announce and, through ModelView, the
// view fields only its records carry.
template <class Rec>
class UsbDeviceList : public DeviceCatalog {
public:
    explicit UsbDeviceList(const ModelValues& values) : values_(values) { records.assign(1, Rec{}); }
    UsbDeviceList(const UsbDeviceList&) = delete;
    UsbDeviceList& operator=(const UsbDeviceList&) = delete;

    // Library file of a unit choice: -1 all units, 0 or 1 one unit.
    std::string CacheFilePath(int32_t index) const { return tvlib::CacheFilePath(values_, index >= 0, index + 1); }

    // Fetches the list of `unit` into the library file of `index` (written
    // whole or not at all) and takes the unit's firmware identifier as the
    // trailer. The records in memory stay as they are.
    BOOL ReceiveUnitLibrary(int32_t index, CUSBLibrary& units, CUSBDevice& unit) {
        lastError_.clear();
        const ListRecordSize recordSize = [this](uint16_t kind, std::string& why) { return UnitRecordSize(kind, why); };
        return ReceiveDeviceList(units, unit, recordSize, CacheFilePath(index), trailer, lastError_);
    }

    // First record with this pack index and the low 16 bits of `deviceNumber`;
    // -1 when none (the reason in LastError()).
    int32_t FindByPackIndex(uint32_t packIndex, uint32_t deviceNumber) const {
        const uint16_t number = static_cast<uint16_t>(deviceNumber);
        for (uint32_t i = 0; i < count; ++i) {
            if (records[i].PackIndex == packIndex && records[i].DeviceNumber == number)
                return static_cast<int32_t>(i);
        }
        lastError_ = "No device with pack index " + std::to_string(packIndex) + " and device number " +
                     std::to_string(number) + " in the library.";
        return -1;
    }
    // The trailer text: firmware identifier of the unit the list came from.
    std::string GetLibVer() const { return std::string(trailer, strnlen(trailer, sizeof trailer)); }

    // Null outside 0 to count - 1.
    const Rec* Record(int32_t index) const {
        return index >= 0 && static_cast<uint32_t>(index) < count ? &records[static_cast<size_t>(index)] : nullptr;
    }

    int32_t DeviceCount() const override { return static_cast<int32_t>(count); }
    const DeviceView* View(int32_t index) const override {
        return index >= 0 && static_cast<size_t>(index) < views_.size() ? &views_[static_cast<size_t>(index)]
                                                                         : nullptr;
    }
    int32_t ManufacturerCount() const override { return static_cast<int32_t>(manufacturers_.size()); }
    const char* ManufacturerName(int32_t index) const override {
        return index >= 0 && static_cast<size_t>(index) < manufacturers_.size()
                   ? manufacturers_[static_cast<size_t>(index)].c_str()
                   : nullptr;
    }
    int32_t FindDevice(const std::string& manufacturer, const std::string& device) const override {
        for (uint32_t i = 0; i < count; ++i) {
            if (records[i].NameView() == device && records[i].ManufacturerView() == manufacturer)
                return static_cast<int32_t>(i);
        }
        return -1;
    }
    void SetChecksumEnd(int32_t index, int64_t end) override {
        if (index >= 0 && static_cast<size_t>(index) < views_.size()) views_[static_cast<size_t>(index)].ChecksumEnd = end;
    }
    int SizeDigits() const override { return 8; }
    uint32_t MostReadSectors() const override { return 0x2FFFFF; }

    // Why the last load failed, or what of a taken list was not taken.
    const std::string& LastError() const { return lastError_; }

    std::vector<Rec> records;  // at least one
    uint32_t count = 0;        // valid records
    char trailer[kListTrailerSize] = {};

protected:
    // Where a model's list load keeps what it had.
    struct LoadRules {
        // A file that cannot be read leaves the list, count and trailer in use.
        bool keepListWhenUnread = false;
        // A list without a trailer leaves the trailer in use.
        bool keepTrailerWhenNone = false;
    };
    UsbDeviceList(const ModelValues& values, LoadRules rules) : UsbDeviceList(values) { rules_ = rules; }

    // Record size of the list a unit announces with record kind `kind`; 0
    // refuses the list, with the reason in `why`.
    virtual size_t UnitRecordSize(uint16_t kind, std::string& why) const = 0;
    // Sets the view fields of `r` that the shared view leaves alone.
    virtual void ModelView(const Rec&, DeviceView&) const {}

    // Reads the library file of `index` whole and hands its bytes to `take`,
    // which takes the records or calls Fail. A failure's reason ends with
    // the path.
    template <class Take>
    BOOL LoadListFile(int32_t index, Take take) {
        lastError_.clear();
        const std::string path = CacheFilePath(index);
        std::vector<uint8_t> bytes;
        std::string why;
        BOOL ok = FALSE;
        if (ReadDeviceListFile(path, bytes, why))
            ok = take(bytes);
        else if (rules_.keepListWhenUnread)
            lastError_ = count > 0 ? why + " The library in use stays." : why;
        else
            Fail(why);
        if (!ok || !lastError_.empty()) lastError_ += " (" + path + ")";
        return ok;
    }

    // Leaves one zeroed record, count 0, no trailer and `why` in LastError(),
    // so nothing of an earlier list stays in use. Always FALSE.
    BOOL Fail(const std::string& why) {
        records.assign(1, Rec{});
        count = 0;
        std::memset(trailer, 0, sizeof trailer);
        manufacturers_.clear();
        views_.clear();
        lastError_ = why;
        return FALSE;
    }

    // Takes `loaded` with its widths normalised, and the trailer at
    // `trailerBytes` (none when null). A width above 32 fails the whole list.
    BOOL TakeRecords(std::vector<Rec> loaded, const uint8_t* trailerBytes) {
        if (const std::optional<std::string> why = NormaliseListWidths(loaded)) return Fail(*why);
        records = std::move(loaded);
        count = static_cast<uint32_t>(records.size());
        if (trailerBytes) {
            std::memset(trailer, 0, sizeof trailer);
            std::memcpy(trailer, trailerBytes, sizeof trailer - 1);
        } else if (rules_.keepTrailerWhenNone) {
            lastError_ = "Library file holds no version text; the version \"" + GetLibVer() + "\" stays.";
        } else {
            std::memset(trailer, 0, sizeof trailer);
        }
        RefreshViews();
        return TRUE;
    }

    // Takes the records stored as they are in `size` bytes (at least one
    // record), and the trailer when 17 bytes follow them.
    BOOL TakeStoredRecords(const uint8_t* bytes, size_t size) {
        const size_t n = size / sizeof(Rec);
        std::vector<Rec> loaded(n);
        std::memcpy(static_cast<void*>(loaded.data()), bytes, n * sizeof(Rec));
        const size_t rest = size - n * sizeof(Rec);
        return TakeRecords(std::move(loaded), rest >= kListTrailerSize ? bytes + n * sizeof(Rec) : nullptr);
    }

private:
    void RefreshViews() {
        manufacturers_.clear();
        views_.clear();
        views_.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const Rec& r = records[i];
            DeviceView view = ListRecordView(r, ListManufacturerIndex(manufacturers_, r.ManufacturerView()));
            ModelView(r, view);
            views_.push_back(std::move(view));
        }
    }

    const ModelValues& values_;
    LoadRules rules_;
    std::vector<std::string> manufacturers_;  // distinct names in record order
    std::vector<DeviceView> views_;           // one per valid record
    mutable std::string lastError_;
};

// "SupportDevice.txt" in the buffer folder with one line per record of
// `list`, the export's progress sent to `notify`; nothing while the list
// holds no record.
template <class Rec>
void ExportListDevices(const UsbDeviceList<Rec>& list, HWND notify) {
    if (list.DeviceCount() <= 0) return;
    ExportDeviceList(platform::JoinPath(CMemoryMapFile::Folder(), kDeviceListFile), list.DeviceCount(),
                     [&list](int32_t i) { return ListDeviceLine(*list.Record(i), i); }, notify);
}

}  // namespace tvusb
