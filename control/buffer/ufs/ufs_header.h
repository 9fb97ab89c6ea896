// The UFS header block: the provisioning of a UFS device (a header of our own,
// the configurable device and unit descriptor parameters) and the partition
// table that says where each partition's data lie in the buffer. The block
// sits at a fixed buffer offset; the header editor also keeps one file name
// per partition beside it and saves both in a binary header file.
//
// Layouts are packed little-endian structs: the same bytes in memory, in the
// buffer and in the file. Multi-byte numbers are little-endian here, unlike
// the standard's own descriptors.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

static_assert(std::endian::native == std::endian::little, "UFS header layouts are little-endian in memory");

class CMemoryMapFile;
struct DeviceView;

namespace tvbuf {

// Buffer places of the block and of the partition data behind it.
constexpr uint64_t kUfsHeaderOffset = 0x3E800;  // 256,000
constexpr uint64_t kUfsDataOffset = 0x4E800;    // 321,536, sector 628

constexpr size_t kUfsHeaderSize = 65536;
constexpr size_t kUfsLogicalUnits = 8;
constexpr size_t kUfsMaxPartitions = 4069;
// The header proper and the unit descriptors: the bytes before the table.
constexpr size_t kUfsHeadBytes = 424;
constexpr size_t kUfsTableBytes = kUfsMaxPartitions * 16;  // 65,104
// Value of the Size field: the bytes up to the end of the partition table.
constexpr uint16_t kUfsSizeField = 0xFFF8;
constexpr uint64_t kUfsSectorBytes = 512;
constexpr uint64_t kUfsAllocUnitBytes = 0x400000;  // 4 MiB

constexpr std::string_view kUfsSignature{"UFSHEAD\0", 8};
constexpr std::string_view kUfsVersion{"1.2\0", 4};

#pragma pack(push, 1)

// Configurable parameters of one unit descriptor.
struct UfsUnitDescriptor {
    uint8_t bLUEnable;
    uint8_t bBootLunID;  // 0 not bootable, 1 boot LU A, 2 boot LU B
    uint8_t bLUWriteProtect;
    uint8_t bMemoryType;
    uint32_t dNumAllocUnits;  // 4 MiB units
    uint8_t bDataReliability;
    uint8_t bLogicalBlockSize;
    uint8_t bProvisioningType;
    uint16_t wContextCapabilities;
    uint8_t Reserved[3];
};

// Start and Size in 512-byte sectors of the logical unit; DataOffset in
// 512-byte sectors of the buffer.
struct UfsPartitionEntry {
    int32_t DataOffset;
    int32_t LUN;
    int32_t Start;
    int32_t Size;
};

struct UfsHeader {
    char Signature[8];  // "UFSHEAD"
    char Version[4];    // "1.2"
    uint8_t Reserved1;
    uint8_t Reserved2;
    uint8_t bBootLunEn;
    uint8_t bConfigDescrLock;
    uint16_t Size;  // kUfsSizeField
    uint8_t Provisioning;
    uint8_t bRefClkFreq;
    char ManufacturerName[128];
    char ProductName[128];
    uint16_t BlankData;  // low byte: fill of the buffer areas partitions leave free
    uint16_t Partitions;
    // Device descriptor parameters.
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t DescReserved1;
    uint8_t bBootEnable;
    uint8_t bDescrAccessEn;
    uint8_t bInitPowerMode;
    uint8_t bHighPriorityLUN;
    uint8_t bSecureRemovalType;
    uint8_t bInitActiveICCLevel;
    uint16_t wPeriodicRTCUpdate;
    uint8_t DescReserved2[5];
    UfsUnitDescriptor Units[kUfsLogicalUnits];
    UfsPartitionEntry Entries[kUfsMaxPartitions];
    uint8_t Unused[8];
};

// One file name per partition entry, each NUL-terminated in its 32-byte slot.
struct UfsPartitionFileNames {
    static constexpr size_t kSlotSize = 32;
    char Slots[kUfsMaxPartitions][kSlotSize];

    // The name of a slot; empty for a slot out of range.
    std::string Name(size_t slot) const;
    // false (slot unchanged) for a slot out of range or a name of more than 31 bytes.
    bool SetName(size_t slot, std::string_view name);
    void Clear();
};

#pragma pack(pop)

static_assert(sizeof(UfsUnitDescriptor) == 16);
static_assert(offsetof(UfsUnitDescriptor, bBootLunID) == 1 && offsetof(UfsUnitDescriptor, bMemoryType) == 3);
static_assert(offsetof(UfsUnitDescriptor, dNumAllocUnits) == 4 && offsetof(UfsUnitDescriptor, bDataReliability) == 8);
static_assert(offsetof(UfsUnitDescriptor, bLogicalBlockSize) == 9);
static_assert(offsetof(UfsUnitDescriptor, bProvisioningType) == 10);
static_assert(offsetof(UfsUnitDescriptor, wContextCapabilities) == 11 && offsetof(UfsUnitDescriptor, Reserved) == 13);
static_assert(sizeof(UfsPartitionEntry) == 16);
static_assert(offsetof(UfsPartitionEntry, LUN) == 4 && offsetof(UfsPartitionEntry, Start) == 8);
static_assert(offsetof(UfsPartitionEntry, Size) == 12);
static_assert(sizeof(UfsHeader) == kUfsHeaderSize);
static_assert(offsetof(UfsHeader, Version) == 8 && offsetof(UfsHeader, Reserved1) == 12);
static_assert(offsetof(UfsHeader, Reserved2) == 13 && offsetof(UfsHeader, bBootLunEn) == 14);
static_assert(offsetof(UfsHeader, bConfigDescrLock) == 15 && offsetof(UfsHeader, Size) == 16);
static_assert(offsetof(UfsHeader, Provisioning) == 18 && offsetof(UfsHeader, bRefClkFreq) == 19);
static_assert(offsetof(UfsHeader, ManufacturerName) == 20 && offsetof(UfsHeader, ProductName) == 148);
static_assert(offsetof(UfsHeader, BlankData) == 276 && offsetof(UfsHeader, Partitions) == 278);
static_assert(offsetof(UfsHeader, bLength) == 280 && offsetof(UfsHeader, bDescriptorType) == 281);
static_assert(offsetof(UfsHeader, DescReserved1) == 282 && offsetof(UfsHeader, bBootEnable) == 283);
static_assert(offsetof(UfsHeader, bDescrAccessEn) == 284 && offsetof(UfsHeader, bInitPowerMode) == 285);
static_assert(offsetof(UfsHeader, bHighPriorityLUN) == 286 && offsetof(UfsHeader, bSecureRemovalType) == 287);
static_assert(offsetof(UfsHeader, bInitActiveICCLevel) == 288 && offsetof(UfsHeader, wPeriodicRTCUpdate) == 289);
static_assert(offsetof(UfsHeader, DescReserved2) == 291 && offsetof(UfsHeader, Units) == 296);
static_assert(offsetof(UfsHeader, Entries) == kUfsHeadBytes);
static_assert(offsetof(UfsHeader, Entries) + kUfsTableBytes == kUfsSizeField);
static_assert(offsetof(UfsHeader, Unused) == 65528);
static_assert(kUfsDataOffset == kUfsHeaderOffset + kUfsHeaderSize);
static_assert(sizeof(UfsPartitionFileNames) == 130208);

// The binary header file: the block at 0, the names at 256,000, zeros between.
constexpr uint64_t kUfsNamesFileOffset = 256000;
constexpr uint64_t kUfsHeaderFileSize = kUfsNamesFileOffset + sizeof(UfsPartitionFileNames);  // 386,208
static_assert(kUfsHeaderFileSize == 386208);

// "UFSHEAD" up to the first NUL and Size 0xFFF8.
BOOL IsValidUfsHeader(const UfsHeader& block);
// The same over raw bytes; FALSE when fewer than a whole block are available.
BOOL IsValidUfsHeader(const void* data, size_t available);
// All zero but Signature, Version, Size, bLength 0x90 and bDescriptorType 0x01.
void ResetUfsHeader(UfsHeader& block);

// Writes a new header file of kUfsHeaderFileSize bytes under a temporary name
// and renames it over `path`; on failure the old file stays as it was.
bool WriteUfsHeaderFile(const std::string& path, const UfsHeader& block, const UfsPartitionFileNames& names);
// Reads a header file. false (block and names unchanged) when the file cannot
// be read or is shorter than a block. Otherwise true: a valid block comes with
// the names the file holds (whole slots only, each cut to 31 bytes; the rest
// empty); an invalid one is replaced by the defaults and the names cleared.
bool ReadUfsHeaderFile(const std::string& path, UfsHeader& block, UfsPartitionFileNames& names);

// Sets the device-dependent fields of a block from a device record and the
// name of its memory maker (null: none): the names, bBootLunEn 1,
// bConfigDescrLock 0, the memory type of each unit and the allocation units of
// unit 0, which get the device's capacity less those of units 1 to 7. When
// those already exceed the capacity unit 0 gets 0 and the result is FALSE;
// every other field is set all the same.
BOOL InitUfsHeader(const DeviceView& device, const char* memoryMaker, UfsHeader& block);
// The same from record `device` of the buffer's library; FALSE with the block
// unchanged when there is no such record.
BOOL InitUfsHeader(const CMemoryMapFile& buf, int32_t device, UfsHeader& block);

}  // namespace tvbuf
