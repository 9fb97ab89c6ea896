// The lane and page CRC tables built by python3-crcmod, for the tests that
// check the control's tables against an outside implementation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace tvtest {

// The system python has crcmod (package python3-crcmod); the one first on
// PATH may not.
constexpr const char* kCrcmodPython = "/usr/bin/python3";

inline bool HasCrcmod() {
    return std::system((std::string(kCrcmodPython) + " -c 'import crcmod' 2>/dev/null").c_str()) == 0;
}

// One table: "lane" with the lane count (4 or 8) or "page" with the page
// size, over the bytes first to last.
struct CrcmodCase {
    bool lane;
    uint64_t first, last;
    uint32_t arg;
};

// Lane m of a group is CRC-16/XMODEM of the bit stream the lane takes (bit m
// of each byte; with 4 lanes bit m + 4, then bit m), packed MSB first; a page
// is the CRC of polynomial 0x8005, unreflected, a short last page padded
// with 0xFF.
constexpr const char* kCrcmodScript = R"(import sys
import crcmod, crcmod.predefined
xmodem = crcmod.predefined.mkCrcFun('xmodem')
page = crcmod.mkCrcFun(0x18005, initCrc=0, rev=False, xorOut=0)
bit = [bytes(49 if b >> m & 1 else 48 for b in range(256)) for m in range(8)]
def packed(s):
    return int(s, 2).to_bytes(len(s) // 8, 'big')
data = open(sys.argv[1], 'rb').read()
out = []
for line in open(sys.argv[2]):
    kind, first, last, arg = line.split()
    first, last, arg = int(first), int(last), int(arg)
    r = data[first:last + 1]
    vals = []
    if kind == 'lane':
        for g in range(0, len(r), 512):
            chunk = r[g:g + 512]
            for m in range(arg):
                if arg == 8:
                    s = chunk.translate(bit[m])
                else:
                    s = bytearray(2 * len(chunk))
                    s[0::2] = chunk.translate(bit[m + 4])
                    s[1::2] = chunk.translate(bit[m])
                vals.append(xmodem(packed(bytes(s))))
    else:
        for g in range(0, len(r), arg):
            block = r[g:g + arg]
            vals.append(page(block + b'\xff' * (arg - len(block))))
    out.append(' '.join('%d' % v for v in vals))
open(sys.argv[3], 'w').write('\n'.join(out) + '\n')
)";

// The tables of `cases` over `data`, built by crcmod in the folder `dir`.
inline std::vector<std::vector<uint16_t>> CrcmodTables(const std::string& dir, const std::string& data,
                                                       const std::vector<CrcmodCase>& cases) {
    WriteFile(dir + "/crcmod_data.bin", data);
    WriteFile(dir + "/crcmod_tables.py", kCrcmodScript);
    std::string list;
    for (const auto& c : cases)
        list += std::string(c.lane ? "lane " : "page ") + std::to_string(c.first) + " " + std::to_string(c.last) +
                " " + std::to_string(c.arg) + "\n";
    WriteFile(dir + "/crcmod_cases.txt", list);
    const std::string cmd = std::string(kCrcmodPython) + " " + dir + "/crcmod_tables.py " + dir +
                            "/crcmod_data.bin " + dir + "/crcmod_cases.txt " + dir + "/crcmod_out.txt";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::istringstream out(ReadFile(dir + "/crcmod_out.txt"));
    std::vector<std::vector<uint16_t>> tables;
    for (std::string line; tables.size() < cases.size() && std::getline(out, line);) {
        std::vector<uint16_t> t;
        std::istringstream values(line);
        for (unsigned v; values >> v;) t.push_back(static_cast<uint16_t>(v));
        tables.push_back(std::move(t));
    }
    EXPECT_EQ(tables.size(), cases.size());
    tables.resize(cases.size());
    return tables;
}

}  // namespace tvtest
