// A simulated Tarvel-W unit behind an emulated usbdevfs node, driven through
// the libusb backend: the search, the chip load, the EEPROM read, a frame with
// its status poll and one 32 KB block, as the link does them.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/usb.h"
#include "tests/umockdev/usbfs_sim_unit.h"
#include "tests/usb_sim/usb_sim.h"

namespace {

using platform::usb::Status;

constexpr uint16_t kVendor = 0x04B4;
constexpr uint16_t kProduct = 0x0015;
constexpr uint8_t kVendorOut = 0x40;  // vendor request to the device, host to device
constexpr uint8_t kClassOut = 0x20;   // class request to the device, host to device

void PutWord(std::vector<uint8_t>& bytes, size_t word, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[word * 4 + i] = uint8_t(value >> (8 * i));
}

uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes[offset + i];
    return v;
}

// P little-endian words: fill, code at P/2, parameter, count, sum of the others last.
std::vector<uint8_t> Frame(uint16_t p, uint32_t code, uint32_t parameter, uint32_t count) {
    std::vector<uint8_t> frame(size_t(p) * 4);
    for (size_t w = 0; w + 1 < p; ++w) PutWord(frame, w, 0xAAAAAAAA);
    PutWord(frame, p / 2, code);
    PutWord(frame, p / 2 + 1, parameter);
    PutWord(frame, p / 2 + 3, count);
    uint32_t sum = 0;
    for (size_t w = 0; w + 1 < p; ++w) sum += WordAt(frame, w * 4);
    PutWord(frame, p - 1u, sum);
    return frame;
}

class SimUnitUsbfsTest : public ::testing::Test, protected tvtest::UsbfsSimUnit {
protected:
    void SetUp() override {
        usbsim::UnitConfig config;
        config.ports = {2};
        config.address = 5;
        config.unitDigit = '1';
        ASSERT_NO_FATAL_FAILURE(PlugSimUnit(config));
    }

    // Search: the unit is listed at its place and opens.
    std::unique_ptr<platform::usb::Device> Search() {
        auto backend = platform::usb::MakeLibusbBackend();
        auto units = backend->Enumerate(kVendor, kProduct);
        EXPECT_EQ(units.size(), 1u);
        if (units.size() != 1) return nullptr;
        EXPECT_TRUE(units[0].location.SamePlace(unit->Info().location));
        Status status = Status::Io;
        auto device = backend->Open(units[0].location, &status);
        EXPECT_EQ(status, Status::Ok) << platform::usb::StatusText(status);
        return device;
    }

    // The chip's RAM loaded by vendor request 0xA0 while its CPU is held in reset.
    bool LoadChip(platform::usb::Device& device, const std::vector<uint8_t>& image) {
        uint8_t reset = 1;
        if (!device.Control(kVendorOut, 0xA0, 0xE600, 0, {&reset, 1}, 1000).ok()) return false;
        for (size_t at = 0; at < image.size(); at += 4096) {
            std::vector<uint8_t> piece(image.begin() + long(at),
                                       image.begin() + long(std::min(image.size(), at + 4096)));
            auto r = device.Control(kVendorOut, 0xA0, uint16_t(at), 0, piece, 1000);
            if (!r.ok() || r.transferred != piece.size()) return false;
        }
        uint8_t run = 0;
        return device.Control(kVendorOut, 0xA0, 0xE600, 0, {&run, 1}, 1000).ok();
    }

    // One frame out, one reply of the same length back.
    std::vector<uint8_t> Exchange(platform::usb::Device& device, const std::vector<uint8_t>& frame) {
        std::vector<uint8_t> out = frame;
        auto sent = device.Bulk(0x02, out, 3000);
        EXPECT_EQ(sent.status, Status::Ok) << platform::usb::StatusText(sent.status);
        EXPECT_EQ(sent.transferred, frame.size());
        std::vector<uint8_t> reply(frame.size());
        auto got = device.Bulk(0x86, reply, 3000);
        EXPECT_EQ(got.status, Status::Ok) << platform::usb::StatusText(got.status);
        reply.resize(got.transferred);
        return reply;
    }
};

TEST_F(SimUnitUsbfsTest, SearchChipLoadEepromFramePollAndBlock) {
    auto device = Search();
    ASSERT_TRUE(device);
    const uint16_t p = device->MaxPacketSize(0x88);
    EXPECT_EQ(p, 512);

    // Chip load: the RAM holds the image and the firmware runs.
    std::vector<uint8_t> image(8192);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + (i >> 9));
    ASSERT_TRUE(LoadChip(*device, image));
    EXPECT_TRUE(unit->Running());
    EXPECT_EQ(unit->RamDigest(image.size()), usbsim::Digest(image));

    // EEPROM read: read mode from address 0, two packets of preamble, the data, read mode off.
    ASSERT_TRUE(device->Control(kClassOut, 0xB5, 0x4003, 0x0000, {}, 1000).ok());
    std::vector<uint8_t> eeprom(2 * size_t(p));
    ASSERT_TRUE(device->Bulk(0x88, eeprom, 2000).ok());
    eeprom.assign(8192, 0);
    auto r = device->Bulk(0x88, eeprom, 2000);
    ASSERT_EQ(r.status, Status::Ok) << platform::usb::StatusText(r.status);
    EXPECT_EQ(r.transferred, eeprom.size());
    ASSERT_TRUE(device->Control(kClassOut, 0xB5, 0, 0, {}, 1000).ok());
    EXPECT_EQ(eeprom, unit->Eeprom());
    EXPECT_EQ(eeprom[0], 0xC2);
    EXPECT_EQ(eeprom[0x1F3A], '1');

    // A command frame and its reply, then a status poll and its reply.
    auto reply = Exchange(*device, Frame(p, 0x10040, 0, 1));
    ASSERT_EQ(reply.size(), 4u * p);
    EXPECT_EQ(reply[6] | reply[7] << 8, 1);  // state: done
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[22]), 3), "TVW");
    reply = Exchange(*device, Frame(p, 0xAAAA5555, 0, 0xFFFFFFFF));
    ASSERT_EQ(reply.size(), 4u * p);
    EXPECT_NE(reply[6] | reply[7] << 8, 0);  // not busy
    auto frames = unit->Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].valid) << frames[0].fault;
    EXPECT_EQ(frames[0].code, 0x10040u);
    EXPECT_TRUE(frames[1].valid) << frames[1].fault;
    EXPECT_EQ(frames[1].code, 0xAAAA5555u);
    EXPECT_EQ(unit->FramesWhileReplyPending(), 0u);

    // One 32 KB block of a memory load, its word sum in the P bytes behind it.
    const uint32_t address = 0x30000000;
    reply = Exchange(*device, Frame(p, 0x6001, address, 1));
    ASSERT_EQ(reply.size(), 4u * p);
    std::vector<uint8_t> block(32768 + size_t(p), 0);
    uint32_t sum = 0;
    for (size_t w = 0; w < 8192; ++w) {
        PutWord(block, w, uint32_t(w * 0x01000193u + 7));
        sum += WordAt(block, w * 4);
    }
    PutWord(block, 8192, sum);
    std::vector<uint8_t> data(block.begin(), block.begin() + 32768);
    r = device->Bulk(0x02, block, 10000);
    EXPECT_EQ(r.status, Status::Ok) << platform::usb::StatusText(r.status);
    EXPECT_EQ(r.transferred, block.size());
    auto downloads = unit->Downloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].blocks, 1u);
    EXPECT_EQ(downloads[0].badSums, 0u);
    EXPECT_EQ(downloads[0].digest, usbsim::Digest(data));
    std::vector<uint8_t> stored(data.size());
    ASSERT_TRUE(unit->ReadStored(address, stored));
    EXPECT_EQ(stored, data);
}

TEST_F(SimUnitUsbfsTest, AStalledReplyPipeIsClearedThroughTheNode) {
    auto device = Search();
    ASSERT_TRUE(device);
    unit->SetFaultOptions({.stallEndpoint = 0x88});
    unit->SetFault(usbsim::Fault::StallUntilReset);
    std::vector<uint8_t> in(1024);
    EXPECT_EQ(device->Bulk(0x88, in, 1000).status, Status::Stall);
    EXPECT_EQ(device->ClearHalt(0x88), Status::Ok);
    EXPECT_EQ(unit->ClearHalts(0x88), 1u);
    EXPECT_EQ(bed.ClearedHalts(0), std::vector<uint8_t>{0x88});
}

TEST_F(SimUnitUsbfsTest, AFrameWithoutReplyTimesOut) {
    auto device = Search();
    ASSERT_TRUE(device);
    std::vector<uint8_t> image(8192, 0x5A);
    ASSERT_TRUE(LoadChip(*device, image));
    unit->SetFault(usbsim::Fault::NoReply);
    std::vector<uint8_t> frame = Frame(512, 0x10040, 0, 1);
    EXPECT_TRUE(device->Bulk(0x02, frame, 3000).ok());
    std::vector<uint8_t> reply(frame.size());
    auto r = device->Bulk(0x86, reply, 100);
    EXPECT_EQ(r.status, Status::Timeout);
    EXPECT_EQ(r.transferred, 0u);
}

}  // namespace
