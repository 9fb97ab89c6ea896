#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "control/dialogs/logic/hex_text.h"

namespace {

TEST(HexText, FilterKeepsUpperCaseDigitsOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"0123456789ABCDEF", "0123456789ABCDEF"},
        {"abcdef", "ABCDEF"},
        {"g -x+Z.", ""},
        {"de:ad be-ef\n", "DEADBEEF"},
        {"\xC3\xA4" "1\xE2\x82\xAC" "f", "1F"},  // non-ASCII characters are dropped whole
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_text::Filter(c.in), c.out) << c.in;
}

TEST(HexText, NumbersFromText) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        std::string text;
        uint64_t value64;
        uint8_t value8;
    } cases[] = {
        {"", 0, 0},
        {"1F", 0x1F, 0x1F},
        {"7", 7, 7},
        {"1FG2", 0x1F, 0x1F},  // a non-digit ends the number
        {"G1", 0, 0},
        {"1FF", 0x1FF, 0x1F},  // the byte reads two digits at most
        {"FFFFFFFFFFFFFFFF", kMax, 0xFF},
        {"1FFFFFFFFFFFFFFFF", kMax, 0x1F},  // past 64 bits saturates
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_text::ToValue64(c.text), c.value64) << c.text;
        EXPECT_EQ(hex_text::ToValue8(c.text), c.value8) << c.text;
    }
}

TEST(HexText, TextFromNumbers) {
    struct Case {
        uint64_t value;
        int width;
        std::string text;
    } cases[] = {
        {0x2A5, 10, "00000002A5"},
        {0x123456789AB, 10, "123456789AB"},  // longer than the width: shown whole
        {0, 10, "0000000000"},
        {0xABCDEF, 0, "ABCDEF"},
        {1, 32767, std::string(63, '0') + "1"},  // an unlimited field pads to the cap
    };
    for (const auto& c : cases) EXPECT_EQ(hex_text::FromValue64(c.value, c.width), c.text) << c.width;
    EXPECT_EQ(hex_text::FromValue8(0x0A), "0A");
    EXPECT_EQ(hex_text::FromValue8(0xFF), "FF");
}

TEST(HexText, BytesFromText) {
    struct Case {
        std::string text;
        size_t room;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"1", 16, {0x10}},
        {"A1B2", 16, {0xA1, 0xB2}},
        {"ABC", 16, {0xAB, 0xC0}},
        {"", 16, {}},
        {"A1B2C3", 2, {0xA1, 0xB2}},  // never past the room given
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 16> out;
        out.fill(0xEE);
        int n = hex_text::ToBytes(c.text, std::span<uint8_t>(out.data(), c.room));
        ASSERT_EQ(n, static_cast<int>(c.bytes.size())) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), c.bytes) << c.text;
        EXPECT_EQ(out[c.bytes.size()], 0xEE) << c.text;
    }
}

}  // namespace
