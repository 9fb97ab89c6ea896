/*
 * Recognises the headers that can lead a disk image, works out image sizes from them and finds
 * where the image data lies. The functions in tvbuf judge plain bytes. The CMemoryMapFile members
 * fetch those bytes, from the buffer through ReadData or from a file through ReadFileExact, and
 * pass them to the same functions, so buffer and file are judged by one set of tests. Model
 * differences come in through model_.headers. Results stay in the object: the FAT checks set
 * imageSize_, and the mass, mango and SMD readers fill massCopy_, mangoCopy_ and smdCopy_.
 * Overloads taking a device number look up its record first and answer FALSE without one.
 */
#include "control/buffer/images/image_headers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/images/header_rules.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/device_view.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/base/messages.h"

namespace tvbuf {
namespace {

// Bytes behind the text stay zero, and text beyond 16 characters is cut off.
constexpr ImageTagSlot Slot(std::string_view text, uint8_t slotSize, uint8_t compared) {
    ImageTagSlot slot{{}, slotSize, compared};
    for (size_t i = 0; i < text.size() && i < slot.bytes.size(); ++i) slot.bytes[i] = static_cast<uint8_t>(text[i]);
    return slot;
}

// Comparing all 16 bytes makes the NUL padding part of the match, so "FATHEAD" does not match a
// header that carries "FATHEAD32K".
constexpr ImageTagSlot Tag16(std::string_view text) { return Slot(text, 16, 16); }

// The order must follow ImageTagId, because ImageTag uses the id as the index. A row left out at
// the end would still compile and leave a zeroed slot that compares 0 bytes and so matches every
// non-null block.
constexpr std::array<ImageTagSlot, kImageTagCount> kTags{
    Tag16("FATHEAD"),
    Tag16("FATHEAD32K"),
    Tag16("MBRHEAD"),
    Tag16("RFSFAT"),
    Tag16("RFSFATVer2"),
    Tag16("GPTEXTFAT"),
    Tag16("GPTEXTFAT_Var"),
    Tag16("EMMCBOOTGPT"),
    Tag16("EMMCBOOTGPT_Var"),
    Tag16("EMMCBOOTSGPT"),
    Tag16("EMMCBOOTSGPTVar"),
    Slot("\x3A\xFF\x26\xED", 4, 4),  // 0xED26FF3A little-endian
    Slot("EFI PART", 8, 8),
    Tag16("EMMCNVIDIA"),
    Tag16("EMMCNVIDIA_Var"),
    Tag16("eMMCEFS"),
    Tag16("Q8x60M2K_EMMCSMD"),
    Tag16("Q8x60M2K_EMMC_Va"),
    Tag16("PDASMDIMG"),
    Tag16("EMMCQCOM"),
    Tag16("CSCSMDIMG"),
    Tag16("MODEMSMDIMG"),
    Tag16("MSM7X27A_PDA"),
    Tag16("QCOMMSM7X27A"),
    Tag16("MSM7X27A_CSC"),
    Tag16("MSM7X27A_MODEM"),
    Slot("EMMCSMDIMG2", 16, 11),
    Tag16("SLCFAT"),
    Tag16("SLCFAT32K"),
    Tag16("EMMCSMDIMG"),
    Slot("CAVHEAD0", 8, 8),
};

// Reads exactly `length` bytes of a file at an offset; false when the file
// cannot be read or ends before them.
bool ReadFileExact(const std::string& path, uint64_t offset, void* data, uint64_t length) {
    // A zero length counts as a failure, and the last test keeps offset + length from wrapping in
    // the size check below.
    if (!data || length == 0 || offset > UINT64_MAX - length) return false;
    int fd = tvbuf::OpenInputFile(path);
    if (fd < 0) return false;
    struct stat st {};
    // Checking the size first makes a file that is too short fail before anything is written to
    // data.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && offset + length <= static_cast<uint64_t>(st.st_size);
    auto* p = static_cast<uint8_t*>(data);
    while (ok && length > 0) {
        // One pread asks for at most 1 GiB and may return less, so the loop advances by what
        // arrived until length is 0.
        ssize_t n = pread(fd, p, static_cast<size_t>(std::min<uint64_t>(length, 1u << 30)), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 means the file ended early, for instance because it shrank after fstat;
        // without this exit the loop would never finish.
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    close(fd);
    return ok;
}

// Size of a regular file, or -1.
int64_t FileSize(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

// The first `length` bytes of a file longer than `minimum` bytes.
bool ReadFileHead(const std::string& path, uint64_t minimum, void* data, uint64_t length) {
    int64_t size = FileSize(path);
    // The comparison is strict: with a minimum of 560, a file of exactly 560 bytes is refused. The
    // cast keeps it signed, so the -1 of a failed FileSize is smaller than any minimum instead of
    // turning into a huge number.
    return size > static_cast<int64_t>(minimum) && ReadFileExact(path, 0, data, length);
}

}  // namespace

// There is no range check, so the id must be one of the enumerators.
const ImageTagSlot& ImageTag(ImageTagId id) { return kTags[static_cast<size_t>(id)]; }

bool TagMatches(ImageTagId id, const uint8_t* data, size_t available) {
    const ImageTagSlot& tag = ImageTag(id);
    return data && available >= tag.compared && std::memcmp(data, tag.bytes.data(), tag.compared) == 0;
}

const FatPackRow* FindFatPack(const HeaderRules& rules, uint32_t pack) {
    // The first row with the pack index wins. The pointer leads into the table behind the span, so
    // it is good only as long as that table lives.
    for (const FatPackRow& row : rules.fatPacks)
        if (row.pack == pack) return &row;
    return nullptr;
}

ImageTagId ExpectedFatTag(const HeaderRules& rules, uint32_t pack) {
    const FatPackRow* row = FindFatPack(rules, pack);
    return row ? row->tag : ImageTagId::FatHead;
}

bool FatTagMatches(const FatHeader& header, const HeaderRules& rules, uint32_t pack) {
    return TagMatches(ExpectedFatTag(rules, pack), header.Tag, sizeof header.Tag) ||
           TagMatches(ImageTagId::MbrHead, header.Tag, sizeof header.Tag);
}

uint64_t FatHeaderBytes(const HeaderRules& rules) {
    // The result lies between 64 and 560: a rule of 0 gives 64, one of 1000 gives 560. Below 64
    // the four areas that FatImageSize sums would be missing.
    return std::clamp<uint64_t>(rules.fatHeaderBytes, offsetof(FatHeader, Partitions), kFatHeaderSize);
}

// Example for pack 201: areas of 0x100000, 0x200000, 0 and 0 give 0x300000, and with the fixed
// addition 0x310000. The sum is 64-bit, so the 32-bit lengths cannot overflow it.
uint64_t FatImageSize(const FatHeader& header, const HeaderRules& rules, uint32_t pack) {
    uint64_t size = 0;
    for (const LengthRecord& area : header.Areas) size += area.length();
    const FatPackRow* row = FindFatPack(rules, pack);
    if (row && row->rfsSizes) {
        for (const LengthRecord& part : header.Partitions) {
            // Records behind the first empty one are not counted, even when they hold a length. A
            // header read only in part has zeros here, provided the caller cleared it first.
            if (part.length() == 0) break;
            size += part.length();
        }
    }
    return size + 0x10000;
}

// The caller must supply a whole 512-byte sector; the length is not checked here or in the two
// functions below.
bool HasBootSignature(const uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

bool IsFatBootRecord(const uint8_t* sector) {
    bool jump = sector[0] == 0xE9 || (sector[0] == 0xEB && sector[2] == 0x90);
    return jump && sector[21] == 0xF8;
}

int FatTypeOfBootRecord(const uint8_t* sector) {
    // Byte 21 is left out because it is the media descriptor, which is 0xF8 in the records
    // IsFatBootRecord accepts. A root entry count of 512 puts 2 into byte 18 and so gives 3.
    for (size_t i : {17u, 18u, 19u, 20u, 22u, 23u})
        if (sector[i] != 0) return 3;
    return 4;
}

uint64_t MassHeader::ImageBytes() const {
    uint64_t size = kMassHeaderSize;
    for (size_t i = 0; i < 4; ++i) size += AreaLength(i);
    return size;
}

uint64_t MangoHeader::ImageBytes() const {
    uint64_t size = kMangoHeaderSize;
    // Limits the loop to the entries that exist: a count of 30 sums 28 lengths, where the
    // unchecked count would read past the array.
    const size_t count = std::min<uint64_t>(EntryCount(), kEntriesInHeader);
    for (size_t i = 0; i < count; ++i) size += Le32(Entries[i].Length);
    return size;
}

// These views point into the copy itself and must not outlive it. Head + 8 skips the tag and the
// letter, and strnlen ends a text that fills its whole field.
std::string_view SMDHeaderCopy::ModelText() const { return {Head + 8, strnlen(Head + 8, sizeof Head - 8)}; }
std::string_view SMDHeaderCopy::DeviceText() const { return {Device, strnlen(Device, sizeof Device)}; }
std::string_view SMDHeaderCopy::ChecksumText() const { return {Checksum, strnlen(Checksum, sizeof Checksum)}; }
std::string_view SMDHeaderCopy::CRCText() const { return {CRC, strnlen(CRC, sizeof CRC)}; }

bool IsMassHeader(const uint8_t* data, size_t available) {
    // Only the 15 tag characters count; the byte behind them may hold anything.
    return data && available >= kMassTag.size() && std::memcmp(data, kMassTag.data(), kMassTag.size()) == 0;
}

bool IsMangoHeader(const uint8_t* data, size_t available) { return TagMatches(ImageTagId::EmmcEfs, data, available); }

bool IsSmdHeader(const uint8_t* data, size_t available) {
    return data && available >= 8 && std::memcmp(data, "SMDHEAD", 7) == 0 && data[7] >= 'A' && data[7] <= 'F';
}

SMDHeaderCopy CopySmdHeader(const SMDHeader& header) {
    // Clearing the copy first supplies the NUL behind Device, Checksum and CRC, whose fields are
    // each one byte longer than in the header.
    SMDHeaderCopy copy{};
    // Takes 132 bytes in one go: 7 of tag, 1 letter and 124 of model text. This relies on the
    // packed layout of both structs.
    std::memcpy(copy.Head, &header, sizeof copy.Head);
    std::memcpy(copy.Device, header.Device, sizeof header.Device);
    std::memcpy(copy.Checksum, header.Checksum, sizeof header.Checksum);
    std::memcpy(copy.CRC, header.CRC, sizeof header.CRC);
    // An erased header: device name, checksum and CRC all 0xFF.
    const auto* erased = reinterpret_cast<const uint8_t*>(&header) + offsetof(SMDHeader, Device);
    const auto* end = reinterpret_cast<const uint8_t*>(&header) + kSmdHeaderSize;
    // The range runs from 133 to 160, which is 27 bytes: 19 of device name, 4 of checksum and 4 of
    // CRC. One byte other than 0xFF keeps all three texts as they are, and the model text is kept
    // either way.
    if (std::all_of(erased, end, [](uint8_t b) { return b == 0xFF; })) {
        std::memset(copy.Device, 0, sizeof copy.Device);
        std::memset(copy.Checksum, 0, sizeof copy.Checksum);
        std::memset(copy.CRC, 0, sizeof copy.CRC);
    }
    return copy;
}

}  // namespace tvbuf

using namespace tvbuf;

namespace {

// Pattern addresses of files that begin with the common TAR block move up by it.
uint64_t PatternBase(uint32_t algorithm) {
    // For these two codes a pattern at offset 16 is looked for at 1040 in the file. The buffer
    // check passes a base of 0 and looks at 16.
    return algorithm == kAlgCommonTar || algorithm == kAlgCommonTarUfs ? 1024 : 0;
}

// Runs `read(address, bytes, count)` for every used pattern and compares;
// false at the first pattern that cannot be read or differs. A count beyond
// the pattern's 39 bytes is a bad record and fails.
template <typename Read>
bool MatchPatterns(const DeviceView& device, uint64_t base, Read read) {
    for (const IdPattern& pattern : device.Id) {
        // Unused patterns are skipped, so a device with no used pattern matches anything.
        if (pattern.Count <= 0) continue;
        const auto count = static_cast<uint32_t>(pattern.Count);
        // The count is checked before the read, because the read writes that many bytes into the
        // fixed local array.
        if (count > sizeof pattern.Bytes || pattern.Offset < 0) return false;
        const uint64_t address = static_cast<uint64_t>(pattern.Offset);
        if (address > UINT64_MAX - base) return false;
        uint8_t bytes[sizeof pattern.Bytes];
        // The callback must either deliver all count bytes or return false; a partial read would
        // compare uninitialised bytes.
        if (!read(address + base, bytes, count) || std::memcmp(bytes, pattern.Bytes, count) != 0) return false;
    }
    return true;
}

}  // namespace

const DeviceView* CMemoryMapFile::DeviceRecord(int32_t device) const {
    // A null result is an expected answer, and the overloads that take a device number turn it
    // into FALSE.
    if (!library_ || device < 0) return nullptr;
    return library_->View(device);
}

BOOL CMemoryMapFile::CheckFatHeader(int32_t device) {
    const DeviceView* record = DeviceRecord(device);
    return record ? CheckFatHeader(*record) : FALSE;
}

BOOL CMemoryMapFile::CheckFatHeader(const DeviceView& device) {
    const uint64_t n = FatHeaderBytes(model_.headers);
    if (fd_ < 0 || !mapped_ || bufferSize_ < n) return FALSE;
    // A vendor header in front moves the FAT header back by its size, so the end of the header has
    // to be checked again below with that offset.
    const uint64_t at = ReadVendorHeader() ? kVendorHeaderSize : 0;
    // A header reaching past the buffer end is no header.
    if (at + n > bufferSize_) return FALSE;
    // Only n bytes are read, so the cleared rest makes the partition list end at once when the
    // model reads a shortened header.
    FatHeader header{};
    if (!ReadData(at, &header, n) || !FatTagMatches(header, model_.headers, device.Algorithm)) return FALSE;
    // Written only after the tag matched; a failed check leaves the earlier imageSize_ in place.
    imageSize_ = FatImageSize(header, model_.headers, device.Algorithm);
    return TRUE;
}

BOOL CMemoryMapFile::CheckFatHeaderFile(const std::string& path, int32_t device) {
    const DeviceView* record = DeviceRecord(device);
    return record ? CheckFatHeaderFile(path, *record) : FALSE;
}

BOOL CMemoryMapFile::CheckFatHeaderFile(const std::string& path, const DeviceView& device) {
    const uint64_t n = FatHeaderBytes(model_.headers);
    uint8_t magic[4];
    // Only the magic is read here, but the file must already be longer than the FAT header.
    // Whether a header behind a vendor header fits is settled by ReadFileExact.
    if (!ReadFileHead(path, n, magic, sizeof magic)) return FALSE;
    const uint64_t at = HasVendorMagic(magic, sizeof magic) ? kVendorHeaderSize : 0;
    FatHeader header{};
    if (!ReadFileExact(path, at, &header, n) || !FatTagMatches(header, model_.headers, device.Algorithm))
        return FALSE;
    // This is the same member the buffer check sets, so the last successful check of either kind
    // decides its value.
    imageSize_ = FatImageSize(header, model_.headers, device.Algorithm);
    return TRUE;
}

int CMemoryMapFile::GetFatType(uint64_t offset) {
    uint8_t sector[kSectorSize];
    // Comparing the remaining bytes instead of offset + 512 avoids a wrap for huge offsets. 0
    // means the sector could not be read, while 3 and 4 are FAT types; the boot signature is not
    // tested.
    if (offset > bufferSize_ || bufferSize_ - offset < kSectorSize || !ReadData(offset, sector, sizeof sector))
        return 0;
    return FatTypeOfBootRecord(sector);
}

// Returns 2 when the buffer itself starts with a FAT boot record, 1 when its first MBR partition
// does, and 0 otherwise. firstPartition is untouched for 2, but may have been set even when the
// result is 0.
int CMemoryMapFile::ProbeBootSector(uint64_t& firstPartition) {
    uint8_t sector[kSectorSize];
    if (bufferSize_ < kSectorSize || !ReadData(0, sector, sizeof sector) || !HasBootSignature(sector)) return 0;
    if (IsFatBootRecord(sector)) return 2;
    // Must be taken before the next read overwrites sector. A starting LBA of 2048 gives byte
    // offset 1048576.
    firstPartition = FirstPartitionOffset(sector);
    const uint64_t at = firstPartition;
    if (at > bufferSize_ || bufferSize_ - at < kSectorSize || !ReadData(at, sector, sizeof sector)) return 0;
    return HasBootSignature(sector) && IsFatBootRecord(sector) ? 1 : 0;
}

BOOL CMemoryMapFile::ReadMassHeader() {
    // Clearing first means a failed read leaves an empty copy rather than the header of an earlier
    // image. The mango and SMD readers do the same.
    massCopy_ = {};
    if (fd_ < 0 || !mapped_ || bufferSize_ < kVendorMinBuffer) return FALSE;
    uint8_t head[kMassHeaderSize] = {};
    // A buffer smaller than the header is read as far as it goes; the zeros in the rest of head
    // then count as empty areas.
    const uint64_t n = std::min<uint64_t>(bufferSize_, sizeof head);
    if (!ReadData(0, head, n) || !IsMassHeader(head, n)) return FALSE;
    std::memcpy(&massCopy_, head, sizeof head);
    return TRUE;
}

BOOL CMemoryMapFile::ReadMangoHeader() {
    mangoCopy_ = {};
    if (fd_ < 0 || !mapped_ || bufferSize_ < kMangoHeaderSize) return FALSE;
    uint8_t head[kMangoHeaderSize];
    if (!ReadData(0, head, sizeof head) || !IsMangoHeader(head, sizeof head)) return FALSE;
    MangoHeader header;
    std::memcpy(&header, head, sizeof head);
    // A count past the entries the header holds would sum bytes that are no sizes.
    if (model_.headers.refuseMangoOverCount && !header.CountFits()) return FALSE;
    mangoCopy_ = header;
    return TRUE;
}

BOOL CMemoryMapFile::ReadSmdHeader() {
    smdCopy_ = {};
    if (fd_ < 0 || !mapped_ || bufferSize_ < kSmdHeaderSize) return FALSE;
    SMDHeader header;
    // The letter is tested along with the tag, so "SMDHEAD" followed by 'G' is no header.
    if (!ReadData(0, &header, sizeof header) || !IsSmdHeader(reinterpret_cast<const uint8_t*>(&header), sizeof header))
        return FALSE;
    smdCopy_ = CopySmdHeader(header);
    return TRUE;
}

BOOL CMemoryMapFile::FileHasMassHeader(const std::string& path) {
    uint8_t head[kMassHeaderSize];
    // A file that is exactly as long as the header has no image behind it and gives FALSE.
    return ReadFileHead(path, kMassHeaderSize, head, sizeof head) && IsMassHeader(head, sizeof head) ? TRUE : FALSE;
}

BOOL CMemoryMapFile::FileHasMangoHeader(const std::string& path) {
    uint8_t head[kMangoHeaderSize];
    return ReadFileHead(path, kMangoHeaderSize, head, sizeof head) && IsMangoHeader(head, sizeof head) ? TRUE
                                                                                                      : FALSE;
}

BOOL CMemoryMapFile::MatchIdPatterns(int32_t device) {
    const DeviceView* record = DeviceRecord(device);
    return record ? MatchIdPatterns(*record) : FALSE;
}

BOOL CMemoryMapFile::MatchIdPatterns(const DeviceView& device) {
    // The base is 0 because buffer addresses are used as the record gives them. A pattern that
    // reaches past the buffer end fails the whole match.
    return MatchPatterns(device, 0, [this](uint64_t address, uint8_t* bytes, uint32_t count) {
        return address <= bufferSize_ && bufferSize_ - address >= count && ReadData(address, bytes, count);
    }) ? TRUE : FALSE;
}

BOOL CMemoryMapFile::MatchFileIdPatterns(int32_t device, const std::string& path) {
    const DeviceView* record = DeviceRecord(device);
    return record ? MatchFileIdPatterns(*record, path) : FALSE;
}

BOOL CMemoryMapFile::MatchFileIdPatterns(const DeviceView& device, const std::string& path) {
    auto read = [&path](uint64_t address, uint8_t* bytes, uint32_t count) {
        return ReadFileExact(path, address, bytes, count);
    };
    return MatchPatterns(device, PatternBase(device.Algorithm), read) ? TRUE : FALSE;
}

BOOL CMemoryMapFile::FileHasTag(const std::string& path, uint64_t offset, uint32_t length, const void* expected) {
    return FileRangeEquals(path, offset, length, expected);
}

BOOL CMemoryMapFile::FileRangeEquals(const std::string& path, uint64_t offset, uint64_t length, const void* expected) {
    // An empty range answers FALSE, not TRUE. The caller must supply length readable bytes at
    // expected.
    if (!expected || length == 0 || offset > UINT64_MAX - length) return FALSE;
    const auto* want = static_cast<const uint8_t*>(expected);
    uint8_t piece[4096];
    // Compares in pieces to keep the stack buffer small: 10000 bytes go as 4096, 4096 and 1808.
    // The file is opened anew for each piece.
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = std::min<uint64_t>(length - done, sizeof piece);
        if (!ReadFileExact(path, offset + done, piece, n) || std::memcmp(piece, want + done, n) != 0) return FALSE;
        done += n;
    }
    return TRUE;
}

BOOL CMemoryMapFile::FileHasVendorHeader(const std::string& path) {
    uint8_t magic[4];
    return ReadFileHead(path, kVendorHeaderSize, magic, sizeof magic) && HasVendorMagic(magic, sizeof magic) ? TRUE
                                                                                                          : FALSE;
}

BOOL CMemoryMapFile::FileHasCavHeader(const std::string& path) {
    const ImageTagSlot& tag = ImageTag(ImageTagId::CavHead);
    return FileHasTag(path, 0, tag.compared, tag.bytes.data());
}

BOOL CMemoryMapFile::GetImageDataRange(uint64_t& length, uint64_t& start, int32_t device) {
    // The outputs are cleared here as well, because an unknown device never reaches the overload
    // that clears them.
    length = 0;
    start = 0;
    const DeviceView* record = DeviceRecord(device);
    return record ? GetImageDataRange(length, start, *record) : FALSE;
}

BOOL CMemoryMapFile::GetImageDataRange(uint64_t& length, uint64_t& start, const DeviceView& device) {
    length = 0;
    start = 0;
    if (fd_ < 0 || !mapped_) return FALSE;
    const HeaderRules& rules = model_.headers;
    const uint32_t pack = device.Algorithm;
    // Whole reads only: a header reaching past the buffer end is no header.
    auto read = [this](uint64_t at, void* data, uint64_t n) {
        return at <= bufferSize_ && n <= bufferSize_ - at && ReadData(at, data, n);
    };
    // Yields FALSE in every case so that a branch can report and return in one statement; without
    // an owner window nothing is sent.
    auto missing = [this](const char* text) {
        if (ownerWindow_) SendMessage(ownerWindow_, UM_MESSAGE_REQUEST, MK_LOG, reinterpret_cast<LPARAM>(text));
        return FALSE;
    };

    // The model's FAT rows are tried first, then the record at 512, then the containers. A pack
    // index listed in a row never reaches the later cases, even when its header is missing.
    if (const FatPackRow* row = FindFatPack(rules, pack)) {
        const uint64_t at = ReadVendorHeader() ? kVendorHeaderSize : 0;
        FatHeader header{};
        if (!read(at, &header, FatHeaderBytes(rules)) || !FatTagMatches(header, rules, pack))
            return missing("The FATHEAD/MBRHEAD not contains.");
        // From behind the 512-byte header (and the SLC area), as long as the
        // image: the range may reach past the image's end.
        start = at + kSectorSize + row->dataStartExtra;
        length = FatImageSize(header, rules, pack);
        return TRUE;
    }
    // A fatRecordPack of 0 means that no pack index uses the record, so pack 0 must not match it.
    if (pack != 0 && pack == rules.fatRecordPack) {
        const uint64_t at = ReadVendorHeader() ? kVendorHeaderSize : 0;
        uint8_t record[kFatRecordSize];
        if (!read(at + kFatRecordAt, record, sizeof record) || !TagMatches(ImageTagId::FatHead, record, sizeof record))
            return missing("The FATHEAD not contains.");
        // The length is at 16 and the start at 20 of the record, which is 528 and 532 from the
        // image start. The stored start does not count a vendor header, so at is added.
        length = Le32(record + 16);
        start = at + Le32(record + 20);
        return TRUE;
    }
    // A model without container ranges gets a null layout here and falls through to the last
    // message.
    if (const ContainerLayout* layout = rules.containerRanges ? LayoutForAlgorithm(pack) : nullptr) {
        if (ContainerDataRange(*this, *layout, start, length)) return TRUE;
        Log("The container header of pack index %u is missing or incomplete.", pack);
        return FALSE;
    }
    Log("Pack index %u has no image data range.", pack);
    return FALSE;
}
