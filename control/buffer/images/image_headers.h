// Headers that lead disk images of managed devices: the table of image tags,
// the FAT-family header, the mass, mango and SMD headers, and the boot-sector
// fields of plain MBR images. Layouts are little-endian byte structs; the
// checks against the buffer and files are members of CMemoryMapFile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tvbuf {

struct HeaderRules;

// Device Algorithm codes whose images these headers describe.
constexpr uint16_t kAlgMassImage = 46;
constexpr uint16_t kAlgBootSector = 200;
constexpr uint16_t kAlgFat = 201;
constexpr uint16_t kAlgFat32K = 203;
constexpr uint16_t kAlgRfsFat = 250;
constexpr uint16_t kAlgRfsFatVer2 = 252;
constexpr uint16_t kAlgMango = 255;
constexpr uint16_t kAlgCommonTar = 290;
constexpr uint16_t kAlgCommonTarUfs = 400;

inline uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// ---- Image tags -----------------------------------------------------------

enum class ImageTagId : uint8_t {
    FatHead,           // "FATHEAD"
    FatHead32K,        // "FATHEAD32K"
    MbrHead,           // "MBRHEAD"
    RfsFat,            // "RFSFAT"
    RfsFatVer2,        // "RFSFATVer2"
    GptExtFat,         // "GPTEXTFAT"
    GptExtFatVar,      // "GPTEXTFAT_Var"
    EmmcBootGpt,       // "EMMCBOOTGPT"
    EmmcBootGptVar,    // "EMMCBOOTGPT_Var"
    EmmcBootSGpt,      // "EMMCBOOTSGPT"
    EmmcBootSGptVar,   // "EMMCBOOTSGPTVar"
    SparseMagic,       // uint32 0xED26FF3A
    EfiPart,           // "EFI PART"
    EmmcNvidia,        // "EMMCNVIDIA"
    EmmcNvidiaVar,     // "EMMCNVIDIA_Var"
    EmmcEfs,           // "eMMCEFS"
    Q8x60Smd,          // "Q8x60M2K_EMMCSMD", 16 characters
    Q8x60Var,          // "Q8x60M2K_EMMC_Va", 16 characters
    PdaSmdImg,         // "PDASMDIMG"
    EmmcQcom,          // "EMMCQCOM"
    CscSmdImg,         // "CSCSMDIMG"
    ModemSmdImg,       // "MODEMSMDIMG"
    Msm7x27aPda,       // "MSM7X27A_PDA"
    QcomMsm7x27a,      // "QCOMMSM7X27A"
    Msm7x27aCsc,       // "MSM7X27A_CSC"
    Msm7x27aModem,     // "MSM7X27A_MODEM"
    EmmcSmdImg2,       // "EMMCSMDIMG2", 11 bytes compared
    SlcFat,            // "SLCFAT"
    SlcFat32K,         // "SLCFAT32K"
    EmmcSmdImg,        // "EMMCSMDIMG"
    CavHead,           // "CAVHEAD0", 8 bytes
};
constexpr size_t kImageTagCount = 31;

// One slot of the tag table: the bytes NUL-padded to the slot size and how
// many of them a match compares.
struct ImageTagSlot {
    std::array<uint8_t, 16> bytes;
    uint8_t slotSize;
    uint8_t compared;
};

const ImageTagSlot& ImageTag(ImageTagId id);
// Whether `data` starts with the compared bytes of the tag; false when fewer
// bytes are available.
bool TagMatches(ImageTagId id, const uint8_t* data, size_t available);

// Tags outside the table.
constexpr std::string_view kMassTag = "MassImageHeader";  // 15 bytes compared
constexpr std::string_view kExtPartTag = "EXTPART1";      // 8 bytes

// ---- FAT-family header ----------------------------------------------------

#pragma pack(push, 1)

// A 12-byte record whose first uint32 is a length in bytes.
struct LengthRecord {
    uint8_t Length[4];
    uint8_t Rest[8];
    uint32_t length() const { return Le32(Length); }
};

struct FatHeader {
    static constexpr size_t kPartitionRecords = 41;
    uint8_t Tag[16];
    LengthRecord Areas[4];
    LengthRecord Partitions[kPartitionRecords];  // RFS devices only; a 0 length ends the list
    uint8_t Tail[4];
};

#pragma pack(pop)

constexpr size_t kFatHeaderSize = 560;
static_assert(sizeof(LengthRecord) == 12);
static_assert(sizeof(FatHeader) == kFatHeaderSize);
static_assert(offsetof(FatHeader, Areas) == 16 && offsetof(FatHeader, Partitions) == 64);
static_assert(offsetof(FatHeader, Tail) == 556);

// Tag a FAT-family device expects for its Algorithm (pack index) under the
// model's rules: its row's tag, "FATHEAD" for a pack index not listed.
ImageTagId ExpectedFatTag(const HeaderRules& rules, uint32_t pack);
// The expected tag over the whole 16-byte slot, or "MBRHEAD".
bool FatTagMatches(const FatHeader& header, const HeaderRules& rules, uint32_t pack);
// Bytes of the header the model's checks read: its fatHeaderBytes, at least
// the tag and the four areas, at most the whole header.
uint64_t FatHeaderBytes(const HeaderRules& rules);
// Sum of the area lengths, for RFS rows plus the partition lengths up to the
// first 0, plus 0x10000.
uint64_t FatImageSize(const FatHeader& header, const HeaderRules& rules, uint32_t pack);

// The record of pack indexes whose data range is given at 512: "FATHEAD" in
// a 16-byte slot, the data length and the data start.
constexpr size_t kFatRecordAt = 512;
constexpr size_t kFatRecordSize = 24;

// ---- Boot sectors ---------------------------------------------------------

constexpr size_t kSectorSize = 512;
// 0x55, 0xAA at 510 and 511.
bool HasBootSignature(const uint8_t* sector);
// A jump (0xE9, or 0xEB with 0x90 at 2) and media descriptor 0xF8.
bool IsFatBootRecord(const uint8_t* sector);
// 4 when the BPB's root entry count, 16-bit total sectors and 16-bit FAT size
// are all zero (FAT32), else 3.
int FatTypeOfBootRecord(const uint8_t* sector);
// Byte offset of the first MBR partition: its starting LBA times 512.
inline uint64_t FirstPartitionOffset(const uint8_t* sector) {
    return static_cast<uint64_t>(Le32(sector + 454)) * kSectorSize;
}

// ---- Mass, mango and SMD headers ------------------------------------------

#pragma pack(push, 1)

struct MassHeader {
    struct Area {
        uint8_t Length[4];
        uint8_t Rest[12];
    };
    char Tag[15];  // "MassImageHeader"
    uint8_t Byte15;
    Area Areas[4];
    uint8_t Rest[432];

    uint32_t AreaLength(size_t i) const { return Le32(Areas[i].Length); }
    // The header and the four areas.
    uint64_t ImageBytes() const;
};

struct MangoHeader {
    static constexpr size_t kEntriesInHeader = 28;
    struct Entry {
        uint8_t Length[4];
        uint8_t Rest[12];
    };
    char Tag[16];  // "eMMCEFS", NUL-padded
    uint8_t Reserved16[24];
    uint8_t Count[4];
    uint8_t Reserved44[12];
    Entry Entries[kEntriesInHeader];
    uint8_t Tail[8];

    uint32_t EntryCount() const { return Le32(Count); }
    // Whether the count stays within the entries the header holds.
    bool CountFits() const { return EntryCount() <= kEntriesInHeader; }
    // The header and the partitions; a count above the entries the header can
    // hold counts only those.
    uint64_t ImageBytes() const;
};

struct SMDHeader {
    char Tag[7];  // "SMDHEAD"
    char Letter;  // 'A' to 'F'
    char Model[124];
    uint8_t Unused;
    char Device[19];
    char Checksum[4];  // four hexadecimal digits
    char CRC[4];
};

// The buffer's copy of an SMD header, each text followed by a NUL.
struct SMDHeaderCopy {
    char Head[132];  // tag, letter and model text
    char Device[20];
    char Checksum[5];
    char CRC[5];

    std::string_view ModelText() const;
    std::string_view DeviceText() const;
    std::string_view ChecksumText() const;
    std::string_view CRCText() const;
};

#pragma pack(pop)

constexpr size_t kMassHeaderSize = 512;
constexpr size_t kMangoHeaderSize = 512;
constexpr size_t kSmdHeaderSize = 160;
static_assert(sizeof(MassHeader) == kMassHeaderSize);
static_assert(offsetof(MassHeader, Areas) == 16 && sizeof(MassHeader::Area) == 16);
static_assert(sizeof(MangoHeader) == kMangoHeaderSize);
static_assert(offsetof(MangoHeader, Count) == 40 && offsetof(MangoHeader, Entries) == 56);
static_assert(sizeof(MangoHeader::Entry) == 16);
static_assert(sizeof(SMDHeader) == kSmdHeaderSize);
static_assert(offsetof(SMDHeader, Letter) == 7 && offsetof(SMDHeader, Model) == 8);
static_assert(offsetof(SMDHeader, Device) == 133 && offsetof(SMDHeader, Checksum) == 152);
static_assert(offsetof(SMDHeader, CRC) == 156);
static_assert(sizeof(SMDHeaderCopy) == 162 && offsetof(SMDHeaderCopy, Device) == 132);

// Whether a block starts as each header does (false when too short).
bool IsMassHeader(const uint8_t* data, size_t available);
bool IsMangoHeader(const uint8_t* data, size_t available);
bool IsSmdHeader(const uint8_t* data, size_t available);
// The copy of an SMD header; an erased header (device name, checksum and CRC
// all 0xFF) gives empty texts.
SMDHeaderCopy CopySmdHeader(const SMDHeader& header);

}  // namespace tvbuf
