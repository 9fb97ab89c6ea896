// The buffer editor command of the control.
#include "control/dialogs/dialog_base.h"
#include "control/dialogs/view_bits_dlg.h"
#include "control/dialogs/view_buffer_dlg.h"
#include "control/link/control_ctrl.h"
#include "control/link/dispatch_table.h"

void CTarvelKActiveXACtrl::BindBufferEdit() {
    using C = CTarvelKActiveXACtrl;
    dispatch_.Bind<&C::BufferEdit>(dispid_k::BufferEdit);
}

void CTarvelKActiveXACtrl::BufferEdit() {
    // Ends the command without a dialog while the library was not uploaded; HasLibrary has then
    // logged the reason to the host.
    if (!HasLibrary()) return;
    const TVKDeviceRecord* device = library_->Device(SelectedDevice);
    if (!device) return;
    // The body has ended when OnWindowThread returns, so the lambda may use the local device
    // pointer by reference.
    OnWindowThread([&] {
        // The dialogs are widgets: they live on the GUI thread only.
        if (!dialogs::OnGuiThread()) return;
        // The bit view is sized by the device record, while the editor for any other width is
        // sized by the buffer.
        if (device->Width == 1) {
            const auto bits = static_cast<uint32_t>(static_cast<uint64_t>(device->Size));
            CViewBitsBufferDlg dlg(buffer_.get(), bits, 32);
            dlg.DoModal();
            return;
        }
        CViewBufferDlg dlg(buffer_.get(), buffer_->BufferSize(), values_.traits.editor);
        dlg.ErrorCaption = values_.captionError;
        dlg.InformationCaption = values_.captionInformation;
        dlg.DoModal();
    });
}
