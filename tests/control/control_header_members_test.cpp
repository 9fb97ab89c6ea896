// The header members read what the buffer holds, through the dispatch interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/support/test_env.h"

namespace {

// Writes raw header bytes into a mapped buffer and reads them back through the control's dispatch
// interface, as a host would. SetUp opens the buffer file before mapping it; Put then places text
// at fixed offsets, and Call invokes a member without arguments and hands back its Variant.
class HeaderMembersTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        ctrl = new CTarvelKActiveXACtrl(TarvelKValues());
        ctrl->Buffer().OpenBufferFile(-1);
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(65536));
    }
    void TearDown() override { ctrl->Release(); }

    void Put(uint64_t at, const std::string& text) { ASSERT_TRUE(ctrl->Buffer().WriteData(at, text.data(), text.size())); }

    Variant Call(DISPID id) {
        Variant r;
        EXPECT_EQ(ctrl->Invoke(id, nullptr, 0, &r), S_OK);
        return r;
    }

    CTarvelKActiveXACtrl* ctrl = nullptr;
};

TEST_F(HeaderMembersTest, SmdHeaderFieldsThroughDispatch) {
    // Zeros behind the texts end the shorter fields.
    Put(0, std::string(200, '\0'));
    Put(0, "SMDHEADC");
    Put(8, "Galaxy model");
    Put(133, "SM-G900");
    // The checksum takes bytes 152 to 155 and the CRC starts at 156, so the field is read by its
    // length of four; reading on to a zero would give "AB12CD34".
    Put(152, "AB12");
    Put(156, "CD34");

    Variant found = Call(dispid_k::GetSMDHeader);
    EXPECT_EQ(found.vt(), VT_BOOL);
    EXPECT_TRUE(found.boolVal());
    struct Field {
        DISPID id;
        const char* text;
    };
    for (const Field& f : {Field{dispid_k::GetSMDModel, "Galaxy model"}, Field{dispid_k::GetSMDDevice, "SM-G900"},
                           Field{dispid_k::GetSMDChecksum, "AB12"}, Field{dispid_k::GetSMDCRCSum, "CD34"}}) {
        Variant v = Call(f.id);
        EXPECT_EQ(v.vt(), VT_BSTR);
        EXPECT_EQ(v.bstrVal(), f.text);
    }
    // No vendor header at the start of this buffer.
    EXPECT_FALSE(Call(dispid_k::GetSMHeader).boolVal());
}

// Only the eighth signature byte differs from the valid one, which is enough to refuse the header.
// The field members still succeed and return empty strings.
TEST_F(HeaderMembersTest, NoSmdHeaderLeavesEmptyFields) {
    Put(0, "SMDHEADZ");
    EXPECT_FALSE(Call(dispid_k::GetSMDHeader).boolVal());
    EXPECT_EQ(Call(dispid_k::GetSMDModel).bstrVal(), "");
    EXPECT_EQ(Call(dispid_k::GetSMDDevice).bstrVal(), "");
}

}  // namespace
