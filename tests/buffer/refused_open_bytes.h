// A refused file open puts back every byte it wrote, also where it wrote its
// records out of order, and where the buffer held ranges never written (a
// buffer cleared with 0x00); the sums the buffer then reports are those of
// its bytes, taken here from their definitions. Run on each model's buffer
// row with the clearing on and off; each suite instantiates it with its
// models.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "control/buffer/storage/buffer_tools.h"
#include "tests/buffer/refused_open_table.h"

namespace tvtest {

struct RefusedOpenModel {
    const char* name;
    const tvbuf::BufferModel& (*model)();
    ReaderFamilies families;
};

inline void PrintTo(const RefusedOpenModel& m, std::ostream* os) { *os << m.name; }

// The test name of a model's row: the model's name.
inline std::string RefusedOpenModelName(const ::testing::TestParamInfo<RefusedOpenModel>& info) {
    return info.param.name;
}

class RefusedOpenBytesTest : public RefusedOpenTableTest,
                             public ::testing::WithParamInterface<RefusedOpenModel> {
protected:
    static constexpr uint64_t kPage = 4096;

    // What the buffer holds before the open.
    enum class Before {
        Data,          // bytes written over all of it
        Holes,         // DefaultData 0 and the buffer cleared: nothing written
        HolesAndData,  // cleared with 0x00, then bytes written over its second page
    };

    struct BytesCase {
        const char* name;
        Before before;
        tvbuf::OpenKind kind;
        std::function<std::string()> file;
        uint64_t copyFailsAfter = 0;  // the binary copy fails after this many bytes
    };

    static uint16_t SumOf(const std::string& bytes) {
        uint32_t sum = 0;
        for (unsigned char c : bytes) sum += c;
        return static_cast<uint16_t>(sum);
    }
    static uint16_t CrcOf(const std::string& bytes) {
        return static_cast<uint16_t>(
            crc32_z(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()) & 0xFFFF);
    }

    std::vector<BytesCase> BytesCases() const {
        const std::string a = Data(16, 0x11), b = Data(16, 0x77), c = Data(16, 0xC3);
        // Three whole records out of address order, then one cut short: each
        // goes to the buffer once the next is read, the last when the file is
        // refused.
        const auto outOfOrder = [=] {
            return Intel(0x0000, a) + Intel(0x0020, b) + Intel(0x0010, c) + ":10003000AABB\n";
        };
        // Records across the edge of the unwritten page and the written one,
        // out of order.
        const auto acrossTheEdge = [=] {
            return Intel(0x0FF8, a) + Intel(0x1010, b) + Intel(0x0FE8, c) + Intel(0x1FF8, a) + ":10300000AABB\n";
        };
        return {
            {"records out of order over data", Before::Data, tvbuf::OpenKind::HexText, outOfOrder},
            {"records out of order over a cleared buffer", Before::Holes, tvbuf::OpenKind::HexText, outOfOrder},
            {"records across cleared and written pages", Before::HolesAndData, tvbuf::OpenKind::HexText,
             acrossTheEdge},
            {"binary read that fails across cleared and written pages", Before::HolesAndData,
             tvbuf::OpenKind::Binary, [] { return Pattern(kSize - 512); }, kPage + 1024},
        };
    }

    // The bytes before the open, put into the buffer as `before` says.
    std::string Prepare(Before before, ConfigOptions& options) {
        std::string bytes(kSize, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 0x35 + (i >> 9));
        EXPECT_TRUE(buf.CreateMapping(kSize));
        switch (before) {
            case Before::Data:
                EXPECT_TRUE(buf.WriteData(0, bytes.data(), bytes.size()));
                break;
            case Before::Holes:
            case Before::HolesAndData:
                options.DefaultData = 0;
                EXPECT_TRUE(tvbuf::FillBuffer(buf, 0x00, &run));
                std::fill(bytes.begin(), bytes.begin() + kPage, '\0');
                if (before == Before::Holes)
                    std::fill(bytes.begin() + kPage, bytes.end(), '\0');
                else
                    EXPECT_TRUE(buf.WriteData(kPage, bytes.data() + kPage, kPage));
                break;
        }
        // Sums taken of a cleared buffer would read its pages in: it is
        // opened into as the operator's Clear Buffer leaves it.
        if (before == Before::Data) {
            EXPECT_TRUE(tvbuf::NotifyAndCalcSums(buf, 0, kSize - 1, 0, &run));
        }
        return bytes;
    }
};

// Every byte the refused open leaves, and the sums the buffer reports, against
// the bytes the test put there (clearing off) or the clearing byte (on).
TEST_P(RefusedOpenBytesTest, RefusedOpenLeavesEveryByteAndItsSums) {
    buf.SetModel(GetParam().model());
    Make(kSize);
    buf.SetLibrary(&catalog);
    int n = 0;
    for (const BytesCase& c : BytesCases()) {
        for (const bool clear : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (clear ? ", clearing on" : ", clearing off"));
            const std::string path = env.Path("bytes" + std::to_string(n++) + ".dat");
            WriteFile(path, c.file());
            catalog.Set("DEVICE", 0, GetParam().families.binaryOrHex, kSize);

            ConfigOptions options;
            const std::string before = Prepare(c.before, options);
            const bool summed = c.before == Before::Data;
            if (summed) {
                ASSERT_EQ(buf.BufferChecksum(), SumOf(before));
                ASSERT_EQ(buf.BufferCRC(), CrcOf(before));
            }
            options.ClearFileLoad = clear ? TRUE : FALSE;
            options.ChecksumFileLoad = options.CRCSumFileLoad = TRUE;
            options.OverSizeFileLoad = FALSE;
            options.BufferEnd = kSize - 1;
            const uint8_t clearByte = static_cast<uint8_t>(options.DefaultData & 0xFF);
            const BOOL ok = OpenAnsweringNo(options, path, c.kind, c.copyFailsAfter);
            EXPECT_EQ(ok, FALSE);

            const std::string expected = clear ? std::string(kSize, static_cast<char>(clearByte)) : before;
            const std::string now = Contents();
            ASSERT_EQ(now.size(), expected.size());
            size_t wrong = 0, first = now.size();
            for (size_t i = 0; i < now.size(); ++i)
                if (now[i] != expected[i]) {
                    ++wrong;
                    first = std::min(first, i);
                }
            EXPECT_EQ(wrong, 0u) << "bytes that are not those expected, the first at " << first;
            EXPECT_EQ(options.BufferEnd, kSize - 1);
            EXPECT_EQ(catalog.View(0)->ChecksumEnd, static_cast<int64_t>(kSize) - 1);
            // Sums reported are those of the bytes left: the ones taken before,
            // put back, or those taken after clearing.
            if (summed || clear) {
                EXPECT_TRUE(buf.ChecksumCurrent());
                EXPECT_TRUE(buf.CRCCurrent());
            }
            if (buf.ChecksumCurrent()) {
                EXPECT_EQ(buf.BufferChecksum(), SumOf(expected));
            }
            if (buf.CRCCurrent()) {
                EXPECT_EQ(buf.BufferCRC(), CrcOf(expected));
            }
        }
    }
}

}  // namespace tvtest
