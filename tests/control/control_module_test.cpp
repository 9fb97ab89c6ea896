/*
 * Drives the control's shared module through its entry points and checks registration, class
 * factories, registry values and the codes given on failure. The fixture loads the module and
 * looks up two entry points before a test starts. Tests that create an object by ProgID register
 * the module first, since that lookup goes through the registry. The unload query then tells what
 * is alive: S_FALSE while an object or a server lock exists, S_OK after the last is gone. Two
 * failure tests build the app or the factory class themselves, to pass in a bad ProgID or a
 * creator that throws.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>

#include "control/net/control_ctrl.h"
#include "control/core/control_module.h"
#include "control/core/model_values.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/automation.h"
#include "platform/desktop.h"
#include "platform/devnotify.h"
#include "platform/registry.h"
#include "platform/server.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

const std::string kModule = TARVEL_BIN_DIR "/TarvelKActiveXA.so";
constexpr CLSID kControl = MakeGuid("{8A96417F-C83E-445D-B9D2-AC0FBAC2166C}");
constexpr CLSID kPropPage = MakeGuid("{FE650D39-90C6-4ACD-8B0B-2AF043D29C67}");
constexpr const char* kControlProgId = "TarvelKActiveXA.TarvelKActiveXACtrl.1";
constexpr const char* kPropPageProgId = "TarvelKActiveXA.TarvelKActiveXAPropPage.1";
// The GUID of kControl again, as text inside a key path; the two have to be changed together. The
// property page's key is built from kPropPage instead.
const std::string kControlKey = "Software\\Classes\\CLSID\\{8A96417F-C83E-445D-B9D2-AC0FBAC2166C}";
const std::string kTypeLibKey = "Software\\Classes\\TypeLib\\{2BFA542F-10F1-4636-B5D1-5B1964C21592}\\1.0";

class ControlModuleTest : public tvtest::IsolatedTest {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can call both function
    // pointers without checking them again.
    void SetUp() override {
        module = platform::LoadModule(kModule);
        ASSERT_NE(module, nullptr) << kModule;
        getClassObject = reinterpret_cast<DllGetClassObjectFn>(platform::ModuleSymbol(module, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(platform::ModuleSymbol(module, "DllCanUnloadNow"));
        ASSERT_TRUE(getClassObject && canUnloadNow);
    }
    // The hook set by the creation test captures a local counter by reference. Clearing it here
    // drops it also when an ASSERT left that test early, so a later dialog cannot write to a dead
    // variable.
    void TearDown() override { platform::SetModalHook({}); }

    void* module = nullptr;
    DllGetClassObjectFn getClassObject = nullptr;
    DllCanUnloadNowFn canUnloadNow = nullptr;
};

TEST_F(ControlModuleTest, RegistrationRoundTrip) {
    ASSERT_EQ(platform::RegisterModuleFile(kModule), S_OK);
    platform::Registry reg;
    struct Class {
        CLSID clsid;
        const char* progId;
        const char* typeName;
    };
    const Class classes[] = {{kControl, kControlProgId, "TarvelKActiveXA Control"},
                             {kPropPage, kPropPageProgId, "TarvelKActiveXA Property Page"}};
    for (const Class& c : classes) {
        SCOPED_TRACE(c.progId);
        EXPECT_EQ(platform::ClsidFromProgId(reg, c.progId), c.clsid);
        EXPECT_EQ(platform::ProgIdFromClsid(reg, c.clsid), std::string(c.progId));
        EXPECT_EQ(reg.GetString("Software\\Classes\\CLSID\\" + c.clsid.ToString(), ""), std::string(c.typeName));
        // The result is empty when the class has no module path, so it is tested before it is
        // dereferenced. The path may be spelled differently from kModule, hence the comparison by
        // file identity and not by text.
        auto path = platform::ModulePathOfClass(reg, c.clsid);
        ASSERT_TRUE(path);
        EXPECT_TRUE(fs::path(*path).is_absolute()) << *path;
        EXPECT_TRUE(fs::equivalent(*path, kModule)) << *path;
    }
    EXPECT_EQ(reg.GetDword(kControlKey, "MiscStatus"), 0x20191u);
    EXPECT_EQ(reg.GetString(kTypeLibKey, ""), std::string("TarvelKActiveXALib"));
    EXPECT_EQ(reg.GetString(kTypeLibKey, "HelpFile"), std::string("TarvelKActiveXA.hlp"));

    ASSERT_EQ(platform::UnregisterModuleFile(kModule), S_OK);
    for (const Class& c : classes) {
        SCOPED_TRACE(c.progId);
        EXPECT_FALSE(platform::ClsidFromProgId(reg, c.progId));
        EXPECT_FALSE(reg.KeyExists("Software\\Classes\\CLSID\\" + c.clsid.ToString()));
    }
    EXPECT_FALSE(reg.KeyExists(kTypeLibKey));
}

TEST_F(ControlModuleTest, CreateThroughFactoryWithAndWithoutWindow) {
    ASSERT_EQ(platform::RegisterModuleFile(kModule), S_OK);
    ASSERT_EQ(canUnloadNow(), S_OK);
    for (bool withWindow : {false, true}) {
        SCOPED_TRACE(withWindow ? "with window" : "without window");
        platform::ComPtr<IDispatch> control;
        ASSERT_EQ(platform::CreateInstanceByProgId(kControlProgId, IID_IDispatch, control.put_void()), S_OK);
        EXPECT_EQ(canUnloadNow(), S_FALSE);

        auto window = control.As<IControlWindow>(IID_IControlWindow);
        ASSERT_TRUE(window);
        // COM identity: asking an object for IUnknown must give the same pointer through whichever
        // interface it is asked, which is how two interface pointers are known to belong to one
        // object.
        EXPECT_EQ(control.As<IUnknown>(IID_IUnknown).get(), window.As<IUnknown>(IID_IUnknown).get());
        EXPECT_FALSE(control.As<IClassFactory>(IID_IClassFactory));
        EXPECT_EQ(window->GetWidget(), nullptr);

        if (withWindow) {
            tvtest::RecordingHost host;
            QWidget frame;
            HWND hwnd = nullptr;
            // The control gets two parents: its HWND becomes a child of the host's window, its
            // widget a child of the Qt frame. The widget stays hidden after creation.
            ASSERT_EQ(window->CreateControlWindow(host.hwnd(), &frame, &hwnd), S_OK);
            EXPECT_TRUE(IsWindow(hwnd));
            EXPECT_EQ(GetParent(hwnd), host.hwnd());
            auto* widget = static_cast<QWidget*>(window->GetWidget());
            ASSERT_NE(widget, nullptr);
            EXPECT_EQ(widget->parentWidget(), &frame);
            EXPECT_TRUE(widget->isHidden());
            EXPECT_EQ(platform::DeviceNotificationCount(), 1);

            EXPECT_EQ(window->DestroyControlWindow(), S_OK);
            EXPECT_FALSE(IsWindow(hwnd));
            EXPECT_EQ(window->GetWidget(), nullptr);
            // A widget merely queued with deleteLater would still be listed as a child here, so
            // the deletion has to be complete when DestroyControlWindow returns.
            EXPECT_TRUE(frame.findChildren<QWidget*>().isEmpty());
        }
        int asked = 0;
        // The comma expression counts the dialog and then answers it with IDOK, so the test does
        // not wait for a user. The hook is set again in the second pass because asked is a new
        // local there. One dialog is expected whether or not a window was made before.
        platform::SetModalHook([&](const std::string&) -> std::optional<int> { return ++asked, IDOK; });
        EXPECT_EQ(control->Invoke(DISPID_ABOUTBOX, nullptr, 0, nullptr), S_OK);
        EXPECT_EQ(asked, 1);

        // window and control hold separate references to the same object. Both must be dropped
        // before the module may report that it can unload.
        window.reset();
        control.reset();
        EXPECT_EQ(platform::DeviceNotificationCount(), 0);
        EXPECT_EQ(canUnloadNow(), S_OK);
    }
}

TEST_F(ControlModuleTest, ClassObjects) {
    struct Case {
        CLSID clsid;
        HRESULT hr;
    };
    for (const Case& c : {Case{kControl, S_OK}, Case{kPropPage, S_OK},
                          Case{MakeGuid("{00000000-0000-0000-0000-000000000001}"), CLASS_E_CLASSNOTAVAILABLE}}) {
        SCOPED_TRACE(c.clsid.ToString());
        // Starts as a non-null dummy, so the null check in the failing case proves that the call
        // wrote the pointer.
        IClassFactory* factory = reinterpret_cast<IClassFactory*>(1);
        EXPECT_EQ(getClassObject(&c.clsid, &IID_IClassFactory, reinterpret_cast<void**>(&factory)), c.hr);
        if (FAILED(c.hr)) {
            EXPECT_EQ(factory, nullptr);
            continue;
        }
        ASSERT_NE(factory, nullptr);
        // The server lock keeps the module loaded without any object.
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        EXPECT_EQ(canUnloadNow(), S_FALSE);
        EXPECT_EQ(factory->LockServer(FALSE), S_OK);
        // The factory is still held at this point, so a reference to it does not keep the module
        // loaded; the lock did.
        EXPECT_EQ(canUnloadNow(), S_OK);

        IUnknown* outer = reinterpret_cast<IUnknown*>(factory);
        void* out = nullptr;
        EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(canUnloadNow(), S_OK);
        factory->Release();
    }
}

TEST_F(ControlModuleTest, PropertyPageIsNoDispatch) {
    ASSERT_EQ(platform::RegisterModuleFile(kModule), S_OK);
    platform::ComPtr<IUnknown> page;
    ASSERT_EQ(platform::CreateInstanceByProgId(kPropPageProgId, IID_IUnknown, page.put_void()), S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    EXPECT_FALSE(page.As<IDispatch>(IID_IDispatch));
    page.reset();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ControlModuleTest, RegisteredAttributes) {
    ASSERT_EQ(platform::RegisterModuleFile(kModule), S_OK);
    platform::Registry reg;
    // The expected path is compared as text, so it has to be canonical: absolute, with links and
    // dots resolved.
    const std::string path = fs::canonical(kModule).string();
    const std::string pageKey = "Software\\Classes\\CLSID\\" + kPropPage.ToString();
    struct Value {
        std::string key;
        const char* name;
        platform::RegValue expected;
    };
    const Value values[] = {
        {kControlKey, "ThreadingModel", std::string("Apartment")},
        {kControlKey, "MiscStatus", DWORD{0x20191}},
        {kControlKey, "TypeLib", std::string("{2BFA542F-10F1-4636-B5D1-5B1964C21592}")},
        {kControlKey, "Version", std::string("1.0")},
        {kControlKey, "Control", DWORD{1}},
        {kControlKey, "ToolboxBitmap32", path + ", 1"},
        {kControlKey + "\\InprocServer32", "", path},
        {pageKey, "", std::string("TarvelKActiveXA Property Page")},
        {pageKey, "ThreadingModel", std::string("Apartment")},
        {pageKey, "PropertyPage", DWORD{1}},
        {pageKey + "\\InprocServer32", "", path},
        {kTypeLibKey, "Path", path},
    };
    for (const Value& v : values) {
        // An empty name addresses the key's default value, as with the class name and the
        // InprocServer32 path.
        SCOPED_TRACE(v.key + " " + v.name);
        EXPECT_EQ(reg.GetValue(v.key, v.name), v.expected);
    }
    // Not insertable; the page is no control.
    EXPECT_FALSE(reg.KeyExists(kControlKey + "\\Insertable"));
    EXPECT_FALSE(reg.GetValue(pageKey, "Control"));
}

TEST_F(ControlModuleTest, RegistrationFailureCodes) {
    auto registerFn = reinterpret_cast<DllRegisterServerFn>(platform::ModuleSymbol(module, "DllRegisterServer"));
    auto unregisterFn = reinterpret_cast<DllUnregisterServerFn>(platform::ModuleSymbol(module, "DllUnregisterServer"));
    ASSERT_TRUE(registerFn && unregisterFn);

    // Nothing registered: the type library is the first thing missing.
    EXPECT_EQ(unregisterFn(), SELFREG_E_TYPELIB);
    ASSERT_EQ(registerFn(), S_OK);
    ASSERT_EQ(unregisterFn(), S_OK);
    EXPECT_EQ(unregisterFn(), SELFREG_E_TYPELIB);

    // A store that cannot be written: the type library fails first, and
    // nothing reaches the store.
    tvtest::WriteFile(env.Path("blocker"), "a file where the store's folder should be");
    // The path runs through a regular file, so the store can be neither opened nor created there
    // whatever the permissions are, even for root.
    platform::Registry::SetPathOverride(env.Path("blocker/registry"));
    EXPECT_EQ(registerFn(), SELFREG_E_TYPELIB);
    EXPECT_EQ(unregisterFn(), SELFREG_E_TYPELIB);
    platform::Registry::SetPathOverride(env.registryPath());
    EXPECT_EQ(tvtest::ReadFile(env.Path("blocker")), "a file where the store's folder should be");

    // The type library registers, the control class does not: nothing is undone.
    ModelValues values = TarvelKValues();
    // The backslash separates keys in a registry path, so this is not usable as a ProgID. The type
    // library's data stays valid, which places the failure after the type library has been
    // written.
    values.controlProgId = "TarvelKActiveXA\\Bad.1";
    CTarvelKActiveXAApp app(values, &NewTarvelKControl);
    EXPECT_EQ(app.RegisterServer(), SELFREG_E_CLASS);
    platform::Registry reg;
    EXPECT_TRUE(reg.KeyExists(kTypeLibKey));
    EXPECT_FALSE(reg.KeyExists(kControlKey));
    // The type library unregisters; the class that never came fails.
    EXPECT_EQ(app.UnregisterServer(), SELFREG_E_CLASS);
    EXPECT_FALSE(reg.KeyExists(kTypeLibKey));
}

// No exception leaves the class factory: a creation that throws answers an
// error and leaves nothing behind.
TEST_F(ControlModuleTest, CreationThatThrowsAnswersAnError) {
    struct Case {
        const char* what;
        CControlClassFactory::Creator creator;
        HRESULT expected;
    };
    // The int is not derived from std::exception, so it takes a catch-all handler to stop it. A
    // creator that returns null without throwing is reported as out of memory, like bad_alloc.
    const Case cases[] = {
        {"out of memory", [](const ModelValues&) -> IUnknown* { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {"runtime error", [](const ModelValues&) -> IUnknown* { throw std::runtime_error("no buffer"); }, E_FAIL},
        {"not an exception class", [](const ModelValues&) -> IUnknown* { throw 42; }, E_FAIL},
        {"nothing made", [](const ModelValues&) -> IUnknown* { return nullptr; }, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CControlClassFactory factory(TarvelKValues(), c.creator);
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(factory.CreateInstance(nullptr, IID_IDispatch, &out), c.expected);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(canUnloadNow(), S_OK);
    }
}

}  // namespace
