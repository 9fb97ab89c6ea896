/*
 * Opens one device file into the programmer's buffer, either through a file dialog or silently
 * with a path and kind from the request. RunFileOpen builds one OpenRun per call. Its Run method
 * walks Road: find the device, choose the file, test it, size the buffer from the file or its
 * header, clear, read, then check. A refusal that comes after the file is chosen and before it is
 * read whole goes through PutBack, which restores or clears the buffer. The filter helpers at the
 * end build the dialog's entries and turn a chosen entry or a file name back into a load kind.
 */
#include "control/buffer/files/file_open.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "control/buffer/files/boxes_as_log_lines.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/buffer_undo.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/container_loaders.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/formats/fuse_files.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/images/image_headers.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/images/nand_image.h"
#include "control/buffer/images/smd_images.h"
#include "control/buffer/ufs/ufs_partition_check.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/base/device_view.h"
#include "platform/desktop.h"

namespace tvbuf {

namespace {

// Values of a device's Algorithm field that Prepare or the tables in PlainOpenRow act on by name.
// Other image types appear there as bare numbers, so a search for one type has to cover both
// forms.
constexpr uint16_t kAlgWholeFile = 119;
constexpr uint16_t kAlgEmmcSmd = 259;
constexpr uint16_t kAlgEmmcSmd2 = 276;
constexpr uint16_t kAlgEmmcSmdOwn = 260;
constexpr uint16_t kAlgExt4Compressed = 289;
constexpr uint16_t kAlgHeader269 = 269;
constexpr uint16_t kAlgCountTable = 275;

// Values of a device's FileFamily, matched by the family table in PlainOpenRow, which decides the
// dialog filter, the reader and the tests before reading.
constexpr uint8_t kFamilyHexOrBinary = 1;
constexpr uint8_t kFamilyBinary = 2;
constexpr uint8_t kFamilyHex = 3;
constexpr uint8_t kFamilyPof = 4;

// Length of the tagged block in front of a common image. It is left out of the buffer: Prepare
// subtracts it from the buffer size and Read starts the load behind it, and the two must agree.
constexpr uint64_t kCommonBlockBytes = 1024;
// Device names are compared over this full width, so the bytes after a shorter name take part in
// the comparison too.
constexpr size_t kNameBytes = 20;

constexpr const char* kNoFatHeader = "Can not open the file because the FAT32/MBR header not contains.";
constexpr const char* kNoCommonHeader = "Can not open the file because the common header not contains.";
constexpr const char* kNotEmmcSmd = "The selected file is not eMMC SMD image file.";
constexpr const char* kEmmcOpenFailed = "eMMC File Open Failed.";
constexpr const char* kNotMergeSmd = "The selected file is not Merge SMD image file.";
constexpr const char* kTotalCountError = "Total Count Error.";
constexpr const char* kVendorHeaderRefused = "Can not open the file because the samsung header contains.";

// Where each managed image type keeps its identity, and the header the
// identity is read from.
constexpr IdentityRow kPlainIdentities[] = {
    {259, {IdentityAction::Compare, 1072, 1536}},
    {261, {IdentityAction::StampOrCompare, 1840, 2560}},
    {265, {IdentityAction::StampOrCompare, 1840, 2560}},
    {262, {IdentityAction::Compare, 2096, 2560}},
    {263, {IdentityAction::Compare, 7680, 7680 + kImageIdentitySize}},
    {264, {IdentityAction::Compare, 7680, 7680 + kImageIdentitySize}},
    {266, {IdentityAction::Compare, 480, 480 + kImageIdentitySize}},
    {267, {IdentityAction::Compare, 480, 480 + kImageIdentitySize}},
    {268, {IdentityAction::Compare, 480, 480 + kImageIdentitySize}},
    {272, {IdentityAction::Compare, 480, 480 + kImageIdentitySize}},
    {273, {IdentityAction::Compare, 480, 480 + kImageIdentitySize}},
    {274, {IdentityAction::Compare, 480, 480 + kImageIdentitySize}},
    {277, {IdentityAction::Compare, 480, 480 + kImageIdentitySize}},
    {279, {IdentityAction::Compare, 480, 480 + kImageIdentitySize}},
    {280, {IdentityAction::Compare, 480, 480 + kImageIdentitySize}},
    {271, {IdentityAction::Compare, 2530, 2560}},
    {269, {IdentityAction::StampWhenEmpty, 88, 616}},
    {kAlgCommonTar, {IdentityAction::CompareSums, 480, 480 + kImageIdentitySize}},
};

// The first field takes the path and the second the cause from WhyNotLoadable, the order in which
// RefuseSilently passes them.
constexpr const char* kCannotOpen = "%s cannot be opened: %s.";

// The file's size, nothing when it cannot be opened.
std::optional<uint64_t> FileSize(const std::string& path) {
    // Folders, pipes and device nodes count as having no size, so callers that refuse on an empty
    // result accept regular files alone.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// Why a file cannot be opened for loading.
std::string WhyNotLoadable(const std::string& path) {
    // Called after FileSize has already failed. Each test repeats one way in which that can
    // happen; reaching the last return means the file opens now, so its state must have changed
    // between the two looks.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    const int fd = OpenInputFile(path);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    return "it changed while it was examined";
}

// Exactly `length` bytes at `offset`, or false: a short file never leaves
// stale bytes to compare.
bool ReadExact(const std::string& path, uint64_t offset, void* out, uint64_t length) {
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. End of
    // file and an error both end it, and the final comparison turns either into false. The
    // caller's buffer may then be partly written and must not be used.
    const int fd = tvbuf::OpenInputFile(path);
    if (fd < 0) return false;
    uint8_t* p = static_cast<uint8_t*>(out);
    uint64_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    close(fd);
    return done == length;
}

uint32_t Le32At(const uint8_t* p) { return Le32(p); }
// The first word is the low half. The cast comes before the shift because shifting a 32-bit value
// by 32 is undefined. A low word of 0x10 and a high word of 1 give 0x100000010.
uint64_t Le64At(const uint8_t* p) { return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// The comparison includes the tag's terminating zero, so a longer text that merely begins with the
// tag does not match. The caller must supply at least the tag's length plus one byte.
bool HasCommonTag(const uint8_t* head) {
    return std::memcmp(head, CommonTarBlock::kTag, std::strlen(CommonTarBlock::kTag) + 1) == 0;
}

std::string Join(const std::array<const std::string*, 6>& masks) {
    std::string out;
    for (size_t i = 0; i < masks.size(); ++i) {
        if (i) out += ';';
        out += *masks[i];
    }
    return out;
}

// The one call's state: the messages by the reporting policy, the device and
// the buffer steps.
class OpenRun {
public:
    // The buffer, options and request are kept as references and must outlive the run. The members
    // initialise in their declared order, not in the order of this list.
    OpenRun(CMemoryMapFile& buf, ConfigOptions& options, const FileOpenRequest& request, const RunFlag* run)
        : buf_(buf), options_(options), request_(request), run_(run), owner_(buf.OwnerWindow()),
          silent_(request.reporting == LoadReporting::Silent), row_(OpenRowOf(buf)) {}

    FileOpenResult Run();

private:
    FileOpenResult Road();
    // After a refusal: the buffer as the open found it, or cleared where the
    // open cleared it before reading.
    void PutBack(FileOpenResult& result);
    // A refusal the dialog open shows as `kind`; the silent open logs it.
    bool Refuse(MessageKind kind, const char* text) const {
        Send(silent_ ? MK_LOG : kind, text);
        return false;
    }
    // A refusal for which the dialog open has no box: either open logs why
    // (format: the file's path, then `detail`).
    bool RefuseSilently(const char* format, const std::string& detail = {}) const {
        // Path and detail are both passed whatever the format uses. The finished line is cut at
        // 1023 characters.
        char text[1024];
        std::snprintf(text, sizeof text, format, path_.c_str(), detail.c_str());
        Send(MK_LOG, text);
        return false;
    }
    // Without a window to tell, the line goes to the control's log file, so
    // that no refusal passes unsaid.
    void Send(MessageKind kind, const char* text) const {
        if (owner_)
            SendMessageRequest(owner_, kind, text);
        else
            CMemoryMapFile::WriteLog("%s", text);
    }
    // A device without a known size counts as 0 bytes, so any non-empty image then exceeds it.
    uint64_t DeviceSize() const { return device_->BufferSize().value_or(0); }
    // A merge image sized by its file: within the device where the row asks.
    bool ResizeToImage(uint64_t bytes) { return row_.imagesWithinDevice ? ResizeFromHeader(bytes) : Resize(bytes); }
    // The tag the row demands of a pack in place of the ID patterns; true
    // when it has none or the file carries it.
    bool TagPresent(const OpenTagRow& tag) const {
        // The expected bytes are padded with zeros to 32. Where the row's length exceeds the tag's
        // text, those zeros belong to what is asked of the file: an 8-character text with length
        // 12 asks for four zero bytes after it. A length above 32 fails without looking at the
        // file.
        char expected[32] = {};
        std::memcpy(expected, tag.tag, std::min<size_t>(std::strlen(tag.tag), sizeof expected));
        return tag.length <= sizeof expected && CMemoryMapFile::FileHasTag(path_, 0, tag.length, expected);
    }
    // The ID patterns, or the row's tag of the pack; false after the refusal.
    bool MarkOfImage(const char* refusal) const {
        if (const OpenTagRow* tag = row_.TagFor(algorithm_))
            return TagPresent(*tag) || Refuse(MK_WARNING, tag->refusal);
        return CMemoryMapFile::MatchFileIdPatterns(*device_, path_) || Refuse(MK_WARNING, refusal);
    }
    // The sum of two u32 header fields, in 32 bits unless the row takes 64.
    uint64_t SizeSum(uint32_t a, uint64_t b) const {
        // The width changes the result once the sum passes 32 bits: 0xFFFFFFF0 plus 0x20 gives
        // 0x10 in the narrow form and 0x100000010 in the wide one.
        return row_.wideHeaderSizes ? a + b : static_cast<uint32_t>(a + static_cast<uint32_t>(b));
    }
    std::string_view DeviceName() const { return device_->NameView(); }

    bool Choose();
    // The "CAVHEAD0" the row demands of its pack (the dialog open only).
    bool CavHeaderTest() const;
    bool IdAndSizeChecks();
    bool Prepare();
    bool PrepareContainer(const ContainerLayout& layout);
    bool DeviceTest(uint64_t at, uint64_t readBytes);
    bool CommonBlockTest();
    bool Resize(uint64_t bytes);
    bool ResizeFromHeader(uint64_t bytes);
    bool HexProbe() const;
    // A file of no bytes is refused before the buffer is touched.
    bool Yields() const;
    bool Read();
    bool ReadHex(uint64_t fileOffset, uint64_t bufferOffset);
    std::optional<std::pair<uint64_t, uint64_t>> BinaryCover() const;
    bool AfterContainerLoad(const ContainerLayout& layout);
    bool FileStillWhole();
    // What a reader that named no cause met: the buffer, the file, or what
    // the file holds.
    std::string ReadRefusalCause() const;
    BOOL OpenWithDialog(DialogOpen open, std::string& chosen);
    // The byte the buffer is cleared with before a load.
    uint8_t ClearValue() const {
        // A zeroFillPack of 0 means the row names no such pack. Without that test every device
        // whose algorithm_ is 0 would be filled with zeros. Otherwise the low byte of DefaultData
        // counts, so 0x1FF gives 0xFF.
        return row_.zeroFillPack != 0 && algorithm_ == row_.zeroFillPack ? 0x00
                                                                        : static_cast<uint8_t>(options_.DefaultData & 0xFF);
    }
    bool BinaryKind() const { return kind_ == OpenKind::Binary; }

    CMemoryMapFile& buf_;
    ConfigOptions& options_;
    const FileOpenRequest& request_;
    const RunFlag* run_;
    HWND owner_;
    bool silent_;
    const FileOpenRow& row_;
    const OpenFamily* plan_ = nullptr;  // the device's file family
    const DeviceView* device_ = nullptr;
    DeviceCatalog* catalog_ = nullptr;
    // The device's Algorithm, or 0 where the row does not tell pack types apart. The row's tables
    // are looked up with this value, while the switches in Prepare use imageKind_.
    uint32_t algorithm_ = 0;
    // The pack index where it names one of the shared image kinds, else 0.
    uint32_t imageKind_ = 0;
    std::string path_;
    OpenKind kind_ = OpenKind::Binary;
    // Set in Road just before Prepare, so Choose and IdAndSizeChecks cannot rely on it. It is also
    // the length that FileStillWhole expects to find after reading.
    uint64_t fileSize_ = 0;
    // The answer of CheckContainerFile: negative refuses the file, 0 sends it to the container's
    // own loader, and anything else leaves it to the ordinary readers. It starts at 1 so that
    // files which are not containers take the ordinary way.
    int containerAnswer_ = 1;
    // The file starts with the tagged common block. Read and BinaryCover then start behind that
    // block and ignore the FileOffset option.
    bool commonTagged_ = false;
    // Set when Read hands the file to LoadBinaryFile. It selects how a failed read is explained
    // and is passed on to the checks after loading.
    bool binaryLoad_ = false;
    uint64_t binaryFileOffset_ = 0;  // where the binary load starts in the file
    bool hexLoad_ = false;
    uint16_t jedecChecksum_ = 0;
    // What the open overwrites, and the ends it may change.
    std::optional<BufferUndo> undo_;
    uint64_t endBefore_ = 0;
    int64_t checksumEndBefore_ = 0;
    // The buffer was cleared before reading: with the byte, the range the
    // clearing left to the binary reader and how far it got.
    bool cleared_ = false;
    uint8_t clearFill_ = 0;
    std::optional<std::pair<uint64_t, uint64_t>> cover_;
    uint64_t filledEnd_ = 0;  // how far the clearing got
    bool clearFailed_ = false;  // the clearing could not write the buffer (and said so)
    // Set by FileStillWhole and read by PutBack, which sends the message once it knows what the
    // buffer holds.
    bool fileChanged_ = false;
    bool readWhole_ = false;  // the reader took the whole file
    std::string readWhy_;     // why the reader refused, where it says so
    std::string readLeftOut_;  // what a hex load that stands left out of the buffer
    std::string readSays_;     // the line a fuse reader refused the file with
    std::string readCause_;    // why the step after an image's reader refused it
};

// Settles path_ and kind_. A silent open copies both from the request; a dialog open derives the
// kind from the filter entry the operator picked. False means the dialog was cancelled, which is
// not reported as a refusal.
bool OpenRun::Choose() {
    if (silent_) {
        path_ = request_.path;
        kind_ = request_.kind;
        return true;
    }
    platform::FileDialogRequest dialog;
    dialog.filter = OpenFileFilter(plan_->filter, options_);
    dialog.defaultExtension = "*.*";
    dialog.mustExist = true;
    int index = 0;
    dialog.filterIndex = &index;
    std::optional<std::string> chosen = platform::Desktop().ChooseOpenFile(owner_, dialog);
    if (!chosen) return false;
    path_ = *chosen;
    // Where the dialog reports no filter entry, the first entry whose masks fit the file name is
    // taken. A name that fits none gives 0, raised here to the first entry.
    if (index <= 0) index = std::max(1, FilterIndexOfPath(dialog.filter, path_));
    kind_ = KindOfFilterIndex(plan_->filter, index);
    return true;
}

// Called from two places: Road calls it before the other checks where the row sets cavHeaderFirst,
// and Prepare calls it otherwise. Rows differ in which device field they compare, hence the member
// pointer.
bool OpenRun::CavHeaderTest() const {
    // The zero test stands before the member pointer is followed, so that the pointer is used just
    // for rows that name a pack.
    if (silent_ || row_.cavHeaderPack == 0 || device_->*row_.cavHeaderPackOf != row_.cavHeaderPack) return true;
    return CMemoryMapFile::FileHasCavHeader(path_) || Refuse(MK_WARNING, kMagicCodeMismatch);
}

// Applies to files chosen as binary in families that ask for these checks; hex text skips them
// because its file size says little about the size of its data. The OverSizeFileLoad option drops
// the size test but not the ID patterns.
bool OpenRun::IdAndSizeChecks() {
    if (!plan_->binaryChecks || !BinaryKind()) return true;
    if (row_.idPatterns && !CMemoryMapFile::MatchFileIdPatterns(*device_, path_))
        return Refuse(MK_WARNING, kMagicCodeMismatch);
    if (options_.OverSizeFileLoad) return true;
    const std::optional<uint64_t> size = FileSize(path_);
    if (!size) return RefuseSilently(kCannotOpen, WhyNotLoadable(path_));
    if (*size > DeviceSize()) {
        // Without a window nobody can answer, so the question counts as answered with no and the
        // larger file is refused.
        const LRESULT answer = owner_ ? SendMessageRequest(owner_, MK_QUESTION, kFileBiggerQuestion) : IDNO;
        if (answer == IDNO) return RefuseSilently("%s is larger than the buffer and is not loaded.%s");
    }
    return true;
}

// Replaces the mapping and moves the buffer end and the device's checksum end along with it, so
// the three describe the same size. A size of 0x1000 sets both ends to 0xFFF. On failure both ends
// return to their former values and the open is refused.
bool OpenRun::Resize(uint64_t bytes) {
    const uint64_t oldSize = buf_.BufferSize();
    const uint64_t oldEnd = options_.BufferEnd;
    const int64_t oldChecksumEnd = device_->ChecksumEnd;
    buf_.CloseMapping();
    // A size of 0 must not get in here, because bytes - 1 would wrap to the largest 64-bit value.
    // It drops through to the refusal instead.
    if (bytes > 0) {
        options_.BufferEnd = bytes - 1;
        catalog_->SetChecksumEnd(request_.device, static_cast<int64_t>(bytes - 1));
        if (buf_.CreateMapping(bytes)) return true;
    }
    // The buffer goes back to its old size, so that later commands still
    // find one.
    options_.BufferEnd = oldEnd;
    catalog_->SetChecksumEnd(request_.device, oldChecksumEnd);
    if (oldSize > 0) buf_.CreateMapping(oldSize);
    return Refuse(MK_ERROR, kCreateBufferFailed);
}

// For sizes stated inside a file: such a number must fit the device before any memory is mapped
// for it. A stated size of 0 passes this test and is refused by Resize.
bool OpenRun::ResizeFromHeader(uint64_t bytes) {
    if (bytes > DeviceSize()) return Refuse(MK_WARNING, kFileBigger);
    return Resize(bytes);
}

// Compares the device name stored at `at` with the selected device. The file must hold all of
// readBytes, although just the name is compared. Callers must keep at + 20 within readBytes, as
// 2530 + 20 is within 2560.
bool OpenRun::DeviceTest(uint64_t at, uint64_t readBytes) {
    std::vector<uint8_t> head(readBytes);
    if (!ReadExact(path_, 0, head.data(), readBytes)) return Refuse(MK_WARNING, kFileTooShort);
    const char* name = reinterpret_cast<const char*>(head.data() + at);
    if (std::memcmp(name, device_->Name, kNameBytes) == 0) return true;
    // The second chance for a name that is not identical: another device of the same family is
    // accepted. strnlen keeps a name without a terminating zero inside its 20 bytes.
    if (buf_.Library() &&
        IsSameDeviceFamily(*buf_.Library(), request_.device, std::string_view(name, strnlen(name, kNameBytes))))
        return true;
    // Refuse would turn this into a log line in a silent open; such rows want the warning shown
    // all the same, so it is sent directly.
    if (silent_ && row_.silentDeviceTestWarns) {
        Send(MK_WARNING, kDeviceDiffersText);
        return false;
    }
    return Refuse(MK_WARNING, kDeviceDiffersText);
}

// Tests a common image against the device and fills the shared CommonTarBlock, which outlives this
// call. It is cleared first, so a refused file does not leave the block of an earlier image
// behind.
bool OpenRun::CommonBlockTest() {
    CommonTarBlock& block = TheCommonTarBlock();
    block.Clear();
    uint8_t head[kCommonBlockBytes];
    ImageIdentity identity{};
    if (!ReadExact(path_, 0, head, sizeof head) || !ReadExact(path_, 1504, &identity, sizeof identity))
        return Refuse(MK_WARNING, kFileTooShort);
    // The identity is read at 1504, which is 480 bytes behind the 1024-byte block; 480 is also the
    // offset at which other image types keep theirs.
    if (std::memcmp(identity.Device, device_->Name, kNameBytes) == 0) {
        std::memcpy(&block, head, sizeof block);
        return true;
    }
    // If the identity names another device, the block's own list of names may still hold this one.
    // Slots are 32 bytes apart and start at 32, so slot 2 is compared at offset 96.
    for (size_t i = 0; i < CommonTarBlock::kSlots; ++i) {
        if (std::memcmp(head + 32 + 32 * i, device_->Name, kNameBytes) == 0) {
            std::memcpy(&block, head, sizeof block);
            return true;
        }
    }
    // Even after a mismatch the shared block is left with the tag and the selected device's name
    // in its first slot. The name is cut one byte short of the slot, so the slot's last byte is
    // not overwritten.
    std::memcpy(block.tag, CommonTarBlock::kTag, std::strlen(CommonTarBlock::kTag) + 1);
    const std::string_view name = DeviceName();
    std::memcpy(block.names[0], name.data(), std::min(name.size(), sizeof block.names[0] - 1));
    return Refuse(MK_WARNING, kDeviceDiffersText);
}

// Sizes the buffer for a container image. The answer is kept in containerAnswer_ because Read and
// BinaryCover must later take the same branch.
bool OpenRun::PrepareContainer(const ContainerLayout& layout) {
    containerAnswer_ = CheckContainerFile(buf_, layout, path_);
    if (containerAnswer_ < 0) {
        char text[128];
        std::snprintf(text, sizeof text, "Can not open the file because the %s header not contains.",
                      layout.algorithm == kAlgGptExtFat || layout.algorithm == kAlgGptExtFatVar ? "GPTEXTFAT"
                      : layout.algorithm == kAlgEmmcNvidia || layout.algorithm == kAlgEmmcNvidiaVar
                          ? "EMMCNVIDIA"
                      : layout.algorithm == kAlgQ8x60M2K || layout.algorithm == kAlgQ8x60M2KVar
                          ? "Q8x60M2K_EMMCSMD"
                          : "EMMCBOOTGPT");
        return Refuse(MK_WARNING, text);
    }
    // The final size is not used yet, so the buffer gets the whole device size. AfterContainerLoad
    // fits it to the image once the loader has run.
    if (containerAnswer_ == 0) return Resize(DeviceSize());
    if ((algorithm_ == kAlgQ8x60M2K || algorithm_ == kAlgQ8x60M2KVar) &&
        !DeviceTest(ContainerHeader::kDeviceNameAt, ContainerHeader::kMaxBytes))
        return false;
    return ResizeFromHeader(buf_.ImageSize());
}

// Tests the file's type and sizes the buffer for it before anything is read. The tests run from
// the most specific kind to the plain default, and the first that applies decides. Kinds that
// return true without a resize are loaded into the buffer at its present size.
bool OpenRun::Prepare() {
    if (row_.noVendorHeader.Has(algorithm_) && CMemoryMapFile::FileHasVendorHeader(path_))
        return Refuse(MK_WARNING, kVendorHeaderRefused);
    if (const ContainerLayout* layout = LayoutForAlgorithm(imageKind_)) return PrepareContainer(*layout);
    if (FindFatPack(buf_.Model().headers, algorithm_)) {
        if (!buf_.CheckFatHeaderFile(path_, *device_)) return Refuse(MK_WARNING, kNoFatHeader);
        if (buf_.ImageSize() > DeviceSize()) return Refuse(MK_WARNING, kFileBigger);
        // A vendor header in front of the image is loaded with it.
        uint8_t magic[4] = {};
        const bool vendor = ReadExact(path_, 0, magic, sizeof magic) && HasVendorMagic(magic, sizeof magic);
        // The device limit above is applied to the image alone; the vendor header's bytes come on
        // top of it.
        return Resize(buf_.ImageSize() + (vendor ? kVendorHeaderSize : 0));
    }
    switch (imageKind_) {
        case kAlgMassImage:
            if (!CMemoryMapFile::FileHasMassHeader(path_))
                return Refuse(MK_WARNING, "Can not open the file because the mass header not contains.");
            return true;
        case kAlgMango:
            if (!CMemoryMapFile::FileHasMangoHeader(path_))
                return Refuse(MK_WARNING, "Can not open the file because the mango header not contains.");
            return true;
        case kAlgHeader269: {
            if (const OpenTagRow* tag = row_.TagFor(algorithm_); tag && !TagPresent(*tag))
                return Refuse(MK_WARNING, tag->refusal);
            uint8_t size[8];
            // The size is a 64-bit value at offset 64. A file too short to hold it gives 0, which
            // Resize refuses, so no separate message is needed.
            const uint64_t bytes = ReadExact(path_, 64, size, sizeof size) ? Le64At(size) : 0;
            return ResizeFromHeader(bytes);
        }
        default:
            break;
    }
    // The tests and sizes below belong to the dialog open. A silent open keeps the buffer's
    // present size, and commonTagged_ stays false for it, so Read uses the FileOffset option.
    if (silent_) return true;

    // For such a pack the header test is the whole preparation. Where cavHeaderFirst is set, Road
    // has already made it and it is not repeated.
    if (row_.cavHeaderPack != 0 && device_->*row_.cavHeaderPackOf == row_.cavHeaderPack)
        return row_.cavHeaderFirst || CavHeaderTest();
    switch (imageKind_) {
        case kAlgWholeFile:
            // Yields runs before the resize so that an empty file is refused as empty, not as a
            // buffer that could not be created.
            return Yields() && Resize(fileSize_);
        case kAlgEmmcSmd: {
            if (!MarkOfImage(kNotEmmcSmd)) return false;
            uint8_t head[1536];
            if (!ReadExact(path_, 0, head, sizeof head)) return Refuse(MK_WARNING, row_.emmcHeaderUnreadable);
            if (!DeviceTest(1072, sizeof head)) return false;
            uint64_t bytes = sizeof head;
            // The image is the 1536-byte header plus sixteen 32-bit lengths, found at 16, 80, 144
            // and so on up to 976. Lengths of 0x1000 and 0x2000 with the rest zero give 1536 +
            // 4096 + 8192 = 13824 bytes. The sum is 64 bits wide, so it cannot wrap.
            for (int k = 0; k < 16; ++k) bytes += Le32At(head + 16 + 64 * k);
            return ResizeFromHeader(bytes);
        }
        case 262:
        case 271:
            // The name offset and read length must agree with this type's row in kPlainIdentities,
            // which places the identity at the same position.
            if (!DeviceTest(algorithm_ == 262 ? 2096 : 2530, 2560)) return false;
            if (!MarkOfImage(kNotMergeSmd)) return false;
            return ResizeToImage(fileSize_);
        case 263:
        case 264:
            return DeviceTest(7680, 7680 + kImageIdentitySize) && ResizeToImage(fileSize_);
        case 266:
        case 267:
        case 273:
        case 279:
            return DeviceTest(480, 480 + kImageIdentitySize) && ResizeToImage(fileSize_);
        case 268:
        case 272:
        case 274: {
            if (!DeviceTest(480, 480 + kImageIdentitySize)) return false;
            uint8_t head[48];
            if (!ReadExact(path_, 0, head, sizeof head)) return Refuse(MK_WARNING, kFileTooShort);
            // The size is the sum of the 32-bit fields at 40 and 44: 0x100000 and 0x8000 give
            // 0x108000.
            return ResizeFromHeader(SizeSum(Le32At(head + 40), Le32At(head + 44)));
        }
        case 277:
        case 280: {
            if (!DeviceTest(480, 480 + kImageIdentitySize)) return false;
            uint8_t head[52];
            if (!ReadExact(path_, 0, head, sizeof head)) return Refuse(MK_WARNING, kFileTooShort);
            // Here the first part is a 64-bit field at 32 and the second a 32-bit field at 48,
            // which is why 52 header bytes are read.
            return ResizeFromHeader(Le64At(head + 32) + Le32At(head + 48));
        }
        case kAlgCountTable: {
            uint8_t count[4];
            if (!ReadExact(path_, 0, count, sizeof count)) return Refuse(MK_WARNING, kFileTooShort);
            const uint32_t n = Le32At(count);
            if (n > 15) return Refuse(MK_ERROR, kTotalCountError);
            uint8_t pair[8];
            // The count at the start picks the pair that gives the image's end: a count of 2 reads
            // at 8 + 128 = 136. The limit of 15 keeps that offset at or below 968.
            if (!ReadExact(path_, 8 + 64 * static_cast<uint64_t>(n), pair, sizeof pair))
                return Refuse(MK_WARNING, kFileTooShort);
            // The buffer takes the file's full size; what the table states moves just the ends
            // further down. A pair of 0x1000 and 0x200 gives 0x1200 bytes and an end of 0x11FF.
            if (!Resize(fileSize_)) return false;
            const uint64_t bytes = SizeSum(Le32At(pair), Le32At(pair + 4));
            const uint64_t end = row_.wideHeaderSizes ? bytes - 1 : static_cast<uint32_t>(bytes - 1);
            // The end the table states must lie inside the buffer; an empty
            // image has none.
            if ((row_.wideHeaderSizes && bytes == 0) || end >= buf_.BufferSize())
                return Refuse(MK_ERROR, kTotalCountError);
            options_.BufferEnd = end;
            catalog_->SetChecksumEnd(request_.device, static_cast<int64_t>(end));
            return true;
        }
        case kAlgCommonTar:
        case kAlgCommonTarUfs: {
            uint8_t head[kCommonBlockBytes];
            // A file of exactly 1024 bytes passes this test but is refused in CommonBlockTest,
            // which reads the identity at 1504. The subtraction below therefore cannot give 0. A
            // file of 5120 bytes makes a buffer of 4096.
            if (fileSize_ < kCommonBlockBytes) return Refuse(MK_WARNING, kFileTooShort);
            if (!ReadExact(path_, 0, head, sizeof head) || !HasCommonTag(head))
                return Refuse(MK_WARNING, kNoCommonHeader);
            if (!CommonBlockTest()) return false;
            commonTagged_ = true;
            return Resize(fileSize_ - kCommonBlockBytes);
        }
        case kAlgUfsImage: {
            if (!Yields()) return false;
            uint8_t head[12] = {};
            // The tag is optional for this type. A file shorter than 12 bytes counts as untagged
            // and is loaded from its start. Unlike the common types above, no device name is
            // compared here.
            commonTagged_ = ReadExact(path_, 0, head, 12) && HasCommonTag(head);
            if (commonTagged_ && fileSize_ < kCommonBlockBytes) return Refuse(MK_WARNING, kFileTooShort);
            return Resize(commonTagged_ ? fileSize_ - kCommonBlockBytes : fileSize_);
        }
        default:
            return true;
    }
}

// True when the file may go on. Depending on the family, the file's content is examined for every
// choice, for the hex entry, or not at all. A file that looks binary then fails.
bool OpenRun::HexProbe() const {
    const bool probe = plan_->probe == HexProbeRule::Always || (plan_->probe == HexProbeRule::HexEntry && !BinaryKind());
    return !probe || !FileLooksBinary(path_);
}

// Picks between two wordings. Container, common and UFS images are read as bytes even where the
// family's reader is hex, so an empty one is called empty and not short of hex records.
bool OpenRun::Yields() const {
    if (fileSize_ > 0) return true;
    const bool images = LayoutForAlgorithm(imageKind_) || imageKind_ == kAlgCommonTar ||
                        imageKind_ == kAlgCommonTarUfs || imageKind_ == kAlgUfsImage;
    const bool hex =
        !images && (plan_->reader == OpenReader::Hex || (plan_->reader == OpenReader::ByEntry && !BinaryKind()));
    return hex ? RefuseSilently("%s holds no hexadecimal records.%s")
               : RefuseSilently("%s is empty: it holds nothing to load.%s");
}

// Fits the buffer to what the container's loader found. If the loaded data is not recognised as
// such an image, the load stands at the device size. Failures leave their cause in readCause_,
// which Road puts into its log line.
bool OpenRun::AfterContainerLoad(const ContainerLayout& layout) {
    if (!CheckContainerImage(buf_, layout)) return true;
    if (buf_.ImageSize() > DeviceSize()) {
        readCause_ = "the image it holds is larger than the device";
        return Refuse(MK_WARNING, kFileBigger);
    }
    // The image is already in the buffer: a re-size keeps the file's bytes.
    const uint64_t bytes = buf_.ImageSize();
    // With the size already right, setting the two ends is enough and the mapping is left alone.
    if (bytes == buf_.BufferSize()) {
        options_.BufferEnd = bytes - 1;
        catalog_->SetChecksumEnd(request_.device, static_cast<int64_t>(bytes - 1));
        return true;
    }
    if (Resize(bytes)) return true;
    readCause_ = "the buffer could not be made the image's size";
    return false;
}

// Passes the file to one reader: first a container's loader, then the byte loader for common and
// UFS images, and last the family's reader. BinaryCover repeats this choice, so a change here must
// be made there too.
bool OpenRun::Read() {
    const uint64_t fileOffset = options_.FileOffset;
    const uint64_t bufferOffset = options_.BufferOffset;
    if (const ContainerLayout* layout = LayoutForAlgorithm(imageKind_); layout && containerAnswer_ == 0) {
        const ContainerLoader loader = ContainerLoaderFor(algorithm_);
        if (!loader || !loader(buf_, path_, run_)) return false;
        return AfterContainerLoad(*layout);
    }
    if (imageKind_ == kAlgCommonTar || imageKind_ == kAlgCommonTarUfs || imageKind_ == kAlgUfsImage) {
        binaryLoad_ = true;
        binaryFileOffset_ = commonTagged_ ? kCommonBlockBytes : fileOffset;
        const bool read = LoadBinaryFile(buf_, path_, binaryFileOffset_, bufferOffset, run_) != 0;
        if (imageKind_ == kAlgCommonTar) return read;
        // This step runs even when the load failed, and both results must be good. Its cause is
        // recorded just when the load itself succeeded, so that a failed read is not blamed on the
        // header.
        const bool block = UfsBlockStep(buf_, request_.device) != 0;
        if (read && !block) readCause_ = "its UFS header was refused";
        return read && block;
    }
    switch (plan_->reader) {
        case OpenReader::Binary:
            binaryLoad_ = true;
            binaryFileOffset_ = fileOffset;
            return LoadBinaryFile(buf_, path_, fileOffset, bufferOffset, run_) != 0;
        case OpenReader::Hex:
            return ReadHex(fileOffset, bufferOffset);
        case OpenReader::Pof:
            return LoadPofFile(buf_, path_, run_, &readSays_) != 0;
        case OpenReader::Jedec: {
            uint32_t fileChecksum = 0, setFuses = 0;
            JedecNotTaken notTaken;
            const bool read =
                LoadJedecFile(buf_, path_, &fileChecksum, &setFuses, run_, device_, &notTaken, &readSays_) != 0;
            // The low 16 bits are kept for the checks after loading.
            jedecChecksum_ = static_cast<uint16_t>(fileChecksum);
            // The load stands; the operator learns what it left out.
            const std::string left = JedecNotTakenText(notTaken);
            if (read && !left.empty()) Send(silent_ ? MK_LOG : MK_WARNING, left.c_str());
            return read;
        }
        case OpenReader::ByEntry:
            break;
    }
    if (BinaryKind()) {
        binaryLoad_ = true;
        binaryFileOffset_ = fileOffset;
        return LoadBinaryFile(buf_, path_, fileOffset, bufferOffset, run_) != 0;
    }
    return ReadHex(fileOffset, bufferOffset);
}

bool OpenRun::ReadHex(uint64_t fileOffset, uint64_t bufferOffset) {
    hexLoad_ = true;
    // The silent open logs what the reader warns of.
    std::optional<BoxesAsLogLines> quiet;
    // The object lives until this function returns, so it covers the whole of LoadHexFile and ends
    // with it.
    if (silent_) quiet.emplace(buf_);
    return LoadHexFile(buf_, path_, fileOffset, bufferOffset, options_.OverSizeFileLoad ? FALSE : TRUE, run_,
                       plan_->hexReaderProbes, &readWhy_, &readLeftOut_) != 0;
}

// The buffer range [first, second) a binary load of the whole file writes;
// none for the other readers.
std::optional<std::pair<uint64_t, uint64_t>> OpenRun::BinaryCover() const {
    // Must agree with the choices in Read. A range given for a file that another reader takes
    // would leave old bytes in the buffer, because the clearing skips that range. No range means
    // the whole buffer is cleared.
    if (LayoutForAlgorithm(imageKind_) && containerAnswer_ == 0) return std::nullopt;
    uint64_t fileOffset = options_.FileOffset;
    if (imageKind_ == kAlgCommonTar) {
        if (commonTagged_) fileOffset = kCommonBlockBytes;
    } else if (imageKind_ == kAlgCommonTarUfs || imageKind_ == kAlgUfsImage) {
        return std::nullopt;
    } else if (plan_->reader != OpenReader::Binary && (plan_->reader != OpenReader::ByEntry || !BinaryKind())) {
        return std::nullopt;
    }
    const uint64_t bufferOffset = options_.BufferOffset;
    const uint64_t size = buf_.BufferSize();
    // Both offsets must lie inside their file and buffer, or the subtractions below would wrap.
    if (fileOffset >= fileSize_ || bufferOffset >= size) return std::nullopt;
    // The shorter of the two remainders decides. A file of 0x1000 bytes read from 0x200 into a
    // buffer of 0x800 at 0x100 has 0xE00 bytes to give and 0x700 to fill, so the range is 0x100 to
    // 0x800.
    return std::make_pair(bufferOffset, bufferOffset + std::min(fileSize_ - fileOffset, size - bufferOffset));
}

// A file that went away or changed its length under the reader leaves the
// buffer cleared, and the operator is told.
bool OpenRun::FileStillWhole() {
    // The length is compared with the one Road took before Prepare, since the buffer size and
    // cover_ were derived from it.
    const std::optional<uint64_t> now = FileSize(path_);
    if (now && *now == fileSize_) return true;
    fileChanged_ = true;
    return false;
}

// The last resort in Road's list of causes. The tests are made after the failure, so they describe
// the buffer and file as they are now.
std::string OpenRun::ReadRefusalCause() const {
    if (!buf_.HasMapping()) return "the buffer is not open";
    const int fd = OpenInputFile(path_);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    return "its reader stopped before the file's end";
}

// Hands the whole open, dialog included, to the routine for this image type. Road passes `chosen`
// on to the caller when the routine reports success.
BOOL OpenRun::OpenWithDialog(DialogOpen open, std::string& chosen) {
    ImageCommandContext ctx{buf_, request_.device, options_.BufferEnd, run_,
                            static_cast<uint8_t>(options_.DefaultData & 0xFF)};
    switch (open) {
        case DialogOpen::EmmcSmd:
            return OpenEmmcSmdImage(ctx, chosen);
        case DialogOpen::EmmcSmd2:
            return OpenEmmcSmdImage2(ctx, chosen);
        case DialogOpen::Ext4Compressed:
            return OpenExt4CompressedImage(ctx, chosen);
        case DialogOpen::MoviNand: {
            MoviNandContext movi{buf_, options_, request_.device, run_, owner_, request_.boxCaption};
            return OpenMoviNandImages(movi, chosen);
        }
    }
    return FALSE;
}

// undo_ exists from the moment a file has been chosen. Earlier refusals and the opens with their
// own dialog never create it, so nothing is put back for them.
FileOpenResult OpenRun::Run() {
    FileOpenResult result = Road();
    // A file read whole stands as read, whatever the checks after loading say.
    if (!result.ok && undo_ && !readWhole_) PutBack(result);
    return result;
}

// Leaves the buffer in a known state after a refusal. Depending on cleared_, it fills the written
// ranges again or restores the kept bytes; if that fails, it fills the whole buffer. Messages and
// sums come last, because both depend on which of these happened.
void OpenRun::PutBack(FileOpenResult& result) {
    std::string why;
    bool restored = false;
    if (cleared_) {
        // Cleared before reading: the ranges written since are cleared again.
        // A clearing that failed filled the range it left to the reader
        // itself, and its one line says what the buffer holds.
        restored = clearFailed_ || undo_->FillNoted(clearFill_);
    } else {
        restored = undo_->Restore(why);
        if (restored) {
            // The ends go back just together with the old bytes. A buffer that was cleared keeps
            // the ends the open had set by then, since they match its present size.
            options_.BufferEnd = endBefore_;
            catalog_->SetChecksumEnd(request_.device, checksumEndBefore_);
        }
    }
    undo_.reset();
    const uint8_t fill = cleared_ ? clearFill_ : ClearValue();
    // Whether the bytes the open wrote or cleared all hold the fill byte now.
    bool clearedNow = cleared_ && !clearFailed_;
    // A clearing that could not write the buffer is not tried again: its
    // line says what the buffer holds.
    if (!restored && !clearFailed_) {
        // Cleared whole, even when the operator stopped the load: none of
        // the file's bytes stay.
        RunFlag whole{1};
        clearedNow = FillBuffer(buf_, fill, &whole) != 0;
        if (!cleared_) {
            const std::string text = path_ + ": the buffer could not be put back as the open found it (" + why +
                                     (clearedNow ? "); it was cleared instead." : ") nor cleared.");
            Send(MK_LOG, text.c_str());
        }
    }
    // Sent after the repair so that the text can name the fill byte, or leave it out where the
    // buffer does not hold it throughout.
    if (fileChanged_) {
        const std::string text =
            FileChangedText(path_, clearedNow ? std::optional<uint8_t>(fill) : std::nullopt, clearedNow);
        Send(silent_ ? MK_LOG : MK_ERROR, text.c_str());
    }
    // The sums the window reads are those of the bytes left, taken as the
    // load would have taken them.
    const bool changed = cleared_ || !restored;
    // A buffer put back unchanged keeps its earlier sums. A stopped run takes none, and an empty
    // buffer has no last byte to sum up to.
    if (changed && Running(run_) && buf_.BufferSize() > 0) {
        const uint64_t start = row_.sumsWholeBuffer ? 0 : static_cast<uint64_t>(device_->ChecksumStart);
        const uint64_t end =
            row_.sumsWholeBuffer ? buf_.BufferSize() - 1 : static_cast<uint64_t>(device_->ChecksumEnd);
        if (options_.ChecksumFileLoad) CalcChecksum(buf_, start, end, request_.device, run_);
        if (options_.CRCSumFileLoad) CalcCRC(buf_, start, end, request_.device, run_);
    }
    // Sums taken here are those of this open; put back, the earlier ones stand.
    if (changed && (buf_.ChecksumCurrent() || buf_.CRCCurrent())) result.loaded = true;
}

// The order of the steps matters: tests that leave the buffer alone come first, Prepare may
// replace the mapping, and clearing comes after the last refusal that can be made without reading.
// A return before the final checks leaves result.ok unset.
FileOpenResult OpenRun::Road() {
    FileOpenResult result;
    // Set ahead of Choose so that refusals over the library or device can name the file.
    if (silent_) path_ = request_.path;
    DeviceCatalog* library = buf_.Library();
    if (!library || library->IsEmpty()) {
        RefuseSilently("%s is not loaded: no device library is loaded.%s");
        return result;
    }
    catalog_ = library;
    device_ = library->View(request_.device);
    if (!device_) {
        RefuseSilently("%s is not loaded: the selected device is not in the library.%s");
        return result;
    }
    algorithm_ = row_.packImageKinds ? device_->Algorithm : 0;
    imageKind_ = row_.sharedImageKinds ? algorithm_ : 0;
    plan_ = &row_.FamilyOf(device_->FileFamily);
    endBefore_ = options_.BufferEnd;
    checksumEndBefore_ = device_->ChecksumEnd;

    if (silent_) {
        if (row_.SilentRefuses(algorithm_)) {
            RefuseSilently("%s is not loaded: image type %s takes the open with its dialog.",
                           std::to_string(algorithm_));
            return result;
        }
        if (!Choose()) return result;
        // A silent open probes here, before the start is reported and before anything is kept. The
        // dialog open probes after Prepare.
        if (!HexProbe()) {
            RefuseSilently("%s holds no hexadecimal records.%s");
            return result;
        }
        if (owner_ && row_.reportsStart) SendMessage(owner_, UM_OPERATION_STATE, kOperationStart, 0);
    } else {
        if (owner_ && row_.reportsStart) SendMessage(owner_, UM_OPERATION_STATE, kOperationStart, 0);
        if (const DialogOpenRow* dialog = row_.DialogFor(algorithm_)) {
            std::string chosen;
            // Reported as loaded even if the dialog's routine fails, since that routine may
            // already have changed the buffer.
            result.loaded = true;
            if (OpenWithDialog(dialog->open, chosen)) {
                result.ok = TRUE;
                result.path = chosen;
            }
            return result;
        }
        if (!Choose()) return result;
    }
    // The dialog opens clear the buffer and answer for their own refusals:
    // only the other opens keep what they overwrite.
    undo_.emplace(buf_);

    if (row_.cavHeaderFirst && !CavHeaderTest()) return result;
    if (!IdAndSizeChecks()) return result;
    // Taken before Prepare, which uses it for buffer sizes and for the test on empty files.
    const std::optional<uint64_t> size = FileSize(path_);
    if (!size) {
        RefuseSilently(kCannotOpen, WhyNotLoadable(path_));
        return result;
    }
    fileSize_ = *size;
    if (!Prepare()) return result;
    if (!silent_ && !HexProbe()) {
        RefuseSilently("%s holds no hexadecimal records.%s");
        return result;
    }
    if (!Yields()) return result;

    // The clearing fill leaves out the bytes a binary load is about to write;
    // should the load not finish, those are cleared after it.
    if (options_.ClearFileLoad) {
        // Nothing is kept from here: a refusal leaves the buffer cleared, or,
        // when the clearing could not write it, as the clearing's line says
        // (the fill byte below the offset it names, part of the former bytes
        // from there on).
        undo_->StopKeeping();
        cleared_ = true;
        clearFill_ = ClearValue();
        if (owner_) SendCommandStarted(owner_, CC_CLEAR_BUFFER);
        cover_ = BinaryCover();
        int32_t filled = 0;
        if (cover_) {
            // filledEnd_ tells how far a stopped clearing got. With a range of 0x100 to 0x800 and
            // a stop at 0x400, the 0x300 bytes from 0x100 are handed to the undo as still to be
            // cleared; bytes beyond the stop were not reached and are left as they are.
            filled = FillBufferAround(buf_, clearFill_, cover_->first, cover_->second, &filledEnd_, run_);
            undo_->NoteWrites();
            // The range left out still holds the old bytes until the reader
            // writes it: a refusal clears it too.
            if (cover_->first < std::min(cover_->second, filledEnd_))
                undo_->KeepBefore(cover_->first, std::min(cover_->second, filledEnd_) - cover_->first);
        } else {
            filled = FillBuffer(buf_, clearFill_, run_);
            undo_->NoteWrites();
        }
        // The fill told the operator; no file goes over a buffer it could
        // not clear.
        if (FillWriteFailed(buf_, filled, run_)) {
            clearFailed_ = true;
            return result;
        }
    }
    Send(MK_LOG, silent_ && row_.silentLoadLog ? row_.silentLoadLog : kFileLoad);
    // Takes away any error left by earlier work, so that the one taken after Read belongs to this
    // load.
    TakeLoadError();
    const bool read = Read();
    const int readError = TakeLoadError();
    // Tested before the reader's result: a file that changed is refused even when its reader
    // reported success, and the change outranks any other cause.
    if (!FileStillWhole()) return result;
    if (!read) {
        const std::string why = binaryLoad_ && Running(run_)
                                    ? BinaryLoadRefusal(buf_, path_, binaryFileOffset_, options_.BufferOffset)
                                    : std::string();
        // The first cause that applies is logged, from the reader's own words down to a general
        // guess. Most causes need a run that is still going, because a stopped load fails for no
        // fault of the file.
        if (!readWhy_.empty())
            RefuseSilently("%s %s.", readWhy_);
        else if (Running(run_) && !readCause_.empty())
            RefuseSilently("%s could not be read into the buffer: %s.", readCause_);
        else if (!why.empty())
            RefuseSilently("%s could not be read into the buffer: %s.", why);
        else if (Running(run_) && readError != 0)
            RefuseSilently("%s could not be read into the buffer (%s).", std::strerror(readError));
        else if (Running(run_) && !readSays_.empty())
            RefuseSilently("%s could not be read into the buffer. %s", readSays_);
        else if (Running(run_))
            RefuseSilently("%s could not be read into the buffer: %s.", ReadRefusalCause());
        else
            RefuseSilently("%s was not loaded: the load was stopped.%s");
        return result;
    }
    // From here on Run leaves the buffer alone, even if the checks below refuse the load.
    readWhole_ = true;
    if (!readLeftOut_.empty()) {
        const std::string text = path_ + " " + readLeftOut_ + ".";
        Send(MK_LOG, text.c_str());
    }
    if (!silent_) result.path = path_;
    result.loaded = true;

    LoadCheckInput checks;
    checks.device = request_.device;
    checks.path = path_;
    checks.binaryLoad = binaryLoad_;
    checks.jedecChecksum = jedecChecksum_;
    checks.containerAnswer = containerAnswer_;
    checks.checksumFileLoad = options_.ChecksumFileLoad != 0;
    checks.crcSumFileLoad = options_.CRCSumFileLoad != 0;
    checks.defaultData = static_cast<uint8_t>(options_.DefaultData & 0xFF);
    checks.reporting = request_.reporting;
    checks.jedecLoad = plan_->reader == OpenReader::Jedec;
    // This alone decides result.ok for an ordinary open, while loaded is already set: a caller can
    // meet a file that is in the buffer but failed its checks.
    result.ok = CheckAfterLoading(buf_, checks, run_);
    if (!result.ok && !Running(run_))
        RefuseSilently("%s was loaded; its sums were stopped.%s");
    else if (!result.ok && !owner_)
        RefuseSilently("%s was loaded, but the checks after loading refused it.%s");
    return result;
}

}  // namespace

// Builds label and mask pairs separated by bars and closed by two of them. A binary mask of
// "*.bin" gives "Binary File(*.bin)|*.bin||". The order of the entries matters, because
// KindOfFilterIndex derives the kind from the position.
std::string OpenFileFilter(OpenFilter filter, const ConfigOptions& o) {
    const std::array<const std::string*, 6> hex = {&o.IntelFileType, &o.PrgFileType, &o.MotorolaFileType,
                                                   &o.TektronixFileType, &o.ASCIIFileType, &o.BlueCoreFileType};
    const std::string hexList = Join(hex);
    switch (filter) {
        case OpenFilter::HexThenBinary:
            return "All Hex File(" + hexList + ")|" + hexList + ";|Binary File(" + o.BinaryFileType + ")|" +
                   o.BinaryFileType + "||";
        case OpenFilter::Binary:
            return "Binary File(" + o.BinaryFileType + ")|" + o.BinaryFileType + "||";
        case OpenFilter::Hex:
            return "All Hex File(" + hexList + ")|" + hexList + "||";
        case OpenFilter::Pof:
            return "Pof File(" + o.PofFileType + ")|" + o.PofFileType + "||";
        case OpenFilter::Jedec:
            return "Jed File(" + o.JedecFileType + ")|" + o.JedecFileType + "||";
        case OpenFilter::Prg:
            return "Prg File(" + o.PrgFileType + ")|" + o.PrgFileType + "||";
        case OpenFilter::BinaryThenHex:
            break;
    }
    return "Binary File(" + o.BinaryFileType + ")|" + o.BinaryFileType + ";|All Hex File(" + hexList + ")|" +
           hexList + "||";
}

// Looks the family up in the plain row, not in the row of a particular buffer as OpenRun does.
std::string OpenFileFilter(uint8_t fileFamily, const ConfigOptions& options) {
    return OpenFileFilter(PlainOpenRow().FamilyOf(fileFamily).filter, options);
}

// Entries count from 1. With hex first the two positions are swapped, so entry 1 gives HexText and
// entry 2 Binary. A filter with a single entry gives Binary even for hex files; Read does not
// consult the kind there, as it does so just for the ByEntry reader.
OpenKind KindOfFilterIndex(OpenFilter filter, int index) {
    if (filter == OpenFilter::HexThenBinary) index = index == 1 ? 2 : 1;
    return index == 1 ? OpenKind::Binary : OpenKind::HexText;
}

OpenKind KindOfFilterIndex(uint8_t fileFamily, int index) {
    return KindOfFilterIndex(PlainOpenRow().FamilyOf(fileFamily).filter, index);
}

// Takes a filter string apart again. "Binary File(*.bin)|*.bin||" splits into the label, the mask
// and an empty field, which makes one entry. Text after the last bar is dropped, and an empty
// label ends the list.
std::vector<std::vector<std::string>> FilterEntryMasks(const std::string& filter) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t bar; (bar = filter.find('|', from)) != std::string::npos; from = bar + 1)
        fields.push_back(filter.substr(from, bar - from));
    std::vector<std::vector<std::string>> entries;
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i].empty()) break;
        entries.push_back(SplitFileMask(fields[i + 1]));
    }
    return entries;
}

// Compares just the part after the last slash and ignores case, so "*.BIN" fits "/data/a.bin".
bool MaskMatchesFileName(const std::string& mask, const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    return fnmatch(mask.c_str(), name, FNM_CASEFOLD) == 0;
}

// Returns the position counted from 1, as the dialog does, or 0 when nothing fits. The first
// fitting entry wins. "*.*" is accepted without a comparison, because as a pattern it would miss
// names without a dot.
int FilterIndexOfPath(const std::string& filter, const std::string& path) {
    const auto entries = FilterEntryMasks(filter);
    for (size_t i = 0; i < entries.size(); ++i)
        for (const std::string& mask : entries[i])
            if (mask == "*.*" || MaskMatchesFileName(mask, path)) return static_cast<int>(i + 1);
    return 0;
}

// The row and its tables are static because OpenRun keeps a reference to its row and a pointer to
// one of its families.
const FileOpenRow& PlainOpenRow() {
    static constexpr OpenFamilyRule kFamilies[] = {
        {0xFF, 0, {OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::HexEntry, true}},
        {0xFF, kFamilyHexOrBinary, {OpenFilter::HexThenBinary, OpenReader::ByEntry, HexProbeRule::HexEntry, true}},
        {0xFF, kFamilyBinary, {OpenFilter::Binary, OpenReader::Binary, HexProbeRule::Never, true}},
        {0xFF, kFamilyHex, {OpenFilter::Hex, OpenReader::Hex, HexProbeRule::Always, false}},
        {0xFF, kFamilyPof, {OpenFilter::Pof, OpenReader::Pof, HexProbeRule::Never, false}},
        {0xFF, kFamilyJedec, {OpenFilter::Jedec, OpenReader::Jedec, HexProbeRule::Never, false}},
    };
    // Image types whose dialog open is handed over whole to a special routine. Road looks here
    // before it shows its own file dialog.
    static constexpr DialogOpenRow kDialogs[] = {
        {kAlgEmmcSmdOwn, DialogOpen::EmmcSmd},
        {kAlgEmmcSmd2, DialogOpen::EmmcSmd2},
        {kAlgExt4Compressed, DialogOpen::Ext4Compressed},
    };
    // Types a silent open turns away before reading. Types 260 and 276 are also in the table
    // above, so they can be opened with their dialog but not silently.
    static constexpr uint32_t kSilentRefused[] = {259, 260, 262, 263, 264, 266, 267, 268, 272,
                                                  273, 274, 276, 277, 279, 280, 290, 400, 401};
    static const FileOpenRow row{
        .families = kFamilies,
        .otherFamily = {OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::Never, true},
        .dialogOpens = kDialogs,
        .silentRefused = kSilentRefused,
        .identities = kPlainIdentities,
    };
    return row;
}

// A fresh OpenRun for each call is required: its flags and causes are set on the way and not
// reset, so a second Run on the same object would start from the first one's state.
FileOpenResult RunFileOpen(CMemoryMapFile& buf, ConfigOptions& options, const FileOpenRequest& request,
                           const RunFlag* run) {
    return OpenRun(buf, options, request, run).Run();
}

}  // namespace tvbuf
