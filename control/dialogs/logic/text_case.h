// Case folding of the 8-bit texts the find boxes compare.
#pragma once

#include <string>

namespace dialogs {

// `text` with a-z turned to A-Z; other bytes unchanged.
inline std::string UpperAscii(const std::string& text) {
    std::string s = text;
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace dialogs
