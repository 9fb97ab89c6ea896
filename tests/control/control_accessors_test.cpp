// The value members of the control, called by DISPID: options, unit
// settings, record fields of the selected device, vendor header fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "control/buffer/formats/vendor_header.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "control/core/model_values.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/dispatch.h"
#include "tests/control/control_fixture.h"
#include "tests/integration/accessor_cases.h"
#include "tests/support/test_env.h"

namespace {

class ControlAccessorsTest : public tvtest::ControlTest {
protected:
    void TearDown() override {
        CMemoryMapFile::SetReserveHookForTest({});
        ControlTest::TearDown();
    }

    HRESULT Invoke(DISPID id, std::vector<Variant> args, Variant* result) {
        return ctrl->Invoke(id, args.data(), static_cast<unsigned>(args.size()), result);
    }
    // The result of a call that must succeed, as Variant::Describe gives it.
    std::string Call(DISPID id, std::vector<Variant> args = {}) {
        Variant r;
        EXPECT_EQ(Invoke(id, std::move(args), &r), S_OK) << id;
        return r.Describe();
    }
    void MapBuffer(uint64_t size) {
        ctrl->Buffer().OpenBufferFile(-1);
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(size));
    }
};

TEST_F(ControlAccessorsTest, EverySetterReadsBackThroughItsGetter) {
    platform::MemberTable table(TarvelKMembers());
    const auto cases = tvtest::AccessorCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const tvtest::AccessorCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + " " + c.get.name);
        // The names the driver calls are those of these DISPIDs.
        for (const tvtest::AccessorMember* m : {&c.set, &c.get}) {
            if (!m->name) continue;
            const platform::MemberInfo* info = table.Find(m->id);
            ASSERT_NE(info, nullptr);
            EXPECT_STREQ(info->name, m->name);
        }
        if (c.set.name) {
            Variant r;
            EXPECT_EQ(Invoke(c.set.id, c.setArgs, &r), c.setResult);
            EXPECT_TRUE(r.IsEmpty());
        }
        EXPECT_EQ(Call(c.get.id, c.getArgs), c.expected);
    }
    // Nothing of this reached the host.
    EXPECT_TRUE(Lines().empty());
}

TEST_F(ControlAccessorsTest, OptionsDefaultsAndWhereTheSettersWrite) {
    struct Default {
        DISPID id;
        const char* expected;
    };
    for (const Default& d : {Default{dispid_k::GetDefaultData, "I2 255"}, {dispid_k::GetClearFileLoad, "BOOL TRUE"},
                             {dispid_k::GetClearSelectDevice, "BOOL FALSE"}, {dispid_k::GetCompTrans, "BOOL TRUE"},
                             {dispid_k::GetFlushMMF, "BOOL TRUE"}, {dispid_k::GetOverSizeFileLoad, "BOOL FALSE"},
                             {dispid_k::GetBufferEnd, "CY 0"}, {dispid_k::GetMotorolaFileType,
                                                                 "BSTR *.s0;*.s1;*.s2;*.s19;*.mot"}})
        EXPECT_EQ(Call(d.id), d.expected) << d.id;

    Call(dispid_k::SetFlushMMF, {Variant::Bool(false)});
    EXPECT_EQ(Options().FlushMMF, FALSE);
    EXPECT_EQ(ctrl->Buffer().FlushMMF(), FALSE);  // the buffer follows at once
    Call(dispid_k::SetDefaultData, {Variant::I2(0x1AB)});
    EXPECT_EQ(Options().DefaultData, 0xAB);
    Call(dispid_k::SetBufferStart, {Variant::Cy(0x123456789A)});
    EXPECT_EQ(Options().BufferStart, 0x123456789Aull);
    Call(dispid_k::SetFileOffset, {Variant::Cy(-1)});
    EXPECT_EQ(Options().FileOffset, UINT64_MAX);
    // A mask keeps its text up to a NUL, as an 8-bit text does.
    Call(dispid_k::SetIntelFileType, {Variant::Bstr(std::string("*.hex\0*.exe", 11))});
    EXPECT_EQ(Options().IntelFileType, "*.hex");
}

TEST_F(ControlAccessorsTest, HeaderSettersFillTheCopyFieldByFieldWithinTheirWidths) {
    MapBuffer(4096);
    std::vector<uint8_t> before(1024);
    ASSERT_TRUE(ctrl->Buffer().ReadData(0, before.data(), before.size()));

    // Every field set to a text longer than any field: each slot holds its
    // width of the text and a NUL, and no slot runs into the next.
    const DISPID setters[] = {dispid_k::SetSHModle,     dispid_k::SetSHCountry,  dispid_k::SetSHCustomer,
                              dispid_k::SetSHDate,      dispid_k::SetSHManager,  dispid_k::SetSHVersion,
                              dispid_k::SetSHCheckSum,  dispid_k::SetSHCRCSum,   dispid_k::SetSHProductNo,
                              dispid_k::SetSHMemory,    dispid_k::SetSHSecCode,  dispid_k::SetSHEtc};
    for (size_t f = 0; f < tvbuf::kVendorFieldCount; ++f)
        Call(setters[f], {Variant::Bstr(std::string(60, static_cast<char>('A' + f)))});
    const auto* copy = reinterpret_cast<const char*>(&ctrl->Buffer().VendorFields());
    for (size_t f = 0; f < tvbuf::kVendorFieldCount; ++f) {
        const tvbuf::VendorFieldLayout& layout = tvbuf::VendorFieldLayouts()[f];
        EXPECT_EQ(std::string(copy + layout.slotOffset, layout.width + 1),
                  std::string(layout.width, static_cast<char>('A' + f)) + '\0')
            << "field " << f;
        EXPECT_EQ(Call(dispid_k::GetSHModel + static_cast<DISPID>(f)),
                  "BSTR " + std::string(layout.width, static_cast<char>('A' + f)));
    }

    // A text ends at its NUL; a character that does not fit whole is left out.
    Call(dispid_k::SetSHCustomer, {Variant::Bstr(std::string("AB\0CDEF", 7))});
    EXPECT_EQ(Call(dispid_k::GetSHCustomer), "BSTR AB");
    EXPECT_EQ(std::string(ctrl->Buffer().VendorFields().Customer, 9), std::string("AB\0\0\0\0\0\0\0", 9));
    Call(dispid_k::SetSHDate, {Variant::Bstr("2026-12-14\xE2\x82\xAC\xE2\x82\xAC")});  // 10 + 2 x 3 bytes, width 14
    EXPECT_EQ(Call(dispid_k::GetSHDate), "BSTR 2026-12-14\xE2\x82\xAC");
    // A four-byte character that the width of 14 cuts after one, two or three
    // of its bytes is left out whole; one that ends at the width stays.
    const std::string smile = "\xF0\x9F\x98\x80";
    for (const size_t lead : {size_t{11}, size_t{12}, size_t{13}, size_t{10}}) {
        Call(dispid_k::SetSHDate, {Variant::Bstr(std::string(lead, 'd') + smile + "z")});
        EXPECT_EQ(Call(dispid_k::GetSHDate), "BSTR " + std::string(lead, 'd') + (lead == 10 ? smile : "")) << lead;
    }
    // Bytes that are no UTF-8 are cut at the width.
    Call(dispid_k::SetSHCheckSum, {Variant::Bstr(std::string(12, '\x80'))});
    EXPECT_EQ(Call(dispid_k::GetSHCheckSum), "BSTR " + std::string(10, '\x80'));

    // The buffer itself is untouched until the header command writes it; a
    // buffer without a header then empties the copy.
    std::vector<uint8_t> after(1024);
    ASSERT_TRUE(ctrl->Buffer().ReadData(0, after.data(), after.size()));
    EXPECT_EQ(after, before);
    EXPECT_EQ(Call(dispid_k::GetSMHeader), "BOOL FALSE");
    for (DISPID id = dispid_k::GetSHModel; id <= dispid_k::GetSHEtc; ++id) EXPECT_EQ(Call(id), "BSTR ") << id;
}

TEST_F(ControlAccessorsTest, HeaderInTheBufferReadsBackThroughTheGetters) {
    MapBuffer(4096);
    tvbuf::VendorHeaderFields fields{};
    tvbuf::SetFieldText(fields, tvbuf::VendorField::Model, "ABCDEFGHIJ0123456789");  // the whole width
    tvbuf::SetFieldText(fields, tvbuf::VendorField::CheckSum, "00AB");
    tvbuf::SetFieldText(fields, tvbuf::VendorField::Etc, "remark");
    const auto header = tvbuf::EncodeVendorHeader(fields);
    ASSERT_TRUE(ctrl->Buffer().WriteData(0, header.data(), header.size()));

    EXPECT_EQ(Call(dispid_k::GetSMHeader), "BOOL TRUE");
    EXPECT_EQ(Call(dispid_k::GetSHModel), "BSTR ABCDEFGHIJ0123456789");
    EXPECT_EQ(Call(dispid_k::GetSHCheckSum), "BSTR 00AB");
    EXPECT_EQ(Call(dispid_k::GetSHEtc), "BSTR remark");
    EXPECT_EQ(Call(dispid_k::GetSHCountry), "BSTR ");
}

TVKLibraryTables RecordTables() {
    TVKLibraryTables t;
    auto device = [&](const std::string& name, uint8_t maker, uint16_t adapter, uint16_t algorithm, uint16_t menu) {
        TVKDeviceRecord r{};
        std::memcpy(r.Name, name.data(), std::min(name.size(), sizeof r.Name));
        r.Manufacturer = maker;
        r.Adapter = adapter;
        r.Algorithm = algorithm;
        r.MenuStyle = menu;
        r.Size = 0x1000;
        r.Width = 8;
        r.PinInfo = -1;
        t.Devices.push_back(r);
    };
    device("MX25L6433F", 0, 1, 1, 0x0F2F);
    device(std::string(31, 'N'), 1, 2, 0xFFFF, 0xBF2F);  // names filling their fields
    device("ORPHAN", 7, 9, 401, 0);                      // indices outside the tables
    for (const std::string& name : {std::string("MACRONIX"), std::string(27, 'M')}) {
        ManufacturerRecord m{};
        std::memcpy(m.Name, name.data(), name.size());
        t.Manufacturers.push_back(m);
    }
    for (const std::string& name : {std::string(""), std::string("TVA-SOP8"), std::string(40, 'A')}) {
        AdapterRecord a{};
        std::memcpy(a.Name, name.data(), name.size());
        t.Adapters.push_back(a);
    }
    return t;
}

TEST_F(ControlAccessorsTest, RecordGettersReadTheSelectedDevice) {
    const DISPID getters[] = {dispid_k::GetSelectDevice, dispid_k::GetDeviceName, dispid_k::GetManufacture,
                              dispid_k::GetAdapterName,  dispid_k::GetAlgorithm,  dispid_k::GetMenuStyle};
    auto all = [&] {
        std::vector<std::string> out;
        for (DISPID id : getters) out.push_back(Call(id));
        return out;
    };
    // No library yet: empty texts and zeros.
    EXPECT_EQ(all(), (std::vector<std::string>{"I4 0", "BSTR ", "BSTR ", "BSTR ", "I4 0", "UI2 0"}));
    EXPECT_EQ(Call(dispid_k::GetLibVer), "BSTR ");

    ctrl->Library().SetTables(RecordTables());
    struct Case {
        int32_t selected;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0, {"I4 0", "BSTR MX25L6433F", "BSTR MACRONIX", "BSTR TVA-SOP8", "I4 1", "UI2 3887"}},
        {1,
         {"I4 1", "BSTR " + std::string(31, 'N'), "BSTR " + std::string(27, 'M'), "BSTR " + std::string(40, 'A'),
          "I4 65535", "UI2 48943"}},
        {2, {"I4 2", "BSTR ORPHAN", "BSTR ", "BSTR ", "I4 401", "UI2 0"}},
        {3, {"I4 3", "BSTR ", "BSTR ", "BSTR ", "I4 0", "UI2 0"}},  // past the last record
        {-1, {"I4 -1", "BSTR ", "BSTR ", "BSTR ", "I4 0", "UI2 0"}},
    };
    for (const Case& c : cases) {
        ctrl->SelectedDevice = c.selected;
        EXPECT_EQ(all(), c.expected) << c.selected;
    }

    std::memcpy(ctrl->Library().LibraryVersion, "TVK-1007-22A-LIBRARY", 20);  // the whole field
    EXPECT_EQ(Call(dispid_k::GetLibVer), "BSTR TVK-1007-22A-LIBRARY");
}

TEST_F(ControlAccessorsTest, BufferSizeOfFourGiBCrossesAsItsRawValue) {
    EXPECT_EQ(Call(dispid_k::GetBufferSize), "CY 0");
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return 0; });  // sparse, nothing reserved
    MapBuffer(4ull << 30);
    EXPECT_EQ(Call(dispid_k::GetBufferSize), "CY 4294967296");
}

TEST(ControlAccessorsWithoutWindow, OptionMembersFailCleanlyBeforeTheWindowExists) {
    tvtest::TempEnv env;
    auto* ctrl = new CTarvelKActiveXACtrl(TarvelKValues());
    for (DISPID id : {dispid_k::GetDefaultData, dispid_k::GetBufferEnd, dispid_k::GetPrgFileType}) {
        Variant r;
        EXPECT_EQ(ctrl->Invoke(id, nullptr, 0, &r), DISP_E_EXCEPTION) << id;
        EXPECT_TRUE(r.IsEmpty());
    }
    // Members that need no options answer as usual.
    Variant r;
    EXPECT_EQ(ctrl->Invoke(dispid_k::GetSHModel, nullptr, 0, &r), S_OK);
    EXPECT_EQ(r.Describe(), "BSTR ");
    ctrl->Release();
}

}  // namespace
