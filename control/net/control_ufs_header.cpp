// The UFS header command of the control.
#include "control/dialogs/dialog_base.h"
#include "control/dialogs/ufs_header_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"

namespace {

constexpr const char* kNoDeviceRecord = "The selected device is not in the device library.";

}  // namespace

void CTarvelKActiveXACtrl::BindUfsHeader() {
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetUFSHeader>(dispid_k::SetUFSHeader);
}

void CTarvelKActiveXACtrl::SetUFSHeader() {
    if (!library_->Device(SelectedDevice)) {
        SendRequest(MK_ERROR, kNoDeviceRecord);
        return;
    }
    OnWindowThread([&] {
        // The editor is a widget: it lives on the GUI thread only.
        if (!dialogs::OnGuiThread()) return;
        CUFSHeaderDlg dlg(buffer_.get(), SelectedDevice, DialogOwner());
        dlg.DoModal();
    });
}
