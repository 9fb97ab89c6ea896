// Sector settings of a moviNAND read and the adapter check.
#include "models/tarvel_w/tvw_control.h"

void CTarvelWActiveXCtrl::BindSectorAndAdapter() {}
