// The data upload of the control.
#include "control/dialogs/config_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/net/data_upload.h"
#include "control/core/dispatch_table.h"

namespace {

tvupload::UploadContext Context(CTarvelKActiveXACtrl& ctrl) {
    // The braces fill the context by position, so this order must match the one UploadContext
    // declares.
    return {ctrl.Link(), ctrl.Buffer(), ctrl.Library(), ctrl.Config().Options(), ctrl.SelectedDevice, ctrl.RunFlag};
}

}  // namespace

// Of the four upload methods here, this binds just UploadData to a dispatch id.
void CTarvelKActiveXACtrl::BindUpload() { dispatch_.Bind<&CTarvelKActiveXACtrl::UploadData>(dispid_k::UploadData); }

// Each call builds its context afresh from the control, and the temporary DataUpload ends with the
// statement.
int32_t CTarvelKActiveXACtrl::UploadData() { return tvupload::DataUpload(Context(*this)).Run(); }
BOOL CTarvelKActiveXACtrl::UploadImageHeader() { return tvupload::DataUpload(Context(*this)).ImageHeader(); }
BOOL CTarvelKActiveXACtrl::UploadPlain() { return tvupload::DataUpload(Context(*this)).Plain(); }
BOOL CTarvelKActiveXACtrl::UploadCompressed() { return tvupload::DataUpload(Context(*this)).Compressed(); }
