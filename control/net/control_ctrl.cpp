/*
 * Builds the control object of a networked model, wires its parts together and routes automation
 * calls to its methods. The constructor creates the device library and the unit link, lends the
 * library to both the buffer and the link, and then fills the dispatch map. A host call first
 * turns a name into an id through MemberId, and CallMember then runs the method bound to that id
 * on this object. Window handles reach the link later, through OnCreateLink, and the destructor
 * releases the parts in a set order.
 */
#include "control/net/control_ctrl.h"

#include "control/core/control_module.h"
#include "control/core/dispatch_table.h"

IUnknown* NewTarvelKControl(const ModelValues& values) {
    // The cast names the interface through which the object becomes an IUnknown pointer. The
    // caller gets the reference the object was created with and has to release it.
    return static_cast<IDispatch*>(new CTarvelKActiveXACtrl(values));
}

CTarvelKActiveXACtrl::CTarvelKActiveXACtrl(const ModelValues& values)
    : CControlBase(values),
      library_(std::make_unique<CTVKLibrary>(values)),
      link_(std::make_unique<CNETLibrary>(values)),
      dispatch_(values) {
    // Ownership stays with library_; the buffer and the link only get its bare pointer.
    buffer_->SetLibrary(library_.get());
    link_->Library = library_.get();
    BindSharedMembers(dispatch_);
    // Bind answers false for a member the model lacks. That is a normal case, so the results of
    // these calls are not checked.
    dispatch_.Bind<&CTarvelKActiveXACtrl::CloseDeviceHandle>(dispid_k::CloseDeviceHandle);
    dispatch_.Bind<&CTarvelKActiveXACtrl::ClearBuffer>(dispid_k::ClearBuffer);
    dispatch_.Bind<&CTarvelKActiveXACtrl::UploadLibrary>(dispid_k::UploadLibrary);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SelectDevice>(dispid_k::SelectDevice);
    dispatch_.Bind<&CTarvelKActiveXACtrl::ReadDevice>(dispid_k::ReadDevice);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SelectDeviceSilentMode>(dispid_k::SelectDeviceSilentMode);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetHeader>(dispid_k::SetHeader);
    BindOperations();
    BindFileCommands();
    BindDownload();
    BindUpload();
    BindAccessors();
    BindFirmware();
    BindBufferEdit();
    BindAddDevice();
    BindMerge();
    BindService();
    BindUfsHeader();
    dispatch_.Bind<&CTarvelKActiveXACtrl::FindTVK>(dispid_k::FindTVK);
    dispatch_.Bind<&CTarvelKActiveXACtrl::InitTVK>(dispid_k::InitTVK);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetSerialNO>(dispid_k::SetSerialNO);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetConfig>(dispid_k::SetConfig);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetAutoMode>(dispid_k::SetAutoMode);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetAutoModeSilentMode>(dispid_k::SetAutoModeSilentMode);
    dispatch_.Bind<&CTarvelKActiveXACtrl::UARTModeOn>(dispid_k::UARTModeOn);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetComMode>(dispid_k::SetComMode);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetComModeSilentMode>(dispid_k::SetComModeSilentMode);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetSector>(dispid_k::SetSector);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetNetIP>(dispid_k::GetNetIP);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetNetIP>(dispid_k::SetNetIP);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetNetPort>(dispid_k::GetNetPort);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetNetPort>(dispid_k::SetNetPort);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetNetPW>(dispid_k::GetNetPW);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetNetPW>(dispid_k::SetNetPW);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetSerialNO>(dispid_k::GetSerialNO);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SaveSerialNO>(dispid_k::SaveSerialNO);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SerialConfigEnable>(dispid_k::SerialConfigEnable);
}

CTarvelKActiveXACtrl::~CTarvelKActiveXACtrl() {
    // TearDown runs while the library and the link still exist. The explicit resets matter,
    // because members left to themselves are destroyed in reverse order of declaration, which
    // would end the link before the library.
    TearDown();
    // The library, then the link, which closes every unit first.
    library_.reset();
    link_.reset();
}

HRESULT CTarvelKActiveXACtrl::MemberId(const char* name, DISPID* id) { return dispatch_.GetIDsOfNames(name, id); }

HRESULT CTarvelKActiveXACtrl::CallMember(DISPID id, Variant* args, unsigned argc, Variant* result) {
    // The map holds methods and no object, so the call passes this control along.
    return dispatch_.Invoke(*this, id, args, argc, result);
}

void CTarvelKActiveXACtrl::OnCreateLink(HWND own, HWND parent) {
    link_->NotifyWindow = parent;
    link_->OwnWindow = own;
}

void CTarvelKActiveXACtrl::CloseDeviceHandle() { link_->DisconnectAll(); }
