// The program with all five control modules beside it, as the run command
// starts it: the simulated units of the three USB models on one socket, each
// holding a small device list, and the networked models' units on loopback
// addresses where nothing answers.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/host_models.h"
#include "host/host_settings.h"
#include "host/main_frame.h"
#include "platform/module.h"
#include "platform/usb.h"
#include "tests/host/usb_serving_fixture.h"
#include "tests/support/box_recorder.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace tvtest {

// The simulated units of a model, as the run command numbers them.
struct SimUnits {
    const char* name;   // "Tarvel-W"
    int32_t code;       // its model code
    int radio;          // its button in Select Tarvel
    int first, second;  // the simulator's units, numbered 0 and 1
};

class AllModelsTest : public ServingSteps {
protected:
    void SetUp() override {
        // Units 0 and 1 Tarvel-W, 2 and 3 Tarvel-Z, 4 and 5 Tarvel-P.
        sim_ = std::make_unique<SimUnit>(
            TARVEL_BIN_DIR "/tvusb_sim",
            std::vector<std::string>{
                "--socket", socket_, "--units", "6", "--model", "w", "--model", "2=z", "--model", "3=z",
                "--model", "4=p", "--model", "5=p", "--digit", "0=0", "--digit", "1=1", "--digit", "2=0",
                "--digit", "3=1", "--digit", "4=0", "--digit", "5=1",
                "--device", "DEMO:NOR 1M:0x100000:8:1:1", "--device", "DEMO:eMMC SMD 4M:0x400000:8:262:6",
                "--z-device", "0:DEMO:NOR 1M:0x100000:8:1:AD-DIP32",
                "--p-device", "DEMO:NOR 1M:0x100000:8:1:1:0:AD-DIP32"},
            SimUnit::ExactArgs{});
        ASSERT_EQ(sim_->listening(), socket_);
        platform::usb::SetBackend(platform::usb::MakeSocketBackend(socket_));
        for (const HostModel& m : HostModels())
            std::filesystem::copy_file(platform::JoinPath(TARVEL_BIN_DIR, m.moduleFile),
                                       platform::JoinPath(env.moduleDir(), m.moduleFile));
        for (const char* chip : {"qlxmaster_tvw.bix", "qlxmaster_tvz.bix", "qlxmaster_tvp.bix"})
            WriteFile(platform::JoinPath(env.moduleDir(), chip), std::string(512, '\0'));
        // The networked models' units on loopback addresses, at a port where
        // nothing listens: a search refused at once.
        for (const auto& [profile, section] : {std::pair{"Tarvel-K", "TVKNet"}, std::pair{"Tarvel-N", "TVNNet"}}) {
            CSettingsRecord seed;
            seed.SetDefaults(profile, "Config");
            seed.SetDefaults(profile, section);
            host_settings::SetField(seed.Net.Unit[0].IPAddress, "127.0.0.1");
            host_settings::SetField(seed.Net.Unit[1].IPAddress, "127.0.0.2");
            seed.Net.Unit[0].Port = seed.Net.Unit[1].Port = 1;
            ASSERT_TRUE(seed.SaveSection(host_settings::kRegistryKey, profile, profile, "Config"));
            ASSERT_TRUE(seed.SaveSection(host_settings::kRegistryKey, profile, profile, section));
        }
        SeedMain(MODEL_TVZ, 0);
    }
    void TearDown() override { platform::usb::SetBackend(nullptr); }

    bool Sim(const std::string& line) { return sim_->Send(line); }

    // Unplugs all six simulated units; false if any refused.
    bool UnplugAll() {
        bool all = true;
        for (int unit = 0; unit < 6; ++unit) all = Sim("remove " + std::to_string(unit)) && all;
        return all;
    }

    // Settled after a search of any model (a networked one queues no clear).
    static bool Idle(CMainFrame& frame) {
        const bool idle = QTest::qWaitFor(
            [&] {
                QApplication::processEvents();
                return frame.Runner().WaitForEnd(0) && !frame.Runner().HasPending();
            },
            kEventWaitMs);
        QApplication::processEvents();
        return idle;
    }

    static constexpr SimUnits kTarvelZ{"Tarvel-Z", MODEL_TVZ, 0, 2, 3};
    static constexpr SimUnits kTarvelW{"Tarvel-W", MODEL_TVW, 1, 0, 1};
    static constexpr SimUnits kTarvelP{"Tarvel-P", MODEL_TVP, 2, 4, 5};

    std::string socket_ = env.Path("usb.sock");
    std::unique_ptr<SimUnit> sim_;
    BoxRecorder boxes;
};

}  // namespace tvtest
