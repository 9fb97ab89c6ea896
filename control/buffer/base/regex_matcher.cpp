/*
 * Compiles a pattern into a compact byte program and runs that program against NUL-terminated
 * text. Compile parses the pattern twice with the same parser, first to measure the program and
 * then to write it, and notes hints that let a search skip hopeless positions. Search tries start
 * positions from left to right, and Try walks the node chain with an explicit stack of choices.
 * The first success is kept as offsets plus a copy of the matched text. Substitute fills a
 * template from that copy, so it needs a successful Search before it.
 */
#include "control/buffer/base/regex_matcher.h"

#include <cstring>

namespace {

// Node opcodes. A node is the opcode byte, a 16-bit little-endian offset to
// the next node (0 = none; BACK counts it backwards) and then its operand.
enum : uint8_t {
    END = 0,
    BOL = 1,
    EOL = 2,
    ANY = 3,
    ANYOF = 4,
    ANYBUT = 5,
    BRANCH = 6,
    BACK = 7,
    EXACTLY = 8,
    NOTHING = 9,
    STAR = 10,
    PLUS = 11,
    OPEN = 20,
    CLOSE = 30,
};

// Group 0 is the whole match and 1 to 9 are the parentheses. More than ten would make OPEN + n run
// into CLOSE, which starts at 30.
constexpr int kGroups = 10;
constexpr size_t kHeader = 3;
// Keeps every distance between nodes within the 16-bit offset field.
constexpr size_t kMaxProgram = 32767;

// Piece flags while compiling.
constexpr int kHasWidth = 1;  // never matches the empty string
constexpr int kSimple = 2;    // one character wide: fits under STAR/PLUS
constexpr int kSpStart = 4;   // starts with a piece under "*" or "+"

// The characters that end a literal run in Atom. Each of them needs its own case there, or the run
// would have length 0.
const char kMeta[] = "^$.[()|?+*\\";

bool IsMult(char c) { return c == '*' || c == '+' || c == '?'; }

// Offsets are relative to the node itself, which lets Insert move a finished piece without
// correcting the links inside it.
const uint8_t* NextNode(const uint8_t* p) {
    unsigned offset = p[1] | (unsigned(p[2]) << 8);
    if (offset == 0) return nullptr;
    return p[0] == BACK ? p - offset : p + offset;
}

// The set ends at its NUL, so a NUL in the text can never be found in it; callers test for the end
// of the text themselves.
bool InSet(const uint8_t* set, char c) {
    for (; *set; ++set)
        if (*set == static_cast<uint8_t>(c)) return true;
    return false;
}

}  // namespace

// Holds the program, the last match and the working state of both the compiler and the search. The
// hint must points into program, so program may not be changed after a compile without resetting
// the hint.
struct CRegexMatcher::Impl {
    std::vector<uint8_t> program;
    // The character each match must start with, or NUL when the pattern does not fix one.
    char first = '\0';
    bool anchored = false;
    const char* must = nullptr;  // points into program
    size_t mustLen = 0;

    bool hasMatch = false;
    // Own copy of the matched text, so that Substitute does not depend on the caller's text still
    // existing.
    std::string matchCopy;
    long groupStart[kGroups];
    long groupEnd[kGroups];

    // Compile state.
    const char* parse = nullptr;
    // Number the next "(" gets; it starts at 1 because 0 is the whole match.
    int npar = 0;
    // False in the measuring pass, where Node, Byte and Insert only add to size and the link
    // functions do nothing.
    bool emit = false;
    size_t code = 0;
    size_t size = 0;
    bool failed = false;

    // Search state.
    const char* bol = nullptr;
    const char* slots[2 * kGroups];  // starts, then ends
    struct Choice {
        const uint8_t* node;  // BRANCH: the alternative to try next; STAR: the node after it
        const char* input;    // BRANCH: input to restore; STAR: start of the run
        size_t count;         // STAR: the greatest count still to try
        size_t trail;         // trail length when the choice was made
        uint8_t min;          // STAR: 0, PLUS: 1
        char nextch;          // STAR: the character that must follow, or NUL
        bool star;
    };
    std::vector<Choice> choices;
    // Undo log of slot index and former value, replayed backwards when Try returns to a choice.
    std::vector<std::pair<int, const char*>> trail;
    const char* matchEnd = nullptr;

    Impl() { ClearGroups(); }

    void ClearGroups() {
        for (int i = 0; i < kGroups; ++i) groupStart[i] = groupEnd[i] = -1;
    }

    // ---- compiling -------------------------------------------------------

    size_t Fail() {
        // Only sets the flag. Callers have to test failed after each nested call, since 0 is also
        // a valid node position.
        failed = true;
        return 0;
    }

    // Appends a node with an empty link and returns its position, to be linked later by Tail. In
    // the measuring pass the result is a meaningless 0.
    size_t Node(uint8_t op) {
        if (!emit) {
            size += kHeader;
            return 0;
        }
        size_t at = code;
        program[code++] = op;
        program[code++] = 0;
        program[code++] = 0;
        return at;
    }

    void Byte(uint8_t b) {
        if (!emit) {
            ++size;
            return;
        }
        program[code++] = b;
    }

    // Moves the node at `at` (and all after it) up and puts a new node there.
    void Insert(uint8_t op, size_t at) {
        if (!emit) {
            size += kHeader;
            return;
        }
        // The regions overlap, hence memmove. This must happen before an earlier node is linked to
        // the piece; Branch does so only after Piece has returned.
        std::memmove(&program[at + kHeader], &program[at], code - at);
        code += kHeader;
        program[at] = op;
        program[at + 1] = 0;
        program[at + 2] = 0;
    }

    // Sets the next-offset of the last node of the chain starting at p.
    void Tail(size_t p, size_t val) {
        if (!emit) return;
        size_t scan = p;
        for (;;) {
            const uint8_t* n = NextNode(&program[scan]);
            if (!n) break;
            scan = static_cast<size_t>(n - program.data());
        }
        // A BACK node stores its distance backwards, matching the subtraction in NextNode; all
        // others point forwards.
        size_t offset = program[scan] == BACK ? scan - val : val - scan;
        program[scan + 1] = static_cast<uint8_t>(offset & 0xFF);
        program[scan + 2] = static_cast<uint8_t>(offset >> 8);
    }

    // Tail on the operand of a BRANCH; nothing for other nodes.
    void OpTail(size_t p, size_t val) {
        if (!emit || program[p] != BRANCH) return;
        Tail(p + kHeader, val);
    }

    // Alternatives, either the whole pattern or the inside of a group.
    size_t Reg(bool paren, int* flagp) {
        *flagp = kHasWidth;
        size_t ret = 0;
        bool haveRet = false;
        int parno = 0;
        if (paren) {
            // npar is 1 before the first group, so nine groups pass and a tenth "(" fails the
            // compile.
            if (npar >= kGroups) return Fail();
            parno = npar++;
            ret = Node(static_cast<uint8_t>(OPEN + parno));
            haveRet = true;
        }
        int flags = 0;
        size_t br = Branch(&flags);
        if (failed) return 0;
        if (haveRet)
            Tail(ret, br);
        else
            ret = br;
        // The whole has width only if each alternative has: "a|b*" can match nothing, so the flag
        // is cleared.
        if (!(flags & kHasWidth)) *flagp &= ~kHasWidth;
        *flagp |= flags & kSpStart;
        while (*parse == '|') {
            ++parse;
            br = Branch(&flags);
            if (failed) return 0;
            // Tail walks to the end of the chain first, so each new BRANCH is hung behind the
            // previous one, and Try finds the alternatives in pattern order.
            Tail(ret, br);
            if (!(flags & kHasWidth)) *flagp &= ~kHasWidth;
            *flagp |= flags & kSpStart;
        }
        size_t ender = Node(static_cast<uint8_t>(paren ? CLOSE + parno : END));
        Tail(ret, ender);
        // Links the end of each alternative to the closing node, so that whichever one matched
        // goes on at the same place. The loop also meets OPEN and the closing node, which OpTail
        // ignores.
        if (emit) {
            for (const uint8_t* b = &program[ret]; b; b = NextNode(b))
                OpTail(static_cast<size_t>(b - program.data()), ender);
        }
        if (paren) {
            if (*parse != ')') return Fail();
            ++parse;
        } else if (*parse != '\0') {
            return Fail();  // a ")" without its "("
        }
        return ret;
    }

    // One alternative: a BRANCH node followed by its pieces.
    size_t Branch(int* flagp) {
        *flagp = 0;
        size_t ret = Node(BRANCH);
        size_t chain = 0;
        bool haveChain = false;
        while (*parse != '\0' && *parse != '|' && *parse != ')') {
            int flags = 0;
            size_t latest = Piece(&flags);
            if (failed) return 0;
            *flagp |= flags & kHasWidth;
            // Only the first piece decides whether the alternative starts with a repeat; later
            // pieces are linked behind their predecessor instead.
            if (!haveChain)
                *flagp |= flags & kSpStart;
            else
                Tail(chain, latest);
            chain = latest;
            haveChain = true;
        }
        // An empty alternative, as in "a|" or an empty pattern, still needs a node to run; NOTHING
        // matches without taking input.
        if (!haveChain) Node(NOTHING);
        return ret;
    }

    // An atom with an optional quantifier.
    size_t Piece(int* flagp) {
        int flags = 0;
        size_t ret = Atom(&flags);
        if (failed) return 0;
        char op = *parse;
        if (!IsMult(op)) {
            *flagp = flags;
            return ret;
        }
        // Repeating something that can be empty could loop without consuming input, so "(a*)*" is
        // refused. With "?" there is no loop, so an empty match does no harm.
        if (!(flags & kHasWidth) && op != '?') return Fail();
        *flagp = op == '?' ? 0 : (op == '*' ? kSpStart : kSpStart | kHasWidth);

        // A one-character atom is repeated by counting in Repeat, which needs a single choice for
        // the whole run instead of one per round.
        if (op == '*' && (flags & kSimple)) {
            Insert(STAR, ret);
        } else if (op == '*') {
            // x* as a loop: BRANCH(x BACK) BRANCH(NOTHING)
            Insert(BRANCH, ret);
            // The first link leads from the end of x to BACK, the second from BACK to the BRANCH
            // at ret. The second call relies on the first, as Tail has to reach BACK as the last
            // node.
            OpTail(ret, Node(BACK));
            OpTail(ret, ret);
            Tail(ret, Node(BRANCH));
            Tail(ret, Node(NOTHING));
        } else if (op == '+' && (flags & kSimple)) {
            Insert(PLUS, ret);
        } else if (op == '+') {
            // x+ as x BRANCH(BACK) BRANCH(NOTHING)
            size_t next = Node(BRANCH);
            // x runs once before the first BRANCH, which gives the minimum of one; BACK then
            // returns to x, and the second BRANCH leaves the loop.
            Tail(ret, next);
            Tail(Node(BACK), ret);
            Tail(next, Node(BRANCH));
            Tail(ret, Node(NOTHING));
        } else {
            // x? as BRANCH(x) BRANCH(NOTHING)
            Insert(BRANCH, ret);
            Tail(ret, Node(BRANCH));
            size_t next = Node(NOTHING);
            Tail(ret, next);
            // The end of x has to skip the empty alternative and join it at NOTHING; the Tail call
            // before it linked only the BRANCH nodes.
            OpTail(ret, next);
        }
        ++parse;
        // Stacked quantifiers such as "a**" or "a+?" are refused.
        if (IsMult(*parse)) return Fail();
        return ret;
    }

    // Parses the smallest unit and reports whether it has width and is simple. Piece depends on
    // these flags, and they must come out the same in both passes, or the measured size would not
    // fit the written program.
    size_t Atom(int* flagp) {
        *flagp = 0;
        size_t ret = 0;
        switch (*parse++) {
        case '^':
            ret = Node(BOL);
            break;
        case '$':
            ret = Node(EOL);
            break;
        case '.':
            ret = Node(ANY);
            *flagp |= kHasWidth | kSimple;
            break;
        case '[': {
            if (*parse == '^') {
                ret = Node(ANYBUT);
                ++parse;
            } else {
                ret = Node(ANYOF);
            }
            // Directly after "[" or "[^" these two are ordinary members: "[]a]" matches "]" or
            // "a".
            if (*parse == ']' || *parse == '-') Byte(static_cast<uint8_t>(*parse++));
            while (*parse != '\0' && *parse != ']') {
                if (*parse == '-') {
                    ++parse;
                    if (*parse == ']' || *parse == '\0') {
                        Byte('-');
                    } else {
                        // The lower bound was already stored as a plain character, so the range
                        // goes on one above it: for "[a-d]" this adds b, c and d. The counter is
                        // an int, so an upper bound of 255 cannot wrap round and loop forever.
                        int from = static_cast<uint8_t>(parse[-2]) + 1;
                        int to = static_cast<uint8_t>(*parse);
                        // Refuses a reversed range such as "[d-a]". Equal bounds give from == to +
                        // 1, which passes and adds nothing more.
                        if (from > to + 1) return Fail();
                        for (; from <= to; ++from) Byte(static_cast<uint8_t>(from));
                        ++parse;
                    }
                } else {
                    // A backslash is an ordinary member here; escapes work only outside a set.
                    Byte(static_cast<uint8_t>(*parse++));
                }
            }
            Byte(0);
            if (*parse != ']') return Fail();
            ++parse;
            *flagp |= kHasWidth | kSimple;
            break;
        }
        case '(': {
            int flags = 0;
            ret = Reg(true, &flags);
            if (failed) return 0;
            *flagp |= flags & (kHasWidth | kSpStart);
            break;
        }
        case '\0':
        case '|':
        case ')':
        case '?':
        case '+':
        case '*':
            return Fail();  // nothing to quantify, or a misplaced separator
        case '\\':
            if (*parse == '\0') return Fail();
            ret = Node(EXACTLY);
            Byte(static_cast<uint8_t>(*parse++));
            Byte(0);
            *flagp |= kHasWidth | kSimple;
            break;
        default: {
            --parse;
            size_t len = std::strcspn(parse, kMeta);
            // In "abc*" only the c is repeated: the run is cut to "ab", and the next call to Atom
            // takes the "c" as a simple atom of its own.
            if (len > 1 && IsMult(parse[len])) --len;  // the quantifier takes the last one
            *flagp |= kHasWidth;
            if (len == 1) *flagp |= kSimple;
            ret = Node(EXACTLY);
            for (; len > 0; --len) Byte(static_cast<uint8_t>(*parse++));
            Byte(0);
            break;
        }
        }
        return ret;
    }

    // Builds the program and its search hints, returning false for a bad or too long pattern. For
    // "a*b" the passes give BRANCH, STAR, EXACTLY "a", EXACTLY "b" and END, 3 + 3 + 5 + 5 + 3 = 19
    // bytes, and the hint must becomes "b".
    bool Compile(const char* pattern) {
        program.clear();
        first = '\0';
        anchored = false;
        must = nullptr;
        mustLen = 0;

        int flags = 0;
        // First pass: size only.
        parse = pattern;
        npar = 1;
        emit = false;
        size = 0;
        failed = false;
        Reg(false, &flags);
        if (failed || size > kMaxProgram) return false;

        // Second pass: emit.
        program.assign(size, 0);
        // The parse position and group count have to start over exactly as in the first pass, so
        // that the same nodes are produced.
        parse = pattern;
        npar = 1;
        emit = true;
        code = 0;
        Reg(false, &flags);
        if (failed) {
            program.clear();
            return false;
        }

        const uint8_t* scan = program.data();  // the first BRANCH
        const uint8_t* after = NextNode(scan);
        // With several alternatives no single one has to match, so neither hint could be relied
        // on.
        if (after && after[0] == END) {  // one top-level alternative
            scan += kHeader;
            if (scan[0] == EXACTLY)
                first = static_cast<char>(scan[kHeader]);
            else if (scan[0] == BOL)
                anchored = true;
            // A pattern starting with a repeat has no fixed first character, so a literal that
            // must occur is looked for instead. The walk follows only the outer chain and so
            // passes over literals inside groups, repeats and optional parts.
            if (flags & kSpStart) {
                for (; scan; scan = NextNode(scan)) {
                    if (scan[0] != EXACTLY) continue;
                    const char* lit = reinterpret_cast<const char*>(scan + kHeader);
                    size_t len = std::strlen(lit);
                    // With equal lengths the later literal wins.
                    if (len >= mustLen) {
                        must = lit;
                        mustLen = len;
                    }
                }
            }
        }
        return true;
    }

    // ---- searching -------------------------------------------------------

    // How many times the simple node p matches from `in`.
    static size_t Repeat(const uint8_t* p, const char* in) {
        const uint8_t* opnd = p + kHeader;
        const char* s = in;
        switch (p[0]) {
        case ANY:
            // "." takes every character up to the NUL, line ends included.
            return std::strlen(in);
        case EXACTLY:
            while (*s && *s == static_cast<char>(*opnd)) ++s;
            break;
        case ANYOF:
            while (*s && InSet(opnd, *s)) ++s;
            break;
        case ANYBUT:
            while (*s && !InSet(opnd, *s)) ++s;
            break;
        default:
            break;
        }
        return static_cast<size_t>(s - in);
    }

    // The greatest count from *no down to min after which nextch follows.
    static bool PickCount(const char* run, size_t* no, size_t min, char nextch) {
        for (size_t n = *no;; --n) {
            if (n < min) return false;
            // Skips counts that the following literal would reject at once. For "a*ab" on "aaab"
            // the run is 3 long, but "b" follows it; at 2 an "a" follows, so 2 is chosen. Without
            // a known next character the count is taken as it is.
            if (nextch == '\0' || run[n] == nextch) {
                *no = n;
                return true;
            }
            // n is unsigned, so the loop has to stop here before the decrement wraps.
            if (n == 0) return false;
        }
    }

    size_t TrailMark() const { return trail.size(); }

    void SetSlot(int i, const char* at) {
        // The old value is logged before it is overwritten, and only while a choice is open;
        // otherwise there is no earlier state to return to.
        if (!choices.empty()) trail.emplace_back(i, slots[i]);
        slots[i] = at;
    }

    // Runs the program at one start position. Backtracking keeps its choice
    // points on the heap, so a long text cannot exhaust the stack. A group
    // keeps the position of its last OPEN/CLOSE on the path that matched.
    bool Try(const char* start) {
        // Groups left unset on the matching path stay null, which Found turns into -1.
        for (auto& s : slots) s = nullptr;
        choices.clear();
        trail.clear();
        const uint8_t* scan = program.data();
        const char* in = start;
        for (;;) {
            const uint8_t* next = NextNode(scan);
            const uint8_t* opnd = scan + kHeader;
            bool ok = true;
            switch (scan[0]) {
            case END:
                matchEnd = in;
                return true;
            case BOL:
                // Compares with the start of the whole text, not with this attempt's start, so "^"
                // does not match after a line end.
                ok = in == bol;
                break;
            case EOL:
                ok = *in == '\0';
                break;
            case ANY:
                ok = *in != '\0';
                if (ok) ++in;
                break;
            case EXACTLY: {
                const char* lit = reinterpret_cast<const char*>(opnd);
                size_t len = std::strlen(lit);
                // strncmp stops at the text's NUL, so a literal longer than the rest of the text
                // fails without reading past it.
                ok = std::strncmp(lit, in, len) == 0;
                if (ok) in += len;
                break;
            }
            case ANYOF:
                ok = *in != '\0' && InSet(opnd, *in);
                if (ok) ++in;
                break;
            case ANYBUT:
                ok = *in != '\0' && !InSet(opnd, *in);
                if (ok) ++in;
                break;
            case NOTHING:
            case BACK:
                break;
            case BRANCH:
                // The last alternative needs no choice, as nothing is left to try after it.
                if (next && next[0] == BRANCH)
                    choices.push_back({next, in, 0, TrailMark(), 0, '\0', false});
                next = opnd;
                break;
            case STAR:
            case PLUS: {
                size_t min = scan[0] == STAR ? 0 : 1;
                char nextch = next && next[0] == EXACTLY ? static_cast<char>(next[kHeader]) : '\0';
                size_t no = Repeat(opnd, in);
                ok = PickCount(in, &no, min, nextch);
                if (ok) {
                    // Saved while in still marks the start of the run. The count held is one less
                    // than the one being tried, so a return gives up at least one character.
                    if (no > min) choices.push_back({next, in, no - 1, TrailMark(), static_cast<uint8_t>(min), nextch, true});
                    in += no;
                }
                break;
            }
            default:
                // Group n stores its start in slot n and its end in slot 10 + n; opcode 25 sets
                // slot 5 and opcode 35 sets slot 15.
                if (scan[0] > OPEN && scan[0] < OPEN + kGroups)
                    SetSlot(scan[0] - OPEN, in);
                else if (scan[0] > CLOSE && scan[0] < CLOSE + kGroups)
                    SetSlot(kGroups + scan[0] - CLOSE, in);
                else
                    ok = false;
                break;
            }
            if (ok && next) {
                scan = next;
                continue;
            }
            // Back to the latest choice point.
            for (;;) {
                if (choices.empty()) return false;
                Choice& c = choices.back();
                // Undone newest first, so a slot written several times ends with the value it had
                // when the choice was made. For "(a|ab)c" on "abc" this removes the group end set
                // after "a" before "ab" is tried.
                while (trail.size() > c.trail) {
                    slots[trail.back().first] = trail.back().second;
                    trail.pop_back();
                }
                if (!c.star) {
                    const uint8_t* alt = c.node;
                    in = c.input;
                    const uint8_t* later = NextNode(alt);
                    // The choice stays on the stack for the next alternative; its input and trail
                    // mark remain valid.
                    if (later && later[0] == BRANCH)
                        c.node = later;
                    else
                        choices.pop_back();
                    scan = alt + kHeader;
                    break;
                }
                size_t no = c.count;
                // No shorter run fits either, so this choice is used up and the one before it gets
                // its turn.
                if (!PickCount(c.input, &no, c.min, c.nextch)) {
                    choices.pop_back();
                    continue;
                }
                in = c.input + no;
                // Read before the pop, which would leave c referring to a removed element.
                scan = c.node;
                if (no > c.min)
                    c.count = no - 1;
                else
                    choices.pop_back();
                break;
            }
        }
    }

    // Keeps the groups and a copy of the match that started at `start`.
    long Found(const char* text, const char* start) {
        // Converts pointers to offsets in the text. Group 0 has no slots of its own; it comes from
        // the start position and matchEnd.
        for (int i = 0; i < kGroups; ++i) {
            const char* s = i == 0 ? start : slots[i];
            const char* e = i == 0 ? matchEnd : slots[kGroups + i];
            groupStart[i] = s ? s - text : -1;
            groupEnd[i] = e ? e - text : -1;
        }
        matchCopy.assign(start, matchEnd);
        hasMatch = true;
        return start - text;
    }

    long Search(const char* text) {
        // A cheap test first: without the required literal, no start position can succeed.
        if (must && !std::strstr(text, must)) return -1;
        bol = text;
        if (anchored) return Try(text) ? Found(text, text) : -1;
        const char* s = text;
        if (first != '\0') {
            // Jumps from one occurrence of the first character to the next instead of trying each
            // position.
            for (; (s = std::strchr(s, first)) != nullptr; ++s)
                if (Try(s)) return Found(text, s);
            return -1;
        }
        // Also tries the position of the final NUL, where a pattern such as "$" can still match:
        // on "ab" it returns 2.
        do {
            if (Try(s)) return Found(text, s);
        } while (*s++ != '\0');
        return -1;
    }
};

CRegexMatcher::CRegexMatcher() : impl_(new Impl) {}

CRegexMatcher::~CRegexMatcher() { delete impl_; }

// Returns this object on success and null for a null or invalid pattern. The former program is
// gone in both cases, and after a failure Search returns -1 until a later compile succeeds.
CRegexMatcher* CRegexMatcher::Compile(const char* pattern) {
    compiled_ = false;
    if (!pattern || !impl_->Compile(pattern)) {
        impl_->program.clear();
        return nullptr;
    }
    compiled_ = true;
    return this;
}

int CRegexMatcher::Search(const char* text) {
    // The old match is dropped before anything can fail, so Substitute never mixes a failed search
    // with an earlier result.
    impl_->hasMatch = false;
    impl_->matchCopy.clear();
    impl_->ClearGroups();
    if (!text || !compiled_) return -1;
    return static_cast<int>(impl_->Search(text));
}

// Expands "&" and "\0" to the whole match and "\1" to "\9" to the groups. After "(a+)-(b+)"
// matched in "xaa-b", the template "\2-\1" gives "b-aa". Without a match, or for a null template,
// there is no result.
std::optional<std::string> CRegexMatcher::Substitute(const char* tmpl) const {
    if (!tmpl || !impl_->hasMatch) return std::nullopt;
    const Impl& m = *impl_;
    auto groupText = [&m](int no, std::string* out) {
        long s = m.groupStart[no], e = m.groupEnd[no];
        // A group that took no part or matched nothing adds no text and is not an error.
        if (s < 0 || e < 0 || s >= e) return;
        // Offsets count from the start of the searched text, but the copy begins at the match:
        // group 2 above starts at 4, the match at 1, so it is read from 3.
        size_t from = static_cast<size_t>(s - m.groupStart[0]);
        out->append(m.matchCopy, from, static_cast<size_t>(e - s));
    };
    std::string out;
    for (const char* src = tmpl; *src;) {
        char c = *src++;
        int no = -1;
        if (c == '&') {
            no = 0;
        } else if (c == '\\' && *src >= '0' && *src <= '9') {
            no = *src++ - '0';
        }
        if (no >= 0) {
            groupText(no, &out);
            continue;
        }
        // "\\" and "\&" give the second character literally. Before any other character, or at the
        // end of the template, the backslash itself is kept.
        if (c == '\\' && (*src == '\\' || *src == '&')) c = *src++;
        out.push_back(c);
    }
    return out;
}
