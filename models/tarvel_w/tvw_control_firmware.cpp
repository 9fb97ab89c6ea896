// Firmware and package downloads, the device list export and the buffer file release.
#include "models/tarvel_w/tvw_control.h"

void CTarvelWActiveXCtrl::BindFirmware() {}
