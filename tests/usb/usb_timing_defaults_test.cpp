// The waits and time-outs the USB link of the USB models starts with when no
// test shortens them, and the time-outs of each model's row: each is the
// value the USB protocol of the units gives.
#include <gtest/gtest.h>

#include <cstdint>

#include "control/core/model_values.h"
#include "control/usb/usb_link.h"
#include "models/tarvel_p/tarvel_p_values.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_z/tarvel_z_values.h"

namespace {

// Compares the USB link's default waits and each model's time-outs with literal values, so a
// changed default or model row fails here by name. Both tests fill tables of Row and check them in
// a loop, the first from a default-constructed UsbTimings, the second from the USB values each
// model's row points to.
struct Row {
    const char* what;
    int64_t value;
    int64_t expected;
};

TEST(UsbTimingDefaults, AreTheUnitsProtocolValues) {
    // Nothing is assigned after construction, so the rows see the defaults themselves.
    const tvusb::UsbTimings t;
    const Row rows[] = {
        {"wait after the interface chip's firmware load, ms", t.chipLoadWaitMs, 100},
        {"wait after an EEPROM write, ms", t.eepromWriteWaitMs, 100},
        {"wait between two status poll rounds, ms", t.pollRoundMs, 1000},
        {"wait before asking for a firmware update, ms", t.firmwareCheckWaitMs, 6000},
        // 0: each model's own time-outs apply.
        {"command time-out over the model's", t.commandTimeoutMs, 0},
        {"block time-out over the model's", t.blockTimeoutMs, 0},
    };
    // EXPECT lets the loop go on, so one run lists every value that differs.
    for (const Row& row : rows) EXPECT_EQ(row.value, row.expected) << row.what;
}

TEST(UsbTimingDefaults, EachModelRowHasItsOwnTimeOuts) {
    // Holds only what varies between the models; values common to all three stand as literals in
    // the rows below. Initialisation is by position, so a new field needs its number at the same
    // place in each entry: for Tarvel-Z, 2000 is pollEndWaitMs and 100 is loadEndWaitMs.
    const struct {
        const ModelValues& model;
        int64_t operationPollMs, pauseBeforeEepromMs, pollEndWaitMs, loadEndWaitMs, idCheckPauseMs, breakPauseMs;
    } models[] = {
        {TarvelWValues(), 3000, 0, 0, 0, 0, 0},
        {TarvelZValues(), 3000, 0, 2000, 100, 2000, 2000},
        {TarvelPValues(), 10000, 1000, 0, 0, 0, 0},
    };
    for (const auto& m : models) {
        SCOPED_TRACE(m.model.modelName);
        // Must stop the test here, because the next line dereferences the pointer.
        ASSERT_NE(m.model.usb, nullptr);
        const UsbLinkValues& u = *m.model.usb;
        const Row rows[] = {
            {"command frame and reply time-out, ms", u.commandTimeoutMs, 3000},
            {"status poll time-out of the device operations, ms", u.operationPollMs, m.operationPollMs},
            {"32 KB block time-out, ms", u.blockTimeoutMs, 10000},
            {"EEPROM transfer time-out, ms", u.eepromTimeoutMs, 2000},
            {"pause before a slot's EEPROM read, ms", u.pauseBeforeEepromMs, m.pauseBeforeEepromMs},
            {"wait once no unit is busy any more, ms", u.pollEndWaitMs, m.pollEndWaitMs},
            {"wait after the last block of a memory load, ms", u.loadEndWaitMs, m.loadEndWaitMs},
            {"pause between the ID check's poll and its site check, ms", u.idCheckPauseMs, m.idCheckPauseMs},
            {"wait after the break frames, ms", u.breakPauseMs, m.breakPauseMs},
        };
        for (const Row& row : rows) EXPECT_EQ(row.value, row.expected) << row.what;
    }
}

}  // namespace
