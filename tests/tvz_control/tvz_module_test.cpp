// The Tarvel-Z control module as the host meets it: its registration, its
// member table and the control its class factory creates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/core/model_values.h"
#include "models/tarvel_z/tarvel_z_values.h"
#include "models/tarvel_z/tvz_dispatch_table.h"
#include "platform/automation.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/server.h"
#include "tests/support/registration_check.h"
#include "tests/tvz_control/tvz_fixture.h"

namespace {

using platform::AType;

// The built module itself is loaded, so the test covers what a host would find on disk.
const std::string kModule = TARVEL_BIN_DIR "/TarvelZActiveX.so";
// The class id the host creates the control by.
constexpr CLSID kControl = MakeGuid("{9AF43F9B-421E-408B-9941-5122A177CFD9}");
constexpr const char* kProgId = "TARVELZACTIVEX.TarvelZActiveXCtrl.1";

// Has no ready-made control: the one under test comes from the class factory of the registered
// module.
class TvzModuleTest : public tvtest::IsolatedTest {};

TEST_F(TvzModuleTest, RegistersItsClassesAndTypeLibraryAndCreatesTheControl) {
    const ModelValues& z = TarvelZValues();
    // Ties the module's own id to the one hosts have fixed in their code; the steps below rely on
    // the two being equal.
    ASSERT_EQ(z.controlClsid, kControl);
    platform::Registry reg;
    // The ProgID has to be unknown at the start, or finding it later would not show that this
    // registration put it there.
    ASSERT_FALSE(platform::ClsidFromProgId(reg, kProgId));

    ASSERT_EQ(platform::RegisterModuleFile(kModule), S_OK);
    tvtest::ExpectModuleRegistered(
        kModule,
        {{kControl, kProgId, "TarvelZActiveX Control"},
         {z.propPageClsid, "TARVELZACTIVEX.TarvelZActiveXPropPage.1", "TarvelZActiveX Property Page"}},
        z.typeLibId, "TARVELZACTIVEXLib", "TarvelZActiveX.hlp");

    platform::ComPtr<IDispatch> control;
    ASSERT_EQ(platform::CreateInstance(kControl, IID_IDispatch, control.put_void()), S_OK);
    // Besides plain IDispatch the object must answer to the control's own dispatch interface id.
    EXPECT_TRUE(control.As<IDispatch>(z.dispatchIid));
    DISPID id = 0;
    EXPECT_EQ(control->GetIDsOfNames("FindTVZ", &id), S_OK);
    // 1 and 134 are the first and the last of the consecutive DISPIDs, so both ends of the table
    // are reached through the created object.
    EXPECT_EQ(id, 1);
    EXPECT_EQ(control->GetIDsOfNames("ReleaseBufferFile", &id), S_OK);
    EXPECT_EQ(id, 134);
    // Names this control does not have must be reported as unknown instead of resolving to some
    // other member.
    for (const char* other : {"FindTVW", "ProgramVerify", "SetSector", "DownloadCRCTable", "DownloadPackage"})
        EXPECT_EQ(control->GetIDsOfNames(other, &id), DISP_E_UNKNOWNNAME) << other;
    // A unit member runs without units: no unit open.
    Variant result;
    EXPECT_EQ(control->Invoke(dispid_z::GetUSBDeviceCount, nullptr, 0, &result), S_OK);
    EXPECT_EQ(result.iVal(), 0);
    // Released before the module is unregistered, so no object of it is left when its entries go.
    control.reset();

    ASSERT_EQ(platform::UnregisterModuleFile(kModule), S_OK);
    // Unregistering has to take away both the ProgID and the type library's version key.
    EXPECT_FALSE(platform::ClsidFromProgId(reg, kProgId));
    EXPECT_FALSE(reg.KeyExists("Software\\Classes\\TypeLib\\" + z.typeLibId.ToString() + "\\1.0"));
}

// DISPIDs 1 to 129 in table order, the about box at its fixed DISPID, then
// 130 to 134; the members that carry 16-bit values.
TEST(TvzMemberTable, DispidsAndSixteenBitTypes) {
    const auto members = TarvelZMembers();
    // 129 members in order, the about box and 5 more make 135. It is an ASSERT because the lines
    // below index up to 134.
    ASSERT_EQ(members.size(), 135u);
    // Up to here the id is the index plus one, so inserting a member in the middle would change
    // the DISPIDs of all that follow and break hosts that call by number.
    for (size_t i = 0; i < 129; ++i) EXPECT_EQ(members[i].id, static_cast<DISPID>(i + 1)) << members[i].name;
    EXPECT_STREQ(members[0].name, "FindTVZ");
    EXPECT_STREQ(members[128].name, "AdapterCheck");
    EXPECT_STREQ(members[129].name, "AboutBox");
    EXPECT_EQ(members[129].id, DISPID_ABOUTBOX);
    const char* tail[] = {"CloseDeviceHandle", "GetLibVer", "FileMerge", "GetPackIndex", "ReleaseBufferFile"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(members[130 + i].name, tail[i]);
        // The about box takes slot 129 without using up a number, so from here on index and id are
        // equal: members[130] has DISPID 130.
        EXPECT_EQ(members[130 + i].id, static_cast<DISPID>(130 + i));
    }

    struct Typed {
        const char* name;
        AType result;
        std::vector<AType> params;
    };
    // Holds mainly the members with 16-bit values, next to some that must stay wider, such as the
    // I4 of GetSelectDevice and the Cy of GetBufferSize. A changed type would alter what a host
    // has to pass or receive.
    const Typed typed[] = {
        {"FindTVZ", AType::I2, {}},
        {"GetUSBDeviceCount", AType::I2, {}},
        {"GetUSBDeviceSerialNum", AType::I2, {AType::I2}},
        {"GetUSBDeviceGangStatus", AType::I2, {AType::I2}},
        {"GetUSBDeviceStartGangStatus", AType::I2, {AType::I2}},
        {"ChecksumCRC", AType::Bool, {AType::I2Ref}},
        {"InitTVZ", AType::Void, {AType::I2, AType::I4}},
        {"ReadEEPROM", AType::I2, {AType::I2}},
        {"WriteEEPROM", AType::Bool, {AType::I2, AType::I2}},
        {"GetSelectDevice", AType::I4, {}},
        {"GetBufferSize", AType::Cy, {}},
        {"DownloadFW", AType::Bool, {AType::BstrRef, AType::Bool, AType::Bool, AType::Bool}},
        {"DownloadFWSilentMode", AType::Bool, {AType::Bstr, AType::Bool, AType::Bool, AType::Bool}},
        {"SetHeader", AType::Void, {}},
    };
    const platform::MemberTable table(members);
    for (const Typed& t : typed) {
        SCOPED_TRACE(t.name);
        const platform::MemberInfo* m = table.FindByName(t.name);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->result, t.result);
        // Stops on a different count, so the loop compares only parameters that exist.
        ASSERT_EQ(m->paramCount, static_cast<int>(t.params.size()));
        for (size_t i = 0; i < t.params.size(); ++i) EXPECT_EQ(m->params[i].type, t.params[i]) << i;
    }
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class TvzCoreTest : public tvztest::TvzControlTest {};

// The unit reports answer in 16 bits; entries past the list give -1 and 0.
TEST_F(TvzCoreTest, UnitReportsOfTwoUnits) {
    // Plugs in units 0 and 1 on ports 1 and 2 and opens them in that order, so index 1 reports
    // serial number 1 and index 2 is the first one past the list.
    FindUnits("01");
    EXPECT_EQ(Call(dispid_z::GetUSBDeviceCount).iVal(), 2);
    EXPECT_EQ(Call(dispid_z::GetFindUSBDevice).boolVal(), true);
    EXPECT_EQ(Call(dispid_z::GetUSBDeviceSerialNum, {Variant::I2(1)}).iVal(), 1);
    EXPECT_EQ(Call(dispid_z::GetUSBDeviceSerialNum, {Variant::I2(2)}).iVal(), -1);
    // Past the list the gang reports give 0, unlike the serial number's -1, since 0 is itself a
    // serial number.
    EXPECT_EQ(Call(dispid_z::GetUSBDeviceGangStatus, {Variant::I2(5)}).iVal(), 0);
    EXPECT_EQ(Call(dispid_z::GetUSBDeviceStartGangStatus, {Variant::I2(5)}).iVal(), 0);
    Call(dispid_z::CloseDeviceHandle);
    // Closing the handles empties the list the count is taken from, although the simulated units
    // are still plugged in.
    EXPECT_EQ(Call(dispid_z::GetUSBDeviceCount).iVal(), 0);
}

TEST_F(TvzCoreTest, OptionMembersKeepTheirValues) {
    // The option is a single fill byte: of 0x1FF only the low byte 0xFF is kept.
    Call(dispid_z::SetDefaultData, {Variant::I2(0x1FF)});
    EXPECT_EQ(Call(dispid_z::GetDefaultData).iVal(), 0xFF);
    // A fresh control's options.
    EXPECT_TRUE(Call(dispid_z::GetClearFileLoad).boolVal());
    EXPECT_TRUE(Call(dispid_z::GetCRCSumFileLoad).boolVal());
    EXPECT_TRUE(Call(dispid_z::GetChecksumFileLoad).boolVal());
    EXPECT_TRUE(Call(dispid_z::GetFlushMMF).boolVal());
    EXPECT_FALSE(Call(dispid_z::GetOverSizeFileLoad).boolVal());
    EXPECT_FALSE(Call(dispid_z::GetClearSelectDevice).boolVal());
    Call(dispid_z::SetSerialNO, {Variant::I2(1)});
    EXPECT_EQ(Call(dispid_z::GetSerialNO).iVal(), 1);
}

// Without a library there is no buffer to clear: FALSE with the reason.
TEST_F(TvzCoreTest, ClearBufferWithoutABufferSaysWhy) {
    EXPECT_FALSE(Call(dispid_z::ClearBuffer).boolVal());
    // The FALSE alone would not tell the host why, so the message text is checked as well.
    EXPECT_TRUE(Saw(std::string("UM_MESSAGE_REQUEST 4 ") + kNoLibraryText)) << ::testing::PrintToString(Lines());
}

TEST_F(TvzCoreTest, UploadLibraryWithoutAUnitWarns) {
    // No unit was added to the simulated bus, so the call has to fail with a message instead of
    // waiting for a device.
    EXPECT_FALSE(Call(dispid_z::UploadLibrary).boolVal());
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 1 Not find Tarvel-Z.")) << ::testing::PrintToString(Lines());
}

}  // namespace
