/*
 * Runs one pass over the vendor header: read it or fill in a new one, let the operator edit it,
 * write it, then compute the sums and compare them with the header's text. The fields travel as
 * one local struct that the dialog changes in place, while the buffer holds the last computed
 * sums. The order matters, because the write can move the data and only sums taken after it
 * describe what the buffer now holds.
 */
#include "control/core/control_header_command.h"

#include <cstdio>
#include <ctime>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/formats/hex_formats.h"

namespace {

constexpr const char* kDeviceDiffers =
    "The device is different from Header information.\r\nChanged the device of header information?";
constexpr const char* kCreateHeader = "Create Header ...";
constexpr const char* kCreateFailed = "Header info create failed.";
constexpr const char* kSumsDiffer = "The calculated CRC or Checksum value is different from Header information.";

// Pads to four upper-case digits, so 0x1A gives "001A". A fixed form lets the offered sums be
// compared later as text to see whether the operator kept them.
std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// Local date. tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

}  // namespace

BOOL RunVendorHeaderCommand(const VendorHeaderCommand& c) {
    using tvbuf::VendorField;
    CMemoryMapFile& buffer = c.buffer;
    const bool hadHeader = buffer.ReadVendorHeader();
    std::string placedChecksum, placedCRC;
    tvbuf::VendorHeaderFields fields{};
    if (hadHeader) {
        fields = buffer.VendorFields();
    } else {
        placedChecksum = Hex4(c.offeredChecksum.value_or(buffer.BufferChecksum()));
        placedCRC = Hex4(c.offeredCRC.value_or(buffer.BufferCRC()));
        tvbuf::SetFieldText(fields, VendorField::Date, Today());
        tvbuf::SetFieldText(fields, VendorField::CheckSum, placedChecksum);
        tvbuf::SetFieldText(fields, VendorField::CRCSum, placedCRC);
        tvbuf::SetFieldText(fields, VendorField::Memory, c.deviceName);
        tvbuf::SetFieldText(fields, VendorField::Etc, c.libraryText);
    }
    // Cancel leaves before the first write and before any sum is recomputed.
    if (c.dialog(fields) != IDOK) return TRUE;

    // The question comes last in the condition, so the host is asked only when the devices really
    // differ. Any answer but IDYES keeps the header's device and the command goes on.
    if (c.askDeviceChange && hadHeader && tvbuf::FieldText(fields, VendorField::Memory) != c.deviceName &&
        c.report(MK_QUESTION, kDeviceDiffers) == IDYES)
        tvbuf::SetFieldText(fields, VendorField::Memory, c.deviceName);

    c.report(MK_LOG, kCreateHeader);
    if (!buffer.WriteVendorHeader(fields, c.run, false, c.blank)) {
        c.report(hadHeader ? MK_WARNING : MK_ERROR, kCreateFailed);
        return FALSE;
    }
    const uint64_t sumStart = c.sumsWholeBuffer ? 0 : c.sumStart;
    // The end is inclusive: a size of 0x1000 gives 0xFFF. The size is read after the write.
    const uint64_t sumEnd = c.sumsWholeBuffer ? buffer.BufferSize() - 1 : c.sumEnd;
    tvbuf::NotifyAndCalcChecksum(buffer, sumStart, sumEnd, c.device, c.run);
    tvbuf::NotifyAndCalcCRC(buffer, sumStart, sumEnd, c.device, c.run);

    // The sums offered for a new header were computed before the data moved
    // up behind it; when the operator kept them, the header gets the sums of
    // the data it now stands in front of.
    if (c.restampKeptSums && !hadHeader && tvbuf::FieldText(fields, VendorField::CheckSum) == placedChecksum &&
        tvbuf::FieldText(fields, VendorField::CRCSum) == placedCRC) {
        tvbuf::SetFieldText(fields, VendorField::CheckSum, Hex4(buffer.BufferChecksum()));
        tvbuf::SetFieldText(fields, VendorField::CRCSum, Hex4(buffer.BufferCRC()));
        if (!buffer.WriteVendorHeader(fields, c.run, true)) {
            c.report(MK_ERROR, kCreateFailed);
            return FALSE;
        }
    }

    const std::string checksum(tvbuf::FieldText(fields, VendorField::CheckSum));
    const std::string crc(tvbuf::FieldText(fields, VendorField::CRCSum));
    // Compared as numbers, not as text. A difference only warns: the header stays written and the
    // answer is still TRUE.
    if (tvbuf::ParseHex(checksum.c_str()) != buffer.BufferChecksum() ||
        tvbuf::ParseHex(crc.c_str()) != buffer.BufferCRC())
        c.report(MK_WARNING, kSumsDiffer);
    return TRUE;
}
