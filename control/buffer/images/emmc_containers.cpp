/*
 * Works out how large an eMMC buffer image is and tells such an image from the container file it
 * is built from. A table row describes each kind, and the same code serves all kinds by reading
 * that row. A check reads the header through a source (buffer, memory block or file), compares its
 * tag, then walks the partition table: raw partitions count by their entry's size, EXT4 partitions
 * by the part header written for them. The buffer and file checks reset the buffer's ImageSize to
 * 0 first and set it only once the walk succeeds. The offset helpers at the end place the same
 * areas in both forms.
 */
#include "control/buffer/images/emmc_containers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "control/buffer/storage/file_descriptor.h"

namespace tvbuf {

namespace {

// One row per kind.
const ContainerLayout kRows[] = {
    {.algorithm = kAlgGptExtFat,
     .fileTag = ImageTagId::GptExtFat,
     .imageTag = ImageTagId::GptExtFat,
     .headerBytes = 512,
     .form = EntryForm::Bytes20,
     .firstEntry = 16,
     .entryCount = 7,
     .bootEntry = false,
     .areaRecords = false,
     .headTail = kGptExtFatHeadTail,
     .varForm = false,
     .partHeaderAt = 512,
     .maxPartHeaders = 7,
     .partHeaderArea = 7 * 512,
     .rawTypes = kRawRfs,
     .slotWalk = true,
     .partHeaderRequired = false,
     .fileCheck = FileCheck::GptAt1024},
    {.algorithm = kAlgGptExtFatVar,
     .fileTag = ImageTagId::GptExtFat,
     .imageTag = ImageTagId::GptExtFatVar,
     .headerBytes = 512,
     .form = EntryForm::Bytes20,
     .firstEntry = 16,
     .entryCount = 7,
     .bootEntry = false,
     .areaRecords = false,
     .headTail = kGptExtFatHeadTail,
     .varForm = true,
     .partHeaderAt = 512,
     .maxPartHeaders = 7,
     .partHeaderArea = 512,
     .rawTypes = kRawRfs,
     .slotWalk = false,
     .partHeaderRequired = false,
     .fileCheck = FileCheck::ByTag},
    {.algorithm = kAlgEmmcBootGpt,
     .fileTag = ImageTagId::EmmcBootGpt,
     .imageTag = ImageTagId::EmmcBootGpt,
     .headerBytes = 512,
     .form = EntryForm::Bytes20,
     .firstEntry = 36,
     .entryCount = 20,
     .bootEntry = true,
     .areaRecords = false,
     .headTail = kEmmcBootGptHeadTail,
     .varForm = false,
     .partHeaderAt = 512,
     .maxPartHeaders = 15,
     .partHeaderArea = 15 * 512,
     .rawTypes = kRawRfs | kRawNone,
     .slotWalk = false,
     .partHeaderRequired = true,
     .fileCheck = FileCheck::BootGpt},
    {.algorithm = kAlgEmmcBootGptVar,
     .fileTag = ImageTagId::EmmcBootGpt,
     .imageTag = ImageTagId::EmmcBootGptVar,
     .headerBytes = 512,
     .form = EntryForm::Bytes20,
     .firstEntry = 36,
     .entryCount = 20,
     .bootEntry = true,
     .areaRecords = false,
     .headTail = kEmmcBootGptHeadTail,
     .varForm = true,
     .partHeaderAt = 512,
     .maxPartHeaders = 15,
     .partHeaderArea = 512,
     .rawTypes = kRawRfs | kRawNone,
     .slotWalk = false,
     .partHeaderRequired = true,
     .fileCheck = FileCheck::ByTag},
    {.algorithm = kAlgEmmcNvidia,
     .fileTag = ImageTagId::EmmcNvidia,
     .imageTag = ImageTagId::EmmcNvidia,
     .headerBytes = 512,
     .form = EntryForm::Bytes20,
     .firstEntry = 16,
     .entryCount = 20,
     .bootEntry = false,
     .areaRecords = false,
     .headTail = 0,
     .varForm = false,
     .partHeaderAt = 512,
     .maxPartHeaders = 15,
     .partHeaderArea = 15 * 512,
     .rawTypes = kRawRfs | kRawNone | kRawBoot,
     .slotWalk = false,
     .partHeaderRequired = true,
     .fileCheck = FileCheck::PartHeaders},
    {.algorithm = kAlgEmmcNvidiaVar,
     .fileTag = ImageTagId::EmmcNvidia,
     .imageTag = ImageTagId::EmmcNvidiaVar,
     .headerBytes = 512,
     .form = EntryForm::Bytes20,
     .firstEntry = 16,
     .entryCount = 20,
     .bootEntry = false,
     .areaRecords = false,
     .headTail = 0,
     .varForm = true,
     .partHeaderAt = 512,
     .maxPartHeaders = 15,
     .partHeaderArea = 512,
     .rawTypes = kRawRfs | kRawNone | kRawBoot,
     .slotWalk = false,
     .partHeaderRequired = true,
     .fileCheck = FileCheck::ByTag},
    {.algorithm = kAlgQ8x60M2K,
     .fileTag = ImageTagId::Q8x60Smd,
     .imageTag = ImageTagId::Q8x60Smd,
     .headerBytes = 2560,
     .form = EntryForm::Bytes64,
     .firstEntry = 16,
     .entryCount = 28,
     .bootEntry = false,
     .areaRecords = false,
     .headTail = 0,
     .varForm = false,
     .partHeaderAt = 2560,
     .maxPartHeaders = 11,
     .partHeaderArea = 11 * 512,
     .rawTypes = kRawAllButExt4,
     .slotWalk = false,
     .partHeaderRequired = true,
     .fileCheck = FileCheck::PartHeaders},
    {.algorithm = kAlgQ8x60M2KVar,
     .fileTag = ImageTagId::Q8x60Smd,
     .imageTag = ImageTagId::Q8x60Var,
     .headerBytes = 2560,
     .form = EntryForm::Bytes64,
     .firstEntry = 16,
     .entryCount = 28,
     .bootEntry = false,
     .areaRecords = false,
     .headTail = 0,
     .varForm = true,
     .partHeaderAt = 2560,
     .maxPartHeaders = 11,
     .partHeaderArea = 512,
     .rawTypes = kRawAllButExt4,
     .slotWalk = false,
     .partHeaderRequired = true,
     .fileCheck = FileCheck::ByTag},
    {.algorithm = kAlgEmmcBootSGpt,
     .fileTag = ImageTagId::EmmcBootSGpt,
     .imageTag = ImageTagId::EmmcBootSGptVar,
     .headerBytes = 1024,
     .form = EntryForm::Bytes16,
     .firstEntry = 64,
     .entryCount = 60,
     .bootEntry = false,
     .areaRecords = true,
     .headTail = 0,
     .varForm = true,
     .partHeaderAt = 1024,
     .maxPartHeaders = 60,
     .partHeaderArea = 1024,
     .rawTypes = kRawRfs | kRawNone,
     .slotWalk = false,
     .partHeaderRequired = true,
     .fileCheck = FileCheck::ByTag},
};

// Returns a reference into the static table, so it stays valid for the whole run. Use
// LayoutForAlgorithm for a code that may have no row, since that one answers null where this one
// aborts.
const ContainerLayout& RowFor(uint32_t algorithm) {
    for (const ContainerLayout& row : kRows)
        if (row.algorithm == algorithm) return row;
    std::abort();  // only called with the codes of the table
}

// Reads exact byte runs of the buffer or of a file; a run that would reach
// past the end is refused, not cut.
class Source {
public:
    // Callers hold the concrete sources on the stack; the virtual destructor keeps deletion
    // through the base defined as well.
    virtual ~Source() = default;
    virtual bool Read(uint64_t offset, void* data, uint64_t length) = 0;
    virtual uint64_t Size() const = 0;
};

class BufferSource final : public Source {
public:
    explicit BufferSource(CMemoryMapFile& buf) : buf_(buf) {}
    // The offset is compared first so that size - offset cannot wrap below zero, and no offset +
    // length is formed that could overflow. For a size of 1000, offset 992 with length 8 passes
    // and length 9 is refused. A run of no bytes is refused too.
    bool Read(uint64_t offset, void* data, uint64_t length) override {
        const uint64_t size = buf_.BufferSize();
        if (length == 0 || offset > size || length > size - offset) return false;
        return buf_.ReadData(offset, data, length) != FALSE;
    }
    uint64_t Size() const override { return buf_.BufferSize(); }

private:
    CMemoryMapFile& buf_;
};

// Applies the same range rule to bytes already in memory. It keeps only a view, so the block must
// outlive the source.
class BlockSource final : public Source {
public:
    explicit BlockSource(std::span<const uint8_t> block) : block_(block) {}
    bool Read(uint64_t offset, void* data, uint64_t length) override {
        if (length == 0 || offset > block_.size() || length > block_.size() - offset) return false;
        std::memcpy(data, block_.data() + offset, length);
        return true;
    }
    uint64_t Size() const override { return block_.size(); }

private:
    std::span<const uint8_t> block_;
};

class FileSource final : public Source {
public:
    // Only a regular file makes the source usable, because st_size is the bound for every later
    // read. The size is taken once here; after a failure it stays 0 and ok() is false.
    explicit FileSource(const std::string& path) : fd_(OpenInputFile(path)) {
        struct stat st {};
        if (fd_.get() >= 0 && fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            size_ = static_cast<uint64_t>(st.st_size);
            ok_ = true;
        }
    }
    bool ok() const { return ok_; }
    // Reads at an absolute offset, so the order of the reads does not matter and no file position
    // has to be kept.
    bool Read(uint64_t offset, void* data, uint64_t length) override {
        if (!ok_ || length == 0 || offset > size_ || length > size_ - offset) return false;
        return PReadFull(fd_.get(), data, length, offset);
    }
    uint64_t Size() const override { return size_; }

private:
    Fd fd_;
    uint64_t size_ = 0;
    bool ok_ = false;
};

// Clears the whole struct first because a row fills only its own headerBytes of it, from 512 to
// 2560; whatever lies behind them then reads as zero. Fails when the source is shorter than the
// header.
bool ReadHeader(Source& source, const ContainerLayout& layout, ContainerHeader& header) {
    std::memset(&header, 0, sizeof header);
    return source.Read(0, header.bytes(), layout.headerBytes);
}

// A place past the end of the source counts as no signature, so callers may probe offsets computed
// from header fields without checking them first.
bool HasEfiPart(Source& source, uint64_t offset) {
    uint8_t sig[8];
    return source.Read(offset, sig, sizeof sig) && TagMatches(ImageTagId::EfiPart, sig, sizeof sig);
}

// Whether the part header (512 bytes) or part entry (16) at the offset holds
// the index-th tag; its data (and map) bytes then go to `bytes`.
bool ReadPartHeader(Source& source, const ContainerLayout& layout, uint64_t offset, uint32_t index,
                    uint64_t& bytes) {
    // The index is the number of part headers found so far, not the entry's place in the table, so
    // the tags must run on without a gap. On a false return `bytes` keeps its old value.
    char expected[8];
    ExtPartTag(index, expected);
    if (layout.varForm) {
        ExtPartEntry entry;
        if (!source.Read(offset, &entry, sizeof entry) || std::memcmp(entry.Tag, expected, 8) != 0) return false;
        // Widened before the addition, as the two 32-bit counts together can pass 4 GiB. The
        // loader advances its data position by the same sum, so the map bytes are part of the
        // image.
        bytes = uint64_t{entry.DataBytes} + entry.MapBytes;
    } else {
        ExtPartHeader part;
        if (!source.Read(offset, &part, sizeof part) || std::memcmp(part.Tag, expected, 8) != 0) return false;
        bytes = part.DataBytes;
    }
    return true;
}

// The result of one walk. When `missing` is set, `size` is only the sum up to that point and must
// not be used; `found` still tells how far the walk came.
struct SizeWalk {
    uint64_t size = 0;
    uint32_t ext4Entries = 0;  // EXT4 entries of the table
    uint32_t found = 0;        // part headers found
    bool missing = false;      // a required part header was not there (walk ended)
};

// Bytes of the buffer image: the fixed part, the raw partitions by their
// entries, the EXT4 partitions by their part headers.
SizeWalk WalkImage(Source& source, const ContainerLayout& layout, const ContainerHeader& header) {
    SizeWalk walk;
    // Starts behind the header, the part-header area and the fixed areas. For kAlgEmmcNvidia that
    // is 512 + 7680 + 0 = 8192; a raw entry of 1000 bytes and an EXT4 part header with 4096 data
    // bytes bring the size to 13288.
    walk.size = ImageDataStart(layout, header);
    const uint32_t partBytes = layout.varForm ? sizeof(ExtPartEntry) : sizeof(ExtPartHeader);
    // With slotWalk the EXT4 sizes come from looking at every slot, whatever the table says. A
    // slot without the expected tag is stepped over while the expected tag stays the same: if slot
    // 0 is blank and slot 1 holds EXTPART1, slot 2 is tested for EXTPART2.
    if (layout.slotWalk) {
        for (uint32_t slot = 0; slot < layout.maxPartHeaders; ++slot) {
            uint64_t bytes = 0;
            if (ReadPartHeader(source, layout, layout.partHeaderAt + uint64_t{slot} * partBytes, walk.found, bytes)) {
                walk.size += bytes;
                ++walk.found;
            }
        }
    }
    uint64_t position = layout.partHeaderAt;
    for (uint32_t i = 0; i < layout.entryCount; ++i) {
        const ContainerEntry entry = EntryAt(layout, header, i);
        if (entry.type == EntryType::Ext4) {
            ++walk.ext4Entries;
            // The slot loop above has already added these bytes; reading the part header here
            // would count them twice.
            if (layout.slotWalk) continue;
            uint64_t bytes = 0;
            // Part headers stand only in the kind's part-header area: an EXT4
            // entry past its last slot has none (the bytes behind are data).
            const bool inSlots = position + partBytes <= uint64_t{layout.partHeaderAt} + layout.partHeaderArea;
            // The position moves on only when a part header was found. Where part headers are not
            // required, an EXT4 entry without one adds nothing, and the next EXT4 entry is tested
            // at the same place for the same tag.
            if (inSlots && ReadPartHeader(source, layout, position, walk.found, bytes)) {
                walk.size += bytes;
                ++walk.found;
                position += partBytes;
            } else if (layout.partHeaderRequired) {
                // Ends the walk at once, since the size can no longer be completed. In
                // kAlgEmmcNvidia this also meets a 16th EXT4 entry: its position would be 512 + 15
                // * 512 = 8192, the end of the area.
                walk.missing = true;
                return walk;
            }
        } else if (CountsAsRaw(layout, entry)) {
            // An entry that is neither EXT4 nor raw for this kind adds no bytes, and the walk goes
            // on to the next one.
            walk.size += entry.size;
        }
    }
    return walk;
}

// Reads in pieces of up to 1024 bytes and stops at the first byte that is not zero. An area of
// 5632 bytes takes five full pieces and one of 512. A failed read gives false, while a length of 0
// gives true.
bool AllZero(Source& source, uint64_t offset, uint64_t length) {
    uint8_t block[1024];
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = std::min<uint64_t>(sizeof block, length - done);
        if (!source.Read(offset + done, block, n)) return false;
        if (std::any_of(block, block + n, [](uint8_t b) { return b != 0; })) return false;
        done += n;
    }
    return true;
}

// The file check on an open file whose header matched neither tag test yet.
int CheckFileSource(CMemoryMapFile& buf, const ContainerLayout& layout, FileSource& file) {
    // Answers 1 for a buffer image, 0 for a container file and -1 for neither, which includes a
    // file that cannot be opened or is shorter than the header. Only the answer 1 sets ImageSize.
    ContainerHeader header;
    if (!file.ok() || !ReadHeader(file, layout, header)) return -1;
    // Both tags are tested up front, but only the ByTag rows have two different ones. In the other
    // rows the two are the same tag, so those cases must look past the header to tell the forms
    // apart.
    const bool fileTag = TagMatches(layout.fileTag, header.bytes(), 16);
    const bool imageTag = TagMatches(layout.imageTag, header.bytes(), 16);

    // Sets ImageSize from a walk that found every required part header.
    auto image = [&](const SizeWalk& walk) {
        if (walk.missing) return -1;
        buf.SetImageSize(walk.size);
        return 1;
    };

    switch (layout.fileCheck) {
    case FileCheck::ByTag:
        if (fileTag) return 0;
        if (!imageTag) return -1;
        return image(WalkImage(file, layout, header));

    // The container file has its fixed area right behind the header, so the GPT signature shows
    // there. In a buffer image the same place belongs to the part headers, which push the fixed
    // area back to 512 + 3584 = 4096.
    case FileCheck::GptAt1024:
        if (!imageTag) return -1;
        if (HasEfiPart(file, layout.headerBytes + kEfiPartInHeadTail)) return 0;
        return image(WalkImage(file, layout, header));

    case FileCheck::BootGpt: {
        if (!imageTag) return -1;
        // Taking headTail off again leaves the size of the boot area alone, which stands in front
        // of the GPT headers and shifts the signature by that much.
        const uint64_t boot = FixedAreaBytes(layout, header) - layout.headTail;
        if (HasEfiPart(file, layout.headerBytes + boot + kEfiPartInHeadTail)) return 0;
        // A buffer image must show the signature too, at its own fixed area 512 + 7680 = 8192 plus
        // the boot bytes. With the signature at neither place the file is refused.
        if (!HasEfiPart(file, ImageFixedAreaAt(layout) + boot + kEfiPartInHeadTail)) return -1;
        return image(WalkImage(file, layout, header));
    }

    // These kinds have no fixed area to search for a signature, so the part headers themselves
    // decide.
    case FileCheck::PartHeaders: {
        if (!imageTag) return -1;
        const SizeWalk walk = WalkImage(file, layout, header);
        // With no part header at all, the place behind the header holds partition data, as in a
        // container file. If some were found and a later one is absent, the file fits neither
        // form: two found for three EXT4 entries gives -1.
        if (walk.missing) return walk.found == 0 ? 0 : -1;
        // Nothing was missing, so each EXT4 entry had its part header, which only a buffer image
        // has.
        if (walk.ext4Entries > 0) return image(walk);
        // Raw partitions only: a container file holds them right behind its
        // header, a buffer image behind an empty part-header area. A file too
        // short for the image is a container file whatever its bytes.
        if (file.Size() < walk.size) return 0;
        // The loader writes zeros to the unused part-header slots, so an image without EXT4
        // partitions has this whole area blank.
        return AllZero(file, layout.partHeaderAt, layout.partHeaderArea) ? image(walk) : 0;
    }
    }
    // Each case above returns by itself; only a fileCheck value without a case gets here.
    return -1;
}

}  // namespace

// Fills all 8 bytes and adds no terminating zero, so the result must be compared by length and not
// used as a C string. The last character simply counts up from '1': index 0 gives '1', 8 gives
// '9', 9 gives ':' and 59, the highest a 60-slot kind needs, gives 'l'.
void ExtPartTag(uint32_t index, char out[8]) {
    std::memcpy(out, "EXTPART", 7);
    out[7] = static_cast<char>('1' + index);
}

ExtPartHeader MakeExtPartHeader(uint32_t index) {
    // Zeroing the rest makes this a complete header for an empty partition: DataBytes is 0, so the
    // walk finds the tag and adds nothing. The loader writes it unchanged in that case and
    // otherwise has the sparse expansion fill it in.
    ExtPartHeader header{};
    ExtPartTag(index, header.Tag);
    std::memcpy(header.Pass, "PASS", 4);
    return header;
}

ExtPartEntry MakeExtPartEntry(uint32_t index) {
    // Likewise valid for an empty partition, with both byte counts at 0.
    ExtPartEntry entry{};
    ExtPartTag(index, entry.Tag);
    return entry;
}

// Compares only the leading characters and is case-sensitive, so text behind the name does not
// matter: "RFS" followed by anything is still Rfs. Text that matches no name becomes Other, never
// an error.
EntryType ClassifyType(const char type[8]) {
    if (std::memcmp(type, "CEXT4", 5) == 0) return EntryType::Ext4;
    if (std::memcmp(type, "RFS", 3) == 0) return EntryType::Rfs;
    if (std::memcmp(type, "NONE", 4) == 0) return EntryType::None;
    if (std::memcmp(type, "BOOT", 4) == 0) return EntryType::Boot;
    return EntryType::Other;
}

// A type that fills all 8 bytes has no terminating zero, hence the bounded search. The view points
// into the caller's bytes and lives no longer than they do. The argument must not be null, which
// rules out the typeText of Bytes64 entries.
std::string_view TypeText(const char type[8]) {
    const void* nul = std::memchr(type, 0, 8);
    return {type, nul ? static_cast<size_t>(static_cast<const char*>(nul) - type) : size_t{8}};
}

// The view points into `header`, so it must not be kept after the header is gone. A name that
// fills its field is returned at full length.
std::string_view DeviceNameText(const ContainerHeader& header) {
    const char* name = reinterpret_cast<const char*>(header.bytes()) + ContainerHeader::kDeviceNameAt;
    const void* nul = std::memchr(name, 0, ContainerHeader::kDeviceNameBytes);
    return {name, nul ? static_cast<size_t>(static_cast<const char*>(nul) - name) : ContainerHeader::kDeviceNameBytes};
}

// Null is the normal answer for an Algorithm that is not a container kind, so callers have to test
// for it.
const ContainerLayout* LayoutForAlgorithm(uint32_t algorithm) {
    for (const ContainerLayout& row : kRows)
        if (row.algorithm == algorithm) return &row;
    return nullptr;
}

// The index is not checked here and must stay below layout.entryCount. The tables fit their
// headers: 60 entries of 16 bytes from offset 64 end at 1024, exactly the headerBytes of that row.
ContainerEntry EntryAt(const ContainerLayout& layout, const ContainerHeader& header, uint32_t i) {
    const uint8_t* bytes = header.bytes();
    switch (layout.form) {
    case EntryForm::Bytes20: {
        const uint8_t* p = bytes + layout.firstEntry + size_t{i} * sizeof(PartitionEntry);
        PartitionEntry e;
        // Copied out because the table is a plain byte run in which an entry need not be aligned
        // for its struct. The returned typeText still points into the header, which must outlive
        // the entry.
        std::memcpy(&e, p, sizeof e);
        return {ClassifyType(e.Type), e.Size, reinterpret_cast<const char*>(p)};
    }
    case EntryForm::Bytes16: {
        const uint8_t* p = bytes + layout.firstEntry + size_t{i} * sizeof(PartitionEntry16);
        PartitionEntry16 e;
        std::memcpy(&e, p, sizeof e);
        return {ClassifyType(e.Type), e.Size, reinterpret_cast<const char*>(p)};
    }
    // This form has a type number instead of a text, so an entry is either Ext4 or Other, and
    // typeText is null.
    case EntryForm::Bytes64: {
        PartitionEntry64 e;
        std::memcpy(&e, bytes + layout.firstEntry + size_t{i} * sizeof(PartitionEntry64), sizeof e);
        return {e.PartType == PartitionEntry64::kExt4Type ? EntryType::Ext4 : EntryType::Other, e.Size, nullptr};
    }
    }
    return {EntryType::Other, 0, nullptr};
}

// The loader and the size walk both ask this function, so they agree on which entries have bytes
// in the image. For a kRawRfs row, for example, a NONE entry is not raw. An EXT4 entry is never
// raw, whatever the mask, because its expanded size comes from its part header.
bool CountsAsRaw(const ContainerLayout& layout, const ContainerEntry& entry) {
    switch (entry.type) {
    case EntryType::Ext4: return false;
    case EntryType::Rfs: return (layout.rawTypes & (kRawRfs | kRawAllButExt4)) != 0;
    case EntryType::None: return (layout.rawTypes & (kRawNone | kRawAllButExt4)) != 0;
    case EntryType::Boot: return (layout.rawTypes & (kRawBoot | kRawAllButExt4)) != 0;
    case EntryType::Other: return (layout.rawTypes & kRawAllButExt4) != 0;
    }
    return false;
}

uint64_t FixedAreaBytes(const ContainerLayout& layout, const ContainerHeader& header) {
    const uint8_t* bytes = header.bytes();
    // The size word at 24 belongs to the boot entry, which stands before the table proper; that is
    // why these rows start their entries at 36 and not at 16.
    if (layout.bootEntry) return uint64_t{Le32(bytes + 24)} + layout.headTail;
    // Three area sizes lie 16 bytes apart, all in front of the first entry at 64. The first is
    // widened so that the sum is made in 64 bits: three sizes of 0x80000000 give 0x180000000 and
    // not 0x80000000.
    if (layout.areaRecords) return uint64_t{Le32(bytes + 24)} + Le32(bytes + 40) + Le32(bytes + 56);
    return layout.headTail;
}

// The container file has no part-header area, so its partition data starts earlier than in the
// image, by exactly partHeaderArea when the part headers follow the header directly.
uint64_t FileDataStart(const ContainerLayout& layout, const ContainerHeader& header) {
    return layout.headerBytes + FixedAreaBytes(layout, header);
}

// The area is reserved at full size however few part headers are used, so this offset depends on
// the kind alone: 512 + 7680 = 8192 for kAlgEmmcBootGpt, 512 + 512 = 1024 for kAlgEmmcBootGptVar.
uint64_t ImageFixedAreaAt(const ContainerLayout& layout) {
    return uint64_t{layout.partHeaderAt} + layout.partHeaderArea;
}

// The loader starts writing partitions here and the size walk starts counting here; the two must
// stay equal for the checked size to match what was loaded.
uint64_t ImageDataStart(const ContainerLayout& layout, const ContainerHeader& header) {
    return ImageFixedAreaAt(layout) + FixedAreaBytes(layout, header);
}

BOOL CheckContainerImage(CMemoryMapFile& buf, const ContainerLayout& layout) {
    // Cleared before anything is read, so that a failed check cannot leave the size of an earlier
    // image behind.
    buf.SetImageSize(0);
    BufferSource source(buf);
    ContainerHeader header;
    if (!ReadHeader(source, layout, header) || !TagMatches(layout.imageTag, header.bytes(), 16)) return FALSE;
    const SizeWalk walk = WalkImage(source, layout, header);
    if (walk.missing) return FALSE;
    buf.SetImageSize(walk.size);
    return TRUE;
}

// Measures an image from its first bytes alone, without a buffer and without touching any
// ImageSize. The block should reach at least to ImageFixedAreaAt, 8192 bytes for kAlgQ8x60M2K: a
// required part header beyond its end gives nullopt, and one that is not required is left out of
// the sum.
std::optional<uint64_t> ContainerImageBytes(std::span<const uint8_t> block, const ContainerLayout& layout) {
    BlockSource source(block);
    ContainerHeader header;
    if (!ReadHeader(source, layout, header) || !TagMatches(layout.imageTag, header.bytes(), 16)) return std::nullopt;
    const SizeWalk walk = WalkImage(source, layout, header);
    if (walk.missing) return std::nullopt;
    return walk.size;
}

bool ContainerDataRange(CMemoryMapFile& buf, const ContainerLayout& layout, uint64_t& start, uint64_t& length) {
    // Both results are zero on every false return.
    start = 0;
    length = 0;
    BufferSource source(buf);
    ContainerHeader header;
    if (!ReadHeader(source, layout, header) || !TagMatches(layout.imageTag, header.bytes(), 16)) return false;
    const SizeWalk walk = WalkImage(source, layout, header);
    if (walk.missing) return false;
    // The range leaves out the header and the part headers but includes the fixed areas. An image
    // of 13288 bytes whose fixed area starts at 8192 gives a length of 5096. The subtraction
    // cannot wrap, since the walk starts its size at or behind this offset.
    start = ImageFixedAreaAt(layout);
    length = walk.size - start;
    return true;
}

// Only the file is read; the buffer serves to receive ImageSize and its contents play no part.
int CheckContainerFile(CMemoryMapFile& buf, const ContainerLayout& layout, const std::string& path) {
    buf.SetImageSize(0);
    FileSource file(path);
    return CheckFileSource(buf, layout, file);
}

// The checks from here on only bind a kind to its row. Each passes a code that the table holds, so
// RowFor does not abort.
BOOL CheckGptExtFatImage(CMemoryMapFile& buf) { return CheckContainerImage(buf, RowFor(kAlgGptExtFat)); }
BOOL CheckGptExtFatVarImage(CMemoryMapFile& buf) {
    return CheckContainerImage(buf, RowFor(kAlgGptExtFatVar));
}
BOOL CheckEmmcBootGptImage(CMemoryMapFile& buf) { return CheckContainerImage(buf, RowFor(kAlgEmmcBootGpt)); }
BOOL CheckEmmcBootGptVarImage(CMemoryMapFile& buf) {
    return CheckContainerImage(buf, RowFor(kAlgEmmcBootGptVar));
}
BOOL CheckEmmcNvidiaImage(CMemoryMapFile& buf) { return CheckContainerImage(buf, RowFor(kAlgEmmcNvidia)); }
BOOL CheckEmmcNvidiaVarImage(CMemoryMapFile& buf) {
    return CheckContainerImage(buf, RowFor(kAlgEmmcNvidiaVar));
}
BOOL CheckQ8x60M2KImage(CMemoryMapFile& buf) { return CheckContainerImage(buf, RowFor(kAlgQ8x60M2K)); }
BOOL CheckQ8x60M2KVarImage(CMemoryMapFile& buf) { return CheckContainerImage(buf, RowFor(kAlgQ8x60M2KVar)); }
// This kind has a single row, in the 16-byte part entry form, and its image tag differs from the
// file tag. A buffer that still carries the container's own tag is therefore refused.
BOOL CheckEmmcBootSGptVarImage(CMemoryMapFile& buf) {
    return CheckContainerImage(buf, RowFor(kAlgEmmcBootSGpt));
}

// The file checks hand back the three-way answer, so the result must not be used as a BOOL: -1
// would count as true.
int CheckGptExtFatFile(CMemoryMapFile& buf, const std::string& path) {
    return CheckContainerFile(buf, RowFor(kAlgGptExtFat), path);
}
int CheckGptExtFatVarFile(CMemoryMapFile& buf, const std::string& path) {
    return CheckContainerFile(buf, RowFor(kAlgGptExtFatVar), path);
}
int CheckEmmcBootGptFile(CMemoryMapFile& buf, const std::string& path) {
    return CheckContainerFile(buf, RowFor(kAlgEmmcBootGpt), path);
}
int CheckEmmcBootGptVarFile(CMemoryMapFile& buf, const std::string& path) {
    return CheckContainerFile(buf, RowFor(kAlgEmmcBootGptVar), path);
}
int CheckEmmcNvidiaFile(CMemoryMapFile& buf, const std::string& path) {
    return CheckContainerFile(buf, RowFor(kAlgEmmcNvidia), path);
}
int CheckEmmcNvidiaVarFile(CMemoryMapFile& buf, const std::string& path) {
    return CheckContainerFile(buf, RowFor(kAlgEmmcNvidiaVar), path);
}
int CheckQ8x60M2KFile(CMemoryMapFile& buf, const std::string& path) {
    return CheckContainerFile(buf, RowFor(kAlgQ8x60M2K), path);
}
int CheckQ8x60M2KVarFile(CMemoryMapFile& buf, const std::string& path) {
    return CheckContainerFile(buf, RowFor(kAlgQ8x60M2KVar), path);
}
int CheckEmmcBootSGptFile(CMemoryMapFile& buf, const std::string& path) {
    return CheckContainerFile(buf, RowFor(kAlgEmmcBootSGpt), path);
}

}  // namespace tvbuf
