// The Tarvel-W control module: the shared module code with the Tarvel-W
// values and control object.
#include "control/core/control_module.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_w/tvw_control.h"

namespace {
// The module's version texts (those of tarvel_w_values.cpp) as data the host
// reads from the file without loading it: name and value pairs, NUL-terminated,
// closed by an empty name.
[[gnu::used, gnu::section(".tarvel_version")]] constexpr char kVersionBlock[] =
    "FileVersion\0" "1, 1, 0, 0\0"
    "FileDescription\0" "Tarvel-W ActiveX Control Module\0"
    "InternalName\0" "Tarvel-W ActiveX\0"
    "OriginalFilename\0" "TarvelWActiveX.OCX\0";

CTarvelKActiveXAApp& App() {
    static CTarvelKActiveXAApp app(TarvelWValues(), &NewTarvelWControl);
    return app;
}
}  // namespace

TARVEL_EXPORT_CONTROL_ENTRY_POINTS(App)
