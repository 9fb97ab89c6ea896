// Data transfers between the buffer and the units, the sums and the vendor header.
#include "models/tarvel_w/tvw_control.h"

void CTarvelWActiveXCtrl::BindTransfers() {}
