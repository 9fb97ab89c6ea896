// The real Tarvel-K control in the program's folder with its two units at
// simulated units on loopback addresses, and what a test reads back of them
// and of the frame.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/form_view.h"
#include "host/gang_lamps.h"
#include "host/host_models.h"
#include "host/host_settings.h"
#include "host/main_frame.h"
#include "platform/module.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace tvtest {

// Tarvel-K chosen, both units at 127.0.0.1:port1 and 127.0.0.2:port2, and
// its control module in the program's folder (copied once); `loadOptions`
// sets the options of the buffer clearing before and the checksum and CRC
// after a file load.
inline void SeedTwoUnits(const TempEnv& env, int port1, int port2, bool loadOptions = true) {
    const std::string module = platform::JoinPath(env.moduleDir(), TarvelKModel().moduleFile);
    std::error_code ec;
    if (!std::filesystem::exists(module, ec))
        std::filesystem::copy_file(platform::JoinPath(TARVEL_BIN_DIR, TarvelKModel().moduleFile), module);
    using host_settings::kRegistryKey;
    using host_settings::SetField;
    CSettingsRecord seed;
    seed.SetDefaults("Tarvel-K", "Config");
    seed.SetDefaults("Tarvel-K", "TVKNet");
    seed.Config.UnitNumber = -1;  // both units
    seed.Config.ClearFileLoad = loadOptions ? 1 : 0;
    seed.Config.ChecksumFileLoad = loadOptions ? 1 : 0;
    seed.Config.CRCSumFileLoad = loadOptions ? 1 : 0;
    SetField(seed.Net.Unit[0].IPAddress, "127.0.0.1");
    seed.Net.Unit[0].Port = port1;
    SetField(seed.Net.Unit[1].IPAddress, "127.0.0.2");
    seed.Net.Unit[1].Port = port2;
    ASSERT_TRUE(seed.SaveSection(kRegistryKey, "Tarvel-K", "Tarvel-K", "Config"));
    ASSERT_TRUE(seed.SaveSection(kRegistryKey, "Tarvel-K", "Tarvel-K", "TVKNet"));
    CSettingsRecord main;
    main.Main = {MODEL_TVK, 0, 1};
    ASSERT_TRUE(main.SaveSection(kRegistryKey, "Tarvel", "Tarvel", "Main"));
}

// Every control module the program loads, in the program's folder (copied
// once), as the run command has them.
inline void AddAllModules(const TempEnv& env) {
    for (const HostModel& m : HostModels()) {
        const std::string module = platform::JoinPath(env.moduleDir(), m.moduleFile);
        std::error_code ec;
        if (!std::filesystem::exists(module, ec))
            std::filesystem::copy_file(platform::JoinPath(TARVEL_BIN_DIR, m.moduleFile), module);
    }
}

inline std::string PaneText(CMainFrame& frame) { return frame.Form()->LogPane()->toPlainText().toStdString(); }

// How many frames of command `name` the unit has received.
inline size_t Frames(const SimUnit& unit, const std::string& name) {
    size_t n = 0;
    for (const std::string& f : unit.ReceivedFrames()) {
        const size_t at = f.find("&COM:" + name);
        const size_t end = at + 5 + name.size();
        if (at != std::string::npos && (end == f.size() || f[end] == '&' || f[end] == '\r' || f[end] == '\n')) ++n;
    }
    return n;
}

// The lamps of both units' panels that are not in `state`, as
// "panel/site=state" texts.
inline std::vector<std::string> LampsNotIn(CMainFrame& frame, LampState state) {
    std::vector<std::string> odd;
    for (int panel : {kUnit1Panel, kUnit2Panel})
        for (int site = 1; site <= kGangSites; ++site)
            if (frame.Form()->GangPanel()->SiteLamp(panel, site) != state)
                odd.push_back(std::to_string(panel) + "/" + std::to_string(site) + "=" +
                              std::to_string(static_cast<int>(frame.Form()->GangPanel()->SiteLamp(panel, site))));
    return odd;
}

}  // namespace tvtest
