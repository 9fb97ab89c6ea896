// The lane CRC table of the data and the sector settings of a moviNAND read.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "control/buffer/storage/crc_tables.h"
#include "control/buffer/images/header_rules.h"
#include "control/buffer/base/messages.h"
#include "control/dialogs/config_dlg.h"
#include "control/dialogs/logic/sector_settings.h"
#include "control/dialogs/sector_dlg.h"
#include "models/tarvel_p/tvp_control.h"

namespace {

// Sends the units a lane CRC table worked out over the buffer, and sets up a moviNAND read from
// the sector dialog. The table covers either the whole buffer or the range an image header gives,
// depending on the pack index, and is sent once that range has passed its checks. SetSector sends
// the dialog's settings to the units first and then makes a buffer of the size they describe. Both
// roads start from SelectedDevice and report their refusals to the log.
constexpr uint32_t kCrcTableCode = 0xF003;
constexpr uint32_t kMoviNandPack = 300;

// The format attribute lets the compiler check the arguments against the format text, which a
// plain variadic function would not get.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer text to 255 characters and still ends it with a null, so the array
    // cannot overflow.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Pack 46 lies between the two ranges and answers false; 53 stands alone.
bool HasImageRange(uint32_t pack) { return (pack >= 43 && pack <= 45) || (pack >= 47 && pack <= 49) || pack == 53; }

}  // namespace

// A failed table shows no box: its reason goes to the log.
int32_t CTarvelPActiveXCtrl::DownloadCRCTable() {
    return SendToUnits(UnitSend::Table, [this] { return SendLaneCRCTable(); });
}

BOOL CTarvelPActiveXCtrl::SendLaneCRCTable() {
    if (!HasLibrary() || !SelectionHasBuffer()) return FALSE;
    if (!HasUnit()) return FALSE;
    // The host hears of the start before the device and range are checked, so a refusal below can
    // follow a start message.
    if (HWND host = units_->HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    const TvpDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record) {
        SendRequest(MK_LOG, "CRC table: no device is selected.");
        return FALSE;
    }
    const uint32_t pack = record->PackIndex;
    const uint64_t size = buffer_->BufferSize();
    uint64_t start = 0;
    // Packs 40 to 42 keep this default, the whole buffer; the image packs overwrite both values
    // from their header.
    uint64_t length = size;
    if (HasImageRange(pack)) {
        if (!buffer_->GetImageDataRange(length, start, SelectedDevice)) {
            SendRequest(MK_LOG, "CRC table: no image header.");
            return FALSE;
        }
    } else if (pack != 40 && pack != 41 && pack != 42) {
        SendRequest(MK_LOG, Format("CRC table: pack index %u has no table.", pack));
        return FALSE;
    }
    // A FAT image's range may run past the buffer: the bytes there count as
    // the fill byte.
    const bool pastEnd = tvbuf::FindFatPack(buffer_->Model().headers, pack) != nullptr;
    // The order guards the arithmetic: length is known to be nonzero before 1 is taken off, and
    // start to be below size before the subtraction. With size 0x1000 and start 0x200, a length of
    // 0xE00 passes and 0xE01 is refused. A FAT pack is held just to a last address that fits 64
    // bits.
    if (length == 0 || start >= size || (pastEnd ? length - 1 > UINT64_MAX - start : length > size - start)) {
        SendRequest(MK_LOG, Format("CRC table: the range 0x%llX + 0x%llX lies outside the buffer of 0x%llX bytes.",
                                   static_cast<unsigned long long>(start), static_cast<unsigned long long>(length),
                                   static_cast<unsigned long long>(size)));
        return FALSE;
    }
    // The last address is inclusive: start 0x200 and length 0xE00 give 0xFFF.
    const uint64_t last = start + length - 1;
    const int lanes = tvbuf::LanesOfPack(pack);
    SendRequest(MK_LOG, Format("Calculate CRC Table 0x%llX ~ 0x%llX ...", static_cast<unsigned long long>(start),
                               static_cast<unsigned long long>(last)));
    const tvusb::DataTransfer t = Transfer();
    return tvusb::SendCrcTable(t, tvbuf::LaneCRCTableEntries(start, last, lanes),
                               tvusb::LaneTablePart(t, start, last, lanes), {kCrcTableCode, CC_DOWNLOAD_CRC_TABLE});
}

int32_t CTarvelPActiveXCtrl::SetSector() {
    const TvpDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record || record->PackIndex != kMoviNandPack) {
        SendRequest(MK_LOG, "Not supported device.");
        return FALSE;
    }
    if (!units_->found || units_->units.empty()) {
        SendRequest(MK_LOG, values_.textNotFound);
        return FALSE;
    }
    if (HWND host = units_->HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    // Start and read sectors only: no boot partition, no device limits.
    CSectorSettingDlg& dlg = SectorDlg();
    dlg.UseForm(sector::kReadForm);
    // Preset to cancel, so a dialog that never sets a result changes nothing.
    int result = IDCANCEL;
    // The lambda writes result by reference and the next line reads it, so this call must not
    // return before the dialog has closed.
    OnWindowThread([&] { result = dlg.DoModal(); });
    if (result != IDOK) return FALSE;

    const sector::Settings settings = dlg.Values();
    const auto fill = static_cast<uint8_t>(Config().Options().DefaultData);
    // The sender asks for a block by size and the callback builds it from the settings. A failed
    // frame or block ends here, before the present buffer is replaced.
    switch (tvusb::SendSectorBlocks(*units_, [&](size_t size) {
        return sector::BuildBlock(settings, fill, size, dlg.Form().bootPartition);
    })) {
        case tvusb::SectorSend::FrameFailed: SendRequest(MK_LOG, "Command send fail."); return FALSE;
        case tvusb::SectorSend::BlockFailed: SendRequest(MK_LOG, "Data send fail."); return FALSE;
        case tvusb::SectorSend::Sent: break;
    }
    // The count is widened before the multiplication: 0x800000 sectors of 512 bytes make
    // 0x100000000, which 32 bits would wrap to 0.
    const uint64_t size = uint64_t{settings.SectorCount} * static_cast<uint32_t>(settings.SectorSize);
    const bool made = CreateBuffer(size) != FALSE;
    NoteSelectionBuffer(made, GetDeviceName());
    if (!made) {
        SendRequest(MK_LOG, "Create buffer failed.");
        return FALSE;
    }
    // The new buffer stays in place even when clearFailed_ turns the answer to FALSE.
    return clearFailed_ ? FALSE : TRUE;
}
