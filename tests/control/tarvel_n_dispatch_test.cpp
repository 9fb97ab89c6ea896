// The dispatch interface of the Tarvel-N control: its member table, the
// translation of the Tarvel-K DISPIDs the control binds by, and the members
// that differ reaching their methods.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/core/dispatch_table.h"
#include "control/core/model_values.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "platform/desktop.h"
#include "tests/control/tarvel_n_fixture.h"

namespace {

namespace fs = std::filesystem;
using platform::AType;
using platform::MemberInfo;

// Checks that the Tarvel-N control has its own member table and that Tarvel-K DISPIDs are led to
// the matching Tarvel-N members. The first test holds the table against the expected differences
// in kOwn and takes the rest of its expectations from the Tarvel-K table itself. The second runs
// ids through ModelDispid and needs no control. The last two drive a live control from the
// fixture: names are resolved, ids are invoked, and the result, the host's messages and the
// buffer's state show which method ran, or that none did.
struct Param {
    const char* name;
    AType type;
};

// One expected row of the table. Parameters are compared position by position, so they have to
// stand here in the order the member declares them.
struct OwnMember {
    DISPID id;
    const char* name;
    AType result;
    std::vector<Param> params;
};

// Every member whose name, DISPID or parameters differ from the Tarvel-K one.
const std::vector<OwnMember> kOwn = {
    {101, "GetNetIP", AType::Bstr, {{"nTVN", AType::I4}}},
    {102, "SetNetIP", AType::Void, {{"nTVN", AType::I4}, {"pIP", AType::Bstr}}},
    {103, "GetNetPort", AType::I4, {{"nTVN", AType::I4}}},
    {104, "SetNetPort", AType::Void, {{"nTVN", AType::I4}, {"nPort", AType::I4}}},
    {105, "GetNetPW", AType::Bstr, {{"nTVN", AType::I4}}},
    {106, "SetNetPW", AType::Void, {{"nTVN", AType::I4}, {"pPW", AType::Bstr}}},
    {107, "InitTVN", AType::Void, {{"nSerial", AType::I2}, {"nDevice", AType::I4}}},
    {108, "FindTVN", AType::I4, {}},
    {116, "ChecksumCRCTVN", AType::Bool, {}},
    {117, "GetCRCSumTVN", AType::Bstr, {}},
    {118, "GetCheckSumTVN", AType::Bstr, {}},
    {144, "AddDevice", AType::Bool, {}},
    {145, "ReleaseBufferFile", AType::Bool, {}},
    {146, "DownloadFWZipFileSilentMode", AType::Bool, {{"szZipFile", AType::Bstr}}},
    {147, "SetUFSHeader", AType::Void, {}},
};

// The rows of kOwn are looked up first, then each Tarvel-K member they do not replace. The sum at
// the end leaves no room for an unexpected entry: 133 unchanged members and 15 own ones make 148.
TEST(TarvelNMembers, TheTarvelKTableWithTheModelsNamesAndLastFourDispids) {
    platform::MemberTable n(TarvelNMembers());
    ASSERT_EQ(TarvelNMembers().size(), 148u);
    ASSERT_EQ(TarvelNValues().members, &TarvelNMembers);

    for (const OwnMember& own : kOwn) {
        SCOPED_TRACE(own.name);
        const MemberInfo* m = n.Find(own.id);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, own.name);
        EXPECT_EQ(m->result, own.result);
        // Has to be fatal: the loop below indexes m->params up to the expected count and would run
        // past a shorter list.
        ASSERT_EQ(m->paramCount, static_cast<int>(own.params.size()));
        for (size_t i = 0; i < own.params.size(); ++i) {
            EXPECT_STREQ(m->params[i].name, own.params[i].name);
            EXPECT_EQ(m->params[i].type, own.params[i].type);
        }
    }
    // Every other Tarvel-K member below 144, AboutBox included, is there as it is.
    size_t same = 0;
    for (const MemberInfo& k : TarvelKMembers()) {
        // From 144 up one DISPID means different members in the two models: 144 is
        // ReleaseBufferFile in Tarvel-K and AddDevice here. DISPID_ABOUTBOX is negative, so
        // AboutBox passes this limit and is compared.
        if (k.id >= 144) continue;
        bool differs = false;
        for (const OwnMember& own : kOwn) differs |= own.id == k.id;
        if (differs) continue;
        SCOPED_TRACE(k.name);
        const MemberInfo* m = n.Find(k.id);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, k.name);
        EXPECT_EQ(m->result, k.result);
        ASSERT_EQ(m->paramCount, k.paramCount);
        for (int i = 0; i < k.paramCount; ++i) {
            EXPECT_STREQ(m->params[i].name, k.params[i].name);
            EXPECT_EQ(m->params[i].type, k.params[i].type);
        }
        ++same;
    }
    EXPECT_EQ(same + kOwn.size(), 148u);
    EXPECT_EQ(n.FindByName("SaveSerialNO"), nullptr);
    // SetUFSHeader is 148 in Tarvel-K but 147 here, because SaveSerialNO no longer takes a number.
    EXPECT_EQ(n.Find(148), nullptr);
}

TEST(TarvelNMembers, TarvelKDispidsTranslateToTheModelsOwn) {
    struct Case {
        DISPID k;
        std::optional<DISPID> k_model;
        std::optional<DISPID> n_model;
    };
    // Up to 143 an id translates to itself. Above that the order changes: AddDevice goes from 146
    // to 144, which moves ReleaseBufferFile from 144 to 145. An id without a Tarvel-N member gives
    // nullopt, whereas Tarvel-K hands even the unassigned 149 back unchanged.
    const Case cases[] = {
        {dispid_k::ClearBuffer, 1, 1},
        {dispid_k::InitTVK, 107, 107},
        {dispid_k::DownloadFile, 143, 143},
        {DISPID_ABOUTBOX, DISPID_ABOUTBOX, DISPID_ABOUTBOX},
        {dispid_k::ReleaseBufferFile, 144, 145},
        {dispid_k::SaveSerialNO, 145, std::nullopt},
        {dispid_k::AddDevice, 146, 144},
        {dispid_k::DownloadFWZipFileSilentMode, 147, 146},
        {dispid_k::SetUFSHeader, 148, 147},
        {149, 149, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        EXPECT_EQ(ModelDispid(TarvelKValues(), c.k), c.k_model);
        EXPECT_EQ(ModelDispid(TarvelNValues(), c.k), c.n_model);
    }
}

class TarvelNDispatchTest : public tvtest::TarvelNControlTest {};

TEST_F(TarvelNDispatchTest, EachMemberThatDiffersReachesItsMethod) {
    std::vector<std::string> hooked;
    // Answers each dialog with Cancel, so none waits for a user, and notes its name. The hook
    // refers to a local; TearDown removes it before the control is released, when that local is
    // already gone.
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        hooked.push_back(name);
        return IDCANCEL;
    });
    const std::string ownBuffer = CMemoryMapFile::BufferFileName(-1, false);

    struct Case {
        const char* name;
        DISPID id;
        // Arguments in declared order: for InitTVN the serial comes first, then the device.
        std::vector<Variant> args;
        std::function<void()> arrange;
        std::function<void(const Variant&)> check;
    };
    const std::vector<Case> cases = {
        {"InitTVN", 107, {Variant::I2(1), Variant::I4(0)}, [] {},
         [&](const Variant& r) {
             EXPECT_TRUE(r.IsEmpty());
             // The serial counts from 0 and UnitSelection keeps 0 for both units, so serial 1 is
             // stored as selection 2 while the buffer's unit index stays 1.
             EXPECT_EQ(Options().UnitSelection, 2);
             EXPECT_EQ(ctrl->Buffer().UnitIndex(), 1);
         }},
        {"FindTVN", 108, {}, [] {},
         [&](const Variant& r) {
             // The fixture puts both units on closed loopback ports, so the search ends with none
             // found.
             EXPECT_EQ(r.lVal(), 0);
             EXPECT_TRUE(HostGot("UM_OPERATION_STATE 0 0"));
         }},
        {"ChecksumCRCTVN", 116, {}, [&] { ctrl->UnitChecksum = 0x1111; },
         [&](const Variant& r) {
             EXPECT_EQ(r.vt(), VT_BOOL);
             EXPECT_FALSE(r.boolVal());
             // The value set beforehand shows that a failed checksum leaves the former sum in
             // place.
             EXPECT_EQ(ctrl->UnitChecksum, 0x1111);
         }},
        {"GetCRCSumTVN", 117, {}, [&] { ctrl->UnitCRC = 0x12AB; },
         [](const Variant& r) { EXPECT_EQ(r.bstrVal(), "12AB"); }},
        {"GetCheckSumTVN", 118, {}, [&] { ctrl->UnitChecksum = 0xC0DE; },
         [](const Variant& r) { EXPECT_EQ(r.bstrVal(), "C0DE"); }},
        {"AddDevice", 144, {}, [] {},
         [&](const Variant& r) {
             EXPECT_FALSE(r.boolVal());
             EXPECT_EQ(hooked, std::vector<std::string>{"CAddDeviceDlg"});
         }},
        {"ReleaseBufferFile", 145, {},
         [&] {
             // The InitTVN row left the buffer on unit index 1, so it is first put on the file for
             // index -1, the one ownBuffer names.
             ctrl->Buffer().OpenBufferFile(-1);
             ASSERT_TRUE(ctrl->Buffer().CreateMapping(0x1000));
             ASSERT_TRUE(fs::exists(ownBuffer));
         },
         [&](const Variant& r) {
             EXPECT_TRUE(r.boolVal());
             EXPECT_FALSE(fs::exists(ownBuffer));
             // After the release the index is -2, which differs from -1 for both units.
             EXPECT_EQ(ctrl->Buffer().UnitIndex(), -2);
         }},
        {"DownloadFWZipFileSilentMode", 146, {Variant::Bstr(env.Path("fw.zip"))}, [] {},
         [&](const Variant& r) {
             EXPECT_FALSE(r.boolVal());
             EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 1 Not find Tarvel-N."));
         }},
        {"SetUFSHeader", 147, {}, [] {},
         [&](const Variant& r) {
             EXPECT_TRUE(r.IsEmpty());
             const auto lines = Lines();
             ASSERT_FALSE(lines.empty());
             // rfind with position 0 tests only the start of the line, so the message text may
             // vary.
             EXPECT_EQ(lines.back().rfind("UM_MESSAGE_REQUEST 0 ", 0), 0u) << lines.back();  // no device chosen
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DISPID id = 0;
        // The name is resolved on its own and the call below uses the expected id, so both ways
        // into the table are tested.
        ASSERT_EQ(ctrl->GetIDsOfNames(c.name, &id), S_OK);
        EXPECT_EQ(id, c.id);
        // The rows share one control and one host. Without clearing, a message or dialog of an
        // earlier row could satisfy this row's check.
        host.clear();
        hooked.clear();
        // A failed ASSERT inside arrange leaves only that lambda, so the call and its check still
        // run.
        c.arrange();
        Variant result;
        ASSERT_EQ(Invoke(c.id, c.args, &result), S_OK);
        c.check(result);
    }
}

// A buffer is mapped first so that a call wrongly let through to ReleaseBufferFile would show as a
// lost mapping.
TEST_F(TarvelNDispatchTest, TarvelKOnlyMembersAndFormsAreRefused) {
    ctrl->Buffer().OpenBufferFile(-1);
    ASSERT_TRUE(ctrl->Buffer().CreateMapping(0x1000));

    for (const char* name : {"SaveSerialNO", "FindTVK", "InitTVK", "ChecksumCRCTVK", "GetCRCSumTVK"}) {
        SCOPED_TRACE(name);
        DISPID id = 0;
        EXPECT_EQ(ctrl->GetIDsOfNames(name, &id), DISP_E_UNKNOWNNAME);
    }
    struct Case {
        DISPID id;
        std::vector<Variant> args;
        HRESULT expected;
    };
    // Invoke takes the model's own ids: 148 is refused, not translated to 147. At 145 and 144 a
    // member does exist but takes no arguments, so the count alone stops a Tarvel-K style call;
    // otherwise SaveSerialNO with serial 3 would release the buffer.
    const Case cases[] = {
        {148, {}, DISP_E_MEMBERNOTFOUND},
        {149, {}, DISP_E_MEMBERNOTFOUND},
        {145, {Variant::I2(3)}, DISP_E_BADPARAMCOUNT},     // SaveSerialNO's form
        {144, {Variant::Bool(true)}, DISP_E_BADPARAMCOUNT},  // ReleaseBufferFile's Tarvel-K form
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Variant result;
        EXPECT_EQ(Invoke(c.id, c.args, &result), c.expected);
    }
    EXPECT_TRUE(ctrl->Buffer().HasMapping());  // nothing was released
}

}  // namespace
