// The Tarvel-W control module as the host meets it: its registration, the
// control its class factory creates, and which members the control serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/core/model_values.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_w/tvw_dispatch_table.h"
#include "platform/automation.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/server.h"
#include "tests/support/registration_check.h"
#include "tests/tvw_control/tvw_fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string kModule = TARVEL_BIN_DIR "/TarvelWActiveX.so";
constexpr CLSID kControl = MakeGuid("{20479901-BDAD-4408-B2B4-A2F7CEA6F9AA}");
constexpr const char* kProgId = "TARVELWACTIVEX.TarvelWActiveXCtrl.1";

class TvwModuleTest : public tvtest::IsolatedTest {};

TEST_F(TvwModuleTest, RegistersItsClassesAndTypeLibraryAndCreatesTheControl) {
    const ModelValues& w = TarvelWValues();
    ASSERT_EQ(w.controlClsid, kControl);
    platform::Registry reg;
    const std::string typeLibKey = "Software\\Classes\\TypeLib\\" + w.typeLibId.ToString() + "\\1.0";
    ASSERT_FALSE(platform::ClsidFromProgId(reg, kProgId));

    ASSERT_EQ(platform::RegisterModuleFile(kModule), S_OK);
    tvtest::ExpectModuleRegistered(
        kModule,
        {{kControl, kProgId, "TarvelWActiveX Control"},
         {w.propPageClsid, "TARVELWACTIVEX.TarvelWActiveXPropPage.1", "TarvelWActiveX Property Page"}},
        w.typeLibId, "TARVELWACTIVEXLib", "TarvelWActiveX.hlp");

    // The class factory makes the control by its class id; it answers with
    // the model's interface and its own members.
    platform::ComPtr<IDispatch> control;
    ASSERT_EQ(platform::CreateInstance(kControl, IID_IDispatch, control.put_void()), S_OK);
    EXPECT_TRUE(control.As<IDispatch>(w.dispatchIid));
    DISPID id = 0;
    EXPECT_EQ(control->GetIDsOfNames("FindTVW", &id), S_OK);
    EXPECT_EQ(id, dispid_w::FindTVW);
    EXPECT_EQ(control->GetIDsOfNames("ReleaseBufferFile", &id), S_OK);
    EXPECT_EQ(id, 142);
    EXPECT_EQ(control->GetIDsOfNames("FindTVN", &id), DISP_E_UNKNOWNNAME);
    // A command member runs: without a library it answers FALSE.
    Variant result;
    EXPECT_EQ(control->Invoke(dispid_w::DownloadData, nullptr, 0, &result), S_OK);
    EXPECT_EQ(result.boolVal(), FALSE);
    control.reset();

    ASSERT_EQ(platform::UnregisterModuleFile(kModule), S_OK);
    for (auto [clsid, progId] : {std::pair{kControl, kProgId},
                                 {w.propPageClsid, "TARVELWACTIVEX.TarvelWActiveXPropPage.1"}}) {
        EXPECT_FALSE(platform::ClsidFromProgId(reg, progId)) << progId;
        EXPECT_FALSE(reg.KeyExists("Software\\Classes\\CLSID\\" + clsid.ToString())) << progId;
    }
    EXPECT_FALSE(reg.KeyExists(typeLibKey));
}

class TvwBoundMembersTest : public tvwtest::TvwControlTest {};

// Every member of the interface is served: none answers member-not-found,
// each under its own DISPID.
TEST_F(TvwBoundMembersTest, EveryMemberIsBound) {
    for (const platform::MemberInfo& m : TarvelWMembers()) {
        SCOPED_TRACE(m.name);
        EXPECT_TRUE(ctrl->IsBound(m.name));
        DISPID id = 0;
        EXPECT_EQ(ctrl->GetIDsOfNames(m.name, &id), S_OK);
        EXPECT_EQ(id, m.id);
    }
    EXPECT_TRUE(host.messages().empty());
}

}  // namespace
