// The buffer and service commands of the control.
#include "control/link/control_ctrl.h"
#include "control/link/dispatch_table.h"

void CTarvelKActiveXACtrl::BindService() {}
