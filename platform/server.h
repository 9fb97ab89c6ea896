// In-process servers: control modules as shared libraries exporting
// DllRegisterServer, DllUnregisterServer, DllGetClassObject and DllCanUnloadNow,
// their registration in the registry store, and creation of a registered class.
#pragma once

#include <string>

#include "platform/automation.h"
#include "platform/registry.h"

extern "C" {
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
using DllGetClassObjectFn = HRESULT (*)(const CLSID* clsid, const IID* iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
}

namespace platform {

// Registry layout (under "Software\\Classes"):
//   CLSID\{clsid}                  "" = type name; "ProgID" = progid;
//                                  "ThreadingModel", "MiscStatus" (DWORD),
//                                  "TypeLib" = {libid}, "Version", "Control" flag,
//                                  "PropertyPage" flag
//   CLSID\{clsid}\InprocServer32   "" = absolute module path
//   <ProgID>\CLSID                 "" = {clsid}
//   TypeLib\{libid}\<ver>          "" = library name, "HelpFile", "Path" = module path
struct ClassRegistration {
    CLSID clsid;
    std::string progId;
    std::string typeName;
    std::string modulePath;  // absolute
    GUID typeLib{};
    std::string typeLibVersion = "1.0";
    std::string threadingModel = "Apartment";
    DWORD miscStatus = 0;
    bool control = true;        // false for a property page
    int toolboxBitmap = 1;
};

struct TypeLibRegistration {
    GUID libId;
    std::string version = "1.0";
    std::string name;
    std::string helpFile;
    std::string modulePath;
};

// Unregistering a class or type library version that is not registered fails.
bool RegisterClass(Registry& reg, const ClassRegistration& c);
bool UnregisterClass(Registry& reg, const CLSID& clsid, const std::string& progId);
bool RegisterTypeLib(Registry& reg, const TypeLibRegistration& t);
bool UnregisterTypeLib(Registry& reg, const GUID& libId, const std::string& version);

std::optional<CLSID> ClsidFromProgId(const Registry& reg, const std::string& progId);
std::optional<std::string> ProgIdFromClsid(const Registry& reg, const CLSID& clsid);
std::optional<std::string> ModulePathOfClass(const Registry& reg, const CLSID& clsid);

// Loads a module by absolute path (a relative path is refused) and keeps it
// loaded for the life of the process. Null on failure; `error` says why.
void* LoadModule(const std::string& absolutePath, std::string* error = nullptr);
void* ModuleSymbol(void* module, const char* name);

// Loads the module file and calls its DllRegisterServer / DllUnregisterServer.
HRESULT RegisterModuleFile(const std::string& absolutePath);
HRESULT UnregisterModuleFile(const std::string& absolutePath);

// Creates an instance of a registered class: reads its module path from the
// store, loads it by absolute path, asks DllGetClassObject for the factory and
// the factory for the interface.
HRESULT CreateInstance(const CLSID& clsid, const IID& iid, void** out);
HRESULT CreateInstanceByProgId(const std::string& progId, const IID& iid, void** out);

}  // namespace platform
