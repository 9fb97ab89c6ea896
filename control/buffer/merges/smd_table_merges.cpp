#include "control/buffer/merges/smd_table_merges.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/emmc_containers.h"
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

// Every file and the merged image open with a header of this size: the tag,
// then the partition table.
constexpr uint64_t kHeaderBytes = 2560;
constexpr size_t kTagBytes = 16;
constexpr size_t kFirstEntry = 16;
constexpr size_t kSizeAt = 0;   // within an entry: uint32 size
constexpr size_t kStartAt = 4;  // uint32 start

// Type 271: the record table behind the header, the partitions behind it.
constexpr uint64_t kRecordTableAt = 2560;
constexpr size_t kRecordSlots = 32;
constexpr uint64_t kFirstPartitionAt = 3072;
constexpr size_t kFileTypeAt = 13;
constexpr size_t kFileSizeAt = 32;
constexpr uint8_t kSparseType = 0x83;
static_assert(kRecordTableAt + kRecordSlots * sizeof(ExtPartEntry) == kFirstPartitionAt);

// The starts written into a table are 32-bit.
constexpr uint64_t kTableLimit = UINT32_MAX;

constexpr const char* kFileLoad = "File Load ...";
constexpr const char* kNotMain = "The selected file is not Main SMD image file.";
constexpr const char* kNoCompanion = "The selected file is not Cache/Modem SMD image file.";
constexpr const char* kEmptyMain = "Empty Main File Failed.";
constexpr const char* kTooLarge = "The merged image is too large for its partition table.";

enum Source : size_t { kMain, kCache, kModem, kSources };
constexpr const char* kSourceName[kSources] = {"Main", "Cache", "Modem"};

// What sets the two merges apart.
struct TableKind {
    int algorithm;
    ImageTagId tags[kSources];
    ImageTagId mergedTag;
    size_t entryBytes;
    size_t maxEntries;  // in each file and in the merged table
    size_t nameAt, nameBytes;
    uint64_t identityAt;
    // Each file's partitions are copied as one run behind the partitions
    // before them; otherwise one by one, sparse ones expanded.
    bool runs;
    const char* tooMany;
};

constexpr TableKind kMainCacheModem{262,
                                    {ImageTagId::PdaSmdImg, ImageTagId::CscSmdImg, ImageTagId::ModemSmdImg},
                                    ImageTagId::EmmcQcom,
                                    64,
                                    32,
                                    16,
                                    48,
                                    2096,
                                    true,
                                    "MAX(32) Partition Error."};
constexpr TableKind kMsm7x27a{271,
                              {ImageTagId::Msm7x27aPda, ImageTagId::Msm7x27aCsc, ImageTagId::Msm7x27aModem},
                              ImageTagId::QcomMsm7x27a,
                              68,
                              28,
                              20,
                              12,
                              2530,
                              false,
                              "MAX(28) Partition Error."};
static_assert(kFirstEntry + 64 * 32 <= 2096 && kFirstEntry + 68 * 28 <= 2530);

// One partition of the merged table.
struct Piece {
    Source source = kMain;
    size_t index = 0;     // within its file
    uint32_t start = 0;   // in its file
    uint32_t size = 0;    // in its file
    uint8_t type = 0;     // type 271: the file type
    uint64_t at = 0;      // in the buffer
    uint64_t bytes = 0;   // in the buffer (sparse: the expanded data)
    uint32_t mapBytes = 0;
    bool sparse = false;
    uint64_t End() const { return at + bytes; }
};

bool AllZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The last byte of a range as the logs give it.
uint64_t Last(uint64_t start, uint64_t size) { return start + size == 0 ? UINT32_MAX : start + size - 1; }

class TableMerge : private MergeSteps {
public:
    TableMerge(MergeContext& ctx, const TableKind& kind) : MergeSteps(ctx, kind.identityAt), kind_(kind) {}

    BOOL Run(std::string& reportedPath) {
        if (!buf_.DeviceRecord(ctx_.image.device)) return FALSE;
        const std::unique_ptr<emmc_files::SmdModemFiles> files =
            emmc_files::MakeSmdModemFiles(ctx_.owner ? ctx_.owner : buf_.OwnerWindow(),
                                          emmc_files::FormsOf(buf_.Variant()));
        files->ModemLabel = emmc_files::ModemLabelFor(kind_.algorithm);
        files->MergeType = 0;
        if (files->DoModal() != IDOK) return Cancelled();
        paths_[kMain] = files->MainFilePath;
        paths_[kCache] = files->CacheFilePath;
        paths_[kModem] = files->ModemFilePath;

        if (!Tagged(kMain)) return Refuse(kNotMain);
        if (kind_.runs && paths_[kCache].empty() && paths_[kModem].empty()) return Refuse(kNoCompanion);
        for (const Source s : {kCache, kModem})
            if (!paths_[s].empty() && !Tagged(s))
                return Refuse("The selected file is not " + std::string(kSourceName[s]) + " SMD image file.");

        if (!ReadHeader(kMain)) return FALSE;
        merged_ = headers_[kMain];
        if (!Walk(kMain)) return FALSE;
        if (pieces_.empty()) return Refuse(kEmptyMain);
        for (const Source s : {kCache, kModem})
            if (!paths_[s].empty() && (!ReadHeader(s) || !Walk(s))) return FALSE;

        std::memcpy(merged_.data(), ImageTag(kind_.mergedTag).bytes.data(), kTagBytes);
        // The merged table ends behind its last entry, whatever the main
        // file's unused slots held.
        for (size_t n = pieces_.size(); n < kind_.maxEntries; ++n)
            std::memset(Entry(merged_, n), 0, kind_.entryBytes);
        reportedPath = paths_[kMain];

        if (!ResizeSmdBuffer(ctx_.image, layoutEnd_, ResizeEnds::OptionAndRecord)) return FALSE;
        SendMessageRequest(buf_.OwnerWindow(), MK_LOG, kFileLoad);
        return Ended(kind_.runs ? PlaceRuns() : PlacePieces());
    }

private:
    using Header = std::array<uint8_t, kHeaderBytes>;

    uint8_t* Entry(Header& h, size_t k) const { return h.data() + kFirstEntry + kind_.entryBytes * k; }

    // ---- before the buffer is touched ----------------------------------------

    bool Tagged(Source s) const {
        return CMemoryMapFile::FileHasTag(paths_[s], 0, kTagBytes, ImageTag(kind_.tags[s]).bytes.data());
    }

    // The whole header of a file that holds one.
    bool ReadHeader(Source s) {
        const std::optional<uint64_t> size = RegularFileSize(paths_[s]);
        if (!size || *size < kHeaderBytes || !ReadFileRange(paths_[s], 0, headers_[s].data(), kHeaderBytes))
            return Refuse(std::string(kSourceName[s]) + " File Open Failed.");
        fileSizes_[s] = *size;
        CMemoryMapFile::WriteLog("%s SMD : %s", kSourceName[s], Safe(paths_[s]).c_str());
        return true;
    }

    // The file's table, appended to the merged one; the layout grows with it.
    bool Walk(Source s) {
        Header& h = headers_[s];
        for (size_t k = 0; k < kind_.maxEntries; ++k) {
            uint8_t* e = Entry(h, k);
            if (AllZero(e, kind_.entryBytes)) break;
            if (pieces_.size() == kind_.maxEntries) return Refuse(kind_.tooMany);
            Piece piece;
            piece.source = s;
            piece.index = k;
            piece.size = Le32(e + kSizeAt);
            piece.start = Le32(e + kStartAt);
            piece.bytes = piece.size;
            if (!(kind_.runs ? PlaceInRun(piece) : PlaceAlone(piece, e))) return false;

            uint8_t* m = Entry(merged_, pieces_.size());
            if (s != kMain || !kind_.runs) std::memcpy(m, e, kind_.entryBytes);
            PutLe32(m + kStartAt, static_cast<uint32_t>(piece.at));
            PutLe32(m + kSizeAt, static_cast<uint32_t>(piece.bytes));
            if (kind_.runs) LogRunEntry(pieces_.size(), piece.at, piece.size, e);
            layoutEnd_ = piece.End() + piece.mapBytes;
            pieces_.push_back(piece);
        }
        return true;
    }

    // Type 262: the main file's partitions stay where they are, each behind
    // the one before and clear of the header; a cache or modem file's
    // partitions follow each other without gaps, since the file is copied as
    // one run behind the partitions before it.
    bool PlaceInRun(Piece& piece) {
        const bool first = piece.index == 0;
        const uint64_t before = pieces_.empty() ? kHeaderBytes : pieces_.back().End();
        if (piece.source == kMain) {
            if (piece.start < before) return BadTable(piece.source);
            piece.at = piece.start;
        } else {
            const Piece* prev = first ? nullptr : &pieces_.back();
            if (first ? piece.start < kHeaderBytes : piece.start != uint64_t{prev->start} + prev->size)
                return BadTable(piece.source);
            piece.at = before;
            if (piece.at > kTableLimit) return Refuse(kTooLarge);
        }
        return Held(piece);
    }

    // Type 271: every partition is placed by itself at the layout offset.
    bool PlaceAlone(Piece& piece, const uint8_t* e) {
        piece.type = e[kFileTypeAt];
        const std::string name = LogSafeName(e + kind_.nameAt, kind_.nameBytes);
        CMemoryMapFile::WriteLog("Partition %02zu", piece.index);
        LogEntryValues(piece.start, piece.size, name, Le32(e + kFileSizeAt), piece.type);

        if (!Held(piece)) return false;
        piece.at = pieces_.empty() ? kFirstPartitionAt : pieces_.back().End() + pieces_.back().mapBytes;
        if (piece.at > kTableLimit) return Refuse(kTooLarge);
        const std::string& path = paths_[piece.source];
        if (piece.type == kSparseType && piece.size > 0) {
            uint32_t mapBytes = 0;
            const uint64_t data = GetSparseLayoutSize(path, piece.start, mapBytes);
            if (data == kSparseSizeError || data > kTableLimit || !Expandable(path, piece.start))
                return PieceError("Sparse Image Error", piece);
            piece.sparse = true;
            piece.bytes = data;
            piece.mapBytes = mapBytes;
        } else if (piece.type != kSparseType && piece.size == 0) {
            // The range copy takes no empty range.
            return PieceError("Partition Size Error", piece);
        }
        return true;
    }

    // The header an expansion checks before it writes.
    static bool Expandable(const std::string& path, uint64_t at) {
        uint8_t bytes[SparseHeader::kSize] = {};
        SparseHeader header;
        return ReadFileRange(path, at, bytes, sizeof bytes) && header.Parse(bytes, sizeof bytes) &&
               header.magic == kSparseMagic && header.majorVersion == 1 && header.blockSize == 4096 &&
               header.fileHeaderSize == SparseHeader::kSize && header.chunkHeaderSize == 12;
    }

    // The file holds the partition its entry lists.
    bool Held(const Piece& piece) {
        if (uint64_t{piece.start} + piece.size <= fileSizes_[piece.source]) return true;
        return Refuse("The " + std::string(kSourceName[piece.source]) +
                    " SMD image file is shorter than the partitions its header lists.");
    }

    bool BadTable(Source s) {
        return Refuse("The partition table of the " + std::string(kSourceName[s]) + " SMD image file is invalid.");
    }

    bool PieceError(const char* what, const Piece& piece) {
        CMemoryMapFile::WriteLog("// %s : %sFile Part%zu", what, kSourceName[piece.source], piece.index);
        return false;
    }

    void LogRunEntry(size_t n, uint64_t start, uint64_t size, const uint8_t* e) const {
        CMemoryMapFile::WriteLog("\tPartition %02zu", n);
        CMemoryMapFile::WriteLog("\t\t Start : 0x%" PRIX64, start);
        CMemoryMapFile::WriteLog("\t\t End : 0x%" PRIX64, Last(start, size));
        CMemoryMapFile::WriteLog("\t\t File : %s", LogSafeName(e + kind_.nameAt, kind_.nameBytes).c_str());
    }

    static void LogEntryValues(uint64_t start, uint64_t size, const std::string& name, uint32_t fileSize,
                               uint8_t type) {
        CMemoryMapFile::WriteLog("\tStart : 0x%" PRIX64, start);
        CMemoryMapFile::WriteLog("\tEnd : 0x%" PRIX64, Last(start, size));
        CMemoryMapFile::WriteLog("\tSize : 0x%" PRIX64, size);
        CMemoryMapFile::WriteLog("\tFile : %s", name.c_str());
        CMemoryMapFile::WriteLog("\tFileSize : 0x%X", fileSize);
        CMemoryMapFile::WriteLog("\tFileType : 0x%02X", type);
    }

    // ---- the image -------------------------------------------------------------

    // Type 262: each file from its first partition on, behind the partitions
    // before it; what lies between the header and the first partition takes
    // the fill byte.
    BOOL PlaceRuns() {
        const uint64_t first = pieces_.front().at;
        if (first > kHeaderBytes && !Fill(kHeaderBytes, first - kHeaderBytes, ctx_.image.defaultData)) return FALSE;
        for (const Source s : {kMain, kCache, kModem}) {
            const Piece* head = nullptr;
            const Piece* tail = nullptr;
            for (const Piece& p : pieces_) {
                if (p.source != s) continue;
                if (!head) head = &p;
                tail = &p;
            }
            if (!head || tail->End() == head->at) continue;  // nothing to copy
            if (!Running(run_)) return Stopped();
            if (!Fits(head->at, tail->End() - head->at)) return RoomError(head->at);
            const int32_t loaded = LoadBinaryFile(buf_, paths_[s], head->start, head->at, run_);
            if (!Running(run_)) return Stopped();
            // A file cut meanwhile would leave the buffer's old bytes in place.
            if (!loaded || RegularFileSize(paths_[s]).value_or(0) < uint64_t{tail->start} + tail->size)
                return Refuse(std::string(kSourceName[s]) + " File Loading Failed.");
        }
        return Finish();
    }

    // Type 271: the partitions one by one, the sparse ones expanded with
    // their records, then the record table.
    BOOL PlacePieces() {
        std::array<ExtPartEntry, kRecordSlots> records{};
        uint32_t record = 0;
        SendMessage(buf_.OwnerWindow(), UM_PROGRESS_RANGE, static_cast<WPARAM>(pieces_.size()), CC_FILE_OPEN);
        for (size_t p = 0; p < pieces_.size(); ++p) {
            if (!Running(run_)) return Stopped();
            const Piece& piece = pieces_[p];
            const char* file = kSourceName[piece.source];
            const std::string& path = paths_[piece.source];
            CMemoryMapFile::WriteLog("%s", std::string(74, '/').c_str());
            if (piece.type == kSparseType) {
                if (record >= kRecordSlots) return FALSE;
                ExtPartEntry& slot = records[record];
                slot = MakeExtPartEntry(record++);
                if (!piece.sparse) {
                    CMemoryMapFile::WriteLog("// %sFile[Part%zu EXT4 Data] : Empty", file, piece.index);
                    CMemoryMapFile::WriteLog("// Buffer[Part%zu EXT4 Data] : Empty", p);
                } else {
                    CMemoryMapFile::WriteLog("// %sFile[Part%zu EXT4 Data] : 0x%X ~ 0x%" PRIX64, file, piece.index,
                                             piece.start, Last(piece.start, piece.size));
                    if (!Fits(piece.at, piece.bytes + piece.mapBytes)) return RoomError(piece.at);
                    if (!ExpandSparseFile(buf_, path, piece.start, piece.size, piece.at, slot, run_))
                        return Running(run_) ? FALSE : Stopped();
                    // The image changed since it was sized.
                    if (slot.DataBytes != piece.bytes || slot.MapBytes != piece.mapBytes)
                        return PieceError("Sparse Image Error", piece);
                    CMemoryMapFile::WriteLog("// Buffer[Part%zu EXT4 Data] : 0x%" PRIX64 " ~ 0x%" PRIX64, p,
                                             piece.at, Last(piece.at, slot.DataBytes));
                }
            } else {
                CMemoryMapFile::WriteLog("// %sFile[Part%zu NONE Data] : 0x%X ~ 0x%" PRIX64, file, piece.index,
                                         piece.start, Last(piece.start, piece.size));
                if (!Fits(piece.at, piece.size)) return RoomError(piece.at);
                const int32_t copied = CopyQuietly(path, piece.start, piece.at, piece.size);
                if (!copied || RegularFileSize(path).value_or(0) < uint64_t{piece.start} + piece.size) {
                    CMemoryMapFile::WriteLog("// File Read Error : %s", Safe(path).c_str());
                    return FALSE;
                }
                CMemoryMapFile::WriteLog("// Buffer[Part%zu NONE Data] : 0x%" PRIX64 " ~ 0x%" PRIX64, p, piece.at,
                                         Last(piece.at, piece.size));
            }
            SendMessage(buf_.OwnerWindow(), UM_PROGRESS_POS, static_cast<WPARAM>(p), CC_FILE_OPEN);
        }
        if (!Running(run_)) return Stopped();
        if (!Put(kRecordTableAt, records.data(), sizeof records)) return FALSE;
        for (size_t p = 0; p < pieces_.size(); ++p) {
            const uint8_t* m = Entry(merged_, p);
            CMemoryMapFile::WriteLog("Partition %02zu", p);
            LogEntryValues(pieces_[p].at, pieces_[p].bytes, LogSafeName(m + kind_.nameAt, kind_.nameBytes),
                           Le32(m + kFileSizeAt), m[kFileTypeAt]);
        }
        return Finish();
    }

    // The header goes in before the sums, so that they cover the image's own
    // bytes; the identity follows them.
    BOOL Finish() {
        std::memset(merged_.data() + kind_.identityAt, 0, kImageIdentitySize);
        if (!Put(0, merged_.data(), kHeaderBytes)) return FALSE;
        return SumAndStamp(nullptr, buf_.Variant().smdSumsWholeBuffer);
    }

    const TableKind& kind_;
    std::array<std::string, kSources> paths_;
    std::array<Header, kSources> headers_{};
    std::array<uint64_t, kSources> fileSizes_{};
    Header merged_{};
    std::vector<Piece> pieces_;
    uint64_t layoutEnd_ = 0;  // the buffer's size: where the last partition (and its map) ends
};

}  // namespace

BOOL MergeMainCacheModemSmd(MergeContext& ctx, std::string& reportedPath) {
    return TableMerge(ctx, kMainCacheModem).Run(reportedPath);
}

BOOL MergeMsm7x27aSmd(MergeContext& ctx, std::string& reportedPath) {
    return TableMerge(ctx, kMsm7x27a).Run(reportedPath);
}

}  // namespace tvbuf
