// The header command: the vendor header dialog, the header written in front
// of the buffer data, and the sums checked against it.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "control/buffer/checksum.h"
#include "control/buffer/hex_formats.h"
#include "control/dialogs/header_info_dlg.h"
#include "control/link/control_ctrl.h"
#include "control/buffer/messages.h"

namespace {

constexpr const char* kDeviceDiffers =
    "The device is different from Header information.\r\nChanged the device of header information?";
constexpr const char* kCreateHeader = "Create Header ...";
constexpr const char* kCreateFailed = "Header info create failed.";
constexpr const char* kSumsDiffer = "The calculated CRC or Checksum value is different from Header information.";

// Pads to four upper-case digits, so 0x1F gives "001F"; a uint16_t never needs more than four.
// SetHeader relies on this fixed form when it compares field texts with the ones it placed.
std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

}  // namespace

int32_t CTarvelKActiveXACtrl::SetHeader() {
    using tvbuf::VendorField;
    if (!HasLibrary()) return FALSE;
    const TVKDeviceRecord* device = library_->Device(SelectedDevice);
    if (!device) return FALSE;
    const std::string deviceName(device->Name, strnlen(device->Name, sizeof device->Name));

    // This result steers the rest of the method: an existing header is offered as it stands and
    // may raise the device question, while a missing one is filled with proposals whose sums may
    // be renewed after the write.
    const bool hadHeader = buffer_->ReadVendorHeader();
    std::string placedChecksum, placedCRC;
    tvbuf::VendorHeaderFields fields{};
    if (hadHeader) {
        fields = buffer_->VendorFields();
    } else {
        // Kept apart from the fields so that the code after the dialog can tell whether the
        // operator edited the proposed sums. With an existing header both texts stay empty and are
        // not used.
        placedChecksum = Hex4(buffer_->BufferChecksum());
        placedCRC = Hex4(buffer_->BufferCRC());
        tvbuf::SetFieldText(fields, VendorField::Date, Today());
        tvbuf::SetFieldText(fields, VendorField::CheckSum, placedChecksum);
        tvbuf::SetFieldText(fields, VendorField::CRCSum, placedCRC);
        tvbuf::SetFieldText(fields, VendorField::Memory, deviceName);
        tvbuf::SetFieldText(fields, VendorField::Etc,
                            std::string(library_->LibraryVersion,
                                        strnlen(library_->LibraryVersion, sizeof library_->LibraryVersion)));
    }
    // Starts as a cancel, so only a dialog that really returned IDOK leads to a write.
    int result = IDCANCEL;
    // The lambda works on this method's locals by reference, and both result and fields are read
    // right after the call, so the dialog has to be finished by then.
    OnWindowThread([&] {
        CHeaderInfo dlg(DialogOwner());
        dlg.WarningCaption = values_.captionWarning;
        dlg.Fields = fields;
        result = dlg.DoModal();
        fields = dlg.Fields;
    });
    // A cancelled dialog counts as success: the buffer is not written and no sums are calculated.
    if (result != IDOK) return TRUE;

    // Asked only for a header that was already there, since a new one was proposed with this
    // device's name. Without a window to ask, the answer is IDNO and the Memory field stays as the
    // dialog left it.
    if (hadHeader && tvbuf::FieldText(fields, VendorField::Memory) != deviceName) {
        LRESULT answer =
            link_->NotifyWindow ? SendMessageRequest(link_->NotifyWindow, MK_QUESTION, kDeviceDiffers) : IDNO;
        if (answer == IDYES) tvbuf::SetFieldText(fields, VendorField::Memory, deviceName);
    }

    SendRequest(MK_LOG, kCreateHeader);
    if (!buffer_->WriteVendorHeader(fields, &RunFlag)) {
        SendRequest(hadHeader ? MK_WARNING : MK_ERROR, kCreateFailed);
        return FALSE;
    }
    const uint64_t start = static_cast<uint64_t>(device->ChecksumStart);
    const uint64_t end = static_cast<uint64_t>(device->ChecksumEnd);
    // Both sums are taken over the device's checksum range after the header is in place, because
    // the checks below compare the header with the buffer as it now is.
    tvbuf::NotifyAndCalcChecksum(*buffer_, start, end, SelectedDevice, &RunFlag);
    tvbuf::NotifyAndCalcCRC(*buffer_, start, end, SelectedDevice, &RunFlag);

    // The sums offered for a new header were computed before the data moved
    // up behind it; when the operator kept them, the header gets the sums of
    // the data it now stands in front of.
    if (!hadHeader && tvbuf::FieldText(fields, VendorField::CheckSum) == placedChecksum &&
        tvbuf::FieldText(fields, VendorField::CRCSum) == placedCRC) {
        tvbuf::SetFieldText(fields, VendorField::CheckSum, Hex4(buffer_->BufferChecksum()));
        tvbuf::SetFieldText(fields, VendorField::CRCSum, Hex4(buffer_->BufferCRC()));
        if (!buffer_->WriteVendorHeader(fields, &RunFlag, true)) {
            SendRequest(MK_ERROR, kCreateFailed);
            return FALSE;
        }
    }

    // The fields are compared as parsed numbers, not as text. A difference only raises a warning;
    // the header stays written and the method still returns TRUE.
    const std::string checksum(tvbuf::FieldText(fields, VendorField::CheckSum));
    const std::string crc(tvbuf::FieldText(fields, VendorField::CRCSum));
    if (tvbuf::ParseHex(checksum.c_str()) != buffer_->BufferChecksum() ||
        tvbuf::ParseHex(crc.c_str()) != buffer_->BufferCRC())
        SendRequest(MK_WARNING, kSumsDiffer);
    return TRUE;
}
