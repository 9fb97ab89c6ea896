// The unit list closed, or its units closed, from inside the host's handler
// of a report that its break thread sent (the line of a break that failed,
// handled on the host window's thread): the break thread waits in that very
// report, and the teardown answers it instead of waiting for it, nor for
// the break the thread would send next.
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
    const std::string failed = "UM_MESSAGE_REQUEST 4 USB unit 1 (serial 0) may not have stopped: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeLink(TarvelWValues());
        // No reply wait runs out while the test runs: unit 1's break fails at
        // once (its reply pipe stalls); unit 2 would never answer its break.
        link->Timings().commandTimeoutMs = 600000;
        auto unit1 = AddUnit();
        usbsim::FaultOptions stall;
        stall.stallEndpoint = usbsim::kReplyIn;
        unit1->SetFaultOptions(stall);
        unit1->SetFault(usbsim::Fault::StallUntilReset);
        auto unit2 = AddUnit();
        unit2->SetFault(usbsim::Fault::NoReply);

        Watchdog watchdog(30000, "closing inside the handler of a break report");
        int reports = 0;
        bool closedInReport = false;
        size_t unit2FramesAtClose = 0;
        bool breakingAfterClose = true;
        host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
            if (m.msg != UM_MESSAGE_REQUEST || tvtest::RecordingHost::Format(m).rfind(failed, 0) != 0) return 0;
            if (reports++ > 0) return 0;
            // The line of unit 1's failed break: its handler closes the list.
            c.close(link);
            // The close has returned: the break thread has ended, and it
            // sent unit 2 nothing.
            unit2FramesAtClose = unit2->Frames().size();
            breakingAfterClose = link && link->Breaking();
            closedInReport = true;
            return 0;
        });
        host.clear();
        link->Break();
        // This thread is the host window's: it handles the break's reports.
        while (!closedInReport)
            if (!PumpMessages()) WaitMessage(5);
        host.OnMessage(nullptr);
        EXPECT_EQ(unit2FramesAtClose, 0u);
        EXPECT_FALSE(breakingAfterClose);
        if (link) {
            EXPECT_TRUE(link->units.empty());
        }
        // The break thread went on from the report answered, saw it was
        // stopped and sent no further frame: one line, no box.
        while (PumpMessages()) {
        }
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(unit2->Frames().size(), 0u);
        EXPECT_TRUE(Boxes().empty()) << ::testing::PrintToString(Boxes());
        link.reset();
    }
}

}  // namespace
}  // namespace tvusbtest
