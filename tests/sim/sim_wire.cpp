/*
 * Wraps and unwraps the text a connection carries: ParseLength reads the header that Frame writes,
 * ParseRequest takes the text behind it apart, and ReplyText and FormatErrorText build answers
 * under the same token. The functions share no changing state, so several threads can call them at
 * once.
 */
#include "sim_wire.h"

#include <cstdio>

namespace tvksim {

std::string Frame(const std::string& text) {
    char digits[16];
    // Five is a minimum width: 12 bytes give "00012", and a text must stay below 100,000 bytes to
    // keep the field at five digits.
    std::snprintf(digits, sizeof digits, "%05zu", text.size());
    return digits + text;
}

std::optional<int> ParseLength(const std::string& header) {
    if (header.size() != 5) return std::nullopt;
    int value = 0;
    for (char c : header) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Of a key sent twice the first wins; the pointer looks into args and lasts while they stay
// unchanged.
const std::string* Request::Arg(const std::string& key) const {
    for (const auto& [k, v] : args)
        if (k == key) return &v;
    return nullptr;
}

std::optional<Request> ParseRequest(const std::string& token, const std::string& text) {
    const std::string head = token + "&COM:";
    if (text.compare(0, head.size(), head) != 0) return std::nullopt;
    Request req;
    size_t pos = head.size();
    size_t amp = text.find('&', pos);
    req.name = text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (req.name.empty() || req.name.find(':') != std::string::npos) return std::nullopt;
    while (amp != std::string::npos) {
        pos = amp + 1;
        amp = text.find('&', pos);
        std::string part = text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t colon = part.find(':');
        // Cutting at the first colon lets a value hold colons: "PATH:a:b" gives PATH and "a:b". A
        // trailing '&' leaves an empty part and is refused.
        if (colon == std::string::npos || colon == 0) return std::nullopt;
        req.args.emplace_back(part.substr(0, colon), part.substr(colon + 1));
    }
    return req;
}

std::string ReplyText(const std::string& token, const std::string& result, const std::string& name,
                      const std::string& values) {
    return token + "&RES:" + result + "&COM:" + name + values;
}

std::string FormatErrorText(const std::string& token) { return token + "&RES:FAIL&COM:FORMAT_ERROR"; }

std::string EscapeLine(const std::string& bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    // Unsigned, so that a byte from 0x80 up stays positive and c >> 4 stays within hex: 0xE9
    // becomes \xE9.
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace tvksim
