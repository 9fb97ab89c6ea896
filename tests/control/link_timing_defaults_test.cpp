// The waits, time-outs and limits the network link of the networked models
// starts with when no test shortens them: each is the value the protocol of
// the units gives.
#include <gtest/gtest.h>

#include <cstdint>

#include "control/net/control_ctrl.h"
#include "control/net/firmware_update.h"
#include "control/net/net_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/support/test_env.h"

namespace {

// Adds nothing to IsolatedTest and only gives the case below a suite name of its own.
class LinkTimingDefaults : public tvtest::IsolatedTest {};

// Reads each number from a freshly made object, so changing a default fails here even where other
// tests set their own timings. The control keeps its own DownloadTimings and FirmwareTimings, so
// these are checked beside the defaults of the plain structs.
TEST_F(LinkTimingDefaults, AreTheUnitsProtocolValues) {
    const LinkTimings link;
    const SendTimings send;
    const tvfw::UpdateTimings update;
    // PollIntervalMs is a member of the library object and not of a timings struct, so an object
    // built from a model row is needed to read it.
    const CNETLibrary net(TarvelKValues());
    // Made without a window, so the rows see what construction alone leaves. The object is given
    // back with Release and not deleted.
    CTarvelKActiveXACtrl* ctrl = new CTarvelKActiveXACtrl(TarvelKValues());
    const struct {
        const char* what;
        int64_t value;
        int64_t expected;
    } rows[] = {
        {"send time-out of a unit's socket, ms", link.sendTimeoutMs, 10000},
        {"receive time-out of a unit's socket, ms", link.receiveTimeoutMs, 10000},
        {"echo test time-out, ms", link.pingTimeoutMs, 1000},
        {"pause between the closing exchange and the shutdown, ms", link.closeWaitMs, 100},
        {"pause before each status poll, ms", net.PollIntervalMs, 1000},
        {"sleep of the data sending's wait loop, ms", send.pollSleepMs, 1000},
        {"wait on each send thread per look, ms", send.threadWaitMs, 100},
        {"looks without progress that stop a download", send.stallPolls, 62},
        {"sleep of the control's data sending, ms", ctrl->DownloadTimings.pollSleepMs, 1000},
        {"wait on each send thread of the control, ms", ctrl->DownloadTimings.threadWaitMs, 100},
        {"looks without progress that stop the control's download", ctrl->DownloadTimings.stallPolls, 62},
        {"reconnection rounds of the control's firmware update", ctrl->FirmwareTimings.rounds, 3},
        {"sleep before each of the control's reconnection rounds, ms", ctrl->FirmwareTimings.roundWaitMs, 5000},
        {"receive time-outs the control's FILE_SAVE reply may take", ctrl->FirmwareTimings.fileSaveTries, 3},
        {"receive time-outs that end an adapter check", ctrl->AdapterBlockTimeouts, 3},
        {"receive time-outs a DEVICE_SELECT reply may take", CTarvelKActiveXACtrl::kDeviceSelectTries, 10},
        {"reconnection rounds after a firmware update", update.rounds, 3},
        {"sleep before each reconnection round, ms", update.roundWaitMs, 5000},
        {"receive time-outs a FILE_SAVE reply may take", update.fileSaveTries, 3},
    };
    // EXPECT lets one wrong value be reported by its text while the remaining rows are still
    // compared, and the Release below is reached either way.
    for (const auto& row : rows) EXPECT_EQ(row.value, row.expected) << row.what;
    ctrl->Release();
}

}  // namespace
