// Data transfers between the buffer and the units, the sums and the vendor header.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/header_block.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/base/messages.h"
#include "control/dialogs/config_dlg.h"
#include "control/core/download_checks.h"
#include "models/tarvel_w/tvw_control.h"
#include "models/tarvel_w/tvw_control_helpers.h"

namespace {

constexpr uint32_t kDeviceAddress = tvusb::kDataAddress;
constexpr size_t kBlock = tvusb::kBlockBytes;
constexpr size_t kScratchBytes = 2 * kBlock;  // a block and the largest P behind it
constexpr uint64_t kSegmentedFrom = 0x32000000;
// A partition is 64 MiB, exactly 128 pieces of 512 KiB. Keep it a whole multiple:
// ReceivePartitionedData counts blocks straight through the partitions, and a broken piece in the
// middle would shift all later data away from its offset.
constexpr uint64_t kPartitionBytes = 0x4000000;
constexpr uint64_t kPieceBytes = 0x80000;
constexpr uint32_t kBlocksPerPiece = kPieceBytes / kBlock;
// The partition frame carries 32-bit offsets.
constexpr uint64_t kPartitionedLimit = uint64_t{1} << 32;
constexpr uint32_t kPartitionWaitMs = 1000;
constexpr uint32_t kPackMass = 46;
constexpr uint32_t kPackMango = 255;

constexpr const char* kNoImageHeader = "Can not upload data because the FAT32/MBR/GPTEXTFAT header not contains.";
constexpr const char* kImageTooBig = "The file size is bigger the buffer.";
constexpr const char* kCreateBufferFailed = "Create buffer failed.";
constexpr const char* kNoMassHeader = "The mass header does not exist.";
constexpr const char* kNoMangoHeader = "The mango header does not exist.";
constexpr const char* kNoUnitToUpload = "No USB unit is open to upload from.";
constexpr const char* kNoBufferToUpload = "Upload : no buffer is made for the selected device.";
constexpr const char* kPartitionedTooLarge =
    "The buffer is 4 GiB or larger: a partitioned upload cannot address it. Turn USB Data Segmentation off.";

// Limits progress messages to one in ten; the transfer sends the final position itself.
bool ProgressDue(uint64_t n) { return n % 10 == 0; }

uint64_t Blocks(uint64_t bytes) { return tvusb::BlockCount(bytes); }

}  // namespace

void CTarvelWActiveXCtrl::BindTransfers() {
    using C = CTarvelWActiveXCtrl;
    dispatch_.BindByName<&C::UploadData>("UploadData");
    dispatch_.BindByName<&C::ChecksumCRCTVW>("ChecksumCRCTVW");
    dispatch_.BindByName<&C::ChecksumCRCGUI>("ChecksumCRCGUI");
    dispatch_.BindByName<&C::GetCheckSumTVW>("GetCheckSumTVW");
    dispatch_.BindByName<&C::GetCRCSumTVW>("GetCRCSumTVW");
    dispatch_.BindByName<&C::SetHeader>("SetHeader");
}

// ---- Upload ---------------------------------------------------------------

int32_t CTarvelWActiveXCtrl::UploadData() {
    if (!HasLibrary()) return FALSE;
    if (!units_->found) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    const DeviceView* device = library_->View(SelectedDevice);
    const TvwDeviceRecord* record = library_->Record(SelectedDevice);
    if (!device || !record) return FALSE;
    HWND host = units_->HostWindow();
    if (host) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    if (units_->units.empty()) {
        SendRequest(MK_LOG, kNoUnitToUpload);
        return FALSE;
    }
    // Without a buffer no block could be placed: the units are not asked.
    if (!buffer_->HasMapping() || buffer_->BufferSize() == 0) {
        SendRequest(MK_LOG, kNoBufferToUpload);
        return FALSE;
    }

    // For these packs the image's header gives its length, so one block is fetched first and the
    // buffer is made again to fit. The data transfer below then starts anew.
    if (tvbuf::NeedsImageHeader(record->PackIndex)) {
        const std::optional<uint64_t> length = ReceiveImageHeaderBlock();
        if (!length) {
            // A stop has ended the command already.
            if (RunFlag.load() != 0) SendRequest(MK_WARNING, kNoImageHeader);
            return FALSE;
        }
        // Tested before the mapping is closed, so an image that is too large leaves the present
        // buffer in place.
        if (*length > tvw::DeviceBufferBytes(*record)) {
            SendRequest(MK_WARNING, kImageTooBig);
            return FALSE;
        }
        buffer_->CloseMapping();
        // The end address is inclusive: a length of 0x1000 gives 0xFFF.
        Config().Options().BufferEnd = *length - 1;
        if (!buffer_->CreateMapping(*length)) {
            NoteSelectionBuffer(false, std::string(record->NameView()));
            SendRequest(MK_ERROR, kCreateBufferFailed);
            return FALSE;
        }
    }

    // Reads the size after the buffer may have been made again, so the image's length decides. The
    // threshold is 800 MiB: with segmentation on, 1 GiB arrives as 16 partitions, while 512 MiB
    // takes the plain way.
    const bool partitioned = Config().Options().UsbDataSegmentation && buffer_->BufferSize() >= kSegmentedFrom;
    if (!(partitioned ? ReceivePartitionedData() : ReceiveBufferData())) return FALSE;

    // These three are read for every pack. A missing mass header is an error for its own pack
    // alone, and the vendor and SMD results are handed to the sum check.
    const bool vendor = buffer_->ReadVendorHeader() != FALSE;
    const bool smd = buffer_->ReadSmdHeader() != FALSE;
    const bool mass = buffer_->ReadMassHeader() != FALSE;
    if (record->PackIndex == kPackMass && !mass) {
        SendRequest(MK_ERROR, kNoMassHeader);
        return FALSE;
    }
    // The short circuit means that the mango header is read for its own pack alone.
    if (record->PackIndex == kPackMango && !buffer_->ReadMangoHeader()) {
        SendRequest(MK_ERROR, kNoMangoHeader);
        return FALSE;
    }
    const ConfigOptions& options = Config().Options();
    tvusb::CheckUploadedBuffer(*units_, *buffer_, *library_, SelectedDevice, &RunFlag,
                               {vendor, smd, options.ChecksumFileLoad != FALSE, options.CRCSumFileLoad != FALSE},
                               HostChecksum, HostCRC);
    return NoteUploaded();
}

// Asks the first unit for a single block and works out the image length from it. An empty result
// covers a failed transfer as well as a block without a usable header. A failed transfer has
// already been ended here, so the caller must not end it again.
std::optional<uint64_t> CTarvelWActiveXCtrl::ReceiveImageHeaderBlock() {
    const TvwDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record || !units_->found || units_->units.empty()) return std::nullopt;
    tvusb::CUSBDevice& first = *units_->units.front();
    if (!units_->SendCommandFrame(first, tvusb::UC_UPLOAD, kDeviceAddress, 1)) {
        units_->EndTransferFrameFailed(first, false);
        return std::nullopt;
    }
    // The unit's own packet size counts when it is set, otherwise the one of the unit library; the
    // call below raises a 0 to 1.
    const size_t p = first.packetSize ? first.packetSize : units_->PacketSize;
    std::vector<uint8_t> block(kBlock);
    if (!units_->ReceiveBlock(first, block, std::max<size_t>(p, 1), &RunFlag)) {
        // A run flag of 0 means that the user stopped the command, so the transfer ends as stopped
        // and not as broken.
        if (RunFlag.load() == 0)
            EndStoppedTransfer();
        else
            units_->EndBrokenTransfer();
        return std::nullopt;
    }
    return tvbuf::ImageLengthOfHeaderBlock(block, buffer_->Model().headers, record->PackIndex);
}

BOOL CTarvelWActiveXCtrl::ReceiveBufferData() { return tvusb::UploadWholeBuffer(Transfer()); }

// Fetches the buffer from the first unit in partitions, each with its own command frame. A
// partition is received piece by piece, and a piece block by block, with one block counter running
// through the whole transfer.
BOOL CTarvelWActiveXCtrl::ReceivePartitionedData() {
    if (units_->units.empty()) return FALSE;
    tvusb::CUSBDevice& first = *units_->units.front();
    const uint64_t size = buffer_->BufferSize();
    // Below 4 GiB there are at most 64 partitions, so the highest offset is 0xFC000000 and fits
    // the frame.
    if (size >= kPartitionedLimit) {
        SendRequest(MK_ERROR, kPartitionedTooLarge);
        return FALSE;
    }
    // Rounded up: 800 MiB give 13 partitions, the last one holding 32 MiB.
    const uint64_t partitions = (size + kPartitionBytes - 1) / kPartitionBytes;
    char line[64];
    std::snprintf(line, sizeof line, "Partitions(0x%X) %d", static_cast<unsigned>(kPartitionBytes),
                  static_cast<int>(partitions));
    SendRequest(MK_LOG, line);
    // Progress counts pieces, so 800 MiB make 1600 steps.
    const uint64_t steps = (size + kPieceBytes - 1) / kPieceBytes;
    HWND host = units_->HostWindow();
    SendMessage(host, UM_PROGRESS_RANGE, steps, CC_DATA_UPLOAD);
    buffer_->FlushAllBlocks();

    const uint8_t fill = static_cast<uint8_t>(Config().Options().DefaultData);
    auto scratch = std::make_unique<uint8_t[]>(kScratchBytes);
    std::memset(scratch.get(), fill, kScratchBytes);
    uint64_t k = 0;           // block of the buffer, across pieces and partitions
    uint64_t piecesDone = 0;
    for (uint64_t i = 0; i < partitions; ++i) {
        const uint64_t offset = i * kPartitionBytes;
        uint64_t length = i + 1 < partitions ? kPartitionBytes : size - offset;
        // Just the last partition can change here, since the others are whole pieces already. For
        // a size of 0x32000001 it starts at 0x30000000, and its 0x2000001 bytes grow to 0x2080000,
        // which is 65 pieces.
        if (size % kPieceBytes != 0) length = (length + kPieceBytes - 1) / kPieceBytes * kPieceBytes;
        const uint64_t pieces = (length + kPieceBytes - 1) / kPieceBytes;
        // The frame announces the number of blocks, and the loops below must take exactly that
        // many before the next frame goes out.
        if (!units_->SendCommandFrame(first, tvusb::UC_UPLOAD_PART, kDeviceAddress,
                                      static_cast<uint32_t>(pieces * kBlocksPerPiece), 0, 0,
                                      static_cast<uint32_t>(offset), static_cast<uint32_t>(length)))
            return units_->EndTransferFrameFailed(first, false);
        for (uint64_t piece = 0; piece < pieces; ++piece) {
            // The stop is tested once per piece here; within a piece, ReceiveBlock is given the
            // flag.
            if (RunFlag.load() == 0) return EndStoppedTransfer();
            for (uint32_t b = 0; b < kBlocksPerPiece; ++b, ++k) {
                if (!units_->ReceiveBlock(first, {scratch.get(), kBlock}, kBlock, &RunFlag))
                    return RunFlag.load() == 0 ? EndStoppedTransfer() : tvusb::EndBrokenUpload(Transfer());
                // The counter is not reset between partitions, so this is an address in the whole
                // buffer and not in the partition.
                const uint64_t at = k * kBlock;
                // The last partition may run past the buffer end.
                if (at < size && !buffer_->WriteData(at, scratch.get(), std::min<uint64_t>(kBlock, size - at))) {
                    SendRequest(MK_ERROR, CMemoryMapFile::FormatSystemError());
                    return tvusb::EndBrokenUpload(Transfer());
                }
            }
            ++piecesDone;
            if (ProgressDue(piecesDone)) SendMessage(host, UM_PROGRESS_POS, piecesDone, CC_DATA_UPLOAD);
        }
        units_->Wait(kPartitionWaitMs);
    }
    // Needed because the tenth-step rule can miss the end: of 1601 pieces the last one reported in
    // the loop is 1600.
    SendMessage(host, UM_PROGRESS_POS, steps, CC_DATA_UPLOAD);
    buffer_->UnmapBlock(TRUE);
    return TRUE;
}

tvusb::DataTransfer CTarvelWActiveXCtrl::Transfer() {
    return UnitTransfer();
}

BOOL CTarvelWActiveXCtrl::EndStoppedTransfer() { return tvusb::EndStoppedTransfer(Transfer()); }

// ---- Download -------------------------------------------------------------

BOOL CTarvelWActiveXCtrl::DownloadBufferData() {
    const TvwDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record) return FALSE;
    if (units_->units.empty()) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    // For these two packs a missing header stops the download before anything is announced to the
    // units.
    if (record->PackIndex == kPackMass && !buffer_->ReadMassHeader()) {
        SendRequest(MK_ERROR, kNoMassHeader);
        return FALSE;
    }
    if (record->PackIndex == kPackMango && !buffer_->ReadMangoHeader()) {
        SendRequest(MK_ERROR, kNoMangoHeader);
        return FALSE;
    }
    // One count serves both the announcement and the transfer, so the units are told exactly as
    // many blocks as are sent.
    const uint64_t blocks = Blocks(tvdl::TransferLength(*buffer_, record->PackIndex));
    const tvusb::DataTransfer transfer = Transfer();
    // The short circuit keeps the data back when the announcement fails.
    return tvusb::AnnounceDownload(transfer, blocks, HostChecksum, HostCRC) &&
           tvusb::SendBufferBlocks(transfer, blocks);
}

// ---- Sums -----------------------------------------------------------------

int32_t CTarvelWActiveXCtrl::ChecksumCRCTVW() { return tvusb::ChecksumCRCUnits(*units_, &RunFlag, UnitChecksum, UnitCRC); }

int32_t CTarvelWActiveXCtrl::ChecksumCRCGUI() {
    // Sent before the checks, so the host is told of a start even when the command is then
    // refused.
    if (HWND host = units_->HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    if (!HasLibrary() || !SelectionHasBuffer()) return FALSE;
    return tvusb::ChecksumCRCHost(*units_, *buffer_, *library_, SelectedDevice, &RunFlag, HostChecksum, HostCRC);
}

// Gives the text of the stored unit sum without asking a unit; ChecksumCRCTVW has to run first for
// a current value.
std::string CTarvelWActiveXCtrl::GetCheckSumTVW() { return tvbuf::SumText(UnitChecksum); }
std::string CTarvelWActiveXCtrl::GetCRCSumTVW() { return tvbuf::SumText(UnitCRC); }

// ---- Vendor header --------------------------------------------------------

int32_t CTarvelWActiveXCtrl::SetHeader() {
    if (!HasLibrary()) return FALSE;
    const TvwDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record) return FALSE;
    // The header command gets the name of the selected record and the library version, which is
    // why both a library and a valid selection are required first.
    return RunHeaderCommand(std::string(record->NameView()), library_->GetLibVer());
}
