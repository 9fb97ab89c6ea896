// Long buffer loops on the GUI thread pump its Qt events, so a timer or a
// Cancel button on that thread can clear the run flag they poll.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <memory>
#include <vector>

#include "control/buffer/storage/buffer_tools.h"
#include "platform/message.h"
#include "platform/qt_binding.h"
#include "tests/buffer/buffer_fixture.h"

namespace {

constexpr uint64_t kWindows = 16;
constexpr uint64_t kSize = kWindows * tvbuf::kWindowSize;
const uint8_t kPattern[] = {0xC0, 0xFF, 0xEE, 0x42};

class BufferPump : public tvtest::OwnedBufferTest {
protected:
    void SetUp() override {
        platform::qt::BindThread();
        Make(kSize);
    }
    void TearDown() override { platform::qt::UnbindThread(); }

    // A zero-delay timer that clears the run flag as soon as the thread's Qt
    // events run.
    void ClearFlagFromTimer() {
        timer_ = std::make_unique<QTimer>();
        timer_->setSingleShot(true);
        timer_->setInterval(0);
        QObject::connect(timer_.get(), &QTimer::timeout, [this] { run = 0; });
        timer_->start();
    }

    std::unique_ptr<QTimer> timer_;
};

// A pattern in the last window of the search direction: a search that never
// sees the cleared flag finds it; one that does returns "not found".
TEST_F(BufferPump, SearchStopsAtATimerOnTheSameThread) {
    struct Case {
        BOOL forward;
        uint64_t patternAt;
        uint64_t start;
    };
    const Case cases[] = {
        {TRUE, kSize - 100, 0},
        {FALSE, 100, kSize - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forward ? "forwards" : "backwards");
        ASSERT_TRUE(buf.WriteData(c.patternAt, kPattern, sizeof kPattern));
        run = 1;
        ASSERT_EQ(tvbuf::SearchPattern(buf, c.start, kPattern, sizeof kPattern, c.forward, &run), c.patternAt);

        ClearFlagFromTimer();
        EXPECT_EQ(tvbuf::SearchPattern(buf, c.start, kPattern, sizeof kPattern, c.forward, &run), tvbuf::kNotFound);
        EXPECT_EQ(run.load(), 0);
        const uint8_t zeros[sizeof kPattern] = {};
        ASSERT_TRUE(buf.WriteData(c.patternAt, zeros, sizeof zeros));
    }
}

// The Cancel button is user input: a click that arrives while a swap runs
// stops it before the last window.
TEST_F(BufferPump, SwapStopsAtACancelClickOnTheSameThread) {
    std::vector<uint8_t> bytes(kSize, 0x12);
    ASSERT_TRUE(buf.WriteData(0, bytes.data(), bytes.size()));

    QPushButton cancel("Cancel");
    cancel.resize(80, 30);
    cancel.show();
    QObject::connect(&cancel, &QPushButton::clicked, [this] { run = 0; });
    const QPointF at(10, 10);
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QCoreApplication::postEvent(&cancel, new QMouseEvent(type, at, cancel.mapToGlobal(at), Qt::LeftButton,
                                                             type == QEvent::MouseButtonPress ? Qt::LeftButton
                                                                                              : Qt::NoButton,
                                                             Qt::NoModifier));
    }

    tvbuf::SwapNibbles(buf, &run);
    EXPECT_EQ(run.load(), 0);
    EXPECT_EQ(Get(0, 1)[0], 0x21);           // the first window was swapped
    EXPECT_EQ(Get(kSize - 1, 1)[0], 0x12);   // the last one never was
}

}  // namespace
