// The regular-expression stand-in: what it matches, the groups it returns,
// the patterns it refuses and the bound on backtracking.
#include "platform/atl_regexp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using platform::CAtlREMatchContext;
using platform::CAtlRegExp;
using platform::REParseError;

struct MatchCase {
    const char* pattern;
    std::string text;
    std::optional<std::string> matched;  // nothing: no match
    std::vector<std::optional<std::string>> groups = {};
};

TEST(AtlRegExp, MatchesAndGroups) {
    const MatchCase cases[] = {
        // Found anywhere; the leftmost match wins.
        {"b+", "aabbbcbb", "bbb"},
        {"x", "abc", std::nullopt},
        // Alternation tries the first branch first and backtracks into the next.
        {"nand:page_size:{(\\d+)|(0x\\h+)}\n", "nand:page_size:0x840\n", "nand:page_size:0x840\n", {"0x840"}},
        {"nand:page_size:{(\\d+)|(0x\\h+)}\n", "  nand:page_size:4096\n", "nand:page_size:4096\n", {"4096"}},
        {"nand:page_size:{(\\d+)|(0x\\h+)}\n", "nand:page_size:4096", std::nullopt},
        {"nand:page_size:{(\\d+)|(0x\\h+)}\n", "NAND:PAGE_SIZE:4096\n", std::nullopt},
        {"nand:page_size:{(\\d+)|(0x\\h+)}\n", "nand:page_size:0x\n", std::nullopt},
        // Greedy [^:]+ gives back nothing it needs; four groups in "{" order.
        {"partition:[^:]+:{0x\\h+}:{0x\\h+}:{\\d+}:{0x\\h+}\n",
         "# partition:boot a:0x0:0x20000:3:0xfF\n",
         "partition:boot a:0x0:0x20000:3:0xfF\n",
         {"0x0", "0x20000", "3", "0xfF"}},
        {"partition:[^:]+:{0x\\h+}:{0x\\h+}:{\\d+}:{0x\\h+}\n", "partition::0x0:0x1:3:0x1\n", std::nullopt},
        {"partition:[^:]+:{0x\\h+}:{0x\\h+}:{\\d+}:{0x\\h+}\n", "partition:a:0x0:0xg:3:0x1\n", std::nullopt},
        // Greedy repeats give back characters the rest needs.
        {"{a*}ab", "xaaab", "aaab", {"aa"}},
        {"{.*}:{.*}", "k:v:w", "k:v:w", {"k:v", "w"}},
        {"a?b", "b", "b"},
        {"colou?r", "color colour", "color"},
        // A group of a branch not taken returns nothing.
        {"{a}|{b}", "b", "b", {std::nullopt, "b"}},
        // The last repetition of a repeated group is returned.
        {"({\\d})+x", "123x", "123x", {"3"}},
        // Classes: ranges, negation, escapes inside, a literal "-" at the edge.
        {"[a-c\\]]+", "zz]ab]d", "]ab]"},
        {"[^0-9]+", "12ab3", "ab"},
        {"[-+]\\d", "x+1", "+1"},
        {"[\\h]+", "xFa9g", "Fa9"},
        // Escaped specials are literals.
        {"\\.\\{\\\\", "a.{\\", ".{\\"},
        {"a.c", "abc a\nc", "abc"},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        CAtlRegExp re;
        ASSERT_EQ(re.Parse(c.pattern), REParseError::Ok);
        CAtlREMatchContext ctx;
        ASSERT_EQ(re.Match(c.text, &ctx), c.matched.has_value());
        EXPECT_FALSE(re.StepLimitHit());
        if (!c.matched) continue;
        EXPECT_EQ(ctx.Matched(), *c.matched);
        ASSERT_EQ(ctx.GroupCount(), c.groups.size());
        for (size_t g = 0; g < c.groups.size(); ++g) {
            const std::optional<std::string_view> got = ctx.Group(g);
            ASSERT_EQ(got.has_value(), c.groups[g].has_value()) << "group " << g;
            if (got) {
                EXPECT_EQ(*got, *c.groups[g]) << "group " << g;
            }
        }
    }
}

TEST(AtlRegExp, RefusesWhatItDoesNotSupport) {
    const struct {
        const char* pattern;
        REParseError error;
    } cases[] = {
        {"", REParseError::EmptyAlternative},
        {"a|", REParseError::EmptyAlternative},
        {"{}", REParseError::EmptyAlternative},
        {"(a", REParseError::UnexpectedEnd},
        {"{a)", REParseError::Unbalanced},
        {"a)", REParseError::Unbalanced},
        {"a}", REParseError::Unbalanced},
        {"a]", REParseError::Unbalanced},
        {"[abc", REParseError::UnexpectedEnd},
        {"[]", REParseError::EmptyClass},
        {"[z-a]", REParseError::BadRange},
        {"[\\d-z]", REParseError::BadRange},
        {"a\\", REParseError::UnexpectedEnd},
        {"\\w", REParseError::BadEscape},
        {"\\1", REParseError::BadEscape},
        {"*a", REParseError::BadQuantifier},
        {"a**", REParseError::BadQuantifier},
        {"a*?", REParseError::BadQuantifier},
        {"(a*)*", REParseError::EmptyRepeat},
        {"{a?}+", REParseError::EmptyRepeat},
        {"^a", REParseError::Unsupported},
        {"a$", REParseError::Unsupported},
        {"!a", REParseError::Unsupported},
        {"((((((((((((((((((((((((((((((((((a))))))))))))))))))))))))))))))))))", REParseError::TooDeep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        CAtlRegExp re;
        EXPECT_EQ(re.Parse(c.pattern), c.error);
        EXPECT_FALSE(re.Parsed());
        EXPECT_FALSE(re.Match("aaa"));
    }
}

TEST(AtlRegExp, RunawayBacktrackingStopsAtTheStepLimit) {
    CAtlRegExp re;
    ASSERT_EQ(re.Parse("(a|a)*c"), REParseError::Ok);
    EXPECT_FALSE(re.Match(std::string(40, 'a')));
    EXPECT_TRUE(re.StepLimitHit());
    // The same pattern still matches where a match comes quickly.
    EXPECT_TRUE(re.Match("aac"));
    EXPECT_FALSE(re.StepLimitHit());
}

}  // namespace
