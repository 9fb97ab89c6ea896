/*
 * Checks that GUID text parses, formats back to upper case with braces, and is refused when
 * malformed.
 */
#include <gtest/gtest.h>

#include "platform/wintypes.h"

TEST(Guid, ParseFormatRoundTrip) {
    constexpr GUID g = MakeGuid("{8A96417F-C83E-445D-B9D2-AC0FBAC2166C}");
    EXPECT_EQ(g.Data1, 0x8A96417Fu);
    EXPECT_EQ(g.Data4[7], 0x6C);
    EXPECT_EQ(g.ToString(), "{8A96417F-C83E-445D-B9D2-AC0FBAC2166C}");
    // Braces may be left out as a pair, but not singly as below.
    EXPECT_EQ(GUID::Parse("8a96417f-c83e-445d-b9d2-ac0fbac2166c"), g);
    for (const char* bad : {"", "{8A96417F-C83E-445D-B9D2-AC0FBAC2166C", "8A96417FXC83E-445D-B9D2-AC0FBAC2166C",
                            "{8A96417F-C83E-445D-B9D2-AC0FBAC2166G}"})
        EXPECT_FALSE(GUID::Parse(bad)) << bad;
}
