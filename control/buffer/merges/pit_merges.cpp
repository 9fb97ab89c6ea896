#include "control/buffer/merges/pit_merges.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/packages/md5_table.h"
#include "control/buffer/merges/merge_report.h"
#include "control/buffer/merges/merge_steps.h"
#include "control/buffer/packages/pit_table.h"
#include "control/buffer/images/sparse_image.h"
#include "control/buffer/packages/tar_package.h"
#include "control/buffer/merges/binary_merge.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/base/device_view.h"

namespace tvbuf {

namespace {

// Layout of the image.
constexpr uint64_t kExtPartAt = 0;
constexpr size_t kExtPartEntries = 16;
constexpr uint64_t kIdentityAt = 480;
constexpr uint64_t kPitAt = 0x200;
constexpr uint64_t kMd5At = 0x2200;
constexpr uint64_t kMd5Window = 4'194'304;
constexpr uint64_t kFirstEntryAt = 0x402200;
constexpr uint64_t kBlock = kTarBlock;
// What an edited table leaves to the package: the content behind the table.
constexpr uint64_t kMd5Tail = kMd5ContentSize - kMd5TableSize;
static_assert(kMd5At + kMd5Window == kFirstEntryAt && kMd5ContentSize <= kMd5Window);

// Expanded sparse data must stay below this; images beyond kImageLimit are
// refused before any sum can wrap.
constexpr uint64_t kSparseLimit = uint64_t{1} << 32;
constexpr uint64_t kImageLimit = uint64_t{1} << 62;

constexpr const char* kMetaData = "meta-data/";
constexpr size_t kMetaDataLength = 10;

constexpr const char* kSameName = "The name has the same partition.";
constexpr const char* kNotUstar = "This TAR file is not a USTAR format.";
constexpr const char* kTooManySparse = "The TAR files hold more than 16 sparse images.";

// How a merge treats "meta-data/" entries.
enum class MetaData {
    SizedNotPlaced,  // room in the buffer, nothing written unless sparse
    Placed,          // like any other entry
    Ignored,         // no room, nothing written
};

// What sets the three merges apart.
struct MergeKind {
    uint64_t (*layoutSize)(const std::string& path, uint64_t offset, uint32_t& mapBytes);
    BOOL (*expand)(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint32_t imageSize,
                   uint64_t bufferOffset, ExtPartEntry& entry, const RunFlag* run);
    MetaData metaData;
    bool ustarOnly;    // every header must carry the ustar magic
    bool namesDevice;  // the common TAR block names the selected device
    bool entryLog;     // the sizing pass logs each entry, and the buffer size
    // What the buffer's variant switches on: the ustar check before each
    // header is walked, the member's name and size in the header line.
    bool variantUstar;
    bool variantDetail;
    SparseForm form;  // the header sizes of the sparse images it expands
};

constexpr MergeKind kPitMd5{GetSparseLayoutSize, ExpandSparseFile, MetaData::SizedNotPlaced, false, false, false,
                            true, false, SparseForm::Short};
constexpr MergeKind kPitMd5Sparse32{GetSparseLayoutSize32, ExpandSparseFile32, MetaData::Placed, false, false,
                                    false, true, false, SparseForm::Long};
constexpr MergeKind kUstar{GetSparseLayoutSizeAny, LoadSparseFile, MetaData::Ignored, true, true, true, false, true,
                           SparseForm::Either};

uint64_t RoundUp(uint64_t v) { return (v + (kBlock - 1)) / kBlock * kBlock; }

// One TAR entry of the merge.
struct Piece {
    size_t row = 0;
    TarEntry entry;
    bool sized = false;   // takes room in the buffer
    bool placed = false;  // is written into it
    bool sparse = false;
    uint64_t dataBytes = 0;  // sparse: the expanded data
    uint32_t mapBytes = 0;   // sparse: its extent map
};

// Where the entry after `piece` starts when `piece` starts at `at`: its
// header, its data (raw, or expanded) padded to 512 bytes, and the extent map
// of a sparse entry. Both passes place by this alone.
uint64_t After(uint64_t at, const Piece& piece) {
    if (piece.sparse) return RoundUp(RoundUp(at + kBlock + piece.dataBytes) + piece.mapBytes);
    return RoundUp(at + kBlock + piece.entry.size);
}

std::string SafeName(const TarEntry& e) { return LogSafeName(e.header.data(), kTarNameSize); }

class Merge : private MergeSteps {
public:
    Merge(MergeContext& ctx, const MergeKind& kind) : MergeSteps(ctx, kIdentityAt), kind_(kind) {}

    BOOL Run() {
        const DeviceView* record = buf_.DeviceRecord(ctx_.image.device);
        if (!record) return FALSE;
        const std::unique_ptr<binary_merge::MergeFiles> files = MakeMergeForm(ctx_);
        if (files->DoModal() != IDOK) return Cancelled();
        paths_ = files->Paths;
        table_ = files->Md5Table;
        rows_ = binary_merge::kFirstBinaryRow;
        while (rows_ < binary_merge::kRows && !paths_[rows_].empty()) ++rows_;

        const PackageVariant& variant = buf_.Variant();
        ustarCheck_ = kind_.variantUstar && variant.ustarCheck;
        headerDetail_ = kind_.variantDetail && variant.tarHeaderDetail;
        metaData_ = kind_.metaData == MetaData::SizedNotPlaced && variant.pitPlacesMetaData ? MetaData::Placed
                                                                                             : kind_.metaData;
        wholeSums_ = variant.packageSumsWholeBuffer;
        placesEvery_ = variant.tarPlacesEveryMember;
        uint64_t total = 0;
        if (!Size(total)) return FALSE;
        if (kind_.namesDevice) NameDevice(*record);
        if (!SourcesReadable()) return FALSE;

        const ResizeEnds ends = wholeSums_ ? ResizeEnds::OptionOnly : ResizeEnds::OptionAndRecord;
        if (!ResizeImageBuffer(ctx_.image, total + kBlock, ends, wholeSums_ ? DeviceLimit::None : DeviceLimit::Refuse))
            return FALSE;
        if (kind_.entryLog) CMemoryMapFile::WriteLog("// Buffer Size : 0x%" PRIX64, total + kBlock);
        return Ended(Build());
    }

private:
    // ---- before the buffer is touched ----------------------------------------

    // The sizing pass: every entry's name, form and room; the buffer needs
    // `total` + 512 bytes.
    bool Size(uint64_t& total) {
        total = kFirstEntryAt;
        std::unordered_set<std::string> names;
        size_t sparseCount = 0, placedCount = 0;
        for (size_t row = binary_merge::kFirstBinaryRow; row < rows_; ++row) {
            const std::string& path = paths_[row];
            TarWalk walk(path);
            bool copies = false;
            for (;;) {
                Piece piece;
                piece.row = row;
                TarEntry& e = piece.entry;
                if (ustarCheck_ && !UstarOrEnd(path, walk)) return Refuse(kNotUstar);
                const TarWalkStatus status = walk.Next(e);
                if (status == TarWalkStatus::kEnd) break;
                if (status != TarWalkStatus::kEntry) {
                    CMemoryMapFile::WriteLog("// TAR File Error : %s (%s)", Safe(path).c_str(),
                                             TarWalkStatusText(status));
                    return Fail(TarWalkFaultText(path, walk, status, e));
                }
                if (kind_.ustarOnly && !e.ustar) return Refuse(kNotUstar);
                if (const std::string refusal = TarEntryRefusal(e); !refusal.empty()) {
                    CMemoryMapFile::WriteLog("// TAR File Error : %s (%s: %s)", Safe(path).c_str(),
                                             SafeName(e).c_str(), refusal.c_str());
                    return Fail(TarEntryRefusedText(path, e, refusal));
                }
                // Directories, links and extended headers carry no partition;
                // the variant places them all the same. The operator learns
                // of every entry passed over.
                if (!e.regular && !placesEvery_) {
                    Skipped(path, e, NotAFile(e));
                    continue;
                }
                if (LeavesItsFolder(e.name)) {
                    Skipped(path, e, "its name leads out of the package's folder");
                    continue;
                }
                // A pax header that got this far only tells times and owners:
                // it names no partition, and tarfile gives them all one name.
                const bool paxHeader = e.type == 'x' || e.type == 'g';
                if (!paxHeader && !names.insert(e.name).second) return Refuse(kSameName);
                if (kind_.entryLog)
                    CMemoryMapFile::WriteLog("#%zu\t%s\t0x%" PRIX64, pieces_.size(), SafeName(e).c_str(), e.size);

                const bool meta = e.name.compare(0, kMetaDataLength, kMetaData) == 0;
                if (meta && metaData_ == MetaData::Ignored) {
                    if (kind_.entryLog)
                        CMemoryMapFile::WriteLog("SIZE SKIP\t%s\t0x%" PRIX64, SafeName(e).c_str(), e.size);
                    pieces_.push_back(std::move(piece));
                    continue;
                }
                piece.sized = true;
                // An entry led by the sparse magic is an image its expander
                // takes whole within the entry, or the merge is refused: its
                // bytes as they stand are no partition.
                if (e.regular && e.size >= SparseHeader::kSize && StartsAsSparseImage(path, e.dataOffset)) {
                    const std::string fault =
                        SparseImageFault(path, e.dataOffset, e.dataOffset + e.size, kind_.form);
                    uint32_t mapBytes = 0;
                    const uint64_t data = fault.empty() ? kind_.layoutSize(path, e.dataOffset, mapBytes) : kSparseSizeError;
                    if (data == kSparseSizeError) return SparseRefused(path, e, fault);
                    if (data > 0) {
                        piece.sparse = true;
                        piece.dataBytes = data;
                        piece.mapBytes = mapBytes;
                    }
                }
                // Sparse entries are expanded before raw meta data is passed over.
                piece.placed = piece.sparse || !(meta && metaData_ == MetaData::SizedNotPlaced);
                if (piece.placed && piece.sparse) {
                    if (!Expandable(path, piece)) return false;
                    if (++sparseCount > kExtPartEntries) return Refuse(kTooManySparse);
                }
                if (piece.placed && !piece.sparse && e.size == 0)
                    TellMergeFailure(buf_.OwnerWindow(), FormatText("%s: the entry \"%s\" holds no data: its header "
                                                                    "alone is placed, no partition image.",
                                                                    Safe(path).c_str(), SafeName(e).c_str()));
                if (piece.placed && (piece.sparse || e.size > 0)) ++placedCount;
                if (piece.placed && !piece.sparse && e.size > 0) copies = true;
                total = After(total, piece);
                if (total > kImageLimit) {
                    CMemoryMapFile::WriteLog("// Image Size Error : %s", SafeName(e).c_str());
                    return Fail(FormatText("%s: the entry \"%s\" is refused: the image would take more than "
                                           "0x%" PRIX64 " bytes.",
                                           Safe(path).c_str(), SafeName(e).c_str(), kImageLimit));
                }
                pieces_.push_back(std::move(piece));
            }
            // The copies refuse a file that reads as hex text.
            if (copies && !FileLooksBinary(path)) {
                CMemoryMapFile::WriteLog("// TAR File Error : %s (not a binary file)", Safe(path).c_str());
                return Fail(Safe(path) + " reads as hexadecimal text, not as a TAR file.");
            }
        }
        if (placedCount == 0) return Refuse(kNoPartitionImage);
        return true;
    }

    // The operator's line of an entry the merge passes over, and the log's.
    void Skipped(const std::string& path, const TarEntry& e, const std::string& why) {
        CMemoryMapFile::WriteLog("// TAR Entry Skip : %s (%s)", SafeName(e).c_str(), why.c_str());
        TellMergeFailure(buf_.OwnerWindow(), FormatText("%s: the entry \"%s\" was skipped: %s.", Safe(path).c_str(),
                                                        SafeName(e).c_str(), why.c_str()));
    }
    static std::string NotAFile(const TarEntry& e) {
        switch (e.type) {
            case '1':
                return "it is a hard link to \"" + LogSafeName(e.header.data() + kTarLinkOffset, kTarNameSize) +
                       "\", not a file";
            case '2':
                return "it is a symbolic link to \"" + LogSafeName(e.header.data() + kTarLinkOffset, kTarNameSize) +
                       "\", not a file";
            case '5':
                return "it is a directory, not a file";
            default:
                return FormatText("its type '%s' is not a file", LogSafeName(&e.type, 1).c_str());
        }
    }
    // A name that is absolute or climbs with "..".
    static bool LeavesItsFolder(const std::string& name) {
        if (!name.empty() && name[0] == '/') return true;
        size_t from = 0;
        for (;;) {
            const size_t slash = name.find('/', from);
            if (name.compare(from, slash == std::string::npos ? std::string::npos : slash - from, "..") == 0)
                return true;
            if (slash == std::string::npos) return false;
            from = slash + 1;
        }
    }

    // The header the walk reads next is all zero or holds the ustar magic;
    // a header the file does not hold whole, or cannot give, passes to the
    // walk, which reports it.
    static bool UstarOrEnd(const std::string& path, const TarWalk& walk) {
        const uint64_t at = walk.offset();
        if (at > walk.fileSize() || walk.fileSize() - at < kBlock) return true;
        TarHeaderBytes header{};
        if (!ReadFileRange(path, at, header.data(), header.size())) return true;
        return std::all_of(header.begin(), header.end(), [](uint8_t b) { return b == 0; }) ||
               HasUstarMagic(header.data());
    }

    // A sparse entry its expander takes: the header it checks and a length
    // an ExtPartEntry holds.
    bool Expandable(const std::string& path, const Piece& piece) {
        uint8_t bytes[SparseHeader::kSize] = {};
        SparseHeader header;
        const bool ok = ReadFileRange(path, piece.entry.dataOffset, bytes, sizeof bytes) &&
                        header.Parse(bytes, sizeof bytes) && header.magic == kSparseMagic &&
                        header.majorVersion == 1 && header.blockSize == 4096 && piece.dataBytes < kSparseLimit;
        if (ok) return true;
        const std::string fault = piece.dataBytes >= kSparseLimit
                                      ? FormatText("its expanded data take %llu bytes, 4 GiB or more",
                                                   static_cast<unsigned long long>(piece.dataBytes))
                                      : SparseImageFault(path, piece.entry.dataOffset,
                                                         piece.entry.dataOffset + piece.entry.size, kind_.form);
        return SparseRefused(path, piece.entry, fault);
    }

    // The log line of a sparse entry the merge cannot expand, and the
    // operator's with `fault`, the reason.
    bool SparseRefused(const std::string& path, const TarEntry& e, const std::string& fault) {
        CMemoryMapFile::WriteLog("// Sparse Image Error : %s", SafeName(e).c_str());
        return Fail(FormatText("%s: the entry \"%s\" is refused: sparse image that cannot be expanded%s%s.",
                               Safe(path).c_str(), SafeName(e).c_str(), fault.empty() ? "" : ": ", fault.c_str()));
    }

    // Offset of the MD5 data in its package: behind the TAR header, and
    // behind the table when the dialog's table replaces it.
    uint64_t Md5Offset() const {
        const uint64_t c = IsTarPackageName(paths_[binary_merge::kMd5Row]) ? kBlock : 0;
        return IsAllZero(table_) ? c : c + kMd5TableSize;
    }

    // The PIT file and the MD5 package hold what is read of them.
    bool SourcesReadable() {
        const std::string& pit = paths_[binary_merge::kPitRow];
        const std::string& md5 = paths_[binary_merge::kMd5Row];
        const std::optional<uint64_t> md5Size = RegularFileSize(md5);
        if (!RegularFileSize(pit)) return Unreadable(pit);
        // The image holds the PIT's first 8,192 bytes: they must be one the
        // merges trust whole.
        PitTable table;
        PitFileFacts facts;
        if (const PitStatus status = ReadMergePit(pit, kPitAreaSize, table, &facts); status != PitStatus::kOk) {
            CMemoryMapFile::WriteLog("// PIT File : %s", PitStatusText(status));
            return Fail(PitFaultText(status, pit, facts));
        }
        if (!md5Size || *md5Size < Md5Offset()) return Unreadable(md5);
        return true;
    }

    bool Unreadable(const std::string& path) {
        CMemoryMapFile::WriteLog("// File Read Error : %s", Safe(path).c_str());
        return Fail(Safe(path) + " cannot be read whole.");
    }

    void NameDevice(const DeviceView& record) {
        CommonTarBlock& block = TheCommonTarBlock();
        block.Clear();
        std::memcpy(block.tag, CommonTarBlock::kTag, std::strlen(CommonTarBlock::kTag));
        const size_t n = strnlen(record.Name, sizeof record.Name);
        std::memcpy(block.names[0], record.Name, std::min(n, sizeof block.names[0] - 1));
    }

    // ---- the image -------------------------------------------------------------

    BOOL Build() {
        if (!ClearForLoad(0x00)) return FALSE;
        if (!PlacePit() || !PlaceMd5()) return FALSE;

        const HWND owner = buf_.OwnerWindow();
        SendMessage(owner, UM_PROGRESS_RANGE, static_cast<WPARAM>(pieces_.size()), CC_FILE_OPEN);
        uint64_t p = kFirstEntryAt;
        std::array<ExtPartEntry, kExtPartEntries> extParts{};
        if (buf_.Variant().pitFirstTagAlways) extParts[0] = MakeExtPartEntry(0);
        size_t k = 0, m = 0, next = 0;
        for (size_t row = binary_merge::kFirstBinaryRow; row < rows_; ++row) {
            CMemoryMapFile::WriteLog("FILE %zu : %s", row, Safe(paths_[row]).c_str());
            for (; next < pieces_.size() && pieces_[next].row == row; ++next) {
                if (!Running(run_)) return Stopped();
                const Piece& piece = pieces_[next];
                const TarEntry& e = piece.entry;
                if (headerDetail_)
                    CMemoryMapFile::WriteLog("// File[TAR Header] : 0x%" PRIX64 "\t// %s\t0x%" PRIX64, e.headerOffset,
                                             SafeName(e).c_str(), e.size);
                else
                    CMemoryMapFile::WriteLog("// File[TAR Header] : 0x%" PRIX64, e.headerOffset);
                CMemoryMapFile::WriteLog("// Buffer[TAR Header] : 0x%" PRIX64, p);
                if (buf_.Variant().pitHeaderNameLog)
                    CMemoryMapFile::WriteLog("// !!!!!!!!!!!!!!!!!!Name[TAR Header] : %s", SafeName(e).c_str());
                if (!piece.placed) {
                    if (kind_.entryLog)
                        CMemoryMapFile::WriteLog("// File Skip[%s] : 0x%" PRIX64, SafeName(e).c_str(),
                                                 e.dataOffset + RoundUp(e.size));
                    continue;
                }
                const uint64_t end = After(p, piece);
                if (end > buf_.BufferSize() - kBlock) return RoomError(p);
                const bool placed = piece.sparse ? k < kExtPartEntries && PlaceSparse(piece, p, k, extParts[k])
                                                 : PlaceRaw(piece, p);
                if (!placed) {
                    if (!Running(run_)) return Stopped();
                    if (!told())
                        Fail(FormatText("the entry \"%s\" of %s could not be placed in the buffer; the buffer holds "
                                        "no finished image.",
                                        SafeName(e).c_str(), Safe(paths_[row]).c_str()));
                    return FALSE;
                }
                if (piece.sparse) ++k;
                ++m;
                SendMessage(owner, UM_PROGRESS_POS, static_cast<WPARAM>(m), CC_FILE_OPEN);
                p = end;
            }
        }
        if (!Running(run_)) return Stopped();

        CMemoryMapFile::WriteLog("// Buffer[EOF] : 0x%" PRIX64, p);
        if (!Zero(p, kBlock) || !Put(kExtPartAt, extParts.data(), sizeof extParts)) return FALSE;

        // The identity goes in after the sums: they count the zeros that stood here.
        const DeviceView* record = nullptr;
        if (!SumAndStamp(&record, wholeSums_)) return FALSE;
        Report(*record);
        return TRUE;
    }

    bool PlacePit() {
        const std::string& pit = paths_[binary_merge::kPitRow];
        std::vector<uint8_t> area(kPitAreaSize, 0);
        if (!ReadFileRange(pit, 0, area.data(), area.size())) return Unreadable(pit);
        if (!Put(kPitAt, area.data(), area.size())) return false;
        CMemoryMapFile::WriteLog("// File[PIT Data] : 0x%" PRIX64, uint64_t{0});
        CMemoryMapFile::WriteLog("// Buffer[PIT Data] : 0x%" PRIX64, kPitAt);
        return true;
    }

    bool PlaceMd5() {
        const std::string& md5 = paths_[binary_merge::kMd5Row];
        const uint64_t from = Md5Offset();
        const bool edited = !IsAllZero(table_);
        std::vector<uint8_t> window(kMd5Window, 0);
        if (edited) std::memcpy(window.data(), table_.data(), kMd5TableSize);
        const uint64_t at = edited ? kMd5TableSize : 0;
        const uint64_t length = edited ? kMd5Tail : kMd5ContentSize;
        if (!ReadFileRange(md5, from, window.data() + at, length)) return Unreadable(md5);
        CMemoryMapFile::WriteLog("// File[MD5 Data] : 0x%" PRIX64, from);
        if (!Put(kMd5At, window.data(), window.size())) return false;
        CMemoryMapFile::WriteLog("// Buffer[MD5 Data] : 0x%" PRIX64, kMd5At);
        return true;
    }

    // Header with the expanded length, the data, then the extent map on the
    // next 512-byte boundary.
    bool PlaceSparse(const Piece& piece, uint64_t p, size_t k, ExtPartEntry& slot) {
        const TarEntry& e = piece.entry;
        const std::string& path = paths_[piece.row];
        TarHeaderBytes header = e.header;
        // The unit reads the new size.
        if (!SetTarSize(header.data(), piece.dataBytes)) return false;
        if (!Put(p, header.data(), header.size())) return false;
        p += kBlock;

        ExtPartEntry entry = MakeExtPartEntry(static_cast<uint32_t>(k));
        const uint32_t imageSize = static_cast<uint32_t>(std::min<uint64_t>(e.size, UINT32_MAX));
        if (!kind_.expand(buf_, path, e.dataOffset, imageSize, p, entry, run_)) return false;
        if (entry.DataBytes != piece.dataBytes || entry.MapBytes != piece.mapBytes) {
            CMemoryMapFile::WriteLog("// Sparse Image Error : %s", SafeName(e).c_str());
            return false;
        }
        CMemoryMapFile::WriteLog("// File[EXT4 Data] : 0x%" PRIX64, e.dataOffset);
        CMemoryMapFile::WriteLog("// Buffer[EXT4 Data] : 0x%" PRIX64, p);

        const uint64_t q = p + piece.dataBytes;
        CMemoryMapFile::WriteLog("// File[PAD] : 0x%" PRIX64, e.dataOffset + e.size);
        CMemoryMapFile::WriteLog("// Buffer[PAD] : 0x%" PRIX64, q);
        const uint64_t mapAt = RoundUp(q);
        if (mapAt != q) {
            std::vector<uint8_t> map(entry.MapBytes);
            if (!buf_.ReadData(q, map.data(), map.size()) || !Zero(q, mapAt - q) ||
                !Put(mapAt, map.data(), map.size()))
                return false;
        }
        CMemoryMapFile::WriteLog("// File[EXT4 Header] : 0x%" PRIX64, RoundUp(e.dataOffset + e.size));
        CMemoryMapFile::WriteLog("// Buffer[EXT4 Header] : 0x%" PRIX64, mapAt);
        slot = entry;
        return true;
    }

    // Header as it is, then the data copied from the package.
    bool PlaceRaw(const Piece& piece, uint64_t p) {
        const TarEntry& e = piece.entry;
        const std::string& path = paths_[piece.row];
        if (!Put(p, e.header.data(), e.header.size())) return false;
        CMemoryMapFile::WriteLog("// File[NONE Data] : 0x%" PRIX64, e.dataOffset);
        CMemoryMapFile::WriteLog("// Buffer[NONE Data] : 0x%" PRIX64, p + kBlock);
        if (e.size > 0) {
            const int32_t copied = CopyQuietly(path, e.dataOffset, p + kBlock, e.size);
            // A package cut meanwhile would have left zeros in place of data.
            if (!copied || RegularFileSize(path).value_or(0) < e.dataOffset + e.size) {
                CMemoryMapFile::WriteLog("// TAR File Error : %s (%s)", Safe(path).c_str(), SafeName(e).c_str());
                return false;
            }
        }
        const uint64_t end = p + kBlock + e.size;
        CMemoryMapFile::WriteLog("// File[PAD] : 0x%" PRIX64, e.dataOffset + e.size);
        CMemoryMapFile::WriteLog("// Buffer[PAD] : 0x%" PRIX64, end);
        return Zero(end, RoundUp(end) - end);
    }

    void Report(const DeviceView& record) {
        MergeReportInput input;
        input.equipmentLine = ctx_.equipmentLine;
        input.deviceName = std::string(record.Name, strnlen(record.Name, sizeof record.Name));
        input.checksum = buf_.BufferChecksum();
        input.crc = buf_.BufferCRC();
        input.crLf = buf_.Variant().reportCrLf;
        // Rows after the first empty Binary row take no part.
        for (size_t row = 0; row < rows_; ++row) input.paths[row] = paths_[row];
        const std::string& pit = paths_[binary_merge::kPitRow];
        if (WriteMergeReport(pit, input).empty()) {
            const std::string folder =
                pit.find_last_of("/\\") == std::string::npos ? std::string() : MergeReportFolder(pit) + "/";
            CMemoryMapFile::WriteLog("// Create %sMerge.txt fail.", Safe(folder).c_str());
        }
    }

    const MergeKind& kind_;
    bool ustarCheck_ = false;
    bool headerDetail_ = false;
    MetaData metaData_ = MetaData::Placed;
    bool wholeSums_ = false;
    bool placesEvery_ = false;
    binary_merge::PathList paths_;
    Md5TableBytes table_{};
    size_t rows_ = 0;  // the rows taking part: PIT, MD5 and the Binary rows before the first empty one
    std::vector<Piece> pieces_;
};

BOOL RunMerge(MergeContext& ctx, const MergeKind& kind, std::string& reportedPath) {
    reportedPath.clear();
    return Merge(ctx, kind).Run();
}

}  // namespace

std::unique_ptr<binary_merge::MergeFiles> MakeMergeForm(MergeContext& ctx) {
    std::unique_ptr<binary_merge::MergeFiles> files =
        binary_merge::MakeMergeFiles(ctx.owner ? ctx.owner : ctx.image.buf.OwnerWindow());
    if (!files) return files;
    files->Variant = ctx.image.buf.Variant();
    files->UseDialogs(files->Variant.mergeDialogs ? *files->Variant.mergeDialogs : binary_merge::kPlainDialogs);
    if (!ctx.errorCaption.empty()) files->ErrorCaption = ctx.errorCaption;
    return files;
}

BOOL MergePitMd5(MergeContext& ctx, std::string& reportedPath) { return RunMerge(ctx, kPitMd5, reportedPath); }

BOOL MergePitMd5Sparse32(MergeContext& ctx, std::string& reportedPath) {
    return RunMerge(ctx, kPitMd5Sparse32, reportedPath);
}

BOOL MergeUstar(MergeContext& ctx, std::string& reportedPath) { return RunMerge(ctx, kUstar, reportedPath); }

}  // namespace tvbuf
