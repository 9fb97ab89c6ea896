// The Tarvel-P control module: the shared module code with the Tarvel-P
// values and control object.
#include "control/core/control_module.h"
#include "models/tarvel_p/tarvel_p_values.h"
#include "models/tarvel_p/tvp_control.h"

namespace {
// The module's version texts (those of tarvel_p_values.cpp) as data the host
// reads from the file without loading it: name and value pairs, NUL-terminated,
// closed by an empty name.
[[gnu::used, gnu::section(".tarvel_version")]] constexpr char kVersionBlock[] =
    "FileVersion\0" "1, 0, 0, 1\0"
    "FileDescription\0" "Tarvel-P ActiveX Control Module\0"
    "InternalName\0" "Tarvel-P ActiveX\0"
    "OriginalFilename\0" "TarvelPActiveX.OCX\0";

CTarvelKActiveXAApp& App() {
    static CTarvelKActiveXAApp app(TarvelPValues(), &NewTarvelPControl);
    return app;
}
}  // namespace

TARVEL_EXPORT_CONTROL_ENTRY_POINTS(App)
