// The file merge command of the control.
#include "control/link/control_ctrl.h"
#include "control/link/dispatch_table.h"

void CTarvelKActiveXACtrl::BindMerge() {}
