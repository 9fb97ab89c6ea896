#include <gtest/gtest.h>

#include <vector>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/base/messages.h"
#include "tests/support/recording_host.h"

namespace {

// A range of T steps reports every step up to 100 steps, every 10th up to
// 1,000, every 100th up to 10,000 and every 1,000th above; the end always
// sends T.
TEST(ProgressTest, ThinningAtTheRangeBoundaries) {
    struct Case {
        uint64_t total;
        uint64_t stride;  // positions sent: stride, 2 x stride, ...
        uint64_t sent;    // how many of them
    } cases[] = {
        {100, 1, 100},     {101, 10, 10},      {1000, 10, 100},
        {1001, 100, 10},   {10000, 100, 100},  {10001, 1000, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        tvtest::RecordingHost host;
        tvbuf::Progress progress(host.hwnd(), CC_CHECKSUM);
        progress.Range(c.total);
        for (uint64_t i = 1; i <= c.total; ++i) progress.Step(i);
        progress.End();

        std::vector<uint64_t> expect;
        for (uint64_t k = 1; k <= c.sent; ++k) expect.push_back(k * c.stride);
        expect.push_back(c.total);

        auto msgs = host.messages();
        ASSERT_EQ(msgs.size(), expect.size() + 1);
        EXPECT_EQ(msgs[0].msg, UM_PROGRESS_RANGE);
        EXPECT_EQ(msgs[0].wParam, c.total);
        std::vector<uint64_t> sent;
        for (size_t i = 1; i < msgs.size(); ++i) {
            EXPECT_EQ(msgs[i].msg, UM_PROGRESS_POS);
            EXPECT_EQ(msgs[i].lParam, CC_CHECKSUM);
            sent.push_back(msgs[i].wParam);
        }
        EXPECT_EQ(sent, expect);
    }
}

}  // namespace
