// The Tarvel-P control module as the host meets it: its registration by
// ProgID, its version block, its member table against the Tarvel-W one and
// the control its class factory creates.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "control/net/firmware_update.h"
#include "control/core/model_values.h"
#include "models/tarvel_p/tarvel_p_values.h"
#include "models/tarvel_p/tvp_dispatch_table.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_w/tvw_dispatch_table.h"
#include "platform/automation.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/server.h"
#include "tests/support/registration_check.h"
#include "tests/support/test_env.h"

namespace {

// Checks the module file through the registry and its version block, and the member tables
// directly in the test process. The registration test is one life cycle in a fixed order: not
// registered, registered, control created and called through IDispatch, control released,
// unregistered. The version test reads the file without registering it, and the table test
// compares the two models' member lists without touching the file. TarvelPValues supplies the
// expected ids and texts, so the module file and that row have to agree.
const std::string kModule = TARVEL_BIN_DIR "/TarvelPActiveX.so";
// The class id the host's model table creates the control by.
constexpr CLSID kControl = MakeGuid("{2D5E0D34-7BA0-4E02-B404-DEB3158063C8}");
constexpr const char* kProgId = "TarvelPActiveX.TarvelPActiveXCtrl.1";
constexpr const char* kPageProgId = "TarvelPActiveX.TarvelPActiveXPropPage.1";

// Used by the test that writes to the registry; the version and table tests only read and are
// plain TESTs.
class TvpModuleTest : public tvtest::IsolatedTest {};

TEST_F(TvpModuleTest, RegistersByProgIdAndCreatesTheControl) {
    const ModelValues& p = TarvelPValues();
    ASSERT_EQ(p.controlClsid, kControl);
    platform::Registry reg;
    // The ProgID has to be unknown at the start, or an entry left from before would let the
    // lookups after registration succeed on their own.
    ASSERT_FALSE(platform::ClsidFromProgId(reg, kProgId));

    ASSERT_EQ(platform::RegisterModuleFile(kModule), S_OK);
    tvtest::ExpectModuleRegistered(kModule,
                                   {{kControl, kProgId, "TarvelPActiveX Control"},
                                    {p.propPageClsid, kPageProgId, "TarvelPActiveX Property Page"}},
                                   p.typeLibId, "TarvelPActiveXLib", "TarvelPActiveX.hlp");

    platform::ComPtr<IDispatch> control;
    // The class id comes from the ProgID lookup rather than from kControl, so creation depends on
    // what registration wrote.
    ASSERT_EQ(platform::CreateInstance(*platform::ClsidFromProgId(reg, kProgId), IID_IDispatch, control.put_void()),
              S_OK);
    // The control must also answer to the model's own dispatch interface id, not just to the
    // general IID_IDispatch.
    EXPECT_TRUE(control.As<IDispatch>(p.dispatchIid));
    struct Named {
        const char* name;
        DISPID id;
    };
    const Named named[] = {
        {"FindTVP", 1},           {"InitTVP", 30},   {"GetPackIndex", 127},      {"DownloadCRCTable", 128},
        {"DownloadFile", 129},    {"SetSector", 131}, {"AboutBox", DISPID_ABOUTBOX}, {"CloseDeviceHandle", 132},
        {"GetLibVer", 133},       {"ReleaseBufferFile", 134},
    };
    for (const Named& n : named) {
        // Zero is none of the expected ids, so a lookup that leaves the variable untouched cannot
        // pass for a match.
        DISPID id = 0;
        EXPECT_EQ(control->GetIDsOfNames(n.name, &id), S_OK) << n.name;
        EXPECT_EQ(id, n.id) << n.name;
    }
    // What only the Tarvel-W interface has.
    for (const char* other : {"FindTVW", "GetSMDHeader", "GetSMDModel", "GetSMDDevice", "GetSMDChecksum",
                              "GetSMDCRCSum", "DownloadBigNANDCRCTable", "AdapterCheck", "FileMerge"}) {
        DISPID id = 0;
        EXPECT_EQ(control->GetIDsOfNames(other, &id), DISP_E_UNKNOWNNAME) << other;
    }
    // A unit member runs without units: none open.
    Variant result;
    EXPECT_EQ(control->Invoke(dispid_p::GetUSBDeviceCount, nullptr, 0, &result), S_OK);
    EXPECT_EQ(result.lVal(), 0);
    // Drops the test's reference while the module is still registered, so the control does not
    // outlive the registration.
    control.reset();

    ASSERT_EQ(platform::UnregisterModuleFile(kModule), S_OK);
    for (const char* progId : {kProgId, kPageProgId}) EXPECT_FALSE(platform::ClsidFromProgId(reg, progId)) << progId;
    EXPECT_FALSE(reg.KeyExists("Software\\Classes\\TypeLib\\" + p.typeLibId.ToString() + "\\1.0"));
}

// The version block the host reads from the file holds the row's texts.
TEST(TvpModuleVersion, BlockHoldsTheRowsTexts) {
    const ModelValues& p = TarvelPValues();
    const struct {
        const char* name;
        const char* value;
    } texts[] = {
        {"FileVersion", p.fileVersion},
        {"FileDescription", p.fileDescription},
        {"InternalName", p.internalName},
        {"OriginalFilename", p.originalFilename},
    };
    for (const auto& t : texts) {
        // Stops at a null text, because building a std::string from a null pointer is undefined.
        ASSERT_NE(t.value, nullptr) << t.name;
        EXPECT_EQ(tvfw::ReadVersionValue(kModule, t.name), std::optional<std::string>(t.value)) << t.name;
    }
}

// DISPIDs 1 to 131 by position, the about box at its fixed DISPID, then 132
// to 134. 1 to 127 are the Tarvel-W members with TVP for TVW, with the same
// parameters and results; DownloadCRCTable and DownloadFile swap places.
TEST(TvpMemberTable, DispidsAgainstTheTarvelWTable) {
    const auto members = TarvelPMembers();
    // 131 members, the about box and three more make 135; the loops below index up to 134, so a
    // shorter table must end the test here.
    ASSERT_EQ(members.size(), 135u);
    for (size_t i = 0; i < 131; ++i) EXPECT_EQ(members[i].id, static_cast<DISPID>(i + 1)) << members[i].name;
    EXPECT_STREQ(members[131].name, "AboutBox");
    EXPECT_EQ(members[131].id, DISPID_ABOUTBOX);
    // The about box takes position 131 without using up an id, so from here position and id are
    // equal: position 130 holds id 131, position 132 holds id 132.
    for (size_t i = 132; i < 135; ++i) EXPECT_EQ(members[i].id, static_cast<DISPID>(i)) << members[i].name;

    const platform::MemberTable p(members);
    const platform::MemberTable w(TarvelWMembers());
    // Stops at 127 because from 128 on the same id names different members in the two tables.
    for (DISPID id = 1; id <= 127; ++id) {
        const platform::MemberInfo* pm = p.Find(id);
        const platform::MemberInfo* wm = w.Find(id);
        ASSERT_NE(pm, nullptr) << id;
        ASSERT_NE(wm, nullptr) << id;
        std::string name = wm->name;
        // Only the first TVW in a name is replaced, so FindTVW becomes FindTVP; names without it
        // must be identical in both tables.
        if (const size_t at = name.find("TVW"); at != std::string::npos) name.replace(at, 3, "TVP");
        EXPECT_EQ(pm->name, name) << id;
        EXPECT_EQ(pm->result, wm->result) << name;
        // Equal counts are required before the loop, which uses one index for both parameter
        // arrays.
        ASSERT_EQ(pm->paramCount, wm->paramCount) << name;
        for (int k = 0; k < pm->paramCount; ++k) {
            EXPECT_EQ(pm->params[k].type, wm->params[k].type) << name << " " << k;
            EXPECT_STREQ(pm->params[k].name, wm->params[k].name) << name << " " << k;
        }
    }
    EXPECT_EQ(p.FindByName("DownloadCRCTable")->id, 128);
    EXPECT_EQ(p.FindByName("DownloadFile")->id, 129);
    EXPECT_EQ(w.FindByName("DownloadCRCTable")->id, 129);
    EXPECT_EQ(w.FindByName("DownloadFile")->id, 128);
    // Compares function addresses: the model's row must hand out the very table checked above, not
    // another with similar content.
    EXPECT_EQ(TarvelPValues().members, &TarvelPMembers);
}

}  // namespace
