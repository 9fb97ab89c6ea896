/*
 * Gives the host its entry into the module: class factories for the control and its property page,
 * their registration, and the unload check. The app object picks a factory by class id, and the
 * factory builds an object through its creator function and passes on the interface asked for.
 * Both factories and both registration steps work from the same model values, so the ids
 * registered are the ids GetClassObject answers to. Server locks and the unload check meet in the
 * shared module lock count.
 */
#include "control/core/control_module.h"

#include <string>

#include "control/core/control_proppage.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/server.h"

namespace {

// Must return an object with one reference of its own, because CreateInstance releases one after
// the query.
IUnknown* NewPropPage(const ModelValues& values) { return new CTarvelKActiveXAPropPage(values); }

// Absolute path of the module file this code is linked into.
std::string OwnModulePath() { return platform::ModulePath(reinterpret_cast<const void*>(&OwnModulePath)); }

}  // namespace

// Adds no reference here. The app object holds its factories as members, so a pointer handed out
// is good only while that object lives.
HRESULT CControlClassFactory::QueryInterface(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT CControlClassFactory::CreateInstance(IUnknown* outer, const IID& iid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // The creator runs inside the guard because an exception leaving a noexcept function would end
    // the process.
    return GuardHResult([&] {
        IUnknown* object = creator_(values_);
        if (!object) return E_OUTOFMEMORY;
        HRESULT hr = object->QueryInterface(iid, out);
        // Drops the creator's reference. After a successful query the count goes 1, 2, 1 and the
        // caller owns the one left; after a failed query it goes from 1 to 0 and the object is
        // gone.
        object->Release();
        return hr;
    });
}

HRESULT CControlClassFactory::LockServer(BOOL lock) noexcept {
    if (lock) platform::ModuleLock::Lock();
    else platform::ModuleLock::Unlock();
    return S_OK;
}

CTarvelKActiveXAApp::CTarvelKActiveXAApp(const ModelValues& values, CControlClassFactory::Creator newControl)
    : values_(values), controlFactory_(values, newControl), propPageFactory_(values, &NewPropPage) {}

HRESULT CTarvelKActiveXAApp::RegisterServer() noexcept {
    return GuardHResult([this] { return Register(); });
}

HRESULT CTarvelKActiveXAApp::UnregisterServer() noexcept {
    return GuardHResult([this] { return Unregister(); });
}

HRESULT CTarvelKActiveXAApp::Register() const {
    const std::string path = OwnModulePath();
    platform::Registry reg;
    platform::TypeLibRegistration lib{.libId = values_.typeLibId,
                                      .version = values_.typeLibVersion,
                                      .name = values_.typeLibName,
                                      .helpFile = values_.typeLibHelpFile,
                                      .modulePath = path};
    // An empty path stops here, before anything is registered, since each entry below needs the
    // module's path.
    if (path.empty() || !platform::RegisterTypeLib(reg, lib)) return SELFREG_E_TYPELIB;

    // Only the control's entry names the type library, which is registered before it.
    platform::ClassRegistration control{.clsid = values_.controlClsid,
                                        .progId = values_.controlProgId,
                                        .typeName = values_.controlTypeName,
                                        .modulePath = path,
                                        .typeLib = values_.typeLibId,
                                        .typeLibVersion = values_.typeLibVersion,
                                        .threadingModel = "Apartment",
                                        .miscStatus = values_.miscStatus,
                                        .control = true,
                                        .toolboxBitmap = 1};
    platform::ClassRegistration page{.clsid = values_.propPageClsid,
                                     .progId = values_.propPageProgId,
                                     .typeName = values_.propPageTypeName,
                                     .modulePath = path,
                                     .threadingModel = "Apartment",
                                     .control = false};
    // The page is tried only once the control is registered, and either failure gives the same
    // code.
    if (!platform::RegisterClass(reg, control) || !platform::RegisterClass(reg, page)) return SELFREG_E_CLASS;
    return S_OK;
}

// Takes the same order as Register, type library first, and stops at the first failure, so the
// classes are left alone when the library cannot be removed. The module path is not needed.
HRESULT CTarvelKActiveXAApp::Unregister() const {
    platform::Registry reg;
    if (!platform::UnregisterTypeLib(reg, values_.typeLibId, values_.typeLibVersion)) return SELFREG_E_TYPELIB;
    if (!platform::UnregisterClass(reg, values_.controlClsid, values_.controlProgId) ||
        !platform::UnregisterClass(reg, values_.propPageClsid, values_.propPageProgId))
        return SELFREG_E_CLASS;
    return S_OK;
}

// Clears the output before the ids are checked, so an unknown class or a null id leaves the caller
// with a null pointer.
HRESULT CTarvelKActiveXAApp::GetClassObject(const CLSID* clsid, const IID* iid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!clsid || !iid) return E_INVALIDARG;
    if (*clsid == values_.controlClsid) return controlFactory_.QueryInterface(*iid, out);
    if (*clsid == values_.propPageClsid) return propPageFactory_.QueryInterface(*iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CTarvelKActiveXAApp::CanUnloadNow() const noexcept {
    // Any count above zero answers S_FALSE, so a LockServer(TRUE) keeps the module loaded until
    // its matching unlock.
    return platform::ModuleLock::Count() == 0 ? S_OK : S_FALSE;
}
