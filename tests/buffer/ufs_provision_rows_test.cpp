/*
 * Pins down how the provisioning block of a UFS device is shown and edited as a list of 104 rows.
 * A row number leads to an address, a name, a value text, a colour and a kind of edit, and the
 * store functions write typed or chosen values back into the block's bytes. Colours depend on the
 * block together with facts about the device, such as its maker, algorithm and capacity. The tests
 * mostly set raw bytes and read the row texts, or store through a row and read the raw bytes, so
 * that display and layout check each other.
 */
#include "control/buffer/ufs/ufs_provision_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// `kind` is the row the field has within unit 0, from 24 to 33, and each further unit adds ten
// rows. UnitRow(7, 30) is 24 + 70 + 6 = 100.
constexpr int UnitRow(int unit, int kind) {
    return kUfsUnitFirstRow + unit * kUfsUnitRows + (kind - kUfsUnitFirstRow);
}

// Cases take a new block each, so an edit made for one cannot colour or fill the next.
std::unique_ptr<UfsHeader> NewBlock() {
    auto b = std::make_unique<UfsHeader>();
    ResetUfsHeader(*b);
    return b;
}

// Goes by byte offset and not by field, so a test can prove where a value landed and in which byte
// order. The range must lie inside the block.
Bytes At(const UfsHeader& block, size_t offset, size_t length) {
    const auto* p = reinterpret_cast<const uint8_t*>(&block);
    return Bytes(p + offset, p + offset + length);
}

TVKDeviceRecord Device(const char* name, uint16_t algorithm, uint16_t maker, uint16_t capacity) {
    TVKDeviceRecord r{};
    // The record starts out zeroed and the copy stops one byte short, so the name keeps its
    // terminating NUL however long it is.
    std::strncpy(r.Name, name, sizeof r.Name - 1);
    r.Algorithm = algorithm;
    r.MemoryManufacturer = maker;
    r.ManagedCapacity = capacity;
    return r;
}

// Defaults that most tests build on; a test overrides only what its rule depends on. The record is
// a temporary that is gone after the return, so the facts must not point into it.
UfsDeviceFacts Facts(uint16_t maker = 46, uint16_t algorithm = 401, uint16_t capacity = 0x100) {
    return UfsDeviceFactsOf(tvlib::ViewOf(Device("KLUDG4UHDB-B2D1(UFS 3.1)", algorithm, maker, capacity)), "SAMSUNG");
}

class UfsProvisionRowsTest : public tvtest::IsolatedTest {};

TEST_F(UfsProvisionRowsTest, RowsGiveAddressSizeNameAndGroup) {
    // An address is 0x3E800 plus the field's offset in the block: ProductName at 148, or 0x94,
    // gives 0x3E894. The groups are rows 0 to 12 for the header, 13 to 23 for the device
    // descriptor, and then ten rows per unit, so unit 2 covers 44 to 53.
    const struct {
        int row;
        std::string address, name;
        size_t size;
        int groupFirst, groupLast;
    } cases[] = {
        {0, "0x3E800", "Signature", 8, 0, 12},
        {10, "0x3E894", "ProductName", 128, 0, 12},
        {12, "0x3E916", "Partitions", 2, 0, 12},
        {13, "0x3E918", "bLength", 1, 13, 23},
        {15, "0x3E91A", "Reserved1", 1, 13, 23},
        {23, "0x3E923", "Reserved2", 5, 13, 23},
        {24, "0x3E928", "bLUEnable", 1, 24, 33},
        {UnitRow(2, kUfsNumAllocUnitsKind), "0x3E94C", "dNumAllocUnits", 4, 44, 53},
        {103, "0x3E9A5", "Reserved", 3, 94, 103},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UfsRowAddressText(c.row), c.address) << c.row;
        EXPECT_EQ(UfsRowName(c.row), c.name) << c.row;
        EXPECT_EQ(UfsRowSize(c.row), c.size) << c.row;
        EXPECT_EQ(UfsRowGroupFirst(c.row), c.groupFirst) << c.row;
        EXPECT_EQ(UfsRowGroupLast(c.row), c.groupLast) << c.row;
    }
    // The text belongs to the group, so a row from its middle serves as well as its first one.
    EXPECT_EQ(UfsRowGroupText(5), "UFS\nHeader\n(Nonstandard)\n\n280 Bytes");
    EXPECT_EQ(UfsRowGroupText(20), "Device\nDescriptor\nConfigurable\nParameters\n(JESD220B)\n\n16 Bytes");
    EXPECT_EQ(UfsRowGroupText(UnitRow(7, 30)), "7 Unit\nDescriptor\nConfigurable\nParameters\n(JESD220B)\n\n16 Bytes");
    // These are the two numbers just outside the rows. They have no kind and an empty value, so a
    // caller with a bad row gets nothing to show.
    for (int row : {-1, kUfsProvisionRows}) {
        EXPECT_EQ(UfsRowKindOf(row), -1);
        EXPECT_EQ(UfsRowValueText(*NewBlock(), row), "");
    }
}

// A block as the editor makes it for a device of the library: the fixed
// fields are black and the device's names are taken.
TEST_F(UfsProvisionRowsTest, ResetAndInitBlockShowsTheFixedFieldsBlack) {
    TVKLibraryTables tables;
    tables.Devices.push_back(Device("KLUDG4UHDB-B2D1(UFS 3.1)", 401, 1, 0x3B9A));
    // The device above has maker number 1 and is expected to come out as SAMSUNG, the second
    // record. Makers are thus counted from 0, and the first record is there to expose a count from
    // 1.
    for (const char* m : {"A", "SAMSUNG"}) {
        ManufacturerRecord r{};
        std::strcpy(r.Name, m);
        tables.Manufacturers.push_back(r);
    }
    CTVKLibrary library{TarvelKValues()};
    library.SetTables(std::move(tables));
    CMemoryMapFile buf;
    // The buffer is given a pointer, so the library has to outlive it. Declaring the library first
    // ensures that, since locals are destroyed in reverse order.
    buf.SetLibrary(&library);
    auto block = NewBlock();
    ASSERT_TRUE(InitUfsHeader(buf, 0, *block));
    const UfsDeviceFacts device = UfsDeviceFactsOf(buf, 0);

    // Rows 16 and 19 are red straight after the setup because their zero values are not the
    // recommended ones. The last row shows the device's capacity given to unit 0 as a whole; its
    // descriptor is still disabled, so no colour rule applies to it.
    const struct {
        int row;
        std::string value;
        bool red;
    } cases[] = {
        {0, "UFSHEAD", false},
        {1, "1.2", false},
        {4, "0x01 : Enabled boot from Boot LU A (Default)", false},
        {5, "0x00 : Configuration Descriptor not locked (Default)", false},
        {6, "0xFFF8", false},
        {7, "0x00 : Provisioning Disabled (Dump)", false},
        {9, "SAMSUNG", false},
        {10, "KLUDG4UHDB-B2D1", false},
        {12, "0", false},
        {13, "0x90", false},
        {14, "0x01", false},
        {16, "0x00 : Boot feature disabled", true},
        {19, "0x00 : Configured LU0 has high priority", true},
        {23, "0x0000000000", false},
        {UnitRow(0, kUfsNumAllocUnitsKind), "0x00003B9A", false},  // unit 0 disabled
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UfsRowValueText(*block, c.row), c.value) << c.row;
        EXPECT_EQ(UfsRowIsRed(*block, c.row, device), c.red) << c.row;
    }

    // The wrong texts, Size and descriptor bytes turn red.
    std::memcpy(block->Signature, "UFSHEAX", 7);
    block->Version[2] = '3';
    block->Size = 0xFFF9;
    block->bLength = 0x91;
    block->bDescriptorType = 2;
    block->ProductName[0] = 'X';
    // All of these rows were black in the table above, so the red can come only from the edits
    // just made. Row 10, written as 9 + 1, is the product name, which is compared with the name
    // from the library.
    for (int row : {0, 1, 6, 9 + 1, 13, 14}) EXPECT_TRUE(UfsRowIsRed(*block, row, device)) << row;
    // Without a record the device is nobody: its names are empty.
    EXPECT_EQ(UfsDeviceFactsOf(buf, 1).ProductName, "");
}

TEST_F(UfsProvisionRowsTest, ProductNameStopsAtTheFirstBracket) {
    EXPECT_EQ(UfsProductName("H9HQ15AFAMBDAR"), "H9HQ15AFAMBDAR");
    // The first bracket ends the name even if more follow. A name that begins with a bracket
    // becomes empty.
    EXPECT_EQ(UfsProductName("KM8F8001JM-B813(x)(y)"), "KM8F8001JM-B813");
    EXPECT_EQ(UfsProductName("(x)"), "");
    EXPECT_EQ(Facts().ProductName, "KLUDG4UHDB-B2D1");
}

TEST_F(UfsProvisionRowsTest, HeaderChoiceRulesAndValuesWithoutText) {
    // Row 7 shows that a colour can depend on the algorithm: 400 wants value 1, 401 wants value 0,
    // and 300 has no wish, so the same zero is red, black and black. A value that has no text,
    // such as 8 in row 19, gives an empty string and stays black.
    const struct {
        int row;
        size_t offset;
        uint8_t value;
        uint16_t algorithm;
        std::string text;
        bool red;
    } cases[] = {
        {4, 14, 0, 401, "0x00 : Boot disabled", true},
        {4, 14, 2, 401, "0x02 : Enabled boot from Boot LU B", true},
        {5, 15, 1, 401, "0x01 : Configuration Descriptor locked", true},
        {7, 18, 0, 400, "0x00 : Provisioning Disabled (Dump)", true},
        {7, 18, 1, 400, "0x01 : Provisioning Enabled (Default)", false},
        {7, 18, 1, 401, "0x01 : Provisioning Enabled (Default)", true},
        {7, 18, 0, 300, "0x00 : Provisioning Disabled (Dump)", false},
        {8, 19, 3, 401, "0x03 : 52Mhz", true},
        {8, 19, 1, 401, "0x01 : 26Mhz", false},
        {17, 284, 5, 401, "", false},
        {17, 284, 1, 401, "0x01 : Device Descriptor access enabled", false},
        {19, 286, 0x7F, 401, "0x7F : All logical units have the same priority (Default)", false},
        {19, 286, 7, 401, "0x07 : Configured LU7 has high priority", true},
        {19, 286, 8, 401, "", false},
        {20, 287, 3, 401, "0x03 : Vendor define", true},
        {20, 287, 0, 401, "0x00 : Erase (Default)", false},
        {21, 288, 0x0F, 401, "0x0F", false},
    };
    for (const auto& c : cases) {
        auto block = NewBlock();
        // Writing the raw byte allows values that no list offers, and it checks at the same time
        // that the row reads from this offset.
        reinterpret_cast<uint8_t*>(block.get())[c.offset] = c.value;
        EXPECT_EQ(UfsRowValueText(*block, c.row), c.text) << c.row << " " << int(c.value);
        EXPECT_EQ(UfsRowIsRed(*block, c.row, Facts(46, c.algorithm)), c.red) << c.row << " " << int(c.value);
    }
}

TEST_F(UfsProvisionRowsTest, BootAndMemoryTypeColoursFollowUnitAndMaker) {
    // Boot id 1 belongs on unit 1 and id 2 on unit 2; elsewhere they are red, and so is id 0 on
    // those two units. Memory type 3 is black on units 1 and 2 for maker 46, and type 4 on unit 2
    // for maker 59 but not for 46. On a disabled unit the same values have no colour.
    const struct {
        int unit;
        bool enabled;
        uint8_t bootId, memoryType;
        uint16_t maker;
        bool bootRed, typeRed;
    } cases[] = {
        {1, true, 1, 3, 46, false, false},
        {3, true, 1, 3, 46, true, true},
        {1, true, 1, 3, 23, false, true},  // type 3 is black for maker 46 only
        {2, true, 2, 4, 59, false, false},
        {2, true, 2, 4, 46, false, true},
        {1, true, 2, 0, 46, true, true},
        {2, true, 1, 3, 46, true, false},
        {2, true, 0, 0, 46, true, true},
        {0, true, 0, 0, 46, false, false},
        {5, true, 0, 1, 46, false, true},
        {4, true, 0, 6, 46, false, true},
        {6, true, 3, 7, 46, false, false},  // values without a rule
        {3, false, 1, 3, 46, false, false},
        {1, false, 0, 5, 46, false, false},
    };
    for (const auto& c : cases) {
        auto block = NewBlock();
        UfsUnitDescriptor& u = block->Units[c.unit];
        u.bLUEnable = c.enabled ? 1 : 0;
        u.bBootLunID = c.bootId;
        u.bMemoryType = c.memoryType;
        // Only the maker varies between cases, so a changed type colour for equal unit and type,
        // as with makers 46 and 23, is due to it.
        const UfsDeviceFacts device = Facts(c.maker);
        EXPECT_EQ(UfsRowIsRed(*block, UnitRow(c.unit, kUfsBootLunIdKind), device), c.bootRed)
            << "LU" << c.unit << " boot " << int(c.bootId);
        EXPECT_EQ(UfsRowIsRed(*block, UnitRow(c.unit, kUfsMemoryTypeKind), device), c.typeRed)
            << "LU" << c.unit << " type " << int(c.memoryType) << " maker " << c.maker;
    }
}

TEST_F(UfsProvisionRowsTest, DisabledUnitIsStruckOutAndLosesItsRed) {
    auto block = NewBlock();
    UfsUnitDescriptor& u = block->Units[3];
    // The values follow the order of the unit's rows, beginning with the enable byte. They are
    // picked so that nearly every setting breaks its rule: boot id 1 does not belong on unit 3,
    // for instance, and 5 allocation units do not add up to 0x100.
    u = {1, 1, 2, 1, 5, 1, 0x0E, 3, 0, {0, 0, 0}};
    const UfsDeviceFacts device = Facts(46, 401, 0x100);
    // Kind 26, write protection, is missing on purpose: its value 2 is not red but is set apart by
    // the lighter font checked below.
    const std::vector<int> redKinds = {25, 27, 28, 29, 30, 31};
    for (int kind = kUfsUnitFirstRow; kind < kUfsUnitFirstRow + kUfsUnitRows; ++kind) {
        const int row = UnitRow(3, kind);
        const bool red = std::find(redKinds.begin(), redKinds.end(), kind) != redKinds.end();
        EXPECT_EQ(UfsRowIsRed(*block, row, device), red) << kind;
        EXPECT_EQ(UfsRowFontOf(*block, row), kind == kUfsWriteProtectKind ? UfsRowFont::ExtraLight : UfsRowFont::Normal)
            << kind;
    }
    // Only the enable byte changes. The other settings keep the values that were red a moment ago,
    // so the loop proves that a disabled unit hides the colour whatever it holds.
    u.bLUEnable = 0;
    for (int kind = kUfsUnitFirstRow; kind < kUfsUnitFirstRow + kUfsUnitRows; ++kind) {
        const int row = UnitRow(3, kind);
        EXPECT_FALSE(UfsRowIsRed(*block, row, device)) << kind;
        EXPECT_EQ(UfsRowFontOf(*block, row), UfsRowFont::StruckOut) << kind;
    }
    // Being struck out wins over the light font that this row has on an enabled unit. Unit 2 was
    // not touched, so units are disabled after a reset.
    EXPECT_EQ(UfsRowFontOf(*block, UnitRow(2, kUfsWriteProtectKind)), UfsRowFont::StruckOut);
    // A row of the device descriptor belongs to no unit, so disabled units do not strike it out.
    EXPECT_EQ(UfsRowFontOf(*block, 19), UfsRowFont::Normal);
    // The other settings of an enabled unit are black.
    u = {1, 0, 0, 0, 0, 0, 0x0C, 2, 0, {0, 0, 0}};
    // Allocation units are left out because their colour depends on the sum over all units. That
    // sum is 0 here against a capacity of 0x100, so the row would be red.
    for (int kind = kUfsUnitFirstRow; kind < kUfsUnitFirstRow + kUfsUnitRows; ++kind)
        if (kind != kUfsNumAllocUnitsKind) {
            EXPECT_FALSE(UfsRowIsRed(*block, UnitRow(3, kind), device)) << kind;
        }
}

TEST_F(UfsProvisionRowsTest, AllocationUnitsMustAddUpToTheCapacity) {
    // The sum over all eight units is held against the capacity: 0x80 + 0x40 + 0x40 = 0x100 is
    // black, one less is red. The last case is the one that needs a wide sum: 0x101 + 0xFFFFFFFF
    // is 0x100000100, whose low 32 bits are 0x100 and would look right.
    const struct {
        uint32_t units[8];
        bool red;
    } cases[] = {
        {{0x80, 0x40, 0x40, 0, 0, 0, 0, 0}, false},
        {{0x80, 0x40, 0x3F, 0, 0, 0, 0, 0}, true},
        {{0xC0, 0, 0, 0, 0, 0, 0, 0x40}, false},        // a disabled unit counts too
        {{0x100, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF}, true},  // no 32-bit wrap
        {{0x101, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF}, true},
    };
    const UfsDeviceFacts device = Facts(46, 401, 0x100);
    for (const auto& c : cases) {
        auto block = NewBlock();
        for (int n = 0; n < 8; ++n) block->Units[n].dNumAllocUnits = c.units[n];
        block->Units[0].bLUEnable = 1;
        block->Units[1].bLUEnable = 1;
        // A wrong sum cannot be pinned on one unit, so both enabled units must show the same
        // colour, while a disabled one stays black even when the sum is wrong.
        EXPECT_EQ(UfsRowIsRed(*block, UnitRow(0, kUfsNumAllocUnitsKind), device), c.red) << c.units[2];
        EXPECT_EQ(UfsRowIsRed(*block, UnitRow(1, kUfsNumAllocUnitsKind), device), c.red) << c.units[2];
        EXPECT_FALSE(UfsRowIsRed(*block, UnitRow(2, kUfsNumAllocUnitsKind), device));  // disabled
    }
}

TEST_F(UfsProvisionRowsTest, EditKindFollowsTheAlgorithm) {
    // Algorithm 400 allows no edit in these rows, 401 offers lists wherever there is a choice, and
    // others fall back to typing. A hex limit is two digits per byte, so the five bytes of row 23
    // take 10. A text limit is 127, which leaves one of the 128 bytes for the NUL.
    const struct {
        int row;
        UfsEditKind k400, k401, other;
        int limit;
    } cases[] = {
        {0, UfsEditKind::None, UfsEditKind::List, UfsEditKind::None, 0},
        {2, UfsEditKind::None, UfsEditKind::Hex, UfsEditKind::Hex, 2},
        {4, UfsEditKind::None, UfsEditKind::List, UfsEditKind::None, 0},
        {6, UfsEditKind::None, UfsEditKind::None, UfsEditKind::None, 0},
        {9, UfsEditKind::None, UfsEditKind::List, UfsEditKind::Text, 127},
        {10, UfsEditKind::None, UfsEditKind::List, UfsEditKind::Text, 127},
        {11, UfsEditKind::None, UfsEditKind::Hex, UfsEditKind::Hex, 4},
        {12, UfsEditKind::None, UfsEditKind::List, UfsEditKind::Decimal, 0},
        {13, UfsEditKind::None, UfsEditKind::None, UfsEditKind::None, 0},
        {21, UfsEditKind::None, UfsEditKind::List, UfsEditKind::None, 0},
        {22, UfsEditKind::None, UfsEditKind::Hex, UfsEditKind::Hex, 4},
        {23, UfsEditKind::None, UfsEditKind::Hex, UfsEditKind::Hex, 10},
        {UnitRow(4, 24), UfsEditKind::None, UfsEditKind::List, UfsEditKind::None, 0},
        {UnitRow(4, 28), UfsEditKind::None, UfsEditKind::Hex, UfsEditKind::Hex, 8},
        {UnitRow(4, 32), UfsEditKind::None, UfsEditKind::Hex, UfsEditKind::Hex, 4},
        {UnitRow(4, 33), UfsEditKind::None, UfsEditKind::Hex, UfsEditKind::Hex, 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UfsRowEditOf(c.row, 400).Kind, c.k400) << c.row;
        EXPECT_EQ(UfsRowEditOf(c.row, 401).Kind, c.k401) << c.row;
        const UfsRowEdit other = UfsRowEditOf(c.row, 402);
        EXPECT_EQ(other.Kind, c.other) << c.row;
        // A row without an edit has no meaningful limit, so the number is compared only where
        // typing or choosing is possible.
        if (other.Kind != UfsEditKind::None) {
            EXPECT_EQ(other.Limit, c.limit) << c.row;
        }
    }
    // Decides whether a key pressed on a row opens its editor with that character. A row that
    // cannot be edited must refuse even a digit.
    EXPECT_TRUE(UfsEditStartsWith({UfsEditKind::Hex, 2}, U'f'));
    EXPECT_FALSE(UfsEditStartsWith({UfsEditKind::Hex, 2}, U'g'));
    EXPECT_FALSE(UfsEditStartsWith({UfsEditKind::Decimal, 0}, U'a'));
    EXPECT_TRUE(UfsEditStartsWith({UfsEditKind::Text, 127}, U'('));
    EXPECT_FALSE(UfsEditStartsWith({UfsEditKind::None, 0}, U'1'));
}

TEST_F(UfsProvisionRowsTest, TypedHexValuesLandAtTheFieldsWidthAndOrder) {
    // Numbers are stored with the low byte first, so "1234" becomes 34 12. The reserved fields of
    // five and three bytes keep the order in which they are typed. Short input is filled with
    // zeros on the left: "1" in row 23 ends in the last byte. An empty input stores zero.
    const struct {
        int row;
        std::string digits;
        size_t offset;
        Bytes bytes;
        std::string shown;
    } cases[] = {
        {UnitRow(2, kUfsNumAllocUnitsKind), "12", 296 + 32 + 4, {0x12, 0, 0, 0}, "0x00000012"},
        {UnitRow(7, kUfsNumAllocUnitsKind), "DeadBeef", 296 + 112 + 4, {0xEF, 0xBE, 0xAD, 0xDE}, "0xDEADBEEF"},
        {23, "0102030405", 291, {1, 2, 3, 4, 5}, "0x0102030405"},
        {23, "1", 291, {0, 0, 0, 0, 1}, "0x0000000001"},
        {UnitRow(1, 33), "ABCDEF", 296 + 16 + 13, {0xAB, 0xCD, 0xEF}, "0xABCDEF"},
        {22, "1234", 289, {0x34, 0x12}, "0x1234"},
        {UnitRow(0, 32), "0F", 296 + 11, {0x0F, 0}, "0x000F"},
        {11, "00FF", 276, {0xFF, 0}, "0x00FF"},
        {15, "7e", 282, {0x7E}, "0x7E"},
        {3, "", 13, {0}, "0x00"},
    };
    for (const auto& c : cases) {
        auto block = NewBlock();
        // The field is filled with a foreign value first, so a byte that the store leaves out
        // stays 0x99 and fails the comparison.
        std::memset(reinterpret_cast<uint8_t*>(block.get()) + c.offset, 0x99, c.bytes.size());
        ASSERT_TRUE(UfsStoreHex(*block, c.row, c.digits)) << c.row;
        EXPECT_EQ(At(*block, c.offset, c.bytes.size()), c.bytes) << c.row;
        EXPECT_EQ(UfsRowValueText(*block, c.row), c.shown) << c.row;
        // The editor opens with the shown value without its "0x", so the digits have the field's
        // full width and are upper case even if "7e" was typed.
        EXPECT_EQ(UfsRowEditText(*block, c.row), c.shown.substr(2)) << c.row;
    }
    // Too many digits, other characters and rows that are not typed in hex
    // change nothing.
    auto block = NewBlock();
    const auto before = std::make_unique<UfsHeader>(*block);
    // Three digits do not fit a field of one byte. The value has to be refused as a whole, since
    // cutting it to "00" or "10" would store something that was not typed.
    EXPECT_FALSE(UfsStoreHex(*block, 2, "100"));
    EXPECT_FALSE(UfsStoreHex(*block, 23, "01020304050"));
    EXPECT_FALSE(UfsStoreHex(*block, 22, "12G4"));
    EXPECT_FALSE(UfsStoreHex(*block, 6, "1"));
    EXPECT_FALSE(UfsStoreHex(*block, UnitRow(0, 24), "1"));
    // Comparing the complete block also catches a refused input that wrote some of its digits
    // before it was turned down.
    EXPECT_EQ(std::memcmp(block.get(), before.get(), sizeof(UfsHeader)), 0);
}

TEST_F(UfsProvisionRowsTest, PartitionsStayBelow4070) {
    auto block = NewBlock();
    ASSERT_TRUE(UfsStoreDecimal(*block, 12, "4069"));
    EXPECT_EQ(block->Partitions, 4069);
    EXPECT_EQ(UfsRowValueText(*block, 12), "4069");
    // Each of these breaks a different shortcut: 65536 would become 0 in the 16-bit field, the
    // long number overflows a 64-bit integer, "12a" would pass a parser that stops at the letter,
    // and -1 would wrap to a large count.
    for (const char* refused : {"4070", "65536", "99999999999999999999999", "12a", "-1"}) {
        EXPECT_FALSE(UfsStoreDecimal(*block, 12, refused)) << refused;
        EXPECT_EQ(block->Partitions, 4069) << refused;
    }
    // Leading zeros do not mean octal, in which this would be 10.
    ASSERT_TRUE(UfsStoreDecimal(*block, 12, "0012"));
    EXPECT_EQ(block->Partitions, 12);
    EXPECT_FALSE(UfsStoreDecimal(*block, 11, "1"));

    // The value of the text decides, not its length: "000" still passes, 4069 is the last number
    // that does, and ten nines must be refused without overflowing.
    const struct {
        std::string text;
        bool more;
    } typing[] = {{"", true},      {"406", true},  {"4069", true},      {"4070", false},
                  {"5000", false}, {"000", true},  {"9999999999", false}};
    for (const auto& t : typing) EXPECT_EQ(UfsPartitionsTakesDigit(t.text), t.more) << t.text;

    // The list runs from 0 to 4069, which makes 4070 entries, and an entry's index is its value.
    const auto entries = UfsRowListEntries(12, Facts());
    ASSERT_EQ(entries.size(), 4070u);
    EXPECT_EQ(entries.back(), "4069");
    EXPECT_TRUE(UfsStoreListEntry(*block, 12, 4069, Facts()));
    EXPECT_EQ(block->Partitions, 4069);
    EXPECT_FALSE(UfsStoreListEntry(*block, 12, 4070, Facts()));
    // A count that came in from elsewhere can be higher than the list goes. It has no entry, and
    // -1 says so instead of pointing at a wrong one.
    block->Partitions = 5000;
    EXPECT_EQ(UfsRowListIndex(*block, 12, Facts()), -1);
}

// Every list entry stores the value whose text it is, and the value reads
// back as that entry.
TEST_F(UfsProvisionRowsTest, EveryListEntryRoundTrips) {
    const UfsDeviceFacts device = Facts();
    for (int row = 0; row < kUfsProvisionRows; ++row) {
        // The partition count is skipped here because its 4070 entries are covered by the test
        // above. Comparing `row` with a kind works because header rows have their own number as
        // kind.
        if (UfsRowEditOf(row, 401).Kind != UfsEditKind::List || row == kUfsPartitionsKind) continue;
        const auto entries = UfsRowListEntries(row, device);
        ASSERT_FALSE(entries.empty()) << row;
        for (size_t i = 0; i < entries.size(); ++i) {
            auto block = NewBlock();
            // The name field is left without any NUL. A store that copied only the letters would
            // read back with a tail of z and fail the comparison.
            std::memset(block->ManufacturerName, 'z', sizeof block->ManufacturerName);
            ASSERT_TRUE(UfsStoreListEntry(*block, row, static_cast<int>(i), device)) << row;
            EXPECT_EQ(UfsRowValueText(*block, row), entries[i]) << row << " " << i;
            EXPECT_EQ(UfsRowListIndex(*block, row, device), static_cast<int>(i)) << row;
        }
        // The first index past the end must be refused, on a fresh block so that earlier stores
        // play no part.
        EXPECT_FALSE(UfsStoreListEntry(*NewBlock(), row, static_cast<int>(entries.size()), device)) << row;
    }
    // The values behind a few entries.
    auto block = NewBlock();
    // An index is not always the value it stores. Entries 0 to 7 of this row are the units, and
    // entry 8 stands for equal priority, which is 0x7F. The same holds below, where index 2 stores
    // 0x0E and index 1 stores 2.
    UfsStoreListEntry(*block, 19, 8, device);
    EXPECT_EQ(block->bHighPriorityLUN, 0x7F);
    UfsStoreListEntry(*block, UnitRow(5, 30), 2, device);
    EXPECT_EQ(block->Units[5].bLogicalBlockSize, 0x0E);
    UfsStoreListEntry(*block, UnitRow(5, 31), 1, device);
    EXPECT_EQ(block->Units[5].bProvisioningType, 2);
    // All eight bytes are overwritten, the last one included, so the check shows that the entry
    // stores the closing NUL along with the seven letters.
    std::memset(block->Signature, 'x', 8);
    UfsStoreListEntry(*block, 0, 0, device);
    EXPECT_EQ(At(*block, 0, 8), (Bytes{'U', 'F', 'S', 'H', 'E', 'A', 'D', 0}));
    // The two name rows offer a single entry each, taken from the device facts and not from a
    // fixed list.
    EXPECT_EQ(UfsRowListEntries(9, device), std::vector<std::string>{"SAMSUNG"});
    EXPECT_EQ(UfsRowListEntries(10, device), std::vector<std::string>{"KLUDG4UHDB-B2D1"});
}

TEST_F(UfsProvisionRowsTest, TypedNamesClearTheFieldAndKeepItsLastNul) {
    auto block = NewBlock();
    std::memset(block->ProductName, 'q', sizeof block->ProductName);
    ASSERT_TRUE(UfsStoreText(*block, 10, "ABC"));
    EXPECT_EQ(At(*block, 148, 4), (Bytes{'A', 'B', 'C', 0}));
    // The rest of the 128-byte field, 128 - 4 = 124 bytes, has to be zero, so no part of a longer
    // earlier name remains in the block.
    EXPECT_EQ(At(*block, 152, 124), Bytes(124, 0));
    ASSERT_TRUE(UfsStoreText(*block, 9, std::string(200, 'm')));
    EXPECT_EQ(UfsRowValueText(*block, 9), std::string(127, 'm'));
    // Input of 200 characters is cut to 127 and accepted, unlike hex input that is too long. The
    // last byte stays NUL, so the name can always be read as a C string.
    EXPECT_EQ(block->ManufacturerName[127], 0);
    // A cut never splits a character.
    ASSERT_TRUE(UfsStoreText(*block, 9, std::string(126, 'm') + "\xC3\xA9"));
    // The two bytes C3 A9 form one UTF-8 character at places 126 and 127, and only the first of
    // them would fit before the NUL. Keeping it would leave broken text, so the whole character
    // goes and 126 letters remain.
    EXPECT_EQ(UfsRowValueText(*block, 9), std::string(126, 'm'));
    EXPECT_FALSE(UfsStoreText(*block, 0, "X"));
}

}  // namespace
