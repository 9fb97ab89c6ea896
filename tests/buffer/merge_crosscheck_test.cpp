// The PIT, MD5 and TAR merges on package sets made by the real tools, checked
// byte for byte against the image tests/tools/assemble_merge.py builds from
// the same files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/merges/pit_merges.h"
#include "control/buffer/ufs/ufs_merge.h"
#include "control/buffer/merges/binary_merge.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/buffer/merge_fixtures.h"
#include "tests/support/test_env.h"

using namespace tvbuf;

namespace {

// Used as the record name for types 273, 279 and 290; type 400 takes its name from the UFS device
// instead.
constexpr const char* kEmmcDevice = "KLMBG2JETD-B041";
// Size of the buffer before a merge. It differs from the merged sizes, so a merge that leaves the
// buffer end or the checksum range alone fails the final checks.
constexpr uint64_t kBeforeSize = 4096;

// Keeps only the low 16 bits, so 0x12345678 gives "5678". The buffer's sums and the assembler's
// strings are compared in this form.
std::string Hex4(uint32_t v) {
    char t[8];
    std::snprintf(t, sizeof t, "%04X", v & 0xFFFF);
    return t;
}

// Where two images first differ, and how many bytes differ.
std::string Difference(const std::string& got, const std::string& want) {
    // A size mismatch is reported without looking at the bytes, which also keeps the loop below
    // inside both strings.
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + ", expected " + std::to_string(want.size());
    size_t first = std::string::npos, count = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) {
            if (first == std::string::npos) first = i;
            ++count;
        }
    // An empty result means the images are equal, and callers compare against "". For "abcd"
    // against "abxy" the result is "2 bytes differ, the first at 0x2".
    if (!count) return {};
    char at[32];
    std::snprintf(at, sizeof at, "0x%zX", first);
    return std::to_string(count) + " bytes differ, the first at " + at;
}

class MergeTest : public tvtest::OwnedBufferTest {
protected:
    void SetUp() override {
        const std::string missing = tvtest::MissingMergeTool();
        // GTEST_SKIP returns from SetUp, so no buffer is made and the test body does not run.
        if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
        ASSERT_NO_FATAL_FAILURE(Make(kBeforeSize));
    }
    // The hook is set through a free function and would otherwise outlive this fixture and answer
    // dialogs in later tests.
    void TearDown() override { platform::SetModalHook({}); }

    // Builds a library with one device and one maker, so the device has index 0 and its
    // MemoryManufacturer of 0 points at the only maker. Call it before Merge.
    void Select(int type, const tvtest::UfsDevice& ufs) {
        TVKDeviceRecord r{};
        const std::string name = type == 400 ? ufs.name : kEmmcDevice;
        // The record starts zeroed and the last byte is never written, so a name that is too long
        // is cut but stays terminated.
        std::strncpy(r.Name, name.c_str(), sizeof r.Name - 1);
        r.Algorithm = static_cast<uint16_t>(type);
        r.Width = 8;
        r.Size = int64_t{1} << 34;
        r.ChecksumStart = 0;
        // The end is inclusive, here 4095. The cross-check later expects the merge to have moved
        // it to the last byte of the new image.
        r.ChecksumEnd = kBeforeSize - 1;
        r.MemoryManufacturer = 0;
        r.ManagedCapacity = ufs.allocUnits;
        TVKLibraryTables tables;
        ManufacturerRecord maker{};
        std::strncpy(maker.Name, ufs.maker.c_str(), sizeof maker.Name - 1);
        tables.Manufacturers = {maker};
        tables.Devices = {r};
        library.SetTables(std::move(tables));
        buf.SetLibrary(&library);
        bufferEnd = kBeforeSize - 1;
    }

    // The dialog answers OK with the set's files and table.
    void Answer(const tvtest::MergeSet& set) {
        // The set is captured by value, so the hook does not depend on the caller's copy. Any
        // other dialog, or a missing form, is answered with IDCANCEL.
        platform::SetModalHook([set](const std::string& name) -> std::optional<int> {
            binary_merge::MergeFiles* form = binary_merge::ShownMergeFiles();
            if (name != binary_merge::kDialogName || !form) return IDCANCEL;
            form->Paths = {};
            form->Paths[binary_merge::kPitRow] = set.pit;
            form->Paths[binary_merge::kMd5Row] = set.md5;
            // Packages fill consecutive rows from kFirstBinaryRow, in the order of the set; rows
            // left over stay empty.
            for (size_t t = 0; t < set.tars.size(); ++t) form->Paths[binary_merge::kFirstBinaryRow + t] = set.tars[t];
            // Without an edited table the form gets a value-initialised one.
            form->Md5Table = set.edited.value_or(Md5TableBytes{});
            return IDOK;
        });
    }

    BOOL Merge(int type) {
        ImageCommandContext image{buf, 0, bufferEnd, &run, 0xFF};
        MergeContext ctx{image, "Select Equipment : Tarvel K \r\n", host.hwnd()};
        // Starts non-empty so that the check below proves the merge wrote an empty message. A type
        // with no case fails twice: the text stays and the result is FALSE.
        std::string reported = "not cleared";
        BOOL ok = FALSE;
        switch (type) {
            case 273: ok = MergePitMd5(ctx, reported); break;
            case 279: ok = MergePitMd5Sparse32(ctx, reported); break;
            case 290: ok = MergeUstar(ctx, reported); break;
            case 400: ok = MergePitUfs(ctx, reported); break;
        }
        EXPECT_EQ(reported, "");
        return ok;
    }

    std::string Contents() {
        std::string out(buf.BufferSize(), '\0');
        EXPECT_TRUE(buf.ReadData(0, out.data(), out.size()));
        return out;
    }

    CTVKLibrary library{TarvelKValues()};
    // Offset of the last byte, not the size; a successful merge is expected to advance it.
    uint64_t bufferEnd = kBeforeSize - 1;
};

struct Case {
    // Becomes the test name suffix, so it must be unique and hold only characters that gtest
    // accepts in names.
    const char* label;
    int type;
    bool md5AsTar;
    bool edited;
    int tars;
};

// gtest finds this by argument-dependent lookup and prints the label instead of the raw bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Each type runs once with three packages and once with fewer, where the MD5 form or the table
// edit may change too.
const Case kCases[] = {
    {"Type273", 273, true, false, 3},
    {"Type273RawMd5Edited", 273, false, true, 2},
    {"Type279", 279, true, false, 3},
    {"Type279EditedOnePackage", 279, true, true, 1},
    {"Type290", 290, true, false, 3},
    {"Type290RawMd5", 290, false, false, 2},
    {"Type400", 400, true, false, 3},
    {"Type400Edited", 400, true, true, 2},
};

class MergeCrossCheck : public MergeTest, public ::testing::WithParamInterface<Case> {};

// The expected image is assembled from the same files before the merge runs. The dialog hook then
// feeds those files to the merge, and contents, end offset, checksum range and sums are compared
// in turn.
TEST_P(MergeCrossCheck, BufferEqualsTheIndependentlyAssembledImage) {
    const Case& c = GetParam();
    tvtest::MergeSetSpec spec;
    spec.type = c.type;
    spec.md5AsTar = c.md5AsTar;
    spec.editedTable = c.edited;
    spec.tars = c.tars;
    std::string error;
    const tvtest::MergeSet set = tvtest::BuildMergeSet(env.Path("set"), spec, error);
    ASSERT_EQ(error, "");
    Select(c.type, spec.ufs);
    Answer(set);

    const std::string device = c.type == 400 ? spec.ufs.name : kEmmcDevice;
    const auto said = tvtest::AssembleExpected(set, c.type, device, env.Path("expected.img"), error);
    ASSERT_TRUE(said) << error;
    std::string expected = tvtest::ReadFile(env.Path("expected.img"));
    // Guards the fixed-offset reads below against a file that does not match what the assembler
    // reported.
    ASSERT_EQ(expected.size(), said->size);
    // The set's three sparse partitions were laid out as sparse ones, the
    // last with its three runs of data.
    if (c.type == 400) {
        uint16_t partitions = 0;
        std::memcpy(&partitions, expected.data() + 0x3E800 + 278, 2);
        EXPECT_GE(partitions, 9);
    } else {
        EXPECT_EQ(expected.substr(0, 8), "EXTPART1");
        EXPECT_EQ(expected.substr(16, 8), "EXTPART2");
        EXPECT_EQ(expected.substr(32, 8), "EXTPART3");
        // Entries are 16 bytes apart, so a zero fourth one shows that the table stops after three.
        EXPECT_EQ(expected.substr(48, 8), std::string(8, '\0'));
    }

    ASSERT_EQ(Merge(c.type), TRUE);

    const std::string got = Contents();
    EXPECT_EQ(Difference(got, expected), "");
    EXPECT_EQ(bufferEnd, got.size() - 1);
    EXPECT_EQ(library.Device(0)->ChecksumEnd, static_cast<int64_t>(got.size() - 1));
    // The sums cover the zero bytes the identity took afterwards.
    std::string summed = expected;
    // Clears bytes 480 to 509, where the device name sits, to recreate the state that was summed.
    // Type 400 is summed as it stands.
    if (c.type != 400) summed.replace(480, 30, std::string(30, '\0'));
    uint32_t sum = 0, crc = 0;
    SumBytes(reinterpret_cast<const uint8_t*>(summed.data()), summed.size(), sum);
    UpdateCRC32(reinterpret_cast<const uint8_t*>(summed.data()), summed.size(), crc);
    // The running value is inverted once after the last byte; without this the result would be the
    // complement of the buffer's CRC.
    crc = ~crc;
    EXPECT_EQ(Hex4(buf.BufferChecksum()), Hex4(sum));
    EXPECT_EQ(Hex4(buf.BufferCRC()), Hex4(crc));
    if (c.type != 400) {
        EXPECT_EQ(Hex4(sum), said->checksum);
        EXPECT_EQ(Hex4(crc), said->crc);
    } else {
        EXPECT_EQ(Hex4(buf.BufferChecksum()), said->checksum);
        EXPECT_EQ(Hex4(buf.BufferCRC()), said->crc);
    }
}

INSTANTIATE_TEST_SUITE_P(PackageSets, MergeCrossCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.label; });

// The assembler itself on the smallest sets whose layouts are known offset by
// offset.
class Assembler : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        const std::string missing = tvtest::MissingMergeTool();
        if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    }
    // Copies bytes because some offsets, such as 0x3E800 + 278, are not multiples of four. There
    // is no bounds check, so four bytes must exist at the offset.
    uint32_t U32(const std::string& b, size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
};

TEST_F(Assembler, PlacesOneRawEntryInTheEmmcLayout) {
    tvtest::MergeSet set;
    set.pit = env.Path("a.pit");
    // The PIT does not list raw.bin, yet the package is still placed: this layout does not depend
    // on an entry for it.
    tvtest::WriteFile(set.pit, tvtest::PitBytes({{1, 0, 1, 0, "PIT", "", ""}}));
    set.md5 = env.Path("md5.img");
    tvtest::WriteFile(set.md5, std::string(8192, '\x11'));
    tvtest::WriteFile(env.Path("f/raw.bin"), std::string(1000, '\x22'));
    set.tars = {env.Path("one.tar")};
    ASSERT_TRUE(tvtest::PackUstar(set.tars[0], env.Path("f"), {"raw.bin"}));
    std::string error;
    ASSERT_TRUE(tvtest::AssembleExpected(set, 273, kEmmcDevice, env.Path("out.img"), error)) << error;
    const std::string image = tvtest::ReadFile(env.Path("out.img"));
    ASSERT_EQ(image.size(), 4205056u);
    EXPECT_EQ(image.substr(0x2200, 8192), std::string(8192, '\x11'));
    // The MD5 image ends at 0x2200 + 0x2000 = 0x4200, and zeros run up to the package, which
    // starts 0x400000 after the MD5 image.
    EXPECT_EQ(image.substr(0x4200, 0x402200 - 0x4200), std::string(0x402200 - 0x4200, '\0'));
    // The package is copied with its tar header, whose first field is the file name. The header
    // takes 512 bytes, so the data follows at 0x402400.
    EXPECT_EQ(image.substr(0x402200, 7), "raw.bin");
    EXPECT_EQ(image.substr(0x402400, 1000), std::string(1000, '\x22'));
    EXPECT_EQ(image.substr(0x402400 + 1000), std::string(4205056 - 0x402400 - 1000, '\0'));
    // The name has 15 characters, so five zero bytes fill the 20 checked here.
    EXPECT_EQ(image.substr(480, 20), std::string(kEmmcDevice) + std::string(20 - std::strlen(kEmmcDevice), '\0'));
}

TEST_F(Assembler, PlacesTheUfsPartitionsOnTheirBoundaries) {
    tvtest::UfsDevice ufs;
    tvtest::MergeSet set;
    set.pit = env.Path("u.pit");
    tvtest::WriteFile(set.pit, tvtest::PitBytes({{1, 0, 2, 0, "PIT", "", ""},
                                                 {2, 0x4, 1, 0, "MD5", "md5.img", ""},
                                                 {3, 0x10, 2, 1, "RAW", "raw.bin", ""}},
                                                8192));
    tvtest::WriteFile(env.Path("m/md5.img"), std::string(4096, '\x11'));
    set.md5 = env.Path("md5.tar");
    ASSERT_TRUE(tvtest::PackUstar(set.md5, env.Path("m"), {"md5.img"}));
    tvtest::WriteFile(env.Path("f/UFS_Header.bin"), tvtest::UfsHeaderBin(ufs));
    tvtest::WriteFile(env.Path("f/raw.bin"), std::string(5000, '\x22'));
    set.tars = {env.Path("one.tar")};
    // UFS_Header.bin travels in the package but gets no partition, so the count below is three,
    // one per PIT entry.
    ASSERT_TRUE(tvtest::PackUstar(set.tars[0], env.Path("f"), {"UFS_Header.bin", "raw.bin"}));
    std::string error;
    ASSERT_TRUE(tvtest::AssembleExpected(set, 400, ufs.name, env.Path("out.img"), error)) << error;
    const std::string image = tvtest::ReadFile(env.Path("out.img"));
    const size_t table = 0x3E9A8;
    EXPECT_EQ(U32(image, 0x3E800 + 276) & 0xFF, ufs.blank);
    EXPECT_EQ(U32(image, 0x3E800 + 278) & 0xFFFF, 3u);
    // Each row is start sector, the PIT entry's fourth number, then its second and third numbers
    // times eight, as 4096-byte blocks become 512-byte sectors. For RAW, 0x10 gives 0x80 and 2
    // gives 16, and sector 0x290 is offset 0x52000.
    const std::vector<std::vector<uint32_t>> parts = {{628, 0, 0, 16}, {645, 0, 0x20, 8}, {0x290, 1, 0x80, 16}};
    for (size_t k = 0; k < parts.size(); ++k)
        for (size_t f = 0; f < 4; ++f) EXPECT_EQ(U32(image, table + 16 * k + 4 * f), parts[k][f]) << k << "," << f;
    EXPECT_EQ(image.substr(0x52000, 5000), std::string(5000, '\x22'));
    // RAW owns 16 sectors, 8192 bytes, so the 3192 after its 5000 bytes of data hold the blank
    // value, while the sector after the partition is zero.
    EXPECT_EQ(image.substr(0x52000 + 5000, 0x54000 - 0x52000 - 5000),
              std::string(0x54000 - 0x52000 - 5000, static_cast<char>(ufs.blank)));
    EXPECT_EQ(image.substr(0x54000, 512), std::string(512, '\0'));
}

}  // namespace
