/*
 * Turns text call lines into typed automation arguments, and results and window messages back into
 * printable text. A line goes through Tokenize; ParseArguments then skips the first token, the
 * member name, and has ParseArgument fill one Argument for each of the others. By-reference
 * variants point into their own Argument, so the deque must stay alive through the call, after
 * which OutText reads what the call left there. DescribeHResult and FormatMessage cover the return
 * code and the messages. Parse failures come back as false or an empty optional, with a reason if
 * the caller passed an error string.
 */
#include "tests/driver/driver_text.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "control/buffer/base/messages.h"

namespace tvdriver {

// Works in one pass. Quotes switch blank handling off and on but do not end a token, so str:"a b"c
// becomes the single token str:a bc.
std::optional<std::vector<std::string>> Tokenize(const std::string& line, std::string* error) {
    std::vector<std::string> tokens;
    std::string cur;
    bool inToken = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            // A backslash escapes only a quote or another backslash; before anything else it is
            // kept, so "C:\dir" needs no doubling. A quoted path that ends in a backslash must
            // double that last one, or it would escape the closing quote.
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                cur += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            quoted = true;
            // Set at the quote itself, so that "" yields an empty token instead of nothing.
            inToken = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inToken) tokens.push_back(std::move(cur));
            // A moved-from string has no guaranteed content, so it is cleared before the next
            // token.
            cur.clear();
            inToken = false;
        } else {
            cur += c;
            inToken = true;
        }
    }
    if (quoted) {
        if (error) *error = "unterminated quote";
        return std::nullopt;
    }
    // The last token has no blank after it to push it.
    if (inToken) tokens.push_back(std::move(cur));
    return tokens;
}

namespace {

// Parses as 64-bit first and then narrows, so one routine serves each target type. *out is written
// only on success.
template <class T>
bool ParseInt(const std::string& text, T* out) {
    if (text.empty()) return false;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be used up: "12x", "1.5" and a leading "+" or blank are refused, as are
    // numbers beyond 64 bits.
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    // The upper bound is compared unsigned, and only for positive v, since a negative one would
    // turn into a huge number. For uint16_t, -1 fails the lower bound, 65535 passes and 65536
    // fails.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return false;
    *out = static_cast<T>(v);
    return true;
}

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// Splits at the first colon, so the value may hold more of them: str:C:\x gives type str and value
// C:\x. The type name ignores case.
bool ParseArgument(const std::string& token, Argument& arg, std::string* error) {
    size_t colon = token.find(':');
    if (colon == std::string::npos) {
        if (error) *error = "bad argument '" + token + "': expected type:value";
        return false;
    }
    std::string type = Lower(token.substr(0, colon));
    std::string value = token.substr(colon + 1);
    // Returns false so that a branch can report and leave in one statement.
    auto bad = [&](const char* what) {
        if (error) *error = "bad argument '" + token + "': " + what;
        return false;
    };
    if (type == "bool") {
        std::string v = Lower(value);
        if (v == "1" || v == "true") arg.value = Variant::Bool(true);
        else if (v == "0" || v == "false") arg.value = Variant::Bool(false);
        else return bad("expected 0, 1, true or false");
    } else if (type == "i2") {
        int16_t v;
        if (!ParseInt(value, &v)) return bad("expected an integer from -32768 to 32767");
        arg.value = Variant::I2(v);
    } else if (type == "ui2") {
        uint16_t v;
        if (!ParseInt(value, &v)) return bad("expected an integer from 0 to 65535");
        arg.value = Variant::UI2(v);
    } else if (type == "i4") {
        int32_t v;
        if (!ParseInt(value, &v)) return bad("expected a 32-bit integer");
        arg.value = Variant::I4(v);
    } else if (type == "cy") {
        int64_t v;
        if (!ParseInt(value, &v)) return bad("expected a 64-bit integer");
        arg.value = Variant::Cy(v);
    } else if (type == "str") {
        arg.value = Variant::Bstr(value);
    } else if (type == "refstr") {
        arg.out = Argument::Out::Str;
        arg.str = value;
        // The variant keeps the address of arg.str, so arg must not be copied or moved from here
        // on.
        arg.value = Variant::BstrRef(&arg.str);
    } else if (type == "refi4") {
        // Parsed straight into the storage the variant will point at; out is set only once that
        // has worked.
        if (!ParseInt(value, &arg.i4)) return bad("expected a 32-bit integer");
        arg.out = Argument::Out::I4;
        arg.value = Variant::I4Ref(&arg.i4);
    } else if (type == "refi2") {
        if (!ParseInt(value, &arg.i2)) return bad("expected an integer from -32768 to 32767");
        arg.out = Argument::Out::I2;
        arg.value = Variant::I2Ref(&arg.i2);
    } else {
        return bad("unknown type (bool, i2, ui2, i4, cy, str, refstr, refi4, refi2)");
    }
    return true;
}

// Starts at 1 because token 0 is the member name. New elements are appended to args, and parsing
// stops at the first bad token, leaving the elements built so far, including the failed one.
bool ParseArguments(const std::vector<std::string>& tokens, std::deque<Argument>& args, std::string* error) {
    for (size_t i = 1; i < tokens.size(); ++i) {
        // The variant may point into the element, so it is built in place.
        Argument& a = args.emplace_back();
        if (!ParseArgument(tokens[i], a, error)) return false;
    }
    return true;
}

// Gives an empty string for an argument passed by value; since a refstr may be empty too, look at
// out to tell them apart.
std::string Argument::OutText() const {
    switch (out) {
        case Out::Str: return str;
        case Out::I4: return std::to_string(i4);
        case Out::I2: return std::to_string(i2);
        case Out::None: break;
    }
    return {};
}

const char* HResultName(HRESULT hr) {
    struct Known {
        HRESULT hr;
        const char* name;
    };
    static constexpr Known kKnown[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
        {SELFREG_E_TYPELIB, "SELFREG_E_TYPELIB"},
        {SELFREG_E_CLASS, "SELFREG_E_CLASS"},
        {DISP_E_UNKNOWNINTERFACE, "DISP_E_UNKNOWNINTERFACE"},
        {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
        {DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND"},
        {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
        {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME"},
        {DISP_E_EXCEPTION, "DISP_E_EXCEPTION"},
        {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
        {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
    };
    for (const Known& k : kKnown)
        if (k.hr == hr) return k.name;
    return "";
}

// For S_FALSE this gives "0x00000001 S_FALSE". The cast matches %X and shows negative failure
// codes as their usual eight digits.
std::string DescribeHResult(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
    std::string s = buf;
    const char* name = HResultName(hr);
    // An unknown code has an empty name, so the hex number stands alone without a trailing blank.
    if (*name) s += std::string(" ") + name;
    return s;
}

namespace {

// Reads up to the terminating zero, and writes line breaks as \n and \r so that a message stays on
// one line.
std::string Text(const void* p) {
    if (!p) return "(null)";
    std::string s;
    for (const char* c = static_cast<const char*>(p); *c; ++c) {
        if (*c == '\n') s += "\\n";
        else if (*c == '\r') s += "\\r";
        else s += *c;
    }
    return s;
}

// Output is cut at 95 characters, so it is used for short numeric formats; texts of any length are
// appended by the callers.
std::string Printf(const char* fmt, auto... v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, v...);
    return buf;
}

}  // namespace

// For messages that carry text, a parameter is read as a pointer, so the sender's buffer must
// still be alive during this call.
std::string FormatMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    // WPARAM is unsigned; going through intptr_t prints -1 as "-1" and not as a huge number.
    auto num = [](WPARAM w) { return std::to_string(static_cast<intptr_t>(w)); };
    switch (msg) {
        case UM_FIRMWARE_VERSION:
            return "UM_FIRMWARE_VERSION " + Text(reinterpret_cast<const void*>(wParam));
        case UM_OPERATION_STATE:
            return "UM_OPERATION_STATE " + num(wParam) + " " + std::to_string(lParam);
        case UM_PROGRESS_RANGE:
            return "UM_PROGRESS_RANGE " + num(wParam) + " " + std::to_string(lParam);
        case UM_PROGRESS_POS:
            return "UM_PROGRESS_POS " + num(wParam) + " " + std::to_string(lParam);
        case UM_DEVICE_CHANGE:
            return Printf("UM_DEVICE_CHANGE 0x%04" PRIXPTR, wParam);
        case UM_MESSAGE_REQUEST:
            // The request number decides what lParam is: a text pointer below MK_COMMAND_STATE, a
            // bit pattern printed in hex at it, and a plain number above it.
            if (wParam < MK_COMMAND_STATE)
                return "UM_MESSAGE_REQUEST " + num(wParam) + " " + Text(reinterpret_cast<const void*>(lParam));
            if (wParam == MK_COMMAND_STATE)
                return Printf("UM_MESSAGE_REQUEST 5 0x%08X", static_cast<uint32_t>(lParam));
            return "UM_MESSAGE_REQUEST " + num(wParam) + " " + std::to_string(lParam);
        case WM_DEVICECHANGE: {
            std::string s = Printf("WM_DEVICECHANGE 0x%04" PRIXPTR, wParam);
            auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
            // lParam may be null, and dbcc_name exists only in the device interface form, so the
            // common header is checked before the cast to the larger struct.
            if (hdr && hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE)
                s += " " + Text(reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE*>(lParam)->dbcc_name);
            return s;
        }
        default:
            // Nothing is known about lParam here, so it is printed as a number and never followed
            // as a pointer.
            return Printf("0x%04X ", msg) + num(wParam) + " " + std::to_string(lParam);
    }
}

}  // namespace tvdriver
