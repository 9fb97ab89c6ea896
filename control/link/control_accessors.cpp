// Members that read or write one value: options, unit settings, record and header fields.
#include "control/link/control_ctrl.h"
#include "control/link/dispatch_table.h"

void CTarvelKActiveXACtrl::BindAccessors() {}
