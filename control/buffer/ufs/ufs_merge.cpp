/*
 * Builds a UFS image in the buffer from a PIT, an MD5 package and TAR packages of partition
 * images. A sizing pass checks every entry, takes in the UFS header and plans the images; then the
 * buffer is resized and filled, and a placing pass writes PIT, MD5 data and images in that order,
 * adding a table entry for each PIT entry that names the file. UfsLayout computes the offsets for
 * both passes, and their results must agree. Header and table follow the images, then the sums and
 * reports. A failure while the resized buffer is being built leaves both sums at zero.
 */
#include "control/buffer/ufs/ufs_merge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/packages/md5_table.h"
#include "control/buffer/merges/merge_report.h"
#include "control/buffer/merges/merge_steps.h"
#include "control/buffer/packages/pit_table.h"
#include "control/buffer/images/sparse_image.h"
#include "control/buffer/packages/tar_package.h"
#include "control/buffer/ufs/ufs_header.h"
#include "control/buffer/ufs/ufs_partition_check.h"
#include "control/buffer/merges/binary_merge.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/base/device_view.h"

namespace tvbuf {

namespace {

constexpr uint64_t kPitAt = kUfsDataOffset;  // 0x4E800
// The PIT area before it takes 16 sectors, 0x4E800 + 0x2000 = 0x50800; the 512 bytes of the TAR
// header then put the MD5 data at 0x50A00.
constexpr uint64_t kMd5HeaderAt = 0x50800;
constexpr uint64_t kMd5DataAt = 0x50A00;
constexpr uint64_t kTableAt = kUfsHeaderOffset + kUfsHeadBytes;  // 0x3E9A8
constexpr uint64_t kUnit = 4096;                                 // placement unit
constexpr uint64_t kSector = 512;
constexpr int32_t kPitSectors = 16;
constexpr size_t kMaxSparseEntries = 16;
constexpr uint64_t kSparseLimit = uint64_t{1} << 32;
// The sizing pass starts at this total; a total beyond kSizeLimit is refused.
constexpr uint64_t kSizingStart = 329'296;
// Far enough below 2^64 that adding a sector or rounding up to a unit near the limit cannot wrap.
constexpr uint64_t kSizeLimit = uint64_t{1} << 62;
constexpr const char* kUfsHeaderName = "UFS_Header.bin";
constexpr const char* kMetaData = "meta-data/";

constexpr const char* kPitOpenFail = "*.Pit File Open Fail.";
constexpr const char* kPitRemainAll = "*.Pit File REMAIN_ALL Fail.";
constexpr const char* kNotUstar = "%s file is not a USTAR format";
constexpr const char* kMd5TooBig = "The MD5 size is bigger the PIT Partition size.";
constexpr const char* kSameName = "The name has the same partition.";
constexpr const char* kNoUfsHeader = "UFS_Header.bin was not Find.";
constexpr const char* kFileLoad = "File Load ...";
constexpr const char* kTooManySparse = "The TAR files hold more than 16 sparse images.";
constexpr const char* kTooManyPartitions = "More than 4069 UFS partitions.";
constexpr const char* kMd5TooShort = "The MD5 file is shorter than its edited MD5 table.";
constexpr const char* kNoMd5Entry = "The MD5 file holds no MD5 data.";

// 5,000 becomes 8,192 with a unit of 4,096, while 0 and 4,096 stay as they are. The sum wraps for
// values within unit - 1 of 2^64, so sizes are held below kSizeLimit first.
uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

std::string Safe(const std::string& text) { return LogSafeName(text.data(), text.size()); }

// The line goes in as an argument and not as the format, so a percent sign in a file name is
// printed as it stands.
void Log(const std::string& line) { CMemoryMapFile::WriteLog("%s", line.c_str()); }

// Where the partition images lie, and how far the bytes written reach. The
// MD5 data is padded to whole placement units of its length; the first image
// starts on the first unit boundary behind the MD5 data (inside that padding
// when the data ends short of it); each raw image takes its length padded to
// the unit; a sparse image writes its data and extent map and keeps its data
// when a partition takes it (its data lengths are whole units).
class UfsLayout {
public:
    // With 100 bytes of MD5 data the first image starts at 0x51000, inside the padding that
    // reaches to 0x51A00. With 4,096 bytes the data end at 0x51A00 and the first image starts at
    // 0x52000, which leaves a gap that PlaceMd5 has to blank.
    explicit UfsLayout(uint64_t md5Length)
        : p_(RoundUp(kMd5DataAt + md5Length, kUnit)), high_(kMd5DataAt + RoundUp(md5Length, kUnit)) {}

    uint64_t next() const { return p_; }
    void Raw(uint64_t size) {
        p_ += RoundUp(size, kUnit);
        high_ = std::max(high_, p_);
    }
    // The next image overwrites the extent map, and the data too when no partition took them. The
    // high mark still counts both, because the buffer must have room for them while they are
    // written.
    void Sparse(uint64_t dataBytes, uint64_t mapBytes, bool kept) {
        high_ = std::max(high_, p_ + dataBytes + mapBytes);
        if (kept) p_ += RoundUp(dataBytes, kUnit);
    }
    // The bytes written: the images with their end block.
    uint64_t BufferSize() const { return std::max(p_ + kSector, high_); }
    // The end of the bytes written so far, all of them from the MD5 data on.
    uint64_t Reach() const { return std::max(p_, high_); }

private:
    // Offset of the next image, a multiple of kUnit from the constructor on, since each step adds
    // whole units.
    uint64_t p_;
    // Highest end of anything written so far. It never falls, even where a later image starts
    // below it.
    uint64_t high_;
};

// A Skip entry stays in the plan only so that its header is logged in its turn; it takes no room
// in the buffer.
enum class EntryKind { Skip, Raw, Sparse };

// One TAR entry of the Binary rows as the sizing pass found it.
struct PlannedEntry {
    int row = 0;
    // This and `data` are offsets in the row's TAR file, not in the buffer. The header offset
    // serves the log alone.
    uint64_t header = 0;
    uint64_t data = 0;
    uint64_t size = 0;
    std::string name;
    EntryKind kind = EntryKind::Skip;
    uint64_t dataBytes = 0;  // sparse: expanded data length
    uint32_t mapBytes = 0;   // sparse: extent map length
};

// The first entry of the MD5 package. Its raw header is kept so that PlaceMd5 can compare it with
// the file again before it copies.
struct Md5Entry {
    TarHeaderBytes header{};
    uint64_t length = 0;
    std::string name;
};

// State of a single merge. Refuse shows a warning box and Fail sends a line; both set told_, which
// keeps Broken from adding a general message to a reason already given. Broken is the way out once
// the buffer has been resized; before that a plain false is enough. Steps that return false have
// either told the operator themselves or leave that to Broken.
class UfsMerge {
public:
    // The whole block starts as zeros. Reading a UFS_Header.bin entry replaces just the first 424
    // bytes, so table entries that no partition claims go out as zeros.
    UfsMerge(MergeContext& ctx, const binary_merge::MergeFiles& files)
        : ctx_(ctx), buf_(ctx.image.buf), files_(files), block_(std::make_unique<UfsHeader>()) {
        std::memset(block_.get(), 0, sizeof(UfsHeader));
    }

    BOOL Run();

private:
    const std::string& Path(int row) const { return files_.Paths[static_cast<size_t>(row)]; }
    // Rows count up to the first empty one: with the two rows behind the MD5 row set, the third
    // empty and the fourth set, the second is the last row and the fourth is not merged.
    int LastRow() const {
        int row = binary_merge::kMd5Row;
        while (row + 1 < binary_merge::kRows && !Path(row + 1).empty()) ++row;
        return row;
    }
    void Tell(MessageKind kind, const std::string& text) const {
        SendMessageRequest(buf_.OwnerWindow(), kind, text.c_str());
    }
    BOOL Refuse(const std::string& warning) const {
        told_ = true;
        Tell(MK_WARNING, warning);
        return FALSE;
    }
    // The operator's line of a refusal without a box of its own (the log
    // file gets its line from the caller); false.
    bool Fail(const std::string& reason) const {
        told_ = true;
        return TellMergeFailure(buf_.OwnerWindow(), reason);
    }
    // A sparse entry the merge cannot expand: both lines; false.
    bool SparseRefused(const std::string& path, const TarEntry& entry, const std::string& fault) const {
        Log("//// File Header Error!");
        return Fail(FormatText("%s: the entry \"%s\" is refused: sparse image that cannot be expanded%s%s.",
                               Safe(path).c_str(), Safe(entry.name).c_str(), fault.empty() ? "" : ": ",
                               fault.c_str()));
    }
    // A failure once the buffer was re-sized: no sums are left behind, so
    // that nothing takes the buffer for a finished image, and no map report.
    // Unless stopped, what was not placed reads blank, as the fill left it;
    // the operator is told, unless told already.
    BOOL Broken() {
        if (!Stopped() && !told_) Fail(kImageNotBuilt);
        if (!Stopped() && unplaced_ < placedEnd_) Blank(unplaced_, placedEnd_);
        buf_.SetBufferChecksum(0);
        buf_.SetBufferCRC(0);
        map_.reset();
        return FALSE;
    }
    bool Stopped() const { return !Running(ctx_.image.run); }
    BOOL Stop() {
        LogMergeStopped();
        return Broken();
    }

    bool ReadPit();
    bool WalkError(int row, const TarWalk& walk, TarWalkStatus status, const TarEntry& entry) const;
    bool SizePackages();
    bool Size(const std::string& path, const TarEntry& entry);
    bool ReadUfsHeaderEntry(const TarEntry& entry, const std::string& path);
    bool PlanEntry(int row, const TarEntry& entry);
    void LogProvisioning() const;
    void OpenMemoryMap();
    bool MapLine(const std::string& line);
    bool Fits(uint64_t offset, uint64_t length) const { return FitsBuffer(buf_, offset, length); }
    // The range is checked first, so a write that would pass the buffer's end fails before any
    // byte changes.
    bool Write(uint64_t offset, const void* data, uint64_t length) {
        return Fits(offset, length) && buf_.WriteData(offset, data, length);
    }
    // An empty or reversed range counts as done. PlaceMd5 relies on this when the first image
    // starts inside the MD5 padding and there is no gap to blank.
    bool Blank(uint64_t from, uint64_t to) {
        return from >= to || (Fits(from, to - from) && buf_.FillData(from, to - from, blank_));
    }
    bool CopyRange(const std::string& path, uint64_t fileOffset, uint64_t at, uint64_t length);
    bool AddPartition(size_t pitIndex, const char* heading, const std::string& logName, const std::string& reportName,
                      uint64_t at, uint64_t startSector, uint64_t bytes);
    bool PlaceMd5();
    bool PlaceSparse(const PlannedEntry& e, uint32_t sparseIndex);
    bool PlaceRaw(const PlannedEntry& e);
    bool WriteHeaderBlock();

    MergeContext& ctx_;
    CMemoryMapFile& buf_;
    const binary_merge::MergeFiles& files_;
    PitTable pit_;
    std::unique_ptr<UfsHeader> block_;  // the header copy and the table built here
    uint64_t sized_ = kSizingStart;     // the sizing pass's total
    // Names of the regular entries seen so far in all packages, the MD5 package included, for the
    // duplicate check.
    std::vector<std::string> names_;
    std::optional<Md5Entry> md5_;
    std::vector<PlannedEntry> planned_;
    size_t images_ = 0;  // entries of the Binary rows that are placed
    size_t sparse_ = 0;
    uint8_t blank_ = 0;
    std::optional<UfsLayout> place_;  // where the next image goes
    // The placing writes every byte of [kPitAt, placedEnd_), which the fill
    // leaves out; those from unplaced_ on are not written yet (but for what
    // a piece that failed wrote before it failed).
    uint64_t placedEnd_ = 0;
    uint64_t unplaced_ = 0;
    // Next free slot of the table while placing, and at the end the count written to the header.
    int32_t partitions_ = 0;
    mutable bool told_ = false;  // the operator was told why the merge ends
    // Null when the report could not be opened or written; the merge goes on without it.
    std::unique_ptr<SafeOutputFile> map_;
    std::string mapPath_;
};

bool UfsMerge::ReadPit() {
    PitFileFacts facts;
    const PitStatus status = ReadMergePit(Path(binary_merge::kPitRow), kPitUfsReadSize, pit_, &facts);
    if (status != PitStatus::kOk) {
        Log(FormatText("// PIT File : %s", PitStatusText(status)));
        // The operator's line names the fault; the warning follows.
        TellMergeFailure(buf_.OwnerWindow(), PitFaultText(status, Path(binary_merge::kPitRow), facts));
        Refuse(kPitOpenFail);
        return false;
    }
    bool remainAll = false;
    for (const std::string& line : PitDumpLines(pit_, Path(binary_merge::kPitRow), &remainAll)) Log(line);
    // Tested after the dump is logged, so the log shows the entries of a PIT that is refused here.
    if (remainAll) {
        Refuse(kPitRemainAll);
        return false;
    }
    return true;
}

// A walk that stopped on a broken header: the ustar warning when the block
// lacks the magic, else a log line naming the fault.
bool UfsMerge::WalkError(int row, const TarWalk& walk, TarWalkStatus status, const TarEntry& entry) const {
    const std::string& path = Path(row);
    // The block the walk stopped at is read again to look at its magic. A header cut off by the
    // end of the file counts as not read and gets the line naming the walk's fault.
    TarHeaderBytes header{};
    const bool read =
        walk.offset() + kTarBlock <= walk.fileSize() && ReadFileRange(path, walk.offset(), header.data(), kTarBlock);
    if (status != TarWalkStatus::kOpenFailed && read && !HasUstarMagic(header.data())) {
        Refuse(FormatText(kNotUstar, Safe(path).c_str()));
    } else {
        Log(FormatText("// %s : %s at 0x%" PRIX64, Safe(path).c_str(), TarWalkStatusText(status), walk.offset()));
        Fail(TarWalkFaultText(path, walk, status, entry));
    }
    return false;
}

// Takes entries of 424 to 386,208 bytes but reads the first 424 alone: a partition table in the
// file is ignored, because the merge builds its own.
bool UfsMerge::ReadUfsHeaderEntry(const TarEntry& entry, const std::string& path) {
    // The first 424 bytes are the header; the editor's header file (the
    // whole block and the partition names) is the longest entry taken.
    if (entry.size < kUfsHeadBytes || entry.size > kUfsHeaderFileSize ||
        !ReadFileRange(path, entry.dataOffset, block_.get(), kUfsHeadBytes)) {
        // A failed read may have filled part of the head, so it goes back to zeros.
        std::memset(block_.get(), 0, kUfsHeadBytes);
        Refuse(kNoUfsHeader);
        return false;
    }
    LogProvisioning();
    return true;
}

void UfsMerge::LogProvisioning() const {
    const UfsHeader& h = *block_;
    Log("########  Provision Descriptor ############\n");
    Log(FormatText("bLength = 0x%X\n", h.bLength));
    Log(FormatText("bDescriptorType = 0x%X\n", h.bDescriptorType));
    Log(FormatText("bBootEnable = 0x%x\n", h.bBootEnable));
    Log(FormatText("bDescrAccessEn = 0x%x\n", h.bDescrAccessEn));
    Log(FormatText("bInitPowerMode = 0x%X\n", h.bInitPowerMode));
    Log(FormatText("bHighPriorityLUN = 0x%X\n", h.bHighPriorityLUN));
    Log(FormatText("bSecureRemovalType = 0x%X\n", h.bSecureRemovalType));
    Log(FormatText("bInitActiveICCLevel = 0x%X\n", h.bInitActiveICCLevel));
    Log(FormatText("wPeriodicRTCUpdate = 0x%X\n", h.wPeriodicRTCUpdate));
    for (size_t u = 0; u < kUfsLogicalUnits; ++u) {
        const UfsUnitDescriptor& d = h.Units[u];
        Log(FormatText("########  Provision Parameter %d  ############\n", static_cast<int>(u)));
        Log(FormatText("bLUEnable = 0x%X\n", d.bLUEnable));
        Log(FormatText("bBootLunID = 0x%X\n", d.bBootLunID));
        Log(FormatText("bLUWriteProtect = 0x%X\n", d.bLUWriteProtect));
        Log(FormatText("bMemoryType = 0x%X\n", d.bMemoryType));
        // Printed as a signed number: a count of 0xFFFFFFFF shows as -1.
        Log(FormatText("dNumAllocUnits = %d\n", static_cast<int32_t>(d.dNumAllocUnits)));
        Log(FormatText("bDataReliability = 0x%X\n", d.bDataReliability));
        Log(FormatText("bLogicalBlockSize = 0x%X\n", d.bLogicalBlockSize));
        Log(FormatText("bProvisioningType = 0x%X\n", d.bProvisioningType));
        Log(FormatText("wContextCapabilities = 0x%X\n", d.wContextCapabilities));
    }
}

// "MD5", "md5.img" and "Md5x" all match. The casts matter because toupper is undefined for
// negative values, which a plain char can hold.
bool StartsWithMd5(const std::string& name) {
    if (name.size() < 3) return false;
    return std::toupper(static_cast<unsigned char>(name[0])) == 'M' &&
           std::toupper(static_cast<unsigned char>(name[1])) == 'D' && name[2] == '5';
}

// The sizing pass over the MD5 package and the Binary rows: checks every
// header, reads the UFS header, and plans where each image goes.
bool UfsMerge::SizePackages() {
    // The MD5 row is walked first, then the Binary rows in rising order. The placing loop depends
    // on planned_ being sorted by row in this way.
    const int last = LastRow();
    for (int row = binary_merge::kMd5Row; row <= last; ++row) {
        const std::string& path = Path(row);
        TarWalk walk(path);
        TarEntry entry;
        bool first = true;
        for (;;) {
            const TarWalkStatus status = walk.Next(entry);
            if (status == TarWalkStatus::kEnd) break;
            if (status != TarWalkStatus::kEntry) return WalkError(row, walk, status, entry);
            if (!entry.ustar) {
                Refuse(FormatText(kNotUstar, Safe(path).c_str()));
                return false;
            }
            // Comes before the entry's name and size are used for anything but messages, so a
            // refused entry adds nothing to the sizes or the plan.
            if (const std::string refusal = TarEntryRefusal(entry); !refusal.empty()) {
                Log(FormatText("// %s : %s : %s", Safe(path).c_str(), Safe(entry.name).c_str(), refusal.c_str()));
                return Fail(TarEntryRefusedText(path, entry, refusal));
            }
            // True for the package's very first entry, of whatever type. A package that opens with
            // a directory is therefore refused below instead of being searched for a later file.
            const bool md5Entry = row == binary_merge::kMd5Row && first;
            first = false;
            // Directories, links and extended headers carry no partition.
            if (!entry.regular) {
                // The header of an entry that is not placed still counts, so the total can be
                // larger than the layout needs.
                if (!Size(path, entry)) return false;
                if (md5Entry) {
                    Refuse(kNoMd5Entry);
                    return false;
                }
                if (row != binary_merge::kMd5Row)
                    planned_.push_back(
                        {row, entry.headerOffset, entry.dataOffset, 0, entry.name, EntryKind::Skip, 0, 0});
                continue;
            }
            if (row == binary_merge::kMd5Row) {
                // Holds for every regular entry of the MD5 package, also those not placed later:
                // none may be larger than any PIT entry whose name starts with MD5.
                for (const PitEntry& e : pit_.entries)
                    if (StartsWithMd5(e.Name()) && entry.size > e.Bytes()) {
                        Refuse(kMd5TooBig);
                        return false;
                    }
            }
            // The comparison is exact, letter case included, and spans all packages. PIT entries
            // find their image by file name, so two entries of one name would both claim the same
            // partitions.
            if (std::find(names_.begin(), names_.end(), entry.name) != names_.end()) {
                Refuse(kSameName);
                return false;
            }
            names_.push_back(entry.name);
            if (!Size(path, entry)) return false;
            // The header entry may come from any package. In the MD5 package it must not be the
            // first entry, whose place belongs to the MD5 data.
            if (entry.name == kUfsHeaderName) {
                if (!ReadUfsHeaderEntry(entry, path)) return false;
                if (md5Entry) {
                    Refuse(kNoMd5Entry);
                    return false;
                }
                if (row != binary_merge::kMd5Row)
                    planned_.push_back(
                        {row, entry.headerOffset, entry.dataOffset, entry.size, entry.name, EntryKind::Skip, 0, 0});
                continue;
            }
            if (md5Entry) {
                if (entry.size == 0) {
                    Refuse(kNoMd5Entry);
                    return false;
                }
                md5_ = Md5Entry{entry.header, entry.size, entry.name};
                continue;
            }
            // Further entries of the MD5 package are not placed.
            if (row == binary_merge::kMd5Row) continue;
            if (!PlanEntry(row, entry)) return false;
        }
    }
    // Reached without MD5 data only when the package has no entries: a first entry that cannot
    // serve was refused inside the loop.
    if (!md5_) {
        Refuse(kNoMd5Entry);
        return false;
    }
    // Tested after the walk, so a fault in a package's content is reported ahead of its name.
    if (!IsTarPackageName(Path(binary_merge::kMd5Row))) {
        Log("// " + Safe(Path(binary_merge::kMd5Row)) + " is not named as a TAR package.");
        return Fail(Safe(Path(binary_merge::kMd5Row)) +
                    " is not named as a TAR package: the MD5 file's name must end in tar or TAR.");
    }
    // PlaceMd5 writes the edited table over the first kMd5TableSize bytes and copies length -
    // kMd5TableSize bytes behind it. With a shorter file that unsigned difference would wrap to a
    // huge length.
    if (!IsAllZero(files_.Md5Table) && md5_->length < kMd5TableSize) {
        Refuse(kMd5TooShort);
        return false;
    }
    // Directories, empty files, raw meta data and the UFS header do not count, so packages holding
    // nothing else are refused.
    if (images_ == 0) {
        Refuse(kNoPartitionImage);
        return false;
    }
    // The copies refuse a file that reads as hex text.
    for (int row = binary_merge::kMd5Row; row <= last; ++row) {
        // Concerns the MD5 row and rows with a raw image, the ones CopyRange reads. Testing here
        // refuses such a file while the buffer is still untouched.
        const bool copies =
            row == binary_merge::kMd5Row || std::any_of(planned_.begin(), planned_.end(), [row](const PlannedEntry& e) {
                return e.row == row && e.kind == EntryKind::Raw;
            });
        if (copies && !FileLooksBinary(Path(row))) {
            Log("// " + Safe(Path(row)) + " : not a binary file");
            return Fail(Safe(Path(row)) + " reads as hexadecimal text, not as a TAR file.");
        }
    }
    return true;
}

// The sizing pass's room for one entry: its header, then 424 bytes for the
// UFS header entry, or the entry's data (a sparse image's data and extent
// map) with the total rounded up to the placement unit.
bool UfsMerge::Size(const std::string& path, const TarEntry& entry) {
    // From a total of 329,296, a raw entry of 5,000 bytes gives 329,296 + 512 + 5,000 = 334,808,
    // rounded up to 335,872. The UFS header entry gives 329,296 + 512 + 424 = 330,232 and is not
    // rounded.
    uint64_t bytes = kUfsHeadBytes;
    if (entry.name != kUfsHeaderName) {
        bytes = entry.size;
        uint32_t mapBytes = 0;
        // An entry shorter than a sparse header cannot be a sparse image, and looking for one
        // would read past its data.
        const uint64_t data =
            entry.size >= SparseHeader::kSize ? GetSparseLayoutSizeAny(path, entry.dataOffset, mapBytes) : 0;
        // Raw entries come back as the error value or 0 and keep their own size.
        if (data != kSparseSizeError && data > 0) bytes = data + mapBytes;
    }
    // The first test keeps the subtraction in the second from going below zero, and neither adds
    // first, so huge sizes from a TAR header cannot wrap past the limit.
    if (bytes > kSizeLimit - kSector || sized_ > kSizeLimit - kSector - bytes) {
        const std::string line =
            FormatText("%s : the image would take more than 0x%" PRIX64 " bytes.", Safe(entry.name).c_str(), kSizeLimit);
        Log("// " + line);
        return Fail(line);
    }
    sized_ += kSector + bytes;
    if (entry.name != kUfsHeaderName) sized_ = RoundUp(sized_, kUnit);
    return true;
}

bool UfsMerge::PlanEntry(int row, const TarEntry& entry) {
    // Starts as Skip; the kind changes only after all checks for that kind have passed.
    PlannedEntry e{row, entry.headerOffset, entry.dataOffset, entry.size, entry.name, EntryKind::Skip, 0, 0};
    const std::string& path = Path(row);
    // Sparse entries are expanded before raw meta data is passed over.
    // An entry led by the sparse magic is an image the expansion takes whole
    // within the entry, or the merge is refused: its bytes as they stand are
    // no partition.
    if (entry.size >= SparseHeader::kSize && StartsAsSparseImage(path, entry.dataOffset)) {
        const std::string fault =
            SparseImageFault(path, entry.dataOffset, entry.dataOffset + entry.size, SparseForm::Either);
        if (!fault.empty()) return SparseRefused(path, entry, fault);
    }
    const uint64_t data = entry.size > 0 ? GetSparseDataSizeAny(path, entry.dataOffset) : 0;
    const bool sparse = data != kSparseSizeError && data > 0;
    const bool meta = entry.name.compare(0, std::strlen(kMetaData), kMetaData) == 0;
    // The meta-data/ folder is passed over for raw files only: a raw "meta-data/a.bin" is skipped,
    // a sparse image in the same folder is placed.
    const bool skipped = entry.size == 0 || (meta && !sparse);
    if (!skipped) {
        if (sparse) {
            uint8_t head[SparseHeader::kSize];
            SparseHeader sh;
            uint32_t mapBytes = 0;
            const uint64_t layout = GetSparseLayoutSizeAny(path, entry.dataOffset, mapBytes);
            // The layout counts on sparse data being whole 4,096-byte units. The block size test
            // and the match of both computed lengths enforce that before any offset is planned.
            if (!ReadFileRange(path, entry.dataOffset, head, sizeof head) || !sh.Parse(head, sizeof head) ||
                sh.majorVersion != 1 || sh.blockSize != kUnit || layout != data)
                return SparseRefused(path, entry,
                                     SparseImageFault(path, entry.dataOffset, entry.dataOffset + entry.size,
                                                      SparseForm::Either));
            // The extent map keeps starts and lengths as 32-bit numbers, and a single run of 4 GiB
            // would not fit.
            if (data >= kSparseLimit) {
                Log(FormatText("// %s : the expanded data take 4 GiB or more.", Safe(entry.name).c_str()));
                return Fail(FormatText("%s: the entry \"%s\" is refused: its expanded data take %llu bytes, 4 GiB or "
                                       "more.",
                                       Safe(path).c_str(), Safe(entry.name).c_str(),
                                       static_cast<unsigned long long>(data)));
            }
            // Counted before the comparison, so 16 images pass and the 17th is refused.
            if (++sparse_ > kMaxSparseEntries) {
                Refuse(kTooManySparse);
                return false;
            }
            e.kind = EntryKind::Sparse;
            e.dataBytes = data;
            e.mapBytes = mapBytes;
        } else {
            e.kind = EntryKind::Raw;
        }
        ++images_;
    }
    // Skipped entries are recorded too, which keeps the log of the placing pass in the order of
    // the file.
    planned_.push_back(e);
    return true;
}

// A report that cannot be created costs a log line and not the merge: map_ goes back to null and
// MapLine then does nothing.
void UfsMerge::OpenMemoryMap() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H_%M_%S", &local);
    const std::string folder = MergeReportFolder(Path(binary_merge::kPitRow));
    const std::string name = std::string("MemoryMap_") + stamp + ".txt";
    // Without a folder the bare name is used, which lands in the current directory.
    mapPath_ = folder.empty() ? name : folder + "/" + name;
    map_ = std::make_unique<SafeOutputFile>(mapPath_);
    if (!map_->ok() ||
        !MapLine("Partition Name \t\t Part No \t File Offset \t\t LUN \t Start Offset \t\t Size \t\t \r\n")) {
        map_.reset();
        Log("// Create " + Safe(mapPath_) + " fail.");
    }
}

// A report line, "\r\n" written as CR CR LF.
bool UfsMerge::MapLine(const std::string& line) {
    // No report counts as success, so callers need not ask whether one is open.
    if (!map_) return true;
    std::string text;
    for (char c : line) {
        if (c == '\n') text += '\r';
        text += c;
    }
    if (map_->Write(text.data(), text.size())) return true;
    // A failed write drops the whole report, since without Commit a report with lines missing is
    // not put in place.
    map_.reset();
    Log("// Create " + Safe(mapPath_) + " fail.");
    return false;
}

bool UfsMerge::CopyRange(const std::string& path, uint64_t fileOffset, uint64_t at, uint64_t length) {
    // Happens when the MD5 data are exactly as long as the edited table and nothing is left to
    // copy behind it.
    if (length == 0) return true;
    struct stat st {};
    // The file is measured again, as it may have shrunk since the sizing pass. The offset is
    // compared before it is subtracted, because the difference is unsigned.
    if (!Fits(at, length) || stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < fileOffset ||
        static_cast<uint64_t>(st.st_size) - fileOffset < length)
        return false;
    return CopyRangeQuietly(buf_, path, fileOffset, at, length) != 0;
}

// Claims the next table slot for one piece of data at buffer offset `at`. It is called once per
// matching PIT entry, and for sparse images once per run too, so one file can take several slots.
// `heading` is a format with one %d for the PIT index, and `logName` must already be fit for the
// log.
bool UfsMerge::AddPartition(size_t pitIndex, const char* heading, const std::string& logName,
                            const std::string& reportName, uint64_t at, uint64_t startSector, uint64_t bytes) {
    const PitEntry& e = pit_.entries[pitIndex];
    Log(FormatText(heading, static_cast<int>(pitIndex)));
    // The table counts whole units: 5,000 bytes round up to 8,192 and give 16 sectors.
    const uint64_t sectors = RoundUp(bytes, kUnit) / kSector;
    // Comes before the slot is taken; the entry past the last one would lie outside the table.
    if (partitions_ >= static_cast<int32_t>(kUfsMaxPartitions)) {
        Refuse(kTooManyPartitions);
        return false;
    }
    // The table's fields are signed 32-bit numbers. For the buffer offset that means just under 1
    // TiB, 2^31 sectors of 512 bytes.
    if (at / kSector > INT32_MAX || startSector > INT32_MAX || sectors > INT32_MAX) {
        Log(FormatText("// %s : the partition does not fit the UFS partition table.", logName.c_str()));
        const char* field = startSector > INT32_MAX ? "its start sector"
                            : sectors > INT32_MAX   ? "its length in sectors"
                                                    : "its sector in the buffer";
        // Tests in the same order as the text above, so the number shown belongs to the field
        // named when more than one is too large.
        const uint64_t value = startSector > INT32_MAX ? startSector : sectors > INT32_MAX ? sectors : at / kSector;
        return Fail(FormatText("PIT entry %zu (\"%s\") does not fit the UFS partition table: %s, %llu, passes the "
                               "table's limit of %d.",
                               pitIndex, logName.c_str(), field, static_cast<unsigned long long>(value), INT32_MAX));
    }
    const int32_t k = partitions_++;
    UfsPartitionEntry& p = block_->Entries[k];
    p.DataOffset = static_cast<int32_t>(at / kSector);
    p.LUN = e.I2;
    p.Start = static_cast<int32_t>(startSector);
    p.Size = static_cast<int32_t>(sectors);
    Log(FormatText("%d st PartitionName = %s", k, logName.c_str()));
    Log(FormatText("%d st PartitionStartOffset = 0x%x", k, static_cast<uint32_t>(p.Start)));
    Log(FormatText("%d st PartitionSize = 0x%x", k, static_cast<uint32_t>(p.Size)));
    Log(FormatText("%d st PartitionBufferOffset = 0x%x", k, static_cast<uint32_t>(p.DataOffset)));
    Log(FormatText("%d st LU = 0x%x\n", k, static_cast<uint32_t>(p.LUN)));
    // The result is ignored on purpose of the flow here: a lost report line does not undo the
    // partition.
    MapLine(FormatText("%s \t\t %d \t\t 0x%08X \t\t %d \t 0x%08X \t\t 0x%08X \t \r\n", reportName.c_str(), k,
                   static_cast<uint32_t>(p.DataOffset), p.LUN, static_cast<uint32_t>(p.Start),
                   static_cast<uint32_t>(p.Size)));
    return true;
}

bool UfsMerge::PlaceMd5() {
    const std::string& path = Path(binary_merge::kMd5Row);
    const uint64_t len = md5_->length;
    TarHeaderBytes header{};
    // The data are read from offset 512 below, which is right only when the entry's header is the
    // first block of the file. The comparison also catches a file that changed since the sizing
    // pass.
    if (!ReadFileRange(path, 0, header.data(), kTarBlock) || header != md5_->header) return false;
    Log(FormatText("// Buffer[MD5 TAR Header] : 0x%" PRIX64, kMd5HeaderAt));
    if (!Write(kMd5HeaderAt, header.data(), kTarBlock)) return false;
    Log(FormatText("// File[NONE Data] : 0x%" PRIX64, uint64_t{kTarBlock}));
    Log(FormatText("// Buffer[NONE Data] : 0x%" PRIX64, kMd5DataAt));
    // An all-zero table means none was edited, and the file's data are copied unchanged. Otherwise
    // the edited table takes the place of the first kMd5TableSize bytes and the rest comes from
    // the file.
    if (IsAllZero(files_.Md5Table)) {
        if (!CopyRange(path, kTarBlock, kMd5DataAt, len)) return false;
        Log(FormatText("// File[MD5 Data] : 0x%" PRIX64, uint64_t{kTarBlock}));
    } else {
        if (!Write(kMd5DataAt, files_.Md5Table.data(), kMd5TableSize) ||
            !CopyRange(path, kTarBlock + kMd5TableSize, kMd5DataAt + kMd5TableSize, len - kMd5TableSize))
            return false;
        Log(FormatText("// File[MD5 Data] : 0x%" PRIX64, uint64_t{kTarBlock + kMd5TableSize}));
    }
    Log(FormatText("// Buffer[MD5 Data] : 0x%" PRIX64, kMd5DataAt));
    // The padding runs to the next whole unit of the length, not of the buffer offset: 5,000 bytes
    // are padded by 3,192.
    if (len % kUnit != 0) {
        Log(FormatText("// Buffer[PAD] : 0x%" PRIX64, kMd5DataAt + len));
        if (!Blank(kMd5DataAt + len, kMd5DataAt + RoundUp(len, kUnit))) return false;
    }
    const std::string logName = LogSafeName(md5_->header.data(), kTarNameSize);
    // No match is no failure: the MD5 data then lie in the buffer without a table entry.
    for (size_t i = 0; i < pit_.entries.size(); ++i)
        if (pit_.entries[i].FileName() == md5_->name &&
            !AddPartition(i, "\n ######## MD5 -  Input UFS Partition %d  ############", logName, logName, kMd5DataAt,
                          pit_.entries[i].StartSector(), len))
            return false;
    // PlaceSparse and PlaceRaw take their offset from this object, so the MD5 data must be placed
    // before any image.
    place_.emplace(len);
    // Covers the gap up to the first image, which the big fill left out: for 4,096 bytes of MD5
    // data it is 0x51A00 to 0x52000.
    return Blank(kMd5DataAt + RoundUp(len, kUnit), place_->next());
}

// Expands the image at the next free offset, then reads the extent map back from the buffer and
// gives every run of data its own table entry. The map is needed only until this returns, after
// which the next image may overwrite it.
bool UfsMerge::PlaceSparse(const PlannedEntry& e, uint32_t sparseIndex) {
    const std::string& path = Path(e.row);
    const uint64_t at = place_->next();
    if (!Fits(at, e.dataBytes + e.mapBytes)) return false;
    ExtPartEntry part = MakeExtPartEntry(sparseIndex);
    // The length is passed as 32 bits, so a longer entry is capped instead of losing its high
    // bits.
    const BOOL loaded = LoadSparseFile(buf_, path, e.data, static_cast<uint32_t>(std::min<uint64_t>(e.size, UINT32_MAX)),
                                       at, part, ctx_.image.run);
    // The data are written in order, the extent map behind them last.
    unplaced_ = std::max(unplaced_, at + part.DataBytes + (loaded ? part.MapBytes : 0));
    // Tested after unplaced_ has moved on, so Broken blanks what lies behind the loaded data and
    // leaves the data themselves.
    if (!loaded) return false;
    // The offsets of all later images rest on the planned lengths, so a loader that wrote any
    // other amount ends the merge.
    if (part.DataBytes != e.dataBytes || part.MapBytes != e.mapBytes) return false;
    Log(FormatText("// File[EXT4 Data] : 0x%" PRIX64, e.data));
    Log(FormatText("// Buffer[EXT4 Data] : 0x%" PRIX64, at));

    // The extent map behind the data: where each run of data lies.
    uint8_t count[4];
    if (!buf_.ReadData(at + e.dataBytes, count, sizeof count)) return false;
    const uint32_t n = static_cast<uint32_t>(count[0]) | static_cast<uint32_t>(count[1]) << 8 |
                       static_cast<uint32_t>(count[2]) << 16 | static_cast<uint32_t>(count[3]) << 24;
    // A count of 3 needs 4 + 3 * 8 = 28 bytes of map. The sum is 64 bits wide, so no count can
    // wrap it, and the test stands before the count sizes the vectors.
    if (n == 0 || 4 + uint64_t{n} * 8 > e.mapBytes) return false;
    std::vector<uint8_t> records(uint64_t{n} * 8);
    if (!buf_.ReadData(at + e.dataBytes + 4, records.data(), records.size())) return false;
    std::vector<SparseExtent> runs(n);
    uint64_t total = 0;
    for (uint32_t j = 0; j < n; ++j) {
        std::memcpy(&runs[j].start, &records[8 * j], 4);
        std::memcpy(&runs[j].length, &records[8 * j + 4], 4);
        total += runs[j].length;
    }
    // The runs must account for every data byte, because the loop below finds each run by adding
    // up the lengths before it.
    if (total != e.dataBytes) return false;

    const std::string logName = LogSafeName(e.name.data(), e.name.size());
    bool kept = false;
    for (size_t i = 0; i < pit_.entries.size(); ++i) {
        if (pit_.entries[i].FileName() != e.name) continue;
        kept = true;
        // In the buffer the runs lie end to end, while their starts may leave gaps on the device.
        // With the data at 0x52000 and a first run of 8,192 bytes, the second run is found at
        // 0x54000. Each PIT entry begins again at the first run.
        uint64_t q = at;
        for (const SparseExtent& run : runs) {
            if (!AddPartition(i, "\n ######## EXT4 -  Input UFS Partition %d  ############", logName, logName, q,
                              pit_.entries[i].StartSector() + run.start, run.length))
                return false;
            q += run.length;
        }
    }
    // Takes the same three values as the call in Run, which keeps both layouts in step.
    place_->Sparse(e.dataBytes, e.mapBytes, kept);
    Log(FormatText("// File[PAD] : 0x%" PRIX64, e.data + e.size));
    Log(FormatText("// Buffer[PAD] : 0x%" PRIX64, place_->next()));
    return true;
}

bool UfsMerge::PlaceRaw(const PlannedEntry& e) {
    const uint64_t at = place_->next();
    Log(FormatText("// File[NONE Data] : 0x%" PRIX64, e.data));
    Log(FormatText("// Buffer[NONE Data] : 0x%" PRIX64, at));
    if (!CopyRange(Path(e.row), e.data, at, e.size)) return false;
    // Moved on as soon as the data are in, so that a later failure blanks the space behind them
    // and not the image.
    unplaced_ = std::max(unplaced_, at + e.size);
    const uint64_t padded = RoundUp(e.size, kUnit);
    // The padding up to the next unit must be written here, since the big fill left this range
    // out: behind 5,000 bytes it is 3,192 blank bytes.
    if (e.size != padded) {
        Log(FormatText("// Buffer[PAD] : 0x%" PRIX64, at + e.size));
        if (!Blank(at + e.size, at + padded)) return false;
    }
    const std::string logName = LogSafeName(e.name.data(), e.name.size());
    // Each PIT entry with this file name gets its own slot, all pointing at the one copy in the
    // buffer. An image without a match still keeps its room.
    for (size_t i = 0; i < pit_.entries.size(); ++i)
        if (pit_.entries[i].FileName() == e.name &&
            !AddPartition(i, "\n ######## TAR -  Input UFS Partition %d  ############", logName, logName, at,
                          pit_.entries[i].StartSector(), e.size))
            return false;
    place_->Raw(e.size);
    return true;
}

// Writes head and table, 424 + 65,104 = 65,528 bytes; the block's last 8 bytes keep the fill. Size
// and Partitions replace whatever the header file held, while the other head fields go out as
// read.
bool UfsMerge::WriteHeaderBlock() {
    UfsHeader& h = *block_;
    h.Size = kUfsSizeField;
    // AddPartition stops at 4,069 entries, so the count fits 16 bits.
    h.Partitions = static_cast<uint16_t>(partitions_);
    if (!Write(kUfsHeaderOffset, block_.get(), kUfsHeadBytes) || !Write(kTableAt, h.Entries, kUfsTableBytes))
        return false;
    Log("\n ########  Input UFS Partition  ############");
    Log("\nUFS Head Info - Signature : " + LogSafeName(h.Signature, sizeof h.Signature));
    Log("\nUFS Head Info - Version : " + LogSafeName(h.Version, sizeof h.Version));
    Log(FormatText("\nUFS Head Info - HeaderSize : %04X", h.Size));
    Log(FormatText("\nUFS Head Info - UFSProvision : %d", h.Provisioning));
    Log("\nUFS Head Info - UFS_VendorID : " + LogSafeName(h.ManufacturerName, sizeof h.ManufacturerName));
    Log("\nUFS Head Info - UFS_ProductID : " + LogSafeName(h.ProductName, sizeof h.ProductName));
    Log(FormatText("\nUFS Head Info - ParitionNumber : %04X", h.Partitions));
    return true;
}

BOOL UfsMerge::Run() {
    ImageCommandContext& image = ctx_.image;
    const DeviceView* record = buf_.DeviceRecord(image.device);
    if (!record) return FALSE;
    // The PIT comes first because the sizing pass checks MD5 sizes against its entries. Neither
    // step writes to the buffer, so a plain FALSE is enough here.
    if (!ReadPit() || !SizePackages()) return FALSE;

    // The sizing pass's length, or the bytes the layout writes where that
    // falls short.
    UfsLayout layout(md5_->length);
    // A dry run of the placing in the same order and with the same lengths. It gives the end of
    // the written range before the buffer is resized.
    for (const PlannedEntry& e : planned_) {
        if (e.kind == EntryKind::Raw) layout.Raw(e.size);
        if (e.kind != EntryKind::Sparse) continue;
        bool kept = false;
        // Has to ask the same question as PlaceSparse, whether a PIT entry names this file; a
        // different answer would shift every later image.
        for (const PitEntry& pe : pit_.entries) kept = kept || pe.FileName() == e.name;
        layout.Sparse(e.dataBytes, e.mapBytes, kept);
    }
    const uint64_t total = std::max(sized_ + kSector, layout.BufferSize());

    OpenMemoryMap();
    CommonTarBlock& common = TheCommonTarBlock();
    common.Clear();
    std::memcpy(common.tag, CommonTarBlock::kTag, std::strlen(CommonTarBlock::kTag) + 1);
    const std::string_view deviceName = record->NameView();
    // Copies at most one byte less than the field holds, so its last byte stays as Clear left it.
    std::memcpy(common.names[0], deviceName.data(), std::min(deviceName.size(), sizeof common.names[0] - 1));
    if (!ResizeImageBuffer(image, total, ResizeEnds::OptionAndRecord)) {
        map_.reset();
        return FALSE;
    }

    // Fill. The bytes the placing writes are left out, so that each byte is
    // written once; the image is the same as after a fill of the whole buffer.
    blank_ = static_cast<uint8_t>(block_->BlankData & 0xFF);
    SendCommandStarted(buf_.OwnerWindow(), CC_CLEAR_BUFFER);
    Log("######## BlankValue ############\n");
    Log(FormatText("UFS_BlankValue = 0x%02x\n", block_->BlankData));
    // Both bounds are set before the fill starts, because Broken reads them if the fill fails.
    placedEnd_ = layout.BufferSize();
    unplaced_ = kPitAt;
    const int32_t filled = FillBufferAround(buf_, blank_, kPitAt, placedEnd_, nullptr, image.run);
    // A stop is looked for ahead of the result, so a fill cut short by the operator ends as
    // stopped and not as a failed image.
    if (Stopped()) return Stop();
    if (!filled) {
        // A write that failed was told by the fill itself, which blanked the
        // range it left out where that lay below the failure.
        if (FillWriteFailed(buf_, filled, image.run)) {
            told_ = true;
            // Leaves Broken an empty range, so it does not blank a second time.
            unplaced_ = placedEnd_;
        }
        return Broken();
    }
    Tell(MK_LOG, kFileLoad);

    // The PIT: its first 8,192 bytes, zeros behind a shorter file.
    std::vector<uint8_t> pitBytes(kPitAreaSize, 0);
    if (!ReadFileRange(Path(binary_merge::kPitRow), 0, pitBytes.data(), pitBytes.size()) ||
        !Write(kPitAt, pitBytes.data(), pitBytes.size()))
        return Broken();
    unplaced_ = kMd5HeaderAt;
    Log("// File[PIT Data] : 0x0");
    Log(FormatText("// Buffer[PIT Data] : 0x%" PRIX64, kPitAt));
    // The PIT's own partition is found by its partition name, not its file name, and takes 16
    // sectors whatever the file's length.
    for (size_t i = 0; i < pit_.entries.size(); ++i)
        if (pit_.entries[i].Name() == "PIT" &&
            !AddPartition(i, "\n ######## Pit -  Input UFS Partition %d  ############", "pit File", "Pit File", kPitAt,
                          pit_.entries[i].StartSector(), kPitSectors * kSector))
            return Broken();

    if (!PlaceMd5()) return Broken();
    // Reach includes the MD5 padding, which can extend past the start of the first image.
    unplaced_ = place_->Reach();

    Progress progress(buf_.OwnerWindow(), CC_FILE_OPEN);
    // Counts images alone, so skipped entries do not move the bar.
    progress.Range(images_);
    uint64_t placed = 0;
    uint32_t sparseIndex = 0;
    size_t next = 0;
    for (int row = binary_merge::kFirstBinaryRow; row <= LastRow(); ++row) {
        Log(FormatText("\nFILE %d : ", row) + Safe(Path(row)));
        // One index runs through the whole plan, which works because the sizing pass added the
        // entries row by row.
        for (; next < planned_.size() && planned_[next].row == row; ++next) {
            const PlannedEntry& e = planned_[next];
            Log(FormatText("\n// File[TAR Header] : 0x%" PRIX64, e.header));
            Log(FormatText("// Buffer[TAR Header] : 0x%" PRIX64, place_->next()));
            bool ok = true;
            // The index goes up for sparse images only, so they are numbered without gaps across
            // all rows.
            if (e.kind == EntryKind::Sparse) ok = PlaceSparse(e, sparseIndex++);
            if (e.kind == EntryKind::Raw) ok = PlaceRaw(e);
            // Comes before the result, since an interrupted load also returns false and would be
            // reported as a failure.
            if (Stopped()) return Stop();
            if (!ok) return Broken();
            unplaced_ = place_->Reach();
            if (e.kind != EntryKind::Skip) progress.Pos(++placed);
        }
    }
    // The images took the room the layout gave them.
    const uint64_t end = place_->next();
    // The buffer was sized and filled for the planned layout. If the placing ended anywhere else,
    // part of the range may never have been written.
    if (end != layout.next() || place_->BufferSize() != layout.BufferSize()) return Broken();

    // End block, then the header with the table.
    Log(FormatText("// Buffer[EOF] : 0x%" PRIX64 "\n", end));
    const uint8_t zeros[kSector] = {};
    // The block always fits, as BufferSize counts a sector behind the last image. After a sparse
    // image that a partition took, the zeros cover the start of its extent map, which the table
    // has already made use of.
    if (!Write(end, zeros, sizeof zeros)) return Broken();
    // Every byte of the range is now written, so a failure from here on has nothing to blank.
    unplaced_ = placedEnd_;
    Log("######## Write USF Header ############\n");
    Log(FormatText("UFS Header Info: 0x%02x", static_cast<unsigned>(kUfsHeaderOffset)));
    Log(FormatText("UFS Partition Info : 0x%02x", static_cast<unsigned>(kTableAt)));
    Log(FormatText("UFS Partition Total Size = %d", static_cast<int>(kUfsSizeField)));
    Log(FormatText("UFS Partition Count = %d\n", partitions_));
    // The check is handed the block, so the count must be in it before the call.
    block_->Partitions = static_cast<uint16_t>(partitions_);
    if (!CheckUfsPartitionSizes(buf_, image.device, *block_)) {
        told_ = true;  // the check sends its own line
        return Broken();
    }
    // Written after all images and checks, so a merge that broke off earlier leaves the fill at
    // the header's place and no header.
    if (!WriteHeaderBlock()) return Broken();

    // Sums over the device's checksum range.
    const DeviceView* summed = buf_.DeviceRecord(image.device);
    // Has to follow the last write, or the sums would not match the buffer.
    if (!summed || !NotifyAndCalcSums(buf_, static_cast<uint64_t>(summed->ChecksumStart),
                                      static_cast<uint64_t>(summed->ChecksumEnd), image.device, image.run))
        return Stopped() ? Stop() : Broken();

    MergeReportInput report;
    report.equipmentLine = ctx_.equipmentLine;
    report.deviceName = std::string(summed->NameView());
    report.checksum = buf_.BufferChecksum();
    report.crc = buf_.BufferCRC();
    report.paths = files_.Paths;
    const std::string pitPath = Path(binary_merge::kPitRow);
    // The image is complete by now: a report that cannot be written is logged and the merge still
    // succeeds.
    if (WriteMergeReport(pitPath, report).empty()) {
        const std::string folder = MergeReportFolder(pitPath);
        Log("// Create " + Safe(folder.empty() ? "Merge.txt" : folder + "/Merge.txt") + " fail.");
    }
    // Commit puts the map file in place. No earlier exit calls it, so a failed merge leaves no map
    // report.
    if (map_ && !map_->Commit()) Log("// Create " + Safe(mapPath_) + " fail.");
    map_.reset();
    return TRUE;
}

}  // namespace

// Shows the form and runs the merge on the files chosen. The form must outlive the merge, which
// keeps a reference to it. `reportedPath` stays empty whatever the result.
BOOL MergePitUfs(MergeContext& ctx, std::string& reportedPath) {
    reportedPath.clear();
    std::unique_ptr<binary_merge::MergeFiles> files = MakeMergeForm(ctx);
    if (!files) return FALSE;
    if (files->DoModal() != IDOK) {
        // Sets a cancel apart from a failure, since both return FALSE.
        ctx.image.cancelled = true;
        return FALSE;
    }
    UfsMerge merge(ctx, *files);
    return merge.Run();
}

}  // namespace tvbuf
