// Data transfers between the buffer and the units, the header block of a
// header device, the file download and the sums.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/dialogs/config_dlg.h"
#include "control/core/download_checks.h"
#include "models/tarvel_p/tvp_control.h"

namespace {

// Moves data between the buffer or a file and the open units, and keeps the sums of both sides.
// Each transfer splits on IsHeaderDevice: plain devices go through the shared tvusb transfers,
// while header devices first exchange one header block under its own command code and then the
// data behind it. Uploads end in CheckUpload, and both kinds of header download meet in
// SendHeaderDevice. SelectedDevice picks the record, RunFlag at zero marks a stopped transfer, and
// HostChecksum and HostCRC go along with buffer downloads.
constexpr size_t kBlock = tvusb::kBlockBytes;
constexpr size_t kScratchBytes = 2 * kBlock;  // a block and the largest P behind it
constexpr uint32_t kHeaderDownloadCode = 0xF001;
constexpr uint32_t kHeaderUploadCode = 0xF002;
constexpr uint32_t kMoviNandPack = 300;
// Upper bound for HeaderSizeOrError: 0x7FFF passes, 0x8000 is refused.
constexpr uint32_t kMostHeaderSize = 0x7FFF;
constexpr uint32_t kHeaderPauseMs = 3000;
constexpr uint32_t kTableWaitMs = 1000;
constexpr const char* kHeadInfo = "HEADINFO";

constexpr const char* kHeaderSizeError = "Header Size Error.";
constexpr const char* kNoFatForUpload = "Can not upload data because the FAT32/MBR header not contains.";
constexpr const char* kNoFatInFile = "Can not open the file because the FAT32/MBR header not contains.";
constexpr const char* kNoVendorHeader = "Can not download data because the samsung header not contains.";
constexpr const char* kVendorHeaderInFile = "Can not open the file because the samsung header contains.";
constexpr const char* kImageTooBig = "The file size is bigger the buffer.";
constexpr const char* kCreateBufferFailed = "Create buffer failed.";
constexpr const char* kFileOpenFailed = "File open failed.";
constexpr const char* kFileMappingFailed = "File mapping failed.";

using tvdl::FileTest;
using tvdl::HeaderTest;

// The FAT and MBR image kinds that need their header before a transfer.
constexpr tvdl::HeaderRule kHeaderRules[] = {
    {43, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
    {44, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
    {45, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
    {47, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
    {48, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
    {49, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
};

constexpr tvdl::FileRule kFileRules[] = {
    {40, 50, FileTest::VendorHeader, kVendorHeaderInFile},
};

// Pack 46 is left out here as it is in kHeaderRules; the two lists must agree, or a pack would be
// checked in one step and skipped in the other.
bool IsFatPack(uint32_t pack) { return (pack >= 43 && pack <= 45) || (pack >= 47 && pack <= 49); }

// The packs whose data the units check against a lane CRC table.
bool TableFollows(uint32_t pack) { return (pack >= 40 && pack <= 45) || (pack >= 47 && pack <= 49) || pack == 53; }

bool IsHeadInfo(const TvpDeviceRecord& record) { return record.ManufacturerView() == kHeadInfo; }

std::string Hex(uint64_t value) {
    // The longest text is "0x", 16 digits and the null, 19 bytes in all, so 24 are enough.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

void StartOperation(const tvusb::CUSBLibrary& units) {
    // Without a host window there is no one to tell, and the operation goes on.
    if (HWND host = units.HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
}

size_t PacketOf(const tvusb::CUSBLibrary& units, const tvusb::CUSBDevice& unit) {
    // A unit that has no packet size of its own, marked by 0, takes the library's.
    return unit.packetSize ? unit.packetSize : units.PacketSize;
}

}  // namespace

// DownloadCRCTable and SetSector are bound here too, though their bodies stand in
// tvp_control_tables.cpp.
void CTarvelPActiveXCtrl::BindTransfers() {
    using C = CTarvelPActiveXCtrl;
#define TVP_BIND(name) dispatch_.BindByName<&C::name>(#name);
    TVP_BIND(UploadData)
    TVP_BIND(DownloadData)
    TVP_BIND(DownloadFile)
    TVP_BIND(ChecksumCRCTVP)
    TVP_BIND(ChecksumCRCGUI)
    TVP_BIND(GetCheckSumTVP)
    TVP_BIND(GetCRCSumTVP)
    TVP_BIND(DownloadCRCTable)
    TVP_BIND(SetSector)
#undef TVP_BIND
}

tvusb::DataTransfer CTarvelPActiveXCtrl::Transfer() {
    return UnitTransfer();
}

// Picks the road for upload, download and file download alike. A moviNAND record takes the plain
// road even with a header size set, and a missing record answers false.
bool CTarvelPActiveXCtrl::IsHeaderDevice() const {
    const TvpDeviceRecord* record = library_->Record(SelectedDevice);
    return record && record->HeaderSize != 0 && record->PackIndex != kMoviNandPack;
}

// A missing record counts as size 0 and is refused like one. The error has been shown when the
// result is empty, so callers just return FALSE. A value also proves that the record exists, which
// lets them dereference it without a test.
std::optional<uint32_t> CTarvelPActiveXCtrl::HeaderSizeOrError() {
    const TvpDeviceRecord* record = library_->Record(SelectedDevice);
    const uint32_t hs = record ? record->HeaderSize : 0;
    if (hs >= 1 && hs <= kMostHeaderSize) return hs;
    SendRequest(MK_ERROR, kHeaderSizeError);
    return std::nullopt;
}

// ---- Upload ---------------------------------------------------------------

int32_t CTarvelPActiveXCtrl::UploadData() {
    if (!HasLibrary()) return FALSE;
    if (!HasUnit()) return FALSE;
    StartOperation(*units_);
    if (!library_->Record(SelectedDevice)) {
        SendRequest(MK_LOG, "Upload : no device is selected.");
        return FALSE;
    }
    // Both receive roads write into the mapping, so it must exist and hold at least one byte.
    if (!buffer_->HasMapping() || buffer_->BufferSize() == 0) {
        SendRequest(MK_LOG, "Upload : no buffer is made for the selected device.");
        return FALSE;
    }
    if (!(IsHeaderDevice() ? ReceiveHeaderDeviceData() : ReceiveBufferData())) return FALSE;
    return NoteUploaded();
}

BOOL CTarvelPActiveXCtrl::ReceiveBufferData() {
    // No partitioned upload: the segmentation option is kept but not read.
    if (!tvusb::UploadWholeBuffer(Transfer())) return FALSE;
    CheckUpload();
    return TRUE;
}

// Works in two rounds: the header block is received and stored first, because its content decides
// where the data starts and, for a FAT image, how large the buffer must be. Then a second frame
// announces the data blocks.
BOOL CTarvelPActiveXCtrl::ReceiveHeaderDeviceData() {
    const std::optional<uint32_t> hs = HeaderSizeOrError();
    if (!hs) return FALSE;
    const TvpDeviceRecord& record = *library_->Record(SelectedDevice);
    const bool headInfo = IsHeadInfo(record);
    // Without its vendor header a "HEADINFO" image takes its data 1024 bytes
    // before the header's end: a smaller header cannot hold that header.
    if (headInfo && *hs < tvbuf::kVendorHeaderSize) {
        SendRequest(MK_LOG, "Upload : a header of " + std::to_string(*hs) +
                                " bytes cannot hold the 1024-byte vendor header of a HEADINFO device.");
        SendRequest(MK_ERROR, kHeaderSizeError);
        return FALSE;
    }
    buffer_->FlushAllBlocks();
    StartOperation(*units_);
    // An upload reads from the first open unit alone. UploadData has called HasUnit before this.
    tvusb::CUSBDevice& first = *units_->units.front();
    if (!units_->SendCommandFrame(first, kHeaderUploadCode, tvusb::kDataAddress, 1))
        return units_->EndTransferFrameFailed(first, false);
    const tvusb::DataTransfer t = Transfer();
    auto scratch = std::make_unique<uint8_t[]>(kScratchBytes);
    // Bytes the unit does not deliver keep the fill value instead of stray memory.
    std::memset(scratch.get(), t.fill, kScratchBytes);
    // The packet size is raised to at least 1. On failure, RunFlag at zero ends the transfer as
    // stopped, and another value ends it as broken.
    if (!units_->ReceiveBlock(first, {scratch.get(), kBlock}, std::max<size_t>(PacketOf(*units_, first), 1), &RunFlag))
        return RunFlag.load() == 0 ? tvusb::EndStoppedTransfer(t) : tvusb::EndBrokenUpload(t);
    // Just the header's bytes of the block are stored, cut to the buffer when that is smaller; the
    // data blocks follow in the second round.
    if (!buffer_->WriteData(0, scratch.get(), std::min<uint64_t>(*hs, buffer_->BufferSize()))) {
        SendRequest(MK_ERROR, CMemoryMapFile::FormatSystemError());
        return FALSE;
    }

    uint64_t pos = *hs;
    // This must follow the write above, since it looks for the vendor header in the bytes just
    // stored.
    const bool vendor = buffer_->ReadVendorHeader() != FALSE;
    // With a header size of 0x800 and no vendor header, the data starts at 0x800 - 0x400 = 0x400.
    // The size check at the top keeps this subtraction from wrapping.
    if (headInfo && !vendor) pos = *hs - tvbuf::kVendorHeaderSize;

    if (IsFatPack(record.PackIndex)) {
        // Zero stands for both a missing header and an image without size; the two are refused
        // alike.
        const uint64_t image = buffer_->CheckFatHeader(SelectedDevice) ? buffer_->ImageSize() : 0;
        if (image == 0) {
            SendRequest(MK_WARNING, kNoFatForUpload);
            return FALSE;
        }
        if (image > tvp::BufferBytes(record)) {
            SendRequest(MK_WARNING, kImageTooBig);
            return FALSE;
        }
        // The buffer is made again at the image's size. BufferEnd is inclusive, so an image of
        // 0x10000 bytes ends at 0xFFFF.
        buffer_->CloseMapping();
        Config().Options().BufferEnd = image - 1;
        if (!buffer_->CreateMapping(image)) {
            // The old mapping is closed by now, so the selection must be noted as having no
            // buffer.
            NoteSelectionBuffer(false, GetDeviceName());
            SendRequest(MK_ERROR, kCreateBufferFailed);
            return FALSE;
        }
    }

    // Read after the FAT step, which may have changed the size.
    const uint64_t size = buffer_->BufferSize();
    // Keeps size - pos below from wrapping and ensures that at least one byte is left to receive.
    if (size <= pos) {
        SendRequest(MK_LOG, "Upload : the buffer of " + Hex(size) + " bytes ends before its data at " + Hex(pos) + ".");
        SendRequest(MK_ERROR, kHeaderSizeError);
        return FALSE;
    }
    const uint64_t blocks = tvusb::BlockCount(size - pos);
    // The frame carries the count in 32 bits; a larger one would be cut by the cast below.
    if (blocks > UINT32_MAX) {
        SendRequest(MK_LOG, "Upload : the buffer holds more blocks than a frame can announce.");
        return FALSE;
    }
    SendMessage(units_->HostWindow(), UM_PROGRESS_RANGE, blocks, CC_DATA_UPLOAD);
    units_->Wait(kHeaderPauseMs);
    if (!units_->SendCommandFrame(first, tvusb::UC_UPLOAD, tvusb::kDataAddress, static_cast<uint32_t>(blocks)))
        return units_->EndTransferFrameFailed(first, false);
    // The block source starts at pos, so the first data block lands behind the header, or inside
    // its last 1024 bytes for a HEADINFO image without a vendor header.
    if (!tvusb::ReceiveUploadBlocks(t, first, blocks, pos)) return FALSE;

    if (headInfo && !vendor) {
        // The last 1024 bytes of such an image are set to the fill byte. A buffer of 0x10000 bytes
        // is filled from 0xFC00 to 0xFFFF, and one of 1024 bytes or less from 0.
        const uint64_t from = size > tvbuf::kVendorHeaderSize ? size - tvbuf::kVendorHeaderSize : 0;
        // A write that failed has said why itself.
        if (!tvbuf::FillRange(*buffer_, from, size - 1, t.fill, &RunFlag)) {
            if (!buffer_->WriteFailed()) SendRequest(MK_LOG, "Upload : the buffer end was not filled.");
            return FALSE;
        }
    }
    CheckUpload();
    return TRUE;
}

// Common end of both upload roads. The mapped block is released and the vendor header read again,
// because the upload has replaced the content that an earlier answer was based on.
void CTarvelPActiveXCtrl::CheckUpload() {
    buffer_->UnmapBlock(FALSE);
    const bool vendor = buffer_->ReadVendorHeader() != FALSE;
    const ConfigOptions& options = Config().Options();
    tvusb::CheckUploadedBuffer(*units_, *buffer_, *library_, SelectedDevice, &RunFlag,
                               {vendor, false, options.ChecksumFileLoad != FALSE, options.CRCSumFileLoad != FALSE},
                               HostChecksum, HostCRC);
}

// ---- Download -------------------------------------------------------------

int32_t CTarvelPActiveXCtrl::DownloadData() {
    return SendToUnits(UnitSend::Data, [this] { return SendDownloadData(); });
}

// Tests what the host holds first, meaning the buffer, its sums and its leading header, and turns
// to the units after that. A refusal in the first part therefore needs no unit and sends no start
// message.
BOOL CTarvelPActiveXCtrl::SendDownloadData() {
    if (!HasLibrary() || !SelectionHasBuffer()) return FALSE;
    const TvpDeviceRecord* record = library_->Record(SelectedDevice);
    const DeviceView* device = library_->View(SelectedDevice);
    if (!record || !device) {
        SendRequest(MK_LOG, "Download : no device is selected.");
        return FALSE;
    }
    if (!HostSumsHold(*library_)) return FALSE;
    // The header's sums and maker are checked; the device it names is not.
    const tvdl::LeadingHeaderVerdict verdict = tvdl::JudgeLeadingHeader(
        *buffer_, *library_, SelectedDevice, *device, record->ManufacturerView(), HostChecksum, HostCRC);
    // The refusal is the text itself; null means that the header passed.
    if (verdict.refusal) {
        SendRequest(MK_WARNING, verdict.refusal);
        return FALSE;
    }
    if (!HasUnit()) return FALSE;
    StartOperation(*units_);
    const uint32_t pack = record->PackIndex;
    // A null result means that nothing is missing. Otherwise the rule found brings its own message
    // kind and text.
    if (const tvdl::HeaderRule* missing = tvdl::MissingImageHeader(*buffer_, SelectedDevice, pack, kHeaderRules)) {
        SendRequest(missing->kind, missing->text);
        return FALSE;
    }
    if (!buffer_->HasMapping() || buffer_->BufferSize() == 0) {
        SendRequest(MK_LOG, "Download : no buffer is made for the selected device.");
        return FALSE;
    }
    // The question needs a host window to show it; without one an empty buffer is sent unasked.
    // With one, IDNO is the answer that stops the download.
    if (tvdl::BufferIsEmpty(*buffer_) && units_->HostWindow() &&
        SendRequest(MK_QUESTION, tvdl::kEmptyBufferQuestion) == IDNO)
        return FALSE;
    if (!(IsHeaderDevice() ? DownloadHeaderDeviceData() : DownloadBufferData())) return FALSE;
    if (!TableFollows(pack)) return TRUE;
    units_->Wait(kTableWaitMs);
    // This enters SendToUnits again from inside the data run, so that function has to allow
    // nesting. A table that fails makes the whole download answer FALSE, although the data has
    // gone down.
    return DownloadCRCTable();
}

BOOL CTarvelPActiveXCtrl::DownloadBufferData() {
    const uint64_t blocks = tvusb::BlockCount(buffer_->BufferSize());
    const tvusb::DataTransfer t = Transfer();
    // The units must know the block count and sums before data arrives; a failed announcement
    // sends no block.
    return tvusb::AnnounceDownload(t, blocks, HostChecksum, HostCRC) && tvusb::SendBufferBlocks(t, blocks);
}

BOOL CTarvelPActiveXCtrl::DownloadHeaderDeviceData() {
    const std::optional<uint32_t> hs = HeaderSizeOrError();
    if (!hs) return FALSE;
    if (IsHeadInfo(*library_->Record(SelectedDevice)) && !buffer_->ReadVendorHeader()) {
        SendRequest(MK_WARNING, kNoVendorHeader);
        return FALSE;
    }
    const uint64_t size = buffer_->BufferSize();
    // Guards size - *hs below. A buffer exactly as long as its header is refused as well, since no
    // data would follow.
    if (size <= *hs) {
        SendRequest(MK_LOG, "Download : the buffer of " + Hex(size) + " bytes holds no data behind its header of " +
                                Hex(*hs) + " bytes.");
        SendRequest(MK_ERROR, kHeaderSizeError);
        return FALSE;
    }
    std::vector<uint8_t> head(*hs);
    if (!buffer_->ReadData(0, head.data(), head.size())) {
        SendRequest(MK_ERROR, CMemoryMapFile::FormatSystemError());
        return FALSE;
    }
    const tvusb::DataTransfer t = Transfer();
    // The count leaves the header out: 0x10400 bytes with a header of 0x400 announce the blocks of
    // 0x10000 bytes, and the source starts reading at 0x400.
    return SendHeaderDevice(head, tvusb::BlockCount(size - *hs), HostChecksum, HostCRC, tvusb::BufferBlocks(t, *hs));
}

// Shared end of the buffer and file downloads. The caller gives the header bytes, the count of
// data blocks behind them and a source that supplies those blocks.
BOOL CTarvelPActiveXCtrl::SendHeaderDevice(std::span<const uint8_t> head, uint64_t blocks, uint16_t checksum,
                                           uint16_t crc, const tvusb::DownloadBlockSource& read) {
    if (blocks > UINT32_MAX) {
        SendRequest(MK_LOG, "Download : the buffer holds more blocks than a frame can announce.");
        return FALSE;
    }
    const tvusb::DataTransfer t = Transfer();
    tvusb::NoteTold(t);
    // Every unit gets the header command before the first header block goes out, and one failing
    // frame ends the download for all of them.
    for (const auto& unit : units_->units)
        if (!units_->SendCommandFrame(*unit, kHeaderDownloadCode, tvusb::kDataAddress, 1)) return FALSE;
    // The header block takes one step of the progress too: 9 data blocks give a range of 10.
    SendMessage(units_->HostWindow(), UM_PROGRESS_RANGE, blocks + 1, CC_DATA_DOWNLOAD);
    auto scratch = std::make_unique<uint8_t[]>(kScratchBytes);
    std::memset(scratch.get(), t.fill, kScratchBytes);
    // The copy is held to one block. A shorter header leaves the fill byte in the rest of it, and
    // the second half of the scratch stays pure fill.
    std::memcpy(scratch.get(), head.data(), std::min(head.size(), kBlock));
    for (const auto& unit : units_->units) {
        const size_t p = PacketOf(*units_, *unit);
        // Each unit gets the block plus one packet of its own size. The extra bytes come from the
        // fill behind the block, so p must not exceed kBlock.
        if (!units_->SendBlock(*unit, {scratch.get(), kBlock + p}, &RunFlag))
            return RunFlag.load() == 0 ? tvusb::EndStoppedTransfer(t) : FALSE;
    }
    // The units learn the data blocks only after their header block.
    units_->Wait(kHeaderPauseMs);
    return tvusb::AnnounceDownload(t, blocks, checksum, crc) && tvusb::SendDownloadBlocks(t, blocks, read, 1);
}

// ---- File download --------------------------------------------------------

int32_t CTarvelPActiveXCtrl::DownloadFile() {
    return SendToUnits(UnitSend::File, [this] { return SendDownloadFile(); });
}

// The file is chosen and checked before a unit is looked for, so a cancelled dialog ends the
// command without that search. No buffer test is made here, though the buffer's size sets the
// amount sent for packs without a FAT header.
BOOL CTarvelPActiveXCtrl::SendDownloadFile() {
    if (!HasLibrary()) return FALSE;
    std::string path;
    uint64_t sendBytes = 0;
    if (!ChooseDownloadFile(path, sendBytes)) return FALSE;
    if (!HasUnit()) return FALSE;
    return IsHeaderDevice() ? DownloadHeaderDeviceFile(path, sendBytes) : DownloadFileData(path, sendBytes);
}

// Path is written on success alone, while sendBytes may already have changed when the answer is
// FALSE.
BOOL CTarvelPActiveXCtrl::ChooseDownloadFile(std::string& path, uint64_t& sendBytes) {
    HWND host = units_->HostWindow();
    StartOperation(*units_);
    const TvpDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record) {
        SendRequest(MK_LOG, "Download File : no device is selected.");
        return FALSE;
    }
    // Bit 0 is binary and hexadecimal text; bits 1 to 3 JEDEC, POF and PRG.
    const uint8_t family = record->FileFamily;
    // Family 0x02 is refused; 0x03 passes because it takes binary as well, and 0x00 passes because
    // it names no file kind.
    if ((family & 1) == 0 && (family & 0x0F) != 0) {
        SendRequest(MK_LOG, "Download File : the device takes JEDEC, POF or PRG files, not a binary file.");
        return FALSE;
    }
    const ConfigOptions& options = Config().Options();
    int filterIndex = 1;
    const std::optional<std::string> chosen = tvdl::ChooseDownloadFile(host, options, &filterIndex);
    if (!chosen) return FALSE;
    if (!tvusb::DownloadFileReadable(*units_, *chosen)) return FALSE;
    const uint64_t deviceBytes = tvp::BufferBytes(*record);
    // The size is compared just for a device without JEDEC, POF or PRG, with the first filter
    // chosen and oversize loading off. Family 0x01 is thus checked and 0x03 is not.
    if ((family & 0x0E) == 0 && filterIndex == 1 && !options.OverSizeFileLoad &&
        !tvdl::FileSizeAccepted(host, *chosen, deviceBytes))
        return FALSE;
    if (const tvdl::FileRule* refused = tvdl::RefusedDownloadFile(*chosen, record->PackIndex, kFileRules)) {
        SendRequest(MK_WARNING, refused->text);
        return FALSE;
    }
    // Without a FAT image the amount follows the buffer's size and not the file's.
    sendBytes = buffer_->BufferSize();
    if (IsFatPack(record->PackIndex)) {
        // The file's image size counts the blocks; the buffer, which the
        // download never reads, keeps its size, its data and its image size.
        const uint64_t bufferImage = buffer_->ImageSize();
        const uint64_t image = buffer_->FileHasFatHeader(*chosen, SelectedDevice) ? buffer_->ImageSize() : 0;
        // Put back before the tests below, so that a refused file leaves the buffer's image size
        // as it was too.
        buffer_->SetImageSize(bufferImage);
        if (image == 0) {
            SendRequest(MK_WARNING, kNoFatInFile);
            return FALSE;
        }
        if (image > deviceBytes) {
            SendRequest(MK_WARNING, kImageTooBig);
            return FALSE;
        }
        sendBytes = image;
    }
    path = *chosen;
    return TRUE;
}

BOOL CTarvelPActiveXCtrl::DownloadFileData(const std::string& path, uint64_t sendBytes) {
    return tvusb::DownloadFileInBufferPlace(Transfer(), path, sendBytes);
}

BOOL CTarvelPActiveXCtrl::DownloadHeaderDeviceFile(const std::string& path, uint64_t sendBytes) {
    const std::optional<uint32_t> hs = HeaderSizeOrError();
    if (!hs) return FALSE;
    // Looks in the file, where the buffer download looks in the buffer: the file is what goes
    // down.
    if (IsHeadInfo(*library_->Record(SelectedDevice)) && !CMemoryMapFile::FileHasVendorHeader(path)) {
        SendRequest(MK_WARNING, kNoVendorHeader);
        return FALSE;
    }
    // The descriptor has to stay open until SendHeaderDevice returns, because the block source
    // reads through it; Fd holds it for the whole method.
    tvbuf::Fd file(tvbuf::OpenInputFile(path));
    if (file.get() < 0) {
        SendRequest(MK_LOG, "Download File : " + path + " : " + CMemoryMapFile::FormatSystemError());
        SendRequest(MK_ERROR, kFileOpenFailed);
        return FALSE;
    }
    struct stat st {};
    // The size is taken from the open descriptor, so it belongs to the very file that is read. A
    // directory or pipe is refused, having no usable size.
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SendRequest(MK_LOG, "Download File : the size of " + path + " cannot be read.");
        SendRequest(MK_ERROR, kFileMappingFailed);
        return FALSE;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (sendBytes <= *hs) {
        SendRequest(MK_LOG, "Download File : the device data of " + Hex(sendBytes) +
                                " bytes end before the header of " + Hex(*hs) + " bytes does.");
        SendRequest(MK_ERROR, kHeaderSizeError);
        return FALSE;
    }
    // A file shorter than the header gives what it has: with a header of 0x400 and a file of 0x100
    // bytes, SendHeaderDevice leaves fill behind the first 0x100.
    std::vector<uint8_t> head(std::min<uint64_t>(*hs, fileSize));
    // A short read counts as a failure, like an error result.
    if (tvusb::ReadFileAt(file.get(), head.data(), head.size(), 0) != static_cast<int64_t>(head.size())) {
        SendRequest(MK_ERROR, "Download File : " + path + " : " + CMemoryMapFile::FormatSystemError());
        return FALSE;
    }
    // A file longer than the device goes down cut to the device's size.
    const tvusb::DataTransfer t = Transfer();
    // Zeros go in place of the host sums, which belong to the buffer. With 0x8000 bytes to send, a
    // header of 0x400 and a file of 0x9000, the count covers 0x7C00 bytes and the source ends at
    // 0x8000.
    return SendHeaderDevice(head, tvusb::BlockCount(sendBytes - *hs), 0, 0,
                            tvusb::FileBlocks(t, file.get(), path, std::min(fileSize, sendBytes), *hs));
}

// ---- Sums -----------------------------------------------------------------

int32_t CTarvelPActiveXCtrl::ChecksumCRCTVP() {
    // Works on the units' own data, so neither a library nor a buffer is asked for.
    return tvusb::ChecksumCRCUnits(*units_, &RunFlag, UnitChecksum, UnitCRC);
}

int32_t CTarvelPActiveXCtrl::ChecksumCRCGUI() {
    // The start message goes out before the checks, so the host gets it even when no buffer
    // exists.
    StartOperation(*units_);
    if (!HasLibrary() || !SelectionHasBuffer()) return FALSE;
    return tvusb::ChecksumCRCHost(*units_, *buffer_, *library_, SelectedDevice, &RunFlag, HostChecksum, HostCRC);
}

// Formats the stored sum and asks no unit; a fresh value needs ChecksumCRCTVP first.
std::string CTarvelPActiveXCtrl::GetCheckSumTVP() { return tvbuf::SumText(UnitChecksum); }
std::string CTarvelPActiveXCtrl::GetCRCSumTVP() { return tvbuf::SumText(UnitCRC); }
