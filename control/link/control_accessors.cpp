// Members that read or write one value: options, unit settings, record and header fields.
#include <cstring>
#include <string>
#include <string_view>

#include "control/buffer/vendor_header.h"
#include "control/dialogs/config_dlg.h"
#include "control/link/control_ctrl.h"
#include "control/link/dispatch_table.h"

namespace {

using tvbuf::VendorField;

// A text as the control keeps it: up to its first NUL.
std::string_view PlainText(const std::string& text) { return std::string_view(text.c_str()); }

// Texts cross the interface as UTF-8: a field cut at its width loses a
// character that does not fit whole, never a part of it.
std::string_view CutToField(std::string_view text, VendorField field) {
    // The enum value is used directly as an index, so the layout table must hold its entries in
    // the order of VendorField. An entry added to one and not to the other would give a field its
    // neighbour's width. Widths count bytes, not characters.
    const size_t width = tvbuf::VendorFieldLayouts()[static_cast<size_t>(field)].width;
    // A text exactly as long as the field is kept whole. This return also protects the code below:
    // past it the text is longer than the width, so text[cut] is a byte that exists.
    if (text.size() <= width) return text;
    // text[cut] is the first byte that would be dropped. If it starts a character, the bytes
    // before it end on a character boundary and the cut stays. If it has the form 10xxxxxx, the
    // cut lies inside a character and moves back to that character's first byte. With width 4 and
    // the bytes 61 62 63 C3 A9, text[4] is A9, so cut becomes 3, where C3 starts the character,
    // and "abc" is left.
    size_t cut = width;
    // At most three continuation bytes belong to the character the cut splits.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    // Reached with a continuation byte still at the cut only when the text is not valid UTF-8
    // there, for example four or more such bytes in a row. Backing up has then found no boundary,
    // so the full width is used. A valid character wider than the whole field ends differently:
    // cut reaches 0 on its first byte and the result is empty.
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = width;  // no character start found: bytes
    return text.substr(0, cut);
}

// The result owns its characters, so a text handed out earlier does not change when a setter later
// rewrites the field.
std::string HeaderField(const CMemoryMapFile& buffer, VendorField field) {
    return std::string(tvbuf::FieldText(buffer.VendorFields(), field));
}

// The NUL cut comes first, so characters behind a NUL neither reach the field nor count towards
// its width. The same field goes to both calls: one takes the width from it, the other the
// destination. The views point into the caller's string, which outlives this call.
void SetHeaderField(CMemoryMapFile& buffer, VendorField field, const std::string& text) {
    tvbuf::SetFieldText(buffer.VendorFields(), field, CutToField(PlainText(text), field));
}

// strnlen stops at the size, so a name that fills its array without a closing NUL is still read
// within bounds: with size 4, the characters ABCD give "ABCD", and AB followed by NUL gives "AB".
// A null name gives an empty text.
std::string NameText(const char* name, size_t size) {
    return name ? std::string(name, strnlen(name, size)) : std::string();
}

// CY only serves as a carrier for 64 bits here; the integer goes in unscaled. Automation clients
// read a CY as ten-thousandths, so a size of 4096 shows up there as 0.4096. Values from 2^63 up
// appear negative, and Raw turns them back into the same unsigned number.
CY Currency(uint64_t value) { return CY{static_cast<int64_t>(value)}; }
uint64_t Raw(CY value) { return static_cast<uint64_t>(value.int64); }
// Reduces a caller's truth value to 1 or 0. Automation callers often pass -1 for true; it is
// stored as TRUE, so reading the option back gives 1, not -1.
BOOL Flag(int32_t value) { return value != 0 ? TRUE : FALSE; }

}  // namespace

// Ties each dispatch id to the member that answers it. The member is a template argument, fixed at
// compile time, while the id is an ordinary argument. Nothing in these lines checks that the two
// belong together, so the names on both sides have to agree; many members share one signature, and
// a swapped pair would quietly answer with the wrong value.
void CTarvelKActiveXACtrl::BindAccessors() {
    using C = CTarvelKActiveXACtrl;
    // This group is bound for reading only: it reports the buffer size, the selection and what the
    // library says about the selected device.
    dispatch_.Bind<&C::GetBufferSize>(dispid_k::GetBufferSize);
    dispatch_.Bind<&C::GetSelectDevice>(dispid_k::GetSelectDevice);
    dispatch_.Bind<&C::GetDeviceName>(dispid_k::GetDeviceName);
    dispatch_.Bind<&C::GetManufacture>(dispid_k::GetManufacture);
    dispatch_.Bind<&C::GetAdapterName>(dispid_k::GetAdapterName);
    dispatch_.Bind<&C::GetAlgorithm>(dispid_k::GetAlgorithm);
    dispatch_.Bind<&C::GetMenuStyle>(dispid_k::GetMenuStyle);
    dispatch_.Bind<&C::GetLibVer>(dispid_k::GetLibVer);

    dispatch_.Bind<&C::GetDefaultData>(dispid_k::GetDefaultData);
    dispatch_.Bind<&C::SetDefaultData>(dispid_k::SetDefaultData);
    dispatch_.Bind<&C::GetClearFileLoad>(dispid_k::GetClearFileLoad);
    dispatch_.Bind<&C::SetClearFileLoad>(dispid_k::SetClearFileLoad);
    dispatch_.Bind<&C::GetClearSelectDevice>(dispid_k::GetClearSelectDevice);
    dispatch_.Bind<&C::SetClearSelectDevice>(dispid_k::SetClearSelectDevice);
    dispatch_.Bind<&C::GetChecksumFileLoad>(dispid_k::GetChecksumFileLoad);
    dispatch_.Bind<&C::SetChecksumFileLoad>(dispid_k::SetChecksumFileLoad);
    dispatch_.Bind<&C::GetCRCSumFileLoad>(dispid_k::GetCRCSumFileLoad);
    dispatch_.Bind<&C::SetCRCSumFileLoad>(dispid_k::SetCRCSumFileLoad);
    dispatch_.Bind<&C::GetOverSizeFileLoad>(dispid_k::GetOverSizeFileLoad);
    dispatch_.Bind<&C::SetOverSizeFileLoad>(dispid_k::SetOverSizeFileLoad);
    dispatch_.Bind<&C::GetFlushMMF>(dispid_k::GetFlushMMF);
    dispatch_.Bind<&C::SetFlushMMF>(dispid_k::SetFlushMMF);
    dispatch_.Bind<&C::GetCompTrans>(dispid_k::GetCompTrans);
    dispatch_.Bind<&C::SetCompTrans>(dispid_k::SetCompTrans);
    dispatch_.Bind<&C::GetFileOffset>(dispid_k::GetFileOffset);
    dispatch_.Bind<&C::SetFileOffset>(dispid_k::SetFileOffset);
    dispatch_.Bind<&C::GetBufferOffset>(dispid_k::GetBufferOffset);
    dispatch_.Bind<&C::SetBufferOffset>(dispid_k::SetBufferOffset);
    dispatch_.Bind<&C::GetBufferStart>(dispid_k::GetBufferStart);
    dispatch_.Bind<&C::SetBufferStart>(dispid_k::SetBufferStart);
    dispatch_.Bind<&C::GetBufferEnd>(dispid_k::GetBufferEnd);
    dispatch_.Bind<&C::SetBufferEnd>(dispid_k::SetBufferEnd);

    dispatch_.Bind<&C::GetBinaryFileType>(dispid_k::GetBinaryFileType);
    dispatch_.Bind<&C::GetIntelFileType>(dispid_k::GetIntelFileType);
    dispatch_.Bind<&C::GetMotorolaFileType>(dispid_k::GetMotorolaFileType);
    dispatch_.Bind<&C::GetTektronixFileType>(dispid_k::GetTektronixFileType);
    dispatch_.Bind<&C::GetASCIIFileType>(dispid_k::GetASCIIFileType);
    dispatch_.Bind<&C::GetBlueCoreFileType>(dispid_k::GetBlueCoreFileType);
    dispatch_.Bind<&C::GetJedecFileType>(dispid_k::GetJedecFileType);
    dispatch_.Bind<&C::GetPofFileType>(dispid_k::GetPofFileType);
    dispatch_.Bind<&C::GetPrgFileType>(dispid_k::GetPrgFileType);
    dispatch_.Bind<&C::SetBinaryFileType>(dispid_k::SetBinaryFileType);
    dispatch_.Bind<&C::SetIntelFileType>(dispid_k::SetIntelFileType);
    dispatch_.Bind<&C::SetMotorolaFileType>(dispid_k::SetMotorolaFileType);
    dispatch_.Bind<&C::SetTektronixFileType>(dispid_k::SetTektronixFileType);
    dispatch_.Bind<&C::SetASCIIFileType>(dispid_k::SetASCIIFileType);
    dispatch_.Bind<&C::SetBlueCoreFileType>(dispid_k::SetBlueCoreFileType);
    dispatch_.Bind<&C::SetJedecFileType>(dispid_k::SetJedecFileType);
    dispatch_.Bind<&C::SetPofFileType>(dispid_k::SetPofFileType);
    dispatch_.Bind<&C::SetPrgFileType>(dispid_k::SetPrgFileType);

    dispatch_.Bind<&C::GetSHModel>(dispid_k::GetSHModel);
    dispatch_.Bind<&C::GetSHCountry>(dispid_k::GetSHCountry);
    dispatch_.Bind<&C::GetSHCustomer>(dispid_k::GetSHCustomer);
    dispatch_.Bind<&C::GetSHDate>(dispid_k::GetSHDate);
    dispatch_.Bind<&C::GetSHManager>(dispid_k::GetSHManager);
    dispatch_.Bind<&C::GetSHVersion>(dispid_k::GetSHVersion);
    dispatch_.Bind<&C::GetSHCheckSum>(dispid_k::GetSHCheckSum);
    dispatch_.Bind<&C::GetSHCRCSum>(dispid_k::GetSHCRCSum);
    dispatch_.Bind<&C::GetSHProductNo>(dispid_k::GetSHProductNo);
    dispatch_.Bind<&C::GetSHMemory>(dispid_k::GetSHMemory);
    dispatch_.Bind<&C::GetSHSecCode>(dispid_k::GetSHSecCode);
    dispatch_.Bind<&C::GetSHEtc>(dispid_k::GetSHEtc);
    // The counterpart of GetSHModel: both work on VendorField::Model. The id and the member share
    // this spelling, so a rename has to cover both as well as the definition.
    dispatch_.Bind<&C::SetSHModle>(dispid_k::SetSHModle);
    dispatch_.Bind<&C::SetSHCountry>(dispid_k::SetSHCountry);
    dispatch_.Bind<&C::SetSHCustomer>(dispid_k::SetSHCustomer);
    dispatch_.Bind<&C::SetSHDate>(dispid_k::SetSHDate);
    dispatch_.Bind<&C::SetSHManager>(dispid_k::SetSHManager);
    dispatch_.Bind<&C::SetSHVersion>(dispid_k::SetSHVersion);
    dispatch_.Bind<&C::SetSHCheckSum>(dispid_k::SetSHCheckSum);
    dispatch_.Bind<&C::SetSHCRCSum>(dispid_k::SetSHCRCSum);
    dispatch_.Bind<&C::SetSHProductNo>(dispid_k::SetSHProductNo);
    dispatch_.Bind<&C::SetSHMemory>(dispid_k::SetSHMemory);
    dispatch_.Bind<&C::SetSHSecCode>(dispid_k::SetSHSecCode);
    dispatch_.Bind<&C::SetSHEtc>(dispid_k::SetSHEtc);
}

// Buffer and selected device. Without a loaded library the record getters
// answer an empty text or 0.

CY CTarvelKActiveXACtrl::GetBufferSize() { return Currency(buffer_->BufferSize()); }
// Answers the stored selection without asking the library, so the number can come back even when
// the getters below find no record for it.
int32_t CTarvelKActiveXACtrl::GetSelectDevice() { return SelectedDevice; }

// The record is looked up again on each call, so the answer follows a change of SelectedDevice or
// of the library's contents. The null check covers a missing record; library_ itself must already
// point to an object.
std::string CTarvelKActiveXACtrl::GetDeviceName() {
    const TVKDeviceRecord* record = library_->Device(SelectedDevice);
    return record ? std::string(record->NameView()) : std::string();
}

// Two lookups: the record holds only the manufacturer's number, which the library turns into a
// name. Either can fail. A missing record is caught here, a null name in NameText, and both give
// an empty text.
std::string CTarvelKActiveXACtrl::GetManufacture() {
    const TVKDeviceRecord* record = library_->Device(SelectedDevice);
    return record ? NameText(library_->GetManufacturerName(record->Manufacturer), tvlib::kManufacturerNameSize)
                  : std::string();
}

// Works like GetManufacture, but with the adapter number and its own size limit. The limit must
// match the array the name comes from, since it is what ends the scan of an unterminated name.
std::string CTarvelKActiveXACtrl::GetAdapterName() {
    const TVKDeviceRecord* record = library_->Device(SelectedDevice);
    return record ? NameText(library_->GetAdapterName(record->Adapter), tvlib::kAdapterNameSize) : std::string();
}

// 0 stands for a missing record as well as for a record whose field holds 0, so a caller that must
// tell them apart needs another getter, such as GetDeviceName.
int32_t CTarvelKActiveXACtrl::GetAlgorithm() {
    const TVKDeviceRecord* record = library_->Device(SelectedDevice);
    return record ? static_cast<int32_t>(record->Algorithm) : 0;
}

uint16_t CTarvelKActiveXACtrl::GetMenuStyle() {
    const TVKDeviceRecord* record = library_->Device(SelectedDevice);
    return record ? record->MenuStyle : 0;
}

// Needs no device record, so the answer does not depend on the selection. sizeof gives the right
// bound only while LibraryVersion is an array member; as a pointer it would yield the pointer's
// size and cut the text short.
std::string CTarvelKActiveXACtrl::GetLibVer() {
    return NameText(library_->LibraryVersion, sizeof library_->LibraryVersion);
}

// Options.

int16_t CTarvelKActiveXACtrl::GetDefaultData() { return static_cast<int16_t>(Config().Options().DefaultData & 0xFF); }
// Only the low byte is kept: 0x1FF is stored as 0xFF, and -1 as 255. The getter masks as well, so
// it stays within 0 to 255 even if the option was filled by other means.
void CTarvelKActiveXACtrl::SetDefaultData(int16_t nData) { Config().Options().DefaultData = nData & 0xFF; }

// The flag setters from here on change the shared options in place and do nothing further, with
// the exception of SetFlushMMF. A new value matters to whatever reads the option afterwards.
int32_t CTarvelKActiveXACtrl::GetClearFileLoad() { return Config().Options().ClearFileLoad; }
void CTarvelKActiveXACtrl::SetClearFileLoad(int32_t bClear) { Config().Options().ClearFileLoad = Flag(bClear); }
int32_t CTarvelKActiveXACtrl::GetClearSelectDevice() { return Config().Options().ClearSelectDevice; }
void CTarvelKActiveXACtrl::SetClearSelectDevice(int32_t bClear) { Config().Options().ClearSelectDevice = Flag(bClear); }
int32_t CTarvelKActiveXACtrl::GetChecksumFileLoad() { return Config().Options().ChecksumFileLoad; }
void CTarvelKActiveXACtrl::SetChecksumFileLoad(int32_t bChecksum) {
    Config().Options().ChecksumFileLoad = Flag(bChecksum);
}
int32_t CTarvelKActiveXACtrl::GetCRCSumFileLoad() { return Config().Options().CRCSumFileLoad; }
void CTarvelKActiveXACtrl::SetCRCSumFileLoad(int32_t bCRCSum) { Config().Options().CRCSumFileLoad = Flag(bCRCSum); }
int32_t CTarvelKActiveXACtrl::GetOverSizeFileLoad() { return Config().Options().OverSizeFileLoad; }
void CTarvelKActiveXACtrl::SetOverSizeFileLoad(int32_t bOverSize) {
    Config().Options().OverSizeFileLoad = Flag(bOverSize);
}
int32_t CTarvelKActiveXACtrl::GetFlushMMF() { return Config().Options().FlushMMF; }
void CTarvelKActiveXACtrl::SetFlushMMF(int32_t bFlushMMF) {
    Config().Options().FlushMMF = Flag(bFlushMMF);
    // The buffer is told about this setting separately. Without this call the option would read
    // back as changed while the buffer had not been informed. Both lines use the same Flag
    // conversion, so the two get the same value.
    buffer_->SetFlushMMF(Flag(bFlushMMF));
}
int32_t CTarvelKActiveXACtrl::GetCompTrans() { return Config().Options().CompTrans; }
void CTarvelKActiveXACtrl::SetCompTrans(int32_t bCompTrans) { Config().Options().CompTrans = Flag(bCompTrans); }

CY CTarvelKActiveXACtrl::GetFileOffset() { return Currency(Config().Options().FileOffset); }
// The bits are taken over as they are, with no scaling: a CY shown as 0.4096 sets the offset to
// 4096. A negative CY becomes a very large unsigned offset, -1 for instance 2^64 - 1.
void CTarvelKActiveXACtrl::SetFileOffset(CY qwFileOffset) { Config().Options().FileOffset = Raw(qwFileOffset); }
CY CTarvelKActiveXACtrl::GetBufferOffset() { return Currency(Config().Options().BufferOffset); }
void CTarvelKActiveXACtrl::SetBufferOffset(CY qwBufferOffset) { Config().Options().BufferOffset = Raw(qwBufferOffset); }
CY CTarvelKActiveXACtrl::GetBufferStart() { return Currency(Config().Options().BufferStart); }
// Start and end are set independently, and neither is compared with the other or with the buffer
// size. That lets a caller move the range in two calls: going from 0..0xFF to 0x100..0x1FF, start
// is above end until the second call. Code that uses the range must not assume an order while it
// is being set.
void CTarvelKActiveXACtrl::SetBufferStart(CY qwBufferStart) { Config().Options().BufferStart = Raw(qwBufferStart); }
CY CTarvelKActiveXACtrl::GetBufferEnd() { return Currency(Config().Options().BufferEnd); }
void CTarvelKActiveXACtrl::SetBufferEnd(CY qwBufferEnd) { Config().Options().BufferEnd = Raw(qwBufferEnd); }

// File-name masks.

std::string CTarvelKActiveXACtrl::GetBinaryFileType() { return Config().Options().BinaryFileType; }
std::string CTarvelKActiveXACtrl::GetIntelFileType() { return Config().Options().IntelFileType; }
std::string CTarvelKActiveXACtrl::GetMotorolaFileType() { return Config().Options().MotorolaFileType; }
std::string CTarvelKActiveXACtrl::GetTektronixFileType() { return Config().Options().TektronixFileType; }
std::string CTarvelKActiveXACtrl::GetASCIIFileType() { return Config().Options().ASCIIFileType; }
std::string CTarvelKActiveXACtrl::GetBlueCoreFileType() { return Config().Options().BlueCoreFileType; }
std::string CTarvelKActiveXACtrl::GetJedecFileType() { return Config().Options().JedecFileType; }
std::string CTarvelKActiveXACtrl::GetPofFileType() { return Config().Options().PofFileType; }
std::string CTarvelKActiveXACtrl::GetPrgFileType() { return Config().Options().PrgFileType; }
// PlainText returns a view into the parameter, which ends with this call, so the option must be a
// string that copies the characters. "*.bin" followed by a NUL and more text is stored as "*.bin".
// An empty text is stored as an empty mask; no default takes its place. The other mask setters
// work the same way.
void CTarvelKActiveXACtrl::SetBinaryFileType(std::string szFileType) {
    Config().Options().BinaryFileType = PlainText(szFileType);
}
void CTarvelKActiveXACtrl::SetIntelFileType(std::string szFileType) {
    Config().Options().IntelFileType = PlainText(szFileType);
}
void CTarvelKActiveXACtrl::SetMotorolaFileType(std::string szFileType) {
    Config().Options().MotorolaFileType = PlainText(szFileType);
}
void CTarvelKActiveXACtrl::SetTektronixFileType(std::string szFileType) {
    Config().Options().TektronixFileType = PlainText(szFileType);
}
void CTarvelKActiveXACtrl::SetASCIIFileType(std::string szFileType) {
    Config().Options().ASCIIFileType = PlainText(szFileType);
}
void CTarvelKActiveXACtrl::SetBlueCoreFileType(std::string szFileType) {
    Config().Options().BlueCoreFileType = PlainText(szFileType);
}
void CTarvelKActiveXACtrl::SetJedecFileType(std::string szFileType) {
    Config().Options().JedecFileType = PlainText(szFileType);
}
void CTarvelKActiveXACtrl::SetPofFileType(std::string szFileType) {
    Config().Options().PofFileType = PlainText(szFileType);
}
void CTarvelKActiveXACtrl::SetPrgFileType(std::string szFileType) {
    Config().Options().PrgFileType = PlainText(szFileType);
}

// Vendor header fields: the buffer's copy, which SetHeader writes into the
// buffer. A text longer than its field is cut to the field.

std::string CTarvelKActiveXACtrl::GetSHModel() { return HeaderField(*buffer_, VendorField::Model); }
std::string CTarvelKActiveXACtrl::GetSHCountry() { return HeaderField(*buffer_, VendorField::Country); }
std::string CTarvelKActiveXACtrl::GetSHCustomer() { return HeaderField(*buffer_, VendorField::Customer); }
std::string CTarvelKActiveXACtrl::GetSHDate() { return HeaderField(*buffer_, VendorField::Date); }
std::string CTarvelKActiveXACtrl::GetSHManager() { return HeaderField(*buffer_, VendorField::Manager); }
std::string CTarvelKActiveXACtrl::GetSHVersion() { return HeaderField(*buffer_, VendorField::Version); }
// Returns the text kept in the header field; nothing is calculated from the buffer's data here.
// The same holds for GetSHCRCSum.
std::string CTarvelKActiveXACtrl::GetSHCheckSum() { return HeaderField(*buffer_, VendorField::CheckSum); }
std::string CTarvelKActiveXACtrl::GetSHCRCSum() { return HeaderField(*buffer_, VendorField::CRCSum); }
std::string CTarvelKActiveXACtrl::GetSHProductNo() { return HeaderField(*buffer_, VendorField::ProductNo); }
std::string CTarvelKActiveXACtrl::GetSHMemory() { return HeaderField(*buffer_, VendorField::Memory); }
std::string CTarvelKActiveXACtrl::GetSHSecCode() { return HeaderField(*buffer_, VendorField::SecCode); }
std::string CTarvelKActiveXACtrl::GetSHEtc() { return HeaderField(*buffer_, VendorField::Etc); }
void CTarvelKActiveXACtrl::SetSHModle(std::string szModel) { SetHeaderField(*buffer_, VendorField::Model, szModel); }
// The header setters differ only in the field they name. Because of the cut, the matching getter
// may return less than was passed in, so a caller that needs the stored text should read it back.
void CTarvelKActiveXACtrl::SetSHCountry(std::string szCountry) {
    SetHeaderField(*buffer_, VendorField::Country, szCountry);
}
void CTarvelKActiveXACtrl::SetSHCustomer(std::string szCustomer) {
    SetHeaderField(*buffer_, VendorField::Customer, szCustomer);
}
// The date is plain text like the other fields: its format is not checked, and it is cut by width
// alone.
void CTarvelKActiveXACtrl::SetSHDate(std::string szDate) { SetHeaderField(*buffer_, VendorField::Date, szDate); }
void CTarvelKActiveXACtrl::SetSHManager(std::string szManager) {
    SetHeaderField(*buffer_, VendorField::Manager, szManager);
}
void CTarvelKActiveXACtrl::SetSHVersion(std::string szVersion) {
    SetHeaderField(*buffer_, VendorField::Version, szVersion);
}
// Takes any text, not only digits, and does not compare it with the buffer's contents; keeping the
// field in step with the data is up to the caller.
void CTarvelKActiveXACtrl::SetSHCheckSum(std::string szCheckSum) {
    SetHeaderField(*buffer_, VendorField::CheckSum, szCheckSum);
}
void CTarvelKActiveXACtrl::SetSHCRCSum(std::string szCRCSum) {
    SetHeaderField(*buffer_, VendorField::CRCSum, szCRCSum);
}
void CTarvelKActiveXACtrl::SetSHProductNo(std::string szProductNo) {
    SetHeaderField(*buffer_, VendorField::ProductNo, szProductNo);
}
void CTarvelKActiveXACtrl::SetSHMemory(std::string szMemory) {
    SetHeaderField(*buffer_, VendorField::Memory, szMemory);
}
void CTarvelKActiveXACtrl::SetSHSecCode(std::string szSecCode) {
    SetHeaderField(*buffer_, VendorField::SecCode, szSecCode);
}
void CTarvelKActiveXACtrl::SetSHEtc(std::string szEtc) { SetHeaderField(*buffer_, VendorField::Etc, szEtc); }
