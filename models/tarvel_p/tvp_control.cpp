#include "models/tarvel_p/tvp_control.h"

#include "control/buffer/messages.h"

uint64_t tvp::BufferBytes(const TvpDeviceRecord& record) {
    return static_cast<uint64_t>(record.Width / 8) * record.Size;
}

IUnknown* NewTarvelPControl(const ModelValues& values) {
    return static_cast<IDispatch*>(new CTarvelPActiveXCtrl(values));
}

CTarvelPActiveXCtrl::CTarvelPActiveXCtrl(const ModelValues& values)
    : CUsbControl(values),
      library_(std::make_unique<CTVPLibrary>(values)),
      dispatch_(values.members ? values.members() : std::span<const platform::MemberInfo>{}) {
    buffer_->SetLibrary(library_.get());
    BindSharedMembers(dispatch_);
    BindUsbMembers(dispatch_);
    BindCore();
    BindOperations();
    BindTransfers();
    BindFiles();
}

void CTarvelPActiveXCtrl::BindCore() {}

CTarvelPActiveXCtrl::~CTarvelPActiveXCtrl() {
    TearDown();
    // The unit list closes every unit.
    units_.reset();
    library_.reset();
}

bool CTarvelPActiveXCtrl::IsBound(const char* name) const {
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
