/*
 * Checks the operations that run over a whole buffer or a range of it: fills, random fills,
 * pattern searches and swaps. A typical test makes a buffer, puts known bytes in it, runs one
 * operation and then compares three things: the bytes, the result and the progress messages the
 * host window recorded. Put and Fill drop the messages of their own work, so what is recorded
 * afterwards belongs to the operation under test. Stops are tested by having the host clear the
 * run flag when a given message arrives. Sizes and addresses are chosen around window and block
 * edges, where the operations have to carry on from one piece to the next.
 */
#include "control/buffer/storage/buffer_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "control/buffer/base/messages.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

using tvbuf::kNotFound;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t W = tvbuf::kWindowSize;

class BufferToolsTest : public tvtest::OwnedBufferTest {
protected:
    void Put(uint64_t offset, const Bytes& bytes) {
        ASSERT_TRUE(buf.WriteData(offset, bytes.data(), bytes.size()));
        host.clear();
    }
    Bytes All() { return Get(0, buf.BufferSize()); }
    // Runs on a flag of its own, so a refill is complete even while the host is still set to clear
    // the flag of the test.
    void Fill(uint8_t value) {
        tvbuf::RunFlag go{1};
        tvbuf::FillBuffer(buf, value, &go);
        host.clear();
    }
    // Progress messages as (message, wParam), checking the operation code.
    std::vector<std::pair<UINT, WPARAM>> Progress(CommandCode code) {
        // Reads whatever was recorded since the last clear, so a test that runs several operations
        // has to clear the host between them.
        std::vector<std::pair<UINT, WPARAM>> out;
        for (const auto& m : host.messages()) {
            EXPECT_TRUE(m.msg == UM_PROGRESS_RANGE || m.msg == UM_PROGRESS_POS) << m.msg;
            EXPECT_EQ(m.lParam, code);
            out.emplace_back(m.msg, m.wParam);
        }
        return out;
    }
    // An operation has to unmap its view on the way out, also when it refused, found a match or
    // was stopped.
    void ExpectNoView() {
        EXPECT_EQ(buf.CurrentWindow(), UINT32_MAX);
        EXPECT_EQ(buf.ViewBase(), nullptr);
    }
};

// Adds the range message but not the closing position; the caller lists that last, as in
// Expected(2, {0, 1, 2, 2}), where the second 2 is the closing one.
std::vector<std::pair<UINT, WPARAM>> Expected(uint64_t range, const std::vector<WPARAM>& positions) {
    std::vector<std::pair<UINT, WPARAM>> out{{UM_PROGRESS_RANGE, range}};
    for (auto p : positions) out.emplace_back(UM_PROGRESS_POS, p);
    return out;
}

// Both ends belong to the range, so the largest valid end is size - 1, and a start equal to the
// end is refused although it names one byte.
TEST_F(BufferToolsTest, FillRangeBoundsAndPieces) {
    const uint64_t size = 3 * W + 5;
    struct Case {
        uint64_t start, end;
        int32_t result;
    } cases[] = {
        {10, 10, 0},                 // one byte: refused
        {20, 10, 0},                 // reversed
        {0, size, 0},                // end must lie inside the buffer
        {0, size - 1, 1},            // the whole buffer
        {W - 3, 2 * W + 2, 1},       // across two boundaries
        {size - 2, size - 1, 1},     // the last two bytes
    };
    Make(size);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        Fill(0x11);
        EXPECT_EQ(tvbuf::FillRange(buf, c.start, c.end, 0xE5, &run), c.result);
        ExpectNoView();
        Bytes all = All();
        for (uint64_t a = 0; a < size; ++a) {
            bool inside = c.result && a >= c.start && a <= c.end;
            ASSERT_EQ(all[a], inside ? 0xE5 : 0x11) << a;
        }
        // A refusal has to come before the first progress message, or the window would show a run
        // that did not take place.
        if (!c.result) {
            EXPECT_EQ(host.count(), 0u);
        }
        host.clear();
    }
    // Pieces of 3 bytes, one window and 3 bytes: T = (WS + 5) / WS rounded up.
    tvbuf::FillRange(buf, W - 3, 2 * W + 2, 0, &run);
    // The positions of a range fill start at 0, while those of FillBuffer start at 1.
    EXPECT_EQ(Progress(CC_CLEAR_BUFFER), Expected(2, {0, 1, 2, 2}));
}

TEST_F(BufferToolsTest, FillBufferOfOneWindow) {
    Make(W);
    EXPECT_EQ(tvbuf::FillBuffer(buf, 0x5A, &run), 1);
    ExpectNoView();
    // T is LastWindow (0); the window's own step, then T.
    EXPECT_EQ(Progress(CC_CLEAR_BUFFER), Expected(0, {1, 0}));
    EXPECT_EQ(All(), Bytes(W, 0x5A));
}

// With 51 windows the range is 50 and each window sends its position, so 51 is sent before the
// closing 50. With 251 windows only multiples of 10 are sent: 10 to 250, then the closing 250. The
// last window's own 251 is not among them.
TEST_F(BufferToolsTest, FillProgressIsThinnedOnLastWindow) {
    struct Case {
        uint32_t windows;
        std::vector<WPARAM> positions;
    } cases[] = {{51, {}}, {251, {}}};
    for (WPARAM i = 1; i <= 51; ++i) cases[0].positions.push_back(i);
    cases[0].positions.push_back(50);
    for (WPARAM i = 10; i <= 250; i += 10) cases[1].positions.push_back(i);
    cases[1].positions.push_back(250);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.windows);
        Make(c.windows * W);
        EXPECT_EQ(tvbuf::FillBuffer(buf, 0xFF, &run), 1);
        EXPECT_EQ(Progress(CC_CLEAR_BUFFER), Expected(c.windows - 1, c.positions));
        EXPECT_EQ(Get(c.windows * W - 2, 2), Bytes(2, 0xFF));
    }
}

TEST_F(BufferToolsTest, SearchFindsMatchAcrossWindowBoundary) {
    const Bytes pattern{'T', 'a', 'r', 'v', 'e', 'l', '-', 'K'};
    const uint64_t at = W - 3;  // three bytes in window 0, five in window 1
    Make(3 * W);
    Put(at, pattern);
    Put(2 * W + 100, {'x'});
    // `start` is the first byte a forward search may use and the last byte a backward one may use.
    // The match covers W - 3 to W + 4, so going backwards from at + 7 finds it, while from at + 6
    // its last byte is out of reach. The result is the lowest address of the match in both
    // directions.
    struct Case {
        uint64_t start;
        const Bytes& pat;
        BOOL forward;
        uint64_t expected;
    } cases[] = {
        {0, pattern, TRUE, at},
        {at, pattern, TRUE, at},  // from the match itself: found again
        {at + 1, pattern, TRUE, kNotFound},
        {3 * W - 1, pattern, FALSE, at},
        {at + 7, pattern, FALSE, at},  // the match's last byte is the start
        {at + 6, pattern, FALSE, kNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << (c.forward ? " fwd" : " back"));
        EXPECT_EQ(tvbuf::SearchPattern(buf, c.start, c.pat.data(), uint32_t(c.pat.size()), c.forward, &run),
                  c.expected);
        ExpectNoView();
    }
}

// The start byte itself is examined, so a backward search from 0 can match one byte but not two.
// The loop has to end after address 0 without letting the unsigned address wrap round.
TEST_F(BufferToolsTest, BackwardSearchFromAddressZeroReadsOneByte) {
    Make(W + 10);
    Put(0, {0x42, 0x43});
    const uint8_t one[] = {0x42}, other[] = {0x43}, two[] = {0x42, 0x43};
    EXPECT_EQ(tvbuf::SearchPattern(buf, 0, one, 1, FALSE, &run), 0u);
    EXPECT_EQ(tvbuf::SearchPattern(buf, 0, other, 1, FALSE, &run), kNotFound);
    EXPECT_EQ(tvbuf::SearchPattern(buf, 0, two, 2, FALSE, &run), kNotFound);
    EXPECT_EQ(tvbuf::SearchPattern(buf, 1, two, 2, FALSE, &run), 0u);
}

TEST_F(BufferToolsTest, SearchRefusesBadArguments) {
    Make(100);
    // Zeros, like the bytes of a fresh buffer, so a call that wrongly went ahead with a length
    // from 1 to 16 would find a match at once. Lengths of 0 and 17 lie just outside what is
    // accepted.
    const uint8_t pat[17] = {};
    EXPECT_EQ(tvbuf::SearchPattern(buf, 100, pat, 1, TRUE, &run), kNotFound);  // start at the end
    EXPECT_EQ(tvbuf::SearchPattern(buf, 0, pat, 0, TRUE, &run), kNotFound);
    EXPECT_EQ(tvbuf::SearchPattern(buf, 0, pat, 17, TRUE, &run), kNotFound);
    EXPECT_EQ(tvbuf::SearchPattern(buf, 0, nullptr, 4, FALSE, &run), kNotFound);
    EXPECT_EQ(host.count(), 0u);
}

// The search as a byte-at-a-time scan with a sliding window, with its
// progress messages.
struct Reference {
    uint64_t address = kNotFound;
    std::vector<std::pair<UINT, WPARAM>> progress;
};

// Defines both the address and the exact messages a search must produce, so a faster search can be
// compared with it. `start` must lie inside `data`, since the first byte is read before any bounds
// check.
Reference SlidingSearch(const Bytes& data, uint64_t start, const Bytes& pat, bool forward) {
    Reference r;
    const uint64_t size = data.size(), len = pat.size();
    // Backwards this is `start`, although start + 1 bytes are examined. A small buffer of 1000
    // bytes searched back from 999 therefore reports a range of 999 and, without a match, 1000
    // steps.
    uint64_t scan = forward ? size - start : start;
    uint64_t total = scan;
    // Larger buffers count in windows. A remainder adds one only if there is at least one whole
    // window: W + 1 bytes give 2, but fewer than W bytes give 0.
    if (size > W) total = scan / W + (scan % W && scan / W ? 1 : 0);
    r.progress.emplace_back(UM_PROGRESS_RANGE, total);
    std::deque<uint8_t> window;
    uint64_t counter = 0;
    for (uint64_t a = start;;) {
        if (forward) {
            window.push_back(data[a]);
            if (window.size() > len) window.pop_front();
        } else {
            window.push_front(data[a]);
            if (window.size() > len) window.pop_back();
        }
        // The window is full only after `len` bytes, so a match never includes bytes on the wrong
        // side of `start`. Forwards `a` is the last byte of the match: for eight bytes ending at W
        // + 4 the result is W + 4 + 1 - 8 = W - 3. Backwards `a` is already the first byte.
        if (window.size() == len && std::equal(window.begin(), window.end(), pat.begin())) {
            r.address = forward ? a + 1 - len : a;
            // A match returns before the step and the closing position are recorded, so a
            // successful search ends without the message that sets the bar to its total.
            return r;
        }
        // Steps are counted from the end of the buffer, not from window starts. With a size of 3 *
        // W + 1234 they fall on addresses 1234, W + 1234 and 2 * W + 1234.
        if (size <= W || (size - a) % W == 0) r.progress.emplace_back(UM_PROGRESS_POS, ++counter);
        // Forwards the address is advanced first and compared with the size. Backwards the old
        // value is compared with 0, so address 0 has been examined when the loop ends.
        if (forward ? ++a == size : a-- == 0) break;
    }
    r.progress.emplace_back(UM_PROGRESS_POS, total);
    return r;
}

TEST_F(BufferToolsTest, SearchAgreesWithSlidingWindowScan) {
    // The fixed seed makes a failing query come back on the next run; the trace below names its
    // size, start, length and direction.
    std::mt19937 rng(20240611);
    // Small alphabets make matches (and near misses) frequent.
    for (uint64_t size : {uint64_t(3000), 2 * W, 3 * W + 1234}) {
        Make(size);
        Bytes data(size);
        for (auto& b : data) b = uint8_t(rng() % 3);
        Put(0, data);
        for (int q = 0; q < 60; ++q) {
            uint32_t len = 1 + rng() % 16;
            Bytes pat(len);
            uint64_t starts[2] = {rng() % size, rng() % size};  // forwards, backwards
            if (q % 3 == 0) {
                // Cut from the buffer, often across a window boundary, and
                // start just before (forwards) or after (backwards) it.
                int64_t boundary = int64_t(rng() % (size / W + 1) * W);
                // Places the pattern so that it starts at the boundary or up to len - 1 bytes
                // before it; the clamp keeps it wholly inside the buffer at both ends.
                int64_t from = std::clamp<int64_t>(boundary - int64_t(rng() % len), 0, int64_t(size - len));
                std::copy_n(data.begin() + from, len, pat.begin());
                starts[0] = uint64_t(std::max<int64_t>(0, from - int64_t(rng() % 3)));
                starts[1] = std::min<uint64_t>(size - 1, uint64_t(from) + len - 1 + rng() % 3);
            } else {
                for (auto& b : pat) b = uint8_t(rng() % 3);
            }
            // Both directions get the same extreme start. From size - 1 forwards, or from 0
            // backwards, a single byte is left to examine, so a longer pattern cannot match there.
            if (q % 7 == 0) starts[0] = starts[1] = rng() % 2 ? 0 : size - 1;
            for (bool forward : {true, false}) {
                uint64_t start = starts[forward ? 0 : 1];
                SCOPED_TRACE(testing::Message() << "size " << size << " start " << start << " len " << len
                                                << (forward ? " fwd" : " back"));
                Reference ref = SlidingSearch(data, start, pat, forward);
                // The messages of the previous query have to go first, as Progress returns
                // everything recorded.
                host.clear();
                EXPECT_EQ(tvbuf::SearchPattern(buf, start, pat.data(), len, forward, &run), ref.address);
                EXPECT_EQ(Progress(CC_SEARCH), ref.progress);
                ExpectNoView();
            }
        }
    }
}

// A unit is one byte for nibbles, then 2, 4 and 8 bytes for the others. Of the 11 bytes at the
// end, the byte swap leaves the last one alone, and the word and dword swaps leave the last three.
TEST_F(BufferToolsTest, SwapsExchangeWholeUnitsOnly) {
    const Bytes input{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x02, 0x03};
    struct Case {
        const char* name;
        int32_t (*op)(CMemoryMapFile&, const tvbuf::RunFlag*);
        Bytes expected;  // the 11 bytes at the buffer end; the partial unit stays
    } cases[] = {
        {"nibbles", tvbuf::SwapNibbles, {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F, 0x10, 0x20, 0x30}},
        {"bytes", tvbuf::SwapBytes, {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0, 0xDE, 0x02, 0x01, 0x03}},
        {"words", tvbuf::SwapWords, {0x56, 0x78, 0x12, 0x34, 0xDE, 0xF0, 0x9A, 0xBC, 0x01, 0x02, 0x03}},
        {"dwords", tvbuf::SwapDwords, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x01, 0x02, 0x03}},
    };
    const uint64_t size = 2 * W + 11;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(size);
        Put(0, input);
        Put(W - 8, input);  // a second copy ends at the first window boundary
        Put(2 * W, input);
        c.op(buf, &run);
        ExpectNoView();
        // The range here is the number of windows, 3, unlike FillBuffer, which gives the index of
        // the last window.
        EXPECT_EQ(Progress(CC_SWAP), Expected(3, {1, 2, 3, 3}));
        // Eight bytes are whole units for all four swaps, so the copies at the start and just
        // before the first boundary must come out the same.
        Bytes head(c.expected.begin(), c.expected.begin() + 8);
        EXPECT_EQ(Get(0, 8), head);
        EXPECT_EQ(Get(W - 8, 8), head);
        EXPECT_EQ(Get(2 * W, 11), c.expected);
    }
}

// The patterns lie beyond the stop, so a search that ran on would find them. Forwards in the big
// buffer the steps fall on 100 and W + 100, and the match is at W + 200. Backwards they fall on 9
// * W + 100 and 8 * W + 100, and the match is at 8 * W + 10.
TEST_F(BufferToolsTest, ClearedRunFlagStopsAtNextStep) {
    // Big: steps 100 bytes into each window; small: every byte is a search step.
    const uint64_t big = 10 * W + 100, small = 1000;
    const uint8_t pat[] = {'e', 'n', 'd'};
    struct Case {
        const char* name;
        uint64_t size;
        std::function<uint64_t(CMemoryMapFile&, tvbuf::RunFlag*)> op;
        uint64_t result;
        uint64_t untouchedFrom;  // first address the stopped run did not reach (fills, swaps)
        uint64_t match = 500;   // where the pattern lies, after (before) the stop
    } cases[] = {
        {"fill", big, [](auto& b, auto* f) { return uint64_t(tvbuf::FillBuffer(b, 0x77, f)); }, 0, 2 * W},
        {"zero fill", big, [](auto& b, auto* f) { return uint64_t(tvbuf::FillBuffer(b, 0x00, f)); }, 0, 2 * W},
        {"range", big, [](auto& b, auto* f) { return uint64_t(tvbuf::FillRange(b, 0, 10 * W, 0x77, f)); }, 0,
         2 * W},
        {"random", big, [](auto& b, auto* f) { return uint64_t(tvbuf::FillRandom(b, f)); }, 0, 2 * W},
        {"swap", big, [](auto& b, auto* f) { tvbuf::SwapNibbles(b, f); return uint64_t(0); }, 0, 2 * W},
        {"forward", big, [&](auto& b, auto* f) { return tvbuf::SearchPattern(b, 0, pat, 3, TRUE, f); }, kNotFound,
         0, W + 200},
        {"backward", big, [&](auto& b, auto* f) { return tvbuf::SearchPattern(b, big - 1, pat, 3, FALSE, f); },
         kNotFound, 0, 8 * W + 10},
        {"forward small", small, [&](auto& b, auto* f) { return tvbuf::SearchPattern(b, 0, pat, 3, TRUE, f); },
         kNotFound, 0},
        {"backward small", small,
         [&](auto& b, auto* f) { return tvbuf::SearchPattern(b, small - 1, pat, 3, FALSE, f); }, kNotFound, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.size);
        Fill(0x12);
        Put(c.match, {'e', 'n', 'd'});
        tvbuf::RunFlag flag{1};
        // Set after Fill and Put, so that message 1 is the range sent by the operation itself and
        // message 3 its second position.
        host.ClearRunFlagAt(3, &flag);  // at the second position
        EXPECT_EQ(c.op(buf, &flag), c.result);
        // `flag` lives for one pass of the loop, so the host has to let go of its pointer before
        // the pass ends.
        host.ClearRunFlagAt(0, nullptr);
        ExpectNoView();
        auto msgs = host.messages();
        ASSERT_EQ(msgs.size(), 4u);  // range, two positions, final position
        EXPECT_EQ(msgs[3].msg, UM_PROGRESS_POS);
        // A stopped run still closes by sending its range as the position, so the bar ends at its
        // total as after a full run.
        EXPECT_EQ(msgs[3].wParam, msgs[0].wParam);
        // Two windows are done by the second position, hence 2 * W: the window before it has
        // changed and the one after it has not. Searches leave this at 0, as they write nothing.
        if (c.untouchedFrom) {
            EXPECT_NE(Get(c.untouchedFrom - W, W), Bytes(W, 0x12));
            EXPECT_EQ(Get(c.untouchedFrom, W), Bytes(W, 0x12));
        }
    }
}

// Fills and swaps over several blocks, with a buffer that is not a whole
// number of blocks: every window reported by a position is already in the
// buffer when the message arrives, and a stop from a message leaves the
// windows after it as they were, inside a block or at a block edge.
TEST_F(BufferToolsTest, WindowsAreInTheBufferBeforeTheirPositionArrives) {
    const uint64_t B = CMemoryMapFile::kBlockSize;
    const uint64_t size = 2 * B + 3 * W + 5;
    const uint64_t windows = (size + W - 1) / W;
    struct Op {
        const char* name;
        std::function<void(CMemoryMapFile&, tvbuf::RunFlag*)> run;
        uint64_t firstPosition;  // the position sent after the first window
    } ops[] = {
        {"fill", [](auto& b, auto* f) { tvbuf::FillBuffer(b, 0x77, f); }, 1},
        {"zero fill", [](auto& b, auto* f) { tvbuf::FillBuffer(b, 0x00, f); }, 1},
        {"range", [&](auto& b, auto* f) { tvbuf::FillRange(b, 0, size - 1, 0x77, f); }, 0},
        {"random", [](auto& b, auto* f) { tvbuf::FillRandom(b, f); }, 1},
        {"swap", [](auto& b, auto* f) { tvbuf::SwapNibbles(b, f); }, 1},
    };
    Make(size);
    for (const auto& op : ops) {
        // 0: no stop; else the message at which the flag is cleared (the
        // first is the range): in the middle of the second block, at its start.
        for (size_t stopAt : {size_t{0}, size_t{12}, size_t{9}}) {
            SCOPED_TRACE(testing::Message() << op.name << " stop at " << stopAt);
            Fill(0x12);
            // A window counts as done once it differs from the 0x12 it was filled with. The length
            // is cut for the last window, which holds five bytes.
            auto done = [&](uint64_t w) {
                uint64_t length = std::min(W, size - w * W);
                return Get(w * W, length) != Bytes(length, 0x12);
            };
            size_t seen = 0;
            uint64_t lowest = 0;  // windows done by the last position
            host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
                ++seen;
                // After a stop the closing position still arrives and names the total, not the
                // windows done, so messages after the stopping one are left out of the count.
                if (m.msg != UM_PROGRESS_POS || (stopAt && seen > stopAt)) return 0;
                // Turns a position into a number of windows: a fill sends 1 after the first window
                // and a range fill sends 0, and both give 1. The limit is needed for the range
                // fill, whose closing position would otherwise count one window too many.
                uint64_t count = std::min<uint64_t>(m.wParam + 1 - op.firstPosition, windows);
                for (uint64_t w = lowest; w < count; ++w) EXPECT_TRUE(done(w)) << "window " << w << " at " << m.wParam;
                lowest = std::max(lowest, count);
                return 0;
            });
            tvbuf::RunFlag flag{1};
            if (stopAt) host.ClearRunFlagAt(stopAt, &flag);
            op.run(buf, &flag);
            // The callback refers to locals of this pass, so it is removed before they go and
            // before the reads below.
            host.OnMessage(nullptr);
            host.ClearRunFlagAt(0, nullptr);
            ExpectNoView();
            // One message is the range and each later one up to the stop stands for a window, so a
            // stop at message 12 leaves 11 windows done.
            const uint64_t expected = stopAt ? stopAt - 1 : windows;
            EXPECT_EQ(lowest, expected);
            for (uint64_t w = 0; w < windows; ++w) EXPECT_EQ(done(w), w < expected) << "window " << w;
            host.clear();
        }
    }
}

// A fill around a kept range sends what the whole fill sends and stops where
// it stops, and writes every byte but the kept ones.
TEST_F(BufferToolsTest, FillAroundAKeptRange) {
    const uint64_t B = CMemoryMapFile::kBlockSize;
    const uint64_t size = 2 * B + 3 * W + 5;
    // The kept range is [keepStart, keepEnd), so two equal values keep nothing. `filledEnd` is how
    // far the run got, counting kept bytes as passed: it is `size` even when the whole buffer is
    // kept, and 2 * W for a stop at the second position.
    struct Case {
        const char* name;
        uint8_t value;
        uint64_t keepStart, keepEnd;
        size_t stopAt;  // the message at which the flag is cleared; 0 none
        uint64_t filledEnd;
    } cases[] = {
        {"nothing kept", 0xA5, 0, 0, 0, size},
        {"inside one window", 0xA5, W + 3, W + 100, 0, size},
        {"across blocks to the end", 0x00, B - 9, size, 0, size},
        {"the whole buffer", 0xA5, 0, size, 0, size},
        {"from the start, zeros", 0x00, 0, B + 1, 0, size},
        {"stopped at the second position", 0xA5, 10, 5 * W + 1, 3, 2 * W},
        {"stopped, zeros", 0x00, W + 1, size - 1, 3, 2 * W},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(size);
        Fill(0x12);
        tvbuf::RunFlag flag{1};
        if (c.stopAt) host.ClearRunFlagAt(c.stopAt, &flag);
        tvbuf::FillBuffer(buf, c.value, &flag);
        // Copies, because the refill below clears the recorded messages and overwrites the bytes.
        const auto whole = host.messages();
        const Bytes wholeBytes = All();

        Fill(0x12);
        // The first run may have cleared the flag. It is set again after the refill, and the stop
        // is set up anew, so both runs start alike.
        flag = 1;
        if (c.stopAt) host.ClearRunFlagAt(c.stopAt, &flag);
        // Starts at a value that no case expects, so a call that leaves it unset is noticed.
        uint64_t filledEnd = 1;
        EXPECT_EQ(tvbuf::FillBufferAround(buf, c.value, c.keepStart, c.keepEnd, &filledEnd, &flag), c.stopAt ? 0 : 1);
        host.ClearRunFlagAt(0, nullptr);
        ExpectNoView();
        EXPECT_EQ(filledEnd, c.filledEnd);
        ASSERT_EQ(host.messages().size(), whole.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(host.messages()[i].msg, whole[i].msg) << i;
            EXPECT_EQ(host.messages()[i].wParam, whole[i].wParam) << i;
        }
        // Bytes behind a stop are still 0x12 in the first result, so putting 0x12 over the kept
        // range gives the right answer for stopped runs too.
        Bytes expected = wholeBytes;
        for (uint64_t a = c.keepStart; a < c.keepEnd; ++a) expected[a] = 0x12;
        EXPECT_TRUE(All() == expected);
    }
}

// Patterns across the edges of the blocks the search reads, both ways.
TEST_F(BufferToolsTest, SearchFindsMatchAcrossBlockEdge) {
    const uint64_t B = CMemoryMapFile::kBlockSize;
    const Bytes pattern{'T', 'a', 'r', 'v', 'e', 'l', '-', 'K'};
    Make(2 * B + 100);
    Put(B - 3, pattern);
    Put(2 * B - 8, pattern);  // ends at the second block's last byte
    // The first match covers B - 3 to B + 4 and the second 2 * B - 8 to 2 * B - 1. Starts one byte
    // too far in lose a match: 2 * B - 2 backwards misses the second and finds the first, and B +
    // 3 backwards finds neither.
    struct Case {
        uint64_t start;
        BOOL forward;
        uint64_t expected;
    } cases[] = {
        {0, TRUE, B - 3},           {B - 2, TRUE, 2 * B - 8},       {2 * B - 7, TRUE, kNotFound},
        {2 * B + 99, FALSE, 2 * B - 8}, {2 * B - 2, FALSE, B - 3}, {B + 3, FALSE, kNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << (c.forward ? " fwd" : " back"));
        EXPECT_EQ(tvbuf::SearchPattern(buf, c.start, pattern.data(), uint32_t(pattern.size()), c.forward, &run),
                  c.expected);
        ExpectNoView();
    }
}

// A whole-buffer fill says whether it wrote every byte: not when a stop
// ended it early, nor when it did not start.
TEST_F(BufferToolsTest, FillBufferTellsWhetherItWroteEveryByte) {
    const uint64_t size = 10 * W + 100;
    const struct {
        const char* name;
        int32_t start;  // the run flag at the start
        size_t stopAt;  // the message at which the flag is cleared; 0 none
        bool whole;
    } cases[] = {
        {"not stopped", 1, 0, true},
        {"stopped at the second position", 1, 3, false},
        {"stopped before it started", 0, 0, false},
    };
    for (const auto& c : cases) {
        for (const uint8_t value : {uint8_t{0x77}, uint8_t{0x00}}) {
            SCOPED_TRACE(testing::Message() << c.name << ", byte " << int(value));
            Make(size);
            Fill(0x12);
            tvbuf::RunFlag flag{c.start};
            if (c.stopAt) host.ClearRunFlagAt(c.stopAt, &flag);
            // Begins as the opposite of the expected answer, so FillBuffer has to set it in each
            // case, also when it does not start.
            bool whole = !c.whole;
            tvbuf::FillBuffer(buf, value, &flag, &whole);
            host.ClearRunFlagAt(0, nullptr);
            EXPECT_EQ(whole, c.whole);
            // Checks the answer against the buffer itself. The 0x12 from before differs from both
            // fill values, so unwritten bytes stand out.
            EXPECT_EQ(All() == Bytes(size, value), c.whole);
        }
    }
}

TEST_F(BufferToolsTest, ClearedFlagBeforeStartDoesNothing) {
    Make(2 * W);
    tvbuf::RunFlag stopped{0};
    EXPECT_EQ(tvbuf::FillBuffer(buf, 0x33, &stopped), 0);
    // A null flag is treated like a cleared one: the fill does not start.
    EXPECT_EQ(tvbuf::FillBuffer(buf, 0x33, nullptr), 0);
    EXPECT_EQ(All(), Bytes(2 * W, 0));
}

TEST_F(BufferToolsTest, RandomFillRepeatsWithinOneSecond) {
    {  // the classic runtime sequence
        tvbuf::RandomGenerator g(1);
        EXPECT_EQ(g.Next(), 41u);
        EXPECT_EQ(g.Next(), 18467u);
        EXPECT_EQ(g.Next(), 6334u);
    }
    Make(W + 6);  // window 1 is not a whole number of dwords
    for (int attempt = 0; attempt < 3; ++attempt) {
        host.clear();
        // The seed comes from the clock in seconds, so the two fills agree only within one second.
        // If the second changes in between, the attempt proves nothing and is repeated, up to
        // three times in all.
        std::time_t before = std::time(nullptr);
        EXPECT_EQ(tvbuf::FillRandom(buf, &run), 1);
        Bytes first = All();
        EXPECT_EQ(tvbuf::FillRandom(buf, &run), 1);
        Bytes second = All();
        if (std::time(nullptr) != before) continue;  // crossed a second: try again
        EXPECT_EQ(first, second);
        // Window 0 from the first seed as dwords, window 1 from the second as bytes.
        tvbuf::RandomGenerator g(static_cast<uint32_t>(before));
        Bytes expect(W + 6);
        // The generator seeded with the time hands out one seed for each window, in window order,
        // so the order of these two calls matters.
        uint32_t s0 = g.Next(), s1 = g.Next();
        tvbuf::FillRandomDwords(expect.data(), W, s0);
        tvbuf::FillRandomBytes(expect.data() + W, 6, s1);
        EXPECT_EQ(first, expect);
        // Two fills were recorded since the clear, so the same four messages appear twice: range
        // 1, positions 1 and 2, and the closing 1.
        EXPECT_EQ(Progress(CC_CLEAR_BUFFER), (std::vector<std::pair<UINT, WPARAM>>{
                                                 {UM_PROGRESS_RANGE, 1}, {UM_PROGRESS_POS, 1}, {UM_PROGRESS_POS, 2},
                                                 {UM_PROGRESS_POS, 1}, {UM_PROGRESS_RANGE, 1}, {UM_PROGRESS_POS, 1},
                                                 {UM_PROGRESS_POS, 2}, {UM_PROGRESS_POS, 1}}));
        return;
    }
    FAIL() << "never two fills within one second";
}

// Both sequences start with 0x29, that is 41, the first number of RandomGenerator(1), and part at
// the second byte. Picking the other function for a window would thus change its contents.
TEST(RandomRuns, KnownSequencesForSeedOne) {
    Bytes bytes(6), dwords(12);
    tvbuf::FillRandomBytes(bytes.data(), bytes.size(), 1);
    tvbuf::FillRandomDwords(dwords.data(), dwords.size(), 1);
    EXPECT_EQ(bytes, (Bytes{0x29, 0xAC, 0x58, 0xCD, 0x9F, 0xD1}));
    EXPECT_EQ(dwords, (Bytes{0x29, 0x00, 0xC0, 0xE2, 0x6C, 0x58, 0x48, 0x82, 0x0E, 0x3A, 0x7F, 0x45}));
}

TEST(FillDwordsRun, WholeUnitsLittleEndianThenLowByte) {
    struct Case {
        uint64_t length;
        Bytes expected;
    } cases[] = {
        {0, {}},
        {3, {0x44, 0x44, 0x44}},
        {4, {0x44, 0x33, 0x22, 0x11}},
        {7, {0x44, 0x33, 0x22, 0x11, 0x44, 0x44, 0x44}},
        {13, {0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11, 0x44}},
    };
    for (const auto& c : cases) {
        // The extra byte is a guard behind the run and also keeps the buffer from being empty when
        // the length is 0.
        Bytes run(c.length + 1, 0xEE);
        tvbuf::FillDwords(run.data(), 0x11223344, c.length);
        Bytes expected = c.expected;
        expected.push_back(0xEE);  // nothing past the run
        EXPECT_EQ(run, expected) << c.length;
    }
}

// The 12 bytes from W - 6 to W + 5 split into six in each window. Each piece is one dword and two
// low bytes, 44 33 22 11 44 44; a fill that did not restart would write three whole dwords. The
// zeros at either end of `expected` check the neighbours.
TEST_F(BufferToolsTest, FillRangeDwordRestartsAtEveryWindow) {
    Make(2 * W);
    EXPECT_EQ(tvbuf::FillRangeDword(buf, W - 6, W + 5, 0x11223344), 1);
    EXPECT_EQ(tvbuf::FillRangeDword(buf, 7, 7, 0x11223344), 0);
    EXPECT_EQ(tvbuf::FillRangeDword(buf, 0, 2 * W, 0x11223344), 0);
    ExpectNoView();
    const Bytes piece{0x44, 0x33, 0x22, 0x11, 0x44, 0x44};
    Bytes expected{0};
    expected.insert(expected.end(), piece.begin(), piece.end());
    expected.insert(expected.end(), piece.begin(), piece.end());
    expected.push_back(0);
    EXPECT_EQ(Get(W - 7, 14), expected);
    EXPECT_EQ(host.count(), 0u);
}

// Skips Make on purpose but still sets the owner window, so that a progress message sent by
// mistake would be counted.
TEST_F(BufferToolsTest, NothingHappensWithoutMapping) {
    buf.SetOwnerWindow(host.hwnd());
    const uint8_t pat[] = {1};
    EXPECT_EQ(tvbuf::FillBuffer(buf, 1, &run), 0);
    EXPECT_EQ(tvbuf::FillRange(buf, 0, 10, 1, &run), 0);
    EXPECT_EQ(tvbuf::FillRangeDword(buf, 0, 10, 1), 0);
    EXPECT_EQ(tvbuf::FillRandom(buf, &run), 0);
    EXPECT_EQ(tvbuf::SearchPattern(buf, 0, pat, 1, TRUE, &run), kNotFound);
    EXPECT_EQ(tvbuf::SearchPattern(buf, 0, pat, 1, FALSE, &run), kNotFound);
    tvbuf::SwapBytes(buf, &run);
    buf.OpenBufferFile(-1);  // a file, still no mapping
    tvbuf::SwapDwords(buf, &run);
    EXPECT_EQ(tvbuf::FillBuffer(buf, 1, &run), 0);
    EXPECT_EQ(host.count(), 0u);
}

}  // namespace
