// The Tarvel-N control module: the shared control sources with the Tarvel-N values.
#include "control/net/control_ctrl.h"
#include "control/core/control_module.h"
#include "models/tarvel_n/tarvel_n_values.h"

namespace {
// The module's version texts (those of tarvel_n_values.cpp) as data the host
// reads from the file without loading it: name and value pairs, NUL-terminated,
// closed by an empty name.
[[gnu::used, gnu::section(".tarvel_version")]] constexpr char kVersionBlock[] =
    "FileVersion\0" "1, 6, 8, 0\0"
    "FileDescription\0" "Tarvel-N ActiveX Control Module\0"
    "InternalName\0" "Tarvel-N ActiveX\0"
    "OriginalFilename\0" "TarvelNActiveX.OCX\0";

CTarvelKActiveXAApp& App() {
    static CTarvelKActiveXAApp app(TarvelNValues(), &NewTarvelKControl);
    return app;
}
}  // namespace

TARVEL_EXPORT_CONTROL_ENTRY_POINTS(App)
