// The UFS header command of the control.
#include <QApplication>
#include <QThread>

#include "control/dialogs/ufs_header_dlg.h"
#include "control/link/control_ctrl.h"
#include "control/link/dispatch_table.h"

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
    // The editor is a widget: it lives on the GUI thread only.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || QThread::currentThread() != app->thread()) return;

    CUFSHeaderDlg dlg(buffer_.get(), SelectedDevice, widget_ ? widget_->parentWidget() : nullptr);
    dlg.DoModal();
}
