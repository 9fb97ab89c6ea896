/*
 * Checks the UFS header block as raw memory, as a file on disk and as the target of defaults taken
 * from a device record. Tests build a reset block on the heap, change fields, then compare bytes
 * rather than members, so a shifted or overlapping field shows up. The file tests send a block and
 * its partition names through the write and read functions and probe the sizes at which a read is
 * refused or shortened. The later tests fill a block from a device record, first passed in
 * directly and then looked up by index through a buffer's library. Where a call must leave data
 * alone, the target is filled with a marker byte or copied first, and compared afterwards.
 */
#include "control/buffer/ufs/ufs_header.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/support/test_env.h"

using namespace tvbuf;

namespace {

using Bytes = std::vector<uint8_t>;

// Starts a test from the state ResetUfsHeader gives, not from zeros, so the signature, Version,
// Size and bLength are already set. The block is 65,536 bytes, hence the heap.
std::unique_ptr<UfsHeader> NewBlock() {
    auto b = std::make_unique<UfsHeader>();
    ResetUfsHeader(*b);
    return b;
}

// Clears the slots, so a name a test does not set reads as an empty string.
std::unique_ptr<UfsPartitionFileNames> NewNames() {
    auto n = std::make_unique<UfsPartitionFileNames>();
    n->Clear();
    return n;
}

// Copies raw bytes of the block, which makes the comparison independent of the member
// declarations. There is no range check: offset plus length must stay within sizeof(UfsHeader).
Bytes At(const UfsHeader& block, size_t offset, size_t length) {
    const auto* p = reinterpret_cast<const uint8_t*>(&block);
    return Bytes(p + offset, p + offset + length);
}

// Passes the length explicitly, because the block is full of zero bytes at which a plain C string
// would end.
std::string Raw(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

class UfsHeaderTest : public tvtest::IsolatedTest {};

// Every field lands at its offset in little-endian order, and a header file
// written and read back holds the same block and names.
TEST_F(UfsHeaderTest, FieldsSitAtTheirOffsetsAndSurviveTheFile) {
    // One field's expected place and bytes. Offsets are written as numbers, not offsetof, so a
    // change of the struct fails here instead of moving the expectation with it.
    struct Case {
        const char* field;
        size_t offset;
        Bytes bytes;
        // Null for the fields that ResetUfsHeader already fills; their bytes are then checked as
        // the reset left them.
        std::function<void(UfsHeader&)> set;
    };
    // Units start at 296 and take 16 bytes each, so LU3 dNumAllocUnits lies at 296 + 3 * 16 + 4 =
    // 348. Table entries start at 424 and take 16 bytes too, which puts the last, entry 4068, at
    // 424 + 4068 * 16 = 65512. Multi-byte values come low byte first: 4069 is 0x0FE5 and gives E5
    // 0F.
    const std::vector<Case> cases = {
        {"Signature", 0, {'U', 'F', 'S', 'H', 'E', 'A', 'D', 0}, nullptr},
        {"Version", 8, {'1', '.', '2', 0}, nullptr},
        {"bBootLunEn", 14, {2}, [](UfsHeader& h) { h.bBootLunEn = 2; }},
        {"bConfigDescrLock", 15, {1}, [](UfsHeader& h) { h.bConfigDescrLock = 1; }},
        {"Size", 16, {0xF8, 0xFF}, nullptr},
        {"Provisioning", 18, {1}, [](UfsHeader& h) { h.Provisioning = 1; }},
        {"bRefClkFreq", 19, {3}, [](UfsHeader& h) { h.bRefClkFreq = 3; }},
        {"ManufacturerName", 20, {'M', 'k', 0}, [](UfsHeader& h) { std::memcpy(h.ManufacturerName, "Mk", 2); }},
        {"ManufacturerName end", 147, {'z'}, [](UfsHeader& h) { h.ManufacturerName[127] = 'z'; }},
        {"ProductName", 148, {'P', 'n', 0}, [](UfsHeader& h) { std::memcpy(h.ProductName, "Pn", 2); }},
        {"BlankData", 276, {0xFF, 0x12}, [](UfsHeader& h) { h.BlankData = 0x12FF; }},
        {"Partitions", 278, {0xE5, 0x0F}, [](UfsHeader& h) { h.Partitions = 4069; }},
        {"bLength", 280, {0x90, 0x01}, nullptr},
        {"bBootEnable", 283, {1}, [](UfsHeader& h) { h.bBootEnable = 1; }},
        {"bHighPriorityLUN", 286, {0x7F}, [](UfsHeader& h) { h.bHighPriorityLUN = 0x7F; }},
        {"bInitActiveICCLevel", 288, {0x0F}, [](UfsHeader& h) { h.bInitActiveICCLevel = 0x0F; }},
        {"wPeriodicRTCUpdate", 289, {0x34, 0x12}, [](UfsHeader& h) { h.wPeriodicRTCUpdate = 0x1234; }},
        {"DescReserved2", 291, {1, 2, 3, 4, 5},
         [](UfsHeader& h) { std::memcpy(h.DescReserved2, "\x01\x02\x03\x04\x05", 5); }},
        {"LU0 bLUEnable", 296, {1}, [](UfsHeader& h) { h.Units[0].bLUEnable = 1; }},
        {"LU3 dNumAllocUnits", 296 + 48 + 4, {4, 3, 2, 1},
         [](UfsHeader& h) { h.Units[3].dNumAllocUnits = 0x01020304; }},
        {"LU7 bBootLunID", 296 + 112 + 1, {2}, [](UfsHeader& h) { h.Units[7].bBootLunID = 2; }},
        {"LU7 bProvisioningType", 296 + 112 + 10, {3}, [](UfsHeader& h) { h.Units[7].bProvisioningType = 3; }},
        {"LU7 wContextCapabilities", 296 + 112 + 11, {0xEF, 0xBE},
         [](UfsHeader& h) { h.Units[7].wContextCapabilities = 0xBEEF; }},
        {"LU7 Reserved", 296 + 112 + 13, {7, 8, 9},
         [](UfsHeader& h) { std::memcpy(h.Units[7].Reserved, "\x07\x08\x09", 3); }},
        {"entry 0", 424, {0x74, 2, 0, 0, 1, 0, 0, 0, 0x80, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF},
         [](UfsHeader& h) { h.Entries[0] = {628, 1, 0x80, -2}; }},
        {"entry 4068", 65512, {1, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F},
         [](UfsHeader& h) { h.Entries[4068] = {1, 7, 2, 0x7FFFFFFF}; }},
    };
    auto block = NewBlock();
    // All setters run before the first check, so a setter that spills into another listed field is
    // caught there.
    for (const Case& c : cases)
        if (c.set) c.set(*block);
    for (const Case& c : cases) EXPECT_EQ(At(*block, c.offset, c.bytes.size()), c.bytes) << c.field;
    EXPECT_EQ(At(*block, 65528, 8), Bytes(8, 0));  // the last 8 bytes stay unused

    auto names = NewNames();
    // Covers both limits: 31 characters is the longest name a 32-byte slot takes with its
    // terminator, and 4068 is the last index. The two refusals below lie one past each limit.
    ASSERT_TRUE(names->SetName(0, "pit.bin"));
    ASSERT_TRUE(names->SetName(4068, std::string(31, 'n')));
    EXPECT_FALSE(names->SetName(1, std::string(32, 'x')));
    EXPECT_FALSE(names->SetName(4069, "x"));

    const std::string path = env.Path("UFS_Header.bin");
    tvtest::WriteFile(path, std::string(500000, 'J'));  // an older, longer file is replaced
    ASSERT_TRUE(WriteUfsHeaderFile(path, *block, *names));
    const std::string file = tvtest::ReadFile(path);
    ASSERT_EQ(file.size(), kUfsHeaderFileSize);
    // The block goes into the file as its memory image; the space up to the names is zero, and
    // slot 0 starts at kUfsNamesFileOffset.
    EXPECT_EQ(file.substr(0, sizeof(UfsHeader)), Raw(block.get(), sizeof(UfsHeader)));
    EXPECT_EQ(file.substr(sizeof(UfsHeader), kUfsNamesFileOffset - sizeof(UfsHeader)),
              std::string(kUfsNamesFileOffset - sizeof(UfsHeader), '\0'));
    EXPECT_EQ(file.substr(kUfsNamesFileOffset, 8), std::string("pit.bin\0", 8));

    auto back = std::make_unique<UfsHeader>();
    auto backNames = NewNames();
    ASSERT_TRUE(ReadUfsHeaderFile(path, *back, *backNames));
    for (const Case& c : cases) EXPECT_EQ(At(*back, c.offset, c.bytes.size()), c.bytes) << c.field;
    // The loop above names the field that differs; this comparison adds the bytes no case lists.
    EXPECT_EQ(std::memcmp(back.get(), block.get(), sizeof(UfsHeader)), 0);
    EXPECT_EQ(std::memcmp(backNames.get(), names.get(), sizeof(UfsPartitionFileNames)), 0);
    EXPECT_EQ(backNames->Name(4068), std::string(31, 'n'));
}

TEST_F(UfsHeaderTest, ValidityNeedsTheWholeSignatureTheSizeAndAWholeBlock) {
    // One change to a freshly reset block and the verdict both overloads must give.
    struct Case {
        const char* what;
        std::function<void(UfsHeader&)> change;
        bool valid;
    };
    // The signature counts as eight bytes, seven letters and the zero at index 7, so junk behind
    // the last letter is as wrong as a changed letter. Version is not part of the verdict.
    for (const Case& c : {
             Case{"defaults", [](UfsHeader&) {}, true},
             Case{"junk after the seventh letter", [](UfsHeader& h) { h.Signature[7] = 'X'; }, false},
             Case{"other letter", [](UfsHeader& h) { h.Signature[6] = 'd'; }, false},
             Case{"short signature", [](UfsHeader& h) { h.Signature[6] = '\0'; }, false},
             Case{"Size 0xFFF9", [](UfsHeader& h) { h.Size = 0xFFF9; }, false},
             Case{"other fields do not matter", [](UfsHeader& h) { std::memset(h.Version, 0xFF, 4); }, true},
         }) {
        auto block = NewBlock();
        c.change(*block);
        EXPECT_EQ(IsValidUfsHeader(*block), c.valid ? TRUE : FALSE) << c.what;
        EXPECT_EQ(IsValidUfsHeader(block.get(), sizeof(UfsHeader)), c.valid ? TRUE : FALSE) << c.what;
    }
    auto block = NewBlock();
    // The overload taking a length refuses a block one byte short even though its contents are
    // valid, and refuses a null pointer whatever length is given.
    EXPECT_FALSE(IsValidUfsHeader(block.get(), sizeof(UfsHeader) - 1));
    EXPECT_FALSE(IsValidUfsHeader(nullptr, sizeof(UfsHeader)));
}

TEST_F(UfsHeaderTest, ResetLeavesOnlyTheFixedFields) {
    auto block = std::make_unique<UfsHeader>();
    // A non-zero fill first, so a byte the reset skips stays 0xA5 and fails the comparison.
    std::memset(block.get(), 0xA5, sizeof(UfsHeader));
    ResetUfsHeader(*block);
    Bytes expected(sizeof(UfsHeader), 0);
    // The literal is split because "\01" would be read as one octal escape. Eleven bytes are
    // copied, 8 of signature and 3 of Version; the zero ending Version comes from the vector's
    // fill.
    std::memcpy(expected.data(), "UFSHEAD\0" "1.2", 11);
    expected[16] = 0xF8;
    expected[17] = 0xFF;
    // 0x90 is 144, the distance from offset 280 to the partition table at 424.
    expected[280] = 0x90;
    expected[281] = 0x01;
    EXPECT_EQ(At(*block, 0, sizeof(UfsHeader)), expected);
    EXPECT_TRUE(IsValidUfsHeader(*block));
    EXPECT_EQ(block->Partitions, 0);
}

TEST_F(UfsHeaderTest, ReadingAFileTakesOnlyWhatItWholeHolds) {
    auto valid = NewBlock();
    valid->Partitions = 3;
    valid->BlankData = 0xFF;
    auto invalid = NewBlock();
    // Only Size is wrong here. Partitions = 3 shows whether fields of a rejected block leak
    // through, since the defaults hold 0.
    invalid->Size = 0xFFF9;
    invalid->Partitions = 3;
    const std::string validBytes = Raw(valid.get(), sizeof(UfsHeader));
    const std::string invalidBytes = Raw(invalid.get(), sizeof(UfsHeader));
    const std::string gap(kUfsNamesFileOffset - sizeof(UfsHeader), '\0');
    // Padded by hand to a 32-byte slot: 8 + 24 here, 10 + 22 for the next.
    const std::string slot0 = std::string("boot.img") + std::string(24, '\0');
    const std::string slot1 = std::string("system.img") + std::string(22, '\0');
    auto defaults = NewBlock();

    struct Case {
        const char* what;
        std::string content;  // empty: no file
        bool read;
        const UfsHeader* block;  // expected block; null: the sentinel stays
        // Expected names from slot 0 on; a closing empty string checks that the slot behind the
        // last whole one stayed empty.
        std::vector<std::string> names;
    };
    // A file with a whole block is accepted even when the block is invalid: the read then succeeds
    // with the default block and no names. The 8 bytes of "tail.img" do not fill a slot and are
    // dropped, and a slot of 32 letters without a terminator keeps 31.
    const std::vector<Case> cases = {
        {"block without names", validBytes, true, valid.get(), {}},
        {"one byte short of a block", validBytes.substr(0, sizeof(UfsHeader) - 1), false, nullptr, {}},
        {"no file", "", false, nullptr, {}},
        {"invalid block gets the defaults", invalidBytes + gap + slot0, true, defaults.get(), {""}},
        {"whole slots only", validBytes + gap + slot0 + slot1 + "tail.img", true, valid.get(),
         {"boot.img", "system.img", ""}},
        {"a full slot is cut to 31 bytes", validBytes + gap + std::string(32, 'A') + slot1, true, valid.get(),
         {std::string(31, 'A'), "system.img"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new file name for each case, so the "no file" case cannot find a file left by another.
        const std::string path = env.Path("h" + std::to_string(n++) + ".bin");
        if (!c.content.empty()) tvtest::WriteFile(path, c.content);
        auto block = std::make_unique<UfsHeader>();
        // Marker bytes in both outputs: a refused read has to leave them, a successful one has to
        // replace them.
        std::memset(block.get(), 0x5A, sizeof(UfsHeader));
        auto names = std::make_unique<UfsPartitionFileNames>();
        std::memset(names.get(), 'q', sizeof(UfsPartitionFileNames));
        ASSERT_EQ(ReadUfsHeaderFile(path, *block, *names), c.read);
        if (!c.read) {
            EXPECT_EQ(At(*block, 0, sizeof(UfsHeader)), Bytes(sizeof(UfsHeader), 0x5A));
            EXPECT_EQ(names->Slots[4068][31], 'q');
            continue;
        }
        EXPECT_EQ(std::memcmp(block.get(), c.block, sizeof(UfsHeader)), 0);
        for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(names->Name(i), c.names[i]) << i;
        // No case supplies the last slot, so an empty name proves the marker bytes were cleared
        // there, also when the file ends right behind the block.
        EXPECT_EQ(names->Name(4068), "");
    }
    auto block = NewBlock();
    auto names = NewNames();
    EXPECT_FALSE(ReadUfsHeaderFile(env.root(), *block, *names));  // a folder
    EXPECT_FALSE(WriteUfsHeaderFile(env.Path("missing/UFS_Header.bin"), *block, *names));
    struct stat st{};
    // The failed write must not have created the missing folder on its way.
    EXPECT_NE(stat(env.Path("missing").c_str(), &st), 0);
}

// ---- Defaults from the device record ---------------------------------------

TVKDeviceRecord UfsDevice(const char* name, uint16_t capacity, uint16_t maker) {
    TVKDeviceRecord r{};
    // Copies at most one byte less than the field, so the zero from the value-initialised record
    // always ends the name.
    std::memcpy(r.Name, name, std::min(std::strlen(name), sizeof r.Name - 1));
    r.ManagedCapacity = capacity;
    r.MemoryManufacturer = maker;
    r.Algorithm = 401;
    return r;
}

TEST_F(UfsHeaderTest, DefaultsComeFromTheDeviceRecord) {
    auto block = NewBlock();
    // Filled to the end, so the checks below show that the bytes behind the new, shorter names are
    // cleared and not just terminated.
    std::memset(block->ProductName, 'x', sizeof block->ProductName);
    std::memset(block->ManufacturerName, 'y', sizeof block->ManufacturerName);
    block->Units[1].dNumAllocUnits = 0x10;
    block->Units[2].dNumAllocUnits = 0x20;
    // Unit 0 gets what the other units leave: 0x3B9A - (0x10 + 0x20) = 0x3B6A. Its own old value
    // must not enter the sum.
    block->Units[0].dNumAllocUnits = 0xDEAD;
    block->bBootLunEn = 2;
    block->bConfigDescrLock = 1;
    block->Provisioning = 1;
    block->Partitions = 2;
    block->Entries[1] = {1, 2, 3, 4};
    auto before = std::make_unique<UfsHeader>(*block);

    const TVKDeviceRecord device = UfsDevice("KLUDG4UHDB-B2D1(UFS3.1 Remark)", 0x3B9A, 7);
    EXPECT_TRUE(InitUfsHeader(tvlib::ViewOf(device), "SAMSUNG", *block));
    EXPECT_EQ(block->Units[0].dNumAllocUnits, 0x3B6Au);
    EXPECT_EQ(std::string(block->ProductName), "KLUDG4UHDB-B2D1");
    // The name is cut at the bracket, leaving 15 characters, so 113 zero bytes follow.
    EXPECT_EQ(At(*block, 148 + 15, 128 - 15), Bytes(128 - 15, 0));
    EXPECT_EQ(std::string(block->ManufacturerName), "SAMSUNG");
    EXPECT_EQ(At(*block, 20 + 7, 128 - 7), Bytes(128 - 7, 0));
    EXPECT_EQ(block->bBootLunEn, 1);
    EXPECT_EQ(block->bConfigDescrLock, 0);
    // Nothing else changes.
    std::memcpy(block->ProductName, before->ProductName, 128);
    std::memcpy(block->ManufacturerName, before->ManufacturerName, 128);
    block->Units[0].dNumAllocUnits = before->Units[0].dNumAllocUnits;
    block->bBootLunEn = before->bBootLunEn;
    block->bConfigDescrLock = before->bConfigDescrLock;
    // The five fields changed by the call have been put back, so this covers the rest of the
    // block, among it Provisioning, Partitions and entry 1.
    EXPECT_EQ(std::memcmp(block.get(), before.get(), sizeof(UfsHeader)), 0);

    // A name without a bracket is taken whole; no maker name clears the field.
    EXPECT_TRUE(InitUfsHeader(tvlib::ViewOf(UfsDevice("H9HQ15AFAMBDAR", 0x3B9A, 7)), nullptr, *block));
    EXPECT_EQ(std::string(block->ProductName), "H9HQ15AFAMBDAR");
    EXPECT_EQ(At(*block, 20, 128), Bytes(128, 0));
}

TEST_F(UfsHeaderTest, BootUnitsTakeTheMemoryTypeOfTheirMaker) {
    struct Case {
        uint16_t maker;
        uint8_t bootId;
        uint8_t before;
        uint8_t after;
    };
    // Boot ids 1 and 2 count as boot units: makers 23 and 46 give memory type 3, maker 59 gives 4.
    // The earlier value differs from the expected one except where it is meant to survive.
    for (const Case& c : {
             Case{23, 1, 6, 3},
             Case{46, 2, 0, 3},
             Case{59, 1, 0, 4},
             Case{59, 2, 3, 4},
             Case{5, 1, 6, 6},  // other makers keep what the block has
             Case{23, 0, 5, 0},  // not a boot unit: always 0
             Case{59, 3, 5, 0},
         }) {
        auto block = NewBlock();
        // Sets all eight units alike, so the loop below proves the rule holds for each unit, not
        // just the first.
        for (UfsUnitDescriptor& u : block->Units) {
            u.bBootLunID = c.bootId;
            u.bMemoryType = c.before;
        }
        InitUfsHeader(tvlib::ViewOf(UfsDevice("D", 100, c.maker)), "M", *block);
        for (size_t n = 0; n < kUfsLogicalUnits; ++n)
            EXPECT_EQ(block->Units[n].bMemoryType, c.after)
                << "maker " << c.maker << " boot " << int(c.bootId) << " LU" << n;
    }
}

TEST_F(UfsHeaderTest, UnitZeroNeverWrapsWhenTheOthersTakeMoreThanTheDevice) {
    auto block = NewBlock();
    block->Units[1].dNumAllocUnits = 0x11;
    block->Units[7].dNumAllocUnits = 0xFFFFFFFF;  // a 32-bit sum would wrap back below the capacity
    block->Units[0].dNumAllocUnits = 5;
    // 0x11 + 0xFFFFFFFF is 0x100000010, which 32 bits would cut to 0x10, below the capacity of
    // 0x20. The call must see the overrun, report FALSE and set unit 0 to 0.
    EXPECT_FALSE(InitUfsHeader(tvlib::ViewOf(UfsDevice("UFS(x)", 0x20, 1)), "M", *block));
    EXPECT_EQ(block->Units[0].dNumAllocUnits, 0u);
    EXPECT_EQ(std::string(block->ProductName), "UFS");  // the rest is set all the same
    block->Units[7].dNumAllocUnits = 0;
    // The others now take 0x11 units: a capacity of 0x10 is one short and fails, while 0x11 is
    // used up exactly and succeeds with nothing left for unit 0.
    EXPECT_FALSE(InitUfsHeader(tvlib::ViewOf(UfsDevice("UFS", 0x10, 1)), "M", *block));
    EXPECT_EQ(block->Units[0].dNumAllocUnits, 0u);
    EXPECT_TRUE(InitUfsHeader(tvlib::ViewOf(UfsDevice("UFS", 0x11, 1)), "M", *block));
    EXPECT_EQ(block->Units[0].dNumAllocUnits, 0u);
}

TEST_F(UfsHeaderTest, TheBufferLooksUpRecordAndMakerInItsLibrary) {
    TVKLibraryTables tables;
    // The maker number is an index into the manufacturer table: 2 picks the third name, 9 lies
    // outside.
    tables.Devices.push_back(UfsDevice("KM8F8001JM-B813(x)", 0x3B9A, 2));
    tables.Devices.push_back(UfsDevice("Other", 0x3B9A, 9));  // maker outside the table
    for (const char* m : {"A", "B", "TOSHIBA"}) {
        ManufacturerRecord r{};
        std::strcpy(r.Name, m);
        tables.Manufacturers.push_back(r);
    }
    CTVKLibrary library{TarvelKValues()};
    library.SetTables(std::move(tables));
    CMemoryMapFile buf;
    // The buffer is given a pointer; the library is declared first and so is destroyed after the
    // buffer.
    buf.SetLibrary(&library);

    auto block = NewBlock();
    EXPECT_TRUE(InitUfsHeader(buf, 0, *block));
    EXPECT_EQ(std::string(block->ManufacturerName), "TOSHIBA");
    EXPECT_EQ(std::string(block->ProductName), "KM8F8001JM-B813");
    // Runs on the block that still names TOSHIBA. An unknown maker is no failure: the call
    // succeeds and empties the name.
    EXPECT_TRUE(InitUfsHeader(buf, 1, *block));
    EXPECT_EQ(std::string(block->ManufacturerName), "");

    auto untouched = NewBlock();
    // One index below and one past the two records. bBootLunEn would be 1 had the call begun to
    // fill the block.
    for (int32_t device : {-1, 2}) {
        EXPECT_FALSE(InitUfsHeader(buf, device, *untouched));
        EXPECT_EQ(untouched->bBootLunEn, 0);
        EXPECT_EQ(untouched->Units[0].dNumAllocUnits, 0u);
    }
}

}  // namespace
