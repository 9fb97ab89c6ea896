// One table of set-and-read-back cases for the value members of the Tarvel-K
// control: run in-process by DISPID and through tvdriver by name.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "control/core/dispatch_table.h"
#include "platform/automation.h"

namespace tvtest {

// Carries both keys of a member, so that one table serves callers that invoke by number and
// callers that write the name into a script.
struct AccessorMember {
    // Zero can't mark "no call", because it is a valid DISPID (DISPID_VALUE); the null name does
    // that.
    DISPID id = 0;
    const char* name = nullptr;  // null: no call
};
// Builds both keys from one identifier: TV_ACCESSOR(SetBreak) gives dispid_k::SetBreak and
// "SetBreak", so number and name can't drift apart, and a name without a DISPID fails to compile.
// The spelling must be that of the dispid_k constant, as in SetSHModle, whose getter is
// GetSHModel.
#define TV_ACCESSOR(member) ::tvtest::AccessorMember{dispid_k::member, #member}

// One step: an optional setter call, then a getter call that shows what is stored. Through
// tvdriver it becomes two script lines, or one without a setter, and the test takes the same
// number of result lines. Moving or inserting a case can change what later ones see: the last two
// have no setter and rely on the model and version texts stored further up.
struct AccessorCase {
    AccessorMember set;
    std::vector<Variant> setArgs;
    // S_OK makes the driver test expect "result: EMPTY"; for another code it expects a line
    // starting with ErrorPrefix of that code. The getter runs either way, so a refused call also
    // proves that the old value stayed: after 70000 is refused, the fill byte still reads 0.
    HRESULT setResult;  // what the setter's Invoke answers
    // Needed in every case, as its name goes into the script without a null check.
    AccessorMember get;
    // May name the unit by another number than the setter did: a port stored with 3 is read back
    // with 2, as both mean unit 2.
    std::vector<Variant> getArgs;
    // Type name, a space and the value, so a getter that answers with the wrong type fails too; an
    // empty string leaves "BSTR " with its trailing space. For cut texts the width counts in
    // bytes: three Korean syllables take 9 bytes, the customer field holds 8, so two syllables (6
    // bytes) remain and not a broken third.
    std::string expected;  // the getter's result as Variant::Describe gives it
};

// Cases in order; each sees the state the earlier ones left.
inline std::vector<AccessorCase> AccessorCases() {
    using V = Variant;
    const HRESULT ok = S_OK;
    // For numbers that don't fit the parameter's type, such as 70000 for a 16-bit one.
    const HRESULT overflow = DISP_E_OVERFLOW;
    return {
        // Run flag.
        {TV_ACCESSOR(SetBreak), {V::Bool(true)}, ok, TV_ACCESSOR(GetBreak), {}, "BOOL TRUE"},
        {TV_ACCESSOR(SetBreak), {V::Bool(false)}, ok, TV_ACCESSOR(GetBreak), {}, "BOOL FALSE"},
        // The fill byte keeps its low 8 bits; a value past 16 bits is refused
        // before the member runs and changes nothing.
        {TV_ACCESSOR(SetDefaultData), {V::I2(0x1FF)}, ok, TV_ACCESSOR(GetDefaultData), {}, "I2 255"},
        {TV_ACCESSOR(SetDefaultData), {V::I2(0x1234)}, ok, TV_ACCESSOR(GetDefaultData), {}, "I2 52"},
        {TV_ACCESSOR(SetDefaultData), {V::I2(-1)}, ok, TV_ACCESSOR(GetDefaultData), {}, "I2 255"},
        {TV_ACCESSOR(SetDefaultData), {V::I2(0)}, ok, TV_ACCESSOR(GetDefaultData), {}, "I2 0"},
        {TV_ACCESSOR(SetDefaultData), {V::I4(70000)}, overflow, TV_ACCESSOR(GetDefaultData), {}, "I2 0"},
        // Flags, each to the opposite of its default and back.
        {TV_ACCESSOR(SetClearFileLoad), {V::Bool(false)}, ok, TV_ACCESSOR(GetClearFileLoad), {}, "BOOL FALSE"},
        {TV_ACCESSOR(SetClearFileLoad), {V::I4(2)}, ok, TV_ACCESSOR(GetClearFileLoad), {}, "BOOL TRUE"},
        {TV_ACCESSOR(SetClearSelectDevice), {V::Bool(true)}, ok, TV_ACCESSOR(GetClearSelectDevice), {}, "BOOL TRUE"},
        {TV_ACCESSOR(SetClearSelectDevice), {V::Bool(false)}, ok, TV_ACCESSOR(GetClearSelectDevice), {}, "BOOL FALSE"},
        {TV_ACCESSOR(SetChecksumFileLoad), {V::Bool(false)}, ok, TV_ACCESSOR(GetChecksumFileLoad), {}, "BOOL FALSE"},
        {TV_ACCESSOR(SetCRCSumFileLoad), {V::Bool(false)}, ok, TV_ACCESSOR(GetCRCSumFileLoad), {}, "BOOL FALSE"},
        {TV_ACCESSOR(SetOverSizeFileLoad), {V::Bool(true)}, ok, TV_ACCESSOR(GetOverSizeFileLoad), {}, "BOOL TRUE"},
        {TV_ACCESSOR(SetFlushMMF), {V::Bool(false)}, ok, TV_ACCESSOR(GetFlushMMF), {}, "BOOL FALSE"},
        {TV_ACCESSOR(SetFlushMMF), {V::Bool(true)}, ok, TV_ACCESSOR(GetFlushMMF), {}, "BOOL TRUE"},
        {TV_ACCESSOR(SetCompTrans), {V::Bool(false)}, ok, TV_ACCESSOR(GetCompTrans), {}, "BOOL FALSE"},
        // Offsets: the currency's raw 64 bits, unscaled, past 4 GiB and signed.
        {TV_ACCESSOR(SetFileOffset), {V::Cy(4294967296)}, ok, TV_ACCESSOR(GetFileOffset), {}, "CY 4294967296"},
        {TV_ACCESSOR(SetFileOffset), {V::Cy(-1)}, ok, TV_ACCESSOR(GetFileOffset), {}, "CY -1"},
        {TV_ACCESSOR(SetBufferOffset), {V::Cy(4294967297)}, ok, TV_ACCESSOR(GetBufferOffset), {}, "CY 4294967297"},
        {TV_ACCESSOR(SetBufferStart), {V::Cy(INT64_MAX)}, ok, TV_ACCESSOR(GetBufferStart), {},
         "CY 9223372036854775807"},
        {TV_ACCESSOR(SetBufferEnd), {V::Cy(0x3A3DFFFFF)}, ok, TV_ACCESSOR(GetBufferEnd), {}, "CY 15634268159"},
        {TV_ACCESSOR(SetBufferEnd), {V::I4(-2)}, ok, TV_ACCESSOR(GetBufferEnd), {}, "CY -2"},
        // File-name masks, in page order.
        {TV_ACCESSOR(SetBinaryFileType), {V::Bstr("*.bin;*.img")}, ok, TV_ACCESSOR(GetBinaryFileType), {},
         "BSTR *.bin;*.img"},
        {TV_ACCESSOR(SetIntelFileType), {V::Bstr("*.ihx")}, ok, TV_ACCESSOR(GetIntelFileType), {}, "BSTR *.ihx"},
        {TV_ACCESSOR(SetMotorolaFileType), {V::Bstr("*.s28;*.s37")}, ok, TV_ACCESSOR(GetMotorolaFileType), {},
         "BSTR *.s28;*.s37"},
        {TV_ACCESSOR(SetTektronixFileType), {V::Bstr("*.tek")}, ok, TV_ACCESSOR(GetTektronixFileType), {},
         "BSTR *.tek"},
        {TV_ACCESSOR(SetASCIIFileType), {V::Bstr("*.asc;*.txt")}, ok, TV_ACCESSOR(GetASCIIFileType), {},
         "BSTR *.asc;*.txt"},
        {TV_ACCESSOR(SetBlueCoreFileType), {V::Bstr("*.xdv")}, ok, TV_ACCESSOR(GetBlueCoreFileType), {},
         "BSTR *.xdv"},
        {TV_ACCESSOR(SetJedecFileType), {V::Bstr("*.jed;*.jdc")}, ok, TV_ACCESSOR(GetJedecFileType), {},
         "BSTR *.jed;*.jdc"},
        {TV_ACCESSOR(SetPofFileType), {V::Bstr("my files *.pof")}, ok, TV_ACCESSOR(GetPofFileType), {},
         "BSTR my files *.pof"},
        {TV_ACCESSOR(SetPrgFileType), {V::Bstr("")}, ok, TV_ACCESSOR(GetPrgFileType), {}, "BSTR "},
        // Unit settings: 1 is unit 1, every other number unit 2.
        {TV_ACCESSOR(SetNetIP), {V::I4(1), V::Bstr("127.0.0.1")}, ok, TV_ACCESSOR(GetNetIP), {V::I4(1)},
         "BSTR 127.0.0.1"},
        {TV_ACCESSOR(SetNetIP), {V::I4(0), V::Bstr("127.0.0.9")}, ok, TV_ACCESSOR(GetNetIP), {V::I4(2)},
         "BSTR 127.0.0.9"},
        {TV_ACCESSOR(SetNetIP), {V::I4(-7), V::Bstr("127.0.0.2")}, ok, TV_ACCESSOR(GetNetIP), {V::I4(0)},
         "BSTR 127.0.0.2"},
        {TV_ACCESSOR(SetNetPort), {V::I4(1), V::I4(9001)}, ok, TV_ACCESSOR(GetNetPort), {V::I4(1)}, "I4 9001"},
        {TV_ACCESSOR(SetNetPort), {V::I4(3), V::I4(9002)}, ok, TV_ACCESSOR(GetNetPort), {V::I4(2)}, "I4 9002"},
        {TV_ACCESSOR(SetNetPW), {V::I4(1), V::Bstr("0F0F0F0F")}, ok, TV_ACCESSOR(GetNetPW), {V::I4(1)},
         "BSTR 0F0F0F0F"},
        {TV_ACCESSOR(SetNetPW), {V::I4(2), V::Bstr("")}, ok, TV_ACCESSOR(GetNetPW), {V::I4(5)}, "BSTR "},
        // Unit selection without a reload.
        {TV_ACCESSOR(SaveSerialNO), {V::I2(1)}, ok, TV_ACCESSOR(GetSerialNO), {}, "I2 1"},
        {TV_ACCESSOR(SaveSerialNO), {V::I2(0)}, ok, TV_ACCESSOR(GetSerialNO), {}, "I2 0"},
        {TV_ACCESSOR(SaveSerialNO), {V::I2(-1)}, ok, TV_ACCESSOR(GetSerialNO), {}, "I2 -1"},
        // Vendor header fields: a text longer than its field is cut to the
        // field's width, whole UTF-8 characters only; a text of the full
        // width stays whole.
        {TV_ACCESSOR(SetSHModle), {V::Bstr("SM-G998N ULTRA 512GB")}, ok, TV_ACCESSOR(GetSHModel), {},
         "BSTR SM-G998N ULTRA 512GB"},
        {TV_ACCESSOR(SetSHModle), {V::Bstr("SM-G998N ULTRA 512GB+")}, ok, TV_ACCESSOR(GetSHModel), {},
         "BSTR SM-G998N ULTRA 512GB"},
        {TV_ACCESSOR(SetSHCountry), {V::Bstr("KOREA / SEOUL / GANGNAM / PRODUCTION LINE 7")}, ok,
         TV_ACCESSOR(GetSHCountry), {}, "BSTR KOREA / SEOUL / GANGNAM / PRODUCTION LIN"},
        {TV_ACCESSOR(SetSHCustomer), {V::Bstr("CUSTOMER9")}, ok, TV_ACCESSOR(GetSHCustomer), {}, "BSTR CUSTOMER"},
        {TV_ACCESSOR(SetSHCustomer), {V::Bstr("\xEA\xB0\x80\xEB\x82\x98\xEB\x8B\xA4")}, ok,
         TV_ACCESSOR(GetSHCustomer), {}, "BSTR \xEA\xB0\x80\xEB\x82\x98"},
        {TV_ACCESSOR(SetSHDate), {V::Bstr("2026-12-14 13:56")}, ok, TV_ACCESSOR(GetSHDate), {},
         "BSTR 2026-12-14 13:"},
        {TV_ACCESSOR(SetSHManager), {V::Bstr("Hong Gildong, line manager")}, ok, TV_ACCESSOR(GetSHManager), {},
         "BSTR Hong Gildong, line manag"},
        {TV_ACCESSOR(SetSHVersion), {V::Bstr("G998NKSU1AUA7")}, ok, TV_ACCESSOR(GetSHVersion), {},
         "BSTR G998NKSU1AUA7"},
        {TV_ACCESSOR(SetSHCheckSum), {V::Bstr("0x00AB00CD00EF")}, ok, TV_ACCESSOR(GetSHCheckSum), {},
         "BSTR 0x00AB00CD"},
        {TV_ACCESSOR(SetSHCRCSum), {V::Bstr("1234")}, ok, TV_ACCESSOR(GetSHCRCSum), {}, "BSTR 1234"},
        {TV_ACCESSOR(SetSHProductNo), {V::Bstr("PN-0000000000000000001")}, ok, TV_ACCESSOR(GetSHProductNo), {},
         "BSTR PN-00000000000000000"},
        {TV_ACCESSOR(SetSHMemory), {V::Bstr("KLMAG1JETD-B041")}, ok, TV_ACCESSOR(GetSHMemory), {},
         "BSTR KLMAG1JETD-B041"},
        {TV_ACCESSOR(SetSHSecCode), {V::Bstr("")}, ok, TV_ACCESSOR(GetSHSecCode), {}, "BSTR "},
        {TV_ACCESSOR(SetSHEtc), {V::Bstr(std::string(45, 'e'))}, ok, TV_ACCESSOR(GetSHEtc), {},
         "BSTR " + std::string(40, 'e')},
        // A setter leaves the other fields as they were.
        {{}, {}, ok, TV_ACCESSOR(GetSHModel), {}, "BSTR SM-G998N ULTRA 512GB"},
        {{}, {}, ok, TV_ACCESSOR(GetSHVersion), {}, "BSTR G998NKSU1AUA7"},
    };
}

// A value as a tvdriver argument.
inline std::string ScriptArgument(const Variant& v) {
    // The prefix keeps the argument's type, so the driver passes on the same type as the table: 1
    // as I2 is "i2:1", as I4 "i4:1". A case that uses a further type needs a branch here.
    switch (v.vt()) {
        case VT_BOOL: return v.boolVal() ? "bool:1" : "bool:0";
        case VT_I2: return "i2:" + std::to_string(v.iVal());
        case VT_UI2: return "ui2:" + std::to_string(v.uiVal());
        case VT_I4: return "i4:" + std::to_string(v.lVal());
        // The raw 64-bit integer, not the currency amount, which would be a ten-thousandth of it;
        // Cy(4294967296) is written "cy:4294967296".
        case VT_CY: return "cy:" + std::to_string(v.cyVal().int64);
        case VT_BSTR: {
            // Quoted because ScriptLine separates arguments by spaces: "my files *.pof" has to
            // stay one argument, and an empty text still has to appear, as str:"".
            std::string s = "str:\"";
            for (char c : v.bstrVal()) {
                // The backslash goes in before the character it protects, so a"b is written
                // "a\"b". Bytes of multi-byte UTF-8 characters never equal either of these two and
                // pass unchanged. Line breaks aren't escaped, so table texts must stay on one
                // line.
                if (c == '"' || c == '\\') s += '\\';
                s += c;
            }
            return s + "\"";
        }
        default: return "?";
    }
}

inline std::string ScriptLine(const AccessorMember& m, const std::vector<Variant>& args) {
    // The name must not be null; callers test a setter's name first.
    std::string line = m.name;
    // Each argument brings its own leading space, so a call without arguments is the bare name.
    for (const Variant& a : args) line += " " + ScriptArgument(a);
    // The line break ends the call; the driver test relies on one result line for each script
    // line.
    return line + "\n";
}

// How tvdriver reports a failed call: "error: 0x80020005 ...".
inline std::string ErrorPrefix(HRESULT hr) {
    // Room to spare: 9 characters of text, 8 digits and the closing null make 18.
    char text[32];
    // HRESULT is signed and failure codes are negative; the cast gives %X the unsigned value it
    // expects. DISP_E_OVERFLOW becomes "error: 0x8002000A".
    std::snprintf(text, sizeof text, "error: 0x%08X", static_cast<uint32_t>(hr));
    return text;
}

}  // namespace tvtest
