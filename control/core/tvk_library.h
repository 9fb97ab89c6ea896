// The device library of a unit: device records, the four name tables, the
// cache file they are kept in beside the control module, and the conversion of
// the two older record formats.
//
// Records are packed little-endian structs: the same bytes in memory, in the
// cache file and on the wire.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/buffer/base/device_view.h"
#include "platform/wintypes.h"

static_assert(std::endian::native == std::endian::little, "library records are little-endian in memory");

struct ModelValues;

namespace tvlib {

constexpr size_t kHeaderSize = 32;
constexpr size_t kVersionTextSize = 12;
constexpr size_t kDeviceRecordSize = 344;
constexpr size_t kV2DeviceRecordSize = 136;
constexpr size_t kV1DeviceRecordSize = 128;
constexpr size_t kManufacturerNameSize = 27;
constexpr size_t kAdapterNameSize = 40;
constexpr size_t kPackageNameSize = 8;
constexpr size_t kPinInfoSize = 24;
constexpr size_t kLibraryVersionSize = 20;

constexpr const char* kVer1 = "VER1.0";
constexpr const char* kVer2 = "VER2.0";
constexpr const char* kVer3 = "VER3.0";

// Device record size of a library version text: 344 for VER3.0, 136 for
// VER2.0, 128 for any other text.
size_t DeviceRecordSizeFor(const std::string& libraryVersion);

// Largest list a cache file or a unit may announce, in bytes.
constexpr uint64_t kMaxListBytes = 64ull << 20;

}  // namespace tvlib

// Menu style bits (TVKDeviceRecord::MenuStyle): a clear bit disables the command.
enum MenuStyleBits : uint16_t {
    MS_BLANK = 0x0001,
    MS_PROGRAM = 0x0002,
    MS_READ = 0x0004,
    MS_VERIFY = 0x0008,
    MS_ERASE = 0x0020,
    MS_FILE_OPEN = 0x0100,
    MS_FILE_SAVE = 0x0200,
    MS_DATA_DOWNLOAD = 0x0400,
    MS_DATA_UPLOAD = 0x0800,
    MS_HEADER_EDIT = 0x1000,
    MS_CRC_VARIANT = 0x2000,
};

#pragma pack(push, 1)

// Fields named uNNN are the unit's own, stored and passed on unread (NNN is
// the byte offset).
struct TVKDeviceRecord {
    static constexpr size_t kWireSize = tvlib::kDeviceRecordSize;
    uint8_t Marker;              // 3 in converted records
    uint8_t u001;
    uint16_t u002;
    uint16_t u004;
    uint8_t Manufacturer;        // manufacturer table index
    char Name[31];               // NUL-terminated
    uint16_t u038;
    uint8_t u040;
    uint8_t u041;
    uint16_t Adapter;            // adapter table index
    uint16_t u044;
    uint16_t u046;
    uint16_t u048;
    uint16_t u050;
    uint16_t u052;
    uint16_t MenuStyle;          // MenuStyleBits
    uint8_t FileFamily;
    uint8_t SaveFamily;
    uint8_t u058[6];
    int64_t FileOffset;          // defaults of the buffer options
    int64_t BufferOffset;
    int64_t BufferStart;
    int64_t BufferEnd;           // -1 in a cache file: computed when loaded
    int64_t ChecksumStart;
    int64_t ChecksumEnd;         // inclusive; -1 in a cache file: computed when loaded
    IdPattern Id[3];
    uint16_t u256;
    uint16_t u258;
    uint8_t u260;
    uint8_t u261;
    uint8_t u262[2];
    uint16_t Algorithm;
    int16_t PinInfo;             // pin-information table index
    uint8_t u268[4];
    int64_t Size;                // in data units
    uint8_t Width;               // bits per data unit
    uint8_t u281;
    uint16_t u282;
    uint16_t u284;
    uint16_t u286;
    uint16_t u288;
    uint16_t MemoryManufacturer; // manufacturer index of the memory in a managed device
    uint16_t u292;
    uint16_t u294;
    uint16_t u296;
    uint16_t ManagedCapacity;    // allocation units of 4 MiB
    uint8_t u300[3];
    uint8_t u303;
    uint32_t u304;
    uint32_t u308;
    uint32_t u312;
    int32_t FamilyId;            // > 0: devices of one family share images
    int32_t MaxSectorCount;
    char Text[20];               // NUL-terminated, or filling the field

    // The texts up to their NUL or the end of their field.
    std::string_view NameView() const { return {Name, strnlen(Name, sizeof Name)}; }
    std::string_view TextView() const { return {Text, strnlen(Text, sizeof Text)}; }

    // (Width / 8) * Size: the bytes the device holds; nothing when Size is
    // negative or the product passes kMaxDeviceBytes.
    std::optional<uint64_t> ByteSize() const { return DeviceByteSize(Width, Size); }
};

struct PinInfoRecord {
    static constexpr size_t kWireSize = tvlib::kPinInfoSize;
    uint8_t u000[12];
    uint8_t Package;             // package table index
    uint8_t u013;
    uint16_t PinCount;
    uint8_t u016[8];
};

// Name records in memory: the field as the file and the unit carry it, then
// a NUL of our own, so that a name filling its field stays whole.
struct ManufacturerRecord {
    static constexpr size_t kWireSize = tvlib::kManufacturerNameSize;
    char Name[kWireSize + 1];
};
struct AdapterRecord {
    static constexpr size_t kWireSize = tvlib::kAdapterNameSize;
    char Name[kWireSize + 1];
};
struct PackageRecord {
    static constexpr size_t kWireSize = tvlib::kPackageNameSize;
    char Name[kWireSize + 1];
};

// Head of the cache file.
struct TVKLibraryHeader {
    char Version[tvlib::kVersionTextSize];  // NUL-padded
    int32_t DeviceCount;
    int32_t ManufacturerCount;
    int32_t AdapterCount;
    int32_t PackageCount;
    int32_t PinInfoCount;
};

#pragma pack(pop)

static_assert(offsetof(IdPattern, Count) == 8 && offsetof(IdPattern, Bytes) == 9);
static_assert(sizeof(TVKDeviceRecord) == tvlib::kDeviceRecordSize);
static_assert(offsetof(TVKDeviceRecord, Manufacturer) == 6);
static_assert(offsetof(TVKDeviceRecord, Name) == 7);
static_assert(offsetof(TVKDeviceRecord, Adapter) == 42);
static_assert(offsetof(TVKDeviceRecord, MenuStyle) == 54);
static_assert(offsetof(TVKDeviceRecord, FileFamily) == 56);
static_assert(offsetof(TVKDeviceRecord, SaveFamily) == 57);
static_assert(offsetof(TVKDeviceRecord, FileOffset) == 64);
static_assert(offsetof(TVKDeviceRecord, BufferOffset) == 72);
static_assert(offsetof(TVKDeviceRecord, BufferStart) == 80);
static_assert(offsetof(TVKDeviceRecord, BufferEnd) == 88);
static_assert(offsetof(TVKDeviceRecord, ChecksumStart) == 96);
static_assert(offsetof(TVKDeviceRecord, ChecksumEnd) == 104);
static_assert(offsetof(TVKDeviceRecord, Id) == 112);
static_assert(offsetof(TVKDeviceRecord, u256) == 256);
static_assert(offsetof(TVKDeviceRecord, u262) == 262);
static_assert(offsetof(TVKDeviceRecord, Algorithm) == 264);
static_assert(offsetof(TVKDeviceRecord, PinInfo) == 266);
static_assert(offsetof(TVKDeviceRecord, Size) == 272);
static_assert(offsetof(TVKDeviceRecord, Width) == 280);
static_assert(offsetof(TVKDeviceRecord, MemoryManufacturer) == 290);
static_assert(offsetof(TVKDeviceRecord, ManagedCapacity) == 298);
static_assert(offsetof(TVKDeviceRecord, u300) == 300);
static_assert(offsetof(TVKDeviceRecord, u304) == 304);
static_assert(offsetof(TVKDeviceRecord, u312) == 312);
static_assert(offsetof(TVKDeviceRecord, FamilyId) == 316);
static_assert(offsetof(TVKDeviceRecord, MaxSectorCount) == 320);
static_assert(offsetof(TVKDeviceRecord, Text) == 324);
static_assert(sizeof(PinInfoRecord) == tvlib::kPinInfoSize);
static_assert(offsetof(PinInfoRecord, Package) == 12 && offsetof(PinInfoRecord, PinCount) == 14);
static_assert(sizeof(ManufacturerRecord) == tvlib::kManufacturerNameSize + 1);
static_assert(sizeof(AdapterRecord) == tvlib::kAdapterNameSize + 1);
static_assert(sizeof(PackageRecord) == tvlib::kPackageNameSize + 1);
static_assert(sizeof(TVKLibraryHeader) == tvlib::kHeaderSize);

// Converts `count` records of the older formats (128 or 136 bytes each, back
// to back in `source`) into zeroed 344-byte records.
void ConvertV1Devices(const uint8_t* source, TVKDeviceRecord* destination, size_t count);
void ConvertV2Devices(const uint8_t* source, TVKDeviceRecord* destination, size_t count);

// Computes the -1 defaults of BufferEnd and ChecksumEnd from the device size;
// a record without a usable size keeps them.
void ApplyComputedDefaults(TVKDeviceRecord& record);

// Everything one library holds; what a download produces and a cache file keeps.
struct TVKLibraryTables {
    std::vector<TVKDeviceRecord> Devices;
    std::vector<ManufacturerRecord> Manufacturers;
    std::vector<AdapterRecord> Adapters;
    std::vector<PackageRecord> Packages;
    std::vector<PinInfoRecord> PinInfos;
};

namespace tvlib {

// The wire form of a table: kWireSize bytes a record, back to back.
template <typename Record>
void TableFromWire(const uint8_t* from, size_t count, std::vector<Record>& table) {
    table.assign(count, Record{});
    for (size_t i = 0; i < count; ++i)
        std::memcpy(static_cast<void*>(&table[i]), from + i * Record::kWireSize, Record::kWireSize);
}
template <typename Record>
std::string TableToWire(const std::vector<Record>& table) {
    std::string out(table.size() * Record::kWireSize, '\0');
    for (size_t i = 0; i < table.size(); ++i)
        std::memcpy(out.data() + i * Record::kWireSize, static_cast<const void*>(&table[i]), Record::kWireSize);
    return out;
}

// What the shared code reads of a record.
DeviceView ViewOf(const TVKDeviceRecord& record);

// Bytes of the buffer for a device (see DeviceBufferSize).
inline std::optional<uint64_t> BufferSizeOf(const TVKDeviceRecord& record) {
    return DeviceBufferSize(record.Width, record.Size);
}
// Why a device gets no buffer ("" when it gets one): a line for the log.
inline std::string DeviceSizeProblem(const TVKDeviceRecord& record) { return ViewOf(record).SizeProblem(); }

// Cache file of a unit selection in the module folder: the per-unit name
// carries the selection minus 1.
std::string CacheFilePath(const ModelValues& values, bool perUnitFiles, int32_t unitSelection);

// Writes `bytes` to a temporary file in the folder of `path`, flushed, and
// renames it over `path`. On failure the old file is left as it was, the
// temporary file is removed and `error` says why.
bool WriteFileReplacing(const std::string& path, std::string_view bytes, std::string* error);

// Writes a VER3.0 cache file (the library version appended when not empty)
// to a temporary file in the same folder and renames it over `path`. On
// failure the old file is left as it was and `error` says why.
bool WriteCacheFile(const std::string& path, const TVKLibraryTables& tables, const std::string& libraryVersion,
                    std::string* error);

}  // namespace tvlib

class CTVKLibrary : public DeviceCatalog {
public:
    explicit CTVKLibrary(const ModelValues& values);
    virtual ~CTVKLibrary();
    CTVKLibrary(const CTVKLibrary&) = delete;
    CTVKLibrary& operator=(const CTVKLibrary&) = delete;

    // Cache file of a unit selection (1, 2; 0 for both) in the module folder.
    std::string CacheFilePath(int32_t unitSelection) const;

    // Loads the cache file into the tables; FALSE leaves the library empty
    // (the reason in LastError()).
    BOOL LoadSelectFile(int32_t unitSelection);
    // Writes `tables` (and a non-empty library version) as a VER3.0 cache file
    // through a temporary file renamed over the old one; a failed write leaves
    // the old file as it was. Does not change this library's tables.
    BOOL WriteSelectFile(int32_t unitSelection, const TVKLibraryTables& tables,
                         const std::string& libraryVersion) const;
    // Takes the tables (tests and tools); applies nothing but the NUL after
    // each name.
    void SetTables(TVKLibraryTables tables);
    // Releases the tables; the library is empty.
    void Clear();

    int32_t DeviceCount() const override { return static_cast<int32_t>(tables_.Devices.size()); }
    int32_t ManufacturerCount() const override { return static_cast<int32_t>(tables_.Manufacturers.size()); }
    int32_t AdapterCount() const { return static_cast<int32_t>(tables_.Adapters.size()); }
    int32_t PackageCount() const { return static_cast<int32_t>(tables_.Packages.size()); }
    int32_t PinInfoCount() const { return static_cast<int32_t>(tables_.PinInfos.size()); }

    // Null outside 0 to count - 1.
    const TVKDeviceRecord* Device(int32_t index) const;
    const DeviceView* View(int32_t index) const override;
    void SetChecksumEnd(int32_t index, int64_t end) override;
    const char* ManufacturerName(int32_t index) const override { return GetManufacturerName(index); }
    const PinInfoRecord* GetPinInfo(int32_t index) const;
    const char* GetManufacturerName(int32_t index) const;
    const char* GetAdapterName(int32_t index) const;
    const char* GetPackageName(int32_t index) const;

    // Index of the first record with exactly these names, or -1.
    int32_t FindDevice(const std::string& manufacturer, const std::string& device) const override;

    const TVKLibraryTables& Tables() const { return tables_; }
    const TVKLibraryHeader& Header() const { return header_; }
    const std::string& LastError() const { return lastError_; }

    BOOL PerUnitFiles = FALSE;
    // Firmware version of the unit the tables came from: the 20-byte field of
    // the cache file and a NUL.
    char LibraryVersion[tvlib::kLibraryVersionSize + 1] = {};

private:
    void RefreshViews();

    const ModelValues& values_;
    TVKLibraryHeader header_{};
    TVKLibraryTables tables_;
    std::vector<DeviceView> views_;  // one per record, kept with the records
    mutable std::string lastError_;
};
