// The libusb backend against emulated usbdevfs nodes (umockdev).
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "platform/usb.h"
#include "tests/umockdev/usbfs_testbed.h"

namespace {

using platform::usb::Status;
using platform::usb::TransferResult;

// A unit that records vendor requests and sends back what bulk OUT received.
class EchoUnit : public platform::usb::Device {
public:
    struct Request {
        uint8_t type, request;
        uint16_t value, index;
        std::vector<uint8_t> data;
    };

    TransferResult Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                           std::span<uint8_t> data, unsigned) override {
        std::lock_guard lock(mu_);
        requests.push_back({requestType, request, value, index, {data.begin(), data.end()}});
        return {Status::Ok, data.size()};
    }
    TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned) override {
        std::lock_guard lock(mu_);
        if (!(endpoint & 0x80)) {
            echo.insert(echo.end(), data.begin(), data.end());
            return {Status::Ok, data.size()};
        }
        if (echo.empty()) return {Status::Timeout, 0};
        size_t n = std::min(data.size(), echo.size());
        std::copy_n(echo.begin(), n, data.begin());
        echo.erase(echo.begin(), echo.begin() + long(n));
        return {Status::Ok, n};
    }
    uint16_t MaxPacketSize(uint8_t) override { return 512; }
    Status ClearHalt(uint8_t) override { return Status::Ok; }
    const platform::usb::UnitInfo& Info() const override { return info_; }

    std::vector<Request> Requests() {
        std::lock_guard lock(mu_);
        return requests;
    }

private:
    std::mutex mu_;
    std::vector<Request> requests;
    std::deque<uint8_t> echo;
    platform::usb::UnitInfo info_;
};

class LibusbBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bed.Ready()) << bed.Error();
    }
    tvtest::UsbfsTestbed bed;
};

TEST_F(LibusbBackendTest, ControlTransferReachesTheUnit) {
    EchoUnit unit;
    tvtest::EmulatedUsbDevice dev;
    dev.unit = &unit;
    bed.Add(dev);
    ASSERT_TRUE(bed.Ready()) << bed.Error();

    auto backend = platform::usb::MakeLibusbBackend();
    auto units = backend->Enumerate(0x04B4, 0x0015);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].location.PortPath(), "1-2");
    Status status = Status::Io;
    auto device = backend->Open(units[0].location, &status);
    ASSERT_TRUE(device) << platform::usb::StatusText(status);
    uint8_t one = 1;
    auto r = device->Control(0x40, 0xA0, 0xE600, 0, {&one, 1}, 1000);
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.transferred, 1u);
    auto seen = unit.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request, 0xA0);
    EXPECT_EQ(seen[0].value, 0xE600);
    for (auto& name : bed.Requests(0)) std::printf("%s\n", name.c_str());
}

}  // namespace
