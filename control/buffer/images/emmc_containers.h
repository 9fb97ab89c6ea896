// eMMC image containers: the container file a producer writes (a header naming
// the kind by its tag and listing the partitions, fixed areas, then the
// partitions, EXT4 ones as Android sparse images) and the buffer image the
// loaders assemble from it (the header, part headers that record where each
// EXT4 partition's data lies, the fixed areas and the partitions' data).
//
// One layout descriptor per device Algorithm drives the buffer checks (BOOL,
// setting ImageSize) and the file checks (-1 not this kind, 0 a container file
// to assemble, 1 a buffer image saved earlier, ImageSize set).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "control/buffer/images/image_headers.h"
#include "control/buffer/storage/memory_map_file.h"
#include "platform/message.h"

namespace tvbuf {

static_assert(std::endian::native == std::endian::little, "container structs are read in place");

// Device Algorithm codes programmed from containers.
constexpr uint16_t kAlgGptExtFat = 251;
constexpr uint16_t kAlgEmmcBootGpt = 253;
constexpr uint16_t kAlgEmmcNvidia = 254;
constexpr uint16_t kAlgGptExtFatVar = 256;
constexpr uint16_t kAlgEmmcBootGptVar = 257;
constexpr uint16_t kAlgEmmcNvidiaVar = 258;
constexpr uint16_t kAlgQ8x60M2K = 261;
constexpr uint16_t kAlgQ8x60M2KVar = 265;
constexpr uint16_t kAlgEmmcBootSGpt = 270;

// Head-and-tail area (MBR up to the secondary GPT header).
constexpr uint64_t kGptExtFatHeadTail = 1065472;    // 0x104200
constexpr uint64_t kEmmcBootGptHeadTail = 4211200;  // 0x404200
// Where the GPT header signature lies in a head-and-tail area.
constexpr uint64_t kEfiPartInHeadTail = 512;

// ---- Part headers and entries ---------------------------------------------

#pragma pack(push, 1)

// Where one run of an EXT4 partition's data lies within the partition.
struct ExtPartExtent {
    uint32_t Start;   // bytes from the partition start
    uint32_t Length;  // bytes
};

// 512-byte part header of one EXT4 partition (non-_Var buffer images).
struct ExtPartHeader {
    static constexpr size_t kExtents = 62;
    char Tag[8];        // "EXTPART" and the counter character
    uint32_t DataBytes; // bytes of the partition's data in the buffer image
    ExtPartExtent Extents[kExtents];  // records not in use are zero
    char Pass[4];       // "PASS"
};

// 16-byte part entry of one EXT4 partition (_Var buffer images).
struct ExtPartEntry {
    char Tag[8];        // "EXTPART" and the counter character
    uint32_t DataBytes; // bytes of the partition's data in the buffer image
    uint32_t MapBytes;  // bytes of the SparseExtentMap behind the data
};

// 20-byte partition entry (GPTEXTFAT, EMMCBOOTGPT, EMMCNVIDIA kinds).
struct PartitionEntry {
    char Type[8];  // "CEXT4", "RFS", "NONE", "BOOT"; not NUL-terminated when 8 long
    uint32_t Size; // bytes of the partition's data in the container file
    uint8_t Rest[8];
};

// 16-byte partition entry and area record (EMMCBOOTSGPT kind).
struct PartitionEntry16 {
    char Type[8];
    uint32_t Size;
    uint8_t Rest[4];
};

// 64-byte partition entry (Q8x60M2K kinds).
struct PartitionEntry64 {
    static constexpr uint8_t kExt4Type = 0x83;
    uint32_t Size;
    uint8_t Rest4[7];
    uint8_t PartType;  // 0x83: EXT4 stored as a sparse image; else raw
    uint8_t Rest12[52];
};

// The largest container header; the other kinds use its first 512 or 1024
// bytes. Bytes not listed are carried along untouched.
struct ContainerHeader {
    static constexpr size_t kMaxBytes = 2560;
    static constexpr size_t kDeviceNameAt = 1840;  // Q8x60M2K kinds
    static constexpr size_t kDeviceNameBytes = 20;
    uint8_t Tag[16];
    uint8_t Table[kMaxBytes - 16];

    const uint8_t* bytes() const { return Tag; }
    uint8_t* bytes() { return Tag; }
};

#pragma pack(pop)

static_assert(sizeof(ExtPartExtent) == 8);
static_assert(sizeof(ExtPartHeader) == 512);
static_assert(offsetof(ExtPartHeader, DataBytes) == 8 && offsetof(ExtPartHeader, Extents) == 12);
static_assert(offsetof(ExtPartHeader, Pass) == 508);
static_assert(sizeof(ExtPartEntry) == 16);
static_assert(offsetof(ExtPartEntry, DataBytes) == 8 && offsetof(ExtPartEntry, MapBytes) == 12);
static_assert(sizeof(PartitionEntry) == 20 && offsetof(PartitionEntry, Size) == 8);
static_assert(sizeof(PartitionEntry16) == 16 && offsetof(PartitionEntry16, Size) == 8);
static_assert(sizeof(PartitionEntry64) == 64 && offsetof(PartitionEntry64, PartType) == 11);
static_assert(sizeof(ContainerHeader) == 2560 && offsetof(ContainerHeader, Table) == 16);

// Tag of the n-th part header (0-based): "EXTPART1", "EXTPART2", ... the
// counter character running on by character code ('9', ':', ';', ...).
void ExtPartTag(uint32_t index, char out[8]);
// A part header / part entry with the n-th tag (and "PASS"), all else zero.
ExtPartHeader MakeExtPartHeader(uint32_t index);
ExtPartEntry MakeExtPartEntry(uint32_t index);

// Partition types, recognised by their leading bytes: CEXT4 by 5, RFS by 3,
// NONE and BOOT by 4.
enum class EntryType : uint8_t { Ext4, Rfs, None, Boot, Other };
EntryType ClassifyType(const char type[8]);
// A type text of at most its 8 bytes, cut at the first NUL.
std::string_view TypeText(const char type[8]);
// The device name at 1840 of a Q8x60M2K header, at most 20 characters.
std::string_view DeviceNameText(const ContainerHeader& header);

// ---- Kinds ----------------------------------------------------------------

enum class EntryForm : uint8_t { Bytes20, Bytes16, Bytes64 };

// Which entry types a kind counts as raw partitions (by their sizes).
enum RawTypes : uint8_t { kRawRfs = 1, kRawNone = 2, kRawBoot = 4, kRawAllButExt4 = 8 };

// How a kind's file check tells a container file from a buffer image.
enum class FileCheck : uint8_t {
    GptAt1024,    // "EFI PART" at 1024 marks the container file
    BootGpt,      // "EFI PART" at B + 1024 (container file) or B + 8704 (buffer image)
    PartHeaders,  // by the part headers; raw-only tables by the file size
    ByTag,        // _Var kinds: container file and buffer image differ in their tag
};

struct ContainerLayout {
    uint32_t algorithm;
    ImageTagId fileTag;      // tag of the container file
    ImageTagId imageTag;     // tag of the buffer image
    uint32_t headerBytes;    // 512, 1024 or 2560
    EntryForm form;
    uint32_t firstEntry;     // offset of the first partition entry
    uint32_t entryCount;     // partition entries walked
    bool bootEntry;          // a boot-area entry at 16 (size at 24) before the entries
    bool areaRecords;        // three area records at 16, 32, 48 (sizes at 24, 40, 56)
    uint64_t headTail;       // head-and-tail area bytes, 0 when none
    bool varForm;            // 16-byte part entries (else 512-byte part headers)
    uint32_t partHeaderAt;   // first part header in the buffer image
    uint32_t maxPartHeaders; // 7, 15, 11 or 60
    uint32_t partHeaderArea; // bytes of the part-header area of the buffer image
    uint8_t rawTypes;        // RawTypes counted by their size
    // GPTEXTFAT: the seven part-header slots are read whatever the entries say.
    bool slotWalk;
    // A missing part header of an EXT4 entry refuses the image.
    bool partHeaderRequired;
    FileCheck fileCheck;
};

// The layout of a device Algorithm; null for other codes.
const ContainerLayout* LayoutForAlgorithm(uint32_t algorithm);

// One partition entry of a header, whatever its form.
struct ContainerEntry {
    EntryType type;   // Ext4 for CEXT4 or type byte 0x83; Other for anything unknown
    uint32_t size;
    const char* typeText;  // the 8 type bytes (20- and 16-byte forms), else null
};
// Entry i (0-based, below entryCount) of a header read as the layout says.
ContainerEntry EntryAt(const ContainerLayout& layout, const ContainerHeader& header, uint32_t i);
// Whether a layout counts the entry as a raw partition of its size.
bool CountsAsRaw(const ContainerLayout& layout, const ContainerEntry& entry);

// Bytes of the fixed areas behind the header: boot area B plus head-and-tail
// area, the three areas A of kind 270, else the head-and-tail area or 0.
uint64_t FixedAreaBytes(const ContainerLayout& layout, const ContainerHeader& header);
// Where the partitions start in the container file and in the buffer image.
uint64_t FileDataStart(const ContainerLayout& layout, const ContainerHeader& header);
uint64_t ImageDataStart(const ContainerLayout& layout, const ContainerHeader& header);
// Where the fixed areas start in the buffer image.
uint64_t ImageFixedAreaAt(const ContainerLayout& layout);

// ---- Checks -----------------------------------------------------------------

// Buffer check: whether the buffer holds a buffer image of the kind; sets
// ImageSize (0 on FALSE). Never reads past the buffer.
BOOL CheckContainerImage(CMemoryMapFile& buf, const ContainerLayout& layout);
// The buffer check over the first bytes of an image held apart from the
// buffer: the image size, or nothing where the buffer check answers FALSE.
// Part headers beyond the block count as missing.
std::optional<uint64_t> ContainerImageBytes(std::span<const uint8_t> block, const ContainerLayout& layout);
// Where the data of a buffer image of the kind lie: from its fixed areas (or
// partitions) behind the part headers to the image's end, so start + length
// is the image size of the buffer check. False, with both 0, where the buffer
// check answers FALSE; ImageSize is left as it is.
bool ContainerDataRange(CMemoryMapFile& buf, const ContainerLayout& layout, uint64_t& start, uint64_t& length);
// File check: -1 not this kind (or unreadable), 0 a container file, 1 a buffer
// image (ImageSize set). Sets ImageSize to 0 first. Never reads past the file.
int CheckContainerFile(CMemoryMapFile& buf, const ContainerLayout& layout, const std::string& path);

BOOL CheckGptExtFatImage(CMemoryMapFile& buf);
BOOL CheckGptExtFatVarImage(CMemoryMapFile& buf);
BOOL CheckEmmcBootGptImage(CMemoryMapFile& buf);
BOOL CheckEmmcBootGptVarImage(CMemoryMapFile& buf);
BOOL CheckEmmcNvidiaImage(CMemoryMapFile& buf);
BOOL CheckEmmcNvidiaVarImage(CMemoryMapFile& buf);
BOOL CheckQ8x60M2KImage(CMemoryMapFile& buf);
BOOL CheckQ8x60M2KVarImage(CMemoryMapFile& buf);
BOOL CheckEmmcBootSGptVarImage(CMemoryMapFile& buf);

int CheckGptExtFatFile(CMemoryMapFile& buf, const std::string& path);
int CheckGptExtFatVarFile(CMemoryMapFile& buf, const std::string& path);
int CheckEmmcBootGptFile(CMemoryMapFile& buf, const std::string& path);
int CheckEmmcBootGptVarFile(CMemoryMapFile& buf, const std::string& path);
int CheckEmmcNvidiaFile(CMemoryMapFile& buf, const std::string& path);
int CheckEmmcNvidiaVarFile(CMemoryMapFile& buf, const std::string& path);
int CheckQ8x60M2KFile(CMemoryMapFile& buf, const std::string& path);
int CheckQ8x60M2KVarFile(CMemoryMapFile& buf, const std::string& path);
int CheckEmmcBootSGptFile(CMemoryMapFile& buf, const std::string& path);
// The same check under the name of its buffer image's kind.
inline int CheckEmmcBootSGptVarFile(CMemoryMapFile& buf, const std::string& path) {
    return CheckEmmcBootSGptFile(buf, path);
}

}  // namespace tvbuf
