/*
 * Exercises CRegexMatcher through its working order: Compile a pattern, Search a text for the
 * offset of the leftmost match, then Substitute to expand a template from the match that Search
 * left behind. Hand-written tables fix the offsets, group texts, refusals and protocol replies,
 * with -1 standing for no match. A seeded generator then builds random patterns, and a comparison
 * helper runs each one through both this matcher and PCRE2, checking offsets and groups. The
 * matcher holds state between calls, so several tests check what a refused pattern or a failed
 * search leaves behind.
 */
#include "control/buffer/base/regex_matcher.h"

// Must come before pcre2.h: it maps the unsuffixed pcre2_ names to the 8-bit functions, which take
// char-sized text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// One table row. When offset is -1, tmpl is still passed to Substitute, which must then give no
// value, and expected is not read.
struct Case {
    const char* pattern;
    const char* text;
    // Byte offset of the leftmost match: "a\.b" in "axb a.b" gives 4, because the escaped dot
    // refuses the x at offset 1.
    int offset;
    const char* tmpl;      // substituted after the search (when it matched)
    const char* expected;
};

// Each row gets a fresh matcher, so no match or program carries over from the row before. A
// failing ASSERT returns from this function and skips the remaining rows.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("pattern \"") + c.pattern + "\" text \"" + c.text + "\"");
        CRegexMatcher re;
        // Compile returns the matcher's own address on success and nullptr on refusal.
        ASSERT_EQ(re.Compile(c.pattern), &re);
        EXPECT_EQ(re.Search(c.text), c.offset);
        auto out = re.Substitute(c.tmpl);
        if (c.offset < 0) {
            EXPECT_FALSE(out.has_value());
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the result.
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(*out, c.expected) << "template " << c.tmpl;
        }
    }
}

TEST(RegexMatcher, Matching) {
    // The group rows pin what survives repetition and backtracking. "(a|(b))+" on "bac" sets group
    // 2 to b in the first pass and group 1 to a in the second, and group 2 keeps its b, giving
    // "a/b". "(a|b)*b" on "abab" first takes all four characters, then hands the last b back, so
    // group 1 must return to a. "(a|ab)(c|bcd)" on "abc" tries a first, finds that neither c nor
    // bcd can follow, and only then moves on to ab.
    RunCases({
        // empty pattern
        {"", "abc", 0, "<&>", "<>"},
        {"", "", 0, "<&>", "<>"},
        // bracket expressions
        {"[]a]+", "x]a]b", 1, "&", "]a]"},
        {"[a-]+", "x-a-b", 1, "&", "-a-"},
        {"[-a]+", "x-a-b", 1, "&", "-a-"},
        {"[^]a]", "]ab", 2, "&", "b"},
        {"[^-a]+", "a-xy-", 2, "&", "xy"},
        {"[a|b]+", "xy|b", 2, "&", "|b"},
        {"[b-da]+", "xcabe", 1, "&", "cab"},
        {"[a-a]", "ba", 1, "&", "a"},
        {"[\x80-\xff]+", "a\xc3\xa9z", 1, "&", "\xc3\xa9"},
        // last repetition of a group
        {"(ab)+", "ababc", 0, "&/\\1", "abab/ab"},
        {"([a-z][0-9])+", "a1b2c", 0, "&/\\1", "a1b2/b2"},
        {"(a|(b))+", "bac", 0, "\\1/\\2", "a/b"},
        {"((a)|(b))*c", "abc", 0, "\\1\\2\\3", "bab"},
        // anchors
        {"^ab", "abab", 0, "&", "ab"},
        {"^b", "ab", -1, "", ""},
        {"b$", "bab", 2, "&", "b"},
        {"a$", "ab", -1, "", ""},
        {"$", "abc", 3, "<&>", "<>"},
        {"^$", "", 0, "<&>", "<>"},
        {"^$", "a", -1, "", ""},
        {"a^b", "ab", -1, "", ""},
        {"b|^a", "ca", -1, "", ""},
        // alternatives are tried in order, quantifiers are greedy
        {"a|ab", "ab", 0, "&", "a"},
        {"(a|ab)(c|bcd)", "abcd", 0, "&/\\1/\\2", "abcd/a/bcd"},
        {"(a|ab)(c|bcd)", "abc", 0, "&/\\1/\\2", "abc/ab/c"},
        {"a*ab", "xaaab", 1, "&", "aaab"},
        {"x.*y", "xaybyz", 0, "&", "xayby"},
        {"a+a", "aaa", 0, "&", "aaa"},
        {"[0-9]*5", "12545", 0, "&", "12545"},
        {"(ab)*abc", "abababc", 0, "&/\\1", "abababc/ab"},
        {"(a|b)*b", "abab", 0, "&/\\1", "abab/a"},
        {"a?b", "b", 0, "&", "b"},
        {"a?", "b", 0, "<&>", "<>"},
        {"(a)|b", "b", 0, "<\\1>", "<>"},
        {"(a?)?b", "ab", 0, "\\1", "a"},
        // a literal run gives up its last character to a quantifier
        {"abc*", "abab", 0, "&", "ab"},
        {"abc+", "abab", -1, "", ""},
        {"abc+", "abccd", 0, "&", "abcc"},
        {"abc?d", "abd", 0, "&", "abd"},
        // escapes and ordinary characters
        {"a\\.b", "axb a.b", 4, "&", "a.b"},
        {"\\(\\)\\\\", "x()\\", 1, "&", "()\\"},
        {"\\*+", "a**", 1, "&", "**"},
        {"a]{b}", "a]{b}", 0, "&", "a]{b}"},
        {"-", "a-b", 1, "&", "-"},
        // a required literal that is missing; one that is present later
        {"(ab)*c", "ababd", -1, "", ""},
        {"(ab)*c", "xababc", 1, "&", "ababc"},
        {"a*bc", "aabdaabc", 4, "&", "aabc"},
        // nine groups
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)", "abcdefghi", 0, "\\9\\1", "ia"},
    });
}

// "." takes a newline like any other character, "^" is only the start of the
// text and "$" only its end, never a line end before a newline.
TEST(RegexMatcher, NewlinesAreOrdinaryCharacters) {
    // In "a\nba" the a at 0 stands before a newline, not at the end, so "a$" is found at 3.
    // Likewise "$" in "ab\n" is found at 3, behind the newline, and not at 2.
    RunCases({
        {"a$", "a\n", -1, "", ""},
        {"a$", "a\nba", 3, "&", "a"},
        {"$", "ab\n", 3, "<&>", "<>"},
        {"\n$", "a\n\n", 2, "&", "\n"},
        {"^b", "a\nb", -1, "", ""},
        {"a.b", "a\nb", 0, "&", "a\nb"},
        {"a.*$", "xa\nb\n", 1, "&", "a\nb\n"},
        {".$", "ab\n", 2, "<&>", "<\n>"},
        {"[^a]+$", "a\nb", 1, "&", "\nb"},
        {"^.*$", "one\ntwo", 0, "&", "one\ntwo"},
    });
}

// A value group that may be empty matches an empty value and gives an empty
// text, not none; a result word that must not be empty refuses the reply.
TEST(RegexMatcher, EmptyValuesAndResultWords) {
    // Like Case, but with the template fixed to both groups joined by a bar, so "|" means that
    // both are present and empty.
    struct Empty {
        const char* pattern;
        const char* reply;
        int offset;
        const char* values;  // "\1|\2"
    };
    // "(x*)(y?)$" on "ab" can match its groups emptily at 0 and 1, but "$" holds only at 2, so the
    // match is the empty text at the end. With "+" in place of "*", "RES:&" has no character for
    // the group and the search fails.
    const Empty cases[] = {
        {"TV-KAPA&RES:([^&:]*)&COM:IDCHECK", "TV-KAPA&RES:&COM:IDCHECK", 0, "|"},
        {"TV-KAPA&RES:([^&:]+)&COM:IDCHECK", "TV-KAPA&RES:&COM:IDCHECK", -1, ""},
        {"TV-KAPA&RES:([^&:]+)&COM:VERSION_REQUEST&VERSION:([^&:]*)", "TV-KAPA&RES:OK&COM:VERSION_REQUEST&VERSION:", 0,
         "OK|"},
        {"TV-KAPA&RES:([^&:]+)&COM:VERSION_REQUEST&VERSION:([^&:]*)",
         "TV-KAPA&RES:OK&COM:VERSION_REQUEST&VERSION:&X:1", 0, "OK|"},
        {"(x*)(y?)$", "ab", 2, "|"},
    };
    for (const Empty& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.reply);
        CRegexMatcher re;
        ASSERT_TRUE(re.Compile(c.pattern));
        ASSERT_EQ(re.Search(c.reply), c.offset);
        auto values = re.Substitute("\\1|\\2");
        if (c.offset < 0) {
            EXPECT_FALSE(values.has_value());
            continue;
        }
        EXPECT_EQ(values, c.values);  // present, with the empty groups as empty texts
    }
}

TEST(RegexMatcher, RefusedPatterns) {
    // Longer than the matcher accepts. Together with the 32000 characters accepted further down,
    // this places the size limit between the two without fixing its exact value.
    const std::string tooBig(40000, 'a');
    // By row: stacked quantifiers; quantifiers with nothing to repeat; "*" or "+" over something
    // that can match empty; more than nine groups; unbalanced parentheses; a lone trailing
    // backslash; reversed ranges and unclosed sets; excessive length. "[]" counts as unclosed
    // because a "]" in first place is a member of the set.
    const char* refused[] = {
        "a**", "a*+", "a+?", "a?*", "a??", "(ab)+*",
        "*a", "+", "?", "a|*b", "(?a)",
        "(a*)*", "(a?)+", "()*", "(a|)*", "(|a)+", "^*", "$+", "(^)*",
        "((((((((((a))))))))))", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)",
        "(a", "a)", ")", "(a))", "((a)",
        "a\\", "\\",
        "[z-a]", "[b-a]", "[abc", "[", "[^", "[]", "[a-",
        tooBig.c_str(),
    };
    for (const char* p : refused) {
        SCOPED_TRACE(std::string("pattern \"") + p + "\"");
        CRegexMatcher re;
        // A working program is loaded first, so the checks below can tell a cleared matcher from
        // one that still holds it: with "a" left in place, Search("a") would return 0.
        ASSERT_EQ(re.Compile("a"), &re);
        EXPECT_EQ(re.Compile(p), nullptr);
        EXPECT_FALSE(re.IsCompiled());
        EXPECT_EQ(re.Search("a"), -1);  // the earlier program is gone
    }
    CRegexMatcher re;
    EXPECT_EQ(re.Compile(nullptr), nullptr);

    // Accepted near-misses of the above.
    const std::string large(32000, 'a');
    // "(a?)?" and "^?" pass where "(a?)+" and "^*" do not, since "?" never loops over an empty
    // match. The one matcher is compiled again and again here, starting from the refused nullptr,
    // so a refusal must not block later use.
    for (const char* p : {"(a?)?", "(|a)?", "^?", "(a*b)*", "(a+)+", "[a-a]", "a\\\\", large.c_str()}) {
        SCOPED_TRACE(std::string("pattern \"") + p + "\"");
        EXPECT_EQ(re.Compile(p), &re);
    }
}

TEST(RegexMatcher, Substitution) {
    struct Sub {
        const char* tmpl;
        const char* expected;
    };
    // All rows expand the same match. In the C++ source "\\\\1" is the template \\1, an escaped
    // backslash followed by a plain 1, so the result is the two characters \1 and not group 1.
    const Sub subs[] = {
        {"&", "key=12"},
        {"\\0", "key=12"},
        {"\\1:\\2", "key:12"},
        {"[\\3]", "[]"},         // the group did not take part
        {"[\\4]", "[]"},         // took part, but empty
        {"[\\9]", "[]"},         // no such group
        {"\\\\1", "\\1"},
        {"\\&", "&"},
        {"\\x\\", "\\x\\"},      // other escapes are kept as written
        {"a&&b", "akey=12key=12b"},
        {"", ""},
    };
    // A writable array rather than a literal, because it is overwritten after the search.
    char text[] = "  key=12;";
    CRegexMatcher re;
    // On "key=12" group 2 greedily takes both digits, so group 3 finds no x and is skipped, while
    // group 4 takes part with no characters. The template rows expect the same empty text for
    // both.
    ASSERT_TRUE(re.Compile("([a-z]+)=([0-9]*)(x)?([0-9]*)"));
    EXPECT_FALSE(re.Substitute("&").has_value());  // no search yet
    ASSERT_EQ(re.Search(text), 2);
    // The length leaves out the terminating zero, so text remains a valid string.
    std::memset(text, '#', sizeof text - 1);  // groups come from the match's own copy
    // Substitute does not use up the match: one search serves every template.
    for (const Sub& s : subs) {
        auto out = re.Substitute(s.tmpl);
        ASSERT_TRUE(out.has_value()) << s.tmpl;
        EXPECT_EQ(*out, s.expected) << s.tmpl;
    }
    // A null template gives no value even though a match is held at this point.
    EXPECT_FALSE(re.Substitute(nullptr).has_value());

    // A failed search drops the earlier match, and so does a search of no text.
    EXPECT_EQ(re.Search("nothing here"), -1);
    EXPECT_FALSE(re.Substitute("&").has_value());
    // A new match is made first, so the missing value below can only be due to the null search.
    ASSERT_EQ(re.Search("a=1"), 0);
    EXPECT_EQ(re.Search(nullptr), -1);
    EXPECT_FALSE(re.Substitute("&").has_value());

    CRegexMatcher none;
    EXPECT_EQ(none.Search("abc"), -1);  // nothing compiled
    EXPECT_FALSE(none.Substitute("&").has_value());
}

TEST(RegexMatcher, ProtocolReplies) {
    // Commands whose reply carries nothing but the result word, so one pattern shape with a single
    // group covers them.
    const char* noValues[] = {
        "UNK_COMMAND", "AUTH_REQUEST", "CONNECT_CLOSE", "UPDATE", "FILE_SAVE", "RESTART",
        "DEVICE_SELECT", "IDCHECK", "ERASE", "BLANK", "PROGRAM", "VERIFY", "READ", "AUTO",
        "CHECKSUM_CRC", "DATA_SAVE", "BREAK", "SET_AUTOMODE", "UARTMODEON", "NETWORKMODEON",
        "ADAPTER_CHECK", "SET_SECTOR",
    };
    for (const char* name : noValues) {
        SCOPED_TRACE(name);
        const std::string pattern = std::string("TV-KAPA&RES:([^&:]+)&COM:") + name;
        CRegexMatcher re;
        ASSERT_TRUE(re.Compile(pattern.c_str()));
        for (const char* word : {"OK", "FAIL", "RUN", "BUSY"}) {
            const std::string reply = std::string("TV-KAPA&RES:") + word + "&COM:" + name;
            EXPECT_EQ(re.Search(reply.c_str()), 0);
            // Comparing the optional directly with a text also checks that it is present, as an
            // empty optional equals no text.
            EXPECT_EQ(re.Substitute("\\1"), word);
            // The pattern has no anchors: two leading characters move the offset to 2, and
            // whatever follows the command name is ignored.
            EXPECT_EQ(re.Search(("xx" + reply + "&EXTRA:1").c_str()), 2);
            EXPECT_EQ(re.Substitute("\\1"), word);
        }
        EXPECT_EQ(re.Search((std::string("TV-KAPA&RES:&COM:") + name).c_str()), -1);
        // The set excludes ":" and "&COM:" must follow the captured word at once, so "O:K" cannot
        // match in part.
        EXPECT_EQ(re.Search((std::string("TV-KAPA&RES:O:K&COM:") + name).c_str()), -1);
        EXPECT_EQ(re.Search("TV-KAPA&RES:OK&COM:FORMAT_ERROR"), -1);
    }

    // Start of most patterns below; its group 1 captures the result word, so the values proper
    // begin at group 2.
    const std::string digits = "TV-KAPA&RES:([^&:]+)&COM:";
    // Start of a successful reply, matching the text that the pattern start above expects.
    const std::string ver = "TV-KAPA&RES:OK&COM:";
    // Holds std::string because the rows are joined at run time; a char pointer into such a
    // temporary would dangle.
    struct Reply {
        std::string pattern;
        std::string reply;
        int offset;
        // Groups the pattern does not have expand to empty text, so a row with one value ends in
        // two bars, as in "OK|1234||".
        const char* values;  // "\1|\2|\3|\4"
    };
    // Inside brackets "|" is an ordinary member, so "[0-9|A-F]+" accepts "F|F"; lower case is
    // outside the set, so "f0" fails. The last three rows pair names that contain one another:
    // "&COM:" stands directly before the name in the pattern, so DATA_DOWNLOAD is not found inside
    // NEW_DATA_DOWNLOAD.
    std::vector<Reply> replies = {
        {"TV-KAPA&RES:FAIL&COM:FORMAT_ERROR", "TV-KAPA&RES:FAIL&COM:FORMAT_ERROR", 0, "|||"},
        {"TV-KAPA&RES:FAIL&COM:FORMAT_ERROR", "TV-KAPA&RES:OK&COM:FORMAT_ERROR", -1, ""},
        {digits + "VERSION_REQUEST&VERSION:([^&:]*)", ver + "VERSION_REQUEST&VERSION:1.02b", 0, "OK|1.02b||"},
        {digits + "VERSION_REQUEST&VERSION:([^&:]*)", ver + "VERSION_REQUEST&VERSION:", 0, "OK|||"},
        {digits + "VERSION_REQUEST&VERSION:([^&:]*)", ver + "VERSION_REQUEST&VERSION:2.1&X:1", 0, "OK|2.1||"},
        {digits + "LIBVER_REQUEST&VERSION:([^&:]*)", ver + "LIBVER_REQUEST&VERSION:VER3.0", 0, "OK|VER3.0||"},
        {digits + "PROTOCOL_REQUEST&PROTOCOL:([^&:]*)", ver + "PROTOCOL_REQUEST&PROTOCOL:P 1.1", 0, "OK|P 1.1||"},
        {digits + "DEVICE_LIST_REQUEST&DEVICES:([0-9]+)", ver + "DEVICE_LIST_REQUEST&DEVICES:1234", 0, "OK|1234||"},
        {digits + "DEVICE_LIST_REQUEST&DEVICES:([0-9]+)", ver + "DEVICE_LIST_REQUEST&DEVICES:x", -1, ""},
        {digits + "MANUFACTURER_LIST_REQUEST&MANUFACTURERS:([0-9]+)", ver + "MANUFACTURER_LIST_REQUEST&MANUFACTURERS:87", 0, "OK|87||"},
        {digits + "ADAPTER_LIST_REQUEST&ADAPTERS:([0-9]+)", ver + "ADAPTER_LIST_REQUEST&ADAPTERS:5", 0, "OK|5||"},
        {digits + "PACKAGE_LIST_REQUEST&PACKAGES:([0-9]+)", ver + "PACKAGE_LIST_REQUEST&PACKAGES:0", 0, "OK|0||"},
        {digits + "PININFO_LIST_REQUEST&PININFOS:([0-9]+)", ver + "PININFO_LIST_REQUEST&PININFOS:42", 0, "OK|42||"},
        {digits + "SELECTED_DEVICE_REQUEST&DEVICE:(-[0-9]+|[0-9]+)", ver + "SELECTED_DEVICE_REQUEST&DEVICE:-1", 0, "OK|-1||"},
        {digits + "SELECTED_DEVICE_REQUEST&DEVICE:(-[0-9]+|[0-9]+)", ver + "SELECTED_DEVICE_REQUEST&DEVICE:305", 0, "OK|305||"},
        {digits + "SELECTED_DEVICE_REQUEST&DEVICE:(-[0-9]+|[0-9]+)", ver + "SELECTED_DEVICE_REQUEST&DEVICE:-", -1, ""},
        {digits + "STATUS_REQUEST&PRO:(-[0-9]+|[0-9]+)&GANG:([0-9|A-F]+)", "TV-KAPA&RES:RUN&COM:STATUS_REQUEST&PRO:-1&GANG:0F", 0, "RUN|-1|0F|"},
        {digits + "STATUS_REQUEST&PRO:(-[0-9]+|[0-9]+)&GANG:([0-9|A-F]+)", ver + "STATUS_REQUEST&PRO:100&GANG:F|F", 0, "OK|100|F|F|"},
        {digits + "STATUS_REQUEST&PRO:(-[0-9]+|[0-9]+)&GANG:([0-9|A-F]+)", ver + "STATUS_REQUEST&PRO:&GANG:0F", -1, ""},
        {digits + "STATUS_REQUEST&PRO:(-[0-9]+|[0-9]+)&GANG:([0-9|A-F]+)", ver + "STATUS_REQUEST&PRO:5&GANG:f0", -1, ""},
        {digits + "BUFFER_INFO_REQUEST&SIZE:([0-9|A-F]+)&CHECKSUM:([0-9|A-F]+)&CRC:([0-9|A-F]+)",
         ver + "BUFFER_INFO_REQUEST&SIZE:10000&CHECKSUM:7F80&CRC:DEADBEEF", 0, "OK|10000|7F80|DEADBEEF"},
        {digits + "BUFFER_INFO_REQUEST&SIZE:([0-9|A-F]+)&CHECKSUM:([0-9|A-F]+)&CRC:([0-9|A-F]+)",
         ver + "BUFFER_INFO_REQUEST&SIZE:10000&CHECKSUM:&CRC:1", -1, ""},
        {digits + "DATA_DOWNLOAD&SIZE:([0-9]+)", ver + "NEW_DATA_DOWNLOAD&SIZE:16", -1, ""},
        {digits + "NEW_DATA_DOWNLOAD&SIZE:([0-9]+)", ver + "DATA_DOWNLOAD&SIZE:16", -1, ""},
        {digits + "ZDAT_DOWNLOAD&SIZE:([0-9]+)", ver + "NEW_ZDAT_DOWNLOAD&SIZE:16", -1, ""},
    };
    // Each name adds two rows of the same shape, one with OK and one with BUSY, to show that the
    // size is captured whatever the result word is.
    for (const char* name : {"DATA_DOWNLOAD", "DATA_UPLOAD", "ZDAT_DOWNLOAD", "ZDAT_UPLOAD", "NEW_DATA_DOWNLOAD",
                             "NEW_ZDAT_DOWNLOAD", "HDD_INFO_REQUEST", "FILE_INFO_REQUEST"}) {
        replies.push_back({digits + name + "&SIZE:([0-9]+)", ver + name + "&SIZE:65536", 0, "OK|65536||"});
        replies.push_back({digits + name + "&SIZE:([0-9]+)", std::string("TV-KAPA&RES:BUSY&COM:") + name + "&SIZE:7",
                           0, "BUSY|7||"});
    }
    for (const Reply& r : replies) {
        SCOPED_TRACE(r.pattern + " / " + r.reply);
        CRegexMatcher re;
        ASSERT_TRUE(re.Compile(r.pattern.c_str()));
        // The search has to run in failing rows too; only the group check below depends on a
        // match.
        ASSERT_EQ(re.Search(r.reply.c_str()), r.offset);
        if (r.offset >= 0) {
            EXPECT_EQ(re.Substitute("\\1|\\2|\\3|\\4"), r.values);
        }
    }
}

TEST(RegexMatcher, LongTextsDoNotExhaustTheStack) {
    std::string text;
    // 512 * 1024 repetitions of two characters make 1,048,576 characters. A matcher that recursed
    // once per repetition would need stack in proportion to that.
    for (int i = 0; i < 512 * 1024; ++i) text += "ab";  // 1 MB
    struct Long {
        const char* pattern;
        std::string text;
        int offset;
        size_t length;
    };
    // The rows load the repetition in different ways: a group run to the end, a choice on each
    // pass, a failure that comes only after the whole text has been consumed, and a single set.
    // "b[ab]*$" starts at the first b, offset 1, so its match is one character shorter than the
    // text.
    const Long cases[] = {
        {"^(ab)*$", text, 0, text.size()},
        {"(a|b)+c", text + "c", 0, text.size() + 1},
        {"^(ab)*c", text, -1, 0},
        {"b[ab]*$", text, 1, text.size() - 1},
    };
    for (const Long& c : cases) {
        SCOPED_TRACE(c.pattern);
        CRegexMatcher re;
        ASSERT_TRUE(re.Compile(c.pattern));
        EXPECT_EQ(re.Search(c.text.c_str()), c.offset);
        if (c.offset >= 0) {
            // Checks the length only, so a failure does not print a megabyte of text.
            EXPECT_EQ(re.Substitute("&")->size(), c.length);
        }
    }
}

// Random patterns of the syntax both engines share, compared with PCRE2.
class PatternGen {
public:
    // A given seed yields the same patterns and texts on each run, because std::mt19937 has a
    // standardised output sequence. The alphabet feeds both patterns and texts and must not be
    // empty.
    explicit PatternGen(uint32_t seed, std::string alphabet = "abcd") : rng_(seed), alphabet_(std::move(alphabet)) {}

    // Builds a pattern by recursive descent: Alternation calls Concat, Concat calls Piece, Piece
    // calls Atom, and Atom may open a group that calls Alternation again. The group count restarts
    // here because the limit of nine applies to each pattern.
    std::string Pattern() {
        groups_ = 0;
        bool width = false;
        return Alternation(0, &width);
    }
    // Gives 0 to 11 characters, so empty texts are tested too. It draws from the same generator as
    // Pattern, so a changed order of calls changes everything produced afterwards.
    std::string Text() {
        std::string t;
        for (int n = Pick(12); n > 0; --n) t += Letter();
        return t;
    }

private:
    // Returns 0 to n - 1; n must be positive. Plain modulo is used because the standard
    // distributions may give different values on different libraries.
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    char Letter() { return alphabet_[static_cast<size_t>(Pick(static_cast<int>(alphabet_.size())))]; }

    // *width: every alternative consumes at least one character.
    std::string Alternation(int depth, bool* width) {
        // The width starts as that of the first branch and is and-ed with each further one. For
        // "a|b?" it is true and false, hence false, and Piece will not put "*" or "+" on a group
        // holding it.
        std::string s = Concat(depth, width);
        while (Pick(5) == 0) {
            bool w = false;
            s += "|" + Concat(depth, &w);
            *width = *width && w;
        }
        return s;
    }
    // One piece that consumes a character is enough for the whole sequence, so the widths are
    // or-ed: "^a" has width although "^" alone has none.
    std::string Concat(int depth, bool* width) {
        std::string s;
        *width = false;
        // Counting down to and including 0 gives one to four pieces, so a branch is never empty.
        for (int n = Pick(4); n >= 0; --n) {
            bool w = false;
            s += Piece(depth, &w);
            *width = *width || w;
        }
        return s;
    }
    // Adds a quantifier only where the matcher accepts it, since the comparison expects each
    // generated pattern to compile. On a literal run such as "ab" the quantifier repeats just the
    // b, yet "?" and "*" report no width for the whole piece. That errs on the careful side: it
    // can only withhold a later "*" or "+".
    std::string Piece(int depth, bool* width) {
        std::string atom = Atom(depth, width);
        // Bare anchors stay unquantified, as "^*" and "$+" are refused. A group such as "(^)" does
        // get past this test, but has no width and can therefore receive only "?".
        if (atom == "^" || atom == "$") return atom;
        switch (Pick(6)) {
        // "?" needs no width check, because an optional item that may itself be empty is accepted.
        case 0:
            *width = false;
            return atom + "?";
        case 1:
            if (*width) {
                *width = false;
                return atom + "*";
            }
            return atom;
        case 2:
            // "+" leaves the width true, since at least one pass consumes a character.
            return *width ? atom + "+" : atom;
        default:
            return atom;
        }
    }
    std::string Atom(int depth, bool* width) {
        *width = true;
        // Of the 14 equally likely values, 5 to 13 fall to the default, so literals dominate and
        // patterns have a fair chance to match.
        switch (Pick(14)) {
        case 0:
            return ".";
        case 1: {
            // "[]a]" and "[c-]" hold a literal "]" and a literal "-", which both engines read the
            // same way.
            static const char* sets[] = {"[ab]", "[^a]", "[b-d]", "[^bc]", "[]a]", "[c-]"};
            return sets[Pick(6)];
        }
        case 2:
        case 3:
            // The depth limit ends the recursion and the group limit keeps to the nine groups the
            // matcher allows. Once either is reached a plain "a" is returned, for which the width
            // set above is still right.
            if (depth < 3 && groups_ < 9) {
                // Counted before the recursion, so that groups nested inside this one see it
                // already taken.
                ++groups_;
                return "(" + Alternation(depth + 1, width) + ")";
            }
            return "a";
        case 4:
            *width = false;
            return Pick(2) ? "^" : "$";
        default: {
            std::string lit(1, Letter());
            while (Pick(3) == 0) lit += Letter();
            return lit;
        }
        }
    }

    std::mt19937 rng_;
    std::string alphabet_;
    int groups_ = 0;
};

// Compares `patterns` random patterns, each on four texts, with PCRE2 set to
// this matcher's rules: "$" at the very end only, "." any character.
// Returns how many matches were compared.
int CompareWithPcre2(PatternGen& gen, int patterns) {
    // Room for 16 offset pairs. The whole match and at most nine groups need 10, so pcre2_match
    // does not return 0, its sign that the space was too small.
    pcre2_match_data* md = pcre2_match_data_create(16, nullptr);
    int compared = 0;
    for (int i = 0; i < patterns; ++i) {
        const std::string pattern = gen.Pattern();
        SCOPED_TRACE("pattern \"" + pattern + "\"");
        CRegexMatcher re;
        // EXPECT throughout this function, because the ASSERT macros return without a value and so
        // cannot be used where an int is returned.
        EXPECT_TRUE(re.Compile(pattern.c_str()));
        int err = 0;
        PCRE2_SIZE errOffset = 0;
        pcre2_code* pc = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                       PCRE2_DOLLAR_ENDONLY | PCRE2_DOTALL, &err, &errOffset, nullptr);
        EXPECT_NE(pc, nullptr);
        if (!pc || !re.IsCompiled()) continue;
        uint32_t captures = 0;
        // Counts the groups in the pattern, including those that take no part in a given match.
        pcre2_pattern_info(pc, PCRE2_INFO_CAPTURECOUNT, &captures);
        for (int t = 0; t < 4; ++t) {
            const std::string text = gen.Text();
            SCOPED_TRACE("text \"" + text + "\"");
            int rc = pcre2_match(pc, reinterpret_cast<PCRE2_SPTR>(text.c_str()), text.size(), 0, 0, md, nullptr);
            const int offset = re.Search(text.c_str());
            if (rc == PCRE2_ERROR_MATCHLIMIT) continue;  // PCRE2 gives up on heavy backtracking
            EXPECT_TRUE(rc > 0 || rc == PCRE2_ERROR_NOMATCH) << rc;
            if (rc <= 0) {
                EXPECT_EQ(offset, -1);
                continue;
            }
            // Pairs of start and end offsets: pair 0 is the whole match and pair g is group g.
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            EXPECT_EQ(offset, static_cast<int>(ov[0]));
            // Once the matches start at different places, comparing their groups would only add
            // follow-on failures.
            if (offset != static_cast<int>(ov[0])) continue;
            for (uint32_t g = 0; g <= captures; ++g) {
                const std::string tmpl = "\\" + std::to_string(g);
                std::string expected;
                // rc is one more than the highest group that was set, and lower groups may still
                // be unset. Either way the expected text stays empty, as Substitute gives for a
                // group that took no part. For "(a)|b" on "b", rc is 1, so group 1 is expected to
                // be empty.
                if (g < static_cast<uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET)
                    expected = text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
                EXPECT_EQ(re.Substitute(tmpl.c_str()), expected) << "group " << g;
            }
            ++compared;
        }
        pcre2_code_free(pc);
    }
    pcre2_match_data_free(md);
    return compared;
}

TEST(RegexMatcher, AgreesWithPcre2) {
    PatternGen gen(20240611);
    // 1500 patterns on four texts each allow at most 6000 compared matches.
    EXPECT_GT(CompareWithPcre2(gen, 1500), 1000);  // the grammar yields enough matches to compare
}

// The same with newlines in patterns and texts, around "$", "^", "." and sets.
TEST(RegexMatcher, AgreesWithPcre2AcrossNewlines) {
    // With newline as one of three letters it turns up often in texts and also as a literal in
    // patterns, while sets such as "[^a]" have to accept it.
    PatternGen gen(20250302, "ab\n");
    EXPECT_GT(CompareWithPcre2(gen, 1500), 1000);
}

}  // namespace
