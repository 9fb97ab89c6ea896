/*
 * Builds an eMMC image in the buffer from a main SMD file and one or two companion files whose
 * partitions replace the matching ones of the main image. One class does this for five merge
 * types; a constant table per type gives the header layout, type names, matching rule and extra
 * steps. Files are chosen, headers read and placements checked before the buffer is resized, so a
 * refused input stops the merge early. Then the main file is loaded, the companion partitions are
 * laid over it, the patched header is written, and the sum is taken last.
 */
#include "control/buffer/merges/smd_merges.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/images/image_headers.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/merges/merge_steps.h"
#include "control/buffer/packages/tar_package.h"
#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/base/device_view.h"

namespace tvbuf {

namespace {

constexpr uint64_t kIdentityAt = 480;
constexpr size_t kEntries = 16;
constexpr size_t kEntryBytes = 64;
constexpr size_t kModelBytes = 16;
constexpr size_t kEntryNameBytes = 16;
constexpr size_t kAttributeBytes = 8;
// An entry counts as marked only when its whole 32-bit mark word equals this value; other nonzero
// values do not count.
constexpr uint32_t kMergeMark = 0x1F1F1F1F;
// Sizes the header array of SmdFile, into which the form's `bytes` are read. A form with a longer
// header needs this raised first, or the read would run past the array.
constexpr size_t kLargestHeader = 3072;
// Stands for a field the form lacks, and must never be used as an offset. Only typeAt is tested
// for it; for the other fields the kind must not ask for what its forms do not have.
constexpr size_t kNone = SIZE_MAX;

// Where a header form keeps its fields; the partition fields count from the
// start of each 64-byte entry.
struct HeaderForm {
    size_t bytes;
    size_t typeAt;  // the type name, when the merge checks it
    size_t modelAt;
    size_t firstSizeAt;
    bool firstSize64;  // the first size word is 64 bits and the sum too
    size_t secondSizeAt;
    size_t copyAtWord;  // where the second copy goes
    size_t cscWordsAt;  // two words taken over from the CSC header
    size_t andAt;       // where the type-272 form writes "AND"
    size_t firstEntryAt;
    size_t nameAt;       // kNone: the entries carry no name
    size_t attributeAt;  // two words taken from the companion entry where the kind says so
    size_t dataOffsetAt;
    size_t dataLengthAt;  // from here to copyEnd the companion entry is taken over
    size_t markAt;
    size_t copyEnd;
};
constexpr HeaderForm kUnified{.bytes = 2048, .typeAt = 0, .modelAt = 16, .firstSizeAt = 40, .firstSize64 = false,
                              .secondSizeAt = 44, .copyAtWord = 48, .cscWordsAt = 64, .andAt = 0,
                              .firstEntryAt = 512, .nameAt = 0, .attributeAt = 16, .dataOffsetAt = 24,
                              .dataLengthAt = 28, .markAt = 32, .copyEnd = 64};
constexpr HeaderForm kWp8{.bytes = 3072, .typeAt = 0, .modelAt = 16, .firstSizeAt = 32, .firstSize64 = true,
                          .secondSizeAt = 48, .copyAtWord = kNone, .cscWordsAt = 68, .andAt = kNone,
                          .firstEntryAt = 512, .nameAt = 0, .attributeAt = 16, .dataOffsetAt = 24,
                          .dataLengthAt = 28, .markAt = 32, .copyEnd = 64};
// The forms whose fields lie four bytes further on.
constexpr HeaderForm kUnifiedMoved{.bytes = 2048, .typeAt = kNone, .modelAt = 20, .firstSizeAt = 44,
                                   .firstSize64 = false, .secondSizeAt = 48, .copyAtWord = 52, .cscWordsAt = 68,
                                   .andAt = 12, .firstEntryAt = 516, .nameAt = 0, .attributeAt = 16,
                                   .dataOffsetAt = 24, .dataLengthAt = 28, .markAt = 32, .copyEnd = 64};
// The entries here start behind the 16 bytes that hold the name in the other forms: 512 + 4 + 16 =
// 532. Each field offset within the entry is therefore 16 less (data length 12 instead of 28),
// while the step between entries stays 64.
constexpr HeaderForm kWp8Moved{.bytes = 3072, .typeAt = 4, .modelAt = 20, .firstSizeAt = 36, .firstSize64 = true,
                               .secondSizeAt = 52, .copyAtWord = kNone, .cscWordsAt = 72, .andAt = kNone,
                               .firstEntryAt = 532, .nameAt = kNone, .attributeAt = 0, .dataOffsetAt = 8,
                               .dataLengthAt = 12, .markAt = 16, .copyEnd = 48};
// The last entry must still lie within the header bytes that are read: 516 + 16 * 64 = 1540 of
// 2048 here, and 532 + 1024 = 1556 of 3072 for the WP8 form.
static_assert(kUnifiedMoved.firstEntryAt + kEntries * kEntryBytes <= kUnifiedMoved.bytes);
static_assert(kWp8Moved.firstEntryAt + kEntries * kEntryBytes <= kWp8Moved.bytes);

constexpr const char* kCscEntryName = "CSC";
constexpr const char* kAndTag = "AND";

constexpr const char* kUnifiedReadFailed = "Unified SMD File Read Failed.";
constexpr const char* kMainReadFailed = "Main SMD File Read Failed.";
constexpr const char* kModemReadFailed = "MODEM SMD File Read Failed.";
constexpr const char* kCscReadFailed = "CSC SMD File Read Failed.";
constexpr const char* kNotMain = "Not Main SMD File.";
constexpr const char* kNotModem = "Not MODEM SMD File.";
constexpr const char* kNotCsc = "Not CSC SMD File.";
constexpr const char* kDifferentModel = "Different Model Name.";
constexpr const char* kNoCscPartition = "Not Find CSC Partition.";
constexpr const char* kNoMergePartition = "Not Find Merge Partition.";
constexpr const char* kMainLoadFailed = "Unified SMD File Load Failed.";
constexpr const char* kModemLoadFailed = "Modem SMD File Load Failed.";
constexpr const char* kCscLoadFailed = "CSC SMD File Load Failed.";
constexpr const char* kBadImageSize = "The image size in the main SMD header is out of range.";
constexpr const char* kCopyOutside = "The header copy of the main SMD image lies outside the image.";
constexpr const char* kCscNoFit = "The CSC partition does not fit its place in the main SMD image.";
constexpr const char* kModemNoFit = "The modem partition does not fit its place in the main SMD image.";

// How the companion partitions are found.
enum class Find {
    CscName,  // the lowest CSC entry named "CSC", into the main entry of that index
    CscMark,  // the lowest marked CSC entry, into the main entry of that index
    ByName,   // every marked modem or CSC entry, into the main entries of its name
};

// What sets the five merges apart.
struct SmdKind {
    const HeaderForm& form;
    const HeaderForm& movedForm;  // where the variant moves the two-file headers
    bool modem;             // a modem file between main and CSC (dialog 262)
    bool wp8Dialog;         // WP8 filters in the two-file dialog
    const char* mainType;   // type names compared (their length), null: not checked
    const char* modemType;
    const char* cscType;
    const char* mainReadFailed;
    Find find;
    bool attributeWords;  // entry bytes 16 ... 23 come from the companion too
    // Needs forms with a copyAtWord, which the WP8 forms lack. In the moved unified form the word
    // is at 52.
    bool secondCopy;      // the header is written again at its word 48
    // The tag goes to the form's andAt, so in the moved form it lands at byte 12 and not at the
    // start.
    bool andTag;          // the header's first three bytes become "AND"
};

constexpr SmdKind k268{.form = kUnified, .movedForm = kUnifiedMoved, .modem = false, .wp8Dialog = false,
                       .mainType = nullptr, .modemType = nullptr, .cscType = nullptr,
                       .mainReadFailed = kUnifiedReadFailed, .find = Find::CscName,
                       .attributeWords = false, .secondCopy = true, .andTag = false};
// Differs from 268 only at the end of the build: no second header copy, but the "AND" tag.
constexpr SmdKind k272{.form = kUnified, .movedForm = kUnifiedMoved, .modem = false, .wp8Dialog = false,
                       .mainType = nullptr, .modemType = nullptr, .cscType = nullptr,
                       .mainReadFailed = kUnifiedReadFailed, .find = Find::CscName,
                       .attributeWords = false, .secondCopy = false, .andTag = true};
// Both forms are the same, so the variant's moved-header switch has no effect on this three-file
// merge.
constexpr SmdKind k274{.form = kUnified, .movedForm = kUnified, .modem = true, .wp8Dialog = false,
                       .mainType = "WP7_EMMC_WP7_OS", .modemType = "WP7_EMMC_MODEM", .cscType = "WP7_EMMC_CSC",
                       .mainReadFailed = kMainReadFailed, .find = Find::ByName,
                       .attributeWords = true, .secondCopy = true, .andTag = false};
// The CSC entry has to be found by its mark here, because the moved WP8 form has no name field to
// compare.
constexpr SmdKind k277{.form = kWp8, .movedForm = kWp8Moved, .modem = false, .wp8Dialog = true,
                       .mainType = "WP8_EMMC_MainOS", .modemType = nullptr, .cscType = "WP8_EMMC_CSC",
                       .mainReadFailed = kUnifiedReadFailed, .find = Find::CscMark,
                       .attributeWords = true, .secondCopy = false, .andTag = false};
// Same as 277 except for the two type names that the headers must carry.
constexpr SmdKind k280{.form = kWp8, .movedForm = kWp8Moved, .modem = false, .wp8Dialog = true,
                       .mainType = "FAC_EMMC_MainOS", .modemType = nullptr, .cscType = "FAC_EMMC_CSC",
                       .mainReadFailed = kUnifiedReadFailed, .find = Find::CscMark,
                       .attributeWords = true, .secondCopy = false, .andTag = false};

enum class Role { Main, Modem, Csc };

// Low word first: the bytes 00 00 00 00 01 00 00 00 give 0x100000000. Each half is widened before
// the shift, which would otherwise lose the high word.
uint64_t Le64(const uint8_t* p) { return uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32; }

// One file of the merge with its header.
struct SmdFile {
    const HeaderForm* form = &kUnified;
    Role role = Role::Main;
    std::string path;
    uint64_t size = 0;
    std::array<uint8_t, kLargestHeader> header{};

    // No range check: k must be below kEntries, which keeps the entry inside the header for every
    // form.
    const uint8_t* Entry(size_t k) const { return header.data() + form->firstEntryAt + kEntryBytes * k; }
    uint8_t* Entry(size_t k) { return header.data() + form->firstEntryAt + kEntryBytes * k; }
    // Offset and length are 32-bit words widened to 64 bits, so adding the two cannot wrap.
    uint64_t DataOffset(size_t k) const { return Le32(Entry(k) + form->dataOffsetAt); }
    uint64_t DataLength(size_t k) const { return Le32(Entry(k) + form->dataLengthAt); }
    bool Marked(size_t k) const { return Le32(Entry(k) + form->markAt) == kMergeMark; }
};

// One companion partition copied over a main partition.
struct Placement {
    // Points at a member of the running SmdMerge, and is also compared by address to tell which
    // files are used.
    const SmdFile* from = nullptr;
    size_t fromEntry = 0;
    size_t mainEntry = 0;
    uint64_t fileOffset = 0;
    uint64_t at = 0;  // in the image
    uint64_t length = 0;
};

class SmdMerge : private MergeSteps {
public:
    // The form is settled once, from the buffer's variant, and shared by all the files; main and
    // companion headers are thus read with the same offsets.
    SmdMerge(MergeContext& ctx, const SmdKind& kind)
        : MergeSteps(ctx, kIdentityAt),
          kind_(kind),
          form_(ctx.image.buf.Variant().smdTwoFileHeadersMoved ? kind.movedForm : kind.form) {
        for (SmdFile* file : {&main_, &modem_, &csc_}) file->form = &form_;
    }

    // The order matters: Plan needs the headers, and the resize needs the size_ that Plan works
    // out. From the resize on, the outcome of Build goes through Ended whether it succeeded or
    // not; earlier exits do not.
    BOOL Run() {
        if (!buf_.DeviceRecord(ctx_.image.device)) return FALSE;
        if (!ChooseFiles()) return FALSE;
        if (!ReadHeaders() || !Plan()) return FALSE;
        if (!ResizeSmdBuffer(ctx_.image, size_, ResizeEnds::OptionAndRecord)) return FALSE;
        return Ended(Build());
    }

private:
    // ---- before the buffer is touched ------------------------------------------

    bool ChooseFiles() {
        // Without an owner in the context, the dialog belongs to the buffer's own owner window.
        const HWND owner = ctx_.owner ? ctx_.owner : buf_.OwnerWindow();
        // The roles later decide which file's error text is shown, for files that are otherwise
        // handled alike.
        main_.role = Role::Main;
        modem_.role = Role::Modem;
        csc_.role = Role::Csc;
        if (kind_.modem) {
            const std::unique_ptr<emmc_files::SmdModemFiles> files =
                emmc_files::MakeSmdModemFiles(owner, emmc_files::FormsOf(buf_.Variant()));
            files->MergeType = emmc_files::kWp7MergeType;
            files->ModemLabel = emmc_files::kModemLabelSomeModels;
            if (files->DoModal() != IDOK) return Cancelled();
            main_.path = files->MainFilePath;
            modem_.path = files->ModemFilePath;
            csc_.path = files->CacheFilePath;
            return true;
        }
        const std::unique_ptr<emmc_files::SmdFiles> files =
            emmc_files::MakeSmdFiles(owner, emmc_files::FormsOf(buf_.Variant()));
        files->SetWp8Mode(kind_.wp8Dialog ? TRUE : FALSE);
        if (files->DoModal() != IDOK) return Cancelled();
        main_.path = files->MainFilePath;
        csc_.path = files->CacheFilePath;
        return true;
    }

    // Stops at the first file refused, so at most one of these errors is shown. The modem file is
    // read only for the kind that has one; otherwise modem_ keeps an empty path and a zeroed
    // header.
    bool ReadHeaders() {
        if (!ReadHeader(main_, kind_.mainReadFailed, kind_.mainType, kNotMain, "Unified SMD : %s")) return false;
        if (kind_.modem &&
            !ReadHeader(modem_, kModemReadFailed, kind_.modemType, kNotModem, "Modem SMD : %s"))
            return false;
        return ReadHeader(csc_, kCscReadFailed, kind_.cscType, kNotCsc, "CSC SMD : %s");
    }

    // The whole header or a refusal; a file shorter than its header is one
    // that cannot be read.
    bool ReadHeader(SmdFile& file, const char* readFailed, const char* type, const char* notType,
                    const char* logFormat) {
        const size_t bytes = form_.bytes;
        const std::optional<uint64_t> size = RegularFileSize(file.path);
        if (!size || *size < bytes || !ReadFileRange(file.path, 0, file.header.data(), bytes))
            return Refuse(readFailed);
        file.size = *size;
        // Only the length of the expected name is compared, so a header whose type name goes on
        // after it passes too. Kinds without a type name, and forms without the field, skip the
        // check.
        if (type && form_.typeAt != kNone &&
            std::memcmp(file.header.data() + form_.typeAt, type, std::strlen(type)) != 0)
            return Refuse(notType);
        CMemoryMapFile::WriteLog(logFormat, Safe(file.path).c_str());
        return true;
    }

    // Everything the writing steps follow, checked: the image size, the
    // header copies, the partitions and the files that hold them.
    bool Plan() {
        const HeaderForm& form = form_;
        const uint8_t* h = main_.header.data();
        const uint64_t first = form.firstSize64 ? Le64(h + form.firstSizeAt) : Le32(h + form.firstSizeAt);
        const uint64_t second = Le32(h + form.secondSizeAt);
        const uint64_t limit = form.firstSize64 ? UINT64_MAX : UINT32_MAX;
        // Tested by subtraction so that the sum cannot wrap; second is at most 32 bits, so limit -
        // second never goes below zero. With 32-bit sizes, first 0xFFFFFF00 and second 0x200 are
        // refused, as 0xFFFFFF00 > 0xFFFFFDFF. The lower bound makes size_ - form.bytes valid
        // below.
        if (first > limit - second || first + second < form.bytes) return Refuse(kBadImageSize);
        size_ = first + second;
        if (kind_.secondCopy) {
            copyAt_ = Le32(h + form.copyAtWord);
            // The whole copy must fit: an image of 0x100000 bytes with a 2048-byte header allows a
            // copy at 0xFF800 at the latest.
            if (copyAt_ > size_ - form.bytes) return Refuse(kCopyOutside);
        }

        if (!SameModel(csc_) || (kind_.modem && !SameModel(modem_))) return Refuse(kDifferentModel);

        if (kind_.find == Find::ByName) {
            for (size_t k = 0; k < kEntries; ++k) {
                // Where both files mark the same index, the modem's entry is taken and the CSC's
                // is passed over.
                const SmdFile& from = modem_.Marked(k) ? modem_ : csc_;
                if (!from.Marked(k)) continue;
                // There is no break: one companion entry goes into every main entry of its name.
                // If two companion entries share a name, both are placed in index order, and the
                // later one's fields are what stays in the table.
                for (size_t i = 0; i < kEntries; ++i)
                    if (std::memcmp(main_.Entry(i) + form.nameAt, from.Entry(k) + form.nameAt, kEntryNameBytes) == 0)
                        Add(from, k, i);
            }
            if (placements_.empty()) return Refuse(kNoMergePartition);
        } else {
            size_t j = 0;
            while (j < kEntries && !IsCscEntry(csc_, j)) ++j;
            if (j == kEntries) return Refuse(kNoCscPartition);
            // The main entry of the same index takes it, whatever its name.
            Add(csc_, j, j);
        }

        for (const Placement& p : placements_) {
            const bool fromModem = p.from->role == Role::Modem;
            const char* loadFailed = fromModem ? kModemLoadFailed : kCscLoadFailed;
            // The partition must lie wholly in its own file. With a file of 0x5000 bytes and
            // offset 0x800, a length of 0x4800 just fits and 0x4801 is refused. Testing the offset
            // first keeps the subtraction from wrapping.
            if (p.length == 0 || p.fileOffset > p.from->size || p.length > p.from->size - p.fileOffset)
                return Refuse(loadFailed);
            const uint64_t roomEnd = RoomEnd(p.mainEntry);
            // A partition may not start inside the header at 0, which is rewritten after the
            // partitions are loaded and would overwrite its data. The test at >= roomEnd also
            // guards the subtraction that follows.
            if (p.at < form.bytes || p.at >= roomEnd || p.length > roomEnd - p.at)
                return Refuse(fromModem ? kModemNoFit : kCscNoFit);
        }

        // The copies refuse files that read as hex text.
        if (!FileLooksBinary(main_.path)) return Refuse(kMainLoadFailed);
        // A companion from which no partition is taken is not tested, which also leaves out the
        // modem file in the two-file merges, where its path is empty.
        for (const SmdFile* file : {&modem_, &csc_}) {
            const bool used = std::any_of(placements_.begin(), placements_.end(),
                                          [file](const Placement& p) { return p.from == file; });
            if (used && !FileLooksBinary(file->path))
                return Refuse(file->role == Role::Modem ? kModemLoadFailed : kCscLoadFailed);
        }
        return true;
    }

    // Compares all 16 bytes, including whatever follows the name, so different padding counts as a
    // different model.
    bool SameModel(const SmdFile& other) const {
        return std::memcmp(main_.header.data() + form_.modelAt, other.header.data() + form_.modelAt, kModelBytes) ==
               0;
    }

    // The CSC partition: by its mark, or by its name where the entries carry one.
    bool IsCscEntry(const SmdFile& file, size_t j) const {
        if (kind_.find == Find::CscMark) return file.Marked(j);
        // The rest of the field is zero and all 16 bytes are compared, so "CSC" matches but a
        // longer name such as "CSC2" does not.
        uint8_t name[kEntryNameBytes] = {};
        std::memcpy(name, kCscEntryName, std::strlen(kCscEntryName));
        return std::memcmp(file.Entry(j) + form_.nameAt, name, sizeof name) == 0;
    }

    // Takes the length and file position from the companion but the target from the main table, so
    // a partition always lands where the main image has it.
    void Add(const SmdFile& from, size_t k, size_t i) {
        Placement p;
        p.from = &from;
        p.fromEntry = k;
        p.mainEntry = i;
        p.fileOffset = from.DataOffset(k);
        p.at = main_.DataOffset(i);
        p.length = from.DataLength(k);
        placements_.push_back(p);
    }

    // Where the room of main entry i ends: at the next partition, the header
    // copy, or the image's end.
    uint64_t RoomEnd(size_t i) const {
        const uint64_t at = main_.DataOffset(i);
        uint64_t end = size_;
        for (size_t e = 0; e < kEntries; ++e) {
            const uint64_t other = main_.DataOffset(e);
            // Empty entries set no limit, nor does an entry at the very same offset. For offsets
            // 0x1000, 0x3000 and 0x8000 with data in each, the room of the first ends at 0x3000.
            if (e != i && main_.DataLength(e) > 0 && other > at) end = std::min(end, other);
        }
        // A copy that ends at or before the partition is no limit. If the partition starts inside
        // the copy, the end falls at or below its start and Plan refuses it: with the copy at
        // 0x10000 and 2048 bytes long, a partition at 0x10400 gets the end 0x10000.
        if (kind_.secondCopy && copyAt_ + form_.bytes > at) end = std::min(end, copyAt_);
        return end;
    }

    // ---- the image ---------------------------------------------------------------

    BOOL Build() {
        if (!ClearForLoad(ctx_.image.defaultData)) return FALSE;

        // The main file has to go in first, because the companion partitions then replace parts of
        // it.
        if (!LoadBinaryFile(buf_, main_.path, 0, 0, run_)) return LoadFailed(kMainLoadFailed);

        // The changes are made in a separate copy, so main_ keeps the table as read from the file,
        // from which the placements were planned.
        std::array<uint8_t, kLargestHeader> header = main_.header;
        const HeaderForm& form = form_;
        for (const Placement& p : placements_) {
            const bool fromModem = p.from->role == Role::Modem;
            uint8_t* entry = header.data() + form.firstEntryAt + kEntryBytes * p.mainEntry;
            const uint8_t* source = p.from->Entry(p.fromEntry);
            if (kind_.attributeWords) std::memcpy(entry + form.attributeAt, source + form.attributeAt, kAttributeBytes);
            // The data offset lies between the attribute words and this range and is left out on
            // purpose: it is a position in the companion file, while the main entry's own offset
            // says where the data sits in the image. In the unified form bytes 28 to 63 are taken
            // and 24 to 27 stay. The mark is in the range, so the main entry gets the companion's.
            std::memcpy(entry + form.dataLengthAt, source + form.dataLengthAt, form.copyEnd - form.dataLengthAt);

            // The main image's bytes behind a shorter partition stay.
            if (!Room(p.at, p.length)) return FALSE;
            const int32_t loaded = LoadFileRange(buf_, p.from->path, p.fileOffset, p.at, p.length, FALSE, run_);
            // A file cut meanwhile would have left the fill byte in place of data.
            const bool whole = RegularFileSize(p.from->path).value_or(0) >= p.fileOffset + p.length;
            if (!loaded || !whole) return LoadFailed(fromModem ? kModemLoadFailed : kCscLoadFailed);
        }

        // Always taken from the CSC header, even when every placed partition came from the modem
        // file.
        std::memcpy(header.data() + form.cscWordsAt, csc_.header.data() + form.cscWordsAt, 8);
        if (kind_.andTag) std::memcpy(header.data() + form.andAt, kAndTag, std::strlen(kAndTag));
        // Written after the main file and the partitions, since the main file brings its unpatched
        // header with it. The second copy gets the same bytes, so the two headers agree.
        if (!Put(0, header.data(), form.bytes)) return FALSE;
        if (kind_.secondCopy && !Put(copyAt_, header.data(), form.bytes)) return FALSE;

        // Comes after every other write, as a sum taken sooner would not cover the patched
        // headers.
        return SumAndStamp(nullptr, buf_.Variant().smdSumsWholeBuffer);
    }

    // A load cut short by the user also comes back as failed, so the run flag is looked at first
    // and the file is blamed only while the merge is still running.
    BOOL LoadFailed(const char* text) {
        if (!Running(run_)) return Stopped();
        Refuse(text);
        return FALSE;
    }

    const SmdKind& kind_;
    const HeaderForm& form_;
    // placements_ holds pointers to these members, so the object must not be copied or moved once
    // Plan has filled it.
    SmdFile main_, modem_, csc_;
    uint64_t size_ = 0;
    uint64_t copyAt_ = 0;
    std::vector<Placement> placements_;
};

// Each call works on a fresh SmdMerge, so no headers or placements carry over from one merge to
// the next.
BOOL RunMerge(MergeContext& ctx, const SmdKind& kind, std::string& reportedPath) {
    reportedPath.clear();
    return SmdMerge(ctx, kind).Run();
}

}  // namespace

BOOL MergeUnifiedCscSmd(MergeContext& ctx, std::string& reportedPath) { return RunMerge(ctx, k268, reportedPath); }
BOOL MergeUnifiedCscSmd272(MergeContext& ctx, std::string& reportedPath) {
    return RunMerge(ctx, k272, reportedPath);
}
BOOL MergeWp7Smd(MergeContext& ctx, std::string& reportedPath) { return RunMerge(ctx, k274, reportedPath); }
BOOL MergeWp8Smd(MergeContext& ctx, std::string& reportedPath) { return RunMerge(ctx, k277, reportedPath); }
BOOL MergeFactorySmd(MergeContext& ctx, std::string& reportedPath) { return RunMerge(ctx, k280, reportedPath); }

}  // namespace tvbuf
