/*
 * Checks the rules behind the configuration dialog on plain strings and numbers, without a widget
 * or application object. Three tests cover one text at a time: port, address and password. The
 * last one joins them in the reading of a unit's network settings, where the texts at opening are
 * compared with the present ones and only changed texts are checked and stored.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "control/dialogs/logic/config_pages.h"

namespace {

// The port is read from the leading digits, so "80x1" gives 80 while "x80" gives nothing. The
// result must lie between 1 and 65535, and a number of twenty digits has to be turned down instead
// of wrapping round into that range.
TEST(ConfigLogic, PortText) {
    struct Case {
        std::string text;
        std::optional<int32_t> port;
    } cases[] = {
        {"8678", 8678}, {"1", 1},          {"65535", 65535},   {"00080", 80},
        {"80x1", 80},   {"", std::nullopt}, {"0", std::nullopt}, {"65536", std::nullopt},
        {"x80", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PortFromText(c.text), c.port) << c.text;
}

// Intermediate means that more typing can still complete the address, as with "10.0." or with
// "10..0.1", where a digit may yet go between the dots. Invalid means that no further typing
// helps: a part above 255, a fifth part, a fourth digit, a letter or a leading blank.
TEST(ConfigLogic, AddressText) {
    struct Case {
        std::string text;
        TextState state;
    } cases[] = {
        {"192.168.0.201", TextState::Acceptable}, {"0.0.0.0", TextState::Acceptable},
        {"255.255.255.255", TextState::Acceptable}, {"", TextState::Intermediate},
        {"10.0.", TextState::Intermediate},       {"10..0.1", TextState::Intermediate},
        {"256.0.0.1", TextState::Invalid},        {"1.2.3.4.5", TextState::Invalid},
        {"1.2.3.1234", TextState::Invalid},       {"1.2.3.a", TextState::Invalid},
        {" 1.2.3.4", TextState::Invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckAddressText(c.text), c.state) << c.text;
}

// Fourteen characters pass and fifteen do not; an empty password is allowed. The refused
// characters are the ampersand, the colon, the line feed and anything beyond ASCII, here an
// accented letter in UTF-8.
TEST(ConfigLogic, PasswordText) {
    EXPECT_TRUE(IsPasswordText("1A2B3C4D"));
    EXPECT_TRUE(IsPasswordText(""));
    EXPECT_TRUE(IsPasswordText(std::string(14, 'p')));
    EXPECT_FALSE(IsPasswordText(std::string(15, 'p')));
    for (const char* bad : {"a&b", "a:b", "a\nb", "caf\xC3\xA9"}) EXPECT_FALSE(IsPasswordText(bad)) << bad;
}

// Only the texts changed since opening are read; those go through the checks.
TEST(ConfigLogic, NetworkTextsReadOnlyWhenChanged) {
    // All three values would fail their checks, so the unchanged case can pass only because equal
    // texts are skipped.
    const UnitNetOptions host{"unit-one.local", 123456, "pass:w&rd"};
    const UnitNetTexts opened{"unit-one.local", "123456", "pass:w&rd"};
    struct Case {
        const char* name;
        UnitNetTexts now;
        int32_t selection;  // unit 1 checked unless 2
        bool refused;
        UnitNetOptions after;
    } cases[] = {
        {"unchanged values past the checks", opened, 0, false, host},
        {"address", {"127.0.0.5", "123456", "pass:w&rd"}, 0, false, {"127.0.0.5", 123456, "pass:w&rd"}},
        {"incomplete address", {"127.0.0", "123456", "pass:w&rd"}, 1, true, host},
        {"incomplete address, unit unused", {"127.0.0", "123456", "pass:w&rd"}, 2, false, host},
        {"port", {"unit-one.local", "80x", "pass:w&rd"}, 0, false, {"unit-one.local", 80, "pass:w&rd"}},
        {"port 0", {"unit-one.local", "0", "pass:w&rd"}, 0, true, host},
        {"empty password", {"unit-one.local", "123456", ""}, 0, false, {"unit-one.local", 123456, ""}},
        {"password still invalid", {"unit-one.local", "123456", "pass:w&r"}, 0, true, host},
        {"password too long, unit unused", {"unit-one.local", "123456", std::string(15, 'p')}, 2, false, host},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnitChoice units;
        // Selection 2 leaves unit 1 unused, so its bad texts are neither refused nor stored.
        units.Load(c.selection);
        UnitNetOptions unit1 = host;
        // Its port would be refused if it were read, yet unit 2 is in use for selection 0. Its
        // texts never change, so it must neither cause a refusal nor be altered.
        UnitNetOptions unit2{"", -5, ""};
        const UnitNetTexts unit2Texts{"", "-5", ""};
        auto refusal = ReadNetworkTexts({opened, unit2Texts}, {c.now, unit2Texts}, units, {"Unit A", "Unit B"},
                                        unit1, unit2);
        EXPECT_EQ(refusal.has_value(), c.refused);
        if (refusal) {
            EXPECT_NE(refusal->find("Unit A"), std::string::npos) << *refusal;
        }
        EXPECT_EQ(unit1, c.after);
        EXPECT_EQ(unit2, (UnitNetOptions{"", -5, ""}));
    }
}

}  // namespace
