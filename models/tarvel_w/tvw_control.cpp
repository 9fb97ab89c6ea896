/*
 * Wires the control's members to the dispatch map and keeps the state the other commands rest on:
 * the device library, the selected index and the buffer mapped for it. A selection goes from the
 * dialog to SelectAndSend, which sets SelectedDevice, maps the buffer and sends the record to the
 * open units; ReadDevice and ReloadLibrary map it through the same helpers. Whether clearing
 * failed is kept in clearFailed_, apart from whether mapping worked, so callers look at both.
 */
#include "models/tarvel_w/tvw_control.h"

#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/base/messages.h"
#include "control/dialogs/config_dlg.h"
#include "models/tarvel_w/tvw_control_helpers.h"
#include "control/usb/usb_operations.h"

namespace {

constexpr const char* kCreateBufferFailed = "Create buffer failed.";

std::string RecordText(std::string_view text) { return std::string(text); }

}  // namespace

IUnknown* NewTarvelWControl(const ModelValues& values) {
    return static_cast<IDispatch*>(new CTarvelWActiveXCtrl(values));
}

// A model whose values carry no members function gets an empty member table. The dispatch map is
// built before the body runs, since the Bind calls in it add to that map.
CTarvelWActiveXCtrl::CTarvelWActiveXCtrl(const ModelValues& values)
    : CUsbControl(values),
      library_(std::make_unique<CTVWLibrary>(values)),
      dispatch_(values.members ? values.members() : std::span<const platform::MemberInfo>{}) {
    buffer_->SetLibrary(library_.get());
    BindSharedMembers(dispatch_);
    BindUsbMembers(dispatch_);
    using C = CTarvelWActiveXCtrl;
// Makes the member pointer and the dispatch name from one token, so the two cannot drift apart;
// renaming a method also changes the name that callers look up.
#define TVW_BIND(name) dispatch_.BindByName<&C::name>(#name);
    TVW_BIND(FindTVW)
    TVW_BIND(InitTVW)
    TVW_BIND(GetUSBDeviceCount)
    TVW_BIND(GetUSBDeviceSerialNum)
    TVW_BIND(GetUSBDeviceGangStatus)
    TVW_BIND(GetUSBDeviceStartGangStatus)
    TVW_BIND(ProgramVerify)
    TVW_BIND(ReadDevice)
    TVW_BIND(SelectDevice)
    TVW_BIND(GetDeviceName)
    TVW_BIND(GetManufacture)
    TVW_BIND(GetAdapterName)
    TVW_BIND(GetLibVer)
    TVW_BIND(GetPackIndex)
    TVW_BIND(ClearBuffer)
    TVW_BIND(BufferEdit)
#undef TVW_BIND
    BindTransfers();
    BindSectorAndAdapter();
    BindTablesAndPackages();
    BindFirmware();
    BindFileOpen();
    BindFileSave();
    BindDownloads();
}

CTarvelWActiveXCtrl::~CTarvelWActiveXCtrl() {
    // Runs while the units, the library and this class's overrides still exist; in a base
    // destructor a virtual call would no longer reach them.
    TearDown();
    // The unit list closes every unit.
    units_.reset();
    library_.reset();
}

bool CTarvelWActiveXCtrl::IsBound(const char* name) const {
    const platform::MemberInfo* m = dispatch_.table().FindByName(name);
    return m && dispatch_.IsBound(m->id);
}

HRESULT CTarvelWActiveXCtrl::MemberId(const char* name, DISPID* id) { return dispatch_.GetIDsOfNames(name, id); }

HRESULT CTarvelWActiveXCtrl::CallMember(DISPID id, Variant* args, unsigned argc, Variant* result) {
    return dispatch_.Invoke(*this, id, args, argc, result);
}

bool CTarvelWActiveXCtrl::HasLibrary() {
    if (library_->DeviceCount() > 0) return true;
    SendRequest(MK_LOG, kNoLibraryText);
    return false;
}

// Units and operations.

int32_t CTarvelWActiveXCtrl::FindTVW() { return tvusb::FindTVW(*units_, UnitChoice()); }

void CTarvelWActiveXCtrl::InitTVW(int16_t nSerial, int32_t nDevice) { InitUnits(nSerial, nDevice); }

BOOL CTarvelWActiveXCtrl::ReceiveUnitLibrary(int32_t index, tvusb::CUSBDevice& unit) {
    return library_->ReceiveUnitLibrary(index, *units_, unit);
}

int32_t CTarvelWActiveXCtrl::GetUSBDeviceCount() { return tvusb::GetUSBDeviceCount(*units_); }
int32_t CTarvelWActiveXCtrl::GetUSBDeviceSerialNum(int32_t n) { return tvusb::GetUSBDeviceSerialNum(*units_, n); }
int16_t CTarvelWActiveXCtrl::GetUSBDeviceGangStatus(int32_t n) { return tvusb::GetUSBDeviceGangStatus(*units_, n); }
int16_t CTarvelWActiveXCtrl::GetUSBDeviceStartGangStatus(int32_t n) {
    return tvusb::GetUSBDeviceStartGangStatus(*units_, n);
}

int32_t CTarvelWActiveXCtrl::ProgramVerify() {
    if (!SelectionHasBuffer()) return FALSE;
    return RunOperation(tvusb::DeviceOperation::ProgramVerify);
}

int32_t CTarvelWActiveXCtrl::ReadDevice() {
    const tvusb::DeviceLookup lookup = LookupInLibrary(*library_, tvusb::PackIndexLookup(*units_, *library_));
    // The callback maps the buffer for the device to be read. clearFailed_ is tested after
    // ReadDevice has returned, so it shows what the callback left; a failed read gives 0 without
    // that test.
    return tvusb::ReadDevice(*units_, lookup, SelectedDevice, [this](int32_t device) {
        const BOOL made = CreateBufferFor(device);
        NoteSelectionBuffer(made, GetDeviceName());
        return made;
    }) && !clearFailed_;
}

// Library, options and service.

int32_t CTarvelWActiveXCtrl::SelectDevice(std::string* strFindDevice) {
    if (!HasLibrary()) return FALSE;
    const std::optional<int32_t> chosen = ChooseDevice(*library_, strFindDevice);
    if (!chosen || !library_->Record(*chosen)) return FALSE;
    return SelectAndSend(*chosen);
}

BOOL CTarvelWActiveXCtrl::SelectAndSend(int32_t index) {
    const TvwDeviceRecord* record = library_->Record(index);
    if (!record) return FALSE;
    SelectedDevice = index;
    // The units still get the device when no buffer could be made for it,
    // but the selection does not answer TRUE.
    const BOOL made = CreateBufferFor(index);
    if (!made) SendRequest(MK_ERROR, kCreateBufferFailed);
    NoteSelectionBuffer(made, RecordText(record->NameView()));
    return tvusb::SelectInUnits(*units_, {record->PackIndex, record->DeviceNumber, 0}, made && !clearFailed_);
}

// The selected record.

std::string CTarvelWActiveXCtrl::GetDeviceName() {
    const TvwDeviceRecord* r = library_->Record(SelectedDevice);
    return r ? RecordText(r->NameView()) : std::string();
}
std::string CTarvelWActiveXCtrl::GetManufacture() {
    const TvwDeviceRecord* r = library_->Record(SelectedDevice);
    return r ? RecordText(r->ManufacturerView()) : std::string();
}
std::string CTarvelWActiveXCtrl::GetAdapterName() {
    const TvwDeviceRecord* r = library_->Record(SelectedDevice);
    // The field may be filled to its last byte with no closing zero, so the length is bounded by
    // its size.
    return r ? std::string(r->Adapter, strnlen(r->Adapter, sizeof r->Adapter)) : std::string();
}
std::string CTarvelWActiveXCtrl::GetLibVer() { return library_->GetLibVer(); }

int32_t CTarvelWActiveXCtrl::GetPackIndex() {
    return static_cast<int32_t>(tvw::PackIndexOf(*library_, SelectedDevice).value_or(0));
}

int32_t CTarvelWActiveXCtrl::ClearBuffer() {
    if (!HasLibrary()) return FALSE;
    return FillWholeBuffer(true);
}

void CTarvelWActiveXCtrl::BufferEdit() {
    if (!HasLibrary() || !SelectionHasBuffer()) return;
    const TvwDeviceRecord* r = library_->Record(SelectedDevice);
    if (!r) return;
    ShowBufferEditor(r->Width == 1, r->Size);
    // The editor may have changed the bytes these headers were parsed from; without reading them
    // again later commands would work with the values from before the edit.
    buffer_->ReadVendorHeader();
    buffer_->ReadSmdHeader();
    buffer_->ReadMassHeader();
}

// Helpers of the commands.

BOOL CTarvelWActiveXCtrl::CreateBuffer(uint64_t size) {
    ConfigOptions& options = Config().Options();
    buffer_->CloseMapping();
    // BufferEnd is the last address, not the length: 0x1000 bytes give 0xFFF.
    options.BufferEnd = size - 1;
    // Reset for each new buffer. A clear that fails below does not change the TRUE returned here,
    // so callers test this flag as well.
    clearFailed_ = false;
    if (size == 0 || !buffer_->CreateMapping(size)) return FALSE;
    if (options.ClearSelectDevice) {
        ClearOnSelection();
    } else {
        buffer_->ReadVendorHeader();
        buffer_->ReadSmdHeader();
        buffer_->ReadMassHeader();
    }
    return TRUE;
}

BOOL CTarvelWActiveXCtrl::CreateBufferFor(int32_t device) {
    const TvwDeviceRecord* r = library_->Record(device);
    return r && CreateBuffer(tvw::DeviceBufferBytes(*r));
}

BOOL CTarvelWActiveXCtrl::ReloadLibrary() {
    // The unit choice is lowered by one for the loader, so choice 1 loads index 0. A library that
    // loads but holds no record counts as a failure too.
    if (!library_->LoadSelectFile(UnitChoice() - 1) || library_->DeviceCount() == 0) {
        SelectedDevice = 0;
        SendRequest(MK_LOG, library_->LastError().empty() ? "The device library holds no device."
                                                           : library_->LastError());
        SayWhyNoBuffer();
        return FALSE;
    }
    // The selection is kept as an index, not by name: with 100 records in the new library 99 stays
    // and 120 falls back to 0. A kept index can therefore stand for another device than before.
    if (SelectedDevice < 0 || SelectedDevice >= library_->DeviceCount()) SelectedDevice = 0;
    const BOOL made = CreateBufferFor(SelectedDevice);
    if (!made) SendRequest(MK_ERROR, kCreateBufferFailed);
    NoteSelectionBuffer(made, GetDeviceName());
    // FALSE here means that the buffer was mapped but its clearing failed. A buffer that could not
    // be mapped still gives TRUE, because the library itself did load and the error is already
    // reported.
    return made && clearFailed_ ? FALSE : TRUE;
}

BOOL CTarvelWActiveXCtrl::IsSameDeviceFamily(const char name[20]) const {
    return tvw::IsSameDeviceFamily(*library_, SelectedDevice, name);
}

BOOL CTarvelWActiveXCtrl::ParseNandConfigLine(const std::string& line, int item, std::string* out) const {
    return tvw::ParseNandConfigLine(line, item, out);
}
