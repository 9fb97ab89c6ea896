/*
 * Works out how many buffer bytes a device needs and words the log line for a device that gets
 * none.
 */
#include "control/buffer/base/device_view.h"

#include <cstdio>

std::optional<uint64_t> DeviceByteSize(uint32_t width, int64_t units) {
    if (units < 0) return std::nullopt;
    const uint64_t unitBytes = width / 8;
    const uint64_t n = static_cast<uint64_t>(units);
    // Dividing the limit keeps the test itself from overflowing; a width below 8 gives 0 bytes per
    // unit and must not divide.
    if (unitBytes != 0 && n > kMaxDeviceBytes / unitBytes) return std::nullopt;
    return unitBytes * n;
}

std::optional<uint64_t> DeviceBufferSize(uint32_t width, int64_t units) {
    const bool fuses = width >= 1 && width < 8;
    const std::optional<uint64_t> bytes = fuses ? DeviceByteSize(8, units) : DeviceByteSize(width, units);
    if (!bytes || *bytes == 0) return std::nullopt;
    return bytes;
}

std::string DeviceView::SizeProblem() const {
    if (BufferSize()) return {};
    char text[160];
    // Copied because Name may fill its field without a NUL, which %s needs.
    const std::string name(NameView());
    std::snprintf(text, sizeof text, "Device %s refused: size %lld of width %u gives no usable buffer.", name.c_str(),
                  static_cast<long long>(Size), static_cast<unsigned>(Width));
    return text;
}
