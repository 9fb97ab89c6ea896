// The device library of the Tarvel-Z control: the 0x70000-byte image a unit
// delivers, kept as the library file beside the control, read section by
// section into tables (47-byte big-endian device entries widened to
// TvzDeviceRecord), and the shared device catalog filled from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/buffer/base/device_view.h"
#include "control/core/model_values.h"
#include "control/usb/usb_link.h"
#include "platform/wintypes.h"

namespace tvzlib {

constexpr size_t kImageSize = 0x70000;
constexpr size_t kEntryRecordSize = 47;   // device record of a file entry
constexpr size_t kEntryOverhead = 50;     // an entry is its name length plus this
constexpr size_t kVersionOffset = 0x6FFEF;
constexpr size_t kVersionSize = 17;
constexpr size_t kSectionCount = 7;
constexpr size_t kSectionBase = 16;       // added to each stored section offset
constexpr uint32_t kImageAddress = 0x30800000;  // parameter of the image read
constexpr uint32_t kImageBlocks = kImageSize / tvusb::kBlockBytes;

constexpr uint32_t kMaxDevices = 10000;
constexpr uint32_t kMaxAdapters = 3072;
constexpr uint32_t kMaxPackages = 600;
constexpr uint32_t kMaxManufacturers = 120;

constexpr size_t kNameSlot = 21;          // length byte and 20 name bytes
constexpr size_t kPackageNameSize = 40;

// Data width as kept in a record: 0 to 7 give 8, 9 to 15 give 16, 17 to 31
// give 32; any other width stays.
uint8_t NormalisedWidth(uint8_t width);

}  // namespace tvzlib

// One device of the library. Fields named uNN are the unit's own, carried
// unread (NN is the byte of the 47-byte file record).
struct TvzDeviceRecord {
    uint8_t Manufacturer;      // index into the manufacturer table
    uint8_t NameLength;
    char Name[20];             // NUL-terminated, or filling the field
    uint8_t Group;             // 0: section 0; 1: fuse-map devices of sections 1 and 2
    uint16_t Algorithm;
    uint8_t u02;
    uint16_t Adapter;          // index into the adapter-name table
    uint16_t BitView;          // 9: bit view; 1, 8, 9: the old signature CRC
    uint16_t u07[2];
    uint8_t FileFamily;        // bits 0 to 4 binary or hex text, bit 5 JEDEC, bit 6 POF, bit 7 PRG
    uint16_t PackIndex;        // 0x8007: NAND images with a header block
    uint8_t u14[3];
    uint16_t Package;          // index into the package table
    uint32_t Size;             // in data units (fuses for a fuse-map device)
    uint8_t Width;             // bits, normalised
    uint16_t UserFuses;
    uint16_t u26[2];
    uint16_t LineLength;       // fuses per JEDEC line; 0: 32 columns
    uint16_t u32;
    uint16_t UserFuseHigh;
    uint16_t UserFuseLow;
    uint8_t u38[3];
    uint32_t u41[2];           // 24-bit values b0 b1 b2 kept as b0b1b2 00

    std::string_view NameView() const { return {Name, strnlen(Name, sizeof Name)}; }
    // One bit of the buffer per fuse.
    bool IsFuseMap() const { return Group == 1 || BitView == 9; }
    uint32_t UserFuseAddress() const { return static_cast<uint32_t>(UserFuseHigh) << 16 | UserFuseLow; }
};

static_assert(sizeof(TvzDeviceRecord) == 80);
static_assert(offsetof(TvzDeviceRecord, Algorithm) == 24);
static_assert(offsetof(TvzDeviceRecord, PackIndex) == 38);
static_assert(offsetof(TvzDeviceRecord, Size) == 48);
static_assert(offsetof(TvzDeviceRecord, u41) == 72);

struct TvzPackageRecord {
    uint8_t a;
    uint8_t b;
    uint8_t Name1Length;
    char Name1[tvzlib::kPackageNameSize];
    uint8_t Name2Length;
    char Name2[tvzlib::kPackageNameSize];
    uint8_t c;
    uint16_t Pins;             // JEDEC pin count, length of one test vector
    uint8_t e;
    uint8_t Name3Length;
    char Name3[tvzlib::kPackageNameSize];
    uint8_t Name4Length;
    char Name4[tvzlib::kPackageNameSize + 1];
};

static_assert(sizeof(TvzPackageRecord) == 172);
static_assert(offsetof(TvzPackageRecord, Pins) == 86);

// Length byte and name bytes of an adapter or a manufacturer.
using TvzNameSlot = std::array<char, tvzlib::kNameSlot>;

struct TvzSection {
    uint32_t Offset;  // in the image (stored offset plus 16)
    uint32_t Length;
};

class CTVZLibrary : public DeviceCatalog {
public:
    // The Tarvel-Z row.
    CTVZLibrary();
    explicit CTVZLibrary(const ModelValues& values);
    virtual ~CTVZLibrary();
    CTVZLibrary(const CTVZLibrary&) = delete;
    CTVZLibrary& operator=(const CTVZLibrary&) = delete;

    // Library file of a unit choice: -1 all units, 0 or 1 one unit.
    std::string CacheFilePath(int32_t index) const;

    // Loads the library file of `index`. FALSE leaves the library as it was
    // and the reason in LastError().
    BOOL LoadSelectFile(int32_t index);
    // The same for an image in memory.
    BOOL LoadImage(const uint8_t* image, size_t size);

    // Fetches the image of `unit` into the library file of `index` (written
    // whole or not at all), the unit's firmware identification over its
    // version text. The tables stay as they are.
    BOOL ReceiveUnitLibrary(int32_t index, tvusb::CUSBLibrary& units, tvusb::CUSBDevice& unit);

    // Device index of the ordinal-th (from 0) record of a manufacturer; -1
    // when none.
    int32_t FindByManufacturerOrdinal(uint32_t manufacturer, int32_t ordinal) const;
    // Ordinal of a device among those of its manufacturer, up to the first
    // with its name and adapter; -1 when none.
    int32_t GetManufacturerOrdinal(int32_t index) const;

    // Texts of a device; "" for a device or table index beyond its table.
    std::string GetDeviceName(int32_t index) const;
    std::string GetManufacture(int32_t index) const;
    std::string GetAdapterName(int32_t index) const;
    long GetPackIndex(int32_t index) const;
    std::string GetLibVer() const { return std::string(version_, strnlen(version_, sizeof version_)); }

    // Null outside the loaded records / the package table.
    const TvzDeviceRecord* Record(int32_t index) const;
    const TvzPackageRecord* Package(uint32_t index) const;
    // Name in a 21-byte slot; "" beyond the table.
    std::string AdapterName(uint32_t index) const;
    std::string ManufacturerText(uint32_t index) const;
    const std::array<TvzSection, tvzlib::kSectionCount>& Sections() const { return tables_->sections; }

    uint32_t AdapterCount() const { return tables_->adapterCount; }
    uint32_t PackageCount() const { return tables_->packageCount; }

    int32_t DeviceCount() const override { return static_cast<int32_t>(tables_->deviceCount); }
    const DeviceView* View(int32_t index) const override;
    int32_t ManufacturerCount() const override { return static_cast<int32_t>(tables_->manufacturerCount); }
    const char* ManufacturerName(int32_t index) const override;
    int32_t FindDevice(const std::string& manufacturer, const std::string& device) const override;
    void SetChecksumEnd(int32_t index, int64_t end) override;

    const std::string& LastError() const { return lastError_; }

    struct Tables {
        uint32_t deviceCount = 0;
        uint32_t adapterCount = 0;
        uint32_t packageCount = 0;
        uint32_t manufacturerCount = 0;
        std::array<TvzSection, tvzlib::kSectionCount> sections{};
        // Each holds its loaded entries only (at most its kMax count); a slot
        // past them reads as a zeroed one.
        std::vector<TvzDeviceRecord> devices;
        std::vector<TvzNameSlot> adapters;
        std::vector<TvzPackageRecord> packages;
        std::vector<TvzNameSlot> manufacturers;
        std::vector<std::string> manufacturerNames;  // one per loaded manufacturer
        std::vector<DeviceView> views;               // one per loaded device

        // Empties every table, keeping the room they took.
        void Clear();
    };

private:
    BOOL Fail(const std::string& why);
    // Reads the sections of `image` into the empty `t`; FALSE with the reason.
    BOOL ReadTables(const uint8_t* image, Tables& t);
    void FillViews(Tables& t) const;

    const ModelValues& values_;
    std::unique_ptr<Tables> tables_;
    std::unique_ptr<Tables> spare_;  // the tables before, kept for their room
    char version_[tvzlib::kVersionSize] = {};
    mutable std::string lastError_;
};
