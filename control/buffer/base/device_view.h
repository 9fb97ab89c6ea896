// What the buffer, the file commands, the sums and the merges read of a
// device, whichever model's library it comes from; and the catalog of the
// devices a library holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#pragma pack(push, 1)
// File signature checked when a binary file is opened.
struct IdPattern {
    int64_t Offset;     // file offset of the bytes to compare
    int8_t Count;       // 1 to 39; 0 or less: unused
    uint8_t Bytes[39];
};
#pragma pack(pop)
static_assert(sizeof(IdPattern) == 48);

// Largest device buffer: 2^32 windows of 64 KiB.
constexpr uint64_t kMaxDeviceBytes = 1ull << 48;

// Bytes of `units` data units of `width` bits each ((width / 8) * units);
// nothing when units is negative or the product passes kMaxDeviceBytes.
std::optional<uint64_t> DeviceByteSize(uint32_t width, int64_t units);
// Bytes of the buffer for a device: its byte size, one byte per fuse for
// devices narrower than a byte. Nothing when that is 0, negative or beyond
// kMaxDeviceBytes.
std::optional<uint64_t> DeviceBufferSize(uint32_t width, int64_t units);

struct DeviceView {
    static constexpr size_t kNameSize = 31;
    static constexpr size_t kTextSize = 20;

    char Name[kNameSize] = {};     // NUL-terminated, or filling the field
    uint16_t Manufacturer = 0;     // index into the catalog's manufacturers
    uint16_t MemoryManufacturer = 0;  // manufacturer of the memory in a managed device
    uint32_t Algorithm = 0;        // pack index: image kind and sum rules
    uint32_t PackIndex = 0;        // a pack index the record keeps apart from Algorithm; 0: none
    uint8_t FileFamily = 0;
    uint8_t SaveFamily = 0;
    bool CrcVariant = false;       // the older CRC rules
    int64_t FileOffset = 0;        // defaults of the buffer options
    int64_t BufferOffset = 0;
    int64_t BufferStart = 0;
    int64_t BufferEnd = 0;
    int64_t ChecksumStart = 0;
    int64_t ChecksumEnd = 0;       // inclusive
    IdPattern Id[3] = {};
    int64_t Size = 0;              // in data units
    uint8_t Width = 0;             // bits per data unit
    uint16_t ManagedCapacity = 0;  // allocation units of 4 MiB
    int32_t FamilyId = 0;          // > 0: devices of one family share images
    int32_t MaxSectorCount = 0;
    char Text[kTextSize] = {};     // NUL-terminated, or filling the field
    // Fuse-map devices: fuses per JEDEC "L" line (0: the plain 32-fuse
    // fields), package pins (one vector character each), and the user fuses.
    uint32_t FusesPerLine = 0;
    uint16_t PinCount = 0;
    uint32_t UserFuseAddress = 0;
    uint32_t UserFuseCount = 0;
    // What the device selection lists show besides the names: the adapter,
    // and the package name followed by the pin count ("" when unknown).
    std::string Adapter;
    std::string Package;

    std::string_view NameView() const { return {Name, strnlen(Name, sizeof Name)}; }
    std::string_view TextView() const { return {Text, strnlen(Text, sizeof Text)}; }
    std::optional<uint64_t> ByteSize() const { return DeviceByteSize(Width, Size); }
    std::optional<uint64_t> BufferSize() const { return DeviceBufferSize(Width, Size); }
    // Why the device gets no buffer ("" when it gets one): a line for the log.
    std::string SizeProblem() const;
};

// The devices of a library in record order, as the shared code reads them.
class DeviceCatalog {
public:
    virtual ~DeviceCatalog() = default;

    virtual int32_t DeviceCount() const = 0;
    // Null outside 0 to count - 1.
    virtual const DeviceView* View(int32_t index) const = 0;
    virtual int32_t ManufacturerCount() const = 0;
    // Null outside 0 to count - 1.
    virtual const char* ManufacturerName(int32_t index) const = 0;
    // Index of the first record with exactly these names, or -1.
    virtual int32_t FindDevice(const std::string& manufacturer, const std::string& device) const = 0;
    // Sets the checksum end of a record (the buffer resized to an image or a
    // sector setting); nothing outside the records.
    virtual void SetChecksumEnd(int32_t index, int64_t end) = 0;
    // Hex digits, at least, of a device size in the device selection dialog.
    virtual int SizeDigits() const { return 10; }
    // Most sectors one managed NAND read may take.
    virtual uint32_t MostReadSectors() const { return 0x3FFFFFF; }

    bool IsEmpty() const { return DeviceCount() <= 0; }
};
