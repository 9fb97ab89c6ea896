/*
 * Builds the control object, binds its callable members to methods and answers those about units,
 * library and buffer. MemberId resolves a name and CallMember runs the method, both through the
 * dispatch map. Unit questions go to the shared USB functions with units_, record questions to
 * library_ with SelectedDevice. ReloadLibrary ties these together: it loads the list for the unit
 * choice, brings SelectedDevice into range and sizes the buffer through CreateBuffer.
 */
#include "models/tarvel_z/tvz_control.h"

#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/files/file_open.h"
#include "control/buffer/base/messages.h"
#include "control/dialogs/config_dlg.h"
#include "control/usb/usb_operations.h"

uint64_t tvz::BufferBytes(const TvzDeviceRecord& record) {
    // The division drops a remainder, so width 12 counts as one byte and width 1 as none. Widening
    // comes before the product: width 16 with size 0x80000000 gives 0x100000000, which 32 bits
    // would lose.
    return static_cast<uint64_t>(record.Width / 8) * record.Size;
}

std::optional<uint64_t> tvz::TransferBytes(const TvzDeviceRecord& record) {
    if (record.Width != 8 && record.Width != 16 && record.Width != 32) return std::nullopt;
    return BufferBytes(record);
}

IUnknown* NewTarvelZControl(const ModelValues& values) {
    return static_cast<IDispatch*>(new CTarvelZActiveXCtrl(values));
}

// dispatch_ needs its member table before the Bind calls look names up in it; a model without a
// members function gets an empty one. The buffer receives a plain pointer, and library_ stays the
// owner.
CTarvelZActiveXCtrl::CTarvelZActiveXCtrl(const ModelValues& values)
    : CUsbControl(values),
      library_(std::make_unique<CTVZLibrary>(values)),
      dispatch_(values.members ? values.members() : std::span<const platform::MemberInfo>{}) {
    buffer_->SetLibrary(library_.get());
    BindSharedMembers(dispatch_);
    BindUsbMembers(dispatch_);
    BindCore();
    BindFirmware();
    BindOperations();
    BindTransfers();
    BindFileMerge();
    BindFiles();
}

void CTarvelZActiveXCtrl::BindCore() {
    using C = CTarvelZActiveXCtrl;
// One word gives both the method and the text looked up in the member table, so a renamed method
// and its table entry must keep the same spelling.
#define TVZ_BIND(name) dispatch_.BindByName<&C::name>(#name);
    TVZ_BIND(FindTVZ)
    TVZ_BIND(InitTVZ)
    TVZ_BIND(GetUSBDeviceCount)
    TVZ_BIND(GetUSBDeviceSerialNum)
    TVZ_BIND(GetUSBDeviceGangStatus)
    TVZ_BIND(GetUSBDeviceStartGangStatus)
    TVZ_BIND(GetDeviceName)
    TVZ_BIND(GetManufacture)
    TVZ_BIND(GetAdapterName)
    TVZ_BIND(GetLibVer)
    TVZ_BIND(GetPackIndex)
    TVZ_BIND(ClearBuffer)
    TVZ_BIND(ChecksumCRC)
#undef TVZ_BIND
}

CTarvelZActiveXCtrl::~CTarvelZActiveXCtrl() {
    // The order is fixed: tear down the control, close the units, then drop the library. units_
    // belongs to the base class and would otherwise outlive library_.
    TearDown();
    // The unit list closes every unit.
    units_.reset();
    library_.reset();
}

bool CTarvelZActiveXCtrl::IsBound(const char* name) const {
    const platform::MemberInfo* m = dispatch_.table().FindByName(name);
    return m && dispatch_.IsBound(m->id);
}

HRESULT CTarvelZActiveXCtrl::MemberId(const char* name, DISPID* id) { return dispatch_.GetIDsOfNames(name, id); }

HRESULT CTarvelZActiveXCtrl::CallMember(DISPID id, Variant* args, unsigned argc, Variant* result) {
    return dispatch_.Invoke(*this, id, args, argc, result);
}

bool CTarvelZActiveXCtrl::HasLibrary() {
    if (library_->DeviceCount() > 0) return true;
    SendRequest(MK_LOG, kNoLibraryText);
    return false;
}

// Units and unit choice.

int16_t CTarvelZActiveXCtrl::FindTVZ() { return static_cast<int16_t>(tvusb::FindTVW(*units_, UnitChoice())); }

void CTarvelZActiveXCtrl::InitTVZ(int16_t nSerial, int32_t nDevice) { InitUnits(nSerial, nDevice); }

BOOL CTarvelZActiveXCtrl::ReceiveUnitLibrary(int32_t index, tvusb::CUSBDevice& unit) {
    return library_->ReceiveUnitLibrary(index, *units_, unit);
}

int16_t CTarvelZActiveXCtrl::GetUSBDeviceCount() { return static_cast<int16_t>(tvusb::GetUSBDeviceCount(*units_)); }
int16_t CTarvelZActiveXCtrl::GetUSBDeviceSerialNum(int16_t n) {
    return static_cast<int16_t>(tvusb::GetUSBDeviceSerialNum(*units_, n));
}
int16_t CTarvelZActiveXCtrl::GetUSBDeviceGangStatus(int16_t n) { return tvusb::GetUSBDeviceGangStatus(*units_, n); }
int16_t CTarvelZActiveXCtrl::GetUSBDeviceStartGangStatus(int16_t n) {
    return tvusb::GetUSBDeviceStartGangStatus(*units_, n);
}

// Options and library.

std::string CTarvelZActiveXCtrl::GetDeviceName() { return library_->GetDeviceName(SelectedDevice); }
std::string CTarvelZActiveXCtrl::GetManufacture() { return library_->GetManufacture(SelectedDevice); }
std::string CTarvelZActiveXCtrl::GetAdapterName() { return library_->GetAdapterName(SelectedDevice); }
std::string CTarvelZActiveXCtrl::GetLibVer() { return library_->GetLibVer(); }
int32_t CTarvelZActiveXCtrl::GetPackIndex() { return static_cast<int32_t>(library_->GetPackIndex(SelectedDevice)); }

int32_t CTarvelZActiveXCtrl::ClearBuffer() { return FillWholeBuffer(library_->DeviceCount() > 0); }

int32_t CTarvelZActiveXCtrl::ChecksumCRC(int16_t* nType) {
    // A null nType counts as 0. The base works on 32 bits, so the value goes through a local, and
    // the caller's variable changes only after a nonzero result.
    int32_t type = nType ? *nType : 0;
    const int32_t ok = CControlBase::ChecksumCRC(&type);
    if (ok && nType) *nType = static_cast<int16_t>(type);
    return ok;
}

// Helpers of the commands.

BOOL CTarvelZActiveXCtrl::CreateBuffer(uint64_t size) {
    ConfigOptions& options = Config().Options();
    buffer_->CloseMapping();
    options.BufferEnd = size - 1;
    // Reset before the early return, so that ReloadLibrary does not read a failure left by an
    // earlier clearing.
    clearFailed_ = false;
    if (size == 0 || !buffer_->CreateMapping(size)) return FALSE;
    if (options.ClearSelectDevice) {
        ClearOnSelection();
    } else {
        buffer_->ReadVendorHeader();
        buffer_->ReadSmdHeader();
    }
    return TRUE;
}

BOOL CTarvelZActiveXCtrl::ReloadLibrary() {
    if (!library_->LoadSelectFile(UnitChoice() - 1) || library_->DeviceCount() == 0) {
        // A library that failed to load stays as it was; an index past it
        // would point at no record.
        if (SelectedDevice < 0 || SelectedDevice >= library_->DeviceCount()) SelectedDevice = 0;
        SendRequest(MK_LOG, library_->LastError().empty() ? "The device library holds no device."
                                                           : library_->LastError());
        SayWhyNoBuffer();
        return FALSE;
    }
    // The new list may be shorter than the old: index 500 in a list of 300 records falls back to
    // 0, while index 20 is kept.
    if (SelectedDevice < 0 || SelectedDevice >= library_->DeviceCount()) SelectedDevice = 0;
    const TvzDeviceRecord* record = library_->Record(SelectedDevice);
    const bool made = record && CreateBuffer(tvz::BufferBytes(*record));
    if (!made) SendRequest(MK_ERROR, tvbuf::kCreateBufferFailed);
    NoteSelectionBuffer(made, library_->GetDeviceName(SelectedDevice));
    // && binds before ?:, so FALSE here means a buffer was made but clearFailed_ was set; a buffer
    // that could not be made has been reported above and still gives TRUE.
    return made && clearFailed_ ? FALSE : TRUE;
}
