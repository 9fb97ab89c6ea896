// Tarvel-W device records and library files as a unit delivers them, for the
// tests that seed a control's library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "models/tarvel_w/tvw_library.h"
#include "tests/support/test_env.h"

namespace tvwtest {

struct DeviceSpec {
    std::string maker;
    std::string name;
    uint32_t pack = 0;
    uint16_t number = 0;
    uint16_t width = 8;
    uint32_t size = 0x100;
    std::string adapter = "AD-48";
};

inline TvwDeviceRecord Record(const DeviceSpec& d) {
    TvwDeviceRecord r{};
    std::memcpy(r.Tag, "VER2", 4);
    std::memcpy(r.Manufacturer, d.maker.data(), std::min(d.maker.size(), sizeof r.Manufacturer - 1));
    std::memcpy(r.Name, d.name.data(), std::min(d.name.size(), sizeof r.Name - 1));
    std::memcpy(r.Adapter, d.adapter.data(), std::min(d.adapter.size(), sizeof r.Adapter - 1));
    r.Size = d.size;
    r.Width = d.width;
    r.FileFamily = 1;
    r.DeviceNumber = d.number;
    r.PackIndex = d.pack;
    return r;
}

// The records and the 17-byte trailer with the library version.
inline void WriteLibrary(const std::string& path, const std::vector<DeviceSpec>& devices,
                         const std::string& version = "TVW-1110-18A") {
    std::string bytes;
    for (const DeviceSpec& d : devices) {
        const TvwDeviceRecord r = Record(d);
        bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    std::string trailer(tvwlib::kTrailerSize, '\0');
    trailer.replace(0, version.size(), version);
    tvtest::WriteFile(path, bytes + trailer);
}

}  // namespace tvwtest
