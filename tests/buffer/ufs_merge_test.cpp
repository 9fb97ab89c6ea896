/*
 * Runs the UFS merge on PIT, MD5 and TAR files built in memory and checks the buffer, the
 * messages, the log and the reports it leaves. Helpers at the top produce the input bytes and
 * predict the image; the fixture writes the inputs to a folder, makes the merge dialog answer with
 * their paths and calls MergePitUfs. Layout tests assemble the whole expected image and compare it
 * byte for byte. Refusal tests expect the earlier buffer unchanged, while failures after the
 * re-sizing must leave zero sums and no report. Some tests hook the host's messages to change a
 * file or stop the run in the middle of a merge.
 */
#include "control/buffer/ufs/ufs_merge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/packages/md5_table.h"
#include "control/buffer/packages/tar_package.h"
#include "control/buffer/ufs/ufs_header.h"
#include "control/buffer/merges/binary_merge.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "platform/desktop.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/buffer/sparse_writer.h"
#include "tests/dialogs/md5_pit_fixtures.h"

using namespace tvbuf;
using namespace tvtest::merges;

namespace {

using Part = std::array<int32_t, 4>;  // a UFS partition entry
// Table() reads the buffer's entries straight into Part values, so both must have the same size.
static_assert(sizeof(Part) == sizeof(UfsPartitionEntry));

constexpr const char* kDevice = "KLUDG4UHDB-B2D1";
// The low byte of the header's BlankData, 0x1252; the merge fills unused space with it.
constexpr uint8_t kBlank = 0x52;
// The fixed areas follow one another: the block at 0x3E800, its table 424 bytes in at 0x3E9A8, the
// PIT one 65,536-byte block later at 0x4E800, the MD5 header 8,192 bytes after that, and the MD5
// data behind the 512-byte header.
constexpr uint64_t kMd5Header = 0x50800;
constexpr uint64_t kMd5Data = 0x50A00;
constexpr uint64_t kHeaderAt = 0x3E800;
constexpr uint64_t kTableAt = 0x3E9A8;
constexpr uint64_t kPitAt = 0x4E800;

// Repeatable test data: equal seeds give equal bytes, so an expectation can build the data again
// instead of keeping it. The unsigned arithmetic wraps by definition, and the byte is taken from
// bits 16 to 23 of the state.
Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return b;
}

struct PitRow {
    std::string N, M;
    uint32_t S = 0, L = 0;
    int8_t I2 = 0;
    std::string O;
};

// Lays out a 28-byte head and 132 bytes per row, so three rows make 424 bytes. The count can be
// made to disagree with the rows; UINT32_MAX stands for the true number, which is why the test of
// that very count patches the bytes itself.
Bytes PitBytes(const std::vector<PitRow>& rows, uint32_t count = UINT32_MAX) {
    Bytes b(28 + 132 * rows.size(), '\0');
    tvtest::PutU32(b, 0, 0x12349876);
    tvtest::PutU32(b, 4, count == UINT32_MAX ? static_cast<uint32_t>(rows.size()) : count);
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t at = 28 + 132 * i;
        tvtest::PutU32(b, at + 4, 0xD0 + static_cast<uint32_t>(i));
        tvtest::PutU32(b, at + 8, static_cast<uint32_t>(i + 1));
        tvtest::PutU32(b, at + 20, rows[i].S);
        tvtest::PutU32(b, at + 24, rows[i].L);
        b[at + 28] = static_cast<char>(rows[i].I2);
        // Replaces as many bytes as it inserts, so the offsets behind it hold. The text fields
        // start 32 bytes apart, and a longer text would run into the next one.
        b.replace(at + 36, rows[i].N.size(), rows[i].N);
        b.replace(at + 68, rows[i].M.size(), rows[i].M);
        b.replace(at + 100, rows[i].O.size(), rows[i].O);
    }
    return b;
}

struct Entry {
    std::string name;
    Bytes data;
};

// Writes header, data and zero padding to a multiple of 512 for each entry, then two zero blocks
// as the end mark. With 5,000 bytes of data, 5,512 becomes 5,632. An empty list gives just the end
// mark, a package without entries.
Bytes Tar(const std::vector<Entry>& entries) {
    Bytes out;
    for (const Entry& e : entries) {
        uint8_t header[kTarBlock];
        // MakeUstarHeader also writes the checksum; code that alters a header later has to set it
        // again.
        EXPECT_TRUE(MakeUstarHeader(e.name, e.data.size(), header));
        out += Bytes(reinterpret_cast<const char*>(header), kTarBlock) + e.data;
        out.resize((out.size() + 511) / 512 * 512, '\0');
    }
    return out + Bytes(1024, '\0');
}

// The UFS header of the packages: blank byte 0x52, four allocation units for
// each of LU1 to LU3.
Bytes UfsHeaderBytes(size_t length = kUfsHeadBytes, uint16_t partitions = 77) {
    auto h = std::make_unique<UfsHeader>();
    ResetUfsHeader(*h);
    h->BlankData = 0x1200 | kBlank;
    // 77 matches no package set here, so a partition count left over from the packages' header is
    // noticed.
    h->Partitions = partitions;
    h->Provisioning = 1;
    for (int u = 1; u <= 3; ++u) h->Units[u].dNumAllocUnits = 4;
    h->Units[2].bLUEnable = 1;
    // Takes just the part in front of the partition table. The resize then cuts it for the
    // too-short case or appends 'h' for the longer ones.
    Bytes b(reinterpret_cast<const char*>(h.get()), kUfsHeadBytes);
    b.resize(length, 'h');
    return b;
}
const Entry kHeaderEntry{"UFS_Header.bin", UfsHeaderBytes()};

// A sparse image with three runs of data: 1 block, 2 blocks and a fill block,
// the runs at sectors 0, 24 and 64.
tvtest::SparseImageSpec ThreeRuns(uint32_t seed) {
    tvtest::SparseImageSpec spec;
    // In 4,096-byte blocks the chunks start at 0, 1, 3, 5 and 8. A block is 8 sectors, so the runs
    // of data start at sectors 0, 24 and 64.
    spec.chunks = {tvtest::RawChunk(1, 4096, seed), tvtest::DontCareChunk(2), tvtest::RawChunk(2, 4096, seed + 1),
                   tvtest::DontCareChunk(3), tvtest::FillChunk(1, 0xA1B2C3D4)};
    return spec;
}
// The bytes of the raw and fill chunks, back to back.
Bytes SparseData(const tvtest::SparseImageSpec& spec) {
    Bytes out;
    // Don't-care chunks add nothing. A fill chunk's 4-byte value is repeated over its blocks,
    // 1,024 times for one block of 4,096 bytes.
    for (const auto& c : spec.chunks) {
        if (c.type == 0xCAC1) out += c.data;
        if (c.type == 0xCAC2)
            for (uint32_t i = 0; i < c.blocks * spec.blockSize / 4; ++i) out += c.data;
    }
    return out;
}

// The extent map behind the data of ThreeRuns: three records, padded to
// 512 bytes.
Bytes ThreeRunsMap() {
    Bytes map(512, '\0');
    // The record count, then a start sector and a byte length for each run: 4,096 bytes at 0,
    // 8,192 at 24 and 4,096 at 64.
    const uint32_t words[] = {3, 0, 4096, 24, 8192, 64, 4096};
    std::memcpy(map.data(), words, sizeof words);
    return map;
}

// A piece the merge writes: a raw image with its padding to 4,096 bytes, or
// bytes as they are (a sparse image's data and extent map, the end block).
struct Piece {
    uint64_t at;
    Bytes bytes;
    bool asIs = false;
};
// Marked asIs, since the end block is not padded to 4,096 bytes.
Piece EndBlock(uint64_t at) { return {at, Bytes(512, '\0'), true}; }

// The buffer the sizing pass asks for, entry by entry in package order (the
// MD5 package first): 329,296 bytes, then for each entry its 512-byte header
// and, for "UFS_Header.bin" (kSizedHeader), 424 bytes as they are; for any
// other entry its data (a sparse image's data and extent map) with the total
// rounded up to 4,096; then the 512-byte end block.
constexpr int64_t kSizedHeader = -1;
// For entries of 4,096 bytes, the UFS header and 5,000 bytes: 329,296 + 512 + 4,096 rounds up to
// 0x52000, the header adds 936, the image brings the total to 0x54000 after rounding, and the end
// block makes it 0x54200. The header is not rounded itself, but its bytes count towards the next
// rounding.
uint64_t SizedBuffer(const std::vector<int64_t>& entries) {
    uint64_t total = 329296;
    for (int64_t bytes : entries)
        total = bytes == kSizedHeader ? total + 512 + 424 : (total + 512 + bytes + 4095) / 4096 * 4096;
    return total + 512;
}

class UfsMergeTest : public MergeBufferTest {
protected:
    void SetUp() override {
        // A fatal failure inside a helper only returns from that helper; the macro ends SetUp as
        // well.
        ASSERT_NO_FATAL_FAILURE(MakeBefore());
        TVKDeviceRecord r = MergeDevice(kDevice, 400, int64_t{1} << 28);
        // With 4 units in each of LU1 to LU3, a capacity of 64 leaves 52 for LU0. Manufacturer 0
        // is the index of "MAKER", the one record in the table.
        r.ManagedCapacity = 64;
        r.MemoryManufacturer = 0;
        ManufacturerRecord m{};
        std::strcpy(m.Name, "MAKER");
        std::filesystem::create_directories(env.Path("fw"));
        UseDevice(r, {m});
    }

    std::string Put(const std::string& name, const Bytes& bytes) { return Written("fw/" + name, bytes); }
    // The files of one merge: the PIT, the MD5 package of one entry and the
    // TAR packages, the dialog answering with them.
    void Files(const std::vector<PitRow>& pit, const Bytes& md5, const std::vector<std::vector<Entry>>& packages,
               const Md5TableBytes& table = {}) {
        // Slot 0 takes the PIT, slot 1 the MD5 package, and the TAR packages follow from slot 2,
        // the same numbers the log's "FILE n" lines use.
        binary_merge::PathList paths;
        paths[0] = Put("a.pit", PitBytes(pit));
        paths[1] = Put("md5.tar", Tar({{"md5.img", md5}}));
        for (size_t i = 0; i < packages.size(); ++i)
            paths[2 + i] = Put("p" + std::to_string(i) + ".tar", Tar(packages[i]));
        Answer(paths, table);
    }
    // Keeps the paths as well, because tests build expected log lines from them or start from them
    // to change one file.
    void Answer(const binary_merge::PathList& paths, const Md5TableBytes& table = {}) {
        this->paths = paths;
        AnswerMergeFiles(paths, table);
    }
    BOOL Merge() {
        // The context gets the address of run, so a message hook can stop a merge in progress by
        // setting it to 0.
        ImageCommandContext image{buf, 0, bufferEnd, &run, 0xFF};
        MergeContext ctx{image, "Select Equipment : Tarvel K \r\n", nullptr};
        // Starts non-empty to prove that the merge clears the text, whether it succeeds or fails.
        std::string reported = "x";
        const BOOL result = MergePitUfs(ctx, reported);
        EXPECT_EQ(reported, "");
        return result;
    }

    // Keeps message requests of kinds 1 and 0 only. Requests of other kinds, such as the 4 and 5
    // lines expected further down, also reach the host and are left out.
    Lines Warnings() {
        Lines out;
        for (const auto& line : Requests())
            if (line.rfind("UM_MESSAGE_REQUEST 1 ", 0) == 0 || line.rfind("UM_MESSAGE_REQUEST 0 ", 0) == 0)
                out.push_back(line);
        return out;
    }
    // The log's lines, the time stamp taken off.
    Lines LogLines() { return MergeBufferTest::LogLines(true); }
    // The first `count` entries of the table: DataOffset, LUN, Start, Size.
    std::vector<Part> Table(size_t count) {
        std::vector<Part> out(count);
        // A count of 0 skips the read, as an empty vector has no storage to read into.
        if (count) {
            EXPECT_TRUE(buf.ReadData(kTableAt, out.data(), count * sizeof(Part)));
        }
        return out;
    }
    // Gives full paths of the files whose name starts with the prefix. Directory order is
    // unspecified, so callers test for emptiness, check the count or delete.
    std::vector<std::string> FilesIn(const std::string& folder, const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& f : std::filesystem::directory_iterator(folder))
            if (f.path().filename().string().rfind(prefix, 0) == 0) out.push_back(f.path().string());
        return out;
    }
    // Adds the map report to the base check. It looks at the whole folder, so a test that merged
    // successfully before must delete its reports first.
    void ExpectUntouched() {
        MergeBufferTest::ExpectUntouched();
        EXPECT_TRUE(FilesIn(env.Path("fw"), "MemoryMap_").empty());
    }

    // Sums of an earlier image, which a failed merge must not leave behind.
    void MarkSums() {
        buf.SetBufferChecksum(0x1234);
        buf.SetBufferCRC(0x5678);
    }
    // MarkSums put in non-zero values, so zeros here mean the merge cleared them.
    void ExpectNoSums() {
        EXPECT_EQ(buf.BufferChecksum(), 0);
        EXPECT_EQ(buf.BufferCRC(), 0);
    }

    binary_merge::PathList paths;
};


// The PIT of the smallest package set: the PIT itself, the MD5 partition and
// a boot image of 5,000 bytes in LU1 at block 0x10.
std::vector<PitRow> BasePit() {
    // Tests alter rows by index: 0 is the PIT, 1 the MD5 partition, 2 the boot image. Starts and
    // lengths count 4,096-byte blocks, which the partition table turns into sectors: block 0x10
    // becomes sector 0x80.
    return {{"PIT", "", 1, 2, 0, ""}, {"MD5", "md5.img", 8, 2, 0, ""}, {"BOOT", "boot.img", 0x10, 4, 1, ""}};
}

TEST_F(UfsMergeTest, PackageSetsGiveTheirLayout) {
    const Bytes boot = Pattern(5000, 1);
    const Bytes extra = Pattern(3000, 2);
    const tvtest::SparseImageSpec system = ThreeRuns(3);
    const Bytes systemData = SparseData(system);
    ASSERT_EQ(systemData.size(), 16384u);
    // Takes the rows by value, so each case extends its own copy of the base PIT.
    auto with = [](std::vector<PitRow> rows, const std::vector<PitRow>& more) {
        rows.insert(rows.end(), more.begin(), more.end());
        return rows;
    };
    const PitRow systemRow{"SYSTEM", "system.img", 0x100, 0x40, 2, ""};

    struct Case {
        const char* what;
        std::vector<PitRow> pit;
        uint64_t md5Length;
        // The outer list is one TAR package per element, the inner one its entries in file order.
        std::vector<std::vector<Entry>> packages;
        // The first number is the data's place in the image in sectors: the PIT at 0x4E800 / 512 =
        // 628, the MD5 data at 0x50A00 / 512 = 645.
        std::vector<Part> partitions;
        // Order matters: a later piece overwrites an earlier one. A sparse image advances the next
        // position by its data alone, so with 16,384 bytes at 0x52000 the next image starts at
        // 0x56000, on top of the extent map.
        std::vector<Piece> images;
        uint64_t size;
    };
    // An image starts at the next multiple of 4,096 behind the previous data. MD5 data of 1,000
    // bytes end at 0x50DE8, so boot goes to 0x51000, sector 0x288; with 4,096 bytes they end at
    // 0x51A00 and boot goes to 0x52000, sector 0x290. The boot image's 5,000 bytes fill two
    // blocks, hence 16 sectors.
    const std::vector<Case> cases = {
        {"PIT, MD5 and one raw image",
         BasePit(),
         4096,
         {{kHeaderEntry, {"boot.img", boot}}},
         {{628, 0, 8, 16}, {645, 0, 0x40, 8}, {0x290, 1, 0x80, 16}},
         {{0x52000, boot}, EndBlock(0x54000)},
         SizedBuffer({4096, kSizedHeader, 5000})},
        {"an MD5 entry of 1,000 bytes: the first image starts inside its 4,096-byte partition",
         BasePit(),
         1000,
         {{kHeaderEntry, {"boot.img", boot}}},
         {{628, 0, 8, 16}, {645, 0, 0x40, 8}, {0x288, 1, 0x80, 16}},
         {{0x51000, boot}, EndBlock(0x53000)},
         SizedBuffer({1000, kSizedHeader, 5000})},
        // The sizing pass counts 0x50650 + 512 up to the MD5 data, which
        // lies at 0x50A00: 1,792 bytes of it end behind the boundary the
        // pass rounds to, and the buffer takes the image the merge writes.
        {"an MD5 entry of 1,792 bytes: the buffer longer than the sizing pass says",
         BasePit(),
         1792,
         {{kHeaderEntry, {"boot.img", boot}}},
         {{628, 0, 8, 16}, {645, 0, 0x40, 8}, {0x290, 1, 0x80, 16}},
         {{0x52000, boot}, EndBlock(0x54000)},
         0x54200},
        {"an image no PIT entry names keeps its place",
         BasePit(),
         4096,
         {{kHeaderEntry, {"extra.img", extra}}, {{"boot.img", boot}}},
         {{628, 0, 8, 16}, {645, 0, 0x40, 8}, {0x298, 1, 0x80, 16}},
         {{0x52000, extra}, {0x53000, boot}, EndBlock(0x55000)},
         SizedBuffer({4096, kSizedHeader, 3000, 5000})},
        {"a sparse image of three runs, then a raw one",
         with(BasePit(), {systemRow}),
         4096,
         {{kHeaderEntry, {"system.img", tvtest::BuildSparse(system)}, {"boot.img", boot}}},
         {{628, 0, 8, 16},
          {645, 0, 0x40, 8},
          {0x290, 2, 0x800, 8},
          {0x298, 2, 0x800 + 24, 16},
          {0x2A8, 2, 0x800 + 64, 8},
          {0x2B0, 1, 0x80, 16}},
         {{0x52000, systemData + ThreeRunsMap(), true}, {0x56000, boot}, EndBlock(0x58000)},
         SizedBuffer({4096, kSizedHeader, 16384 + 512, 5000})},
        {"a sparse meta-data entry is expanded like any sparse image",
         with(BasePit(), {{"META", "meta-data/sys.img", 0x100, 0x40, 2, ""}}),
         4096,
         {{kHeaderEntry, {"meta-data/sys.img", tvtest::BuildSparse(system)}, {"boot.img", boot}}},
         {{628, 0, 8, 16},
          {645, 0, 0x40, 8},
          {0x290, 2, 0x800, 8},
          {0x298, 2, 0x800 + 24, 16},
          {0x2A8, 2, 0x800 + 64, 8},
          {0x2B0, 1, 0x80, 16}},
         {{0x52000, systemData + ThreeRunsMap(), true}, {0x56000, boot}, EndBlock(0x58000)},
         SizedBuffer({4096, kSizedHeader, 16384 + 512, 5000})},
        {"a sparse image two partitions take is placed once",
         with(BasePit(), {systemRow, {"SYSTEM_B", "system.img", 0x200, 0x40, 3, ""}}),
         4096,
         {{kHeaderEntry, {"system.img", tvtest::BuildSparse(system)}}, {{"boot.img", boot}}},
         {{628, 0, 8, 16},
          {645, 0, 0x40, 8},
          {0x290, 2, 0x800, 8},
          {0x298, 2, 0x818, 16},
          {0x2A8, 2, 0x840, 8},
          {0x290, 3, 0x1000, 8},
          {0x298, 3, 0x1018, 16},
          {0x2A8, 3, 0x1040, 8},
          {0x2B0, 1, 0x80, 16}},
         {{0x52000, systemData + ThreeRunsMap(), true}, {0x56000, boot}, EndBlock(0x58000)},
         SizedBuffer({4096, kSizedHeader, 16384 + 512, 5000})},
        {"a sparse image no PIT entry names gives its room to the next image",
         BasePit(),
         4096,
         {{kHeaderEntry, {"system.img", tvtest::BuildSparse(system)}, {"boot.img", boot}}},
         {{628, 0, 8, 16}, {645, 0, 0x40, 8}, {0x290, 1, 0x80, 16}},
         {{0x52000, systemData + ThreeRunsMap(), true}, {0x52000, boot}, EndBlock(0x54000)},
         SizedBuffer({4096, kSizedHeader, 16384 + 512, 5000})},
        {"a sparse image last that no PIT entry names: the end block lands in its data",
         BasePit(),
         4096,
         {{kHeaderEntry, {"boot.img", boot}, {"system.img", tvtest::BuildSparse(system)}}},
         {{628, 0, 8, 16}, {645, 0, 0x40, 8}, {0x290, 1, 0x80, 16}},
         {{0x52000, boot}, {0x54000, systemData + ThreeRunsMap(), true}, EndBlock(0x54000)},
         SizedBuffer({4096, kSizedHeader, 5000, 16384 + 512})},
        {"empty, meta-data and header entries take no room; a long header entry is walked by its size",
         with(BasePit(), {{"EMPTY", "empty.img", 0x40, 1, 1, ""}}),
         4096,
         {{{"empty.img", ""}, {"meta-data/fota.zip", Pattern(700, 4)}, {"UFS_Header.bin", UfsHeaderBytes(1500)},
           {"boot.img", boot}}},
         {{628, 0, 8, 16}, {645, 0, 0x40, 8}, {0x290, 1, 0x80, 16}},
         {{0x52000, boot}, EndBlock(0x54000)},
         SizedBuffer({4096, 0, 700, kSizedHeader, 5000})},
    };
    // Pins the number that makes the 1,792-byte case special: the sizing pass gives 0x53200, while
    // the image with its end block reaches 0x54200.
    EXPECT_EQ(SizedBuffer({1792, kSizedHeader, 5000}), 0x53200u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        // Bytes of an earlier image, where neither the fill nor a piece may
        // leave one.
        ASSERT_TRUE(buf.CreateMapping(c.size + 0x10000));
        // The old bytes cover 64 KB more than the image needs, so they lie under all of it before
        // the merge re-sizes the buffer.
        ASSERT_TRUE(buf.FillData(0, c.size + 0x10000, static_cast<uint8_t>(kBefore)));
        const Bytes md5 = Pattern(c.md5Length, 9);
        Files(c.pit, md5, c.packages);
        // Comes after the files are set up, so the messages checked below belong to the merge
        // alone.
        host.clear();
        ASSERT_EQ(Merge(), TRUE);
        EXPECT_EQ(Warnings(), Lines{});
        ASSERT_EQ(buf.BufferSize(), c.size);
        // An inclusive end: the index of the last byte, as is the library's ChecksumEnd.
        EXPECT_EQ(bufferEnd, c.size - 1);
        EXPECT_EQ(library.Device(0)->ChecksumEnd, static_cast<int64_t>(c.size - 1));

        // The header block: the packages' header refreshed from the device,
        // with its size and the partition count; the table behind it.
        auto block = std::make_unique<UfsHeader>();
        // The block read here also supplies the header bytes of the expected image, so the field
        // checks that follow are what ties its contents to the inputs.
        ASSERT_TRUE(buf.ReadData(kHeaderAt, block.get(), sizeof(UfsHeader)));
        EXPECT_EQ(block->Size, 0xFFF8);
        EXPECT_EQ(block->Partitions, c.partitions.size());
        EXPECT_EQ(block->BlankData, 0x1200 | kBlank);
        EXPECT_EQ(block->Provisioning, 1);
        EXPECT_EQ(std::string(block->ProductName), kDevice);
        EXPECT_EQ(block->Units[0].dNumAllocUnits, 64u - 12u);
        EXPECT_EQ(block->Units[2].bLUEnable, 1);
        EXPECT_EQ(Table(c.partitions.size()), c.partitions);

        // The whole image as assembled here: the buffer filled with the
        // blank byte, then each piece written over it in turn.
        Bytes expected(c.size, static_cast<char>(kBlank));
        // Overwrites in place and keeps the length, provided the piece ends within the image.
        auto put = [&](uint64_t at, const Bytes& bytes) { expected.replace(at, bytes.size(), bytes); };
        put(kHeaderAt, Bytes(reinterpret_cast<const char*>(block.get()), kUfsHeadBytes));
        // Zero behind the last used entry: the table area is cleared, not left with the blank
        // byte.
        Bytes table(kUfsTableBytes, '\0');
        std::memcpy(table.data(), c.partitions.data(), c.partitions.size() * sizeof(Part));
        put(kTableAt, table);
        Bytes pit = PitBytes(c.pit);
        // The PIT area is 8,192 bytes, the 16 sectors of its table entry, and is padded with
        // zeros, unlike the images, whose padding is the blank byte.
        pit.resize(8192, '\0');
        put(kPitAt, pit);
        put(kMd5Header, Tar({{"md5.img", md5}}).substr(0, 512));
        // Not padded here: the bytes up to the next image keep the blank fill.
        put(kMd5Data, md5);
        for (const Piece& piece : c.images) {
            Bytes bytes = piece.bytes;
            if (!piece.asIs) bytes.resize((bytes.size() + 4095) / 4096 * 4096, static_cast<char>(kBlank));
            put(piece.at, bytes);
        }
        ExpectContents(expected);

        // Sums over the whole image, and the report beside the PIT.
        uint32_t sum = 0, crc = 0;
        const Bytes image = Contents(0, c.size);
        // Both sums start from 0 and run over every byte, blank space and end block included. The
        // buffer keeps the low 16 bits, for the CRC those of the inverted value.
        SumBytes(reinterpret_cast<const uint8_t*>(image.data()), image.size(), sum);
        UpdateCRC32(reinterpret_cast<const uint8_t*>(image.data()), image.size(), crc);
        EXPECT_EQ(buf.BufferChecksum(), sum & 0xFFFF);
        EXPECT_EQ(buf.BufferCRC(), ~crc & 0xFFFF);
        char sums[64];
        std::snprintf(sums, sizeof sums, "Checksum : %04Xh / CRC : %04Xh \r\r\n", sum & 0xFFFF, ~crc & 0xFFFF);
        EXPECT_NE(tvtest::ReadFile(env.Path("fw/Merge.txt")).find(sums), std::string::npos);
        EXPECT_EQ(TheCommonTarBlock().Name(0), kDevice);
        EXPECT_EQ(std::string(TheCommonTarBlock().tag), "COMMON_TAR2");
        for (const auto& file : FilesIn(env.Path("fw"), "MemoryMap_")) std::filesystem::remove(file);
    }
}

// The first package set in detail: messages, log lines and the map report.
TEST_F(UfsMergeTest, TheMergeTellsAndReportsEachPiece) {
    const Bytes boot = Pattern(5000, 1);
    Files(BasePit(), Pattern(4096, 9), {{kHeaderEntry, {"boot.img", boot}}});
    ASSERT_EQ(Merge(), TRUE);

    Lines shown;
    for (const auto& m : host.messages()) {
        const std::string line = tvtest::RecordingHost::Format(m);
        // Progress messages are kept only when they carry CC_FILE_OPEN, so progress of other steps
        // does not enter the exact comparison.
        if (m.msg == UM_MESSAGE_REQUEST ||
            ((m.msg == UM_PROGRESS_RANGE || m.msg == UM_PROGRESS_POS) && m.lParam == CC_FILE_OPEN))
            shown.push_back(line);
    }
    EXPECT_EQ(shown, (Lines{"UM_MESSAGE_REQUEST 5 26 -1", kFileLoad, "UM_PROGRESS_RANGE 1 10",
                            "UM_PROGRESS_POS 1 10", "UM_MESSAGE_REQUEST 5 16 -1", "UM_MESSAGE_REQUEST 5 17 -1"}));

    // The addresses follow from the inputs. The header entry fills 512 + 424 bytes, padded to
    // 0x400, so the boot header is at 0x400 in the file and its data at 0x600. In the buffer boot
    // starts at 0x52000, and its padding at 0x52000 + 5,000 = 0x53388.
    const Lines expected = {
        "// PIT File Path : " + paths[0],
        "C = 3",
        "########  PIT Partition 2  ############",
        "S = 0x10",
        "I2 = 1",
        "M = boot.img",
        "########  Provision Descriptor ############",
        "bLength = 0x90",
        "########  Provision Parameter 7  ############",
        "dNumAllocUnits = 0",
        "######## BlankValue ############",
        "UFS_BlankValue = 0x1252",
        "// File[PIT Data] : 0x0",
        "// Buffer[PIT Data] : 0x4E800",
        " ######## Pit -  Input UFS Partition 0  ############",
        "0 st PartitionName = pit File",
        "0 st PartitionStartOffset = 0x8",
        "0 st PartitionSize = 0x10",
        "0 st PartitionBufferOffset = 0x274",
        "0 st LU = 0x0",
        "// Buffer[MD5 TAR Header] : 0x50800",
        "// File[NONE Data] : 0x200",
        "// Buffer[NONE Data] : 0x50A00",
        "// File[MD5 Data] : 0x200",
        "// Buffer[MD5 Data] : 0x50A00",
        " ######## MD5 -  Input UFS Partition 1  ############",
        "1 st PartitionName = md5.img",
        "1 st PartitionBufferOffset = 0x285",
        "FILE 2 : " + paths[2],
        "// File[TAR Header] : 0x0",
        "// Buffer[TAR Header] : 0x52000",
        "// File[TAR Header] : 0x400",
        "// Buffer[TAR Header] : 0x52000",
        "// File[NONE Data] : 0x600",
        "// Buffer[NONE Data] : 0x52000",
        "// Buffer[PAD] : 0x53388",
        " ######## TAR -  Input UFS Partition 2  ############",
        "2 st PartitionName = boot.img",
        "2 st PartitionStartOffset = 0x80",
        "2 st PartitionSize = 0x10",
        "2 st PartitionBufferOffset = 0x290",
        "2 st LU = 0x1",
        "// Buffer[EOF] : 0x54000",
        "######## Write USF Header ############",
        "UFS Header Info: 0x3e800",
        "UFS Partition Info : 0x3e9a8",
        "UFS Partition Total Size = 65528",
        "UFS Partition Count = 3",
        " ########  Input UFS Partition  ############",
        "UFS Head Info - Signature : UFSHEAD",
        "UFS Head Info - Version : 1.2",
        "UFS Head Info - HeaderSize : FFF8",
        "UFS Head Info - UFSProvision : 1",
        "UFS Head Info - UFS_VendorID : MAKER",
        "UFS Head Info - UFS_ProductID : " + std::string(kDevice),
        "UFS Head Info - ParitionNumber : 0003",
    };
    const Lines log = LogLines();
    // A search that only moves forward: other lines may lie between the expected ones, but the
    // order must hold. The position stays on the line just found, and the search moves on because
    // neighbouring expected lines differ.
    size_t at = 0;
    for (const std::string& line : expected) {
        while (at < log.size() && log[at] != line) ++at;
        ASSERT_LT(at, log.size()) << "missing or out of order: " << line;
    }

    const auto maps = FilesIn(env.Path("fw"), "MemoryMap_");
    ASSERT_EQ(maps.size(), 1u);
    const std::string name = std::filesystem::path(maps[0]).filename().string();
    // The time in the name changes from run to run, so its length is compared, not its text.
    EXPECT_EQ(name.size(), std::string("MemoryMap_20261214_17_30_05.txt").size()) << name;
    // Offsets and sizes are in sectors, the same values as in the partition table. Lines end in
    // two carriage returns and a line feed, and the comparison is exact.
    EXPECT_EQ(tvtest::ReadFile(maps[0]),
              "Partition Name \t\t Part No \t File Offset \t\t LUN \t Start Offset \t\t Size \t\t \r\r\n"
              "Pit File \t\t 0 \t\t 0x00000274 \t\t 0 \t 0x00000008 \t\t 0x00000010 \t \r\r\n"
              "md5.img \t\t 1 \t\t 0x00000285 \t\t 0 \t 0x00000040 \t\t 0x00000008 \t \r\r\n"
              "boot.img \t\t 2 \t\t 0x00000290 \t\t 1 \t 0x00000080 \t\t 0x00000010 \t \r\r\n");
}

// Without any "UFS_Header.bin" the header copy stays zero: a zero blank
// byte, Provisioning 0, and only what the device refresh and the merge put
// into the block.
TEST_F(UfsMergeTest, WithoutAUfsHeaderTheHeaderStaysZero) {
    const Bytes boot = Pattern(5000, 1);
    Files(BasePit(), Pattern(4096, 9), {{{"boot.img", boot}}});
    ASSERT_EQ(Merge(), TRUE);
    EXPECT_EQ(Warnings(), Lines{});
    const uint64_t size = SizedBuffer({4096, 5000});
    ASSERT_EQ(buf.BufferSize(), size);

    auto expected = std::make_unique<UfsHeader>();
    // ResetUfsHeader is left out on purpose: signature, Version and bLength stay zero in this
    // image as well.
    std::memset(expected.get(), 0, sizeof(UfsHeader));
    std::strcpy(expected->ManufacturerName, "MAKER");
    std::strcpy(expected->ProductName, kDevice);
    expected->bBootLunEn = 1;
    // The whole capacity of 64, as no header gives the other units a share.
    expected->Units[0].dNumAllocUnits = 64;
    expected->Size = 0xFFF8;
    expected->Partitions = 3;
    EXPECT_TRUE(Contents(kHeaderAt, kUfsHeadBytes) == Bytes(reinterpret_cast<const char*>(expected.get()), kUfsHeadBytes));
    EXPECT_EQ(Table(3), (std::vector<Part>{{628, 0, 8, 16}, {645, 0, 0x40, 8}, {0x290, 1, 0x80, 16}}));
    // The fill byte comes from the header copy and is 0 here, so the space before the block and
    // the padding behind the boot image are zero too.
    EXPECT_EQ(Contents(0, kHeaderAt), Bytes(kHeaderAt, '\0'));
    EXPECT_TRUE(Contents(0x52000, 5000) == boot);
    EXPECT_EQ(Contents(0x52000 + 5000, size - 0x52000 - 5000), Bytes(size - 0x52000 - 5000, '\0'));
    const Lines log = LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "UFS_BlankValue = 0x00"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "UFS Head Info - UFSProvision : 0"), log.end());
}

// Each Binary row is logged with its path, a package without entries too.
TEST_F(UfsMergeTest, EveryBinaryRowIsLogged) {
    // The second package has no entries and the third holds an image the PIT does not name;
    // neither stops the merge.
    Files(BasePit(), Pattern(4096, 9), {{kHeaderEntry, {"boot.img", Pattern(5000, 1)}}, {}, {{"b.img", "b"}}});
    ASSERT_EQ(Merge(), TRUE);
    const Lines log = LogLines();
    for (int row = 2; row <= 4; ++row) {
        const std::string line = "FILE " + std::to_string(row) + " : " + paths[static_cast<size_t>(row)];
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }
}

// Names with control characters are escaped in the log and the map report.
TEST_F(UfsMergeTest, NamesAreEscapedInLogAndReport) {
    // A \x escape takes all hexadecimal digits that follow; the letter o is none, so it ends the
    // escape after 01.
    const std::string odd = "bo\x01ot\n.img";
    std::vector<PitRow> pit = BasePit();
    // The PIT row and the TAR entry need the same raw name, otherwise the image would get no
    // partition and no line to check.
    pit[2].M = odd;
    Files(pit, Pattern(4096, 9), {{kHeaderEntry, {odd, Pattern(100, 1)}}});
    ASSERT_EQ(Merge(), TRUE);
    const Lines log = LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "2 st PartitionName = bo\\x01ot\\x0A.img"), log.end());
    const auto maps = FilesIn(env.Path("fw"), "MemoryMap_");
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_NE(tvtest::ReadFile(maps[0]).find("bo\\x01ot\\x0A.img \t\t 2 \t\t 0x00000290"), std::string::npos);
}

// Refusals before the buffer changes: the warning, FALSE, the buffer and its
// ends as they were, no report.
TEST_F(UfsMergeTest, BadPackagesAreRefusedBeforeTheBufferChanges) {
    const Bytes boot = Pattern(5000, 1);
    // The smallest sparse image, one raw block; only the number of such images matters below.
    auto sparse = [](uint32_t seed) {
        tvtest::SparseImageSpec s;
        s.chunks = {tvtest::RawChunk(1, 4096, seed)};
        return tvtest::BuildSparse(s);
    };
    std::vector<Entry> manySparse = {kHeaderEntry};
    for (int i = 0; i < 17; ++i) manySparse.push_back({"s" + std::to_string(i) + ".img", sparse(i)});
    // Drops the last image, leaving the header entry and exactly 16 sparse images, the most a
    // merge accepts.
    std::vector<Entry> sixteenSparse(manySparse.begin(), manySparse.end() - 1);
    std::vector<PitRow> remainAll = BasePit();
    remainAll[1].O = "REMAIN_ALL";
    std::vector<PitRow> md5Small = BasePit();
    // One block, 4,096 bytes: an MD5 entry of 4,097 bytes is refused and one of 4,096 fits.
    md5Small[1].L = 1;

    struct Case {
        const char* what;
        std::vector<PitRow> pit;
        uint64_t md5Length;
        std::vector<std::vector<Entry>> packages;
        // The edited MD5 table the dialog hands over; an empty one means there is none.
        Md5TableBytes table;
        std::string warning;  // empty: the merge succeeds
    };
    const Md5TableBytes edited = tvtest::Md5TableWithEop(4);
    // Limits are tried from both sides where the merge has one. A header entry of 423 bytes or of
    // one byte more than the header file is refused, the full file length passes. Names count as
    // repeated only when their case matches too, and 8,191 bytes of MD5 data are one short of the
    // 8,192-byte edited table.
    const std::vector<Case> cases = {
        {"REMAIN_ALL", remainAll, 4096, {{kHeaderEntry, {"boot.img", boot}}}, {}, "*.Pit File REMAIN_ALL Fail."},
        {"MD5 bigger than its PIT partition", md5Small, 4097, {{kHeaderEntry, {"boot.img", boot}}}, {},
         "The MD5 size is bigger the PIT Partition size."},
        {"MD5 as big as its PIT partition", md5Small, 4096, {{kHeaderEntry, {"boot.img", boot}}}, {}, ""},
        {"repeated name", BasePit(), 4096, {{kHeaderEntry, {"boot.img", boot}}, {{"boot.img", boot}}}, {},
         "The name has the same partition."},
        {"names differing in case", BasePit(), 4096, {{kHeaderEntry, {"boot.img", boot}}, {{"BOOT.img", boot}}}, {},
         ""},
        {"no UFS header", BasePit(), 4096, {{{"boot.img", boot}}}, {}, ""},
        {"UFS header shorter than 424 bytes", BasePit(), 4096,
         {{{"UFS_Header.bin", UfsHeaderBytes(423)}, {"boot.img", boot}}}, {}, "UFS_Header.bin was not Find."},
        {"UFS header longer than the header file", BasePit(), 4096,
         {{{"UFS_Header.bin", UfsHeaderBytes(kUfsHeaderFileSize + 1)}, {"boot.img", boot}}}, {},
         "UFS_Header.bin was not Find."},
        {"UFS header as long as the header file", BasePit(), 4096,
         {{{"UFS_Header.bin", UfsHeaderBytes(kUfsHeaderFileSize)}, {"boot.img", boot}}}, {}, ""},
        {"no image in the TAR packages", BasePit(), 4096, {{kHeaderEntry, {"empty.img", ""}}}, {},
         "The TAR files hold no partition image."},
        {"no TAR package", BasePit(), 4096, {}, {}, "The TAR files hold no partition image."},
        {"17 sparse images", BasePit(), 4096, {manySparse}, {}, "The TAR files hold more than 16 sparse images."},
        {"16 sparse images", BasePit(), 4096, {sixteenSparse}, {}, ""},
        {"edited MD5 table, MD5 data shorter than it", BasePit(), 8191, {{kHeaderEntry, {"boot.img", boot}}},
         edited, "The MD5 file is shorter than its edited MD5 table."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        // A case that succeeds re-sizes the buffer and moves its ends, so buffer, bufferEnd and
        // the library's end are set again for each case.
        buf.CreateMapping(5000);
        buf.FillData(0, 5000, 0xC3);
        bufferEnd = 4999;
        library.SetChecksumEnd(0, 4999);
        Files(c.pit, Pattern(c.md5Length, 9), c.packages, c.table);
        host.clear();
        const BOOL result = Merge();
        if (c.warning.empty()) {
            EXPECT_EQ(result, TRUE);
            EXPECT_EQ(Warnings(), Lines{});
            // A later refusal checks that the folder holds no map report, so the one from this
            // success has to go.
            for (const auto& file : FilesIn(env.Path("fw"), "MemoryMap_")) std::filesystem::remove(file);
            continue;
        }
        EXPECT_EQ(result, FALSE);
        // The warning must be the single request: nothing has been announced when the merge
        // refuses.
        EXPECT_EQ(Requests(), Lines{Warning(c.warning)});
        ExpectUntouched();
    }

    // REMAIN_ALL at entry 1: the dump covers entries 0 and 1 only.
    ClearLog();
    Files(remainAll, Pattern(4096, 9), {{kHeaderEntry, {"boot.img", boot}}});
    EXPECT_EQ(Merge(), FALSE);
    const Lines log = LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "########  PIT Partition 1  ############"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "O = REMAIN_ALL"), log.end());
    // The dump stops with the row that causes the refusal, so row 2 must not appear.
    EXPECT_EQ(std::find(log.begin(), log.end(), "########  PIT Partition 2  ############"), log.end());
}

TEST_F(UfsMergeTest, BrokenFilesAreRefusedBeforeTheBufferChanges) {
    const Bytes boot = Pattern(5000, 1);
    Files(BasePit(), Pattern(4096, 9), {{kHeaderEntry, {"boot.img", boot}}});
    // A complete working set of paths. Each case changes one of them, which leaves that file as
    // the sole reason for the refusal.
    const binary_merge::PathList good = paths;

    struct Case {
        const char* what;
        std::function<void(binary_merge::PathList&)> change;
        // The full list of requests in order, log lines and warnings alike.
        Lines requests;
    };
    // A broken PIT gives two requests, first the log line with the reason, then the general
    // warning.
    const auto pitFault = [&](const char* name, const std::string& why) {
        return Lines{Request(MK_LOG, "File Merge : " + env.Path(std::string("fw/") + name) + ": the PIT file " + why),
                     Warning("*.Pit File Open Fail.")};
    };
    // The package of the UFS header and `boot` as the image "boot.img".
    const auto bootAs = [&](const char* name, const Bytes& image) {
        // Copies name and image into the returned function: they are parameters of the outer
        // lambda and are gone when a case runs it.
        return [&, name, image](binary_merge::PathList& p) {
            p[2] = Put(name, Tar({kHeaderEntry, {"boot.img", image}}));
        };
    };
    const auto refused = [&](const char* name, const std::string& entry, const std::string& why) {
        return Lines{Request(MK_LOG, "File Merge : " + env.Path(std::string("fw/") + name) + ": the entry \"" + entry +
                                         "\" is refused: " + why)};
    };
    // A header counting 2^32 - 1 blocks over one chunk of 1; a raw chunk
    // whose total size is 0.
    tvtest::SparseImageSpec manyBlocks, rawTotal0;
    manyBlocks.chunks = rawTotal0.chunks = {tvtest::RawChunk(1, 4096, 4)};
    manyBlocks.totalBlocks = 0xFFFFFFFFu;
    // Overrides the total size chunk 0 states; the right value is 12 bytes of chunk header plus
    // 4,096 of data, 4,108.
    rawTotal0.chunkTotalSizes[0] = 0;
    // A pax extended header in front of the package.
    uint8_t paxHeader[kTarBlock];
    // The record "17 path=long.img" with its line feed is 17 bytes long, and its leading number
    // counts the whole record, itself included.
    ASSERT_TRUE(MakeUstarHeader("PaxHeaders.0/boot.img", 17, paxHeader));
    paxHeader[kTarTypeOffset] = 'x';
    // The type byte was changed after the header was made, so the checksum must be set again;
    // otherwise the package could be refused for that instead of for its record.
    SetTarChecksum(paxHeader);
    Bytes pax = Bytes(reinterpret_cast<const char*>(paxHeader), kTarBlock) + "17 path=long.img\n";
    pax.resize(2 * kTarBlock, '\0');
    const std::vector<Case> cases = {
        {"no ustar magic",
         [&](binary_merge::PathList& p) {
             Bytes tar = Tar({kHeaderEntry, {"boot.img", boot}});
             // The second header lies at 1024, behind 512 bytes of header and 424 of data padded
             // to 512. The ustar magic sits at offset 257 in it. The checksum is renewed so that
             // the missing magic is the only thing wrong.
             std::memset(&tar[1024 + 257], 0, 6);
             SetTarChecksum(reinterpret_cast<uint8_t*>(&tar[1024]));
             p[2] = Put("nomagic.tar", tar);
         },
         {Warning(Bytes("fw/nomagic.tar file is not a USTAR format").insert(0, env.root() + "/"))}},
        {"a raw MD5 package",
         [&](binary_merge::PathList& p) { p[1] = Put("md5.img", Pattern(8192, 3)); },
         {Warning(Bytes("fw/md5.img file is not a USTAR format").insert(0, env.root() + "/"))}},
        {"an MD5 TAR package not named as one",
         [&](binary_merge::PathList& p) { p[1] = Put("md5.bin", tvtest::ReadFile(good[1])); },
         {Request(MK_LOG, "File Merge : " + env.Path("fw/md5.bin") +
                              " is not named as a TAR package: the MD5 file's name must end in tar or TAR.")}},
        // A PIT that cannot be read: the log line names the count and the
        // file's length, then the warning.
        {"a PIT of 60 entries",
         [&](binary_merge::PathList& p) { p[0] = Put("big.pit", PitBytes(std::vector<PitRow>(60))); },
         pitFault("big.pit", "counts 60 partitions, more than the 59 the merge reads (the file holds 7948 bytes).")},
        {"a PIT counting more partitions than it holds",
         [&](binary_merge::PathList& p) { p[0] = Put("over.pit", PitBytes(BasePit(), 9)); },
         pitFault("over.pit", "counts 9 partitions, but its 424 bytes hold 3.")},
        {"a PIT counting 2^32 - 1 partitions",
         [&](binary_merge::PathList& p) { p[0] = Put("huge.pit", PitBytes(BasePit(), UINT32_MAX - 1).replace(4, 4, "\xFF\xFF\xFF\xFF", 4)); },
         pitFault("huge.pit", "counts 4294967295 partitions, but its 424 bytes hold 3.")},
        {"a PIT shorter than its head",
         [&](binary_merge::PathList& p) { p[0] = Put("short.pit", PitBytes(BasePit()).substr(0, 20)); },
         pitFault("short.pit", "holds 20 bytes, fewer than the 28 of its head.")},
        {"no PIT file", [&](binary_merge::PathList& p) { p[0] = env.Path("fw/none.pit"); },
         pitFault("none.pit", "cannot be read.")},
        // Every merge reads a package by the same rules.
        {"a PIT of another magic number",
         [&](binary_merge::PathList& p) { p[0] = Put("magic.pit", PitBytes(BasePit()).replace(0, 4, "PITX")); },
         pitFault("magic.pit", "starts with 0x58544950, not with the PIT magic number 0x12349876.")},
        {"a PIT of no partition", [&](binary_merge::PathList& p) { p[0] = Put("empty.pit", PitBytes({})); },
         pitFault("empty.pit", "counts no partition.")},
        {"a TAR of zero blocks only", [&](binary_merge::PathList& p) { p[2] = Put("zero.tar", Bytes(1024, '\0')); },
         {Warning("The TAR files hold no partition image.")}},
        {"sparse blocks short of the header's count", bootAs("blocks.tar", tvtest::BuildSparse(manyBlocks)),
         refused("blocks.tar", "boot.img",
                 "sparse image that cannot be expanded: its chunks give 1 blocks, its header counts 4294967295.")},
        {"a raw chunk of total size 0", bootAs("total0.tar", tvtest::BuildSparse(rawTotal0)),
         refused("total0.tar", "boot.img",
                 "sparse image that cannot be expanded: chunk 0 (raw, 1 blocks) gives a total size of 0 bytes, where "
                 "its type takes 4108.")},
        {"a pax extended header",
         [&](binary_merge::PathList& p) { p[2] = Put("pax.tar", pax + Tar({kHeaderEntry, {"boot.img", boot}})); },
         refused("pax.tar", "PaxHeaders.0/boot.img",
                 "it is a pax extended header whose record \"path\" would rename the entry behind it.")},
        {"a sparse image with a chunk of 2^32 - 1 blocks, once placed raw",
         [&](binary_merge::PathList& p) {
             // One chunk that claims 2^32 - 1 blocks and carries no data; its size has to be
             // checked against the entry before anything is expanded.
             tvtest::SparseImageSpec endless;
             endless.chunks = {{0xCAC1, 0xFFFFFFFFu, ""}};
             p[2] = Put("endless.tar", Tar({kHeaderEntry, {"boot.img", tvtest::BuildSparse(endless)}}));
         },
         {Request(MK_LOG, "File Merge : " + env.Path("fw/endless.tar") +
                              ": the entry \"boot.img\" is refused: sparse image that cannot be expanded: chunk 0 "
                              "(raw, 4294967295 blocks) runs past the end of the entry.")}},
        {"a package cut inside an entry",
         [&](binary_merge::PathList& p) { p[2] = Put("cut.tar", tvtest::ReadFile(good[2]).substr(0, 2000)); },
         {Request(MK_LOG, "File Merge : " + env.Path("fw/cut.tar") +
                              ": the entry \"boot.img\" runs past the end of the file: its size field gives 5000 "
                              "bytes, the file holds 464 behind its header.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Begins from the working paths again, so a change made for one case does not carry over.
        binary_merge::PathList p = good;
        c.change(p);
        Answer(p);
        host.clear();
        // The merge reads the files anew each time, so nothing learnt from an earlier case hides
        // the broken one.
        EXPECT_EQ(Merge(), FALSE);
        EXPECT_EQ(Requests(), c.requests);
        ExpectUntouched();
    }

    // A 59-entry PIT is read whole.
    std::vector<PitRow> rows(59);
    rows[0] = BasePit()[0];
    rows[1] = BasePit()[1];
    rows[58] = BasePit()[2];
    binary_merge::PathList p = good;
    p[0] = Put("full.pit", PitBytes(rows));
    Answer(p);
    ASSERT_EQ(Merge(), TRUE);
    EXPECT_EQ(Table(3)[2], (Part{0x290, 1, 0x80, 16}));
}

// An edited MD5 table replaces the entry's first 8,192 bytes.
TEST_F(UfsMergeTest, AnEditedMd5TableLeadsTheMd5Data) {
    const Bytes md5 = Pattern(10000, 9);
    const Md5TableBytes edited = tvtest::Md5TableWithEop(5);
    std::vector<PitRow> pit = BasePit();
    // Three blocks, 12,288 bytes, give the 10,000-byte MD5 entry room.
    pit[1].L = 3;
    Files(pit, md5, {{kHeaderEntry, {"boot.img", Pattern(10, 1)}}}, edited);
    ASSERT_EQ(Merge(), TRUE);
    // Bytes 0 to 8,191 come from the edited table and the remaining 1,808 from the package.
    EXPECT_TRUE(Contents(kMd5Data, 10000) == tvtest::TableBytes(edited) + md5.substr(8192));
    EXPECT_EQ(Contents(kMd5Data + 10000, 12288 - 10000), Bytes(12288 - 10000, static_cast<char>(kBlank)));
    EXPECT_EQ(Table(2)[1], (Part{645, 0, 0x40, 24}));
    // The data end at 0x50A00 + 10,000 = 0x53110, so the next image starts at 0x54000, sector
    // 0x2A0.
    EXPECT_EQ(Table(3)[2][0], (0x51000 + 12288) / 512);
}

// The MD5 table saved in its TAR form merges where its package merges: the
// package's own header (its entry length, which the PIT's MD5 partition
// holds), the saved table, zeros behind it. The dialog may still hold the
// edited table, or none.
TEST_F(UfsMergeTest, SavedTarMd5ImageMergesWhereItsPackageMerges) {
    const std::string package = Put("md5.tar", Tar({{"md5.img", Pattern(10000, 9)}}));
    Md5TableBytes read{};
    TarHeaderBytes header{};
    // Fetches the package's own header as well; the saved image carries it, and with it the entry
    // length of 10,000.
    ASSERT_TRUE(ReadMd5PackageTable(package, read, header));
    const Md5TableBytes edited = tvtest::Md5TableWithEop(5);
    const std::string saved = env.Path("fw/md5_saved.tar");
    ASSERT_TRUE(WriteMd5Image(saved, edited, header, true));
    const Bytes savedBytes = tvtest::ReadFile(saved);
    ASSERT_EQ(savedBytes.size(), 4'168'704u);
    EXPECT_TRUE(savedBytes.substr(0, 512) == Bytes(reinterpret_cast<const char*>(header.data()), 512));

    std::vector<PitRow> pit = BasePit();
    pit[1].L = 3;  // room for the package's 10,000 bytes
    // Two MD5 files with and without a table held by the dialog. The header, the MD5 partition's
    // size and the next image's place must be the same in all four merges.
    for (const std::string& md5 : {package, saved}) {
        for (const Md5TableBytes& held : {edited, Md5TableBytes{}}) {
            SCOPED_TRACE(md5 + (IsAllZero(held) ? ", no table held" : ", edited table held"));
            binary_merge::PathList p;
            p[0] = Put("a.pit", PitBytes(pit));
            p[1] = md5;
            p[2] = Put("p0.tar", Tar({kHeaderEntry, {"boot.img", Pattern(10, 1)}}));
            Answer(p, held);
            ASSERT_EQ(Merge(), TRUE) << testing::PrintToString(Warnings());
            EXPECT_TRUE(Contents(kMd5Header, 512) == savedBytes.substr(0, 512));
            // The edited table is expected when the saved image carries it or the dialog holds it.
            // The 1,808 bytes behind it are zeros in the saved image and the package's own data
            // otherwise.
            if (md5 == saved || !IsAllZero(held)) {
                EXPECT_TRUE(Contents(kMd5Data, 10000) ==
                            tvtest::TableBytes(edited) + (md5 == saved ? Bytes(10000 - 8192, '\0')
                                                                       : Pattern(10000, 9).substr(8192)));
            }
            EXPECT_EQ(Table(2)[1], (Part{645, 0, 0x40, 24}));
            EXPECT_EQ(Table(3)[2][0], (0x51000 + 12288) / 512);
        }
    }
}

// Failures once the buffer was re-sized: FALSE, the buffer marked as holding
// no finished image, no map report left.
TEST_F(UfsMergeTest, LateFailuresLeaveNoFinishedImage) {
    const Bytes boot = Pattern(5000, 1);
    // Two partitions of LU1 that overlap, whatever partition count the
    // packages' header held: the check counts the partitions made.
    std::vector<PitRow> overlap = BasePit();
    // The first boot image takes blocks 0x10 and 0x11, so one starting at block 0x11 runs into it.
    overlap.push_back({"BOOT2", "boot2.img", 0x11, 4, 1, ""});
    // Four partitions are made: PIT, MD5 and two images. A check that trusted a stale count of 3,
    // 2 or 0 would skip the overlapping pair.
    for (const uint16_t stale : {77, 3, 2, 0}) {
        SCOPED_TRACE(stale);
        host.clear();
        Files(overlap, Pattern(4096, 9),
              {{{"UFS_Header.bin", UfsHeaderBytes(kUfsHeadBytes, stale)}, {"boot.img", boot}, {"boot2.img", boot}}});
        MarkSums();
        EXPECT_EQ(Merge(), FALSE);
        ExpectNoSums();
        // The buffer keeps its new size after the failure; only its sums are cleared.
        EXPECT_EQ(buf.BufferSize(), SizedBuffer({4096, kSizedHeader, 5000, 5000}));
        EXPECT_EQ(Requests().back(), "UM_MESSAGE_REQUEST 4 3 Partition Size Error");
        EXPECT_TRUE(FilesIn(env.Path("fw"), "MemoryMap_").empty());
        EXPECT_TRUE(FilesIn(env.Path("fw"), "Merge.txt").empty());
    }

    // A partition whose start the table's signed 32-bit field cannot hold.
    std::vector<PitRow> far = BasePit();
    // Eight sectors per block turn 0x10000000 into 0x80000000, one more than a signed 32-bit field
    // holds.
    far[2].S = 0x10000000;
    Files(far, Pattern(4096, 9), {{kHeaderEntry, {"boot.img", boot}}});
    host.clear();
    MarkSums();
    EXPECT_EQ(Merge(), FALSE);
    EXPECT_EQ(Requests().back(),
              "UM_MESSAGE_REQUEST 4 File Merge : PIT entry 2 (\"boot.img\") does not fit the UFS partition table: its "
              "start sector, 2147483648, passes the table's limit of 2147483647.");
    ExpectNoSums();
    EXPECT_TRUE(FilesIn(env.Path("fw"), "MemoryMap_").empty());

    // More partitions than the table holds: a sparse image of 2,035 runs
    // that two PIT entries take.
    tvtest::SparseImageSpec many;
    // Each fill block is followed by a gap, which keeps the runs apart. Two PIT entries take 2 *
    // 2,035 = 4,070 partitions, and with PIT and MD5 the total is 4,072 against a limit of 4,069;
    // one entry alone would fit.
    for (int i = 0; i < 2035; ++i) {
        many.chunks.push_back(tvtest::FillChunk(1, static_cast<uint32_t>(i)));
        many.chunks.push_back(tvtest::DontCareChunk(1));
    }
    std::vector<PitRow> twice = BasePit();
    twice.push_back({"A", "many.img", 0x1000, 0x2000, 2, ""});
    twice.push_back({"B", "many.img", 0x1000, 0x2000, 3, ""});
    Files(twice, Pattern(4096, 9), {{kHeaderEntry, {"many.img", tvtest::BuildSparse(many)}}});
    host.clear();
    MarkSums();
    EXPECT_EQ(Merge(), FALSE);
    EXPECT_EQ(Warnings(), Lines{Warning("More than 4069 UFS partitions.")});
    ExpectNoSums();
    EXPECT_TRUE(FilesIn(env.Path("fw"), "MemoryMap_").empty());

    // A package that changes after it was sized: its sparse image now
    // expands beyond the room it was given. What it wrote stays; what was not
    // placed reads blank, as the fill left it, not as the buffer's earlier
    // bytes.
    const uint64_t size = SizedBuffer({4096, kSizedHeader, 4096 + 512, 5000});
    ASSERT_TRUE(buf.CreateMapping(size));
    // The buffer already has the size the merge will ask for, so old bytes would remain wherever
    // the fill did not reach.
    ASSERT_TRUE(buf.FillData(0, size, static_cast<uint8_t>(kBefore)));
    tvtest::SparseImageSpec small;
    // One block of data and its 512-byte map are what the sizing pass reserves. The larger image
    // below starts with the same block and adds a second.
    small.chunks = {tvtest::RawChunk(1, 4096, 5)};
    tvtest::SparseImageSpec large;
    large.chunks = {tvtest::RawChunk(1, 4096, 5), tvtest::FillChunk(1, 7)};
    std::vector<PitRow> sys = BasePit();
    sys.push_back({"SYSTEM", "system.img", 0x100, 0x40, 2, ""});
    Files(sys, Pattern(4096, 9), {{kHeaderEntry, {"system.img", tvtest::BuildSparse(small)}, {"boot.img", boot}}});
    const std::string changed = Tar({kHeaderEntry, {"system.img", tvtest::BuildSparse(large)}, {"boot.img", boot}});
    // A copy of the path, captured by the hook; it outlives the merge.
    const std::string package = paths[2];
    host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
        // The clear notice comes after the packages were sized and before the images are placed,
        // so the merge sizes one file and reads another.
        if (m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_COMMAND_STATE && NoticeCode(m.lParam) == CC_CLEAR_BUFFER)
            tvtest::WriteFile(package, changed);
        return 0;
    });
    MarkSums();
    EXPECT_EQ(Merge(), FALSE);
    ExpectNoSums();
    EXPECT_EQ(Requests().back(), "UM_MESSAGE_REQUEST 4 File Merge : the image could not be built, the control's log "
                                 "file names the step; the buffer holds no finished image.");
    ASSERT_EQ(buf.BufferSize(), size);
    EXPECT_EQ(Contents(kMd5Data, 4096), Pattern(4096, 9));
    EXPECT_TRUE(Contents(0x52000, 8192) == SparseData(large));
    // The larger image's data end at 0x54000; the check starts 512 bytes later, behind the place
    // of an extent map. From there on, the room meant for the boot image is still blank.
    EXPECT_TRUE(Contents(0x54200, size - 0x54200) == Bytes(size - 0x54200, static_cast<char>(kBlank)));
}

// A stop after the first image: FALSE, a log request, no report.
TEST_F(UfsMergeTest, AStopInTheMiddleEndsTheMerge) {
    Files(BasePit(), Pattern(4096, 9), {{kHeaderEntry, {"boot.img", Pattern(5000, 1)}}, {{"b.img", "b"}}});
    host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
        // Position 1 is reported when the first TAR package is done, so the run ends between the
        // two packages.
        if (m.msg == UM_PROGRESS_POS && m.lParam == CC_FILE_OPEN && m.wParam == 1) run = 0;
        return 0;
    });
    MarkSums();
    EXPECT_EQ(Merge(), FALSE);
    const Lines log = LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "// Merge stopped: the buffer holds no finished image."), log.end());
    // The end block is logged last of the pieces, so a missing EOF line shows that the stop came
    // before it.
    EXPECT_EQ(std::find(log.begin(), log.end(), "// Buffer[EOF] : 0x54000"), log.end());
    ExpectNoSums();
    EXPECT_TRUE(FilesIn(env.Path("fw"), "MemoryMap_").empty());
    EXPECT_TRUE(FilesIn(env.Path("fw"), "Merge.txt").empty());
    // Position 2 would mean that the second package was still processed after the stop.
    for (const auto& m : host.messages())
        EXPECT_FALSE(m.msg == UM_PROGRESS_POS && m.lParam == CC_FILE_OPEN && m.wParam == 2);
}

}  // namespace
