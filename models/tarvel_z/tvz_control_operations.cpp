#include "models/tarvel_z/tvz_control.h"

void CTarvelZActiveXCtrl::BindOperations() {}
