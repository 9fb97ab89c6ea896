/*
 * Compiles a small regular expression dialect into a program and runs it by backtracking. Parse
 * has the nested Parser turn the pattern into a Node tree, which Emit flattens into instructions
 * that refer to each other by index. Character sets stay in classes_, shared by parser and
 * matcher, while nodes and instructions carry only their index. Match needs a successful Parse
 * first; it calls Run at one start position after another, under one common step budget, and turns
 * the saved slots into groups.
 */
#include "platform/atl_regexp.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace platform {

namespace {

// One element of the parsed pattern. Star, Plus, Quest and Group have exactly one part, and both
// CanMatchNothing and Emit read parts[0] without checking.
struct Node {
    enum class Kind { Char, Any, Class, Cat, Alt, Star, Plus, Quest, Group } kind;
    char c = 0;
    int index = -1;  // Class: class index; Group: returned group number, -1 binds only
    std::vector<std::unique_ptr<Node>> parts;

    explicit Node(Kind k) : kind(k) {}
};
using NodePtr = std::unique_ptr<Node>;

// Tells whether a subtree can succeed without consuming a character. The parser asks this before
// it builds a loop, because a loop around such a body could go round forever at the same text
// position.
bool CanMatchNothing(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Char:
        case Node::Kind::Any:
        case Node::Kind::Class: return false;
        case Node::Kind::Star:
        case Node::Kind::Quest: return true;
        case Node::Kind::Plus:
        case Node::Kind::Group: return CanMatchNothing(*n.parts[0]);
        // A sequence is empty only if all its parts can be, whereas one empty choice is enough for
        // an alternation: "a?b?" can match nothing, "a?b" cannot.
        case Node::Kind::Cat:
            for (const NodePtr& p : n.parts)
                if (!CanMatchNothing(*p)) return false;
            return true;
        case Node::Kind::Alt:
            for (const NodePtr& p : n.parts)
                if (CanMatchNothing(*p)) return true;
            return false;
    }
    return true;
}

bool IsLetterOrDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// An index past the last group and a group that took no part in the match both give nullopt. The
// returned view owns no characters, so their storage must outlive it.
std::optional<std::string_view> CAtlREMatchContext::Group(size_t index) const {
    return index < groups_.size() ? groups_[index] : std::nullopt;
}

// Range ends are inclusive. The negation is applied once, after the search, so a negated set
// accepts exactly the bytes that no range holds.
bool CAtlRegExp::CharClass::Has(unsigned char ch) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges)
        if (ch >= lo && ch <= hi) {
            in = true;
            break;
        }
    return in != negated;
}

// Recursive descent over the pattern, with at_ as the shared read position. A null node means
// failure with error_ already set, and callers pass it straight up.
class CAtlRegExp::Parser {
public:
    Parser(std::string_view pattern, std::vector<CharClass>& classes) : p_(pattern), classes_(classes) {}

    REParseError Parse(NodePtr& root, size_t& groups) {
        root = Alternatives(0);
        // Alternatives also stops at a closing bracket, which at the top level has no opener:
        // "a)b" stops at index 1 of 3 and is refused here.
        if (error_ == REParseError::Ok && at_ < p_.size()) error_ = REParseError::Unbalanced;
        groups = static_cast<size_t>(groups_);
        return error_;
    }

private:
    bool Fail(REParseError e) {
        // Keeps the first error, so a later one cannot hide the original cause.
        if (error_ == REParseError::Ok) error_ = e;
        return false;
    }
    bool AtEnd() const { return at_ >= p_.size(); }
    char Peek() const { return p_[at_]; }

    // Alternatives up to a closing ")" / "}" or the end.
    NodePtr Alternatives(int depth) {
        // Bounds the recursion of the parser and, because the tree can then be only so deep, that
        // of CanMatchNothing and Emit as well.
        if (depth > kMaxNesting) {
            Fail(REParseError::TooDeep);
            return nullptr;
        }
        auto alt = std::make_unique<Node>(Node::Kind::Alt);
        for (;;) {
            NodePtr seq = Sequence(depth);
            if (!seq) return nullptr;
            alt->parts.push_back(std::move(seq));
            if (AtEnd() || Peek() != '|') break;
            ++at_;
        }
        // A lone sequence is returned bare, so an Alt node has at least two parts.
        if (alt->parts.size() == 1) return std::move(alt->parts[0]);
        return alt;
    }

    // Reads atoms with their quantifiers until "|", a closing bracket or the end, and leaves that
    // character for the caller to judge.
    NodePtr Sequence(int depth) {
        auto cat = std::make_unique<Node>(Node::Kind::Cat);
        while (!AtEnd() && Peek() != '|' && Peek() != ')' && Peek() != '}') {
            NodePtr atom = Atom(depth);
            if (!atom) return nullptr;
            // A quantifier binds to the one atom before it: "ab*" repeats only the b. A second one
            // directly after it, as in "a*?", is an error, so lazy forms do not exist here.
            if (!AtEnd() && (Peek() == '*' || Peek() == '+' || Peek() == '?')) {
                const char q = p_[at_++];
                if (!AtEnd() && (Peek() == '*' || Peek() == '+' || Peek() == '?')) {
                    Fail(REParseError::BadQuantifier);
                    return nullptr;
                }
                // "?" runs its body at most once and so may wrap an empty match; "(a?)*" is
                // refused, "(a?)?" is accepted.
                if (q != '?' && CanMatchNothing(*atom)) {
                    Fail(REParseError::EmptyRepeat);
                    return nullptr;
                }
                auto rep = std::make_unique<Node>(q == '*'   ? Node::Kind::Star
                                                  : q == '+' ? Node::Kind::Plus
                                                             : Node::Kind::Quest);
                rep->parts.push_back(std::move(atom));
                atom = std::move(rep);
            }
            cat->parts.push_back(std::move(atom));
        }
        // Covers the empty pattern, "()", "a|" and also a leading ")", which therefore reports
        // EmptyAlternative and not Unbalanced.
        if (cat->parts.empty()) {
            Fail(REParseError::EmptyAlternative);
            return nullptr;
        }
        return cat;
    }

    NodePtr Atom(int depth) {
        // Reads without an end check; the loop in Sequence calls this only when a character is
        // left.
        const char c = p_[at_++];
        switch (c) {
            case '*':
            case '+':
            case '?': Fail(REParseError::BadQuantifier); return nullptr;
            case ']': Fail(REParseError::Unbalanced); return nullptr;
            // Refused instead of being taken literally; "\^" gives the plain character.
            case '^':
            case '$':
            case '!': Fail(REParseError::Unsupported); return nullptr;
            case '.': return std::make_unique<Node>(Node::Kind::Any);
            case '[': return Class();
            case '(':
            case '{': {
                // The number is taken before the inside is parsed, so groups count by their
                // opening brace: in "{a{b}}" the outer is 0 and the inner 1. Parentheses take no
                // number.
                const int number = c == '{' ? groups_++ : -1;
                NodePtr inner = Alternatives(depth + 1);
                if (!inner) return nullptr;
                if (AtEnd()) {
                    Fail(REParseError::UnexpectedEnd);
                    return nullptr;
                }
                // The closer must be of the opener's kind: "(a}" is unbalanced.
                if (p_[at_++] != (c == '{' ? '}' : ')')) {
                    Fail(REParseError::Unbalanced);
                    return nullptr;
                }
                auto group = std::make_unique<Node>(Node::Kind::Group);
                group->index = number;
                group->parts.push_back(std::move(inner));
                return group;
            }
            case '\\': {
                std::vector<std::pair<unsigned char, unsigned char>> ranges;
                int literal = Escape(ranges);
                if (literal == kBad) return nullptr;
                if (literal == kShorthand) return ClassNode(false, std::move(ranges));
                return CharNode(static_cast<char>(literal));
            }
            default: return CharNode(c);
        }
    }

    // Negative, so that they cannot collide with an escaped character, which Escape returns as 0
    // to 255.
    static constexpr int kBad = -1, kShorthand = -2;

    // After a "\": the escaped character, or kShorthand with the ranges of
    // \d or \h added, or kBad.
    int Escape(std::vector<std::pair<unsigned char, unsigned char>>& ranges) {
        if (AtEnd()) {
            Fail(REParseError::UnexpectedEnd);
            return kBad;
        }
        const char e = p_[at_++];
        if (e == 'd' || e == 'h') {
            ranges.emplace_back('0', '9');
            if (e == 'h') {
                ranges.emplace_back('a', 'f');
                ranges.emplace_back('A', 'F');
            }
            return kShorthand;
        }
        // An unknown letter or digit is an error and not a literal, so "\w" fails while "\." means
        // a dot.
        if (IsLetterOrDigit(e)) {
            Fail(REParseError::BadEscape);
            return kBad;
        }
        return static_cast<unsigned char>(e);
    }

    // Entered just after "[" and reads through the closing "]". A "]" closes the set even in first
    // place, so "[]" and "[^]" end as EmptyClass; a literal one must be escaped.
    NodePtr Class() {
        bool negated = false;
        if (!AtEnd() && Peek() == '^') {
            negated = true;
            ++at_;
        }
        std::vector<std::pair<unsigned char, unsigned char>> ranges;
        bool any = false;
        for (;;) {
            if (AtEnd()) {
                Fail(REParseError::UnexpectedEnd);
                return nullptr;
            }
            char c = p_[at_++];
            if (c == ']') break;
            any = true;
            int lo = static_cast<unsigned char>(c);
            if (c == '\\') {
                lo = Escape(ranges);
                if (lo == kBad) return nullptr;
                if (lo == kShorthand) {
                    // A shorthand cannot start a range: "[\d-z]" is refused, but in "[\d-]" the
                    // last dash is a literal.
                    if (!AtEnd() && Peek() == '-' && at_ + 1 < p_.size() && p_[at_ + 1] != ']') {
                        Fail(REParseError::BadRange);
                        return nullptr;
                    }
                    continue;
                }
            }
            int hi = lo;
            // A dash makes a range only with an end after it, so "[a-]" holds a and the dash.
            if (!AtEnd() && Peek() == '-' && at_ + 1 < p_.size() && p_[at_ + 1] != ']') {
                ++at_;
                const char h = p_[at_++];
                hi = static_cast<unsigned char>(h);
                if (h == '\\') {
                    // Scratch list: a shorthand adds its ranges here, and as a range end it is
                    // refused just below.
                    std::vector<std::pair<unsigned char, unsigned char>> none;
                    hi = Escape(none);
                    if (hi == kBad) return nullptr;
                    if (hi == kShorthand) {
                        Fail(REParseError::BadRange);
                        return nullptr;
                    }
                }
                if (hi < lo) {
                    Fail(REParseError::BadRange);
                    return nullptr;
                }
            }
            ranges.emplace_back(static_cast<unsigned char>(lo), static_cast<unsigned char>(hi));
        }
        if (!any) {
            Fail(REParseError::EmptyClass);
            return nullptr;
        }
        return ClassNode(negated, std::move(ranges));
    }

    NodePtr ClassNode(bool negated, std::vector<std::pair<unsigned char, unsigned char>> ranges) {
        auto n = std::make_unique<Node>(Node::Kind::Class);
        // The index is read before the push, so it is the position the new set gets. Emit copies
        // it into the instruction, hence sets must not be reordered afterwards.
        n->index = static_cast<int>(classes_.size());
        classes_.push_back(CharClass{negated, std::move(ranges)});
        return n;
    }

    static NodePtr CharNode(char c) {
        auto n = std::make_unique<Node>(Node::Kind::Char);
        n->c = c;
        return n;
    }

    std::string_view p_;
    std::vector<CharClass>& classes_;
    size_t at_ = 0;
    int groups_ = 0;
    REParseError error_ = REParseError::Ok;
};

namespace {

// Emits the backtracking program of a tree: Split tries x first, then y.
template <class Inst, class Op>
void Emit(const Node& n, std::vector<Inst>& prog) {
    // Index of the next instruction, used as a jump target. Targets that are not known yet stay 0
    // and are patched through the index, since a reference into prog could dangle after a push.
    auto at = [&] { return static_cast<int>(prog.size()); };
    auto add = [&](Op op, int x = 0, int y = 0, char c = 0) {
        Inst i{op};
        i.x = x;
        i.y = y;
        i.c = c;
        prog.push_back(i);
        return at() - 1;
    };
    switch (n.kind) {
        case Node::Kind::Char: add(Op::Char, 0, 0, n.c); break;
        case Node::Kind::Any: add(Op::Any); break;
        case Node::Kind::Class: add(Op::Class, n.index); break;
        case Node::Kind::Cat:
            for (const NodePtr& p : n.parts) Emit<Inst, Op>(*p, prog);
            break;
        // "a|b" from index 0 becomes 0 Split 1,3; 1 Char a; 2 Jump 4; 3 Char b. The jumps are
        // collected because their common end is known only after the last branch.
        case Node::Kind::Alt: {
            std::vector<int> jumps;
            for (size_t k = 0; k < n.parts.size(); ++k) {
                const bool last = k + 1 == n.parts.size();
                const int split = last ? -1 : add(Op::Split);
                if (!last) prog[static_cast<size_t>(split)].x = at();
                Emit<Inst, Op>(*n.parts[k], prog);
                if (!last) {
                    jumps.push_back(add(Op::Jump));
                    prog[static_cast<size_t>(split)].y = at();
                }
            }
            for (int j : jumps) prog[static_cast<size_t>(j)].x = at();
            break;
        }
        // "a*" becomes 0 Split 1,3; 1 Char a; 2 Jump 0. The body is tried before the exit, which
        // makes the loop greedy.
        case Node::Kind::Star: {
            const int split = add(Op::Split);
            prog[static_cast<size_t>(split)].x = at();
            Emit<Inst, Op>(*n.parts[0], prog);
            add(Op::Jump, split);
            prog[static_cast<size_t>(split)].y = at();
            break;
        }
        // "a+" becomes 0 Char a; 1 Split 0,2: the body comes first, so it must match once before
        // the exit can be taken.
        case Node::Kind::Plus: {
            const int body = at();
            Emit<Inst, Op>(*n.parts[0], prog);
            const int split = add(Op::Split, body);
            prog[static_cast<size_t>(split)].y = at();
            break;
        }
        case Node::Kind::Quest: {
            const int split = add(Op::Split);
            prog[static_cast<size_t>(split)].x = at();
            Emit<Inst, Op>(*n.parts[0], prog);
            prog[static_cast<size_t>(split)].y = at();
            break;
        }
        case Node::Kind::Group:
            // Group n owns slots 2n and 2n + 1 for its start and end, so group 1 uses 2 and 3.
            if (n.index >= 0) add(Op::Save, 2 * n.index);
            Emit<Inst, Op>(*n.parts[0], prog);
            if (n.index >= 0) add(Op::Save, 2 * n.index + 1);
            break;
    }
}

}  // namespace

// Drops the previous program before parsing, so after a failure Match finds nothing instead of
// running the old pattern.
REParseError CAtlRegExp::Parse(std::string_view pattern) {
    program_.clear();
    classes_.clear();
    groups_ = 0;
    parsed_ = false;
    NodePtr root;
    size_t groups = 0;
    const REParseError e = Parser(pattern, classes_).Parse(root, groups);
    if (e != REParseError::Ok) {
        // A pattern that fails late may already have stored sets.
        classes_.clear();
        return e;
    }
    if (root) Emit<Inst, Op>(*root, program_);
    program_.push_back(Inst{Op::Match});
    groups_ = groups;
    parsed_ = true;
    return REParseError::Ok;
}

// Tries the program at one start position. The explicit stack holds two kinds of entry, untried
// Split branches and slot values to restore, so the depth of backtracking does not use the call
// stack.
bool CAtlRegExp::Run(std::string_view text, size_t start, std::vector<std::optional<size_t>>& slots, size_t& end,
                     uint64_t& steps) {
    struct Entry {
        int pc;  // -1: a slot to restore
        size_t sp;
        int slot;
        std::optional<size_t> old;
    };
    std::vector<Entry> stack{{0, start, 0, std::nullopt}};
    while (!stack.empty()) {
        Entry e = stack.back();
        stack.pop_back();
        // Undo entries lie above the branch they belong to, so the slots are back at their values
        // from the Split before that branch resumes.
        if (e.pc < 0) {
            slots[static_cast<size_t>(e.slot)] = e.old;
            continue;
        }
        int pc = e.pc;
        size_t sp = e.sp;
        for (bool alive = true; alive;) {
            // Counts every instruction. The counter belongs to Match, so the limit covers the
            // whole search and not each start anew.
            if (++steps > stepLimit_) {
                limitHit_ = true;
                return false;
            }
            const Inst& i = program_[static_cast<size_t>(pc)];
            switch (i.op) {
                case Op::Char:
                    alive = sp < text.size() && text[sp] == i.c;
                    // Advances even after a mismatch, which does no harm because the path is then
                    // dropped and neither value is read again.
                    ++pc, ++sp;
                    break;
                case Op::Any:
                    alive = sp < text.size();
                    ++pc, ++sp;
                    break;
                case Op::Class:
                    alive = sp < text.size() &&
                            classes_[static_cast<size_t>(i.x)].Has(static_cast<unsigned char>(text[sp]));
                    ++pc, ++sp;
                    break;
                case Op::Split:
                    stack.push_back({i.y, sp, 0, std::nullopt});
                    pc = i.x;
                    break;
                case Op::Jump: pc = i.x; break;
                case Op::Save:
                    // Saves the old value before overwriting it. With "{a}b|ac" on "ac" the first
                    // branch sets slots 0 and 1, fails at b, and both are emptied again before
                    // "ac" matches without a group.
                    stack.push_back({-1, 0, i.x, slots[static_cast<size_t>(i.x)]});
                    slots[static_cast<size_t>(i.x)] = sp;
                    ++pc;
                    break;
                case Op::Match: end = sp; return true;
            }
        }
    }
    return false;
}

// Finds the leftmost match, and there the first path that succeeds, not the longest: "a|ab" on
// "ab" matches "a". The context may be null and is left unchanged when nothing matches.
bool CAtlRegExp::Match(std::string_view text, CAtlREMatchContext* context) {
    limitHit_ = false;
    if (!parsed_) return false;
    uint64_t steps = 0;
    std::vector<std::optional<size_t>> slots(2 * groups_);
    // Includes the position after the last character, so that a pattern such as "a*" can match an
    // empty text.
    for (size_t start = 0; start <= text.size(); ++start) {
        size_t end = start;
        std::fill(slots.begin(), slots.end(), std::nullopt);
        if (Run(text, start, slots, end, steps)) {
            if (context) {
                context->matched_ = text.substr(start, end - start);
                context->groups_.assign(groups_, std::nullopt);
                // A group gets a value only if both its ends were saved: "{a}|{b}" on "b" leaves
                // group 0 unset. A repeated group keeps its last round, so "{a}+" on "aa" gives
                // the second a.
                for (size_t g = 0; g < groups_; ++g)
                    if (slots[2 * g] && slots[2 * g + 1])
                        context->groups_[g] = text.substr(*slots[2 * g], *slots[2 * g + 1] - *slots[2 * g]);
            }
            return true;
        }
        // Run returns false both for no match and for a spent budget; the flag tells them apart,
        // and going on would exceed the limit at once.
        if (limitHit_) return false;
    }
    return false;
}

}  // namespace platform
