#include "models/tarvel_p/tvp_control.h"

void CTarvelPActiveXCtrl::BindOperations() {}
