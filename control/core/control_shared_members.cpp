// Members of every control that read or write one value: buffer size,
// selection, options, file-name masks and the vendor header fields.
#include <string>
#include <string_view>

#include "control/buffer/formats/vendor_header.h"
#include "control/dialogs/config_dlg.h"
#include "control/core/control_base.h"

namespace {

using tvbuf::VendorField;

// A text as the control keeps it: up to its first NUL.
std::string_view PlainText(const std::string& text) { return std::string_view(text.c_str()); }

// Texts cross the interface as UTF-8: a field cut at its width loses a
// character that does not fit whole, never a part of it.
std::string_view CutToField(std::string_view text, VendorField field) {
    // The enum value indexes the layout table directly, so the table must keep the order of
    // VendorField. The width counts bytes, not characters.
    const size_t width = tvbuf::VendorFieldLayouts()[static_cast<size_t>(field)].width;
    if (text.size() <= width) return text;
    // The text is longer than the width here, so text[cut] is a valid index: the first byte to be
    // dropped. If it is a continuation byte (10xxxxxx), the cut moves back to the start of its
    // character. With a width of 4, "abc" followed by the two bytes C3 A9 has A9 at index 4; the
    // cut moves to 3, finds C3 and keeps "abc".
    size_t cut = width;
    // At most three continuation bytes belong to the character the cut splits.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    // Without this fallback, text that is not UTF-8 would lose bytes for nothing: two or more
    // leading continuation bytes at a width of 2 would move the cut to 0 and leave the field
    // empty. Here the cut returns to 2.
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = width;  // no character start found: bytes
    // The result is a view into the caller's text, so it must be used while that text lives.
    return text.substr(0, cut);
}

// Reads the fields the buffer object holds at the moment; it does not call ReadVendorHeader first.
// The answer is a copy that later changes to the fields do not touch.
std::string HeaderField(const CMemoryMapFile& buffer, VendorField field) {
    return std::string(tvbuf::FieldText(buffer.VendorFields(), field));
}

// The text ends at its first NUL before it is measured, so bytes behind a NUL neither reach the
// field nor count towards its width: "AB", NUL, "CDEF" stores "AB" in a field of width 4.
void SetHeaderField(CMemoryMapFile& buffer, VendorField field, const std::string& text) {
    tvbuf::SetFieldText(buffer.VendorFields(), field, CutToField(PlainText(text), field));
}

// The 64-bit count travels unscaled in the CY. Automation reads a CY as a number with four implied
// decimals, so a host that shows a size of 10000 as currency sees 1. Values from 2^63 up appear
// negative and Raw restores them.
CY Currency(uint64_t value) { return CY{static_cast<int64_t>(value)}; }
// Inverse of Currency, with no scaling and no range check: a CY holding -1 becomes 2^64 - 1.
uint64_t Raw(CY value) { return static_cast<uint64_t>(value.int64); }
// Reduces a host's flag to TRUE or FALSE. Automation's VARIANT_TRUE is -1, which is stored as 1
// and therefore reads back as 1.
BOOL Flag(int32_t value) { return value != 0 ? TRUE : FALSE; }

}  // namespace

CY CControlBase::GetBufferSize() { return Currency(buffer_->BufferSize()); }
int32_t CControlBase::GetSelectDevice() { return SelectedDevice; }

// Options.

int16_t CControlBase::GetDefaultData() { return static_cast<int16_t>(Config().Options().DefaultData & 0xFF); }
// Only the low byte is kept, here and in the getter: 0x1FF is stored as 0xFF, and -1 reads back as
// 255.
void CControlBase::SetDefaultData(int16_t nData) { Config().Options().DefaultData = nData & 0xFF; }
int32_t CControlBase::GetClearFileLoad() { return Config().Options().ClearFileLoad; }
// This and the other flag setters pass through Flag, so a setter leaves 0 or 1 in the option
// whatever number the host sent.
void CControlBase::SetClearFileLoad(int32_t bClear) { Config().Options().ClearFileLoad = Flag(bClear); }
int32_t CControlBase::GetClearSelectDevice() { return Config().Options().ClearSelectDevice; }
void CControlBase::SetClearSelectDevice(int32_t bClear) { Config().Options().ClearSelectDevice = Flag(bClear); }
int32_t CControlBase::GetChecksumFileLoad() { return Config().Options().ChecksumFileLoad; }
void CControlBase::SetChecksumFileLoad(int32_t bChecksum) {
    Config().Options().ChecksumFileLoad = Flag(bChecksum);
}
int32_t CControlBase::GetCRCSumFileLoad() { return Config().Options().CRCSumFileLoad; }
void CControlBase::SetCRCSumFileLoad(int32_t bCRCSum) { Config().Options().CRCSumFileLoad = Flag(bCRCSum); }
int32_t CControlBase::GetOverSizeFileLoad() { return Config().Options().OverSizeFileLoad; }
void CControlBase::SetOverSizeFileLoad(int32_t bOverSize) {
    Config().Options().OverSizeFileLoad = Flag(bOverSize);
}
int32_t CControlBase::GetFlushMMF() { return Config().Options().FlushMMF; }
// The flag has two holders: the option, which GetFlushMMF answers from, and the buffer object.
// Both must be set together, or the getter would report a state the buffer was not given.
void CControlBase::SetFlushMMF(int32_t bFlushMMF) {
    Config().Options().FlushMMF = Flag(bFlushMMF);
    buffer_->SetFlushMMF(Flag(bFlushMMF));
}
CY CControlBase::GetFileOffset() { return Currency(Config().Options().FileOffset); }
// The offset is stored as given, without a comparison with the size of the file or the buffer. A
// negative CY becomes a very large unsigned offset.
void CControlBase::SetFileOffset(CY qwFileOffset) { Config().Options().FileOffset = Raw(qwFileOffset); }
CY CControlBase::GetBufferOffset() { return Currency(Config().Options().BufferOffset); }
void CControlBase::SetBufferOffset(CY qwBufferOffset) { Config().Options().BufferOffset = Raw(qwBufferOffset); }
CY CControlBase::GetBufferStart() { return Currency(Config().Options().BufferStart); }
// Start and end are stored independently and neither setter compares them, so a host may set them
// in either order. Code that uses the range cannot take start <= end from here.
void CControlBase::SetBufferStart(CY qwBufferStart) { Config().Options().BufferStart = Raw(qwBufferStart); }
CY CControlBase::GetBufferEnd() { return Currency(Config().Options().BufferEnd); }
void CControlBase::SetBufferEnd(CY qwBufferEnd) { Config().Options().BufferEnd = Raw(qwBufferEnd); }
std::string CControlBase::GetBinaryFileType() { return Config().Options().BinaryFileType; }
std::string CControlBase::GetIntelFileType() { return Config().Options().IntelFileType; }
std::string CControlBase::GetMotorolaFileType() { return Config().Options().MotorolaFileType; }
std::string CControlBase::GetTektronixFileType() { return Config().Options().TektronixFileType; }
std::string CControlBase::GetASCIIFileType() { return Config().Options().ASCIIFileType; }
std::string CControlBase::GetBlueCoreFileType() { return Config().Options().BlueCoreFileType; }
std::string CControlBase::GetJedecFileType() { return Config().Options().JedecFileType; }
std::string CControlBase::GetPofFileType() { return Config().Options().PofFileType; }
std::string CControlBase::GetPrgFileType() { return Config().Options().PrgFileType; }
// PlainText returns a view into the by-value parameter, which lives until the assignment has
// copied the characters. The mask is stored without a check of its form, and an empty text gives
// an empty mask. The other mask setters work the same way.
void CControlBase::SetBinaryFileType(std::string szFileType) {
    Config().Options().BinaryFileType = PlainText(szFileType);
}
void CControlBase::SetIntelFileType(std::string szFileType) {
    Config().Options().IntelFileType = PlainText(szFileType);
}
void CControlBase::SetMotorolaFileType(std::string szFileType) {
    Config().Options().MotorolaFileType = PlainText(szFileType);
}
void CControlBase::SetTektronixFileType(std::string szFileType) {
    Config().Options().TektronixFileType = PlainText(szFileType);
}
void CControlBase::SetASCIIFileType(std::string szFileType) {
    Config().Options().ASCIIFileType = PlainText(szFileType);
}
void CControlBase::SetBlueCoreFileType(std::string szFileType) {
    Config().Options().BlueCoreFileType = PlainText(szFileType);
}
void CControlBase::SetJedecFileType(std::string szFileType) {
    Config().Options().JedecFileType = PlainText(szFileType);
}
void CControlBase::SetPofFileType(std::string szFileType) {
    Config().Options().PofFileType = PlainText(szFileType);
}
void CControlBase::SetPrgFileType(std::string szFileType) {
    Config().Options().PrgFileType = PlainText(szFileType);
}
std::string CControlBase::GetSHModel() { return HeaderField(*buffer_, VendorField::Model); }
std::string CControlBase::GetSHCountry() { return HeaderField(*buffer_, VendorField::Country); }
std::string CControlBase::GetSHCustomer() { return HeaderField(*buffer_, VendorField::Customer); }
std::string CControlBase::GetSHDate() { return HeaderField(*buffer_, VendorField::Date); }
std::string CControlBase::GetSHManager() { return HeaderField(*buffer_, VendorField::Manager); }
std::string CControlBase::GetSHVersion() { return HeaderField(*buffer_, VendorField::Version); }
std::string CControlBase::GetSHCheckSum() { return HeaderField(*buffer_, VendorField::CheckSum); }
std::string CControlBase::GetSHCRCSum() { return HeaderField(*buffer_, VendorField::CRCSum); }
std::string CControlBase::GetSHProductNo() { return HeaderField(*buffer_, VendorField::ProductNo); }
std::string CControlBase::GetSHMemory() { return HeaderField(*buffer_, VendorField::Memory); }
std::string CControlBase::GetSHSecCode() { return HeaderField(*buffer_, VendorField::SecCode); }
std::string CControlBase::GetSHEtc() { return HeaderField(*buffer_, VendorField::Etc); }
// Fills the Model field that GetSHModel reads, although the two names are spelled differently.
void CControlBase::SetSHModle(std::string szModel) { SetHeaderField(*buffer_, VendorField::Model, szModel); }
void CControlBase::SetSHCountry(std::string szCountry) {
    SetHeaderField(*buffer_, VendorField::Country, szCountry);
}
void CControlBase::SetSHCustomer(std::string szCustomer) {
    SetHeaderField(*buffer_, VendorField::Customer, szCustomer);
}
void CControlBase::SetSHDate(std::string szDate) { SetHeaderField(*buffer_, VendorField::Date, szDate); }
void CControlBase::SetSHManager(std::string szManager) {
    SetHeaderField(*buffer_, VendorField::Manager, szManager);
}
void CControlBase::SetSHVersion(std::string szVersion) {
    SetHeaderField(*buffer_, VendorField::Version, szVersion);
}
// The sum is kept as text, with no check that it is hexadecimal. tvdl::JudgeLeadingHeader parses
// this field and the CRCSum field as hex numbers and refuses the download when either does not
// parse or differs from the expected sum.
void CControlBase::SetSHCheckSum(std::string szCheckSum) {
    SetHeaderField(*buffer_, VendorField::CheckSum, szCheckSum);
}
void CControlBase::SetSHCRCSum(std::string szCRCSum) {
    SetHeaderField(*buffer_, VendorField::CRCSum, szCRCSum);
}
void CControlBase::SetSHProductNo(std::string szProductNo) {
    SetHeaderField(*buffer_, VendorField::ProductNo, szProductNo);
}
// This text has a meaning beyond display: tvdl::JudgeLeadingHeader compares the Memory field with
// the selected device to decide whether the header names another one.
void CControlBase::SetSHMemory(std::string szMemory) {
    SetHeaderField(*buffer_, VendorField::Memory, szMemory);
}
void CControlBase::SetSHSecCode(std::string szSecCode) {
    SetHeaderField(*buffer_, VendorField::SecCode, szSecCode);
}
void CControlBase::SetSHEtc(std::string szEtc) { SetHeaderField(*buffer_, VendorField::Etc, szEtc); }
