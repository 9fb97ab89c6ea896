// Win32-style basic types and constants used throughout the controls and the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using HRESULT = int32_t;
using DISPID = int32_t;

// BOOL is a 32-bit integer, so other non-zero values also count as true; test against FALSE, not
// for equality with TRUE.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Success is decided by the sign alone, so S_FALSE also passes; compare with S_OK where the two
// must be told apart.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Failure codes have the top bit set, which the cast turns into a negative number: 0x8002000A
// becomes -2147352566, and FAILED then holds.
constexpr HRESULT MakeHResult(uint32_t v) { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
constexpr HRESULT SELFREG_E_TYPELIB = MakeHResult(0x80040200);
constexpr HRESULT SELFREG_E_CLASS = MakeHResult(0x80040201);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHResult(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHResult(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHResult(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHResult(0x80020006);
constexpr HRESULT DISP_E_EXCEPTION = MakeHResult(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000A);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHResult(0x8002000E);

constexpr DISPID DISPID_ABOUTBOX = -552;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_DEVICECHANGE = 0x0219;
// Start of the range for application-defined messages; lower numbers belong to the system.
constexpr UINT WM_USER = 0x0400;

// WM_DEVICECHANGE events and broadcast records.
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;

struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};

    friend bool operator==(const GUID&, const GUID&) = default;
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
    std::string ToString() const;
    // Accepts the form above with or without braces, any case.
    static std::optional<GUID> Parse(std::string_view text);
};
using CLSID = GUID;
using IID = GUID;

// Compile-time GUID from its registry text, e.g. MakeGuid("{8A96417F-C83E-445D-B9D2-AC0FBAC2166C}").
constexpr GUID MakeGuid(const char (&s)[39]) {
    // Expects a hex digit; whatever is not 0-9 or a-f is computed as an upper-case letter.
    auto hex = [](char c) -> uint32_t {
        return c >= '0' && c <= '9' ? uint32_t(c - '0')
               : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
                                      : uint32_t(c - 'A' + 10);
    };
    // Folds n digits starting at pos, highest first: "C83E" goes 0xC, 0xC8, 0xC83, 0xC83E. The
    // fixed positions below skip the opening brace at 0 and the hyphens at 9, 14, 19 and 24.
    auto field = [&](int pos, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 4) | hex(s[pos + i]);
        return v;
    };
    GUID g{};
    g.Data1 = field(1, 8);
    g.Data2 = static_cast<uint16_t>(field(10, 4));
    g.Data3 = static_cast<uint16_t>(field(15, 4));
    // The last two groups are single bytes in text order, not one number. For the example above,
    // Data4 starts B9 D2 and the loop adds AC 0F BA C2 16 6C.
    g.Data4[0] = static_cast<uint8_t>(field(20, 2));
    g.Data4[1] = static_cast<uint8_t>(field(22, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(field(25 + 2 * i, 2));
    return g;
}

// Common start of the broadcast records: read dbch_devicetype through this type first, and treat
// the record as a larger one only when the type matches.
struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};

// Its first three fields mirror DEV_BROADCAST_HDR and must keep that order and size, since a
// receiver looks at the record through the header first.
struct DEV_BROADCAST_DEVICEINTERFACE {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    // First character of a zero-terminated name that runs on past the struct, so a record needs
    // room for the whole name and dbcc_size, not sizeof, tells its extent. The name starts at byte
    // 28, after 12 bytes of header and a 16-byte GUID.
    char dbcc_name[1];
};
