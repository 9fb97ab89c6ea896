/*
 * Opens a file into the memory-mapped buffer for the selected device, with a dialog or silently
 * from a given path. RunFileOpen builds one OpenRun, whose Run looks up the device, picks the
 * file, checks it against the device, prepares the buffer, clears it if asked, loads and runs the
 * checks after loading. The device's algorithm and file family steer each stage, and the answers
 * that Prepare leaves in the members decide how Read and BinaryCover behave, so that order must
 * stay. The filter helpers below translate between dialog entries and file kinds.
 */
#include "control/buffer/file_open.h"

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

#include "control/buffer/file_descriptor.h"
#include "control/buffer/binary_files.h"
#include "control/buffer/buffer_tools.h"
#include "control/buffer/container_loaders.h"
#include "control/buffer/emmc_containers.h"
#include "control/buffer/fuse_files.h"
#include "control/buffer/hex_formats.h"
#include "control/buffer/image_headers.h"
#include "control/buffer/memory_map_file.h"
#include "control/buffer/smd_images.h"
#include "control/buffer/ufs_partition_check.h"
#include "control/buffer/vendor_header.h"
#include "control/buffer/messages.h"
#include "control/buffer/device_view.h"
#include "platform/desktop.h"

namespace tvbuf {

namespace {

constexpr uint16_t kAlgWholeFile = 119;
constexpr uint16_t kAlgEmmcSmd = 259;
constexpr uint16_t kAlgEmmcSmd2 = 276;
constexpr uint16_t kAlgEmmcSmdOwn = 260;
constexpr uint16_t kAlgExt4Compressed = 289;
constexpr uint16_t kAlgHeader269 = 269;
constexpr uint16_t kAlgCountTable = 275;

constexpr uint8_t kFamilyHexOrBinary = 1;
constexpr uint8_t kFamilyBinary = 2;
constexpr uint8_t kFamilyHex = 3;
constexpr uint8_t kFamilyPof = 4;

// Length of the tagged block in front of a common tar image. Prepare takes it off the buffer size
// and Read starts behind it, so both must use this value.
constexpr uint64_t kCommonBlockBytes = 1024;
// Device names in file headers are compared over this fixed width, including the bytes after a
// shorter name's terminator.
constexpr size_t kNameBytes = 20;

constexpr const char* kNoFatHeader = "Can not open the file because the FAT32/MBR header not contains.";
constexpr const char* kNoCommonHeader = "Can not open the file because the common header not contains.";
constexpr const char* kNotEmmcSmd = "The selected file is not eMMC SMD image file.";
constexpr const char* kEmmcOpenFailed = "eMMC File Open Failed.";
constexpr const char* kNotMergeSmd = "The selected file is not Merge SMD image file.";
constexpr const char* kTotalCountError = "Total Count Error.";

constexpr const char* kCannotOpen = "%s cannot be opened: %s.";

// The file's size, nothing when it cannot be opened.
std::optional<uint64_t> FileSize(const std::string& path) {
    struct stat st {};
    // A folder, pipe or device node counts as having no size, so callers go on with regular files
    // only.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// Why a file cannot be opened for loading.
std::string WhyNotLoadable(const std::string& path) {
    // Called once FileSize has given nothing; it repeats the tests one by one to find the reason.
    // errno is turned into text right after the call that failed, before another call can change
    // it.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    const int fd = OpenInputFile(path);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    // Each test has passed this time, so the file's state must differ from the one FileSize met.
    return "it changed while it was examined";
}

// Exactly `length` bytes at `offset`, or false: a short file never leaves
// stale bytes to compare.
bool ReadExact(const std::string& path, uint64_t offset, void* out, uint64_t length) {
    const int fd = tvbuf::OpenInputFile(path);
    if (fd < 0) return false;
    uint8_t* p = static_cast<uint8_t*>(out);
    uint64_t done = 0;
    // pread may deliver less than asked, so the loop goes on from what is done. Asking for 48
    // bytes of a 40-byte file gives 40, then 0, and the result is false although the first 40
    // bytes of the output have been written.
    while (done < length) {
        const ssize_t n = pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    close(fd);
    return done == length;
}

uint32_t Le32At(const uint8_t* p) { return Le32(p); }
// The low word comes first: the words 1 and 2 give 0x200000001. The second word is widened before
// the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t Le64At(const uint8_t* p) { return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

bool HasCommonTag(const uint8_t* head) {
    // The extra byte takes in the terminating NUL, so a longer tag that merely begins the same
    // does not match. The head must hold at least that many bytes.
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
    // The buffer, options and request are held by reference and must outlive the run.
    OpenRun(CMemoryMapFile& buf, ConfigOptions& options, const FileOpenRequest& request, const RunFlag* run)
        : buf_(buf), options_(options), request_(request), run_(run), owner_(buf.OwnerWindow()),
          silent_(request.reporting == LoadReporting::Silent) {}

    FileOpenResult Run();

private:
    // A refusal the dialog open shows as `kind`; the silent open logs it.
    bool Refuse(MessageKind kind, const char* text) const {
        // The result is false in either mode, so that a step can refuse and leave in one return
        // statement.
        Send(silent_ ? MK_LOG : kind, text);
        return false;
    }
    // A refusal for which the dialog open has no box: either open logs why
    // (format: the file's path, then `detail`).
    bool RefuseSilently(const char* format, const std::string& detail = {}) const {
        // Formats with no reason to give still end in a second %s, which takes the empty detail. A
        // message longer than 1023 characters is cut off.
        char text[1024];
        std::snprintf(text, sizeof text, format, path_.c_str(), detail.c_str());
        Send(MK_LOG, text);
        return false;
    }
    void Send(MessageKind kind, const char* text) const {
        // Without an owner window there is nobody to tell, and the message is dropped.
        if (owner_) SendMessageRequest(owner_, kind, text);
    }
    // An unknown size counts as 0, so a non-empty file is then larger than the device and Resize
    // refuses the value. device_ must be set before this is called.
    uint64_t DeviceSize() const { return device_->BufferSize().value_or(0); }
    std::string_view DeviceName() const { return device_->NameView(); }

    bool Choose();
    bool IdAndSizeChecks();
    bool Prepare();
    bool PrepareContainer(const ContainerLayout& layout);
    bool DeviceTest(uint64_t at, uint64_t readBytes);
    bool CommonBlockTest();
    bool Resize(uint64_t bytes);
    bool ResizeFromHeader(uint64_t bytes);
    bool HexProbe() const;
    bool Read();
    std::optional<std::pair<uint64_t, uint64_t>> BinaryCover() const;
    bool AfterContainerLoad(const ContainerLayout& layout);
    bool FileStillWhole();
    // The byte the buffer is cleared with before a load.
    uint8_t ClearValue() const { return algorithm_ == kAlgZeroFill ? 0x00 : static_cast<uint8_t>(options_.DefaultData & 0xFF); }

    CMemoryMapFile& buf_;
    ConfigOptions& options_;
    const FileOpenRequest& request_;
    const RunFlag* run_;
    HWND owner_;
    bool silent_;
    const DeviceView* device_ = nullptr;
    DeviceCatalog* catalog_ = nullptr;
    uint32_t algorithm_ = 0;
    uint8_t family_ = 0;
    std::string path_;
    OpenKind kind_ = OpenKind::Binary;
    uint64_t fileSize_ = 0;
    // PrepareContainer's answer: negative refuses the file, 0 sends Read to the container loader,
    // and a positive one means the image size is known before the load. The initial 1 keeps
    // algorithms without a container layout on the ordinary readers.
    int containerAnswer_ = 1;
    // Set by Prepare when the file begins with the common tag; Read and BinaryCover then skip the
    // block in front.
    bool commonTagged_ = false;
    bool binaryLoad_ = false;
    // Sum stated by a JEDEC file, kept from Read for the checks after loading; 0 for other
    // readers.
    uint16_t jedecChecksum_ = 0;
};

bool OpenRun::Choose() {
    if (silent_) {
        path_ = request_.path;
        kind_ = request_.kind;
        return true;
    }
    platform::FileDialogRequest dialog;
    dialog.filter = OpenFileFilter(family_, options_);
    dialog.defaultExtension = "*.*";
    dialog.mustExist = true;
    int index = 0;
    // The dialog writes the chosen entry's number through this pointer, so the local must live
    // until the call returns.
    dialog.filterIndex = &index;
    std::optional<std::string> chosen = platform::Desktop().ChooseOpenFile(owner_, dialog);
    if (!chosen) return false;
    path_ = *chosen;
    // If the dialog reports no entry, the first one whose mask fits the file name is taken, and
    // entry 1 when none fits. This must come before the kind is worked out, because the kind
    // follows from the entry.
    if (index <= 0) index = std::max(1, FilterIndexOfPath(dialog.filter, path_));
    kind_ = KindOfFilterIndex(family_, index);
    return true;
}

bool OpenRun::IdAndSizeChecks() {
    // For these families Read goes by the family and ignores kind_, so a kind of Binary says
    // nothing about the file and the ID and size tests are skipped.
    const bool fuseOrHex = family_ == kFamilyHex || family_ == kFamilyPof || family_ == kFamilyJedec;
    if (fuseOrHex || kind_ != OpenKind::Binary) return true;
    if (!CMemoryMapFile::MatchFileIdPatterns(*device_, path_)) return Refuse(MK_WARNING, kMagicCodeMismatch);
    // With this option on, an oversize file needs no question, and its size is not even looked up
    // here.
    if (options_.OverSizeFileLoad) return true;
    const std::optional<uint64_t> size = FileSize(path_);
    if (!size) return RefuseSilently(kCannotOpen, WhyNotLoadable(path_));
    if (*size > DeviceSize()) {
        // With no window to ask, the answer is No and the larger file is refused.
        const LRESULT answer = owner_ ? SendMessageRequest(owner_, MK_QUESTION, kFileBiggerQuestion) : IDNO;
        if (answer == IDNO) return RefuseSilently("%s is larger than the buffer and is not loaded.%s");
    }
    return true;
}

// Replaces the mapping with one of the given size and moves both inclusive ends, the options' and
// the device's checksum end, to its last byte: 4096 bytes give an end of 4095. On failure both
// ends and the old mapping size are put back and the result is false.
bool OpenRun::Resize(uint64_t bytes) {
    const uint64_t oldSize = buf_.BufferSize();
    const uint64_t oldEnd = options_.BufferEnd;
    // The old values are read before anything changes, as the way back below depends on them.
    const int64_t oldChecksumEnd = device_->ChecksumEnd;
    buf_.CloseMapping();
    // A size of 0 has no last byte, and 0 - 1 would wrap to the largest 64-bit value, so it goes
    // straight to the way back and is refused.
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

bool OpenRun::ResizeFromHeader(uint64_t bytes) {
    // Sizes read from a file are untrusted numbers: they are held to the device's size before the
    // mapping is closed, so a refusal here leaves the buffer as it was.
    if (bytes > DeviceSize()) return Refuse(MK_WARNING, kFileBigger);
    return Resize(bytes);
}

// Tests whether the file was made for the selected device or one of its family. The name is looked
// for at `at` in the first readBytes bytes, so at + kNameBytes must not exceed readBytes. A file
// shorter than readBytes is refused even if it holds the name.
bool OpenRun::DeviceTest(uint64_t at, uint64_t readBytes) {
    std::vector<uint8_t> head(readBytes);
    if (!ReadExact(path_, 0, head.data(), readBytes)) return Refuse(MK_WARNING, kFileTooShort);
    const char* name = reinterpret_cast<const char*>(head.data() + at);
    // This compares all 20 bytes, padding included. A name that differs just in its padding falls
    // through to the family test, which takes the text up to the first NUL.
    if (std::memcmp(name, device_->Name, kNameBytes) == 0) return true;
    if (buf_.Library() &&
        IsSameDeviceFamily(*buf_.Library(), request_.device, std::string_view(name, strnlen(name, kNameBytes))))
        return true;
    return Refuse(MK_WARNING, kDeviceDiffersText);
}

// Fills the shared common block as a side effect. A file that names the device, in its identity or
// in a slot, has its own header copied there; otherwise the block gets the tag and the selected
// device's name, and the file is refused.
bool OpenRun::CommonBlockTest() {
    CommonTarBlock& block = TheCommonTarBlock();
    block.Clear();
    uint8_t head[kCommonBlockBytes];
    ImageIdentity identity{};
    // The identity lies behind the 1024-byte block, at 1504, so a file that ends before the
    // identity does is refused here although its block is complete.
    if (!ReadExact(path_, 0, head, sizeof head) || !ReadExact(path_, 1504, &identity, sizeof identity))
        return Refuse(MK_WARNING, kFileTooShort);
    if (std::memcmp(identity.Device, device_->Name, kNameBytes) == 0) {
        std::memcpy(&block, head, sizeof block);
        return true;
    }
    for (size_t i = 0; i < CommonTarBlock::kSlots; ++i) {
        // Slots are 32 bytes apart and start at 32, so slot 2 is compared at offset 96.
        if (std::memcmp(head + 32 + 32 * i, device_->Name, kNameBytes) == 0) {
            std::memcpy(&block, head, sizeof block);
            return true;
        }
    }
    std::memcpy(block.tag, CommonTarBlock::kTag, std::strlen(CommonTarBlock::kTag) + 1);
    const std::string_view name = DeviceName();
    // The copy stops one byte short of the slot, so an overlong name cannot fill it to the end.
    std::memcpy(block.names[0], name.data(), std::min(name.size(), sizeof block.names[0] - 1));
    return Refuse(MK_WARNING, kDeviceDiffersText);
}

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
    // The image size is not known yet, so the buffer takes the device's full size;
    // AfterContainerLoad adjusts it once the image has been read.
    if (containerAnswer_ == 0) return Resize(DeviceSize());
    // For these two algorithms the device name is tested before the resize, so a file for another
    // device leaves the buffer's size alone.
    if ((algorithm_ == kAlgQ8x60M2K || algorithm_ == kAlgQ8x60M2KVar) &&
        !DeviceTest(ContainerHeader::kDeviceNameAt, ContainerHeader::kMaxBytes))
        return false;
    return ResizeFromHeader(buf_.ImageSize());
}

// Checks the header the algorithm calls for and sizes the buffer. It needs path_ and fileSize_,
// and must run before clearing and reading, which work on the buffer it leaves. Container layouts
// and the first switch serve both modes, the second switch the dialog open.
bool OpenRun::Prepare() {
    if (const ContainerLayout* layout = LayoutForAlgorithm(algorithm_)) return PrepareContainer(*layout);
    switch (algorithm_) {
        case kAlgFat:
        case kAlgFat32K:
        case kAlgRfsFat:
        case kAlgRfsFatVer2: {
            if (!buf_.CheckFatHeaderFile(path_, *device_)) return Refuse(MK_WARNING, kNoFatHeader);
            if (buf_.ImageSize() > DeviceSize()) return Refuse(MK_WARNING, kFileBigger);
            // A vendor header in front of the image is loaded with it.
            uint8_t magic[4] = {};
            const bool vendor = ReadExact(path_, 0, magic, sizeof magic) && HasVendorMagic(magic, sizeof magic);
            // The device limit above applies to the image alone; the vendor header's bytes come on
            // top of it in the buffer.
            return Resize(buf_.ImageSize() + (vendor ? kVendorHeaderSize : 0));
        }
        case kAlgMassImage:
            if (!CMemoryMapFile::FileHasMassHeader(path_))
                return Refuse(MK_WARNING, "Can not open the file because the mass header not contains.");
            return true;
        case kAlgMango:
            if (!CMemoryMapFile::FileHasMangoHeader(path_))
                return Refuse(MK_WARNING, "Can not open the file because the mango header not contains.");
            return true;
        case kAlgHeader269: {
            uint8_t size[8];
            // A file too short to hold the size field counts as size 0, which Resize refuses.
            return ResizeFromHeader(ReadExact(path_, 64, size, sizeof size) ? Le64At(size) : 0);
        }
        default:
            break;
    }
    // A silent open leaves here with the buffer's size unchanged and commonTagged_ still false.
    if (silent_) return true;

    switch (algorithm_) {
        case kAlgWholeFile:
            return Resize(fileSize_);
        case kAlgEmmcSmd: {
            if (!CMemoryMapFile::MatchFileIdPatterns(*device_, path_)) return Refuse(MK_WARNING, kNotEmmcSmd);
            uint8_t head[1536];
            if (!ReadExact(path_, 0, head, sizeof head)) return Refuse(MK_WARNING, kEmmcOpenFailed);
            if (!DeviceTest(1072, sizeof head)) return false;
            uint64_t bytes = sizeof head;
            // The image is the 1536-byte header plus 16 part sizes, stored 64 bytes apart from
            // offset 16; the last ends at 980, inside the header. Parts of 4096 and 8192 with the
            // rest 0 give 1536 + 12288 = 13824 bytes.
            for (int k = 0; k < 16; ++k) bytes += Le32At(head + 16 + 64 * k);
            return ResizeFromHeader(bytes);
        }
        case 262:
        case 271:
            // The two algorithms keep the device name at different offsets; even the later one,
            // 2530 + 20 = 2550, stays inside the 2560 bytes read.
            if (!DeviceTest(algorithm_ == 262 ? 2096 : 2530, 2560)) return false;
            if (!CMemoryMapFile::MatchFileIdPatterns(*device_, path_)) return Refuse(MK_WARNING, kNotMergeSmd);
            return Resize(fileSize_);
        case 263:
        case 264:
            return DeviceTest(7680, 7680 + kImageIdentitySize) && Resize(fileSize_);
        case 266:
        case 267:
        case 273:
        case 279:
            return DeviceTest(480, 480 + kImageIdentitySize) && Resize(fileSize_);
        case 268:
        case 272:
        case 274: {
            if (!DeviceTest(480, 480 + kImageIdentitySize)) return false;
            uint8_t head[48];
            if (!ReadExact(path_, 0, head, sizeof head)) return Refuse(MK_WARNING, kFileTooShort);
            // The size is the sum of two header words: 4096 and 512 give 4608 bytes.
            return ResizeFromHeader(static_cast<uint32_t>(Le32At(head + 40) + Le32At(head + 44)));
        }
        case 277:
        case 280: {
            if (!DeviceTest(480, 480 + kImageIdentitySize)) return false;
            uint8_t head[52];
            if (!ReadExact(path_, 0, head, sizeof head)) return Refuse(MK_WARNING, kFileTooShort);
            return ResizeFromHeader(Le64At(head + 32) + Le32At(head + 48));
        }
        case kAlgCountTable: {
            uint8_t count[4];
            if (!ReadExact(path_, 0, count, sizeof count)) return Refuse(MK_WARNING, kFileTooShort);
            const uint32_t n = Le32At(count);
            // The count places the pair read next, so it is bounded first. With n = 2 the pair is
            // at 8 + 128 = 136; the largest n, 15, puts it at 968.
            if (n > 15) return Refuse(MK_ERROR, kTotalCountError);
            uint8_t pair[8];
            if (!ReadExact(path_, 8 + 64 * static_cast<uint64_t>(n), pair, sizeof pair))
                return Refuse(MK_WARNING, kFileTooShort);
            // This must precede the lines below, because Resize sets both ends to the file's last
            // byte and would overwrite the smaller end from the table.
            if (!Resize(fileSize_)) return false;
            // Start plus length minus one gives an inclusive end: 4096 and 512 give 4607.
            const uint32_t end = Le32At(pair) + Le32At(pair + 4) - 1;
            // The end the table states must lie inside the buffer.
            if (static_cast<uint64_t>(end) >= buf_.BufferSize()) return Refuse(MK_ERROR, kTotalCountError);
            options_.BufferEnd = end;
            catalog_->SetChecksumEnd(request_.device, end);
            return true;
        }
        case kAlgCommonTar:
        case kAlgCommonTarUfs: {
            uint8_t head[kCommonBlockBytes];
            if (fileSize_ < kCommonBlockBytes) return Refuse(MK_WARNING, kFileTooShort);
            if (!ReadExact(path_, 0, head, sizeof head) || !HasCommonTag(head))
                return Refuse(MK_WARNING, kNoCommonHeader);
            if (!CommonBlockTest()) return false;
            commonTagged_ = true;
            // The block is not loaded, so the buffer holds just what follows it; Read starts at
            // the same offset because commonTagged_ is set.
            return Resize(fileSize_ - kCommonBlockBytes);
        }
        case kAlgUfsImage: {
            uint8_t head[12] = {};
            // Here the tag is optional, unlike the case above: an untagged file is loaded whole. A
            // tagged file of 5120 bytes gets a buffer of 4096.
            commonTagged_ = ReadExact(path_, 0, head, 12) && HasCommonTag(head);
            if (commonTagged_ && fileSize_ < kCommonBlockBytes) return Refuse(MK_WARNING, kFileTooShort);
            return Resize(commonTagged_ ? fileSize_ - kCommonBlockBytes : fileSize_);
        }
        default:
            return true;
    }
}

bool OpenRun::HexProbe() const {
    // Probes just the files Read will hand to the hex reader by family or by kind; for others the
    // answer is true without opening the file.
    const bool probe = ((family_ == 0 || family_ == kFamilyHexOrBinary) && kind_ == OpenKind::HexText) ||
                       family_ == kFamilyHex;
    return !probe || !FileLooksBinary(path_);
}

bool OpenRun::AfterContainerLoad(const ContainerLayout& layout) {
    // If the loaded image does not state its size, the buffer keeps the device's size that
    // PrepareContainer gave it.
    if (!CheckContainerImage(buf_, layout)) return true;
    if (buf_.ImageSize() > DeviceSize()) return Refuse(MK_WARNING, kFileBigger);
    // The image is already in the buffer: a re-size keeps the file's bytes.
    const uint64_t bytes = buf_.ImageSize();
    // At equal size the mapping can stay, and setting the two ends is enough.
    if (bytes == buf_.BufferSize()) {
        options_.BufferEnd = bytes - 1;
        catalog_->SetChecksumEnd(request_.device, static_cast<int64_t>(bytes - 1));
        return true;
    }
    return Resize(bytes);
}

// Picks the reader: container loaders first, then the tagged images, then the file family, and for
// the remaining families the chosen kind. BinaryCover repeats this choice, so a change here needs
// one there.
bool OpenRun::Read() {
    const uint64_t fileOffset = options_.FileOffset;
    const uint64_t bufferOffset = options_.BufferOffset;
    if (const ContainerLayout* layout = LayoutForAlgorithm(algorithm_); layout && containerAnswer_ == 0) {
        const ContainerLoader loader = ContainerLoaderFor(algorithm_);
        if (!loader || !loader(buf_, path_, run_)) return false;
        return AfterContainerLoad(*layout);
    }
    if (algorithm_ == kAlgCommonTar || algorithm_ == kAlgCommonTarUfs || algorithm_ == kAlgUfsImage) {
        binaryLoad_ = true;
        const bool read =
            LoadBinaryFile(buf_, path_, commonTagged_ ? kCommonBlockBytes : fileOffset, bufferOffset, run_) != 0;
        if (algorithm_ == kAlgCommonTar) return read;
        // The block step runs even after a failed read, and both must succeed.
        const bool block = UfsBlockStep(buf_, request_.device) != 0;
        return read && block;
    }
    switch (family_) {
        case kFamilyBinary:
            binaryLoad_ = true;
            return LoadBinaryFile(buf_, path_, fileOffset, bufferOffset, run_) != 0;
        case kFamilyHex:
            // The flag is the reverse of the oversize option: FALSE when larger files are allowed.
            return LoadHexFile(buf_, path_, fileOffset, bufferOffset, options_.OverSizeFileLoad ? FALSE : TRUE, run_) !=
                   0;
        case kFamilyPof:
            return LoadPofFile(buf_, path_, run_) != 0;
        case kFamilyJedec: {
            uint32_t fileChecksum = 0, setFuses = 0;
            const bool read = LoadJedecFile(buf_, path_, &fileChecksum, &setFuses, run_) != 0;
            // The checks after loading take a 16-bit sum, so the upper half is dropped.
            jedecChecksum_ = static_cast<uint16_t>(fileChecksum);
            return read;
        }
        default:
            if (kind_ == OpenKind::Binary) {
                binaryLoad_ = true;
                return LoadBinaryFile(buf_, path_, fileOffset, bufferOffset, run_) != 0;
            }
            return LoadHexFile(buf_, path_, fileOffset, bufferOffset, options_.OverSizeFileLoad ? FALSE : TRUE, run_) !=
                   0;
    }
}

// The buffer range [first, second) a binary load of the whole file writes;
// none for the other readers.
std::optional<std::pair<uint64_t, uint64_t>> OpenRun::BinaryCover() const {
    // The range must match what Read writes: bytes named here are left out of the clearing fill,
    // and naming too many would leave old data in the buffer. No range means the whole buffer is
    // cleared.
    if (LayoutForAlgorithm(algorithm_) && containerAnswer_ == 0) return std::nullopt;
    uint64_t fileOffset = options_.FileOffset;
    if (algorithm_ == kAlgCommonTar) {
        if (commonTagged_) fileOffset = kCommonBlockBytes;
    } else if (algorithm_ == kAlgCommonTarUfs || algorithm_ == kAlgUfsImage) {
        return std::nullopt;
    } else if (family_ != kFamilyBinary &&
               (family_ == kFamilyHex || family_ == kFamilyPof || family_ == kFamilyJedec || kind_ != OpenKind::Binary)) {
        return std::nullopt;
    }
    const uint64_t bufferOffset = options_.BufferOffset;
    const uint64_t size = buf_.BufferSize();
    // With an offset at or past the end of the file or the buffer nothing would be copied. This
    // test also keeps the two subtractions below from wrapping.
    if (fileOffset >= fileSize_ || bufferOffset >= size) return std::nullopt;
    // The shorter of the remaining file and the remaining buffer counts. A 5000-byte file read
    // from 0 into a 4096-byte buffer at 96 covers [96, 4096).
    return std::make_pair(bufferOffset, bufferOffset + std::min(fileSize_ - fileOffset, size - bufferOffset));
}

// A file that went away or changed its length under the reader leaves the
// buffer cleared, and the operator is told.
bool OpenRun::FileStillWhole() {
    const std::optional<uint64_t> now = FileSize(path_);
    if (now && *now == fileSize_) return true;
    // Cleared whole even when the operator stopped the load.
    RunFlag fillToEnd{1};
    const uint8_t fill = ClearValue();
    const bool cleared = FillBuffer(buf_, fill, &fillToEnd) != 0;
    // The text gets the fill value only if the clearing ran to its end; otherwise it is told that
    // there is none.
    const std::string text = FileChangedText(path_, cleared ? std::optional<uint8_t>(fill) : std::nullopt);
    Send(silent_ ? MK_LOG : MK_ERROR, text.c_str());
    return false;
}

// Runs the stages in order and returns at the first that refuses, with result.ok not set. The
// device must be found before any other stage, since they read device_, algorithm_ and family_.
FileOpenResult OpenRun::Run() {
    FileOpenResult result;
    // Set ahead of Choose so that the refusals just below can name the file.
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
    algorithm_ = device_->Algorithm;
    family_ = device_->FileFamily;

    if (silent_) {
        // These algorithms need the steps of the dialog open, so a silent one stops before
        // anything is touched.
        if (SilentOpenRefuses(algorithm_)) {
            RefuseSilently("%s is not loaded: image type %s takes the open with its dialog.",
                           std::to_string(algorithm_));
            return result;
        }
        if (!Choose()) return result;
        // The silent open probes before the operation start is announced and before Prepare can
        // resize the buffer; the dialog open probes after Prepare.
        if (!HexProbe()) {
            RefuseSilently("%s holds no hexadecimal records.%s");
            return result;
        }
        if (owner_) SendMessage(owner_, UM_OPERATION_STATE, kOperationStart, 0);
    } else {
        if (owner_) SendMessage(owner_, UM_OPERATION_STATE, kOperationStart, 0);
        // These three algorithms have openers that choose and load the file themselves, so the run
        // ends here and none of the later stages apply.
        if (algorithm_ == kAlgEmmcSmdOwn || algorithm_ == kAlgEmmcSmd2 || algorithm_ == kAlgExt4Compressed) {
            ImageCommandContext ctx{buf_, request_.device, options_.BufferEnd, run_,
                                    static_cast<uint8_t>(options_.DefaultData & 0xFF)};
            std::string chosen;
            const BOOL opened = algorithm_ == kAlgEmmcSmdOwn ? OpenEmmcSmdImage(ctx, chosen)
                                : algorithm_ == kAlgEmmcSmd2 ? OpenEmmcSmdImage2(ctx, chosen)
                                                             : OpenExt4CompressedImage(ctx, chosen);
            if (opened) {
                result.ok = TRUE;
                result.path = chosen;
            }
            return result;
        }
        if (!Choose()) return result;
    }

    if (!IdAndSizeChecks()) return result;
    const std::optional<uint64_t> size = FileSize(path_);
    if (!size) {
        RefuseSilently(kCannotOpen, WhyNotLoadable(path_));
        return result;
    }
    // Prepare sizes the buffer from this value, and FileStillWhole compares it with the length
    // after the load.
    fileSize_ = *size;
    if (!Prepare()) return result;
    if (!silent_ && !HexProbe()) {
        RefuseSilently("%s holds no hexadecimal records.%s");
        return result;
    }

    // The clearing fill leaves out the bytes a binary load is about to write;
    // should the load not finish, those are cleared after it.
    const uint8_t fill = ClearValue();
    std::optional<std::pair<uint64_t, uint64_t>> cover;
    uint64_t filledEnd = 0;
    if (options_.ClearFileLoad) {
        if (owner_) SendCommandStarted(owner_, CC_CLEAR_BUFFER);
        // Asked after Prepare, because the range depends on the new buffer size, commonTagged_ and
        // containerAnswer_.
        cover = BinaryCover();
        if (cover)
            FillBufferAround(buf_, fill, cover->first, cover->second, &filledEnd, run_);
        else
            FillBuffer(buf_, fill, run_);
    }
    Send(MK_LOG, kFileLoad);
    const bool read = Read();
    // Tested before the read's own result, so that a file whose length changed is reported as
    // such, even when the reader claimed success.
    if (!FileStillWhole()) return result;
    // The range left out of the fill may now hold old or half-loaded data, so it is cleared as far
    // as filledEnd. A cover of [0, 4096) with filledEnd at 3000 clears bytes 0 to 2999.
    if (!read) {
        if (cover && cover->first < std::min(cover->second, filledEnd))
            buf_.FillData(cover->first, std::min(cover->second, filledEnd) - cover->first, fill);
        // A load the operator stopped is no read error and is not logged as one.
        if (Running(run_)) RefuseSilently("%s could not be read into the buffer.%s");
        return result;
    }
    // Set before the checks, so a dialog open returns the path even if a check then fails.
    if (!silent_) result.path = path_;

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
    result.ok = CheckAfterLoading(buf_, checks, run_);
    return result;
}

}  // namespace

// Builds the dialog filter as pairs of label and masks split by bars, closed by an empty field.
// KindOfFilterIndex relies on the order of the entries, so the two must change together.
std::string OpenFileFilter(uint8_t fileFamily, const ConfigOptions& o) {
    const std::array<const std::string*, 6> hex = {&o.IntelFileType, &o.PrgFileType, &o.MotorolaFileType,
                                                   &o.TektronixFileType, &o.ASCIIFileType, &o.BlueCoreFileType};
    const std::string hexList = Join(hex);
    switch (fileFamily) {
        case kFamilyHexOrBinary:
            return "All Hex File(" + hexList + ")|" + hexList + ";|Binary File(" + o.BinaryFileType + ")|" +
                   o.BinaryFileType + "||";
        case kFamilyBinary:
            return "Binary File(" + o.BinaryFileType + ")|" + o.BinaryFileType + "||";
        case kFamilyHex:
            return "All Hex File(" + hexList + ")|" + hexList + "||";
        case kFamilyPof:
            return "Pof File(" + o.PofFileType + ")|" + o.PofFileType + "||";
        case kFamilyJedec:
            return "Jed File(" + o.JedecFileType + ")|" + o.JedecFileType + "||";
        default:
            return "Binary File(" + o.BinaryFileType + ")|" + o.BinaryFileType + ";|All Hex File(" + hexList + ")|" +
                   hexList + "||";
    }
}

OpenKind KindOfFilterIndex(uint8_t fileFamily, int index) {
    // This family lists hex first, so the two entries are swapped: index 1 becomes 2 and gives
    // HexText, 2 becomes 1 and gives Binary. In families with a single entry index 1 gives Binary
    // too, which does no harm because Read goes by the family there.
    if (fileFamily == kFamilyHexOrBinary) index = index == 1 ? 2 : 1;
    return index == 1 ? OpenKind::Binary : OpenKind::HexText;
}

// Splits a filter back into its entries, each with its list of masks. "A|x|B|y||" gives the fields
// A, x, B, y and an empty one, hence two entries; text after the last bar is ignored.
std::vector<std::vector<std::string>> FilterEntryMasks(const std::string& filter) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t bar; (bar = filter.find('|', from)) != std::string::npos; from = bar + 1)
        fields.push_back(filter.substr(from, bar - from));
    std::vector<std::vector<std::string>> entries;
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        // An empty label marks the end of the filter.
        if (fields[i].empty()) break;
        entries.push_back(SplitFileMask(fields[i + 1]));
    }
    return entries;
}

bool MaskMatchesFileName(const std::string& mask, const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    // Case is ignored, so *.BIN fits image.bin. The folder part is cut off first, so that a mask
    // is held against the name alone.
    return fnmatch(mask.c_str(), name, FNM_CASEFOLD) == 0;
}

// Gives the 1-based number of the first entry with a fitting mask, or 0 for none; where masks
// overlap, the earlier entry wins.
int FilterIndexOfPath(const std::string& filter, const std::string& path) {
    const auto entries = FilterEntryMasks(filter);
    for (size_t i = 0; i < entries.size(); ++i)
        for (const std::string& mask : entries[i])
            if (mask == "*.*" || MaskMatchesFileName(mask, path)) return static_cast<int>(i + 1);
    return 0;
}

bool SilentOpenRefuses(uint32_t algorithm) {
    // Algorithms that a silent open turns away. All the numbered cases of Prepare's second switch
    // are here, since a silent open leaves Prepare before their header tests.
    static constexpr uint16_t kRefused[] = {259, 260, 262, 263, 264, 266, 267, 268, 272,
                                            273, 274, 276, 277, 279, 280, 290, 400, 401};
    return std::find(std::begin(kRefused), std::end(kRefused), algorithm) != std::end(kRefused);
}

FileOpenResult RunFileOpen(CMemoryMapFile& buf, ConfigOptions& options, const FileOpenRequest& request,
                           const RunFlag* run) {
    // The temporary lives until Run has returned, so each open starts with fresh state.
    return OpenRun(buf, options, request, run).Run();
}

}  // namespace tvbuf
