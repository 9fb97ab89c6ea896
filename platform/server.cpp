/*
 * Writes class and type library registrations to the registry store and reads them back to load
 * the modules behind them. Creating an object goes from ProgID to CLSID, to module path, to
 * library handle, to class factory, to instance, and stops at the first step that fails. Loaded
 * handles are shared through one process-wide map under a mutex. The register and lookup functions
 * work on the store they are given, while the two creation functions open the default one.
 */
#include "platform/server.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace platform {

namespace {

constexpr HRESULT kModuleNotFound = MakeHResult(0x8007007E);

const std::string kClasses = "Software\\Classes\\";

std::string ClassKey(const CLSID& clsid) { return kClasses + "CLSID\\" + clsid.ToString(); }
std::string ProgIdKey(const std::string& progId) { return kClasses + progId; }
std::string TypeLibKey(const GUID& libId) { return kClasses + "TypeLib\\" + libId.ToString(); }

// Looks at the first character only, so "/opt/a/../b.so" passes; Load resolves such spellings
// later.
bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// A ProgID or version is one key name.
bool IsKeyName(const std::string& s) { return !s.empty() && s.find('\\') == std::string::npos; }

std::mutex g_modulesMutex;
// Touch the map only with g_modulesMutex held. Being a local static, it is built on first use,
// whatever the order of static initialisation.
std::map<std::string, void*>& Modules() {
    static std::map<std::string, void*> m;  // canonical path -> handle, never closed
    return m;
}

// Loads by absolute path only; the handle stays for the life of the process.
HRESULT Load(const std::string& path, void** handle, std::string* error) {
    *handle = nullptr;
    auto fail = [&](HRESULT hr, std::string why) {
        if (error) *error = std::move(why);
        return hr;
    };
    if (!IsAbsolute(path)) return fail(E_INVALIDARG, "module path is not absolute: \"" + path + "\"");
    char buf[PATH_MAX];
    // Resolving links and dots gives one file one map entry, however its path is spelled.
    if (!::realpath(path.c_str(), buf))
        return fail(kModuleNotFound, "module not found: " + path + " (" + std::strerror(errno) + ")");
    std::string canonical = buf;
    // The lock spans lookup, dlopen and insert, so two threads cannot both load and insert one
    // module. Code that runs while a module loads must not call Load, as this mutex is not
    // recursive.
    std::lock_guard<std::mutex> l(g_modulesMutex);
    auto& modules = Modules();
    if (auto it = modules.find(canonical); it != modules.end()) {
        *handle = it->second;
        return S_OK;
    }
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps the modules' equally named exports apart.
    void* h = ::dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = ::dlerror();
        return fail(kModuleNotFound, "cannot load module " + canonical + ": " + (why ? why : "unknown error"));
    }
    modules.emplace(canonical, h);
    *handle = h;
    return S_OK;
}

HRESULT CallExport(const std::string& path, const char* name) {
    void* h = nullptr;
    HRESULT hr = Load(path, &h, nullptr);
    if (FAILED(hr)) return hr;
    auto fn = reinterpret_cast<HRESULT (*)()>(ModuleSymbol(h, name));
    if (!fn) return E_FAIL;
    return fn();
}

}  // namespace

// Both checks come before the first write, so a refused registration changes nothing. After that
// the first failed write stops the rest, and what was already written stays.
bool RegisterClass(Registry& reg, const ClassRegistration& c) {
    if (!IsAbsolute(c.modulePath)) return false;
    if (!c.progId.empty() && !IsKeyName(c.progId)) return false;
    const std::string key = ClassKey(c.clsid);
    const std::string clsid = c.clsid.ToString();
    bool ok = reg.SetString(key, "", c.typeName);
    if (!c.progId.empty()) ok = ok && reg.SetString(key, "ProgID", c.progId);
    ok = ok && reg.SetString(key, "ThreadingModel", c.threadingModel);
    ok = ok && reg.SetDword(key, "MiscStatus", c.miscStatus);
    if (c.typeLib != GUID{}) {
        ok = ok && reg.SetString(key, "TypeLib", c.typeLib.ToString());
        ok = ok && reg.SetString(key, "Version", c.typeLibVersion);
    }
    if (c.control) {
        ok = ok && reg.SetDword(key, "Control", 1);
        // With module "/opt/m.so" and bitmap 1 the value is "/opt/m.so, 1".
        ok = ok && reg.SetString(key, "ToolboxBitmap32", c.modulePath + ", " + std::to_string(c.toolboxBitmap));
    } else {
        ok = ok && reg.SetDword(key, "PropertyPage", 1);
    }
    ok = ok && reg.SetString(key + "\\InprocServer32", "", c.modulePath);
    if (!c.progId.empty()) {
        ok = ok && reg.SetString(ProgIdKey(c.progId), "", c.typeName);
        ok = ok && reg.SetString(ProgIdKey(c.progId) + "\\CLSID", "", clsid);
    }
    return ok;
}

bool UnregisterClass(Registry& reg, const CLSID& clsid, const std::string& progId) {
    // The lookup must come before the class key is deleted, since the ProgID value is stored in
    // it.
    std::string prog = progId.empty() ? ProgIdFromClsid(reg, clsid).value_or("") : progId;
    // A class that is not registered fails; what is left of it goes all the same.
    bool ok = reg.KeyExists(ClassKey(clsid));
    // DeleteKey stands left of && so that it runs even when the class was not registered.
    ok = reg.DeleteKey(ClassKey(clsid)) && ok;
    // Leave a ProgID that another class has taken over.
    if (IsKeyName(prog)) {
        // A ProgID without a readable CLSID has no owner and is removed too.
        auto owner = ClsidFromProgId(reg, prog);
        if (!owner || *owner == clsid) ok = reg.DeleteKey(ProgIdKey(prog)) && ok;
    }
    return ok;
}

bool RegisterTypeLib(Registry& reg, const TypeLibRegistration& t) {
    if (!IsAbsolute(t.modulePath) || !IsKeyName(t.version)) return false;
    const std::string key = TypeLibKey(t.libId) + "\\" + t.version;
    return reg.SetString(key, "", t.name) && reg.SetString(key, "HelpFile", t.helpFile) &&
           reg.SetString(key, "Path", t.modulePath);
}

bool UnregisterTypeLib(Registry& reg, const GUID& libId, const std::string& version) {
    if (!IsKeyName(version)) return false;
    const std::string lib = TypeLibKey(libId);
    // A version that is not registered fails.
    if (!reg.KeyExists(lib + "\\" + version) || !reg.DeleteKey(lib + "\\" + version)) return false;
    // The library key goes with its last version: with 1.0 and 2.0 registered, removing 1.0 leaves
    // it in place.
    if (reg.SubKeys(lib).empty()) return reg.DeleteKey(lib);
    return true;
}

std::optional<CLSID> ClsidFromProgId(const Registry& reg, const std::string& progId) {
    if (!IsKeyName(progId)) return std::nullopt;
    auto text = reg.GetString(ProgIdKey(progId) + "\\CLSID", "");
    if (!text) return std::nullopt;
    return GUID::Parse(*text);
}

std::optional<std::string> ProgIdFromClsid(const Registry& reg, const CLSID& clsid) {
    return reg.GetString(ClassKey(clsid), "ProgID");
}

std::optional<std::string> ModulePathOfClass(const Registry& reg, const CLSID& clsid) {
    return reg.GetString(ClassKey(clsid) + "\\InprocServer32", "");
}

void* LoadModule(const std::string& absolutePath, std::string* error) {
    void* h = nullptr;
    Load(absolutePath, &h, error);
    return h;
}

// A null handle is refused because dlsym takes it as RTLD_DEFAULT and would search the whole
// process.
void* ModuleSymbol(void* module, const char* name) {
    if (!module || !name) return nullptr;
    return ::dlsym(module, name);
}

HRESULT RegisterModuleFile(const std::string& absolutePath) { return CallExport(absolutePath, "DllRegisterServer"); }

HRESULT UnregisterModuleFile(const std::string& absolutePath) {
    return CallExport(absolutePath, "DllUnregisterServer");
}

HRESULT CreateInstance(const CLSID& clsid, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    Registry reg;
    auto path = ModulePathOfClass(reg, clsid);
    if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
    void* h = nullptr;
    HRESULT hr = Load(*path, &h, nullptr);
    // Load's own code is replaced: a relative path in the store gives E_INVALIDARG there but
    // kModuleNotFound here.
    if (FAILED(hr)) return kModuleNotFound;
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(ModuleSymbol(h, "DllGetClassObject"));
    if (!getClassObject) return E_FAIL;
    IClassFactory* factory = nullptr;
    hr = getClassObject(&clsid, &IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    if (!factory) return E_UNEXPECTED;
    hr = factory->CreateInstance(nullptr, iid, out);
    // The factory reference is given back whether or not creation succeeded; it is needed for this
    // one call only.
    factory->Release();
    return hr;
}

HRESULT CreateInstanceByProgId(const std::string& progId, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto clsid = ClsidFromProgId(Registry(), progId);
    if (!clsid) return REGDB_E_CLASSNOTREG;
    return CreateInstance(*clsid, iid, out);
}

}  // namespace platform
