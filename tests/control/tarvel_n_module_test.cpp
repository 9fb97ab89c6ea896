// The Tarvel-N control module as the host meets it: its registration, the
// control it creates and the version texts in its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/core/control_module.h"
#include "control/net/firmware_update.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "platform/automation.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/server.h"
#include "tests/support/registration_check.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Tests the built Tarvel-N module file from outside, through registration, creation by ProgID and
// its version resource, and holds each against the values in TarvelNValues. The registration test
// follows one full cycle whose order matters: register, inspect the registry, create a control and
// question it, let it go, unregister. The version test only reads the file and needs no
// registration.
const std::string kModule = TARVEL_BIN_DIR "/TarvelNActiveX.so";
constexpr CLSID kControl = MakeGuid("{FCD57A9E-7BE0-4710-9652-B41E061B7DFB}");

class TarvelNModuleTest : public tvtest::IsolatedTest {};

TEST_F(TarvelNModuleTest, RegistersTheModelsClassesAndTypeLibrary) {
    const ModelValues& n = TarvelNValues();
    // The CLSID is written out above, so a change of the model's value fails here before anything
    // is registered.
    ASSERT_EQ(n.controlClsid, kControl);
    ASSERT_EQ(platform::RegisterModuleFile(kModule), S_OK);
    platform::Registry reg;
    const std::string typeLibKey = "Software\\Classes\\TypeLib\\" + n.typeLibId.ToString() + "\\1.0";
    tvtest::ExpectModuleRegistered(
        kModule,
        {{kControl, "TarvelNActiveX.TarvelNActiveXCtrl.1", "TarvelNActiveX Control"},
         {n.propPageClsid, "TarvelNActiveX.TarvelNActiveXPropPage.1", "TarvelNActiveX Property Page"}},
        n.typeLibId, "TarvelNActiveXLib", "TarvelNActiveX.hlp");
    // Its own identities, none of the Tarvel-K control's.
    const ModelValues& k = TarvelKValues();
    // COM finds classes, interfaces and type libraries by these ids, so with a shared one the two
    // controls could not be registered side by side.
    for (auto [own, other] : {std::pair{n.typeLibId, k.typeLibId}, {n.dispatchIid, k.dispatchIid},
                              {n.eventsIid, k.eventsIid}, {n.propPageClsid, k.propPageClsid},
                              {n.controlClsid, k.controlClsid}})
        EXPECT_FALSE(own == other) << own.ToString();

    // The class it creates answers with the model's interface.
    platform::ComPtr<IDispatch> control;
    // Creation by ProgID goes through the registry, so it works only between registering and
    // unregistering.
    ASSERT_EQ(platform::CreateInstanceByProgId("TarvelNActiveX.TarvelNActiveXCtrl.1", IID_IDispatch,
                                               control.put_void()),
              S_OK);
    EXPECT_TRUE(control.As<IDispatch>(n.dispatchIid));
    DISPID id = 0;
    EXPECT_EQ(control->GetIDsOfNames("FindTVN", &id), S_OK);
    EXPECT_EQ(id, 108);
    EXPECT_EQ(control->GetIDsOfNames("SaveSerialNO", &id), DISP_E_UNKNOWNNAME);
    // Drops this test's reference while the module is still registered.
    control.reset();

    ASSERT_EQ(platform::UnregisterModuleFile(kModule), S_OK);
    EXPECT_FALSE(platform::ClsidFromProgId(reg, "TarvelNActiveX.TarvelNActiveXCtrl.1"));
    // The class and its type library are registered under separate keys, so the removal of each is
    // checked.
    EXPECT_FALSE(reg.KeyExists(typeLibKey));
}

TEST_F(TarvelNModuleTest, VersionTextsInTheFile) {
    const ModelValues& n = TarvelNValues();
    struct Case {
        const char* name;
        const char* expected;
        const char* value;
    };
    const Case cases[] = {
        {"FileVersion", "1, 6, 8, 0", n.fileVersion},
        {"FileDescription", "Tarvel-N ActiveX Control Module", n.fileDescription},
        {"InternalName", "Tarvel-N ActiveX", n.internalName},
        {"OriginalFilename", "TarvelNActiveX.OCX", n.originalFilename},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each text is compared twice with the same literal, once as read from the file and once
        // as the model's constant, so the two cannot drift apart. A value absent from the file
        // gives an empty optional, which never equals the expected text.
        EXPECT_EQ(tvfw::ReadVersionValue(kModule, c.name), std::optional<std::string>(c.expected));
        EXPECT_STREQ(c.value, c.expected);
    }
}

}  // namespace
