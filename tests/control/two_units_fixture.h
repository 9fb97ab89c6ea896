// A control of each networked model against two simulated units (tvk_sim),
// and what the units say of the frames and data they took.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "models/tarvel_n/tarvel_n_values.h"
#include "tests/control/control_fixture.h"

namespace tvtest {

struct NetModel {
    const char* name;
    const ModelValues& (*values)();
    const char* token;
};

inline void PrintTo(const NetModel& model, std::ostream* os) { *os << model.name; }

inline const NetModel kNetModels[] = {
    {"TarvelK", &TarvelKValues, "TV-KAPA"},
    {"TarvelN", &TarvelNValues, "TV-NU"},
};

inline std::string NetModelName(const ::testing::TestParamInfo<NetModel>& info) { return info.param.name; }

inline std::string Crc32Text(const std::string& data) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lX",
                  crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return text;
}

// How many frames of `command` the unit took.
inline size_t CommandFrames(const SimUnit& unit, const std::string& command) {
    const std::string tail = "&COM:" + command;
    const std::vector<std::string> frames = unit.ReceivedFrames();
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [&](const std::string& f) {
        return f.size() >= tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0;
    }));
}

// The crc32 of the data of the unit's last download that it saved.
inline std::string LastSavedCrc(const SimUnit& unit) {
    std::string crc;
    for (const std::string& line : unit.WaitForRecords("#download", 1)) {
        if (line.find(" result=OK") == std::string::npos) continue;
        const size_t at = line.find(" crc32=");
        if (at != std::string::npos) crc = line.substr(at + 7, 8);
    }
    return crc;
}

// The control on a buffer of `dataBytes` holding `image`, with compressed
// transfers, and units 127.0.0.<n> of the model.
class TwoUnitsTest : public IsolatedTest, public ::testing::WithParamInterface<NetModel> {
protected:
    TwoUnitsTest(int receiveMs, const char* device, size_t dataBytes, std::string image)
        : receiveMs_(receiveMs), device_(device), dataBytes_(dataBytes), image_(std::move(image)) {}

    void SetUp() override {
        ctrl = new CTarvelKActiveXACtrl(GetParam().values());
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
        UseSimulatedUnits(*ctrl, receiveMs_, device_, dataBytes_);
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(dataBytes_));
        Put(image_);
        Options().CompTrans = TRUE;
    }
    void TearDown() override {
        if (ctrl) ctrl->Release();
    }

    ConfigOptions& Options() { return ctrl->Config().Options(); }
    void Put(const std::string& data) { ASSERT_TRUE(ctrl->Buffer().WriteData(0, data.data(), data.size())); }

    // A simulated unit of the model on 127.0.0.<n>.
    std::unique_ptr<SimUnit> Unit(int n, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--address", "127.0.0." + std::to_string(n), "--token", GetParam().token};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<SimUnit>(TARVEL_BIN_DIR "/tvk_sim", args);
    }
    void Connect(SimUnit& unit1, SimUnit& unit2) {
        FindSimUnits(ctrl->Link(), Options(), unit1, &unit2);
        host.clear();
    }
    std::string Name(int n) const {
        return std::string(ctrl->Link().Values().modelName) + " (127.0.0." + std::to_string(n) + ")";
    }

    RecordingHost host;
    CTarvelKActiveXACtrl* ctrl = nullptr;
    HWND hwnd = nullptr;

private:
    const int receiveMs_;
    const char* const device_;
    const size_t dataBytes_;
    const std::string image_;
};

}  // namespace tvtest
