#include "control/buffer/merges/tar_merges.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <array>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/images/image_headers.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/merges/merge_steps.h"
#include "control/buffer/images/sparse_image.h"
#include "control/buffer/packages/tar_package.h"
#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/base/device_view.h"

namespace tvbuf {

namespace {

constexpr uint64_t kBlock = kTarBlock;
constexpr size_t kArchives = 3;
// The MD5 sum line behind a sparse image: 32 hex digits, two blanks (or a
// blank and the binary mark '*'), a name of at most a name field's bytes, a
// line feed.
constexpr size_t kMd5Digits = 32;
constexpr uint64_t kMd5LineMin = kMd5Digits + 2 + 1 + 1;
constexpr uint64_t kMd5LineMax = kMd5Digits + 2 + kTarNameSize + 1;
// Images beyond this are refused before any offset can wrap.
constexpr uint64_t kImageLimit = uint64_t{1} << 62;

// What sets the two layouts apart.
struct TarMergeKind {
    uint64_t streamAt;    // first member header
    uint64_t identityAt;  // ImageIdentity
    size_t maxSparse;     // description slots for sparse members
    bool partHeaders;     // 512-byte part headers in front; else 16-byte entries, maps behind the members
};

constexpr TarMergeKind kSlots{8192, 7680, 15, true};
constexpr TarMergeKind kCompact{512, 480, 16, false};

constexpr size_t kDescriptions = 16;
using SlotBlock = std::array<ExtPartHeader, kDescriptions>;
using RecordTable = std::array<ExtPartEntry, kDescriptions>;
static_assert(sizeof(SlotBlock) == 8192 && sizeof(RecordTable) == 256);
static_assert(kSlots.identityAt == 512 * (kDescriptions - 1));
static_assert(kCompact.identityAt >= sizeof(RecordTable) &&
              kCompact.identityAt + kImageIdentitySize <= kCompact.streamAt);

uint64_t RoundUp(uint64_t v) { return (v + (kBlock - 1)) / kBlock * kBlock; }

// One member of an archive.
struct Member {
    size_t archive = 0;
    TarEntry entry;
    bool sparse = false;
    uint64_t dataBytes = 0;  // sparse: the expanded data (D)
    uint32_t mapBytes = 0;   // sparse, compact layout: its extent map
    uint64_t md5Bytes = 0;   // sparse: the MD5 sum line (L + 35)
};

// Where the member after `m` starts when `m` starts at `at`. Both passes
// place by this alone.
uint64_t After(uint64_t at, const Member& m, const TarMergeKind& kind) {
    if (!m.sparse) return RoundUp(at + kBlock + m.entry.size);
    const uint64_t end = RoundUp(at + kBlock + m.dataBytes + m.md5Bytes);
    return kind.partHeaders ? end : RoundUp(end + m.mapBytes);
}

std::string SafeName(const TarEntry& e) { return LogSafeName(e.header.data(), kTarNameSize); }

// A further chunk behind those the header of a 28/12 image counts, which
// explains why no MD5 sum line follows the image's last chunk at `end`.
// Empty when there is none.
std::string SparseTrailerCause(const std::string& path, const SparseHeader& h, uint64_t end, uint64_t memberEnd) {
    if (memberEnd - end >= 12) {
        uint8_t next[12] = {};
        if (ReadFileRange(path, end, next, sizeof next)) {
            const uint16_t type = static_cast<uint16_t>(next[0] | next[1] << 8);
            if (type == kChunkRaw || type == kChunkFill || type == kChunkDontCare)
                return FormatText("chunk %u stands behind the chunks its header counts (%u)", h.totalChunks,
                                  h.totalChunks);
        }
    }
    return {};
}

// The `length` bytes at `at` are one MD5 sum line.
bool IsMd5Line(const std::string& path, uint64_t at, uint64_t length) {
    if (length < kMd5LineMin || length > kMd5LineMax) return false;
    std::string line(static_cast<size_t>(length), '\0');
    if (!ReadFileRange(path, at, line.data(), length)) return false;
    for (size_t i = 0; i < kMd5Digits; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
    if (line[kMd5Digits] != ' ' || (line[kMd5Digits + 1] != ' ' && line[kMd5Digits + 1] != '*')) return false;
    if (line.back() != '\n') return false;
    const std::string_view name(line.data() + kMd5Digits + 2, line.size() - kMd5Digits - 3);
    return name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

class TarMerge : private MergeSteps {
public:
    TarMerge(MergeContext& ctx, const TarMergeKind& kind) : MergeSteps(ctx, kind.identityAt), kind_(kind) {}

    BOOL Run(std::string& reportedPath) {
        if (!buf_.DeviceRecord(ctx_.image.device)) return FALSE;
        const std::unique_ptr<emmc_files::TarFiles> files =
            emmc_files::MakeTarFiles(ctx_.owner ? ctx_.owner : buf_.OwnerWindow(), emmc_files::FormsOf(buf_.Variant()));
        if (files->DoModal() != IDOK) return Cancelled();
        reportedPath = files->TarFilePath1;
        // The first empty row ends the list.
        for (const std::string* p : {&files->TarFilePath1, &files->TarFilePath2, &files->TarFilePath3}) {
            if (p->empty()) break;
            paths_.push_back(*p);
        }

        uint64_t total = 0;
        if (!Size(total)) return FALSE;
        const bool whole = buf_.Variant().packageSumsWholeBuffer;
        if (!ResizeImageBuffer(ctx_.image, total, whole ? ResizeEnds::OptionOnly : ResizeEnds::OptionAndRecord,
                               whole ? DeviceLimit::None : DeviceLimit::Refuse))
            return FALSE;
        return Ended(Build());
    }

private:
    // ---- before the buffer is touched ----------------------------------------

    // The sizing pass: every member's form and room; the buffer needs `total`
    // bytes, the end block included.
    bool Size(uint64_t& total) {
        total = kind_.streamAt;
        size_t sparseCount = 0;
        bool images = false;  // a member with data to place
        const bool placesEvery = buf_.Variant().tarPlacesEveryMember;
        for (size_t k = 0; k < paths_.size(); ++k) {
            const std::string& path = paths_[k];
            TarWalk walk(path);
            bool copies = false;
            for (;;) {
                Member m;
                m.archive = k;
                TarEntry& e = m.entry;
                const TarWalkStatus status = walk.Next(e);
                if (status == TarWalkStatus::kEnd) break;
                if (status != TarWalkStatus::kEntry) {
                    ArchiveError(path, TarWalkStatusText(status));
                    return Fail(TarWalkFaultText(path, walk, status, e));
                }
                if (const std::string refusal = TarEntryRefusal(e); !refusal.empty())
                    return MemberError(path, e, refusal.c_str());
                if ((e.regular || !placesEvery) && !Classify(path, m)) return false;
                if (m.sparse && ++sparseCount > kind_.maxSparse) {
                    ArchiveError(path, "more sparse images than the descriptions hold");
                    return Fail(FormatText("the TAR files hold more than %zu sparse images.", kind_.maxSparse));
                }
                // The range copy takes no empty member (a directory, an empty
                // file); the variant places its header alone.
                if (!m.sparse && e.size == 0 && !placesEvery) return MemberError(path, e, "no data");
                if (m.sparse || e.size > 0) copies = images = true;
                total = After(total, m, kind_);
                if (total > kImageLimit) return MemberError(path, e, "image too large");
                members_.push_back(std::move(m));
            }
            // The copies refuse a file that reads as hex text.
            if (copies && !FileLooksBinary(path)) {
                ArchiveError(path, "not a binary file");
                return Fail(Safe(path) + " reads as hexadecimal text, not as a TAR file.");
            }
        }
        // An image of descriptions and an end block alone programs nothing.
        if (!images) {
            CMemoryMapFile::WriteLog("// TAR File Error : %s", kNoPartitionImage);
            return Fail(kNoPartitionImage);
        }
        total += kBlock;
        return true;
    }

    // Sparse or raw; a sparse member must be one its expansion takes whole,
    // with its MD5 sum line inside the member and sizes its fields hold.
    bool Classify(const std::string& path, Member& m) {
        const TarEntry& e = m.entry;
        if (e.size < SparseHeader::kSize) return true;
        uint8_t bytes[SparseHeader::kSize] = {};
        SparseHeader h;
        if (!ReadFileRange(path, e.dataOffset, bytes, sizeof bytes) || !h.Parse(bytes, sizeof bytes))
            return MemberError(path, e, "unreadable");
        if (h.magic != kSparseMagic) return true;
        // A header the expansion does not take is refused before its chunks
        // are summed: blocks of 0 bytes would read as an image without data.
        if (h.majorVersion != 1 || h.blockSize != 4096)
            return MemberError(path, e, "sparse image that cannot be expanded", SparseFault(path, e));
        const std::optional<SparseSpan> span = GetSparseSpan(path, e.dataOffset);
        if (!span) return MemberError(path, e, "sparse image that cannot be expanded", SparseFault(path, e));
        const uint64_t data = span->data;
        if (data == 0) return true;  // no raw or fill chunk: copied as it stands
        // The MD5 sum line is what follows the image up to the member's end.
        const uint64_t memberEnd = e.dataOffset + e.size;
        if (span->end > memberEnd)
            return MemberError(path, e, "sparse image longer than the member", SparseFault(path, e));
        if (!IsMd5Line(path, span->end, memberEnd - span->end)) {
            // What stands behind the chunks may be the image's own fault.
            const std::string cause = SparseTrailerCause(path, h, span->end, memberEnd);
            if (!cause.empty()) return MemberError(path, e, "sparse image that cannot be expanded", cause);
            return MemberError(path, e, "no MD5 sum line",
                               memberEnd == span->end
                                   ? std::string("nothing follows its last chunk")
                                   : FormatText("the %llu bytes behind its last chunk are not one",
                                                static_cast<unsigned long long>(memberEnd - span->end)));
        }
        m.sparse = true;
        m.dataBytes = data;
        m.md5Bytes = memberEnd - span->end;
        // Descriptions hold 32-bit lengths; the new size field 11 octal digits.
        if (data > UINT32_MAX || data + m.md5Bytes > kTarMaxOctalSize)
            return MemberError(path, e, "sparse image too large",
                               FormatText("its expanded data take %llu bytes", static_cast<unsigned long long>(data)));
        if (kind_.partHeaders) {
            if (span->dontCares >= ExtPartHeader::kExtents) return MemberError(path, e, "too many extents");
        } else {
            uint32_t mapBytes = 0;
            if (GetSparseLayoutSize(path, e.dataOffset, mapBytes) != data)
                return MemberError(path, e, "sparse image that cannot be expanded");
            m.mapBytes = mapBytes;
        }
        return true;
    }

    // The line of the control's log; the callers tell the operator.
    bool ArchiveError(const std::string& path, const char* why) {
        CMemoryMapFile::WriteLog("// TAR File Error : %s (%s)", Safe(path).c_str(), why);
        return false;
    }
    // The line of the control's log and the operator's: `why`, and `detail`
    // where there is one.
    bool MemberError(const std::string& path, const TarEntry& e, const char* why, const std::string& detail = {}) {
        CMemoryMapFile::WriteLog("// TAR File Error : %s (%s: %s)", Safe(path).c_str(), SafeName(e).c_str(), why);
        return Fail(FormatText("%s: the entry \"%s\" is refused: %s%s%s.", Safe(path).c_str(), SafeName(e).c_str(),
                               why, detail.empty() ? "" : ": ", detail.c_str()));
    }
    static std::string SparseFault(const std::string& path, const TarEntry& e) {
        return SparseImageFault(path, e.dataOffset, e.dataOffset + e.size, SparseForm::Short);
    }

    // ---- the image -------------------------------------------------------------

    BOOL Build() {
        if (!ClearForLoad(ctx_.image.defaultData)) return FALSE;
        const HWND owner = buf_.OwnerWindow();

        SlotBlock slots{};
        RecordTable records{};
        SendMessage(owner, UM_PROGRESS_RANGE, static_cast<WPARAM>(members_.size()), CC_FILE_OPEN);
        uint64_t b = kind_.streamAt;
        size_t next = 0, sparse = 0;
        for (size_t k = 0; k < paths_.size(); ++k) {
            CMemoryMapFile::WriteLog("FILE %zu : %s", k, Safe(paths_[k]).c_str());
            for (; next < members_.size() && members_[next].archive == k; ++next) {
                if (!Running(run_)) return Stopped();
                const Member& m = members_[next];
                const uint64_t end = After(b, m, kind_);
                if (end > buf_.BufferSize() - kBlock) return RoomError(b);
                CMemoryMapFile::WriteLog("// File[TAR Header] : 0x%" PRIX64, m.entry.headerOffset);
                CMemoryMapFile::WriteLog("// Buffer[TAR Header] : 0x%" PRIX64, b);
                bool placed = false;
                if (m.sparse) {
                    placed = kind_.partHeaders ? PlaceSparse(m, b, sparse, &slots[sparse], nullptr)
                                               : PlaceSparse(m, b, sparse, nullptr, &records[sparse]);
                    ++sparse;
                } else {
                    placed = PlaceRaw(m, b);
                }
                if (!placed) {
                    if (!Running(run_)) return Stopped();
                    if (!told())
                        Fail(FormatText("the entry \"%s\" of %s could not be placed in the buffer; the buffer holds no "
                                        "finished image.",
                                        SafeName(m.entry).c_str(), Safe(paths_[m.archive]).c_str()));
                    return FALSE;
                }
                // Both passes must agree on the member's room.
                if (b != end) return RoomError(b);
                SendMessage(owner, UM_PROGRESS_POS, static_cast<WPARAM>(next + 1), CC_FILE_OPEN);
            }
        }
        if (!Running(run_)) return Stopped();

        CMemoryMapFile::WriteLog("// Buffer[EOF] : 0x%" PRIX64, b);
        if (!Zero(b, kBlock)) return FALSE;
        const bool described = kind_.partHeaders ? Put(0, slots.data(), sizeof slots)
                                                 : Put(0, records.data(), sizeof records);
        if (!described) return FALSE;

        return SumAndStamp(nullptr, buf_.Variant().packageSumsWholeBuffer);
    }

    // Header with the expanded length, the data, the MD5 sum line, padding,
    // and in the compact layout the extent map. `b` moves past all of it.
    bool PlaceSparse(const Member& m, uint64_t& b, size_t index, ExtPartHeader* slot, ExtPartEntry* record) {
        const TarEntry& e = m.entry;
        const std::string& path = paths_[m.archive];
        TarHeaderBytes header = e.header;
        // The unit reads the new size.
        if (!SetTarSize(header.data(), m.dataBytes + m.md5Bytes)) return false;
        if (!Put(b, header.data(), header.size())) return false;
        b += kBlock;

        const uint32_t imageSize = static_cast<uint32_t>(std::min<uint64_t>(e.size, UINT32_MAX));
        uint64_t expanded = 0;
        if (slot) {
            *slot = MakeExtPartHeader(static_cast<uint32_t>(index));
            if (!ExpandSparseToPartHeader(buf_, path, e.dataOffset, imageSize, b, *slot, run_)) return false;
            expanded = slot->DataBytes;
        } else {
            *record = MakeExtPartEntry(static_cast<uint32_t>(index));
            if (!ExpandSparseFile(buf_, path, e.dataOffset, imageSize, b, *record, run_)) return false;
            expanded = record->DataBytes;
            if (record->MapBytes != m.mapBytes) return SparseChanged(e);
        }
        if (expanded != m.dataBytes) return SparseChanged(e);
        CMemoryMapFile::WriteLog("// File[EXT4 Data] : 0x%" PRIX64, e.dataOffset);
        CMemoryMapFile::WriteLog("// Buffer[EXT4 Data] : 0x%" PRIX64, b);
        b += m.dataBytes;

        // The map the expansion wrote here makes room for the MD5 sum line.
        std::vector<uint8_t> map(m.mapBytes);
        if (!map.empty() && !buf_.ReadData(b, map.data(), map.size())) return false;
        const uint64_t fileEnd = e.dataOffset + e.size;
        CMemoryMapFile::WriteLog("// File[MD5Sum] : 0x%" PRIX64, fileEnd - m.md5Bytes);
        CMemoryMapFile::WriteLog("// Buffer[MD5Sum] : 0x%" PRIX64, b);
        if (!Copy(path, e, fileEnd - m.md5Bytes, b, m.md5Bytes)) return false;
        b += m.md5Bytes;
        if (!Pad(fileEnd, b)) return false;
        if (map.empty()) return true;

        CMemoryMapFile::WriteLog("// File[EXT4 Header] : 0x%" PRIX64, RoundUp(fileEnd));
        CMemoryMapFile::WriteLog("// Buffer[EXT4 Header] : 0x%" PRIX64, b);
        if (!Put(b, map.data(), map.size())) return false;
        b += map.size();
        const uint64_t aligned = RoundUp(b);
        if (!Zero(b, aligned - b)) return false;
        b = aligned;
        return true;
    }

    // Header as it is, then the data copied from the archive.
    bool PlaceRaw(const Member& m, uint64_t& b) {
        const TarEntry& e = m.entry;
        if (!Put(b, e.header.data(), e.header.size())) return false;
        b += kBlock;
        CMemoryMapFile::WriteLog("// File[NONE Data] : 0x%" PRIX64, e.dataOffset);
        CMemoryMapFile::WriteLog("// Buffer[NONE Data] : 0x%" PRIX64, b);
        if (e.size > 0 && !Copy(paths_[m.archive], e, e.dataOffset, b, e.size)) return false;
        b += e.size;
        return Pad(e.dataOffset + e.size, b);
    }

    // Zeros up to the next 512-byte boundary.
    bool Pad(uint64_t f, uint64_t& b) {
        CMemoryMapFile::WriteLog("// File[PAD] : 0x%" PRIX64, f);
        CMemoryMapFile::WriteLog("// Buffer[PAD] : 0x%" PRIX64, b);
        const uint64_t aligned = RoundUp(b);
        if (!Zero(b, aligned - b)) return false;
        b = aligned;
        return true;
    }

    // A range of the archive into the buffer: on a flag of its own, without
    // progress from the buffer.
    bool Copy(const std::string& path, const TarEntry& e, uint64_t from, uint64_t to, uint64_t length) {
        if (!Room(to, length)) return false;
        const int32_t copied = CopyQuietly(path, from, to, length);
        // An archive cut meanwhile would leave stale bytes in place of data.
        if (!copied || RegularFileSize(path).value_or(0) < from + length) {
            CMemoryMapFile::WriteLog("// TAR File Error : %s (%s: read failed)", Safe(path).c_str(), SafeName(e).c_str());
            return Fail(FormatText("the entry \"%s\" of %s could not be read whole; the buffer holds no finished image.",
                                   SafeName(e).c_str(), Safe(path).c_str()));
        }
        return true;
    }

    bool SparseChanged(const TarEntry& e) {
        CMemoryMapFile::WriteLog("// Sparse Image Error : %s", SafeName(e).c_str());
        return false;
    }

    const TarMergeKind& kind_;
    std::vector<std::string> paths_;  // the archives taking part, in order
    std::vector<Member> members_;
};

}  // namespace

BOOL MergeTarImages(MergeContext& ctx, std::string& reportedPath) { return TarMerge(ctx, kSlots).Run(reportedPath); }

BOOL MergeTarImagesCompact(MergeContext& ctx, std::string& reportedPath) {
    return TarMerge(ctx, kCompact).Run(reportedPath);
}

}  // namespace tvbuf
