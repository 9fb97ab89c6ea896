// CRC tables and library packages to the units.
#include "models/tarvel_w/tvw_control.h"

void CTarvelWActiveXCtrl::BindTablesAndPackages() {}
