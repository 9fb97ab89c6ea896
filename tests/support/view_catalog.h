// A device catalog of views given by the test, and a view of a plain or
// fuse-map device.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "control/buffer/base/device_view.h"

namespace tvtest {

class ViewCatalog : public DeviceCatalog {
public:
    int32_t Add(const DeviceView& v) {
        views_.push_back(v);
        return DeviceCount() - 1;
    }
    int32_t DeviceCount() const override { return static_cast<int32_t>(views_.size()); }
    const DeviceView* View(int32_t i) const override {
        return i >= 0 && i < DeviceCount() ? &views_[static_cast<size_t>(i)] : nullptr;
    }
    int32_t ManufacturerCount() const override { return 1; }
    const char* ManufacturerName(int32_t i) const override { return i == 0 ? "ALTERA" : nullptr; }
    int32_t FindDevice(const std::string&, const std::string&) const override { return -1; }
    void SetChecksumEnd(int32_t, int64_t) override {}

private:
    std::vector<DeviceView> views_;
};

// A device view: a fuse map (width 1) of `size` fuses, or `size` bytes.
inline DeviceView Device(const char* name, int64_t size, bool fuseMap, uint32_t pack = 0) {
    DeviceView v;
    std::strncpy(v.Name, name, sizeof v.Name - 1);
    v.Size = size;
    v.Width = fuseMap ? 1 : 8;
    v.Algorithm = pack;
    v.ChecksumEnd = size - 1;
    return v;
}

}  // namespace tvtest
