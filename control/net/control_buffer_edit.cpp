// The buffer editor command of the control.
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"

void CTarvelKActiveXACtrl::BindBufferEdit() {
    using C = CTarvelKActiveXACtrl;
    dispatch_.Bind<&C::BufferEdit>(dispid_k::BufferEdit);
}

void CTarvelKActiveXACtrl::BufferEdit() {
    if (!HasLibrary()) return;
    const TVKDeviceRecord* device = library_->Device(SelectedDevice);
    // HasLibrary logs its own refusal, but a selected index without a record ends here silently.
    // Past this point the record's Width and Size can be read.
    if (!device) return;
    ShowBufferEditor(device->Width == 1, static_cast<uint32_t>(static_cast<uint64_t>(device->Size)));
}
