#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "control/dialogs/logic/config_pages.h"

namespace {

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

TEST(ConfigLogic, PasswordText) {
    EXPECT_TRUE(IsPasswordText("1A2B3C4D"));
    EXPECT_TRUE(IsPasswordText(""));
    EXPECT_TRUE(IsPasswordText(std::string(14, 'p')));
    EXPECT_FALSE(IsPasswordText(std::string(15, 'p')));
    for (const char* bad : {"a&b", "a:b", "a\nb", "caf\xC3\xA9"}) EXPECT_FALSE(IsPasswordText(bad)) << bad;
}

}  // namespace
