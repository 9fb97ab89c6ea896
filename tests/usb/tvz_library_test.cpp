// The Tarvel-Z device library: library images written by the tests, their
// entries widened to records (against a python model of the widening), the
// name, adapter, package and manufacturer tables, the lookups, and images
// that are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "models/tarvel_z/tarvel_z_values.h"
#include "models/tarvel_z/tvz_library.h"
#include "tests/support/test_env.h"
#include "tests/usb/forwarding_device.h"
#include "tests/usb/frame_fixture.h"
#include "tests/support/tvz_library_image.h"

namespace {

using tvtest::ReadFile;
using tvtest::WriteFile;

using namespace tvzimage;

// Three makers, four adapters, two packages and five devices.
Library Small() {
    // Makers, adapters and packages are numbered from 0 in the order they are added, and the
    // devices name them by those numbers. Tests that extend this library count on it: the next
    // maker added is 3, the next adapter 4, the next package 2.
    Library lib;
    for (const char* m : {"Amic", "Bright", "Cobalt"}) lib.Maker(m);
    for (const char* a : {"AD-DIP", "AD-PLCC", "AD-TSOP", "AD-BGA"}) lib.Adapter(a);
    lib.AddPackage({});
    lib.AddPackage({"TSOP", "T2", 48, "T3", "T4", 4});
    lib.Device(0, Entry(0, "A29040", Record({.adapter = 0, .package = 0, .pack = 7})));
    // Pack 0x8007 has its top bit set, so a getter that read the field as a signed 16-bit number
    // would return a negative value.
    lib.Device(0, Entry(1, "B2716", Record({.adapter = 1, .package = 1, .pack = 0x8007, .width = 16})));
    lib.Device(1, Entry(2, "C22V10", Record({.adapter = 2, .size = 5892, .width = 1, .algorithm = 343})));
    // B2716 of the same maker appears a second time, and A29040 again in lower case below, so that
    // the lookups have a duplicate and a near match to tell apart.
    lib.Device(2, Entry(1, "B2716", Record({.adapter = 3})));
    lib.Device(2, Entry(0, "a29040", Record({.adapter = 0})));
    return lib;
}

// Fixture for the library tests. Most of them need just `lib` and the files in the module
// directory; the receiving tests also use the simulated bus, link and recorded host messages that
// come from LinkTest.
class TvzLibraryTest : public tvusbtest::LinkTest {
protected:
    TvzLibraryTest() { MakeLink(TarvelZValues()); }

    std::shared_ptr<usbsim::Unit> AddZ() {
        usbsim::UnitConfig c;
        c.model = usbsim::Model::Z;
        return AddUnit(c);
    }
    // Writes the image to the path the library itself gives for this unit and loads it from there,
    // so a test goes through the real file and not through memory. The result is that of
    // LoadSelectFile; LastError tells why a load failed.
    BOOL Load(const std::string& image, int32_t unit = -1) {
        WriteFile(lib.CacheFilePath(unit), image);
        return lib.LoadSelectFile(unit);
    }
    // Names in table order with duplicates kept, so that one comparison checks the count, the
    // order and the texts.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (int32_t i = 0; i < lib.DeviceCount(); ++i) names.push_back(lib.GetDeviceName(i));
        return names;
    }

    CTVZLibrary lib;
};

TEST_F(TvzLibraryTest, FileNamesFollowTheUnitChoice) {
    EXPECT_EQ(lib.CacheFilePath(-1), env.moduleDir() + "/select_tvz.dat");
    EXPECT_EQ(lib.CacheFilePath(0), env.moduleDir() + "/select0_tvz.dat");
    EXPECT_EQ(lib.CacheFilePath(1), env.moduleDir() + "/select1_tvz.dat");
    // Only the file of unit 1 is written in this test, so the load works only if LoadSelectFile
    // picks its file by the same rule as CacheFilePath.
    ASSERT_TRUE(Load(Small().Image(), 1)) << lib.LastError();
    EXPECT_EQ(lib.DeviceCount(), 5);
}

// Every field of the widened records against the python model, for entries
// of random bytes in the three device sections.
TEST_F(TvzLibraryTest, RecordsMatchTheWideningModel) {
    // Widths on both sides of 1, 8, 16 and 32, where rounding up to a wider unit would change its
    // result, with 0 and oversized values added. Random bytes alone would seldom hit these edges.
    const uint8_t widths[] = {0, 1, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 64, 200};
    Library image = Small();
    for (auto& s : image.sections) s.clear();
    std::string lines;
    // 1920 bytes: 40 records of 47 bytes, then one maker byte for each record, read below at 47 *
    // 40 + i.
    const std::vector<uint8_t> random = tvtest::RandomBytes(47 * 40 + 40, 46);
    for (size_t i = 0; i < 40; ++i) {
        std::string record(reinterpret_cast<const char*>(random.data() + 47 * i), 47);
        // Byte 23 of the packed record is the width; the other 46 bytes stay random.
        record[23] = static_cast<char>(widths[i % std::size(widths)]);
        std::string name;
        // Lengths run from 0 to 23, so entries 20 to 23 include names past the 20 characters a
        // record keeps, and entries 0 and 24 have none. Entry 2, for example, is named "CD".
        for (size_t k = 0; k < i % 24; ++k) name += static_cast<char>('A' + (i + k) % 26);
        const std::string entry = Entry(random[47 * 40 + i], name, record);
        // Entries 0 to 15 go to section 0, 16 to 29 to section 1 and 30 to 39 to section 2.
        // Sections are read in that order, so entry i becomes record i and the model's rows can be
        // matched by position.
        const size_t section = i < 16 ? 0 : i < 30 ? 1 : 2;
        image.Device(section, entry);
        std::ostringstream hex;
        // The unsigned loop variable matters: a plain char of 0x80 or more could be negative and
        // would print as a long run of f digits.
        for (unsigned char c : entry) hex << std::hex << (c < 16 ? "0" : "") << static_cast<int>(c);
        // The model gets a group number and the entry in hex. Sections 1 and 2 both count as group
        // 1, as in the loaded records.
        lines += std::to_string(section == 0 ? 0 : 1) + " " + hex.str() + "\n";
    }
    ASSERT_TRUE(Load(image.Image())) << lib.LastError();
    ASSERT_EQ(lib.DeviceCount(), 40);

    const std::string input = env.Path("entries.txt");
    WriteFile(input, lines);
    const std::string command = std::string(TVZ_PYTHON) + " " + TVZ_WIDEN_MODEL + " " + input;
    FILE* model = ::popen(command.c_str(), "r");
    ASSERT_NE(model, nullptr);
    std::string output;
    char buffer[4096];
    // The pipe is read to its end before pclose, so the model can't block on a full pipe or be cut
    // off while it writes.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, model)) > 0;) output.append(buffer, n);
    // A model that fails must stop the test here; otherwise its short output would look like a
    // fault of the library.
    ASSERT_EQ(::pclose(model), 0) << output;

    using Field = std::function<std::string(const TvzDeviceRecord&)>;
    // Both helpers turn a pointer to member into a reader that gives decimal text. std::to_string
    // promotes a uint8_t to int, so a byte shows as a number and not as a character.
    auto num = [](auto member) -> Field { return [member](const TvzDeviceRecord& r) { return std::to_string(r.*member); }; };
    auto at = [](auto member, size_t i) -> Field {
        return [member, i](const TvzDeviceRecord& r) { return std::to_string((r.*member)[i]); };
    };
    // The keys are the names the model prints, which may differ from the member names: u11 is read
    // from FileFamily. A field added to the model needs an entry here, or the comparison stops at
    // the unknown name.
    const std::map<std::string, Field> fields = {
        {"Manufacturer", num(&TvzDeviceRecord::Manufacturer)},
        {"NameLength", num(&TvzDeviceRecord::NameLength)},
        {"Name",
         [](const TvzDeviceRecord& r) {
             // The name is compared as hex, so no byte of it can be taken for the space or '='
             // that separates the pairs. "BC" gives 4243, and an empty name gives "-" so that the
             // pair still has a value.
             std::ostringstream hex;
             for (unsigned char c : r.NameView()) hex << std::hex << (c < 16 ? "0" : "") << static_cast<int>(c);
             return hex.str().empty() ? std::string("-") : hex.str();
         }},
        {"Group", num(&TvzDeviceRecord::Group)},
        {"Algorithm", num(&TvzDeviceRecord::Algorithm)},
        {"u02", num(&TvzDeviceRecord::u02)},
        {"Adapter", num(&TvzDeviceRecord::Adapter)},
        {"BitView", num(&TvzDeviceRecord::BitView)},
        {"u07a", at(&TvzDeviceRecord::u07, 0)},
        {"u07b", at(&TvzDeviceRecord::u07, 1)},
        {"u11", num(&TvzDeviceRecord::FileFamily)},
        {"PackIndex", num(&TvzDeviceRecord::PackIndex)},
        {"u14a", at(&TvzDeviceRecord::u14, 0)},
        {"u14b", at(&TvzDeviceRecord::u14, 1)},
        {"u14c", at(&TvzDeviceRecord::u14, 2)},
        {"Package", num(&TvzDeviceRecord::Package)},
        {"Size", num(&TvzDeviceRecord::Size)},
        {"Width", num(&TvzDeviceRecord::Width)},
        {"UserFuses", num(&TvzDeviceRecord::UserFuses)},
        {"u26a", at(&TvzDeviceRecord::u26, 0)},
        {"u26b", at(&TvzDeviceRecord::u26, 1)},
        {"LineLength", num(&TvzDeviceRecord::LineLength)},
        {"u32", num(&TvzDeviceRecord::u32)},
        {"UserFuseHigh", num(&TvzDeviceRecord::UserFuseHigh)},
        {"UserFuseLow", num(&TvzDeviceRecord::UserFuseLow)},
        {"u38a", at(&TvzDeviceRecord::u38, 0)},
        {"u38b", at(&TvzDeviceRecord::u38, 1)},
        {"u38c", at(&TvzDeviceRecord::u38, 2)},
        {"u41a", at(&TvzDeviceRecord::u41, 0)},
        {"u41b", at(&TvzDeviceRecord::u41, 1)},
    };

    std::istringstream rows(output);
    std::string row;
    int32_t index = 0;
    while (std::getline(rows, row)) {
        const TvzDeviceRecord* r = lib.Record(index);
        ASSERT_NE(r, nullptr) << "model gave more records than were loaded";
        std::istringstream pairs(row);
        std::string pair;
        size_t seen = 0;
        while (pairs >> pair) {
            // A pair is name=value, split at the first '='.
            const size_t eq = pair.find('=');
            const auto field = fields.find(pair.substr(0, eq));
            ASSERT_NE(field, fields.end()) << pair;
            EXPECT_EQ(field->second(*r), pair.substr(eq + 1)) << "record " << index << " " << field->first;
            ++seen;
        }
        // A known field missing from the row would otherwise pass unnoticed, because the loop
        // checks just what the model printed.
        EXPECT_EQ(seen, fields.size());
        ++index;
    }
    // The null check in the loop catches surplus rows; this catches missing ones, including an
    // empty output.
    EXPECT_EQ(index, 40);
}

TEST_F(TvzLibraryTest, TablesGettersAndCatalog) {
    ASSERT_TRUE(Load(Small().Image())) << lib.LastError();
    EXPECT_EQ(lib.GetLibVer(), "TVZ-LIB-0001");
    EXPECT_EQ(lib.ManufacturerCount(), 3);
    EXPECT_EQ(lib.AdapterCount(), 4u);
    EXPECT_EQ(lib.PackageCount(), 2u);
    // The row in the image stores 0xF0 for this section. Stored offsets are 16 less than the
    // position in the image, and the library shows the position.
    EXPECT_EQ(lib.Sections()[0].Offset, 0x100u);
    EXPECT_EQ(Names(), (std::vector<std::string>{"A29040", "B2716", "C22V10", "B2716", "a29040"}));

    struct Want {
        const char* maker;
        const char* adapter;
        long pack;
        uint8_t group;
        const char* package;
        uint8_t width;
    };
    // The devices of sections 1 and 2 are fuse maps: one bit wide.
    const Want want[] = {{"Amic", "AD-DIP", 7, 0, "PLCC28", 8},      {"Bright", "AD-PLCC", 0x8007, 0, "TSOP48", 16},
                         {"Cobalt", "AD-TSOP", 0, 1, "PLCC28", 1},   {"Bright", "AD-BGA", 0, 1, "PLCC28", 1},
                         {"Amic", "AD-DIP", 0, 1, "PLCC28", 1}};
    // The record and the view must agree for one index: the getters read the record's numbers
    // through the tables, while the view carries the adapter and package as ready texts and the
    // maker still as a number.
    for (int32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lib.GetManufacture(i), want[i].maker);
        EXPECT_EQ(lib.GetAdapterName(i), want[i].adapter);
        EXPECT_EQ(lib.GetPackIndex(i), want[i].pack);
        EXPECT_EQ(lib.Record(i)->Group, want[i].group);
        const DeviceView* view = lib.View(i);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->NameView(), lib.GetDeviceName(i));
        EXPECT_STREQ(lib.ManufacturerName(view->Manufacturer), want[i].maker);
        EXPECT_EQ(view->Adapter, want[i].adapter);
        EXPECT_EQ(view->Package, want[i].package);
        EXPECT_EQ(view->Width, want[i].width);
    }
    const TvzPackageRecord* p = lib.Package(1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->Name4), "T4");
    EXPECT_EQ(p->Pins, 48);
    EXPECT_EQ(p->c, 4);
    // This device is 16 bits wide, so an end of 0x1FF means 0x200 bytes, or 0x100 words of two
    // bytes. Ends are inclusive.
    EXPECT_EQ(lib.View(1)->BufferEnd, 0x1FF);
    EXPECT_EQ(lib.View(2)->Algorithm, 343u);
    // Index 5 is the first one past the five devices: the view is null, but the name is an empty
    // text.
    EXPECT_EQ(lib.View(5), nullptr);
    EXPECT_EQ(lib.GetDeviceName(5), "");

    // Bright has a B2716 at 1 and at 3; the lookup gives the first.
    EXPECT_EQ(lib.FindDevice("Bright", "B2716"), 1);
    EXPECT_EQ(lib.FindDevice("Amic", "a29040"), 4);  // case counts
    EXPECT_EQ(lib.FindDevice("amic", "A29040"), -1);
    // A29040 exists, but under Amic: maker and name must match in the same device.
    EXPECT_EQ(lib.FindDevice("Cobalt", "A29040"), -1);
}

// What the buffer reads of a device: fuse maps (devices of sections 1 and 2,
// or of bit-view mode 9) are one bit wide; modes 1, 8 and 9 take the old
// CRC; the line length, the package's pins and the user fuses (address
// high half first) come along; the buffer ends cover the whole device.
TEST_F(TvzLibraryTest, CatalogViewCarriesWhatTheBufferReads) {
    // Just the device sections are emptied; the adapters and packages of Small stay for the new
    // devices to refer to.
    Library image = Small();
    for (size_t s = 0; s < 3; ++s) image.sections[s].clear();
    const struct {
        const char* name;
        size_t section;
        Rec record;
        // The width expected in the view, not the one stored: 12 is rounded up to 16, and a fuse
        // map gives 1 whether its record says 0, 1 or 8.
        uint8_t width;
        bool oldCrc;
        // Pins come from the package table: 28 for package 0, 48 for package 1, and 0 when the
        // package number lies past the table.
        uint16_t pins;
        // Last buffer position, inclusive. A fuse map has one position per fuse, so 5892 fuses end
        // at 5891. Other devices count bytes of the rounded width: 0x100 words of 16 bits end at
        // 0x1FF, and 0x1000 words of 32 bits at 0x3FFF.
        int64_t end;
    } cases[] = {
        {"fuse map with user fuses", 1,
         {.package = 1, .size = 5892, .width = 1, .algorithm = 343, .bitView = 0, .userFuses = 32, .lineLength = 20,
          .userFuseAddress = 0x00011234},
         1, false, 48, 5891},
        {"fuse map of section 2, mode 8", 2, {.size = 100, .width = 0, .bitView = 8, .lineLength = 0}, 1, true, 28, 99},
        {"bit view 9 in section 0", 0, {.size = 64, .width = 8, .bitView = 9, .lineLength = 16}, 1, true, 28, 63},
        {"mode 8 device of 16 bits", 0, {.package = 1, .size = 0x100, .width = 12, .bitView = 8}, 16, true, 48, 0x1FF},
        {"mode 1 device", 0, {.size = 0x40, .width = 8, .bitView = 1}, 8, true, 28, 0x3F},
        {"plain device, package beyond the table", 0,
         {.package = 9, .size = 0x1000, .width = 32, .algorithm = 296, .bitView = 2}, 32, false, 0, 0x3FFF},
    };
    // Section 0 is read first: the table lists its devices in that order.
    std::vector<size_t> order;
    // The outer loop runs over sections, so `order` holds the case numbers as the loaded table
    // lists them: 2, 3, 4, 5, 0, 1. With the loops swapped, each device would be checked against
    // the wrong case.
    for (size_t s = 0; s < 3; ++s)
        for (size_t i = 0; i < std::size(cases); ++i)
            if (cases[i].section == s) {
                image.Device(s, Entry(0, cases[i].name, Record(cases[i].record)));
                order.push_back(i);
            }
    ASSERT_TRUE(Load(image.Image())) << lib.LastError();
    ASSERT_EQ(lib.DeviceCount(), static_cast<int32_t>(std::size(cases)));
    for (int32_t d = 0; d < lib.DeviceCount(); ++d) {
        const auto& c = cases[order[static_cast<size_t>(d)]];
        SCOPED_TRACE(c.name);
        const DeviceView* v = lib.View(d);
        ASSERT_NE(v, nullptr);
        // Some case names are longer than the record's name slot: "fuse map with user fuses" is
        // kept as "fuse map with user f".
        EXPECT_EQ(v->NameView(), std::string(c.name).substr(0, 20));
        EXPECT_EQ(v->Width, c.width);
        EXPECT_EQ(v->CrcVariant, c.oldCrc);
        EXPECT_EQ(v->Algorithm, c.record.algorithm);
        EXPECT_EQ(v->Size, c.record.size);
        EXPECT_EQ(v->FusesPerLine, c.record.lineLength);
        EXPECT_EQ(v->PinCount, c.pins);
        // The test value 0x00011234 has unequal halves, so joining them in the wrong order would
        // show as 0x12340001.
        EXPECT_EQ(v->UserFuseAddress, c.record.userFuseAddress);
        EXPECT_EQ(v->UserFuseCount, c.record.userFuses);
        EXPECT_EQ(v->BufferStart, 0);
        EXPECT_EQ(v->BufferEnd, c.end);
        EXPECT_EQ(v->ChecksumEnd, c.end);
    }
}

TEST_F(TvzLibraryTest, ManufacturerOrdinals) {
    Library image = Small();
    for (auto& s : image.sections) s.clear();
    for (int m = 0; m < 8; ++m) image.Maker("M" + std::to_string(m));
    // Maker 5 owns records 0, 2, 3 and 4, and maker 4 owns 1 and 5. Record 3 has the name of
    // record 0 but another adapter, so it counts as a device of its own.
    const struct {
        uint8_t maker;
        const char* name;
        uint16_t adapter;
    } devices[] = {{5, "X1", 0}, {4, "Y1", 0}, {5, "X2", 0}, {5, "X1", 1}, {5, "X1", 0}, {4, "Y2", 0}};
    for (const auto& d : devices) image.Device(0, Entry(d.maker, d.name, Record({.adapter = d.adapter})));
    ASSERT_TRUE(Load(image.Image())) << lib.LastError();

    // The ordinal counts a maker's records from 0 in table order, repeats included: ordinal 2 of
    // maker 5 is record 3, and ordinal 3 is record 4. A maker without devices, an ordinal past the
    // last one and a negative ordinal all give -1.
    const struct {
        uint32_t maker;
        int32_t ordinal;
        int32_t index;
    } finds[] = {{5, 0, 0}, {5, 2, 3}, {5, 3, 4}, {5, 4, -1}, {4, 1, 5}, {6, 0, -1}, {5, -1, -1}};
    for (const auto& f : finds) EXPECT_EQ(lib.FindByManufacturerOrdinal(f.maker, f.ordinal), f.index) << f.maker << "/" << f.ordinal;

    // Record 4 repeats record 0's name and adapter: it gets record 0's ordinal.
    const int32_t ordinals[] = {0, 0, 1, 2, 0, 1};
    // This isn't a strict inverse of the search above: ordinal 3 of maker 5 finds record 4, yet
    // record 4 reports ordinal 0.
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(lib.GetManufacturerOrdinal(i), ordinals[i]) << i;
    EXPECT_EQ(lib.GetManufacturerOrdinal(6), -1);
    EXPECT_EQ(lib.GetManufacturerOrdinal(-1), -1);
}

// An image holds at most some 9000 entries, so the device sections here
// share their bytes: 6000 entries read twice fill the table of 10000.
TEST_F(TvzLibraryTest, FullDeviceTableStopsTheDeviceSections) {
    Library image = Small();
    image.sections[0].clear();
    // The number in each name tells which entry a table slot was filled from.
    for (int i = 0; i < 6000; ++i) image.Device(0, Entry(0, "D" + std::to_string(i), Record({})));
    std::string bytes = image.Image();
    for (size_t s = 1; s < 3; ++s) {
        // A table row is an offset word followed by a length word. Section 0 starts at 0x100, so
        // storing 0x100 - 16 makes sections 1 and 2 read the very same entries.
        PutLe32(bytes, kTableRows[s], 0x100 - 16);
        PutLe32(bytes, kTableRows[s] + 4, static_cast<uint32_t>(image.sections[0].size()));
    }
    // A full table isn't an error: the load succeeds and the remaining entries are dropped.
    ASSERT_TRUE(Load(bytes)) << lib.LastError();
    EXPECT_EQ(lib.DeviceCount(), 10000);
    EXPECT_EQ(lib.GetDeviceName(5999), "D5999");
    EXPECT_EQ(lib.Record(5999)->Group, 0);
    EXPECT_EQ(lib.GetDeviceName(6000), "D0");
    EXPECT_EQ(lib.Record(6000)->Group, 1);
    // Section 0 fills slots 0 to 5999, and section 1 the 4000 left, D0 to D3999. Section 2 finds
    // no room.
    EXPECT_EQ(lib.GetDeviceName(9999), "D3999");
    EXPECT_EQ(lib.Record(9999)->Group, 1);
    // Record 6000 repeats the maker, name and adapter of record 0, so it takes ordinal 0 and not
    // 6000.
    EXPECT_EQ(lib.GetManufacturerOrdinal(6000), 0);
}

// The package text is the type name of byte c with the pin count; a type
// past the 41 names gives none.
TEST_F(TvzLibraryTest, PackageTextsByType) {
    Library image;
    image.Maker("Amic");
    image.Adapter("AD");
    // Types 0 and 40 are the first and last of the 41 names, and 41 is the first number past them.
    image.AddPackage({.pins = 8, .type = 0});
    image.AddPackage({.pins = 3, .type = 40});
    image.AddPackage({.pins = 9, .type = 41});
    for (uint16_t p = 0; p < 3; ++p) image.Device(0, Entry(0, "D" + std::to_string(p), Record({.package = p})));
    ASSERT_TRUE(Load(image.Image())) << lib.LastError();
    EXPECT_EQ(lib.View(0)->Package, "DIP8");
    // The pin count follows the type name with nothing between them: "SOT-23" and 3 pins.
    EXPECT_EQ(lib.View(1)->Package, "SOT-233");
    EXPECT_EQ(lib.View(2)->Package, "");
    // The pin count doesn't depend on the type having a name.
    EXPECT_EQ(lib.View(2)->PinCount, 9u);
}

// Names longer than their slots keep what fits; the entries after them are
// still found where the lengths put them.
TEST_F(TvzLibraryTest, LongNamesAreClampedToTheirSlots) {
    Library image = Small();
    const std::string device(25, 'N'), adapter(30, 'A'), maker(25, 'M'), package(50, 'P');
    // The long entry goes in front, so A29040 is found behind it only if the reader steps over all
    // 25 characters and not just the 20 it keeps. Its maker 3, adapter 4 and package 2 are the
    // long ones added next.
    image.sections[0] = Entry(3, device, Record({.adapter = 4, .package = 2})) + image.sections[0];
    image.Adapter(adapter);
    image.Maker(maker);
    image.AddPackage({package, package, 0x1234, package, package});
    // This short package plays the same part for the package section: it can be read only if the
    // four long names before it are skipped at full length.
    image.AddPackage({"LAST", "L2", 20, "L3", "L4"});
    ASSERT_TRUE(Load(image.Image())) << lib.LastError();

    EXPECT_EQ(lib.GetDeviceName(0), device.substr(0, 20));
    EXPECT_EQ(lib.Record(0)->NameLength, 20);
    EXPECT_EQ(lib.GetDeviceName(1), "A29040");
    EXPECT_EQ(lib.GetAdapterName(0), adapter.substr(0, 20));
    EXPECT_EQ(lib.GetManufacture(0), maker.substr(0, 20));
    // The C string must end after 20 characters, so the maker's slot needs room for a terminator
    // beyond the text it keeps.
    EXPECT_STREQ(lib.ManufacturerName(3), maker.substr(0, 20).c_str());
    const TvzPackageRecord* p = lib.Package(2);
    // The whole field is compared because a clamped name fills it to the last byte, 40 in Name1
    // and 41 in Name4, and leaves no terminator. Reading such a field as a C string would run on
    // into what follows it.
    EXPECT_EQ(std::string(p->Name1, sizeof p->Name1), package.substr(0, 40));
    EXPECT_EQ(std::string(p->Name4, sizeof p->Name4), package.substr(0, 41));
    EXPECT_EQ(p->Name1Length, 40);
    EXPECT_EQ(p->Pins, 0x1234);
    EXPECT_EQ(std::string(lib.Package(3)->Name1), "LAST");
    // 0x1234 pins is 4660 in decimal.
    EXPECT_EQ(lib.View(0)->Package, "PLCC4660");
    EXPECT_EQ(lib.View(0)->Adapter, adapter.substr(0, 20));
}

// Indexes beyond the tables give empty texts, never bytes from elsewhere.
TEST_F(TvzLibraryTest, IndexesBeyondTheTablesGiveEmptyTexts) {
    Library image = Small();
    image.sections[0].clear();
    // Each number here is the first one past what Small loads: three makers, four adapters and two
    // packages.
    image.Device(0, Entry(3, "LOADED-END", Record({.adapter = 4, .package = 2})));
    image.Device(0, Entry(200, "FAR", Record({.adapter = 5000, .package = 700})));
    image.Device(0, Entry(119, "LAST-SLOT", Record({.adapter = 3071, .package = 599})));
    ASSERT_TRUE(Load(image.Image())) << lib.LastError();
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lib.GetManufacture(i), "");
        EXPECT_EQ(lib.GetAdapterName(i), "");
        EXPECT_EQ(lib.View(i)->Adapter, "");
        EXPECT_EQ(lib.View(i)->Package, "");
        // ManufacturerName gives null where GetManufacture gives an empty text, so callers of the
        // pointer form must check it before use.
        EXPECT_EQ(lib.ManufacturerName(lib.View(i)->Manufacturer), nullptr);
    }
    // A device whose maker has no name can still be found, by an empty maker text.
    EXPECT_EQ(lib.FindDevice("", "FAR"), 1);
    EXPECT_EQ(lib.Package(700), nullptr);
    EXPECT_EQ(lib.AdapterName(5000), "");
    // A slot inside a table's bounds but past its loaded entries reads as zeroed.
    const TvzPackageRecord* unloaded = lib.Package(599);
    ASSERT_NE(unloaded, nullptr);
    EXPECT_EQ(unloaded->Pins, 0);
    EXPECT_EQ(unloaded->c, 0);
    EXPECT_EQ(std::string(unloaded->Name1, sizeof unloaded->Name1), std::string(sizeof unloaded->Name1, '\0'));
    EXPECT_EQ(lib.AdapterName(3071), "");
    EXPECT_EQ(lib.ManufacturerText(119), "");
}

// The image of a simulated unit, received into the library file and loaded
// back: the unit's firmware identification over the version text, or the
// image's own version text when the unit reports none. Blocks wait as long
// as the model's row says.
TEST_F(TvzLibraryTest, ImageOfAUnitRoundTrips) {
    const struct {
        const char* name;
        std::string id;
        std::string version;  // of the file and the library once loaded
    } cases[] = {
        {"identification", "TVZ-2000-07C", "TVZ-2000-07C"},
        {"identification of 16 characters", "TVZ-2000-07C-ABC", "TVZ-2000-07C-ABC"},
        {"empty identification", "", "TVZ-LIB-0001"},
    };
    const std::string image = Small().Image();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new library for each case, so that its version text starts empty and shows whether the
        // receive set it.
        CTVZLibrary fresh;
        auto unit = AddZ();
        unit->SetFirmwareId(c.id);
        unit->SetUploadImage(tvzlib::kImageAddress, std::vector<uint8_t>(image.begin(), image.end()));
        WriteFile(fresh.CacheFilePath(0), "old library");
        host.clear();

        // Units pile up over the cases, so the one just added is the last in the link's list.
        ASSERT_TRUE(fresh.ReceiveUnitLibrary(0, *link, *link->units.back())) << fresh.LastError();
        std::string want = image;
        // The version field is 17 bytes, padded with zeros: an identification of 12 characters
        // leaves five, and one of 16 leaves a single terminator. Without an identification this
        // writes back the text the image already has.
        want.replace(0x6FFEF, 17, c.version + std::string(17 - c.version.size(), '\0'));
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print two whole images.
        EXPECT_TRUE(ReadFile(fresh.CacheFilePath(0)) == want);
        ASSERT_FALSE(unit->Uploads().empty());
        EXPECT_EQ(unit->Uploads().back().parameter, 0x30800000u);
        EXPECT_EQ(unit->Uploads().back().count, 14u);
        // The block waits are the longest (a block's time-out less what
        // its transfers took so far), beyond the 3000 ms of an exchange.
        EXPECT_LE(unit->MaxTimeoutAsked(), TarvelZValues().usb->blockTimeoutMs);
        EXPECT_GT(unit->MaxTimeoutAsked(), TarvelZValues().usb->commandTimeoutMs);
        for (const char* line :
             {"UM_PROGRESS_RANGE 15 2", "UM_PROGRESS_POS 0 2", "UM_PROGRESS_POS 13 2", "UM_PROGRESS_POS 15 2"})
            EXPECT_TRUE(Saw(line)) << line << ::testing::PrintToString(Lines());
        // The library's version text changes, and is announced (besides the
        // frame's own announcement), only with an identification.
        EXPECT_EQ(fresh.GetLibVer(), c.id);
        EXPECT_EQ(Count("UM_FIRMWARE_VERSION " + c.id), c.id.empty() ? 1u : 2u) << ::testing::PrintToString(Lines());
        EXPECT_EQ(fresh.DeviceCount(), 0);  // the tables wait for a load

        ASSERT_TRUE(fresh.LoadSelectFile(0)) << fresh.LastError();
        EXPECT_EQ(fresh.DeviceCount(), 5);
        // After a load the version text comes from the file, so the unit without an identification
        // now shows the image's own.
        EXPECT_EQ(fresh.GetLibVer(), c.version);
    }
}

TEST_F(TvzLibraryTest, ImageThatDoesNotArriveLeavesTheFile) {
    AddZ();
    // The wrapper takes over the unit's device and stands between it and the link, so the receive
    // runs its usual path until the data fails to come.
    link->units[0]->device = std::make_unique<tvusbtest::BlocksLost>(std::move(link->units[0]->device), 1);
    WriteFile(lib.CacheFilePath(-1), "old library");

    EXPECT_FALSE(lib.ReceiveUnitLibrary(-1, *link, *link->units[0]));
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 0 USB Data Receive Timeout Error.")) << ::testing::PrintToString(Lines());
    EXPECT_NE(lib.LastError(), "");
    // The old file has to survive a failed receive, so it must not be emptied or overwritten
    // before the whole image is in.
    EXPECT_EQ(ReadFile(lib.CacheFilePath(-1)), "old library");
    EXPECT_EQ(lib.GetLibVer(), "");
}

// One refused image. It is held as a function, so the image is built when its test runs and not
// when the tests are registered.
struct BadImage {
    const char* name;
    std::function<std::string()> image;  // empty: no file
};

// GoogleTest finds this overload by argument lookup and prints the case name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const BadImage& c, std::ostream* os) { *os << c.name; }

class TvzRefusedTest : public TvzLibraryTest, public ::testing::WithParamInterface<BadImage> {};

TEST_P(TvzRefusedTest, KeepsTheOldLibraryWhole) {
    // A good library is loaded first, so that the refused load has something it could damage.
    ASSERT_TRUE(Load(Small().Image())) << lib.LastError();
    const std::string image = GetParam().image();
    // The first load left its file in place, so the missing-file case has to delete it, or the
    // same good image would load again.
    if (image.empty()) std::remove(lib.CacheFilePath(-1).c_str());
    else WriteFile(lib.CacheFilePath(-1), image);

    EXPECT_FALSE(lib.LoadSelectFile(-1));
    EXPECT_NE(lib.LastError(), "");
    EXPECT_NE(lib.LastError().find("select_tvz.dat"), std::string::npos) << lib.LastError();
    EXPECT_EQ(Names(), (std::vector<std::string>{"A29040", "B2716", "C22V10", "B2716", "a29040"}));
    EXPECT_EQ(lib.GetLibVer(), "TVZ-LIB-0001");
    EXPECT_EQ(lib.GetAdapterName(3), "AD-BGA");
    EXPECT_EQ(lib.GetManufacture(2), "Cobalt");
    EXPECT_EQ(lib.View(1)->Package, "TSOP48");
    EXPECT_EQ(lib.PackageCount(), 2u);
}

// A library whose section `s` starts `back` bytes before the image end.
std::string AtTheEnd(size_t s, const std::string& bytes) {
    Library lib = Small();
    lib.version.clear();
    std::string image = lib.Image();
    // The bytes are laid against the end of the image, so an entry that claims more than it has
    // runs past the last byte.
    const size_t at = kSize - bytes.size();
    image.replace(at, bytes.size(), bytes);
    // The row itself is sound: position less 16 and the true length. The refusal must therefore
    // come from reading the entry and not from the check of the row.
    PutLe32(image, kTableRows[s], static_cast<uint32_t>(at - 16));
    PutLe32(image, kTableRows[s] + 4, static_cast<uint32_t>(bytes.size()));
    return image;
}

std::string WithRow(size_t s, uint32_t stored, uint32_t length) {
    // The values go into the row as given, without taking off 16. Stored 0xFFFFFFF8 plus 16 wraps
    // to 8 in 32 bits and would look like a good position; stored kSize - 20 means position kSize
    // - 4, where a length of 5 passes the end by one byte.
    std::string image = Small().Image();
    PutLe32(image, kTableRows[s], stored);
    PutLe32(image, kTableRows[s] + 4, length);
    return image;
}

// The first three cases fail on the file, the next four on a table row, and the last five on an
// entry inside a row that fits. The split literals are needed: in one piece, the letters after
// \x09 would be read as more hex digits of the escape.
INSTANTIATE_TEST_SUITE_P(
    Images, TvzRefusedTest,
    ::testing::Values(
        BadImage{"no_file", [] { return std::string(); }},
        BadImage{"short_image", [] { return Small().Image().substr(0, kSize - 1); }},
        BadImage{"long_image", [] { return Small().Image() + '\0'; }},
        BadImage{"section_offset_beyond_image", [] { return WithRow(0, kSize, 10); }},
        BadImage{"section_offset_wraps", [] { return WithRow(3, 0xFFFFFFF8u, 4); }},
        BadImage{"section_length_beyond_image", [] { return WithRow(3, 0x100, kSize); }},
        BadImage{"manufacturer_section_past_end", [] { return WithRow(5, kSize - 16 - 4, 5); }},
        // An entry whose name and record would run past the image.
        BadImage{"device_entry_past_end", [] { return AtTheEnd(1, Entry(0, "TAIL", Record({})).substr(0, 30)); }},
        BadImage{"device_length_byte_last", [] { return AtTheEnd(2, std::string(1, '\0')); }},
        BadImage{"adapter_name_past_end", [] { return AtTheEnd(3, "\x09" "ABC"); }},
        BadImage{"package_entry_past_end", [] { return AtTheEnd(4, Package({}).substr(0, 12)); }},
        BadImage{"manufacturer_name_past_end", [] { return AtTheEnd(5, "\x7F\x05" "AB"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Everything a library shows of its tables, as one text.
std::string Described(const CTVZLibrary& lib) {
    std::ostringstream out;
    out << lib.GetLibVer() << '|' << lib.AdapterCount() << '|' << lib.PackageCount() << '|';
    for (int32_t m = 0; m < lib.ManufacturerCount(); ++m) out << lib.ManufacturerName(m) << ',';
    for (uint32_t a = 0; a < lib.AdapterCount(); ++a) out << lib.AdapterName(a) << ',';
    // Name1 is written as a C string, so this suits images whose package names are short enough to
    // leave a terminator.
    for (uint32_t p = 0; p < lib.PackageCount(); ++p) out << lib.Package(p)->Name1 << lib.Package(p)->Pins << ',';
    for (int32_t i = 0; i < lib.DeviceCount(); ++i) {
        const DeviceView* v = lib.View(i);
        // The width is converted to int, since a uint8_t would be written to the stream as a
        // character.
        out << '\n' << lib.GetManufacture(i) << ' ' << lib.GetDeviceName(i) << ' ' << lib.GetAdapterName(i) << ' '
            << v->NameView() << ' ' << v->Adapter << ' ' << v->Package << ' ' << v->Size << ' ' << int{v->Width};
    }
    return out.str();
}

// A library reloaded after larger, smaller and refused images shows exactly
// what a new library shows after loading the same image once.
TEST_F(TvzLibraryTest, EveryReloadShowsItsOwnImageOnly) {
    Library big = Small();
    big.Maker("Delta");
    big.Adapter("AD-SOP");
    big.AddPackage({"SOP", "S2", 8, "S3", "S4", 9});
    // 100 devices go to each section, 305 in all with those of Small. They refer to the maker,
    // adapter and package that only this image has.
    for (int i = 0; i < 300; ++i)
        big.Device(i % 3, Entry(3, "E" + std::to_string(i), Record({.adapter = 4, .package = 2, .width = 32})));
    big.version = "TVZ-LIB-0002";
    // This library has no adapters or packages, so its one device must show empty texts for both;
    // entries left over from a larger image would appear here.
    Library one;
    one.Maker("Omega");
    one.Device(0, Entry(0, "ONLY", Record({})));
    one.version = "TVZ-LIB-0003";
    const std::string refused = WithRow(3, 0x100, kSize);

    // The reference text comes from a library that has loaded nothing else, and straight from
    // memory, so no state or file is shared with `lib`.
    const auto fresh = [](const std::string& image) {
        CTVZLibrary alone;
        EXPECT_TRUE(alone.LoadImage(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
        return Described(alone);
    };
    std::string shown;
    // The refused image follows a small, a tiny and a big library, and the order has the table
    // both grow and shrink between accepted loads.
    for (const std::string& image : {big.Image(), Small().Image(), refused, one.Image(), refused, big.Image(),
                                     refused, Small().Image(), one.Image()}) {
        const bool taken = image != refused;
        EXPECT_EQ(Load(image) != FALSE, taken);
        // `shown` changes only when an image is accepted, so after a refusal the library is held
        // to the text of the one before.
        if (taken) shown = fresh(image);
        EXPECT_EQ(Described(lib), shown);
    }
}

}  // namespace
