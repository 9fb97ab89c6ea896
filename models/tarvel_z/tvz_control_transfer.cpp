// Data transfers between the buffer and the units, and the sums.
#include <cstdint>
#include <optional>
#include <string>

#include "control/buffer/files/load_checks.h"
#include "control/buffer/base/messages.h"
#include "control/dialogs/config_dlg.h"
#include "control/core/download_checks.h"
#include "control/usb/usb_data_transfer.h"
#include "models/tarvel_z/tvz_control.h"

namespace {

// The Tarvel-Z text of the question (the Tarvel-W one reads differently).
constexpr const char* kEmptyBufferQuestion = "Buffer is empty. Is it really download?";

// File family byte of a record: bits 0 to 4 binary and hexadecimal text,
// bit 5 JEDEC, bit 6 POF, bit 7 PRG.
uint8_t FileFamily(const TvzDeviceRecord& record) { return record.FileFamily; }
// 0x1F is 1 + 2 + 4 + 8 + 16, bits 0 to 4. A family byte no greater than this therefore has none
// of the JEDEC, POF and PRG bits set.
constexpr uint8_t kTextFamilies = 0x1F;

}  // namespace

void CTarvelZActiveXCtrl::BindTransfers() {
    using C = CTarvelZActiveXCtrl;
#define TVZ_BIND(name) dispatch_.BindByName<&C::name>(#name);
    TVZ_BIND(UploadData)
    TVZ_BIND(DownloadData)
    TVZ_BIND(DownloadFile)
    TVZ_BIND(ChecksumCRCTVZ)
    TVZ_BIND(ChecksumCRCGUI)
    TVZ_BIND(GetCheckSumTVZ)
    TVZ_BIND(GetCRCSumTVZ)
#undef TVZ_BIND
}

// The common gate of upload, data download and file download. It returns the number of blocks that
// cover the buffer, or nullopt after logging the reason under the name in `what`.
std::optional<uint64_t> CTarvelZActiveXCtrl::TransferBlocks(const char* what) {
    const TvzDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record) {
        SendRequest(MK_LOG, std::string(what) + " : no device is selected.");
        return std::nullopt;
    }
    // Zero transfer bytes mark a data width that the transfer cannot carry.
    if (!tvz::TransferBytes(*record)) {
        SendRequest(MK_LOG, std::string(what) + " : a data width of " + std::to_string(record->Width) +
                                " bits is not transferred.");
        return std::nullopt;
    }
    // The blocks go to and from the buffer: without its mapping no block
    // would reach it.
    if (!buffer_->HasMapping() || buffer_->BufferSize() == 0) {
        SendRequest(MK_LOG, std::string(what) + " : no buffer is made for the selected device.");
        return std::nullopt;
    }
    const uint64_t blocks = tvusb::BlockCount(buffer_->BufferSize());
    // The count is announced as a 32-bit value. Refusing larger counts here is what makes the cast
    // in UploadData lossless; UINT32_MAX itself still passes.
    if (blocks > UINT32_MAX) {
        SendRequest(MK_LOG, std::string(what) + " : the buffer holds more blocks than a frame can announce.");
        return std::nullopt;
    }
    return blocks;
}

// ---- Upload ---------------------------------------------------------------

int32_t CTarvelZActiveXCtrl::UploadData() {
    if (!HasUnit()) return FALSE;
    HWND host = units_->HostWindow();
    // Goes out before TransferBlocks, so the host has seen a start even when the upload is then
    // refused.
    if (host) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    const std::optional<uint64_t> blocks = TransferBlocks("Upload");
    if (!blocks) return FALSE;
    // An upload reads from one unit only, the first in the list, while downloads go through
    // UnitTransfer().
    tvusb::CUSBDevice& first = *units_->units.front();
    if (!units_->SendCommandFrame(first, tvusb::UC_UPLOAD, tvusb::kDataAddress, static_cast<uint32_t>(*blocks)))
        return units_->EndTransferFrameFailed(first, false);
    SendMessage(host, UM_PROGRESS_RANGE, *blocks, CC_DATA_UPLOAD);
    if (!tvusb::ReceiveUploadBlocks(UnitTransfer(), first, *blocks)) return FALSE;

    // The headers are read from the buffer, so this has to follow the received blocks; before them
    // it would see the old contents. Both results go on to the check below, along with the options
    // that ask for sums on load.
    const bool vendor = buffer_->ReadVendorHeader() != FALSE;
    const bool smd = buffer_->ReadSmdHeader() != FALSE;
    const ConfigOptions& options = Config().Options();
    tvusb::CheckUploadedBuffer(*units_, *buffer_, *library_, SelectedDevice, &RunFlag,
                               {vendor, smd, options.ChecksumFileLoad != FALSE, options.CRCSumFileLoad != FALSE},
                               HostChecksum, HostCRC);
    return NoteUploaded();
}

// ---- Download -------------------------------------------------------------

int32_t CTarvelZActiveXCtrl::DownloadData() {
    // The work is in SendDownloadData, passed as a callback; the Data kind tells SendToUnits which
    // of the two sends it is running.
    return SendToUnits(UnitSend::Data, [this] { return SendDownloadData(); });
}

// The checks run from the buffer outwards: selection, host sums, leading header, then the unit.
// The host gets the start message only after these, and a refusal at any step ends the send before
// anything is announced.
BOOL CTarvelZActiveXCtrl::SendDownloadData() {
    if (!SelectionHasBuffer()) return FALSE;
    // Without a buffer mapping the transfer below refuses: no sums are taken.
    if (buffer_->HasMapping() && !HostSumsHold(*library_)) return FALSE;
    if (!LeadingHeaderAllows(*library_, library_->GetManufacture(SelectedDevice))) return FALSE;
    if (!HasUnit()) return FALSE;
    HWND host = units_->HostWindow();
    if (host) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    const std::optional<uint64_t> blocks = TransferBlocks("Download");
    if (!blocks) return FALSE;
    // The question needs a host window. Without one, an empty buffer is sent without asking, and
    // with one only IDNO stops the download.
    if (tvdl::BufferIsEmpty(*buffer_) && host && SendMessageRequest(host, MK_QUESTION, kEmptyBufferQuestion) == IDNO)
        return FALSE;
    const tvusb::DataTransfer transfer = UnitTransfer();
    // The block count and host sums are announced first; when that fails, && keeps the blocks from
    // being sent.
    return tvusb::AnnounceDownload(transfer, *blocks, HostChecksum, HostCRC) &&
           tvusb::SendBufferBlocks(transfer, *blocks);
}

// Asks for a file and checks it against the selected device. `path` is written only when every
// check has passed, so the caller can use it only after TRUE.
BOOL CTarvelZActiveXCtrl::ChooseDownloadFile(std::string& path) {
    HWND host = units_->HostWindow();
    if (host) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    const TvzDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record) {
        SendRequest(MK_LOG, "Download File : no device is selected.");
        return FALSE;
    }
    const uint8_t family = FileFamily(*record);
    // Refuses a device whose family has bits set but none of the text ones: 0x20 is refused, 0x21
    // passes through bit 0. A family of 0 names no file kind and is let through.
    if ((family & kTextFamilies) == 0 && family != 0) {
        SendRequest(MK_LOG, "Download File : the device takes JEDEC, POF or PRG files, not a binary file.");
        return FALSE;
    }
    const ConfigOptions& options = Config().Options();
    int filterIndex = 1;
    const std::optional<std::string> chosen = tvdl::ChooseDownloadFile(host, options, &filterIndex);
    if (!chosen) return FALSE;
    if (!tvusb::DownloadFileReadable(*units_, *chosen)) return FALSE;
    // The size is compared with the buffer only for a family without JEDEC, POF or PRG bits, with
    // the first dialog filter chosen and oversize files not allowed. A family of 0x21 is above
    // 0x1F, so it skips the comparison.
    if (family <= kTextFamilies && filterIndex == 1 && !options.OverSizeFileLoad &&
        !tvdl::FileSizeAccepted(host, *chosen, buffer_->BufferSize()))
        return FALSE;
    // The file's content decides here, whatever filter was chosen in the dialog.
    if (!tvdl::IsBinaryFile(*chosen)) {
        SendRequest(MK_LOG, "Download File : " + *chosen + " is hexadecimal text, not a binary file.");
        return FALSE;
    }
    path = *chosen;
    return TRUE;
}

int32_t CTarvelZActiveXCtrl::DownloadFile() {
    return SendToUnits(UnitSend::File, [this] { return SendDownloadFile(); });
}

BOOL CTarvelZActiveXCtrl::SendDownloadFile() {
    std::string path;
    if (!ChooseDownloadFile(path)) return FALSE;
    // TransferBlocks is called for its checks alone and its count is dropped, because the data
    // comes from the file. It runs after the file choice, so a missing buffer is reported only
    // then.
    if (!HasUnit() || !TransferBlocks("Download File")) return FALSE;
    return tvusb::DownloadFileInBufferPlace(UnitTransfer(), path);
}

// ---- Sums -----------------------------------------------------------------

int32_t CTarvelZActiveXCtrl::ChecksumCRCTVZ() { return tvusb::ChecksumCRCUnits(*units_, &RunFlag, UnitChecksum, UnitCRC); }

int32_t CTarvelZActiveXCtrl::ChecksumCRCGUI() {
    // The host sums are taken over the buffer, so one must exist for the selection; ChecksumCRCTVZ
    // works on the units and does not ask for it.
    if (!SelectionHasBuffer()) return FALSE;
    return tvusb::ChecksumCRCHost(*units_, *buffer_, *library_, SelectedDevice, &RunFlag, HostChecksum, HostCRC);
}

// Formats the stored value without asking the units, so the text is as old as the last change to
// UnitChecksum.
std::string CTarvelZActiveXCtrl::GetCheckSumTVZ() { return tvbuf::SumText(UnitChecksum); }
std::string CTarvelZActiveXCtrl::GetCRCSumTVZ() { return tvbuf::SumText(UnitCRC); }
