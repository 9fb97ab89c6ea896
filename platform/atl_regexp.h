// The regular-expression class of the Windows class library, in the part
// its callers use: literal characters; "\" with \d (decimal digit), \h
// (hexadecimal digit) or a character that is no letter or digit (that
// character itself); "." any character; [..] and [^..] classes with ranges;
// ( ) a group that only binds; { } a group whose text is returned, numbered
// in the order of its "{"; "|" alternation; greedy "*", "+" and "?" that give
// back characters when the rest needs them. Case-sensitive. A match is
// searched for anywhere in the text, the leftmost one wins.
//
// Anything else ("^", "$", "!", other letters after "\", lazy or doubled
// quantifiers, an empty alternative, a repeated group that can match
// nothing, groups nested too deep) is refused by Parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class REParseError {
    Ok,
    UnexpectedEnd,       // the pattern stops inside an escape, class or group
    Unbalanced,          // a ")", "}" or "]" without its opening
    BadEscape,           // "\" before a letter or digit other than d and h
    BadQuantifier,       // a quantifier with nothing to repeat, or doubled
    EmptyAlternative,    // "|" with nothing on one side, or "()" / "{}"
    BadRange,            // a class range whose end comes before its start, or on \d / \h
    EmptyClass,          // "[]" or "[^]"
    EmptyRepeat,         // "*" or "+" on something that can match nothing
    Unsupported,         // "^", "$" or "!"
    TooDeep,             // groups nested more than kMaxNesting deep
};

// The texts of the { } groups of the last match; a group that took no part
// in it has none.
class CAtlREMatchContext {
public:
    size_t GroupCount() const { return groups_.size(); }
    std::optional<std::string_view> Group(size_t index) const;
    // The whole match.
    std::string_view Matched() const { return matched_; }

private:
    friend class CAtlRegExp;
    std::vector<std::optional<std::string_view>> groups_;
    std::string_view matched_;
};

class CAtlRegExp {
public:
    static constexpr int kMaxNesting = 32;
    // Steps of one Match before it gives up (counted as no match).
    static constexpr uint64_t kDefaultStepLimit = 1u << 20;

    REParseError Parse(std::string_view pattern);
    bool Parsed() const { return parsed_; }
    size_t GroupCount() const { return groups_; }

    // Searches `text` for the leftmost match. False without a parsed
    // pattern, without a match, or when the step limit ran out (then
    // StepLimitHit() says so).
    bool Match(std::string_view text, CAtlREMatchContext* context = nullptr);
    bool StepLimitHit() const { return limitHit_; }
    void SetStepLimit(uint64_t steps) { stepLimit_ = steps; }

private:
    enum class Op : uint8_t { Char, Any, Class, Split, Jump, Save, Match };
    struct Inst {
        Op op;
        char c = 0;
        int x = 0, y = 0;  // Class: class index; Split: preferred, other; Jump: x; Save: slot
    };
    struct CharClass {
        bool negated = false;
        std::vector<std::pair<unsigned char, unsigned char>> ranges;
        bool Has(unsigned char ch) const;
    };
    class Parser;

    bool Run(std::string_view text, size_t start, std::vector<std::optional<size_t>>& slots, size_t& end,
             uint64_t& steps);

    std::vector<Inst> program_;
    std::vector<CharClass> classes_;
    size_t groups_ = 0;
    bool parsed_ = false;
    bool limitHit_ = false;
    uint64_t stepLimit_ = kDefaultStepLimit;
};

}  // namespace platform
