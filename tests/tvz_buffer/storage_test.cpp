// The Tarvel-Z buffer's storage: when writes and loaded ranges are written
// back, what a new size forgets, no log lines, and file range comparison.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/image_headers.h"
#include "control/buffer/formats/vendor_header.h"
#include "tests/tvz_buffer/tvz_fixture.h"

namespace fs = std::filesystem;

namespace {

using tvtest::WriteFile;
using tvztest::Bytes;
using tvztest::Device;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr uint64_t W = CMemoryMapFile::kWindowSizeValue;

class TvzStorage : public tvztest::TvzBufferTest {
protected:
    TvzStorage() {
        CMemoryMapFile::SetMemoryReadingForTest([this] { return freeMemory; });
        CMemoryMapFile::SetWriteBackWatcherForTest([this](int fd, uint64_t offset, uint64_t length) {
            if (fd == buf.FileDescriptor()) written.push_back({offset, length});
        });
    }
    ~TvzStorage() override {
        CMemoryMapFile::SetMemoryReadingForTest({});
        CMemoryMapFile::SetWriteBackWatcherForTest({});
    }
    // Bytes of the buffer file written back so far.
    uint64_t WrittenBack() const {
        uint64_t n = 0;
        for (const auto& w : written) n += w.second;
        return n;
    }
    std::string LogFolder() const { return env.moduleDir() + "/Log"; }

    int64_t freeMemory = 4096 * kMiB;
    std::vector<std::pair<uint64_t, uint64_t>> written;  // offset, length
};

// A written run is written back by the flush setting or when free memory,
// counted in whole MiB, is below 100 MiB, on either row; views are read-only
// and are never written back, not even when unmapped with force.
TEST_F(TvzStorage, WritesAreWrittenBackByTheFlushRule) {
    const tvbuf::BufferModel plain{};
    enum Act { kWrite, kView, kForcedView };
    struct Case {
        const char* name;
        bool z;
        BOOL flush;
        int64_t memory;
        Act act;
        bool writtenBack;
    } cases[] = {
        {"flush set", true, TRUE, 4096 * kMiB, kWrite, true},
        {"flush clear, memory plenty", true, FALSE, 4096 * kMiB, kWrite, false},
        {"flush clear, 50 MiB free", true, FALSE, 50 * kMiB, kWrite, true},
        {"flush clear, a byte short of 100 MiB", true, FALSE, 100 * kMiB - 1, kWrite, true},
        {"flush clear, 100 MiB and a half", true, FALSE, 100 * kMiB + kMiB / 2, kWrite, false},
        {"flush clear, memory unknown", true, FALSE, -1, kWrite, false},
        {"flush clear on the plain row", false, FALSE, 4096 * kMiB, kWrite, false},
        {"flush set on the plain row", false, TRUE, 4096 * kMiB, kWrite, true},
        {"view, flush set", true, TRUE, 4096 * kMiB, kView, false},
        {"view, memory low", true, FALSE, 50 * kMiB, kView, false},
        {"view unmapped with force, plain row", false, TRUE, 50 * kMiB, kForcedView, false},
    };
    const std::vector<uint8_t> block(W, 0x6B);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buf.SetModel(c.z ? TarvelZBufferModel() : plain);
        Fresh(2 * W, 0);
        buf.SetFlushMMF(c.flush);
        freeMemory = c.memory;
        written.clear();
        if (c.act == kWrite) {
            ASSERT_EQ(buf.WriteData(W, block.data(), W), TRUE);
        } else {
            ASSERT_EQ(buf.MapBlock(1, ViewAccess::Read), W);
            EXPECT_EQ(buf.UnmapBlock(c.act == kForcedView ? TRUE : FALSE), TRUE);
        }
        EXPECT_EQ(written.size(), c.writtenBack ? 1u : 0u);
        if (c.writtenBack) {
            EXPECT_EQ(written[0], std::make_pair(W, W));
        }
        EXPECT_EQ(buf.CurrentWindow(), UINT32_MAX);
    }
    buf.SetModel(TarvelZBufferModel());
    EXPECT_EQ(buf.UnmapBlock(), FALSE) << "no view left to unmap";
}

// The binary loaders of the Tarvel-Z row write back every byte they load,
// whatever the flush setting and the free memory; other writes and the plain
// row keep to the flush rule.
TEST_F(TvzStorage, LoadersWriteBackEverything) {
    const uint64_t size = 3 * W + 100;
    const std::string path = env.Path("data.bin");
    const Bytes data = tvtest::RandomBytes(size, 7);
    WriteFile(path, std::string(data.begin(), data.end()));
    using Op = std::function<bool(CMemoryMapFile&)>;
    const Op loadBinary = [&](CMemoryMapFile& b) { return tvbuf::LoadBinaryFile(b, path, 0, 0, &run) == TRUE; };
    const Op loadRange = [&](CMemoryMapFile& b) {
        return tvbuf::LoadFileRange(b, path, 0, 0, size, FALSE, &run) == TRUE;
    };
    const Op writeData = [&](CMemoryMapFile& b) { return b.WriteData(0, data.data(), size) == TRUE; };
    const tvbuf::BufferModel plain{};
    struct Case {
        const char* name;
        bool z;
        const Op* op;
        uint64_t writtenBack;
    } cases[] = {
        {"LoadBinaryFile", true, &loadBinary, size},
        {"LoadFileRange", true, &loadRange, size},
        {"WriteData keeps the rule", true, &writeData, 0},
        {"LoadBinaryFile, plain row", false, &loadBinary, 0},
        {"LoadFileRange, plain row", false, &loadRange, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buf.SetModel(c.z ? TarvelZBufferModel() : plain);
        Fresh(size, 0);
        written.clear();
        ASSERT_TRUE((*c.op)(buf));
        EXPECT_EQ(WrittenBack(), c.writtenBack);
        EXPECT_EQ(Get(0, size), data);
    }
}

// A new size forgets the vendor and SMD header copies; the Tarvel-Z row,
// which knows no Mass header, leaves that copy alone, the plain row clears it.
TEST_F(TvzStorage, NewSizeForgetsTheHeaderCopies) {
    tvbuf::VendorHeaderFields fields{};
    tvbuf::SetFieldText(fields, tvbuf::VendorField::Model, "TVZ-1");
    const auto vendor = tvbuf::EncodeVendorHeader(fields);
    Bytes smd(tvbuf::kSmdHeaderSize, 0);
    std::memcpy(smd.data(), "SMDHEADA", 8);
    Bytes mass(tvbuf::kMassHeaderSize, 0);
    std::memcpy(mass.data(), "MassImageHeader", 15);
    const tvbuf::BufferModel plain{};
    for (const bool z : {true, false}) {
        SCOPED_TRACE(z ? "Tarvel-Z row" : "plain row");
        buf.SetModel(z ? TarvelZBufferModel() : plain);
        Fresh(4096, 0);
        Put(0, Bytes(vendor.begin(), vendor.end()));
        ASSERT_EQ(buf.ReadVendorHeader(), TRUE);
        Put(0, smd);
        ASSERT_EQ(buf.ReadSmdHeader(), TRUE);
        Put(0, mass);
        ASSERT_EQ(buf.ReadMassHeader(), TRUE);

        ASSERT_EQ(buf.CreateMapping(8192), TRUE);
        EXPECT_EQ(tvbuf::FieldText(buf.VendorFields(), tvbuf::VendorField::Model), "");
        EXPECT_EQ(buf.SmdHeaderCopy().Head[0], '\0');
        EXPECT_EQ(std::string(buf.MassHeaderCopy().Tag, 15), z ? "MassImageHeader" : std::string(15, '\0'));
    }
}

// The Tarvel-Z buffer writes no log lines where the plain one does: sums and
// a refused buffer file.
TEST_F(TvzStorage, NoLogLines) {
    using Op = std::function<void(CMemoryMapFile&)>;
    const DeviceView device = Device("D", 64, false);
    const Op checksum = [&](CMemoryMapFile& b) { tvbuf::CalcChecksum(b, 0, 63, device, &run); };
    const Op crc = [&](CMemoryMapFile& b) { tvbuf::CalcCRC(b, 0, 63, device, &run); };
    const Op refusedFile = [&](CMemoryMapFile& b) {
        b.ReleaseFile();
        const std::string path = CMemoryMapFile::BufferFileName(-1, false);
        WriteFile(env.Path("elsewhere.dat"), "x");
        ASSERT_EQ(symlink(env.Path("elsewhere.dat").c_str(), path.c_str()), 0);
        b.OpenBufferFile(-1);
        EXPECT_FALSE(b.HasFile());
        fs::remove(path);
        b.ReleaseFile();
    };
    const tvbuf::BufferModel plain{};
    struct Case {
        const char* name;
        const Op* op;
    } cases[] = {{"checksum", &checksum}, {"CRC", &crc}, {"refused buffer file", &refusedFile}};
    for (const auto& c : cases) {
        for (const bool z : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (z ? ", Tarvel-Z row" : ", plain row"));
            buf.SetModel(z ? TarvelZBufferModel() : plain);
            Fresh(64, 0x11);
            fs::remove_all(LogFolder());
            (*c.op)(buf);
            const bool logged = fs::exists(LogFolder()) && !fs::is_empty(LogFolder());
            EXPECT_EQ(logged, !z);
        }
    }
}

// A range of a named file equals the expected bytes, also across the pieces
// it is read in; a missing file, a range past its end or no bytes are never
// equal.
TEST_F(TvzStorage, FileRangeEquals) {
    Bytes file = tvtest::RandomBytes(10000, 3);
    std::memcpy(file.data(), "CAVHEAD0\0", 9);
    const std::string path = env.Path("image.bin");
    WriteFile(path, std::string(file.begin(), file.end()));
    auto part = [&](size_t at, size_t n) { return Bytes(file.begin() + at, file.begin() + at + n); };
    Bytes changedLate = part(100, 9000);
    changedLate[8500] ^= 1;
    struct Case {
        const char* name;
        std::string path;
        uint64_t offset;
        Bytes expected;
        BOOL equal;
    } cases[] = {
        {"the magic at 0", path, 0, part(0, 9), TRUE},
        {"a range inside", path, 5, part(5, 100), TRUE},
        {"across several pieces", path, 100, part(100, 9000), TRUE},
        {"a byte differs in a later piece", path, 100, changedLate, FALSE},
        {"up to the file end", path, 9990, part(9990, 10), TRUE},
        {"one byte past the end", path, 9991, part(9990, 10), FALSE},
        {"an offset far beyond", path, uint64_t{1} << 40, part(0, 9), FALSE},
        {"no bytes", path, 0, {}, FALSE},
        {"a missing file", env.Path("none.bin"), 0, part(0, 9), FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t none = 0;
        EXPECT_EQ(CMemoryMapFile::FileRangeEquals(c.path, c.offset, c.expected.size(),
                                                  c.expected.empty() ? &none : c.expected.data()),
                  c.equal);
    }
}

}  // namespace
