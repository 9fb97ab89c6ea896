/*
 * Saves a range of the programmer buffer to a file, picking the writer from tables and reporting
 * by box, log line or nothing. SaveRun carries one save: Run looks up the device, lets
 * SaveRefusalOf stop it, plans with PlanSave, has Choose settle path and writer, and passes both
 * to Write. The plan holds a filter offer and a writer; ByFormat is a placeholder that Choose must
 * replace before Write sees it. The order matters: the device view found at the start is needed by
 * the plan and by the common TAR writer, and the save error is taken once before the write and
 * again after a failed one.
 */
#include "control/buffer/files/file_save.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/files/boxes_as_log_lines.h"
#include "control/buffer/files/file_open.h"
#include "control/buffer/formats/fuse_files.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/images/image_headers.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/buffer/base/device_view.h"
#include "platform/desktop.h"

namespace tvbuf {

namespace {

// The plain row: merged images (275 is not one: its save family decides; 401
// is) and the common TAR types; the headers the image types need.
constexpr uint32_t kPlainMergedTypes[] = {259, 260, 262, 263, 264, 266, 267, 268, 271,
                                          272, 273, 274, 276, 277, 279, 280, 401};
constexpr uint32_t kPlainCommonTarTypes[] = {kAlgCommonTar, kAlgCommonTarUfs};
constexpr uint32_t kPlainFatTypes[] = {kAlgFat, kAlgFat32K, kAlgRfsFat, kAlgRfsFatVer2};
// A type is tested by each entry whose list holds it, in this order, and the first failed test
// gives the box. A type in none of the lists is saved without a header test.
constexpr SaveRefusal kPlainRefusals[] = {
    {kSaveMassTypes, SaveHeaderTest::MassHeader, MK_ERROR, kSaveNoMassHeader},
    {kSaveMangoTypes, SaveHeaderTest::MangoHeader, MK_ERROR, kSaveNoMangoHeader},
    {kPlainFatTypes, SaveHeaderTest::FatHeader, MK_WARNING, kSaveNoFatHeader},
    {kSaveGptExtFatTypes, SaveHeaderTest::Container, MK_WARNING, kSaveNoGptExtFat},
    {kSaveEmmcBootGptTypes, SaveHeaderTest::Container, MK_WARNING, kSaveNoEmmcBootGpt},
    {kSaveEmmcNvidiaTypes, SaveHeaderTest::Container, MK_WARNING, kSaveNoEmmcNvidia},
    {kSaveQ8x60M2KTypes, SaveHeaderTest::Container, MK_WARNING, kSaveNoQ8x60M2K},
};
constexpr FileSaveRow kPlainRow{
    .refusals = kPlainRefusals,
    .mergedTypes = kPlainMergedTypes,
    .commonTarTypes = kPlainCommonTarTypes,
};

// Linear search; an empty list holds nothing, so a row that leaves a list empty switches that rule
// off.
bool Holds(std::span<const uint32_t> types, uint32_t algorithm) {
    return std::find(types.begin(), types.end(), algorithm) != types.end();
}

// The filter and writer of the format byte alone. `header`: a vendor or SMD
// header leads the buffer (the enumerated code saves such a buffer as binary
// unless the byte asks for the six formats).
SavePlan FamilyPlan(SaveFamilyCode code, uint8_t family, bool header) {
    constexpr SavePlan kSix{SaveOffer::SixFormats, SaveWriter::ByFormat};
    // The lowest set bit wins: 0x06 has both 0x02 and 0x04 and gives Jedec. A byte with none of
    // the four low bits, such as 0x10, falls through to the six formats. The header argument plays
    // no part here.
    if (code == SaveFamilyCode::BitSet) {
        if (family & 0x01) return kSix;
        if (family & 0x02) return {SaveOffer::Jedec, SaveWriter::Jedec};
        if (family & 0x04) return {SaveOffer::Pof, SaveWriter::Pof};
        if (family & 0x08) return {SaveOffer::Prg, SaveWriter::IntelHex};
        return kSix;
    }
    // Same scheme with the single formats in the top three bits. Any of the low five bits comes
    // first, so 0x21 gives the six formats although 0x20 alone gives Jedec.
    if (code == SaveFamilyCode::HighBitSet) {
        if (family & 0x1F) return kSix;
        if (family & 0x20) return {SaveOffer::Jedec, SaveWriter::Jedec};
        if (family & 0x40) return {SaveOffer::Pof, SaveWriter::Pof};
        // The Prg offer changes only the filter; the file itself is written as Intel hex.
        if (family & 0x80) return {SaveOffer::Prg, SaveWriter::IntelHex};
        return kSix;
    }
    // Zero must be tested before the header: a byte of 0 keeps the six formats even with a header,
    // while a byte of 5 turns from Pof to binary when one leads the buffer.
    if (family == 0) return kSix;
    if (family == 1 || header) return {SaveOffer::Binary, SaveWriter::Binary};
    switch (family) {
        case 2: return {SaveOffer::IntelHex, SaveWriter::IntelHex};
        case 3: return {SaveOffer::Motorola, SaveWriter::Motorola};
        case 4: return {SaveOffer::Tektronix, SaveWriter::Tektronix};
        case 5: return {SaveOffer::Pof, SaveWriter::Pof};
        case 6: return {SaveOffer::Jedec, SaveWriter::Jedec};
        default: return kSix;
    }
}

// The six formats of the family-0 filter, with their masks.
struct Format {
    const char* label;
    // A pointer to member, so the mask is read from the options passed at the time the filter is
    // built.
    const std::string ConfigOptions::*mask;
};
// The order is a contract with WriterOfFormat: entry i here is filter index i + 1 there.
// Reordering one without the other would write a format other than the one the user picked.
constexpr std::array<Format, 6> kSixFormats = {{
    {"Binary File", &ConfigOptions::BinaryFileType},
    {"Intel Hex File", &ConfigOptions::IntelFileType},
    {"Motorola Hex File", &ConfigOptions::MotorolaFileType},
    {"Tektronix Hex File", &ConfigOptions::TektronixFileType},
    {"ASCII File", &ConfigOptions::ASCIIFileType},
    {"BlueCore3 Hex File", &ConfigOptions::BlueCoreFileType},
}};

// Shows the masks in the label and repeats them as the pattern: masks "*.bin" give "Binary
// File(*.bin)|*.bin". The caller adds the separators and the end.
std::string OneEntry(const char* label, const std::string& masks) {
    return std::string(label) + "(" + masks + ")|" + masks;
}

// A leading vendor or SMD header, looked at without refreshing the buffer's
// copies of their fields.
bool LeadingHeader(CMemoryMapFile& buf) {
    if (!buf.HasMapping()) return false;
    uint8_t head[8] = {};
    const uint64_t size = buf.BufferSize();
    // A buffer under eight bytes, or one that cannot be read, counts as having no header. Each
    // magic below also needs its own minimum buffer size.
    if (size < sizeof head || !buf.ReadData(0, head, sizeof head)) return false;
    return (size >= kVendorMinBuffer && HasVendorMagic(head, sizeof head)) ||
           (size >= kSmdHeaderSize && IsSmdHeader(head, sizeof head));
}

// State of a single save. It keeps references to the buffer, options, request and row, so all of
// them must outlive it; RunFileSave uses it as a temporary within one call.
class SaveRun {
public:
    SaveRun(CMemoryMapFile& buf, const ConfigOptions& options, const FileSaveRequest& request, const RunFlag* run)
        : buf_(buf), options_(options), request_(request), run_(run), owner_(buf.OwnerWindow()),
          silent_(request.reporting == LoadReporting::Silent), row_(SaveRowOf(buf)) {}

    FileSaveResult Run();

private:
    void Send(MessageKind kind, const char* text) const {
        if (owner_) SendMessageRequest(owner_, kind, text);
    }
    // The writer goes in as planned and comes out as chosen; only ByFormat is ever replaced. An
    // empty result means no file was settled, and Run then ends with ok still FALSE.
    std::optional<std::string> Choose(const SavePlan& plan, SaveWriter& writer) const;
    int32_t Write(SaveWriter writer, const std::string& path, uint64_t start, uint64_t end) const;

    CMemoryMapFile& buf_;
    const ConfigOptions& options_;
    const FileSaveRequest& request_;
    const RunFlag* run_;
    HWND owner_;
    bool silent_;
    const FileSaveRow& row_;
    // Null until Run has found the record; Write dereferences it for the common TAR writer without
    // a test, so Write must not be called earlier.
    const DeviceView* device_ = nullptr;
};

// The file and, for the six formats, the writer of the format chosen.
std::optional<std::string> SaveRun::Choose(const SavePlan& plan, SaveWriter& writer) const {
    if (silent_) {
        if (request_.path.empty()) {
            Send(MK_LOG, "File Save : no file path is given.");
            return std::nullopt;
        }
        // The caller's file type counts only when the plan leaves the format open; with a fixed
        // writer it is neither used nor checked.
        if (writer == SaveWriter::ByFormat) {
            const std::optional<SaveWriter> chosen = WriterOfFormat(request_.fileType);
            if (!chosen) {
                const std::string why = "File Save : file type " + std::to_string(request_.fileType) +
                                        " is not one of 1 (binary) to 6 (BlueCore).";
                Send(MK_LOG, why.c_str());
                return std::nullopt;
            }
            writer = *chosen;
        }
        return request_.path;
    }
    platform::FileDialogRequest dialog;
    dialog.filter = SaveFileFilter(plan.offer, options_);
    dialog.mustExist = false;
    dialog.overwritePrompt = true;
    int index = 0;
    dialog.filterIndex = &index;
    std::optional<std::string> chosen = platform::Desktop().ChooseSaveFile(owner_, dialog);
    if (!chosen || chosen->empty()) return std::nullopt;
    if (writer == SaveWriter::ByFormat) {
        // An index still 0 after the dialog means no entry was reported, so the file name picks
        // one. With a mask "*.hex" in the second entry only, "a.hex" gives 2 and so the Intel hex
        // writer.
        if (index == 0) index = SaveFilterIndexOfPath(dialog.filter, *chosen);
        const std::optional<SaveWriter> byIndex = WriterOfFormat(index);
        if (!byIndex) return std::nullopt;
        writer = *byIndex;
    }
    return chosen;
}

// Start and end are inclusive and go to the range writers; the Pof and Jedec writers are given the
// device record instead, so the range does not reach them.
int32_t SaveRun::Write(SaveWriter writer, const std::string& path, uint64_t start, uint64_t end) const {
    switch (writer) {
        case SaveWriter::Binary:
            return SaveBinaryFile(buf_, path, start, end, run_);
        case SaveWriter::IntelHex:
            return SaveHexFile(buf_, path, start, end, kHexIntel, run_);
        case SaveWriter::Motorola:
            return SaveHexFile(buf_, path, start, end, kHexMotorola, run_);
        case SaveWriter::Tektronix:
            return SaveHexFile(buf_, path, start, end, kHexTektronix, run_);
        case SaveWriter::AsciiHex:
            return SaveAsciiHexFile(buf_, path, start, end, run_);
        case SaveWriter::BlueCore:
            return SaveBlueCoreFile(buf_, path, start, end, run_);
        case SaveWriter::Pof:
            return SavePofFile(buf_, path, request_.device, run_);
        case SaveWriter::Jedec:
            return SaveJedecFile(buf_, path, request_.device, run_);
        case SaveWriter::CommonTar: {
            // The block is not owned by this save, so it is cleared before the device name, cut to
            // kMaxName characters, goes into its first slot.
            CommonTarBlock& block = TheCommonTarBlock();
            block.Clear();
            const std::string_view name = device_->NameView();
            block.SetName(0, std::string(name.substr(0, CommonTarBlock::kMaxName)));
            return SaveCommonTarFile(buf_, path, start, end, run_);
        }
        // Choose has already replaced this value; if it did arrive, the save would count as
        // failed.
        case SaveWriter::ByFormat:
            break;
    }
    return FALSE;
}

FileSaveResult SaveRun::Run() {
    FileSaveResult result;
    const DeviceCatalog* library = buf_.Library();
    if (!library || library->IsEmpty()) return result;
    device_ = library->View(request_.device);
    if (!device_) return result;
    const uint32_t algorithm = device_->Algorithm;
    // The row holds a pointer to member, so each model can name which field of the device record
    // is its format byte.
    const uint8_t family = device_->*row_.familyByte;

    // Tested before the operation start is announced and before a file is asked for. A silent save
    // that is refused sends no text; the caller sees only ok as FALSE.
    if (const SaveRefusal* refusal = SaveRefusalOf(row_, buf_, request_.device, algorithm)) {
        if (!silent_) Send(refusal->kind, refusal->text);
        return result;
    }
    if (owner_) SendMessage(owner_, UM_OPERATION_STATE, kOperationStart, 0);

    // The buffer is looked at only where a leading header changes the plan.
    SavePlan plan = PlanSave(row_, algorithm, family, false, !silent_);
    // Both plans are compared first, so the buffer is read only when the answer matters. In the
    // enumerated code, byte 2 without a header gives Intel hex and with one binary, so the buffer
    // is read; byte 0 gives the same plan twice.
    if (PlanSave(row_, algorithm, family, true, !silent_) != plan && LeadingHeader(buf_))
        plan = PlanSave(row_, algorithm, family, true, !silent_);
    SaveWriter writer = plan.writer;
    const std::optional<std::string> path = Choose(plan, writer);
    if (!path) return result;

    uint64_t start = options_.BufferStart, end = options_.BufferEnd;
    // Only mergedTypes counts here, not the types merged for the dialog alone. The end is
    // inclusive, so a buffer of 0x1000 bytes is saved as 0 to 0xFFF.
    if (row_.mergedSavedWhole && Holds(row_.mergedTypes, algorithm)) {
        start = 0;
        end = buf_.BufferSize() - 1;
    }
    int32_t written = FALSE;
    // The result is dropped on purpose: it discards an error left by earlier work, so that the one
    // taken after a failure belongs to this write.
    TakeSaveError();
    if (silent_) {
        // Must stay in scope across the write, which is why the silent branch has its own block
        // and call.
        BoxesAsLogLines quiet(buf_);
        written = Write(writer, *path, start, end);
    } else {
        written = Write(writer, *path, start, end);
    }
    if (written == 0) {
        // A write that failed on its own (a full disk, a folder that cannot
        // be written) says why; a stop and a writer's own refusal have.
        const int error = TakeSaveError();
        // A run flag of zero means the save was stopped, so no failure line is sent. Without a
        // flag the save cannot have been stopped, and the error is logged.
        if (error != 0 && (!run_ || run_->load() != 0)) {
            const std::string line = "File Save Fail : " + *path + " (" + std::strerror(error) + ").";
            Send(MK_LOG, line.c_str());
        }
        return result;
    }
    if (!silent_ || row_.silentLogsPath) Send(MK_LOG, path->c_str());
    // Keeps the writer's own nonzero value rather than a plain TRUE.
    result.ok = written;
    result.path = path;
    return result;
}

}  // namespace

const FileSaveRow& SaveRowOf(const CMemoryMapFile& buf) {
    const FileSaveRow* row = buf.Variant().saveRow;
    return row ? *row : kPlainRow;
}

// The order of the tests is the precedence: common TAR types, then a leading header where the row
// puts it first, then merged images, then the format byte.
SavePlan PlanSave(const FileSaveRow& row, uint32_t algorithm, uint8_t family, bool leadingHeader, bool dialog) {
    if (Holds(row.commonTarTypes, algorithm)) return {SaveOffer::MergeBinary, SaveWriter::CommonTar};
    // A type listed only in dialogMergedTypes is merged in the dialog save but follows its format
    // byte in the silent one.
    const bool merged = Holds(row.mergedTypes, algorithm) || (dialog && Holds(row.dialogMergedTypes, algorithm));
    if (row.headerFirst && leadingHeader) {
        // Only the binary file is offered; where the byte asks for the six
        // formats, the silent save's file type still picks one.
        const bool six = !merged && FamilyPlan(row.familyCode, family, false).writer == SaveWriter::ByFormat;
        // With the bit-set code and byte 0x10 the writer stays ByFormat: the dialog's only entry
        // has index 1, which is binary, while a silent file type of 2 still gives Intel hex.
        return {SaveOffer::Binary, six ? SaveWriter::ByFormat : SaveWriter::Binary};
    }
    if (merged) return {SaveOffer::MergeBinary, SaveWriter::Binary};
    return FamilyPlan(row.familyCode, family, leadingHeader);
}

SavePlan PlanSave(uint32_t algorithm, uint8_t saveFamily, bool leadingHeader) {
    return PlanSave(kPlainRow, algorithm, saveFamily, leadingHeader, true);
}

std::optional<SaveWriter> WriterOfFormat(int format) {
    static constexpr SaveWriter kWriters[] = {SaveWriter::Binary,    SaveWriter::IntelHex, SaveWriter::Motorola,
                                              SaveWriter::Tektronix, SaveWriter::AsciiHex, SaveWriter::BlueCore};
    // The range test guards the subscript, so 0 and 7 give nothing while 6 reaches the last
    // writer.
    if (format < 1 || format > 6) return std::nullopt;
    return kWriters[format - 1];
}

std::string SaveFileFilter(SaveOffer offer, const ConfigOptions& o) {
    switch (offer) {
        case SaveOffer::MergeBinary:
            return "Merge Binary File(*.*)|*.*||";
        case SaveOffer::SixFormats: {
            std::string filter;
            for (size_t i = 0; i < kSixFormats.size(); ++i) {
                // The ";" before the bar leaves an empty mask at the end of the entry, which
                // FilterEntryMasks drops. Masks "*.bin" and "*.hex" give "Binary
                // File(*.bin)|*.bin;|Intel Hex File(*.hex)|*.hex" and so on.
                if (i) filter += ";|";
                filter += OneEntry(kSixFormats[i].label, o.*kSixFormats[i].mask);
            }
            return filter + "||";
        }
        case SaveOffer::Binary:
            return OneEntry("Binary File", o.BinaryFileType) + "||";
        case SaveOffer::IntelHex:
            return OneEntry("Intel Hex File", o.IntelFileType) + "||";
        case SaveOffer::Motorola:
            return OneEntry("Motorola Hex File", o.MotorolaFileType) + "||";
        case SaveOffer::Tektronix:
            return OneEntry("Tektronix Hex File", o.TektronixFileType) + "||";
        case SaveOffer::Pof:
            return OneEntry("Pof File", o.PofFileType) + "||";
        case SaveOffer::Jedec:
            return OneEntry("Jed File", o.JedecFileType) + "||";
        case SaveOffer::Prg:
            return OneEntry("Prg File", o.PrgFileType) + "||";
    }
    return {};
}

int SaveFilterIndexOfPath(const std::string& filter, const std::string& path) {
    const auto entries = FilterEntryMasks(filter);
    int catchAll = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const int entry = static_cast<int>(i + 1);
        for (const std::string& mask : entries[i]) {
            // A catch-all is only remembered, and the first one is kept, so a later entry can
            // still name the file. With "*.*" in entry 1 and "*.hex" in entry 2, "a.hex" gives 2
            // and "a.xyz" gives 1.
            if (mask == "*.*" || mask == "*") {
                if (!catchAll) catchAll = entry;
            } else if (MaskMatchesFileName(mask, path)) {
                return entry;
            }
        }
    }
    return catchAll ? catchAll : 1;
}

// Entries that do not list the type are skipped; the type must pass all the others. The pointer
// returned leads into the row's own list, so the caller does not free it.
const SaveRefusal* SaveRefusalOf(const FileSaveRow& row, CMemoryMapFile& buf, int32_t device, uint32_t algorithm) {
    for (const SaveRefusal& refusal : row.refusals) {
        if (!Holds(refusal.types, algorithm)) continue;
        bool holds = false;
        switch (refusal.test) {
            case SaveHeaderTest::NoVendorHeader:
                // The one inverted test: it passes when no vendor header is read, and finding one
                // refuses the save.
                holds = buf.ReadVendorHeader() == FALSE;
                break;
            case SaveHeaderTest::FatHeader:
                holds = buf.CheckFatHeader(device) != FALSE;
                break;
            case SaveHeaderTest::Container: {
                const ContainerLayout* layout = LayoutForAlgorithm(algorithm);
                // A type without a known container layout fails the test and is refused.
                holds = layout && CheckContainerImage(buf, *layout) != FALSE;
                break;
            }
            case SaveHeaderTest::MassHeader:
                holds = buf.ReadMassHeader() != FALSE;
                break;
            case SaveHeaderTest::MangoHeader:
                holds = buf.ReadMangoHeader() != FALSE;
                break;
        }
        if (!holds) return &refusal;
    }
    return nullptr;
}

FileSaveResult RunFileSave(CMemoryMapFile& buf, const ConfigOptions& options, const FileSaveRequest& request,
                           const RunFlag* run) {
    return SaveRun(buf, options, request, run).Run();
}

}  // namespace tvbuf
