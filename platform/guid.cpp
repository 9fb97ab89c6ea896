/*
 * Converts GUIDs to and from their text form and holds the shared counter of ModuleLock.
 */
#include <cstdio>

#include "platform/automation.h"
#include "platform/wintypes.h"

std::string GUID::ToString() const {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1, Data2, Data3,
                  Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
    return buf;
}

std::optional<GUID> GUID::Parse(std::string_view text) {
    // The braced form is reduced to its 36 inner characters, so one check covers both spellings;
    // the braces are put back for MakeGuid.
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') return std::nullopt;
        text = text.substr(1, 36);
    }
    if (text.size() != 36) return std::nullopt;
    for (size_t i = 0; i < 36; ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return std::nullopt;
    }
    char braced[39];
    braced[0] = '{';
    text.copy(braced + 1, 36);
    braced[37] = '}';
    braced[38] = '\0';
    return MakeGuid(braced);
}

std::atomic<long>& platform::ModuleLock::count() {
    // As a function-local static, the counter is initialised on first use, even from another
    // file's static initialiser.
    static std::atomic<long> c{0};
    return c;
}
