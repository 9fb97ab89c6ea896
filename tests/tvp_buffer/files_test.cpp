// Data files through the Tarvel-P buffer: loaders without a hex-text test,
// the text formats both ways, the JEDEC and POF writers with its names, and
// the vendor header put in front of the data.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/formats/fuse_files.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/base/messages.h"
#include "models/tarvel_w/tvw_buffer_model.h"
#include "tests/support/test_env.h"
#include "tests/tvp_buffer/tvp_fixture.h"

namespace fs = std::filesystem;
using namespace tvptest;
using tvtest::Bytes;

namespace {

// Two records: 11 22 33 44 at 0x10 (Intel) and AA BB CC DD at 0x20 (S1).
const Bytes kIntelRecord = ":040010001122334442";
const Bytes kS1Record = "S1070020AABBCCDDCA";

class TvpFileTest : public TvpBufferTest {
protected:
    Bytes Contents() {
        Bytes out(buf.BufferSize(), '\0');
        EXPECT_TRUE(buf.ReadData(0, out.data(), out.size()));
        return out;
    }
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }
    // 0x100 bytes of 0xEE with the two records stored.
    static Bytes WithRecords() {
        Bytes b(0x100, '\xEE');
        b.replace(0x10, 4, "\x11\x22\x33\x44");
        b.replace(0x20, 4, "\xAA\xBB\xCC\xDD");
        return b;
    }
};

// The hex loader takes any file and decodes the lines that are records; the
// binary loader copies any file as it is. The Tarvel-W row refuses both.
// A line that starts as a record but holds a non-digit in its fields makes
// no bytes up: the load ends with 0.
TEST_F(TvpFileTest, LoadersTakeAnyFile) {
    const Bytes binary = Bytes("\x00\x7F\x80junk\n", 8) + kIntelRecord + "\n\xFF\xFE\xFD" + "bin\x01\n" + kS1Record +
                         "\r\n\x10\x20 tail";
    const Bytes textFirst = "Made by hand\nsecond line\n" + kIntelRecord + "\n" + kS1Record + "\n";
    const Bytes hexText = ":0400000001020304F2\n:00000001FF\n";
    struct Case {
        const char* name;
        bool tarvelP;
        bool hex;  // LoadHexFile, else LoadBinaryFile
        Bytes file;
        bool loads;
        Bytes after;
    };
    const Bytes empty(0x100, '\xEE');
    const Case cases[] = {
        {"binary file as hex text", true, true, binary, true, WithRecords()},
        {"text lines before the records", true, true, textFirst, true, WithRecords()},
        {"hex text as bytes", true, false, hexText, true, hexText + empty.substr(hexText.size())},
        // A line taken for a record whose fields are not all digits stores nothing and ends the load.
        {"a record line with a non-digit", true, true, "S1Z9junk\n" + kIntelRecord + "\n", false, empty},
        {"Tarvel-W: binary file as hex text", false, true, binary, false, empty},
        {"Tarvel-W: text lines before the records", false, true, textFirst, false, empty},
        {"Tarvel-W: hex text as bytes", false, false, hexText, false, empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Load(empty));
        if (!c.tarvelP) buf.SetModel(TarvelWBufferModel());
        const std::string path = Write("data.file", c.file);
        const int32_t result = c.hex ? tvbuf::LoadHexFile(buf, path, 0, 0, TRUE, &run)
                                     : tvbuf::LoadBinaryFile(buf, path, 0, 0, &run);
        EXPECT_EQ(result, c.loads ? 1 : 0);
        EXPECT_TRUE(Contents() == c.after);
        buf.SetModel(TarvelPBufferModel());
    }
}

// Each text format saved from the buffer loads back to the same bytes.
TEST_F(TvpFileTest, TextFormatsRoundTrip) {
    const Bytes data = tvtest::Pattern(0x2000, 3);
    const uint64_t first = 0x12, last = 0x1FE1;
    enum Format { Intel, Motorola, Tektronix, Ascii, BlueCore };
    for (Format f : {Intel, Motorola, Tektronix, Ascii, BlueCore}) {
        SCOPED_TRACE(f);
        ASSERT_NO_FATAL_FAILURE(Load(data));
        const std::string path = env.Path("saved.txt");
        int32_t saved = 0;
        switch (f) {
            case Intel: saved = tvbuf::SaveHexFile(buf, path, first, last, tvbuf::kHexIntel, &run); break;
            case Motorola: saved = tvbuf::SaveHexFile(buf, path, first, last, tvbuf::kHexMotorola, &run); break;
            case Tektronix: saved = tvbuf::SaveHexFile(buf, path, first, last, tvbuf::kHexTektronix, &run); break;
            case Ascii: saved = tvbuf::SaveAsciiHexFile(buf, path, first, last, &run); break;
            case BlueCore: saved = tvbuf::SaveBlueCoreFile(buf, path, first, last, &run); break;
        }
        ASSERT_EQ(saved, 1);
        // BlueCore lines end with a carriage return alone.
        if (f == BlueCore) {
            EXPECT_EQ(tvtest::ReadFile(path).find('\n'), std::string::npos);
        }

        ASSERT_NO_FATAL_FAILURE(Load(Bytes(data.size(), '\0')));
        ASSERT_EQ(tvbuf::LoadHexFile(buf, path, 0, 0, TRUE, &run), 1);
        const Bytes back = Contents();
        EXPECT_TRUE(back.substr(first, last - first + 1) == data.substr(first, last - first + 1));
        EXPECT_TRUE(host.Texts(MK_WARNING).empty());
    }
}

// The JEDEC file names Tarvel-P, the record's manufacturer, device and fuse
// count, carries the checksum of the whole map and loads back; the POF file
// carries the device name and loads back.
TEST_F(TvpFileTest, FuseFilesWithTheRecordsNames) {
    const int32_t device = catalog.Add(tvtest::Device("TVP-FUSE", 100, true));
    Bytes map = tvtest::Pattern(100, 9);
    ASSERT_NO_FATAL_FAILURE(Load(map));
    const uint32_t checksum = tvbuf::CalcChecksum(buf, 0, 99, device, &run) & 0xFFFF;
    const auto fuses = [&] {
        Bytes b = Contents().substr(0, 13);
        b[12] = static_cast<char>(b[12] & 0x0F);  // fuses 96 to 99
        return b;
    };
    const Bytes before = fuses();

    const std::string jedec = env.Path("map.jed");
    ASSERT_EQ(tvbuf::SaveJedecFile(buf, jedec, device, &run), 1);
    const std::string text = tvtest::ReadFile(jedec);
    for (const char* field : {"JEDEC file generated by Tarvel-P*", "DM ALTERA*", "DD TVP-FUSE*", "QF100*"})
        EXPECT_NE(text.find(field), std::string::npos) << field;
    ASSERT_NO_FATAL_FAILURE(Load(Bytes(100, '\0')));
    uint32_t fileChecksum = 0, set = 0;
    ASSERT_EQ(tvbuf::LoadJedecFile(buf, jedec, &fileChecksum, &set, &run), 1);
    EXPECT_EQ(fileChecksum, checksum);
    EXPECT_TRUE(fuses() == before);

    ASSERT_NO_FATAL_FAILURE(Load(map));
    const std::string pof = env.Path("map.pof");
    ASSERT_EQ(tvbuf::SavePofFile(buf, pof, device, &run), 1);
    const Bytes file = tvtest::ReadFile(pof);
    ASSERT_GE(file.size(), 12u + 6 + 9);
    EXPECT_EQ(file.substr(0, 4), Bytes("POF\0", 4));
    EXPECT_EQ(file.substr(12, 6), Bytes("\x02\x00\x09\x00\x00\x00", 6));  // packet 2, 9 bytes
    EXPECT_EQ(file.substr(18, 9), Bytes("TVP-FUSE\0", 9));
    ASSERT_NO_FATAL_FAILURE(Load(Bytes(100, '\0')));
    ASSERT_EQ(tvbuf::LoadPofFile(buf, pof, &run), 1);
    EXPECT_TRUE(fuses() == before);
}

// A vendor header goes in front of the data, whose last 1024 bytes fall off
// (the buffer keeps its size); a header there is rewritten in place; a
// refused move leaves the buffer as it was.
TEST_F(TvpFileTest, VendorHeaderInFront) {
    const Bytes data = tvtest::Pattern(2 * tvbuf::kWindowSize + 300, 5);
    tvbuf::VendorHeaderFields fields{};
    tvbuf::SetFieldText(fields, tvbuf::VendorField::Model, "TVP-TEST");
    ASSERT_EQ(VendorHeader(), [&] {
        const auto h = tvbuf::EncodeVendorHeader(fields);
        return Bytes(h.begin(), h.end());
    }());

    ASSERT_NO_FATAL_FAILURE(Load(data));
    const Bytes kept = VendorHeader() + data.substr(0, data.size() - tvbuf::kVendorHeaderSize);
    ASSERT_TRUE(buf.WriteVendorHeader(fields, &run));
    EXPECT_TRUE(Contents() == kept);
    EXPECT_FALSE(fs::exists(buf.VendorTransientPath()));
    ASSERT_TRUE(buf.WriteVendorHeader(fields, &run));
    EXPECT_TRUE(Contents() == kept);

    ASSERT_NO_FATAL_FAILURE(Load(data));
    const std::string transient = buf.VendorTransientPath();
    tvtest::WriteFile(transient + "/keep", "x");  // a folder takes the name
    EXPECT_FALSE(buf.WriteVendorHeader(fields, &run));
    EXPECT_EQ(host.Texts(MK_ERROR).size(), 1u);
    ASSERT_TRUE(buf.HasMapping());
    EXPECT_TRUE(Contents() == data);
    fs::remove_all(transient);
}

// A view at the buffer size maps nothing.
TEST_F(TvpFileTest, NoViewAtTheBufferSize) {
    for (uint64_t size : {uint64_t{300}, uint64_t{tvbuf::kWindowSize}}) {
        SCOPED_TRACE(size);
        ASSERT_NO_FATAL_FAILURE(Load(Bytes(size, '\x01')));
        EXPECT_EQ(buf.MapBlockAt(size, ViewAccess::Read), 0u);
        EXPECT_EQ(buf.ViewBase(), nullptr);
        EXPECT_EQ(buf.MapBlockAt(size - 1, ViewAccess::Read), 1u);
        buf.UnmapBlock(FALSE);
    }
}

}  // namespace
