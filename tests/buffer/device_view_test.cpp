// The shared code reads a device only through DeviceView and DeviceCatalog: a
// library with records of its own layout runs the sums and the file open.

#include "control/buffer/base/device_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/base/config_options.h"
#include "control/buffer/files/file_open.h"
#include "tests/buffer/buffer_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A record laid out unlike the Tarvel-K library's: 16-byte name, byte size,
// one 4-byte signature.
#pragma pack(push, 1)
struct SmallRecord {
    char name[16];
    uint8_t maker;
    uint16_t pack;
    uint8_t family;
    uint32_t bytes;
    uint8_t signatureAt;
    uint8_t signature[4];
};
#pragma pack(pop)
// 16 + 1 + 2 + 1 + 4 + 1 + 4 bytes make 29. Without the one-byte packing the compiler would pad
// before pack and bytes, and this check would stop the build.
static_assert(sizeof(SmallRecord) == 29);

// Turns each record into a DeviceView once, in the constructor, and keeps only the views. The
// record layout is therefore unknown to everything that reads the catalog.
class SmallCatalog : public DeviceCatalog {
public:
    explicit SmallCatalog(const std::vector<SmallRecord>& records) {
        for (const SmallRecord& r : records) {
            DeviceView v;
            // A name of 16 characters fills the field with no NUL, so the length is bounded by the
            // field size.
            std::memcpy(v.Name, r.name, strnlen(r.name, sizeof r.name));
            v.Manufacturer = r.maker;
            v.Algorithm = r.pack;
            v.FileFamily = r.family;
            v.Width = 8;
            v.Size = r.bytes;
            // Both ends are inclusive: 256 bytes give 255. Widening before the subtraction makes a
            // size of 0 give -1 instead of wrapping to 4294967295.
            v.BufferEnd = v.ChecksumEnd = static_cast<int64_t>(r.bytes) - 1;
            v.Id[0].Offset = r.signatureAt;
            v.Id[0].Count = sizeof r.signature;
            std::memcpy(v.Id[0].Bytes, r.signature, sizeof r.signature);
            views_.push_back(v);
        }
    }
    int32_t DeviceCount() const override { return static_cast<int32_t>(views_.size()); }
    const DeviceView* View(int32_t i) const override {
        // The pointer goes straight into views_, which grows only in the constructor, so it stays
        // valid while the catalog lives.
        return i >= 0 && i < DeviceCount() ? &views_[static_cast<size_t>(i)] : nullptr;
    }
    int32_t ManufacturerCount() const override { return 1; }
    const char* ManufacturerName(int32_t i) const override { return i == 0 ? "SMALLCO" : nullptr; }
    // Linear search by exact maker and name. The first of two equal names wins, and -1 means no
    // match.
    int32_t FindDevice(const std::string& maker, const std::string& device) const override {
        for (int32_t i = 0; i < DeviceCount(); ++i)
            if (maker == "SMALLCO" && views_[static_cast<size_t>(i)].NameView() == device) return i;
        return -1;
    }
    void SetChecksumEnd(int32_t i, int64_t end) override {
        if (i >= 0 && i < DeviceCount()) views_[static_cast<size_t>(i)].ChecksumEnd = end;
    }

private:
    std::vector<DeviceView> views_;
};

// The value-initialised record leaves a shorter name padded with NULs. Signature bytes are
// expected at offset 2 of the device data.
SmallRecord Small(const char* name, uint16_t pack, uint8_t family, uint32_t bytes) {
    SmallRecord r{};
    std::strncpy(r.name, name, sizeof r.name);
    r.pack = pack;
    r.family = family;
    r.bytes = bytes;
    r.signatureAt = 2;
    std::memcpy(r.signature, "SMAL", 4);
    return r;
}

// Adds bytes from both ends inclusive, as the checksum under test does; a range with from above to
// gives 0.
uint32_t Sum(const Bytes& b, size_t from, size_t to) {
    uint32_t s = 0;
    for (size_t i = from; i <= to; ++i) s += b[i];
    return s;
}

class DeviceViewTest : public tvtest::OwnedBufferTest {
protected:
    // The buffer has to exist before the catalog can be attached to it.
    void SetUp() override {
        Make(256);
        buf.SetLibrary(&catalog);
    }
    // Binary mode keeps the line feeds of the hex text as they are. A failed open is reported with
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = env.Path(name);
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    BOOL Open(int32_t device, const std::string& path, tvbuf::OpenKind kind) {
        tvbuf::FileOpenRequest request;
        request.device = device;
        request.reporting = tvbuf::LoadReporting::Silent;
        request.path = path;
        request.kind = kind;
        return tvbuf::RunFileOpen(buf, options, request, &run).ok;
    }

    // The position in this list is the device number passed to Open: 0 for the binary tests, 1 for
    // the hex test.
    SmallCatalog catalog{{Small("BINDEV", 0, 2, 256), Small("HEXDEV", 0, 1, 256)}};
    ConfigOptions options;
};

TEST_F(DeviceViewTest, SumsReadTheRangeThroughTheView) {
    Bytes data(256);
    // 7 shares no factor with 256, so each byte value occurs once and the full sum is 32640. Bytes
    // 16 to 31 run from 115 to 220 and sum to 2680, so a shifted range would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_TRUE(buf.WriteData(0, data.data(), data.size()));
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 255, 0, &run), Sum(data, 0, 255));
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 16, 31, 0, &run), Sum(data, 16, 31));
    EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 255, 5, &run), 0u);  // no such record
}

TEST_F(DeviceViewTest, BinaryOpenChecksTheSignatureOfTheView) {
    std::string image(200, '\x5A');
    // Offset 2 is the signatureAt that Small sets. The image is 200 bytes, shorter than the
    // 256-byte device, and still has to open.
    std::memcpy(image.data() + 2, "SMAL", 4);
    ASSERT_EQ(Open(0, Write("good.bin", image), tvbuf::OpenKind::Binary), TRUE);
    Bytes got(200);
    ASSERT_TRUE(buf.ReadData(0, got.data(), got.size()));
    EXPECT_EQ(std::string(got.begin(), got.end()), image);

    std::string other(200, '\x5A');
    std::memcpy(other.data() + 2, "BIGX", 4);
    // Drops messages left by the first open, so a mismatch text found below can only come from the
    // second.
    host.clear();
    EXPECT_EQ(Open(0, Write("other.bin", other), tvbuf::OpenKind::Binary), FALSE);
    bool told = false;
    for (const auto& m : host.messages()) told |= m.text == tvbuf::kMagicCodeMismatch;
    EXPECT_TRUE(told);
}

TEST_F(DeviceViewTest, HexOpenLandsTheRecordsInTheBuffer) {
    // The first record holds 4 bytes for address 0x0010. Its bytes sum to 0x1E, so the checksum is
    // 0xE2, which brings the total to 0x100. The second record ends the file.
    ASSERT_EQ(Open(1, Write("a.hex", ":0400100001020304E2\n:00000001FF\n"), tvbuf::OpenKind::HexText), TRUE);
    Bytes got(256);
    ASSERT_TRUE(buf.ReadData(0, got.data(), got.size()));
    EXPECT_EQ(Bytes(got.begin() + 0x10, got.begin() + 0x14), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(got[0], 0xFF);  // cleared first
    EXPECT_EQ(buf.BufferSize(), 256u);
}

}  // namespace
