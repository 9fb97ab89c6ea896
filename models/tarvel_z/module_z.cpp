// The Tarvel-Z control module: the shared module code with the Tarvel-Z
// values and control object.
#include "control/core/control_module.h"
#include "models/tarvel_z/tarvel_z_values.h"
#include "models/tarvel_z/tvz_control.h"

namespace {
// The module's version texts (those of tarvel_z_values.cpp) as data the host
// reads from the file without loading it: name and value pairs, NUL-terminated,
// closed by an empty name.
[[gnu::used, gnu::section(".tarvel_version")]] constexpr char kVersionBlock[] =
    "FileVersion\0" "2, 5, 3, 0\0"
    "FileDescription\0" "Tarvel-Z ActiveX Control Module\0"
    "InternalName\0" "Tarvel-Z ActiveX\0"
    "OriginalFilename\0" "TarvelZActiveX.OCX\0";

CTarvelKActiveXAApp& App() {
    static CTarvelKActiveXAApp app(TarvelZValues(), &NewTarvelZControl);
    return app;
}
}  // namespace

TARVEL_EXPORT_CONTROL_ENTRY_POINTS(App)
