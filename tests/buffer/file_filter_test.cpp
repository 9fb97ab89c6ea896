// The dialog filter's entries and masks, and a mask against a file's name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/buffer/files/file_open.h"

namespace {

using Entries = std::vector<std::vector<std::string>>;

TEST(FilterEntryMasks, SplitsEntriesAndMasks) {
    const struct {
        const char* filter;
        Entries entries;
    } rows[] = {
        {"A(*.a)|*.a;*.b|B|*.c||", {{"*.a", "*.b"}, {"*.c"}}},
        {"A|*.a;|B||", {{"*.a"}, {}}},       // trailing ';' and an entry without masks
        {"A|;;*.x;|", {{"*.x"}}},            // empty masks left out
        {"A|*.a||B|*.b||", {{"*.a"}}},       // the first nameless entry ends the list
        {"A|*.a", {}},                       // masks without their closing bar
        {"", {}},
    };
    for (const auto& r : rows) EXPECT_EQ(tvbuf::FilterEntryMasks(r.filter), r.entries) << r.filter;
}

TEST(MaskMatchesFileName, MatchesTheNameOnlyCaseAside) {
    const struct {
        const char* mask;
        const char* path;
        bool match;
    } rows[] = {
        {"*.HEX", "/d/a.hex", true}, {"*.bin", "a.BIN", true},   {"d*", "/dab/x.bin", false},
        {"x*", "/dab/x.bin", true},  {"*.*", "/d/noext", false}, {"*.s19", "/d/a.s28", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(tvbuf::MaskMatchesFileName(r.mask, r.path), r.match) << r.mask << " " << r.path;
}

}  // namespace
