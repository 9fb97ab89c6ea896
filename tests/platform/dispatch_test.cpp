/*
 * Exercises DispatchMap against a table of member descriptions and a Gadget whose methods log the
 * arguments they receive. The fixture binds ten of the twelve described members to Gadget methods
 * before each test, leaving two described but unbound. Invoke then goes from id to bound method,
 * converts the Variant arguments to the declared types, and hands back an HRESULT and a converted
 * result. The tests compare all three traces of a call: the HRESULT, the result and the log.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dispatch.h"

namespace {

using platform::AType;
using platform::DispatchMap;
using platform::MemberInfo;

// The types here must agree with the Gadget signatures, since Bind compares the two and refuses a
// mismatch. BOOL is int32_t on the method side, and the Ref types are pointers.
constexpr MemberInfo kMembers[] = {
    {1, "SetFlag", AType::Void, 1, {{{"bFlag", AType::Bool}}}},
    {2, "GetFlag", AType::Bool, 0, {}},
    {3, "Scale", AType::I4, 2, {{{"nValue", AType::I2}, {"nFactor", AType::UI2}}}},
    {4, "GetSize", AType::Cy, 0, {}},
    {5, "SetSize", AType::Void, 1, {{{"qwSize", AType::Cy}}}},
    {6, "Greet", AType::Bstr, 1, {{{"szName", AType::Bstr}}}},
    {7, "Edit", AType::Bool, 1, {{{"szText", AType::BstrRef}}}},
    {8, "Count", AType::Bool, 1, {{{"nCount", AType::I4Ref}}}},
    {9, "Fail", AType::Bool, 0, {}},
    {10, "Unbound", AType::Void, 0, {}},
    {11, "GetWord", AType::UI2, 0, {}},
    {DISPID_ABOUTBOX, "AboutBox", AType::Void, 0, {}},
};

// Records how each method saw its arguments.
struct Gadget {
    std::string log;
    // 2^32 is one past what 32 bits hold, so a CY cut to its low half would read 0 and fail the
    // GetSize case.
    int64_t size = 4294967296;

    void SetFlag(int32_t b) { log = "SetFlag " + std::to_string(b); }
    // Returns 7, not 1, so the expected "BOOL TRUE" shows that a nonzero result counts as true.
    int32_t GetFlag() { return 7; }
    int32_t Scale(int16_t v, uint16_t f) {
        log = "Scale " + std::to_string(v) + " " + std::to_string(f);
        return v * f;
    }
    CY GetSize() { return CY{size}; }
    void SetSize(CY cy) { log = "SetSize " + std::to_string(cy.int64); }
    std::string Greet(std::string name) { return "Hello " + name; }
    int32_t Edit(std::string* text) {
        // Logged before the append, so the log holds the caller's text and the string holds the
        // edited one.
        log = "Edit " + *text;
        *text += "!";
        return TRUE;
    }
    int32_t Count(int32_t* n) {
        *n = 42;
        return TRUE;
    }
    int32_t Fail() { throw std::runtime_error("boom"); }
    // Read as a signed 16-bit value this would come out as -1. Being const, it also covers binding
    // a const method.
    uint16_t GetWord() const { return 65535; }
};

class DispatchMapTest : public ::testing::Test {
protected:
    DispatchMapTest() {
        // EXPECT, because the fatal ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(map.Bind<&Gadget::SetFlag>(1));
        EXPECT_TRUE(map.Bind<&Gadget::GetFlag>(2));
        EXPECT_TRUE(map.Bind<&Gadget::Scale>(3));
        EXPECT_TRUE(map.Bind<&Gadget::GetSize>(4));
        EXPECT_TRUE(map.Bind<&Gadget::SetSize>(5));
        EXPECT_TRUE(map.Bind<&Gadget::Greet>(6));
        EXPECT_TRUE(map.Bind<&Gadget::Edit>(7));
        EXPECT_TRUE(map.Bind<&Gadget::Count>(8));
        EXPECT_TRUE(map.Bind<&Gadget::Fail>(9));
        EXPECT_TRUE(map.Bind<&Gadget::GetWord>(11));
    }
    DispatchMap<Gadget> map{kMembers};
    Gadget gadget;
};

TEST_F(DispatchMapTest, InvokeByValue) {
    struct Case {
        DISPID id;
        std::vector<Variant> args;
        HRESULT hr;
        const char* result;  // Describe() of the result; null: left as it was
        const char* log;     // what the method saw; "" when it did not run
    };
    // Conversion happens before the call: I4 5 becomes the BOOL 1, and the text "-3" becomes an
    // I2. 40000 exceeds the I2 maximum of 32767, so that row overflows and Scale never runs.
    // By-reference parameters take neither a plain value nor a null pointer.
    const Case cases[] = {
        {1, {Variant::Bool(true)}, S_OK, "EMPTY", "SetFlag 1"},
        {1, {Variant::I4(5)}, S_OK, "EMPTY", "SetFlag 1"},
        {1, {Variant::Bstr("0")}, S_OK, "EMPTY", "SetFlag 0"},
        {2, {}, S_OK, "BOOL TRUE", ""},
        {3, {Variant::I2(-3), Variant::UI2(4)}, S_OK, "I4 -12", "Scale -3 4"},
        {3, {Variant::Bstr("-3"), Variant::I4(4)}, S_OK, "I4 -12", "Scale -3 4"},
        {3, {Variant::I4(40000), Variant::UI2(1)}, DISP_E_OVERFLOW, nullptr, ""},
        {3, {Variant::Bstr("x"), Variant::UI2(1)}, DISP_E_TYPEMISMATCH, nullptr, ""},
        {3, {Variant::I2(1)}, DISP_E_BADPARAMCOUNT, nullptr, ""},
        {4, {}, S_OK, "CY 4294967296", ""},
        {5, {Variant::Cy(4294967296)}, S_OK, "EMPTY", "SetSize 4294967296"},
        {5, {Variant::I4(7)}, S_OK, "EMPTY", "SetSize 7"},
        {6, {Variant::Bstr("Ann")}, S_OK, "BSTR Hello Ann", ""},
        {6, {Variant::I2(5)}, S_OK, "BSTR Hello 5", ""},
        {7, {Variant::Bstr("x")}, DISP_E_TYPEMISMATCH, nullptr, ""},
        {7, {Variant::BstrRef(nullptr)}, DISP_E_TYPEMISMATCH, nullptr, ""},
        {8, {Variant::I4Ref(nullptr)}, DISP_E_TYPEMISMATCH, nullptr, ""},
        {8, {Variant::I4(1)}, DISP_E_TYPEMISMATCH, nullptr, ""},
        {9, {}, DISP_E_EXCEPTION, nullptr, ""},
        {10, {}, DISP_E_MEMBERNOTFOUND, nullptr, ""},
        {99, {}, DISP_E_MEMBERNOTFOUND, nullptr, ""},
        {DISPID_ABOUTBOX, {}, DISP_E_MEMBERNOTFOUND, nullptr, ""},
        {2, {Variant::I4(1)}, DISP_E_BADPARAMCOUNT, nullptr, ""},
        {11, {}, S_OK, "UI2 65535", ""},
    };
    for (const auto& c : cases) {
        gadget.log.clear();
        // Invoke gets a mutable copy, so the untouched originals in the case can be compared with
        // it afterwards.
        std::vector<Variant> args = c.args;
        // No successful row yields I4 -1, so finding it afterwards means Invoke left the result
        // alone. A void method replaces it with EMPTY.
        Variant result = Variant::I4(-1);
        EXPECT_EQ(map.Invoke(gadget, c.id, args.data(), static_cast<unsigned>(args.size()), &result), c.hr)
            << "member " << c.id;
        EXPECT_EQ(result.Describe(), c.result ? c.result : "I4 -1") << "member " << c.id;
        EXPECT_EQ(gadget.log, c.log) << "member " << c.id;
        // By-value arguments reach the method as copies.
        for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(args[i].Describe(), c.args[i].Describe());
    }
}

TEST_F(DispatchMapTest, ByReferenceArgumentsAreWrittenBack) {
    std::string text = "abc";
    Variant edit[] = {Variant::BstrRef(&text)};
    Variant result;
    EXPECT_EQ(map.Invoke(gadget, 7, edit, 1, &result), S_OK);
    EXPECT_EQ(gadget.log, "Edit abc");
    EXPECT_EQ(text, "abc!");
    EXPECT_EQ(result.Describe(), "BOOL TRUE");

    int32_t n = 0;
    Variant count[] = {Variant::I4Ref(&n)};
    // A null result pointer is allowed even though Count returns a value; the write through the
    // reference still happens.
    EXPECT_EQ(map.Invoke(gadget, 8, count, 1, nullptr), S_OK);
    EXPECT_EQ(n, 42);
}

TEST_F(DispatchMapTest, BindRejectsUnknownMembersAndMismatchedSignatures) {
    // A separate map, because the fixture's already has members 1 and 2 bound and the IsBound
    // checks below would see those bindings.
    DispatchMap<Gadget> fresh{kMembers};
    EXPECT_FALSE(fresh.Bind<&Gadget::SetFlag>(99));
    EXPECT_FALSE(fresh.Bind<&Gadget::Greet>(1));    // string parameter for a BOOL one
    EXPECT_FALSE(fresh.Bind<&Gadget::SetFlag>(2));  // no result for a BOOL result
    EXPECT_FALSE(fresh.Bind<&Gadget::GetFlag>(1));  // parameter count
    EXPECT_FALSE(fresh.IsBound(1));
    EXPECT_FALSE(fresh.IsBound(2));
    EXPECT_EQ(fresh.Invoke(gadget, 2, nullptr, 0, nullptr), DISP_E_MEMBERNOTFOUND);
}

TEST_F(DispatchMapTest, GetIDsOfNames) {
    struct Case {
        const char* name;
        HRESULT hr;
        DISPID id;
    };
    // Matching ignores case but needs the whole name, so "GetFlags" is unknown. Names resolve from
    // the table and not from the bindings, which is why "Unbound" and "aboutbox" still give their
    // ids.
    const Case cases[] = {
        {"GetFlag", S_OK, 2},         {"getflag", S_OK, 2}, {"SETSIZE", S_OK, 5},
        {"aboutbox", S_OK, DISPID_ABOUTBOX}, {"Unbound", S_OK, 10}, {"GetFlags", DISP_E_UNKNOWNNAME, 0},
        {"", DISP_E_UNKNOWNNAME, 0},
    };
    for (const auto& c : cases) {
        DISPID id = 0;
        EXPECT_EQ(map.GetIDsOfNames(c.name, &id), c.hr) << c.name;
        EXPECT_EQ(id, c.id) << c.name;
    }
    DISPID id = 0;
    // A null name is a pointer error, unlike the empty name above, which is merely unknown.
    EXPECT_EQ(map.GetIDsOfNames(nullptr, &id), E_POINTER);
}

}  // namespace
