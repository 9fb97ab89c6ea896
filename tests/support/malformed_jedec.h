// JEDEC files with a malformed field, and the log lines every model's open
// gives for them (the file's own text quoted). The map is 16 fuses or more.
#pragma once

#include <string>
#include <vector>

namespace tvtest {

struct MalformedJedec {
    const char* name;
    std::string text;
    bool loads;                      // the open answers TRUE, fuse 0 set
    std::vector<std::string> lines;  // log lines, in order
};

inline const std::vector<MalformedJedec>& MalformedJedecFiles() {
    static const std::vector<MalformedJedec> files = {
        {"its last fuse line cut", "\x02*QF16*F0*\r\nL0 10100000*\r\nL8 11", false,
         {"The JEDEC file is cut short: its last field \"L8 11\" has no closing \"*\" and the file no end character "
          "(ETX)."}},
        {"cut behind a whole line", "\x02*QF16*F0*\r\nL0 10100000*\r\n", false,
         {"The JEDEC file is cut short: it has no end character (ETX) after its last field \"L0 10100000*\"."}},
        {"a negative fuse number", "\x02*QF16*L-5 1*\r\n\x03", false,
         {"The JEDEC fuse field \"L-5 1\" holds a negative number: it was not taken.",
          "The JEDEC file holds no fuse field (L) that could be taken: it was not loaded."}},
        {"a fuse count past 64 bits", "\x02*QF99999999999999999999*L0 1*\r\n\x03", true,
         {"The JEDEC fuse count field \"QF99999999999999999999\" holds a number past 64 bits: it was ignored."}},
        {"a fuse number past 64 bits", "\x02*L0 1*L99999999999999999999 1*\r\n\x03", true,
         {"The JEDEC fuse field \"L99999999999999999999 1\" holds a number past 64 bits: it was not taken."}},
    };
    return files;
}

// The JEDEC reader's log lines among recorded requests that read
// `prefix` + text (the prefix names the log kind).
inline std::vector<std::string> JedecLogLines(const std::vector<std::string>& requests, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& r : requests)
        if (r.rfind(prefix + "The JEDEC ", 0) == 0) out.push_back(r.substr(prefix.size()));
    return out;
}

}  // namespace tvtest
