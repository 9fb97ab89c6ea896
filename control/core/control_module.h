// The control module: its two class factories, self-registration and the
// answers behind the four exported server entry points. A module file holds
// one CTarvelKActiveXAApp with its model's values and exports the entry
// points with TARVEL_EXPORT_CONTROL_ENTRY_POINTS.
#pragma once

#include <new>

#include "control/core/model_values.h"
#include "platform/automation.h"

#define TARVEL_EXPORT __attribute__((visibility("default")))

// Runs `body`, which answers an HRESULT, so that no exception leaves it: an
// allocation failure answers E_OUTOFMEMORY, anything else E_FAIL. Every entry
// point a host calls goes through here.
template <class F>
HRESULT GuardHResult(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// A static class factory: lives as long as the module and is not reference-counted.
class CControlClassFactory final : public IClassFactory {
public:
    // Creates an object with one reference owned by the caller; may throw.
    using Creator = IUnknown* (*)(const ModelValues& values);

    CControlClassFactory(const ModelValues& values, Creator creator) : values_(values), creator_(creator) {}

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) noexcept override;
    HRESULT LockServer(BOOL lock) noexcept override;

private:
    const ModelValues& values_;
    Creator creator_;
};

// Module object. Nothing needs starting on this system: sockets need no
// start-up, and the outside grid control that the original registered has no
// counterpart here.
class CTarvelKActiveXAApp {
public:
    // `newControl` makes the model's control object.
    CTarvelKActiveXAApp(const ModelValues& values, CControlClassFactory::Creator newControl);

    // DllRegisterServer: type library, then both classes with this module's
    // own absolute path.
    HRESULT RegisterServer() noexcept;
    HRESULT UnregisterServer() noexcept;
    HRESULT GetClassObject(const CLSID* clsid, const IID* iid, void** out) noexcept;
    HRESULT CanUnloadNow() const noexcept;

private:
    HRESULT Register() const;
    HRESULT Unregister() const;

    const ModelValues& values_;
    CControlClassFactory controlFactory_;
    CControlClassFactory propPageFactory_;
};

// Defines the four exported server entry points of a module file, each
// answering through `app_accessor()` (a function returning the module's
// CTarvelKActiveXAApp&) inside GuardHResult. Use once, at namespace scope.
#define TARVEL_EXPORT_CONTROL_ENTRY_POINTS(app_accessor)                                      \
    extern "C" {                                                                              \
    TARVEL_EXPORT HRESULT DllRegisterServer() {                                               \
        return GuardHResult([] { return app_accessor().RegisterServer(); });                  \
    }                                                                                         \
    TARVEL_EXPORT HRESULT DllUnregisterServer() {                                             \
        return GuardHResult([] { return app_accessor().UnregisterServer(); });                \
    }                                                                                         \
    TARVEL_EXPORT HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid, void** out) { \
        return GuardHResult([&] { return app_accessor().GetClassObject(clsid, iid, out); });  \
    }                                                                                         \
    TARVEL_EXPORT HRESULT DllCanUnloadNow() {                                                 \
        return GuardHResult([] { return app_accessor().CanUnloadNow(); });                    \
    }                                                                                         \
    }
