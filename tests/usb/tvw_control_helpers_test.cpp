// Helpers of the Tarvel-W control: the NAND configuration line parser, the
// device-family test, the buffer size of a device and the pack index getter.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "models/tarvel_w/tvw_control_helpers.h"

namespace {

// Runs helper functions of the control against tables of inputs with their expected results: a
// configuration line parser, a device family comparison, a buffer size calculation and a pack
// index lookup. The parser works on plain text. The other tests build small device records in
// memory, and the two that take a selection put them in a library whose count must agree with its
// record list. Selections outside the list are part of the tables, since the helpers must answer
// them with a plain refusal instead of reading a record.
TEST(TvwParseNandConfigLine, ItemsAndLines) {
    using Out = std::array<std::string, 4>;
    // The item number picks the key a line must carry, so a well-formed line still fails under
    // another item: the oob_size line matches for 57 but not for 58.
    const struct {
        int item;
        const char* line;
        bool match;
        Out out;  // expected texts; unused ones stay as the test put them
    } cases[] = {
        {56, "nand:page_size:0x800", true, {"800", "-", "-", "-"}},
        {56, "nand:page_size:0x8|aF", true, {"8|aF", "-", "-", "-"}},  // "|" is a member of the set
        {56, "nand:page_size:800", false, {"-", "-", "-", "-"}},
        {57, "nand:oob_size:64", true, {"64", "-", "-", "-"}},
        {64, "nand:pages_per_block:128\r", true, {"128", "-", "-", "-"}},
        {65, "nand:ecc_pos:2", true, {"2", "-", "-", "-"}},
        {66, "# nand:capacity:1024 MB", true, {"1024", "-", "-", "-"}},
        {66, "nand:capacity:123456789012345", true, {"123456789012345", "-", "-", "-"}},
        {66, "nand:capacity:1234567890123456", false, {"-", "-", "-", "-"}},  // longer than its holder
        {66, "NAND:capacity:5", false, {"-", "-", "-", "-"}},
        {66, "nand:page_size:0x800", false, {"-", "-", "-", "-"}},
        {58, "nand:oob_size:64", false, {"-", "-", "-", "-"}},
        {0, "nand:capacity:5", false, {"-", "-", "-", "-"}},
        {67, "partition:boot_a.1:0x0:0x40:3:0x1F", true, {"0", "40", "3", "1F"}},
        {67, "partition:sys|x:0x100:0x2a0::0x0", true, {"100", "2a0", "", "0"}},
        {67, "partition:boot:0x0:0x40:3:0xff", false, {"-", "-", "-", "-"}},  // flags are upper case only
        {67, "partition:boot:0x0:0x40:3", false, {"-", "-", "-", "-"}},
        {56, "partition:boot:0x0:0x40:3:0x1F", false, {"-", "-", "-", "-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.item) + " " + c.line);
        // The dashes show what the parser wrote: a refused line must leave all four in place,
        // while an empty field of a matching line must replace its dash with an empty text.
        Out out = {"-", "-", "-", "-"};
        EXPECT_EQ(tvw::ParseNandConfigLine(c.line, c.item, out.data()), c.match ? TRUE : FALSE);
        EXPECT_EQ(out, c.out);
    }
}

// Zero-initialised first, so fields not set here are 0. Width 8 and size 0x100 are defaults that a
// test may overwrite.
TvwDeviceRecord Record(const char* name, uint32_t family, uint32_t pack = 0) {
    TvwDeviceRecord r{};
    std::memcpy(r.Tag, "VER2", 4);
    std::strncpy(r.Name, name, sizeof r.Name);
    r.FamilyId = family;
    r.PackIndex = pack;
    r.Width = 8;
    r.Size = 0x100;
    return r;
}

// The count is taken before the move, because a moved-from vector no longer has a dependable size.
void Fill(CTVWLibrary& lib, std::vector<TvwDeviceRecord> records) {
    lib.count = static_cast<uint32_t>(records.size());
    lib.records = std::move(records);
}

// The zero padding up to 20 bytes matters: the family test also tells names apart by the bytes
// behind the terminator.
std::array<char, 20> Name(const char* text) {
    std::array<char, 20> n{};
    std::strncpy(n.data(), text, n.size());
    return n;
}

TEST(TvwIsSameDeviceFamily, FamilyOfTheNamedAndTheSelectedRecord) {
    CTVWLibrary lib;
    Fill(lib, {Record("DEV_A", 5), Record("DEV_B", 5), Record("DEV_C", 7), Record("ZERO_1", 0), Record("ZERO_2", 0),
               Record("TWIN", 5), Record("TWIN", 7)});
    // DEV_B fills bytes 0 to 4 and its terminator is byte 5, so byte 10 lies in the padding.
    std::array<char, 20> tail = Name("DEV_B");
    tail[10] = 'X';  // same text, a different byte behind the terminating zero

    const struct {
        int32_t selected;
        std::array<char, 20> name;
        bool same;
    } cases[] = {
        {0, Name("DEV_B"), true},
        {1, Name("DEV_A"), true},
        {0, Name("DEV_C"), false},
        {0, Name("UNKNOWN"), false},
        {3, Name("ZERO_2"), false},  // family 0 is no family
        {3, Name("ZERO_1"), false},
        {0, tail, false},
        {2, Name("TWIN"), false},  // the first record of that name counts
        {0, Name("TWIN"), true},
        {7, Name("DEV_A"), false},  // selection outside the library
        {-1, Name("DEV_A"), false},
    };
    for (const auto& c : cases) {
        // The length is bounded by the array, so a name that filled all 20 bytes could still be
        // printed.
        SCOPED_TRACE(std::string(c.name.data(), strnlen(c.name.data(), c.name.size())) + " selected " +
                     std::to_string(c.selected));
        EXPECT_EQ(tvw::IsSameDeviceFamily(lib, c.selected, c.name.data()), c.same ? TRUE : FALSE);
    }
}

// Widths of 8 and more count as width / 8 bytes per unit of size. For 16 and 0xC0000000 that is 2
// * 0xC0000000 = 0x180000000, which 32-bit arithmetic would cut to 0x80000000.
TEST(TvwDeviceBufferBytes, WidthTimesSizeInSixtyFourBits) {
    const struct {
        uint16_t width;
        uint32_t size;
        uint64_t bytes;
    } cases[] = {
        {8, 0x100, 0x100},
        {16, 0x100, 0x200},
        {32, 0x100, 0x400},
        {1, 1000, 1000},  // a fuse device: one byte per fuse, not 0
        {1, 1, 1},
        {16, 0xC0000000u, 0x180000000ull},  // past 4 GiB
        {32, 0xFFFFFFFFu, 0x3FFFFFFFCull},
        {8, 0, 0},  // no usable buffer
    };
    for (const auto& c : cases) {
        TvwDeviceRecord r = Record("D", 0);
        r.Width = c.width;
        r.Size = c.size;
        EXPECT_EQ(tvw::DeviceBufferBytes(r), c.bytes) << "width " << c.width << " size " << c.size;
    }
}

// Index 0 has pack index 0, a real answer that must stay distinct from the empty optional of a
// selection outside the library.
TEST(TvwPackIndexOf, BoundedBySelection) {
    CTVWLibrary lib;
    Fill(lib, {Record("A", 0, 0), Record("B", 0, 0x8007)});
    EXPECT_EQ(tvw::PackIndexOf(lib, 1), 0x8007u);
    EXPECT_EQ(tvw::PackIndexOf(lib, 0), 0u);
    EXPECT_EQ(tvw::PackIndexOf(lib, 2), std::nullopt);
    EXPECT_EQ(tvw::PackIndexOf(lib, -1), std::nullopt);
    // Index 0 was valid a moment ago; with no records left it must be refused too.
    Fill(lib, {});
    EXPECT_EQ(tvw::PackIndexOf(lib, 0), std::nullopt);
}

}  // namespace
