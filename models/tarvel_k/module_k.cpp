// The Tarvel-K control module: the shared control sources with the Tarvel-K values.
#include "control/net/control_ctrl.h"
#include "control/core/control_module.h"
#include "models/tarvel_k/tarvel_k_values.h"

namespace {
// The module's version texts (those of tarvel_k_values.cpp) as data the host
// reads from the file without loading it: name and value pairs, NUL-terminated,
// closed by an empty name.
[[gnu::used, gnu::section(".tarvel_version")]] constexpr char kVersionBlock[] =
    "FileVersion\0" "1, 1, 7, 0\0"
    "FileDescription\0" "Tarvel-K ActiveX Control Module\0"
    "InternalName\0" "Tarvel-K ActiveX\0"
    "OriginalFilename\0" "TarvelKActiveXA.OCX\0";

CTarvelKActiveXAApp& App() {
    static CTarvelKActiveXAApp app(TarvelKValues(), &NewTarvelKControl);
    return app;
}
}  // namespace

TARVEL_EXPORT_CONTROL_ENTRY_POINTS(App)
