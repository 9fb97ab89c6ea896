// The setup the data transfer tests share: a recording host, the link, a
// library of the test's own records and the buffer, the way the control hands
// them over, and the connection to simulated units on 127.0.0.x.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/config_options.h"
#include "control/core/model_values.h"
#include "control/net/net_library.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace tvtest {

// Points the options' unit 1 at `unit1` on 127.0.0.1 alone, or both units at
// their simulated twins on 127.0.0.1 and 127.0.0.2, and searches them.
inline void FindSimUnits(CNETLibrary& link, ConfigOptions& options, SimUnit& unit1, SimUnit* unit2) {
    ASSERT_TRUE(unit1.started());
    options.Unit1 = {"127.0.0.1", unit1.port(), config_defaults::kPassword};
    options.UnitSelection = 1;
    if (unit2) {
        ASSERT_TRUE(unit2->started());
        options.Unit2 = {"127.0.0.2", unit2->port(), config_defaults::kPassword};
        options.UnitSelection = 0;
    }
    ASSERT_EQ(link.Find(options), unit2 ? 2 : 1);
}

class TransferFixture : public IsolatedTest {
protected:
    void SetUp() override {
        link.NotifyWindow = host.hwnd();
        link.SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
        buffer.SetLibrary(&library);
        buffer.SetOwnerWindow(host.hwnd());
        buffer.OpenBufferFile(-1);
        runFlag = 1;
    }

    // Finds `unit1` on 127.0.0.1 alone, or with `unit2` on 127.0.0.2 both;
    // the recorded messages start afresh.
    void Connect(SimUnit& unit1, SimUnit* unit2 = nullptr) {
        FindSimUnits(link, options, unit1, unit2);
        host.clear();
    }

    // The recorded messages, a line each.
    std::vector<std::string> Recorded() {
        std::vector<std::string> lines;
        for (const auto& m : host.messages()) lines.push_back(RecordingHost::Format(m));
        return lines;
    }

    RecordingHost host;
    CNETLibrary link{TarvelKValues()};
    CTVKLibrary library{TarvelKValues()};
    CMemoryMapFile buffer;
    ConfigOptions options;
    std::atomic<int32_t> runFlag{1};
};

}  // namespace tvtest
