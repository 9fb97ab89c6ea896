/*
 * Pins down how a Variant changes type and how it prints itself, each with a table of cases. The
 * conversion test judges results through Describe(), which shows type and value together, so a
 * fault in Describe() can fail rows there too; the second test checks that text by itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/automation.h"

namespace {

// One row: the value to start from, the type asked for, the result code and the text expected
// afterwards.
struct Conversion {
    Variant from;
    uint16_t to;
    HRESULT hr;
    const char* after;  // Describe() afterwards; null: unchanged
};

TEST(Variant, ChangeType) {
    // The by-reference rows point at these locals, so they are declared before the table and
    // outlive it.
    std::string text = "12";
    int32_t n = 3;
    // Many rows sit on either side of a limit: 32767 still fits VT_I2, 32768 overflows. 4294967296
    // is 2 to the power 32, whose low 32 bits are all zero, so a conversion to BOOL that cut the
    // value to 32 bits first would wrongly give FALSE.
    const Conversion cases[] = {
        // BOOL TRUE crosses as 1, FALSE as 0.
        {Variant::Bool(true), VT_I4, S_OK, "I4 1"},
        {Variant::Bool(false), VT_I2, S_OK, "I2 0"},
        {Variant::Bool(true), VT_CY, S_OK, "CY 1"},
        {Variant::Bool(true), VT_BSTR, S_OK, "BSTR 1"},
        {Variant::I4(0), VT_BOOL, S_OK, "BOOL FALSE"},
        {Variant::I4(-7), VT_BOOL, S_OK, "BOOL TRUE"},
        {Variant::Cy(4294967296), VT_BOOL, S_OK, "BOOL TRUE"},
        // Ranges.
        {Variant::I4(32767), VT_I2, S_OK, "I2 32767"},
        {Variant::I4(32768), VT_I2, DISP_E_OVERFLOW, nullptr},
        {Variant::I4(-32769), VT_I2, DISP_E_OVERFLOW, nullptr},
        {Variant::I4(65535), VT_UI2, S_OK, "UI2 65535"},
        {Variant::I4(65536), VT_UI2, DISP_E_OVERFLOW, nullptr},
        {Variant::I2(-1), VT_UI2, DISP_E_OVERFLOW, nullptr},
        {Variant::UI2(65535), VT_I2, DISP_E_OVERFLOW, nullptr},
        {Variant::UI2(65535), VT_I4, S_OK, "I4 65535"},
        // Currency is the raw 64-bit value, never scaled.
        {Variant::Cy(5), VT_I4, S_OK, "I4 5"},
        {Variant::I4(7), VT_CY, S_OK, "CY 7"},
        {Variant::Cy(-2147483648LL), VT_I4, S_OK, "I4 -2147483648"},
        {Variant::Cy(4294967296), VT_I4, DISP_E_OVERFLOW, nullptr},
        {Variant::Cy(4294967296), VT_BSTR, S_OK, "BSTR 4294967296"},
        // Text is decimal only.
        {Variant::Bstr("123"), VT_I4, S_OK, "I4 123"},
        {Variant::Bstr("-5"), VT_I2, S_OK, "I2 -5"},
        {Variant::Bstr("+9"), VT_UI2, S_OK, "UI2 9"},
        {Variant::Bstr("0"), VT_BOOL, S_OK, "BOOL FALSE"},
        {Variant::Bstr("2"), VT_BOOL, S_OK, "BOOL TRUE"},
        {Variant::Bstr("9223372036854775807"), VT_CY, S_OK, "CY 9223372036854775807"},
        {Variant::Bstr("99999999999999999999"), VT_CY, DISP_E_OVERFLOW, nullptr},
        {Variant::Bstr("40000"), VT_I2, DISP_E_OVERFLOW, nullptr},
        {Variant::Bstr("0x1F"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {Variant::Bstr(""), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {Variant::Bstr("-"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {Variant::Bstr("+-5"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {Variant::Bstr(" 1"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {Variant::Bstr("1.5"), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {Variant::Bstr("TRUE"), VT_BOOL, DISP_E_TYPEMISMATCH, nullptr},
        {Variant::I2(-3), VT_BSTR, S_OK, "BSTR -3"},
        // Empty counts as zero.
        {Variant(), VT_I4, S_OK, "I4 0"},
        {Variant(), VT_BSTR, S_OK, "BSTR "},
        // By-reference never converts, nor does anything to an unknown type.
        {Variant::BstrRef(&text), VT_BSTR, DISP_E_TYPEMISMATCH, nullptr},
        {Variant::I4Ref(&n), VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {Variant::I4(5), VT_BYREF | VT_I4, DISP_E_TYPEMISMATCH, nullptr},
        {Variant::I4(5), VT_EMPTY, DISP_E_TYPEMISMATCH, nullptr},
        {Variant::I4(5), VT_I4, S_OK, "I4 5"},
    };
    for (const auto& c : cases) {
        // ChangeType works in place, so each row converts a copy; the table is const.
        Variant v = c.from;
        std::string before = v.Describe();
        EXPECT_EQ(v.ChangeType(c.to), c.hr) << before << " to " << c.to;
        // A failed conversion must leave both type and value alone. I4 32768 refused as VT_I2
        // still reads "I4 32768".
        EXPECT_EQ(v.Describe(), c.after ? c.after : before) << before << " to " << c.to;
    }
}

TEST(Variant, Describe) {
    // By-reference values print what they point at, so s = -2 is expected as "BYREF I2 -2". A null
    // pointer must print as "(null)" and not be followed.
    std::string text = "abc";
    int16_t s = -2;
    int32_t l = 9;
    const std::pair<Variant, const char*> cases[] = {
        {Variant(), "EMPTY"},
        {Variant::Bool(true), "BOOL TRUE"},
        {Variant::Bool(false), "BOOL FALSE"},
        {Variant::I2(-3), "I2 -3"},
        {Variant::UI2(5), "UI2 5"},
        {Variant::I4(7), "I4 7"},
        {Variant::Cy(4294967296), "CY 4294967296"},
        {Variant::Bstr("text"), "BSTR text"},
        {Variant::BstrRef(&text), "BYREF BSTR abc"},
        {Variant::I2Ref(&s), "BYREF I2 -2"},
        {Variant::I4Ref(&l), "BYREF I4 9"},
        {Variant::BstrRef(nullptr), "BYREF BSTR (null)"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(v.Describe(), want);
}

}  // namespace
