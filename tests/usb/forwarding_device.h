// A device that passes every call on to another; test devices derive from it
// and override only what they watch or change.
#pragma once

#include <algorithm>
#include <memory>
#include <span>

#include "control/usb/usb_link.h"
#include "platform/usb.h"

namespace tvusbtest {

class ForwardingDevice : public platform::usb::Device {
public:
    explicit ForwardingDevice(std::unique_ptr<platform::usb::Device> inner) : inner_(std::move(inner)) {}

    platform::usb::TransferResult Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                          std::span<uint8_t> data, unsigned timeoutMs) override {
        return inner_->Control(requestType, request, value, index, data, timeoutMs);
    }
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        return inner_->Bulk(endpoint, data, timeoutMs);
    }
    uint16_t MaxPacketSize(uint8_t endpoint) override { return inner_->MaxPacketSize(endpoint); }
    platform::usb::Status ClearHalt(uint8_t endpoint) override { return inner_->ClearHalt(endpoint); }
    uint32_t DriverVersion() const override { return inner_->DriverVersion(); }
    const platform::usb::UnitInfo& Info() const override { return inner_->Info(); }

protected:
    std::unique_ptr<platform::usb::Device> inner_;
};

// A device whose upload blocks never come: once `frames` frames are sent and
// a reply read after them, every further read of the reply pipe times out.
class BlocksLost : public ForwardingDevice {
public:
    BlocksLost(std::unique_ptr<platform::usb::Device> inner, size_t frames)
        : ForwardingDevice(std::move(inner)), frames_(frames) {}
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        if (endpoint == tvusb::kEpReplyIn && replied_) return {platform::usb::Status::Timeout, 0};
        auto r = inner_->Bulk(endpoint, data, timeoutMs);
        if (endpoint == tvusb::kEpFrameOut) sent_ += r.transferred;
        // A frame is 4P bytes.
        const size_t framed = 4u * frames_ * inner_->MaxPacketSize(tvusb::kEpEepromIn);
        if (endpoint == tvusb::kEpReplyIn && sent_ >= framed && r.transferred > 0) replied_ = true;
        return r;
    }

private:
    size_t frames_;
    size_t sent_ = 0;
    bool replied_ = false;
};

// A device whose frame pipe (bulk OUT 0x02) breaks off: the first `keep`
// bytes sent on it from now on go through, every later transfer on it
// answers `status` without moving a byte.
class FramePipeCut : public ForwardingDevice {
public:
    FramePipeCut(std::unique_ptr<platform::usb::Device> inner, size_t keep, platform::usb::Status status)
        : ForwardingDevice(std::move(inner)), keep_(keep), status_(status) {}
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        if (endpoint != tvusb::kEpFrameOut) return inner_->Bulk(endpoint, data, timeoutMs);
        if (sent_ >= keep_) return {status_, 0};
        auto r = inner_->Bulk(endpoint, data.first(std::min(data.size(), keep_ - sent_)), timeoutMs);
        sent_ += r.transferred;
        return r;
    }

private:
    size_t keep_;
    platform::usb::Status status_;
    size_t sent_ = 0;
};

}  // namespace tvusbtest
