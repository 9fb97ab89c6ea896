/*
 * Tests the size check for the partitions of a UFS header block and the step that applies this
 * check to the block stored in a buffer. The first test passes hand-built blocks straight to
 * CheckUfsPartitionSizes and compares its result, the recorded host messages and the refreshed
 * device fields. The other two write a block into the buffer, run UfsBlockStep and read the bytes
 * back, once for success and once for failure. Every test installs its device through SetDevice
 * before calling Make, and all of them use device index 0 except one deliberate lookup of index 1.
 */
#include "control/buffer/ufs/ufs_partition_check.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/buffer/buffer_fixture.h"

using namespace tvbuf;

namespace {

constexpr int32_t kUnit = 8192;  // sectors of one 4 MiB allocation unit

class UfsPartitionCheckTest : public tvtest::OwnedBufferTest {
protected:
    // One UFS device of `capacity` allocation units, named "UFS-X(remark)".
    void SetDevice(uint16_t capacity, uint16_t algorithm = kAlgUfsImage) {
        // The tables are built afresh on each call, so the new device is always index 0 and a test
        // can change capacity or algorithm by calling this again.
        TVKLibraryTables tables;
        TVKDeviceRecord r{};
        std::strcpy(r.Name, "UFS-X(remark)");
        r.ManagedCapacity = capacity;
        r.Algorithm = algorithm;
        // Index of the only manufacturer record, pushed below; the open step test expects its
        // name, MAKER, in the block.
        r.MemoryManufacturer = 0;
        tables.Devices.push_back(r);
        ManufacturerRecord m{};
        std::strcpy(m.Name, "MAKER");
        tables.Manufacturers.push_back(m);
        library.SetTables(std::move(tables));
        buf.SetLibrary(&library);
    }
    // Renders the recorded messages as text in order, so comparing the whole vector also catches
    // an extra, missing or repeated message.
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        for (const auto& m : host.messages()) out.push_back(tvtest::RecordingHost::Format(m));
        return out;
    }

    CTVKLibrary library{TarvelKValues()};
};

std::unique_ptr<UfsHeader> Block(const std::array<uint32_t, 8>& units, const std::vector<UfsPartitionEntry>& entries) {
    // The header reaches at least 64 KiB, since a test reads its bytes up to offset 65535, so it
    // is kept on the heap rather than in the test's stack frame.
    auto b = std::make_unique<UfsHeader>();
    ResetUfsHeader(*b);
    for (size_t n = 0; n < 8; ++n) b->Units[n].dNumAllocUnits = units[n];
    for (size_t i = 0; i < entries.size(); ++i) b->Entries[i] = entries[i];
    // The count is set apart from the entries; a test that fills Entries by hand must set
    // Partitions too.
    b->Partitions = static_cast<uint16_t>(entries.size());
    return b;
}

// Overlap follows a half-open range: a partition is at fault when its start lies in another's
// [start, start + size) within the same unit. With 0..100 and a start of 50, partition 1 is
// reported; a start of 100 is merely adjacent. An empty partition contains no start, so of two at
// sector 0 with sizes 10 and 0 only the empty one is at fault, and two empty ones pass.
TEST_F(UfsPartitionCheckTest, PartitionsAreCheckedAgainstEachOtherTheirUnitAndTheDevice) {
    const std::string unitLine = "UM_MESSAGE_REQUEST 4 Provision - LUN%d NumAllocUnits Size Error.";
    auto unit = [&](int lun) {
        std::string s = unitLine;
        // Works on a copy, so the template keeps its placeholder; a negative unit gives text such
        // as "LUN-1".
        return s.replace(s.find("%d"), 2, std::to_string(lun));
    };
    auto part = [](int i) { return "UM_MESSAGE_REQUEST 4 " + std::to_string(i) + " Partition Size Error"; };
    const std::string deviceLine = "UM_MESSAGE_REQUEST 4 The Partition size is bigger the Device.";

    struct Case {
        const char* what;
        uint16_t capacity;
        std::array<uint32_t, 8> units;  // LU0's value is replaced from the device
        // Each entry's second value is the unit, the third its start and the fourth its size, the
        // last two in sectors.
        std::vector<UfsPartitionEntry> entries;
        std::string line;  // empty: the check passes
        bool refreshed;    // the device fields were filled in
    };
    // Sizes sit right at the limits. With 4 units and 1 taken, LU0 has 3 * 8192 = 24576 sectors: a
    // partition at 8 of size 24568 ends exactly there, and one sector more fails. The device case
    // gives LU1 32 units so that an end of 8 + 17 * 8192 = 139272 fits the unit but exceeds the
    // device's 131072. In the 64-bit cases the ends are 0xFFFFFFFE and 0x8000000F, which would
    // turn negative in signed 32-bit arithmetic and slip past the comparisons.
    const std::vector<Case> cases = {
        {"overlap: the one starting inside", 16, {0, 1}, {{628, 1, 0, 100}, {728, 1, 50, 100}}, part(1), true},
        {"adjacent partitions", 16, {0, 1}, {{628, 1, 0, 100}, {728, 1, 100, 100}}, "", true},
        {"equal starts: the lower index", 16, {0, 1}, {{628, 1, 0, 10}, {638, 1, 0, 10}}, part(0), true},
        {"equal starts, the other of size 0", 16, {0, 1}, {{628, 1, 0, 10}, {638, 1, 0, 0}}, part(1), true},
        {"equal starts, both of size 0", 16, {0, 1}, {{628, 1, 0, 0}, {628, 1, 0, 0}}, "", true},
        {"different units never conflict", 16, {0, 1, 1}, {{628, 1, 0, 100}, {728, 2, 0, 100}}, "", true},
        // A partition is measured against its unit and the device only when
        // another partition of its unit starts at or before it.
        {"a single partition filling its unit", 16, {0, 1}, {{628, 1, 0, kUnit}}, "", true},
        {"a single partition too big for its unit", 16, {0, 1}, {{628, 1, 0, kUnit + 1}}, "", true},
        {"too big for the unit, with a neighbour", 16, {0, 1}, {{628, 1, 0, 8}, {636, 1, 8, kUnit}}, unit(1), true},
        {"too big for the unit, its neighbour listed first", 16, {0, 1}, {{628, 1, 8, kUnit}, {636, 1, 0, 8}},
         unit(1), true},
        {"LU0 gets what the others leave", 4, {0, 1}, {{628, 0, 0, 8}, {636, 0, 8, 3 * kUnit - 8}}, "", true},
        {"too big for LU0", 4, {0, 1}, {{628, 0, 0, 8}, {636, 0, 8, 3 * kUnit - 7}}, unit(0), true},
        {"too big for the device", 16, {0, 0x20}, {{628, 1, 0, 8}, {636, 1, 8, 17 * kUnit}}, deviceLine, true},
        {"a single partition too big for the device", 16, {0, 0x20}, {{628, 1, 0, 17 * kUnit}}, "", true},
        {"ends are 64-bit", 16, {0, 1}, {{628, 1, 0, 8}, {636, 1, 0x7FFFFFFF, 0x7FFFFFFF}}, unit(1), true},
        {"an end past 32 bits still overlaps", 0xFFFF, {0, 1}, {{628, 1, 0x20, 1}, {628, 1, 0x10, 0x7FFFFFFF}},
         part(0), true},
        {"other units take more than the device", 16, {0, 0x11}, {}, "", true},
        {"other units take the whole device", 16, {0, 0x10}, {}, "", true},
        // A unit without a descriptor: alone it is not measured; in a pair
        // there is no allocation to measure it against.
        {"LUN above 7, alone in its unit", 16, {0, 1}, {{628, 1, 0, 8}, {636, 8, 0, 8}}, "", true},
        {"LUN above 7, two partitions", 16, {0, 1}, {{628, 8, 0, 8}, {636, 8, 8, 8}}, unit(8), true},
        {"negative LUN, alone", 16, {0, 1}, {{628, -1, 0, 8}}, "", true},
        {"negative LUN, two partitions", 16, {0, 1}, {{628, -1, 0, 8}, {636, -1, 8, 8}}, unit(-1), true},
        {"negative start", 16, {0, 1}, {{628, 1, 0, 8}, {636, 1, -8, 8}}, "", true},
        {"negative size", 16, {0, 1}, {{628, 1, 0, -1}}, "", true},
    };
    SetDevice(16);
    // A small buffer is enough because the block is passed as an argument instead of being stored
    // in the buffer first.
    Make(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetDevice(c.capacity);
        host.clear();
        auto block = Block(c.units, c.entries);
        EXPECT_EQ(CheckUfsPartitionSizes(buf, 0, *block), c.line.empty() ? TRUE : FALSE);
        EXPECT_EQ(Lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        // The name is cut before the parenthesis. It is expected in refused cases as well, so the
        // device fields must be filled in even when a partition then fails.
        EXPECT_EQ(std::string(block->ProductName), c.refreshed ? "UFS-X" : "");
        // No case sets units 3 to 7, so these two are the whole sum; a case that uses more units
        // must extend it.
        const uint64_t others = uint64_t{c.units[1]} + c.units[2];
        if (c.refreshed) {
            // LU0 gets the remainder, floored at 0: 16 - 1 = 15, while 17 units taken from 16 give
            // 0 instead of wrapping round.
            EXPECT_EQ(block->Units[0].dNumAllocUnits, others > c.capacity ? 0 : c.capacity - others);
        }
    }

    // A count above the table is refused before anything else.
    host.clear();
    auto block = Block({0, 1}, {});
    block->Partitions = kUfsMaxPartitions + 1;
    EXPECT_FALSE(CheckUfsPartitionSizes(buf, 0, *block));
    EXPECT_EQ(Lines(), std::vector<std::string>{part(4069)});
    // An empty name shows that the refusal came before the device fields were filled in.
    EXPECT_EQ(std::string(block->ProductName), "");
    // A full table of small partitions passes.
    host.clear();
    block->Partitions = kUfsMaxPartitions;
    // One-sector partitions laid end to end in unit 1: each starts where the previous one ends, so
    // none overlap and the last ends at sector kUfsMaxPartitions, which has to stay within the
    // unit's 8192.
    for (int32_t i = 0; i < static_cast<int32_t>(kUfsMaxPartitions); ++i) block->Entries[i] = {628 + i, 1, i, 1};
    EXPECT_TRUE(CheckUfsPartitionSizes(buf, 0, *block));
    EXPECT_TRUE(Lines().empty());
    // No such device: a silent refusal.
    EXPECT_FALSE(CheckUfsPartitionSizes(buf, 1, *block));
    EXPECT_TRUE(Lines().empty());
}

// The step of the file open on the block in the buffer.
TEST_F(UfsPartitionCheckTest, TheOpenStepRefreshesAndWritesBackTheBlock) {
    struct Case {
        uint16_t algorithm;
        uint8_t provisioning;  // after the step
    };
    // Both runs start with Provisioning at 1, so the second shows the step clearing it for
    // kAlgUfsImage, while the first shows only that it ends as 1.
    for (const Case& c : {Case{kAlgCommonTarUfs, 1}, Case{kAlgUfsImage, 0}}) {
        SCOPED_TRACE(c.algorithm);
        SetDevice(0x3B9A, c.algorithm);
        // The extra 512 bytes behind the header area hold a pattern that would reveal a write-back
        // running too far.
        Make(kUfsDataOffset + 512);
        auto image = Block({0xDEAD, 0x10, 0x20}, {{628, 1, 0, 100}});
        image->Provisioning = 1;
        // A nonzero fill makes it visible if the step rebuilds the block instead of carrying its
        // unused bytes through.
        std::memset(image->Unused, 0xAB, sizeof image->Unused);
        ASSERT_TRUE(buf.WriteData(kUfsHeaderOffset, image.get(), sizeof(UfsHeader)));
        ASSERT_TRUE(buf.FillData(kUfsDataOffset, 512, 0x77));

        EXPECT_TRUE(UfsBlockStep(buf, 0));
        EXPECT_TRUE(Lines().empty());
        auto after = std::make_unique<UfsHeader>();
        ASSERT_TRUE(buf.ReadData(kUfsHeaderOffset, after.get(), sizeof(UfsHeader)));
        EXPECT_EQ(after->Provisioning, c.provisioning);
        // The stored 0xDEAD is replaced by what the other units leave: 0x3B9A - 0x10 - 0x20 =
        // 0x3B6A.
        EXPECT_EQ(after->Units[0].dNumAllocUnits, 0x3B6Au);
        EXPECT_EQ(std::string(after->ProductName), "UFS-X");
        EXPECT_EQ(std::string(after->ManufacturerName), "MAKER");
        EXPECT_EQ(after->Entries[0].Size, 100);
        EXPECT_EQ(Get(kUfsHeaderOffset + 65528, 8), std::vector<uint8_t>(8, 0xAB));
        EXPECT_EQ(Get(kUfsDataOffset, 512), std::vector<uint8_t>(512, 0x77));
    }
}

// The step must write nothing unless the check passes. The block carries an LU0 count and a
// Provisioning value that a successful step would change, so a premature write-back would show up
// in the byte comparison.
TEST_F(UfsPartitionCheckTest, AFailedOpenStepLeavesTheBufferAsItWas) {
    SetDevice(0x3B9A);
    Make(kUfsDataOffset);
    // The second partition starts at 50, inside the first one's 0..100, which is what makes the
    // check fail.
    auto image = Block({0xDEAD, 0x10}, {{628, 1, 0, 100}, {728, 1, 50, 100}});
    image->Provisioning = 1;
    ASSERT_TRUE(buf.WriteData(kUfsHeaderOffset, image.get(), sizeof(UfsHeader)));
    const auto before = Get(0, kUfsDataOffset);
    EXPECT_FALSE(UfsBlockStep(buf, 0));
    EXPECT_EQ(Lines(), std::vector<std::string>{"UM_MESSAGE_REQUEST 4 1 Partition Size Error"});
    EXPECT_TRUE(Get(0, kUfsDataOffset) == before);

    // A buffer that does not hold the whole block.
    Make(kUfsHeaderOffset + kUfsHeadBytes);
    ASSERT_TRUE(buf.FillData(0, kUfsHeaderOffset + kUfsHeadBytes, 0x11));
    EXPECT_FALSE(UfsBlockStep(buf, 0));
    // Only the new message is expected although host.clear() is not called, so this relies on Make
    // leaving the message list empty.
    EXPECT_EQ(Lines(), std::vector<std::string>{"UM_MESSAGE_REQUEST 4 UFS Header Read Error."});
    EXPECT_EQ(Get(kUfsHeaderOffset, kUfsHeadBytes), std::vector<uint8_t>(kUfsHeadBytes, 0x11));
}

}  // namespace
