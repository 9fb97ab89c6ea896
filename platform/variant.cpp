/*
 * Builds tagged automation values and converts them in place between the boolean, integer,
 * currency and string types. The factories pair a type tag with the one member that holds the
 * payload, and later code picks the member to read from that tag alone. Conversion brings the
 * source to one signed 64-bit integer, then range-checks it and rebuilds the value through a
 * factory for the target. By-reference values can be described but not converted.
 */
#include <charconv>
#include <limits>
#include <string>

#include "platform/automation.h"

Variant Variant::Bool(bool v) {
    Variant r;
    r.vt_ = VT_BOOL;
    r.boolVal_ = v ? VARIANT_TRUE : VARIANT_FALSE;
    return r;
}

Variant Variant::I2(int16_t v) {
    Variant r;
    r.vt_ = VT_I2;
    r.iVal_ = v;
    return r;
}

Variant Variant::UI2(uint16_t v) {
    Variant r;
    r.vt_ = VT_UI2;
    r.uiVal_ = v;
    return r;
}

Variant Variant::I4(int32_t v) {
    Variant r;
    r.vt_ = VT_I4;
    r.lVal_ = v;
    return r;
}

Variant Variant::Cy(int64_t v) {
    Variant r;
    r.vt_ = VT_CY;
    r.cyVal_.int64 = v;
    return r;
}

Variant Variant::Bstr(std::string v) {
    Variant r;
    r.vt_ = VT_BSTR;
    r.bstr_ = std::move(v);
    return r;
}

// Stores the pointer, not the text, so the caller's string must stay alive for as long as this
// value may be followed, as Describe does.
Variant Variant::BstrRef(std::string* p) {
    Variant r;
    r.vt_ = VT_BYREF | VT_BSTR;
    r.pbstr_ = p;
    return r;
}

Variant Variant::I2Ref(int16_t* p) {
    Variant r;
    r.vt_ = VT_BYREF | VT_I2;
    r.piVal_ = p;
    return r;
}

Variant Variant::I4Ref(int32_t* p) {
    Variant r;
    r.vt_ = VT_BYREF | VT_I4;
    r.plVal_ = p;
    return r;
}

namespace {

// Strict decimal integer: an optional sign, then one or more digits.
HRESULT ParseDecimal(const std::string& text, int64_t* out) {
    size_t digits = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) digits = 1;
    // Catches both an empty string and a lone sign; from here on text[0] exists.
    if (digits == text.size()) return DISP_E_TYPEMISMATCH;
    for (size_t i = digits; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return DISP_E_TYPEMISMATCH;
    // std::from_chars takes a leading minus but rejects a plus, so only the plus is stepped over.
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), *out, 10);
    (void)end;
    // The syntax is already proven, so the only error left is a number too large for 64 bits.
    return ec == std::errc() ? S_OK : DISP_E_OVERFLOW;
}

bool IsTarget(uint16_t vt) {
    switch (vt) {
        case VT_BOOL:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_CY:
        case VT_BSTR: return true;
        default: return false;
    }
}

}  // namespace

// The value is replaced only after every check has passed, so a failed conversion leaves it as it
// was. Example: BSTR "70000" to I2 parses to 70000, exceeds 32767 and returns DISP_E_OVERFLOW with
// the string intact.
HRESULT Variant::ChangeType(uint16_t target) {
    if ((vt_ & VT_BYREF) || !IsTarget(target)) return DISP_E_TYPEMISMATCH;
    if (vt_ == target) return S_OK;

    // The source as one 64-bit integer. A BOOL crossing our interfaces is TRUE
    // (non-zero) or FALSE, so TRUE becomes 1 here, not the automation -1.
    // EMPTY counts as zero, as in automation.
    int64_t value = 0;
    switch (vt_) {
        case VT_EMPTY: value = 0; break;
        case VT_BOOL: value = boolVal_ != VARIANT_FALSE ? 1 : 0; break;
        case VT_I2: value = iVal_; break;
        case VT_UI2: value = uiVal_; break;
        case VT_I4: value = lVal_; break;
        case VT_CY: value = cyVal_.int64; break;  // the raw value, never scaled
        case VT_BSTR: {
            if (target == VT_BSTR) break;
            HRESULT hr = ParseDecimal(bstr_, &value);
            if (FAILED(hr)) return hr;
            break;
        }
        default: return DISP_E_TYPEMISMATCH;
    }

    auto inRange = [value](int64_t lo, int64_t hi) { return value >= lo && value <= hi; };
    switch (target) {
        case VT_BOOL: *this = Bool(value != 0); break;
        case VT_I2:
            if (!inRange(std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()))
                return DISP_E_OVERFLOW;
            *this = I2(static_cast<int16_t>(value));
            break;
        // A negative source is refused, not wrapped: I2 -1 gives DISP_E_OVERFLOW and never 65535.
        case VT_UI2:
            if (!inRange(0, std::numeric_limits<uint16_t>::max())) return DISP_E_OVERFLOW;
            *this = UI2(static_cast<uint16_t>(value));
            break;
        case VT_I4:
            if (!inRange(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()))
                return DISP_E_OVERFLOW;
            *this = I4(static_cast<int32_t>(value));
            break;
        case VT_CY: *this = Cy(value); break;
        // EMPTY turns into a string with no characters, although it counts as 0 for the numeric
        // targets. A BOOL gives "1" or "0".
        case VT_BSTR: *this = Bstr(vt_ == VT_EMPTY ? std::string() : std::to_string(value)); break;
    }
    return S_OK;
}

// By-reference types are read through their pointer at the time of the call, and a null pointer
// prints as "(null)".
std::string Variant::Describe() const {
    auto text = [](const std::string* p) { return p ? *p : std::string("(null)"); };
    switch (vt_) {
        case VT_EMPTY: return "EMPTY";
        case VT_BOOL: return boolVal() ? "BOOL TRUE" : "BOOL FALSE";
        case VT_I2: return "I2 " + std::to_string(iVal_);
        case VT_UI2: return "UI2 " + std::to_string(uiVal_);
        case VT_I4: return "I4 " + std::to_string(lVal_);
        case VT_CY: return "CY " + std::to_string(cyVal_.int64);
        case VT_BSTR: return "BSTR " + bstr_;
        case VT_BYREF | VT_BSTR: return "BYREF BSTR " + text(pbstr_);
        case VT_BYREF | VT_I2: return "BYREF I2 " + (piVal_ ? std::to_string(*piVal_) : std::string("(null)"));
        case VT_BYREF | VT_I4: return "BYREF I4 " + (plVal_ ? std::to_string(*plVal_) : std::string("(null)"));
        default: return "VT " + std::to_string(vt_);
    }
}
