// The unit list closed, or its units closed, from inside the host's handler
// of a report that its break thread sent (an error box's nested loop on the
// host window's thread): the break thread waits in that very report, and the
// teardown answers it instead of waiting for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/watchdog.h"
#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using Clock = std::chrono::steady_clock;

using tvtest::Watchdog;

class BreakTeardownTest : public LinkTest {};

TEST_F(BreakTeardownTest, ClosingInsideTheHandlerOfABreakReportAnswersIt) {
    const struct {
        const char* what;
        std::function<void(std::unique_ptr<tvusb::CUSBLibrary>&)> close;
    } cases[] = {
        {"the unit list destroyed", [](auto& list) { list.reset(); }},
        {"its units closed", [](auto& list) { list->RemoveAllUnits(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeLink(TarvelWValues());
        link->Timings().commandTimeoutMs = 200;
        // Two silent units: the break frame to each fails with a box.
        for (int i = 0; i < 2; ++i) AddUnit()->SetFault(usbsim::Fault::NoReply);

        Watchdog watchdog(30000, "closing inside the handler of a break report");
        std::atomic<int> boxes{0};
        bool closedInBox = false;
        long long closingMs = -1;
        host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
            if (m.msg != UM_MESSAGE_REQUEST || m.wParam != MK_ERROR) return 0;
            if (boxes++ > 0) return 0;
            // The box is up: its loop closes the list.
            const Clock::time_point start = Clock::now();
            c.close(link);
            closingMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            closedInBox = true;
            return 0;
        });
        host.clear();
        link->Break();
        // This thread is the host window's: it handles the break's reports.
        while (!closedInBox)
            if (!PumpMessages()) WaitMessage(5);
        host.OnMessage(nullptr);
        if (link) {
            // The closed units take no more breaks; the thread has ended.
            EXPECT_FALSE(link->Breaking());
            EXPECT_TRUE(link->units.empty());
        }
        // The break thread went on from the report answered, saw it was
        // stopped and sent no further frame: one box.
        while (PumpMessages()) {
        }
        EXPECT_EQ(boxes, 1);
        EXPECT_GE(closingMs, 0);
        EXPECT_LT(closingMs, 2000);
        link.reset();
    }
}

}  // namespace
}  // namespace tvusbtest
