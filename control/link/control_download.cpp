// The data and file downloads of the control.
#include "control/link/control_ctrl.h"
#include "control/link/dispatch_table.h"

void CTarvelKActiveXACtrl::BindDownload() {}
