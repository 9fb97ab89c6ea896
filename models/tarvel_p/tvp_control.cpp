/*
 * Creates the Tarvel-P control object and carries its basic commands: unit queries, the selected
 * device's data, the buffer and loading the library. The constructor binds member names to
 * methods; later a name is turned into a DISPID by MemberId, and CallMember runs the bound method
 * through dispatch_. The commands share SelectedDevice, library_ and buffer_. ReloadLibrary ties
 * these together: it loads the list, corrects the selection and sizes the buffer through
 * BufferBytes and CreateBuffer.
 */
#include "models/tarvel_p/tvp_control.h"

#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/base/device_view.h"
#include "control/buffer/files/file_open.h"
#include "control/buffer/base/messages.h"
#include "control/dialogs/config_dlg.h"
#include "control/usb/usb_operations.h"

namespace {

// Bits a row of the bit view.
constexpr uint16_t kBitsPerRow = 32;

// A field filled to its last byte has no closing NUL, so the length is bounded by the field size:
// "ABCD" in a 4-byte field gives 4 characters and reads nothing behind it.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

// The 0 for a device without a buffer size is refused by CreateBuffer, so callers need no test of
// their own.
uint64_t tvp::BufferBytes(const TvpDeviceRecord& record) {
    return DeviceBufferSize(record.Width, record.Size).value_or(0);
}

IUnknown* NewTarvelPControl(const ModelValues& values) {
    // The conversion goes through IDispatch to name one definite base on the way to IUnknown.
    return static_cast<IDispatch*>(new CTarvelPActiveXCtrl(values));
}

CTarvelPActiveXCtrl::CTarvelPActiveXCtrl(const ModelValues& values)
    : CUsbControl(values),
      library_(std::make_unique<CTVPLibrary>(values)),
      dispatch_(values.members ? values.members() : std::span<const platform::MemberInfo>{}) {
    // The buffer gets a plain pointer while library_ keeps ownership. The base class has already
    // been constructed here, so buffer_ can be used.
    buffer_->SetLibrary(library_.get());
    BindSharedMembers(dispatch_);
    BindUsbMembers(dispatch_);
    BindCore();
    BindOperations();
    BindTransfers();
    BindFiles();
}

void CTarvelPActiveXCtrl::BindCore() {
    using C = CTarvelPActiveXCtrl;
// The method name is also the text looked up in the member table, so renaming a method here
// without its table entry breaks the binding.
#define TVP_BIND(name) dispatch_.BindByName<&C::name>(#name);
    TVP_BIND(FindTVP)
    TVP_BIND(InitTVP)
    TVP_BIND(GetUSBDeviceCount)
    TVP_BIND(GetUSBDeviceSerialNum)
    TVP_BIND(GetUSBDeviceGangStatus)
    TVP_BIND(GetUSBDeviceStartGangStatus)
    TVP_BIND(GetDeviceName)
    TVP_BIND(GetManufacture)
    TVP_BIND(GetAdapterName)
    TVP_BIND(GetLibVer)
    TVP_BIND(GetPackIndex)
    TVP_BIND(ClearBuffer)
    TVP_BIND(BufferEdit)
#undef TVP_BIND
}

CTarvelPActiveXCtrl::~CTarvelPActiveXCtrl() {
    // The order is written out because units_ belongs to the base class and would otherwise be
    // destroyed after library_, which is a member of this class.
    TearDown();
    // The unit list closes every unit.
    units_.reset();
    library_.reset();
}

bool CTarvelPActiveXCtrl::IsBound(const char* name) const {
    // Two tests, since a name can stand in the member table without a method bound to its DISPID;
    // an unknown name gives false.
    const platform::MemberInfo* m = dispatch_.table().FindByName(name);
    return m && dispatch_.IsBound(m->id);
}

HRESULT CTarvelPActiveXCtrl::MemberId(const char* name, DISPID* id) { return dispatch_.GetIDsOfNames(name, id); }

HRESULT CTarvelPActiveXCtrl::CallMember(DISPID id, Variant* args, unsigned argc, Variant* result) {
    return dispatch_.Invoke(*this, id, args, argc, result);
}

bool CTarvelPActiveXCtrl::HasLibrary() {
    if (library_->DeviceCount() > 0) return true;
    SendRequest(MK_LOG, kNoLibraryText);
    return false;
}

// Units and unit choice.

int32_t CTarvelPActiveXCtrl::FindTVP() { return tvusb::FindTVW(*units_, UnitChoice()); }

void CTarvelPActiveXCtrl::InitTVP(int16_t nSerial, int32_t nDevice) { InitUnits(nSerial, nDevice); }

BOOL CTarvelPActiveXCtrl::ReceiveUnitLibrary(int32_t index, tvusb::CUSBDevice& unit) {
    return library_->ReceiveUnitLibrary(index, *units_, unit);
}

int32_t CTarvelPActiveXCtrl::GetUSBDeviceCount() { return tvusb::GetUSBDeviceCount(*units_); }
int32_t CTarvelPActiveXCtrl::GetUSBDeviceSerialNum(int32_t n) { return tvusb::GetUSBDeviceSerialNum(*units_, n); }
int16_t CTarvelPActiveXCtrl::GetUSBDeviceGangStatus(int32_t n) { return tvusb::GetUSBDeviceGangStatus(*units_, n); }
int16_t CTarvelPActiveXCtrl::GetUSBDeviceStartGangStatus(int32_t n) {
    return tvusb::GetUSBDeviceStartGangStatus(*units_, n);
}

// Options and library.

// The selected record: no record (no library loaded yet, or an index past
// it) gives the empty text and 0.

std::string CTarvelPActiveXCtrl::GetDeviceName() {
    const TvpDeviceRecord* r = library_->Record(SelectedDevice);
    return r ? std::string(r->NameView()) : std::string();
}
std::string CTarvelPActiveXCtrl::GetManufacture() {
    const TvpDeviceRecord* r = library_->Record(SelectedDevice);
    return r ? std::string(r->ManufacturerView()) : std::string();
}
std::string CTarvelPActiveXCtrl::GetAdapterName() {
    const TvpDeviceRecord* r = library_->Record(SelectedDevice);
    // Adapter is a fixed-size character array, hence the bounded read through FieldText.
    return r ? FieldText(r->Adapter, sizeof r->Adapter) : std::string();
}
std::string CTarvelPActiveXCtrl::GetLibVer() { return library_->GetLibVer(); }
int32_t CTarvelPActiveXCtrl::GetPackIndex() {
    const TvpDeviceRecord* r = library_->Record(SelectedDevice);
    return r ? static_cast<int32_t>(r->PackIndex) : 0;
}

// The buffer.

int32_t CTarvelPActiveXCtrl::ClearBuffer() { return FillWholeBuffer(library_->DeviceCount() > 0); }

void CTarvelPActiveXCtrl::BufferEdit() {
    // An empty library ends the command without a message; a missing record or buffer is logged
    // below.
    if (library_->DeviceCount() <= 0) return;
    const TvpDeviceRecord* r = library_->Record(SelectedDevice);
    if (!r || !buffer_->HasMapping()) {
        SendRequest(MK_LOG, r ? "No buffer to edit." : "No device is selected.");
        return;
    }
    // Data width 1 is a fuse device with one byte per fuse, so its Size is also the number of bits
    // to show. Other widths are edited as bytes over the whole buffer.
    if (r->Width == 1)
        ShowBufferEditor(true, r->Size, kBitsPerRow);
    else
        ShowBufferEditor(false, buffer_->BufferSize());
    // The buffer keeps no other header copy.
    buffer_->ReadVendorHeader();
}

// Helpers of the commands.

BOOL CTarvelPActiveXCtrl::CreateBuffer(uint64_t size) {
    ConfigOptions& options = Config().Options();
    // The old mapping goes first, so after a failure there is no buffer at all, not the previous
    // one.
    buffer_->CloseMapping();
    // BufferEnd is the last address and not the length: 4096 bytes end at 4095.
    options.BufferEnd = size - 1;
    // Reset for each new buffer, so that ReloadLibrary does not take an earlier failed clear for
    // one of this call.
    clearFailed_ = false;
    if (size == 0 || !buffer_->CreateMapping(size)) return FALSE;
    if (options.ClearSelectDevice) {
        ClearOnSelection();
    } else {
        buffer_->ReadVendorHeader();
    }
    // TRUE means only that the buffer is mapped; a failed clear does not change this result.
    return TRUE;
}

BOOL CTarvelPActiveXCtrl::ReloadLibrary() {
    // The unit choice less one is the index passed on, so choice 1 loads with index 0.
    if (!library_->LoadSelectFile(UnitChoice() - 1)) {
        // The selection and the buffer stay as they were.
        SendRequest(MK_LOG, library_->LastError().empty() ? "The device library holds no device."
                                                           : library_->LastError());
        SayWhyNoBuffer();
        return FALSE;
    }
    // A list without its version text keeps the version of before.
    if (!library_->LastError().empty()) SendRequest(MK_LOG, library_->LastError());
    // An index the new list still has is kept, even if another device now stands there. With 100
    // records, 99 stays and 100 becomes 0.
    if (SelectedDevice < 0 || SelectedDevice >= library_->DeviceCount()) SelectedDevice = 0;
    const TvpDeviceRecord* record = library_->Record(SelectedDevice);
    // Without a record no buffer is tried, and the existing mapping is left alone.
    const bool made = record && CreateBuffer(tvp::BufferBytes(*record));
    if (!made) SendRequest(MK_ERROR, tvbuf::kCreateBufferFailed);
    NoteSelectionBuffer(made, GetDeviceName());
    // FALSE at this point needs a buffer that was made and a clear that failed. If the buffer
    // could not be made, the MK_ERROR request has reported it and the result is still TRUE,
    // because the library itself was loaded.
    return made && clearFailed_ ? FALSE : TRUE;
}
