#include "control/buffer/images/smd_images.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "control/buffer/storage/beside_sums.h"
#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/images/image_headers.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/images/sparse_image.h"
#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/base/device_view.h"
#include "platform/desktop.h"

namespace tvbuf {

namespace {

constexpr const char* kCreateBufferFailed = "Create buffer failed.";
constexpr const char* kNotSmdImage = "The selected file is not eMMC SMD image file.";
constexpr const char* kNotCacheImage = "The selected file is not Cache SMD image file.";
constexpr const char* kLargerThanDevice = "The file size is bigger the buffer.";
constexpr const char* kNotExt4Image = "The selected file is not Ext4 Compressed Image file.";
constexpr const char* kImageCut = "The image file is shorter than the partitions its header lists.";
constexpr const char* kNoCachePartition = "The partition of the Cache SMD image is not in the eMMC SMD image.";
constexpr const char* kFileLoad = "File Load ...";
// The tag a main eMMC SMD image starts with, where the variant looks for it.
constexpr const char* kSmdTag = "EMMCSMDIMG";
constexpr size_t kSmdTagBytes = 10;

constexpr const char* kSmdFilter = "eMMC SMD Image File(*.*)|*.*||";
constexpr const char* kExt4Filter = "Ext4 Compressed Image File(*.*)|*.*||";

using L = EmmcSmdLayout;

void Tell(const CMemoryMapFile& buf, MessageKind kind, const char* text) {
    SendMessageRequest(buf.OwnerWindow(), kind, text);
}

std::optional<uint64_t> FileSize(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// A load that ended early while the run flag stayed set: the file went away
// or changed under the reader, or (`why` given) the reader refused it. The
// buffer is cleared to `fill` and the error says so.
BOOL LoadBroke(const ImageCommandContext& ctx, const std::string& path, uint8_t fill, const char* why = nullptr) {
    if (!Running(ctx.run)) return FALSE;
    SendCommandStarted(ctx.buf.OwnerWindow(), CC_CLEAR_BUFFER);
    const bool cleared = FillBuffer(ctx.buf, fill, ctx.run) != 0;
    std::string text;
    if (!why) {
        text = FileChangedText(path, cleared ? std::optional<uint8_t>(fill) : std::nullopt);
    } else {
        char value[8];
        std::snprintf(value, sizeof value, "0x%02X", fill);
        text = "File Load failed: " + path + why +
               (cleared ? "The buffer was cleared to " + std::string(value) + "."
                        : "The buffer holds an incomplete image.");
    }
    Tell(ctx.buf, MK_ERROR, text.c_str());
    return FALSE;
}

// After a reader: the file must still hold at least `bytes`.
bool StillHolds(const std::string& path, uint64_t bytes) {
    const std::optional<uint64_t> size = FileSize(path);
    return size && *size >= bytes;
}

std::optional<std::string> ChooseFile(const ImageCommandContext& ctx, const char* filter) {
    return platform::Desktop().ChooseOpenFile(ctx.buf.OwnerWindow(), emmc_files::SelectRequest(filter));
}

// The header of an image file, refused with `notThis` when the file is
// shorter than the header; `fileSize` gets the file's size. Read failures
// after that are the file changing under us.
bool ReadHeader(const ImageCommandContext& ctx, const std::string& path, uint8_t* header, size_t bytes,
                const char* notThis, uint64_t& fileSize) {
    const std::optional<uint64_t> size = FileSize(path);
    if (!size || *size < bytes) {
        Tell(ctx.buf, MK_WARNING, notThis);
        return false;
    }
    fileSize = *size;
    std::memset(header, 0, bytes);
    if (!ReadFileRange(path, 0, header, bytes) || !StillHolds(path, bytes)) {
        Tell(ctx.buf, MK_ERROR, FileChangedText(path, std::nullopt, false).c_str());
        return false;
    }
    return true;
}

// Header bytes plus `count` 32-bit sizes, one every 64 bytes from 16.
uint64_t ImageBytes(const uint8_t* header, size_t headerBytes, size_t count) {
    uint64_t n = headerBytes;
    for (size_t k = 0; k < count; ++k) n += Le32(header + L::kFirstEntry + L::kEntryBytes * k);
    return n;
}

// The size check before a re-size: the file must hold the whole image.
bool FileHoldsImage(const ImageCommandContext& ctx, uint64_t fileSize, uint64_t imageBytes) {
    if (fileSize >= imageBytes) return true;
    Tell(ctx.buf, MK_WARNING, kImageCut);
    return false;
}

// Checksum and CRC over [start, end] with their start notices; false when
// the run was stopped meanwhile.
bool Sums(ImageCommandContext& ctx, uint64_t start, uint64_t end) {
    return NotifyAndCalcSums(ctx.buf, start, end, ctx.device, ctx.run);
}

bool RecordRange(const ImageCommandContext& ctx, uint64_t& start, uint64_t& end) {
    const DeviceView* record = ctx.buf.DeviceRecord(ctx.device);
    if (!record) return false;
    start = static_cast<uint64_t>(record->ChecksumStart);
    end = static_cast<uint64_t>(record->ChecksumEnd);
    return true;
}

// The sums of an SMD image: over the record's range (to the buffer's end
// when `toBufferEnd`), or over the whole buffer where the variant says so.
BOOL SmdSums(ImageCommandContext& ctx, bool toBufferEnd) {
    uint64_t start = 0, end = 0;
    if (!RecordRange(ctx, start, end)) return FALSE;
    if (ctx.buf.Variant().smdSumsWholeBuffer) start = 0;
    if (toBufferEnd || ctx.buf.Variant().smdSumsWholeBuffer) end = ctx.buf.BufferSize() - 1;
    return Sums(ctx, start, end) ? TRUE : FALSE;
}

// A main eMMC SMD image: the device's ID patterns, or the tag where the
// variant says so.
bool IsSmdMain(const ImageCommandContext& ctx, const std::string& path) {
    if (path.empty()) return false;
    if (ctx.buf.Variant().smdMainByTag) return CMemoryMapFile::FileHasTag(path, 0, kSmdTagBytes, kSmdTag);
    return ctx.buf.MatchFileIdPatterns(ctx.device, path);
}

// Types 260 and 276: the header's sizes give the image, read whole.
BOOL OpenSmd(ImageCommandContext& ctx, std::string& path, bool second) {
    if (!ctx.buf.DeviceRecord(ctx.device)) return FALSE;
    const std::optional<std::string> chosen = ChooseFile(ctx, kSmdFilter);
    if (!chosen) return FALSE;
    path = *chosen;

    const bool recognised =
        second ? CMemoryMapFile::FileHasTag(path, 0, EmmcSmd2Layout::kTagBytes, EmmcSmd2Layout::kTag)
               : IsSmdMain(ctx, path);
    if (!recognised) {
        Tell(ctx.buf, MK_WARNING, kNotSmdImage);
        return FALSE;
    }
    Tell(ctx.buf, MK_LOG, kFileLoad);

    const size_t headerBytes = second ? EmmcSmd2Layout::kHeaderBytes : L::kHeaderBytes;
    const size_t entries = second ? EmmcSmd2Layout::kEntries : L::kEntries;
    uint8_t header[EmmcSmd2Layout::kHeaderBytes];
    uint64_t fileSize = 0;
    if (!ReadHeader(ctx, path, header, headerBytes, kNotSmdImage, fileSize)) return FALSE;
    const uint64_t n = ImageBytes(header, headerBytes, entries);
    if (!FileHoldsImage(ctx, fileSize, n)) return FALSE;
    if (!ResizeSmdBuffer(ctx, n, second ? ResizeEnds::OptionOnly : ResizeEnds::OptionAndRecord)) return FALSE;

    if (!LoadBinaryFile(ctx.buf, path, 0, 0, ctx.run) || !StillHolds(path, n))
        return LoadBroke(ctx, path, ctx.defaultData);
    return SmdSums(ctx, second);
}

}  // namespace

BOOL ResizeImageBuffer(ImageCommandContext& ctx, uint64_t size, ResizeEnds ends, DeviceLimit limit) {
    DeviceCatalog* catalog = ctx.buf.Library();
    const DeviceView* record = catalog ? catalog->View(ctx.device) : nullptr;
    if (!record) return FALSE;
    const std::optional<uint64_t> deviceBytes = record->ByteSize();
    if (size == 0 || (limit == DeviceLimit::Refuse && (!deviceBytes || size > *deviceBytes))) {
        Tell(ctx.buf, MK_WARNING, kLargerThanDevice);
        return FALSE;
    }

    const bool wasMapped = ctx.buf.HasMapping();
    const uint64_t oldSize = ctx.buf.BufferSize();
    const uint64_t oldBufferEnd = ctx.bufferEnd;
    const int64_t oldChecksumEnd = record->ChecksumEnd;

    ctx.buf.CloseMapping();
    ctx.bufferEnd = size - 1;
    if (ends == ResizeEnds::OptionAndRecord) catalog->SetChecksumEnd(ctx.device, static_cast<int64_t>(size - 1));
    if (ctx.buf.CreateMapping(size)) return TRUE;

    Tell(ctx.buf, MK_ERROR, kCreateBufferFailed);
    // Back to the buffer as it was, so the commands after this one still work.
    ctx.bufferEnd = oldBufferEnd;
    catalog->SetChecksumEnd(ctx.device, oldChecksumEnd);
    if (wasMapped && oldSize > 0) ctx.buf.CreateMapping(oldSize);
    return FALSE;
}

BOOL ResizeSmdBuffer(ImageCommandContext& ctx, uint64_t size, ResizeEnds plain) {
    const PackageVariant& variant = ctx.buf.Variant();
    return ResizeImageBuffer(ctx, size, variant.smdSumsWholeBuffer ? ResizeEnds::OptionOnly : plain,
                             variant.smdNoDeviceLimit ? DeviceLimit::None : DeviceLimit::Refuse);
}

BOOL OpenEmmcSmdImage(ImageCommandContext& ctx, std::string& path) { return OpenSmd(ctx, path, false); }

BOOL OpenEmmcSmdImage2(ImageCommandContext& ctx, std::string& path) { return OpenSmd(ctx, path, true); }

BOOL OpenExt4CompressedImage(ImageCommandContext& ctx, std::string& path) {
    if (!ctx.buf.DeviceRecord(ctx.device)) return FALSE;
    const std::optional<std::string> chosen = ChooseFile(ctx, kExt4Filter);
    if (!chosen) return FALSE;
    path = *chosen;

    // A file that is no sparse image of this form is refused before the
    // buffer is touched.
    const SparseBufferLayout layout = GetSparseBufferLayout32(path, 0);
    const uint64_t data = layout.bufferBytes;
    if (data == kSparseSizeError || data > UINT64_MAX - kExt4CompressedExtra) {
        Tell(ctx.buf, MK_WARNING, kNotExt4Image);
        return FALSE;
    }
    // Room for the extent map the expansion writes behind the data, which
    // can take a few bytes more than the sparse buffer size allows for.
    const uint64_t size = std::max(data + kExt4CompressedExtra, layout.writtenBytes);
    if (!ResizeImageBuffer(ctx, size, ResizeEnds::OptionAndRecord)) return FALSE;

    // The clearing leaves out the bytes the expansion writes; should it not
    // finish, what it did not write is cleared after it.
    const uint64_t written = std::min(layout.writtenBytes, ctx.buf.BufferSize());
    SendCommandStarted(ctx.buf.OwnerWindow(), CC_CLEAR_BUFFER);
    uint64_t filledEnd = 0;
    const int32_t filled = FillBufferAround(ctx.buf, 0x00, 0, written, &filledEnd, ctx.run);
    if (!filled || !Running(ctx.run)) {
        // A fill that could not write the buffer cleared the range it left
        // out itself and told what the buffer holds; a stopped one did not.
        if (!FillWriteFailed(ctx.buf, filled, ctx.run)) ctx.buf.FillData(0, std::min(written, filledEnd), 0x00);
        return FALSE;
    }
    Tell(ctx.buf, MK_LOG, kFileLoad);

    const uint64_t fileSize = FileSize(path).value_or(0);
    ExtPartEntry entry = MakeExtPartEntry(0);
    // The sums follow the expansion on a thread of their own.
    uint64_t sumStart = 0, sumEnd = 0;
    if (!RecordRange(ctx, sumStart, sumEnd)) return FALSE;
    SumsBeside beside(ctx.buf, sumStart, sumEnd, ctx.device, 0);
    if (!ExpandSparseFileLogged32(ctx.buf, path, 0, static_cast<uint32_t>(fileSize), 0, entry, ctx.run,
                                  beside.Active() ? &beside : nullptr)) {
        beside.Cancel();
        // Stopped between chunks: the data placed so far stays.
        if (!Running(ctx.run)) {
            if (entry.DataBytes < written) ctx.buf.FillData(entry.DataBytes, written - entry.DataBytes, 0x00);
            return FALSE;
        }
        if (FileSize(path) == fileSize)
            return LoadBroke(ctx, path, 0x00, " could not be expanded (the log gives the reason). ");
        return LoadBroke(ctx, path, 0x00);
    }

    const uint64_t headerAt = (fileSize + 511) / 512 * 512;
    CMemoryMapFile::WriteLog("// File[EXT4 Data] : 0x%" PRIX64, uint64_t{0});
    CMemoryMapFile::WriteLog("// Buffer[EXT4 Data] : 0x%" PRIX64, uint64_t{0});
    CMemoryMapFile::WriteLog("// File[PAD] : 0x%" PRIX64, fileSize);
    CMemoryMapFile::WriteLog("// Buffer[PAD] : 0x%" PRIX64, uint64_t{0});
    CMemoryMapFile::WriteLog("// File[EXT4 Header] : 0x%" PRIX64, headerAt);
    CMemoryMapFile::WriteLog("// Buffer[EXT4 Header] : 0x%" PRIX64, uint64_t{0});

    const FedSums* fed = beside.Finish(ctx.buf);
    return NotifyAndFinishSums(ctx.buf, sumStart, sumEnd, ctx.device, ctx.run, fed) ? TRUE : FALSE;
}

BOOL MergeEmmcCacheSmd(ImageCommandContext& ctx, std::string& path) {
    const DeviceView* device = ctx.buf.DeviceRecord(ctx.device);
    if (!device) return FALSE;
    const std::unique_ptr<emmc_files::SmdFiles> files =
        emmc_files::MakeSmdFiles(ctx.buf.OwnerWindow(), emmc_files::FormsOf(ctx.buf.Variant()));
    if (files->DoModal() != IDOK) {
        ctx.cancelled = true;
        return FALSE;
    }
    const std::string mainPath = files->MainFilePath, cachePath = files->CacheFilePath;

    if (!IsSmdMain(ctx, mainPath)) {
        Tell(ctx.buf, MK_WARNING, kNotSmdImage);
        return FALSE;
    }
    uint8_t cacheTag[CacheSmdLayout::kTagBytes] = {};
    std::memcpy(cacheTag, CacheSmdLayout::kTag, std::strlen(CacheSmdLayout::kTag));
    if (!CMemoryMapFile::FileHasTag(cachePath, 0, sizeof cacheTag, cacheTag)) {
        Tell(ctx.buf, MK_WARNING, kNotCacheImage);
        return FALSE;
    }
    path = mainPath;
    Tell(ctx.buf, MK_LOG, kFileLoad);

    uint8_t mainHeader[L::kHeaderBytes];
    uint8_t cacheHeader[CacheSmdLayout::kHeaderBytes];
    uint64_t mainSize = 0, cacheSize = 0;
    if (!ReadHeader(ctx, mainPath, mainHeader, sizeof mainHeader, kNotSmdImage, mainSize) ||
        !ReadHeader(ctx, cachePath, cacheHeader, sizeof cacheHeader, kNotCacheImage, cacheSize))
        return FALSE;
    const uint64_t n = ImageBytes(mainHeader, sizeof mainHeader, L::kEntries);
    if (!FileHoldsImage(ctx, mainSize, n)) return FALSE;

    // The main partition the cache data belongs to; none is a refusal, never
    // a write over another partition.
    const uint32_t cacheId = Le32(cacheHeader + CacheSmdLayout::kIdAt);
    const uint64_t cacheData = Le32(cacheHeader + CacheSmdLayout::kDataOffsetAt);
    size_t k = 0;
    while (k < L::kEntries && Le32(mainHeader + L::kFirstEntry + L::kEntryBytes * k + L::kIdAt) != cacheId) ++k;
    if (k == L::kEntries) {
        Tell(ctx.buf, MK_WARNING, kNoCachePartition);
        return FALSE;
    }
    const uint8_t* entry = mainHeader + L::kFirstEntry + L::kEntryBytes * k;
    const uint64_t partAt = Le32(entry + L::kOffsetAt), partBytes = Le32(entry + L::kSizeAt);
    if (partBytes == 0 || partAt + partBytes > n) {
        Tell(ctx.buf, MK_WARNING, kNoCachePartition);
        return FALSE;
    }
    if (cacheData >= cacheSize) {
        Tell(ctx.buf, MK_WARNING, kNotCacheImage);
        return FALSE;
    }

    if (!ResizeSmdBuffer(ctx, n, ResizeEnds::OptionAndRecord)) return FALSE;
    if (!LoadBinaryFile(ctx.buf, mainPath, 0, 0, ctx.run) || !StillHolds(mainPath, n))
        return LoadBroke(ctx, mainPath, ctx.defaultData);
    const uint64_t cacheEnd = std::min(cacheSize, cacheData + partBytes);
    if (!LoadFileRange(ctx.buf, cachePath, cacheData, partAt, partBytes, FALSE, ctx.run) ||
        !StillHolds(cachePath, cacheEnd))
        return LoadBroke(ctx, cachePath, ctx.defaultData);

    if (!SmdSums(ctx, false)) return FALSE;

    std::memcpy(mainHeader + L::kFirstEntry + L::kEntryBytes * k + L::kNameAt, cacheHeader + CacheSmdLayout::kNameAt,
                L::kNameBytes);
    const ImageIdentity identity = MakeImageIdentity(*device, ctx.buf.BufferChecksum(), ctx.buf.BufferCRC());
    std::memcpy(mainHeader + L::kIdentityAt, &identity, sizeof identity);
    if (!ctx.buf.WriteStamp(0, mainHeader, sizeof mainHeader)) {
        const std::string text = CMemoryMapFile::FormatSystemError();
        Tell(ctx.buf, MK_ERROR, text.c_str());
        return FALSE;
    }
    return TRUE;
}

}  // namespace tvbuf
