// The Tarvel-K control module: the shared control sources with the Tarvel-K values.
#include "control/link/control_module.h"

namespace {
// Built on the first call and shared by all exports below; the language makes that first
// construction thread-safe.
CTarvelKActiveXAApp& App() {
    static CTarvelKActiveXAApp app(TarvelKValues());
    return app;
}
}  // namespace

extern "C" {
// App() is called inside the lambda, so a first-use construction also runs under GuardHResult.
TARVEL_EXPORT HRESULT DllRegisterServer() {
    return GuardHResult([] { return App().RegisterServer(); });
}
TARVEL_EXPORT HRESULT DllUnregisterServer() {
    return GuardHResult([] { return App().UnregisterServer(); });
}
TARVEL_EXPORT HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid, void** out) {
    return GuardHResult([&] { return App().GetClassObject(clsid, iid, out); });
}
TARVEL_EXPORT HRESULT DllCanUnloadNow() {
    return GuardHResult([] { return App().CanUnloadNow(); });
}
}
