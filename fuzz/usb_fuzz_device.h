// A USB unit whose IN transfers come from the fuzz input: each read takes a
// length byte (in 2-byte steps; 254: the whole read, 0 past the input's end;
// 255: a stall), then that many input bytes;
// an exhausted input answers with an I/O error, never a time-out, so no
// transfer waits. OUT transfers and control transfers always go through.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "control/core/model_values.h"
#include "models/tarvel_p/tarvel_p_values.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "control/usb/usb_link.h"
#include "models/tarvel_z/tarvel_z_values.h"
#include "platform/usb.h"

namespace fuzz {

class InputDevice : public platform::usb::Device {
public:
    InputDevice(const uint8_t* data, size_t size, uint16_t packet) : at_(data), end_(data + size), packet_(packet) {}

    platform::usb::TransferResult Control(uint8_t requestType, uint8_t, uint16_t, uint16_t, std::span<uint8_t> data,
                                          unsigned) override {
        if (requestType & 0x80) std::fill(data.begin(), data.end(), 0);
        return {platform::usb::Status::Ok, data.size()};
    }
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned) override {
        if (!(endpoint & 0x80)) return {platform::usb::Status::Ok, data.size()};
        if (at_ == end_) return {platform::usb::Status::Io, 0};
        const uint8_t lead = *at_++;
        if (lead == 0xFF) return {platform::usb::Status::Stall, 0};
        const size_t n = std::min({size_t{lead} * 2, data.size(), static_cast<size_t>(end_ - at_)});
        if (lead == 0xFE) {
            const size_t from = std::min(data.size(), static_cast<size_t>(end_ - at_));
            if (from) std::memcpy(data.data(), at_, from);
            std::fill(data.begin() + static_cast<long>(from), data.end(), 0);
            at_ += from;
            return {platform::usb::Status::Ok, data.size()};
        }
        if (n) std::memcpy(data.data(), at_, n);
        at_ += n;
        return {platform::usb::Status::Ok, n};
    }
    uint16_t MaxPacketSize(uint8_t) override { return packet_; }
    platform::usb::Status ClearHalt(uint8_t) override { return platform::usb::Status::Ok; }
    const platform::usb::UnitInfo& Info() const override { return info_; }

private:
    const uint8_t* at_;
    const uint8_t* end_;
    uint16_t packet_;
    platform::usb::UnitInfo info_;
};

// The model of a selector byte: Tarvel-W, -Z or -P.
inline const ModelValues& PickModel(uint8_t pick) {
    switch (pick % 3) {
        case 0: return TarvelWValues();
        case 1: return TarvelZValues();
        default: return TarvelPValues();
    }
}

// A link of `model` with no waits and one open unit on `device`.
inline std::unique_ptr<tvusb::CUSBLibrary> MakeLink(const ModelValues& model, const std::string& folder,
                                                    std::unique_ptr<platform::usb::Device> device, uint16_t packet) {
    tvusb::UsbTimings timings;
    timings.sleep = [](uint32_t) {};
    timings.pollRoundMs = 0;
    auto link = std::make_unique<tvusb::CUSBLibrary>(model, nullptr, folder, timings);
    auto unit = std::make_unique<tvusb::CUSBDevice>();
    unit->device = std::move(device);
    unit->packetSize = packet;
    link->PacketSize = packet;
    link->units.push_back(std::move(unit));
    link->found = true;
    return link;
}

}  // namespace fuzz
