/*
 * Tests how COM-style classes and type libraries are registered, found, loaded and created.
 * Registration writes keys under Software\Classes; creation follows them from ProgID to CLSID to
 * module path, loads that module and asks it for an object. The tests check both the returned
 * codes and the keys, and some write keys directly to set up states that the registration calls
 * refuse. They rely on the fixture for a store that holds no earlier registrations.
 */
#include "platform/server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

constexpr CLSID kAdder = MakeGuid("{5D0C8B7E-2A41-4F6B-9E13-7C2D4A9B0F51}");
constexpr const char* kAdderProgId = "TvTest.Adder.1";
// The HRESULT form of Win32 error 126 (0x7E), module not found. The tests below expect it also for
// a file that exists but is not a loadable library.
constexpr HRESULT kModuleNotFound = MakeHResult(0x8007007E);
const std::string kModule = TARVEL_BIN_DIR "/test_server_module.so";

class ServerTest : public tvtest::IsolatedTest {};

TEST_F(ServerTest, ModuleRegistersAndUnregistersItself) {
    ASSERT_EQ(RegisterModuleFile(kModule), S_OK);
    Registry reg;
    const std::string classKey = "Software\\Classes\\CLSID\\{5D0C8B7E-2A41-4F6B-9E13-7C2D4A9B0F51}";
    // The lookup ignores case, while the reverse lookup on the next line returns the ProgID as it
    // was registered.
    EXPECT_EQ(ClsidFromProgId(reg, "tvtest.adder.1"), kAdder);
    EXPECT_EQ(ProgIdFromClsid(reg, kAdder), kAdderProgId);
    // Registration stores the resolved path, so the expected value is made canonical too, whatever
    // form the build folder has.
    EXPECT_EQ(ModulePathOfClass(reg, kAdder), fs::canonical(kModule).string());
    EXPECT_EQ(reg.GetString(classKey + "\\InprocServer32", ""), fs::canonical(kModule).string());
    EXPECT_EQ(reg.GetString(classKey, ""), "Test Adder");
    EXPECT_EQ(reg.GetString(classKey, "ThreadingModel"), "Apartment");
    EXPECT_EQ(reg.GetDword(classKey, "MiscStatus"), 0x20191u);

    ASSERT_EQ(UnregisterModuleFile(kModule), S_OK);
    EXPECT_FALSE(reg.KeyExists(classKey));
    // The ProgID has a key of its own outside the class key, so unregistering has to remove both.
    EXPECT_FALSE(reg.KeyExists(std::string("Software\\Classes\\") + kAdderProgId));
    EXPECT_FALSE(ClsidFromProgId(reg, kAdderProgId));
}

TEST_F(ServerTest, CreatesRegisteredClassByProgIdAndByClsid) {
    ASSERT_EQ(RegisterModuleFile(kModule), S_OK);
    for (bool byProgId : {true, false}) {
        ComPtr<IDispatch> obj;
        HRESULT hr = byProgId ? CreateInstanceByProgId(kAdderProgId, IID_IDispatch, obj.put_void())
                              : CreateInstance(kAdder, IID_IDispatch, obj.put_void());
        ASSERT_EQ(hr, S_OK) << byProgId;
        ASSERT_TRUE(obj);
        DISPID id = 0;
        ASSERT_EQ(obj->GetIDsOfNames("add", &id), S_OK);
        // Two integer widths are mixed on purpose: a 4-byte 40 and a 2-byte 2 must add up to a
        // 4-byte 42.
        Variant args[2] = {Variant::I4(40), Variant::I2(2)};
        Variant result;
        ASSERT_EQ(obj->Invoke(id, args, 2, &result), S_OK);
        EXPECT_EQ(result.vt(), VT_I4);
        EXPECT_EQ(result.lVal(), 42);
    }
    // A pointer that is not null to begin with shows that a failed call clears it; the value 1 is
    // never dereferenced. The class exists here, but its object does not offer the interface asked
    // for.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateInstance(kAdder, IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ServerTest, RefusesRelativePathsAndReportsFailures) {
    // A bare name would be found beside the test program; it must not be.
    for (const std::string rel : {"test_server_module.so", "bin/test_server_module.so", "./test_server_module.so", ""}) {
        // Declared inside the loop, so a non-empty text must come from this call and not from an
        // earlier path.
        std::string error;
        EXPECT_EQ(LoadModule(rel, &error), nullptr) << rel;
        EXPECT_FALSE(error.empty()) << rel;
        EXPECT_TRUE(FAILED(RegisterModuleFile(rel))) << rel;
    }
    Registry reg;
    EXPECT_FALSE(RegisterClass(reg, ClassRegistration{kAdder, kAdderProgId, "Adder", "test_server_module.so"}));
    // The refused registration must not leave half of its keys behind.
    EXPECT_FALSE(reg.KeyExists("Software\\Classes\\CLSID"));
    EXPECT_EQ(RegisterModuleFile(env.Path("missing.so")), kModuleNotFound);

    tvtest::WriteFile(env.Path("text.so"), "not a shared object");
    const std::string platformLib = TARVEL_BIN_DIR "/libtarvel_platform.so";  // loads, but exports no factory
    struct Case {
        std::string module;  // empty: the class is not registered
        HRESULT expected;
    };
    const Case cases[] = {
        {"", REGDB_E_CLASSNOTREG},
        {env.Path("missing.so"), kModuleNotFound},
        {env.Path("text.so"), kModuleNotFound},
        {"test_server_module.so", kModuleNotFound},  // stored relative path
        {platformLib, E_FAIL},
    };
    for (const auto& c : cases) {
        // Drops the keys of the previous row, so an unregistered class cannot be found through
        // leftovers.
        reg.DeleteKey("Software\\Classes");
        if (!c.module.empty()) {
            // Written straight to the registry because RegisterClass refuses a relative path, as
            // shown above. Creation must therefore check the stored path itself.
            ASSERT_TRUE(reg.SetString("Software\\Classes\\CLSID\\" + kAdder.ToString() + "\\InprocServer32", "",
                                      c.module));
            // Links the ProgID to the same class, so both ways of creating it must end in the same
            // error.
            ASSERT_TRUE(reg.SetString(std::string("Software\\Classes\\") + kAdderProgId + "\\CLSID", "",
                                      kAdder.ToString()));
        }
        void* out = nullptr;
        EXPECT_EQ(CreateInstance(kAdder, IID_IDispatch, &out), c.expected) << c.module;
        EXPECT_EQ(CreateInstanceByProgId(kAdderProgId, IID_IDispatch, &out), c.expected) << c.module;
        EXPECT_EQ(out, nullptr);
    }
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateInstanceByProgId("No.Such.Class", IID_IDispatch, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    // The class is still registered with the last row's module, which gives E_FAIL. Getting
    // E_POINTER instead shows that the missing output pointer is what gets reported.
    EXPECT_EQ(CreateInstance(kAdder, IID_IDispatch, nullptr), E_POINTER);
}

TEST_F(ServerTest, TypeLibraryVersionsRegisterAndUnregister) {
    constexpr GUID lib = MakeGuid("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    const std::string libKey = "Software\\Classes\\TypeLib\\" + lib.ToString();
    Registry reg;
    const std::string module = fs::canonical(kModule).string();
    EXPECT_FALSE(RegisterTypeLib(reg, TypeLibRegistration{lib, "1.0", "Lib", "", "relative.so"}));
    ASSERT_TRUE(RegisterTypeLib(reg, TypeLibRegistration{lib, "1.0", "Lib", "lib.hlp", module}));
    // The versions are separate subkeys of one library key, so the second registration must not
    // replace the first.
    ASSERT_TRUE(RegisterTypeLib(reg, TypeLibRegistration{lib, "2.0", "Lib 2", "", module}));
    EXPECT_EQ(reg.GetString(libKey + "\\1.0", ""), "Lib");
    EXPECT_EQ(reg.GetString(libKey + "\\1.0", "HelpFile"), "lib.hlp");
    EXPECT_EQ(reg.GetString(libKey + "\\2.0", "Path"), module);

    ASSERT_TRUE(UnregisterTypeLib(reg, lib, "1.0"));
    EXPECT_FALSE(reg.KeyExists(libKey + "\\1.0"));
    EXPECT_TRUE(reg.KeyExists(libKey + "\\2.0"));
    ASSERT_TRUE(UnregisterTypeLib(reg, lib, "2.0"));
    // Removing 1.0 left the library key for the sake of 2.0; with the last version gone, the
    // library key goes too.
    EXPECT_FALSE(reg.KeyExists(libKey));
}

TEST_F(ServerTest, UnregisteringWhatIsNotRegisteredFails) {
    constexpr GUID lib = MakeGuid("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    Registry reg;
    const std::string module = fs::canonical(kModule).string();
    EXPECT_FALSE(UnregisterTypeLib(reg, lib, "1.0"));
    EXPECT_FALSE(UnregisterClass(reg, kAdder, kAdderProgId));

    ASSERT_TRUE(RegisterTypeLib(reg, TypeLibRegistration{lib, "1.0", "Lib", "", module}));
    // The library is known but this version is not: the call must fail and leave 1.0 untouched.
    EXPECT_FALSE(UnregisterTypeLib(reg, lib, "2.0"));
    EXPECT_TRUE(reg.KeyExists("Software\\Classes\\TypeLib\\" + lib.ToString() + "\\1.0"));
    EXPECT_TRUE(UnregisterTypeLib(reg, lib, "1.0"));
    EXPECT_FALSE(UnregisterTypeLib(reg, lib, "1.0"));

    ASSERT_TRUE(RegisterClass(reg, ClassRegistration{kAdder, kAdderProgId, "Adder", module}));
    EXPECT_TRUE(UnregisterClass(reg, kAdder, kAdderProgId));
    // The first call removed the class, so repeating it reports failure rather than success.
    EXPECT_FALSE(UnregisterClass(reg, kAdder, kAdderProgId));

    // A ProgID left behind by a class that is gone still goes, but the call fails.
    ASSERT_TRUE(reg.SetString(std::string("Software\\Classes\\") + kAdderProgId + "\\CLSID", "", kAdder.ToString()));
    EXPECT_FALSE(UnregisterClass(reg, kAdder, kAdderProgId));
    // The leftover ProgID is gone even though the call above returned false, so a false result
    // does not mean that nothing was changed.
    EXPECT_FALSE(ClsidFromProgId(reg, kAdderProgId));
}

}  // namespace
