/*
 * Saves a range or image from the buffer to a file, either through a save dialog or silently to a
 * given path. RunFileSave builds a SaveRun, whose Run finds the device record, checks the image
 * header its type needs, gets a plan from PlanSave, lets Choose settle path and writer, and hands
 * both to Write. The plan's offer decides the dialog filter and its writer decides the output
 * format, so the two come from one decision. Filter entries, silent file types and writers share
 * one 1-based numbering, which the tables here must keep in step.
 */
#include "control/buffer/file_save.h"

#include <algorithm>
#include <array>
#include <vector>

#include "control/buffer/binary_files.h"
#include "control/buffer/emmc_containers.h"
#include "control/buffer/file_open.h"
#include "control/buffer/fuse_files.h"
#include "control/buffer/hex_formats.h"
#include "control/buffer/image_headers.h"
#include "control/buffer/memory_map_file.h"
#include "control/buffer/vendor_header.h"
#include "control/buffer/device_view.h"
#include "platform/desktop.h"

namespace tvbuf {

namespace {

// Image types whose buffer is a merged image: saved whole as binary. 275 is
// not one of them (its save family decides), 401 is.
constexpr uint16_t kMergeTypes[] = {259, 260, 262, 263, 264, 266, 267, 268, 271, 272,
                                    273, 274, 276, 277, 279, 280, 401};

bool IsMergeType(uint32_t algorithm) {
    return std::find(std::begin(kMergeTypes), std::end(kMergeTypes), algorithm) != std::end(kMergeTypes);
}
bool IsCommonTarType(uint32_t algorithm) { return algorithm == kAlgCommonTar || algorithm == kAlgCommonTarUfs; }

// The six formats of the family-0 filter, with their masks.
struct Format {
    const char* label;
    // A pointer to member rather than a string, so the masks are read from the ConfigOptions
    // passed in when the filter is built.
    const std::string ConfigOptions::*mask;
};
// The order is binding: position plus one is the dialog's filter index, and WriterOfFormat turns
// that same number into a writer. Moving a row here without moving its writer would save in
// another format than the one picked.
constexpr std::array<Format, 6> kSixFormats = {{
    {"Binary File", &ConfigOptions::BinaryFileType},
    {"Intel Hex File", &ConfigOptions::IntelFileType},
    {"Motorola Hex File", &ConfigOptions::MotorolaFileType},
    {"Tektronix Hex File", &ConfigOptions::TektronixFileType},
    {"ASCII File", &ConfigOptions::ASCIIFileType},
    {"BlueCore3 Hex File", &ConfigOptions::BlueCoreFileType},
}};

// Builds one description and mask pair without the closing bars: "Pof File" with masks "*.pof"
// gives "Pof File(*.pof)|*.pof".
std::string OneEntry(const char* label, const std::string& masks) {
    return std::string(label) + "(" + masks + ")|" + masks;
}

// A leading vendor or SMD header, looked at without refreshing the buffer's
// copies of their fields.
bool LeadingHeader(CMemoryMapFile& buf) {
    if (!buf.HasMapping()) return false;
    uint8_t head[8] = {};
    const uint64_t size = buf.BufferSize();
    if (size < sizeof head || !buf.ReadData(0, head, sizeof head)) return false;
    // Each signature counts only if the buffer also reaches that header's minimum size, so
    // matching first bytes in a shorter buffer are not taken for a header.
    return (size >= kVendorMinBuffer && HasVendorMagic(head, sizeof head)) ||
           (size >= kSmdHeaderSize && IsSmdHeader(head, sizeof head));
}

// While it lives, the buffer's messages go through a window of the calling
// thread that passes them on to the owner, boxes as log lines: the silent
// save shows no box, whatever a writer has to say.
class BoxesAsLogLines {
public:
    explicit BoxesAsLogLines(CMemoryMapFile& buf) : buf_(buf), owner_(buf.OwnerWindow()) {
        if (!owner_) return;
        // The lambda captures this local copy of the handle, not the object, so it does not depend
        // on the members.
        const HWND owner = owner_;
        relay_ = CreateMessageWindow([owner](HWND, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
            // Other messages to the relay are answered with 0 and do not reach the owner.
            if (msg != UM_MESSAGE_REQUEST && msg != UM_PROGRESS_RANGE && msg != UM_PROGRESS_POS) return 0;
            // Relies on the numeric order of the kinds: those up to MK_INFORMATION become log
            // lines, higher ones pass unchanged. A new kind must be placed on the right side of
            // that limit.
            if (msg == UM_MESSAGE_REQUEST && wParam <= MK_INFORMATION) wParam = MK_LOG;
            return SendMessage(owner, msg, wParam, lParam);
        });
        // If the window could not be created, the buffer keeps its real owner and the destructor
        // has nothing to undo.
        if (relay_) buf_.SetOwnerWindow(relay_);
    }
    ~BoxesAsLogLines() {
        if (!relay_) return;
        // The owner goes back first, so the buffer does not hold the handle of a destroyed window.
        buf_.SetOwnerWindow(owner_);
        DestroyWindow(relay_);
    }
    // A copy would restore the owner and destroy the same window a second time.
    BoxesAsLogLines(const BoxesAsLogLines&) = delete;
    BoxesAsLogLines& operator=(const BoxesAsLogLines&) = delete;

private:
    CMemoryMapFile& buf_;
    HWND owner_;
    HWND relay_ = nullptr;
};

class SaveRun {
public:
    // The owner is read once here, before any relay is installed, so Send reaches the real owner
    // even while the buffer points at the relay.
    SaveRun(CMemoryMapFile& buf, const ConfigOptions& options, const FileSaveRequest& request, const RunFlag* run)
        : buf_(buf), options_(options), request_(request), run_(run), owner_(buf.OwnerWindow()),
          silent_(request.reporting == LoadReporting::Silent) {}

    FileSaveResult Run();

private:
    void Send(MessageKind kind, const char* text) const {
        if (owner_) SendMessageRequest(owner_, kind, text);
    }
    std::optional<std::string> Choose(const SavePlan& plan, SaveWriter& writer) const;
    int32_t Write(SaveWriter writer, const std::string& path) const;

    CMemoryMapFile& buf_;
    // Held by reference: options and request must outlive the run.
    const ConfigOptions& options_;
    const FileSaveRequest& request_;
    const RunFlag* run_;
    HWND owner_;
    bool silent_;
    // Null until Run has found the record; Write dereferences it for the common TAR case, so Write
    // must not be called earlier.
    const DeviceView* device_ = nullptr;
};

// The file and, for the six formats, the writer of the format chosen.
std::optional<std::string> SaveRun::Choose(const SavePlan& plan, SaveWriter& writer) const {
    if (silent_) {
        // The caller's file type matters only when the plan leaves the format open. For a fixed
        // writer, such as Jedec, it is ignored, even if it is out of range.
        if (writer == SaveWriter::ByFormat) {
            const std::optional<SaveWriter> chosen = WriterOfFormat(request_.fileType);
            if (!chosen) return std::nullopt;
            writer = *chosen;
        }
        return request_.path;
    }
    platform::FileDialogRequest dialog;
    dialog.filter = SaveFileFilter(plan.offer, options_);
    dialog.mustExist = false;
    dialog.overwritePrompt = true;
    // Zero means the dialog reported no entry, since real entries start at 1.
    int index = 0;
    dialog.filterIndex = &index;
    std::optional<std::string> chosen = platform::Desktop().ChooseSaveFile(owner_, dialog);
    if (!chosen || chosen->empty()) return std::nullopt;
    if (writer == SaveWriter::ByFormat) {
        // Without a reported entry the file name decides: if only the second entry's masks match
        // the name, index becomes 2 and the writer IntelHex.
        if (index == 0) index = SaveFilterIndexOfPath(dialog.filter, *chosen);
        const std::optional<SaveWriter> byIndex = WriterOfFormat(index);
        if (!byIndex) return std::nullopt;
        writer = *byIndex;
    }
    return chosen;
}

// Returns the writer's own result, zero meaning failure. The Pof and Jedec writers take the device
// record instead of the buffer range.
int32_t SaveRun::Write(SaveWriter writer, const std::string& path) const {
    const uint64_t start = options_.BufferStart, end = options_.BufferEnd;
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
            CommonTarBlock& block = TheCommonTarBlock();
            // The block is shared rather than owned by this run, so it is cleared and named anew
            // before the writer runs; otherwise a name from an earlier save could remain.
            block.Clear();
            const std::string_view name = device_->NameView();
            // substr cuts a longer device name to kMaxName characters and leaves a shorter one
            // whole.
            block.SetName(0, std::string(name.substr(0, CommonTarBlock::kMaxName)));
            return SaveCommonTarFile(buf_, path, start, end, run_);
        }
        // Choose replaces ByFormat with a concrete writer or gives up, so Run does not arrive here
        // with it.
        case SaveWriter::ByFormat:
            break;
    }
    return FALSE;
}

// Each early return hands back the default result, ok FALSE and no path; both are filled only
// after a writer has succeeded.
FileSaveResult SaveRun::Run() {
    FileSaveResult result;
    const DeviceCatalog* library = buf_.Library();
    if (!library || library->IsEmpty()) return result;
    device_ = library->View(request_.device);
    if (!device_) return result;
    const uint32_t algorithm = device_->Algorithm;
    const uint8_t family = device_->SaveFamily;

    // Checked before the start message and the dialog, so a refused save neither announces an
    // operation nor asks for a file.
    if (!HasNeededHeader(buf_, request_.device, algorithm)) {
        if (!silent_) {
            const std::optional<SaveHeaderRefusal> refusal = HeaderRefusalOf(algorithm);
            if (refusal) Send(refusal->kind, refusal->text);
        }
        return result;
    }
    if (owner_) SendMessage(owner_, UM_OPERATION_STATE, kOperationStart, 0);

    // The buffer start is read only when it can change the plan; for the other types the first
    // test already ends the expression.
    const bool header = NeedsLeadingHeader(algorithm, family) && LeadingHeader(buf_);
    const SavePlan plan = PlanSave(algorithm, family, header);
    SaveWriter writer = plan.writer;
    const std::optional<std::string> path = Choose(plan, writer);
    if (!path) return result;

    int32_t written = FALSE;
    if (silent_) {
        // The relay lives just for this block, so the owner is restored before the path is logged
        // below.
        BoxesAsLogLines quiet(buf_);
        written = Write(writer, *path);
    } else {
        written = Write(writer, *path);
    }
    if (written == 0) return result;
    Send(MK_LOG, path->c_str());
    result.ok = written;
    result.path = path;
    return result;
}

}  // namespace

// Must mirror the order of tests in PlanSave: a type settled there before leadingHeader is looked
// at has to give false here. Otherwise Run reads the header for nothing or, worse, passes false
// where it counts.
bool NeedsLeadingHeader(uint32_t algorithm, uint8_t saveFamily) {
    return !IsCommonTarType(algorithm) && !IsMergeType(algorithm) && saveFamily != 0 && saveFamily != 1;
}

// The first match wins. Type 272 is saved as binary whatever its family, while 275 with family 3
// goes on to the header test: Binary with a leading header, Motorola without.
SavePlan PlanSave(uint32_t algorithm, uint8_t saveFamily, bool leadingHeader) {
    if (IsCommonTarType(algorithm)) return {SaveOffer::MergeBinary, SaveWriter::CommonTar};
    if (IsMergeType(algorithm)) return {SaveOffer::MergeBinary, SaveWriter::Binary};
    if (saveFamily == 0) return {SaveOffer::SixFormats, SaveWriter::ByFormat};
    if (saveFamily == 1 || leadingHeader) return {SaveOffer::Binary, SaveWriter::Binary};
    switch (saveFamily) {
        case 2: return {SaveOffer::IntelHex, SaveWriter::IntelHex};
        case 3: return {SaveOffer::Motorola, SaveWriter::Motorola};
        case 4: return {SaveOffer::Tektronix, SaveWriter::Tektronix};
        case 5: return {SaveOffer::Pof, SaveWriter::Pof};
        case 6: return {SaveOffer::Jedec, SaveWriter::Jedec};
        default: return {SaveOffer::SixFormats, SaveWriter::ByFormat};
    }
}

std::optional<SaveWriter> WriterOfFormat(int format) {
    static constexpr SaveWriter kWriters[] = {SaveWriter::Binary,    SaveWriter::IntelHex, SaveWriter::Motorola,
                                              SaveWriter::Tektronix, SaveWriter::AsciiHex, SaveWriter::BlueCore};
    // Guards the table access: 1 gives kWriters[0], 6 gives kWriters[5], and 0 or 7 gives nothing.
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
                // Separates entries, so with masks "*.bin" and "*.hex" the text runs "Binary
                // File(*.bin)|*.bin;|Intel Hex File(*.hex)|*.hex" and on to the closing bars.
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
    }
    return {};
}

// With entry masks "*.*" and "*.hex", the path "a.hex" first notes entry 1 as catch-all, then
// returns 2; "a.xyz" finds no mask of its own and gets 1.
int SaveFilterIndexOfPath(const std::string& filter, const std::string& path) {
    const auto entries = FilterEntryMasks(filter);
    int catchAll = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const int entry = static_cast<int>(i + 1);
        for (const std::string& mask : entries[i]) {
            if (mask == "*.*" || mask == "*") {
                // Keeps the first catch-all entry; later ones do not replace it.
                if (!catchAll) catchAll = entry;
            } else if (MaskMatchesFileName(mask, path)) {
                return entry;
            }
        }
    }
    return catchAll ? catchAll : 1;
}

// Also serves as the list of types that need a header, since HasNeededHeader asks it first. A type
// added here must have a check there too, or a container layout, or its saves are refused.
std::optional<SaveHeaderRefusal> HeaderRefusalOf(uint32_t algorithm) {
    switch (algorithm) {
        case kAlgMassImage:
            return SaveHeaderRefusal{MK_ERROR, "Can not save the file because the mass header not contains."};
        case kAlgMango:
            return SaveHeaderRefusal{MK_ERROR, "Can not save the file because the mango header not contains."};
        case kAlgFat:
        case kAlgFat32K:
        case kAlgRfsFat:
        case kAlgRfsFatVer2:
            return SaveHeaderRefusal{MK_WARNING, "Can not save the file because the FAT32/MBR header not contains."};
        case kAlgGptExtFat:
        case kAlgGptExtFatVar:
            return SaveHeaderRefusal{MK_WARNING, "Can not save the file because the GPTEXTFAT header not contains."};
        case kAlgEmmcBootGpt:
        case kAlgEmmcBootGptVar:
        case kAlgEmmcBootSGpt:
            return SaveHeaderRefusal{MK_WARNING,
                                     "Can not save the file because the EMMCBOOTGPT header not contains."};
        case kAlgEmmcNvidia:
        case kAlgEmmcNvidiaVar:
            return SaveHeaderRefusal{MK_WARNING, "Can not save the file because the EMMCNVIDIA header not contains."};
        case kAlgQ8x60M2K:
        case kAlgQ8x60M2KVar:
            return SaveHeaderRefusal{MK_WARNING,
                                     "Can not save the file because the Q8x60M2K_EMMCSMD header not contains."};
        default:
            return std::nullopt;
    }
}

bool HasNeededHeader(CMemoryMapFile& buf, int32_t device, uint32_t algorithm) {
    if (!HeaderRefusalOf(algorithm)) return true;
    switch (algorithm) {
        case kAlgMassImage:
            return buf.ReadMassHeader() != FALSE;
        case kAlgMango:
            return buf.ReadMangoHeader() != FALSE;
        case kAlgFat:
        case kAlgFat32K:
        case kAlgRfsFat:
        case kAlgRfsFatVer2:
            return buf.CheckFatHeader(device) != FALSE;
        default: {
            const ContainerLayout* layout = LayoutForAlgorithm(algorithm);
            // A type without a known layout counts as lacking its header; the null test also keeps
            // the dereference from running.
            return layout && CheckContainerImage(buf, *layout) != FALSE;
        }
    }
}

FileSaveResult RunFileSave(CMemoryMapFile& buf, const ConfigOptions& options, const FileSaveRequest& request,
                           const RunFlag* run) {
    // The temporary SaveRun lives until Run returns, so its references to the arguments stay valid
    // throughout.
    return SaveRun(buf, options, request, run).Run();
}

}  // namespace tvbuf
