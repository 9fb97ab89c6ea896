// A device that passes every call on to another; test devices derive from it
// and override only what they watch or change.
#pragma once

#include <memory>
#include <span>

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

}  // namespace tvusbtest
