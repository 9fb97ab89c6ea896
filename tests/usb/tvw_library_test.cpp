// The Tarvel-W device library: list files of both record sizes, the list
// received from a simulated unit, pack-index lookups and the device catalog.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "models/tarvel_w/tvw_library.h"
#include "tests/usb/forwarding_device.h"
#include "tests/usb/frame_fixture.h"
#include "tests/tvw_control/tvw_records.h"

namespace {

using tvtest::ReadFile;
using tvtest::WriteFile;

using Dev = tvwtest::DeviceSpec;

// A 164-byte record as a unit delivers it, with the fields the control
// passes on unread set.
std::string V2Record(const Dev& d) {
    // The record comes from the shared helper first, so the fields set below are those a test can
    // later find unchanged in the loaded list or the catalog view.
    TvwDeviceRecord r = tvwtest::Record(d);
    std::memcpy(r.Package, "TSOP48", 6);
    r.FamilyId = 9;
    r.MaxSector = 77;
    r.u096 = 0xABCD;
    // The last element of u112, so a copy that stops short of the field's end would show.
    r.u112[51] = 0x5E;
    // The length is given explicitly because the record holds zero bytes, at which a plain C
    // string would end.
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// Stores the low byte first: 0x1234 at 76 puts 0x34 at 76 and 0x12 at 77. The string must already
// reach past at + 1, since indexing does not grow it.
void Put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}
// The low half goes first, so 0xCAFEF00D becomes the bytes 0D F0 FE CA.
void Put32(std::string& s, size_t at, uint32_t v) {
    Put16(s, at, static_cast<uint16_t>(v));
    Put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

// A 140-byte record of an older unit.
std::string V1Record(const Dev& d) {
    // Starting from zeros pads each text up to the next field. Every replace swaps as many bytes
    // as it inserts, so the length stays 140 as long as the texts fit their fields. The offsets
    // are those of the short layout and differ from TvwDeviceRecord.
    std::string s(140, '\0');
    s.replace(0, d.maker.size(), d.maker);
    // The name has the 20 bytes from 20 to 39. One of exactly 20 characters leaves no zero before
    // the package text at 40.
    s.replace(20, d.name.size(), d.name);
    s.replace(40, 4, "DIP8");
    s.replace(48, 5, "AD-08");
    Put32(s, 68, d.size);
    Put16(s, 72, d.width);
    s[74] = 2;
    s[75] = 1;
    Put16(s, 76, 0x1234);
    Put16(s, 78, d.number);
    Put32(s, 80, d.pack);
    Put32(s, 84, 0xCAFEF00D);
    // First and last byte of the 52-byte tail, 88 to 139. They must come back as u112[0] and
    // u112[51].
    s[88] = 0x11;
    s[139] = 0x22;
    return s;
}

// The version text that may follow the records, padded with zeros to 17 bytes: "TVW-1110-18A" is
// 12 characters and gets 5 zeros. An id longer than 17 would make the trailer longer.
std::string Trailer(const std::string& id) {
    std::string t(17, '\0');
    t.replace(0, id.size(), id);
    return t;
}

// Builds n records whose fields follow from their position, so a test can work out what record i
// must hold. Record 9 is Maker0, Dev9, pack index 2 and device number 9. The maker function
// decides the record size.
std::string List(std::string (*make)(const Dev&), size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        Dev d{"Maker" + std::to_string(i % 3), "Dev" + std::to_string(i), static_cast<uint32_t>(i % 7),
              static_cast<uint16_t>(i)};
        out += make(d);
    }
    return out;
}

class TvwLibraryTest : public tvusbtest::LinkTest {
protected:
    // Each test gets its own fixture object and so starts with a fresh library.
    CTVWLibrary lib;
};

// A choice of -1 gives the name without a digit, while 0 and 1 put the digit after "select".
TEST_F(TvwLibraryTest, FileNamesFollowTheUnitChoice) {
    EXPECT_EQ(lib.CacheFilePath(-1), env.moduleDir() + "/select_tvw.dat");
    EXPECT_EQ(lib.CacheFilePath(0), env.moduleDir() + "/select0_tvw.dat");
    EXPECT_EQ(lib.CacheFilePath(1), env.moduleDir() + "/select1_tvw.dat");
}

// The bytes are the whole file. The tag is compared only when ok is set, but the version is
// compared in both cases, so a refused file must leave it empty.
struct LoadCase {
    const char* name;
    std::string bytes;
    bool ok;
    uint32_t count;
    const char* tag;
    const char* version;
};

class TvwLoadTest : public TvwLibraryTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(TvwLoadTest, LoadsOrEmptiesTheLibrary) {
    const LoadCase& c = GetParam();
    // A version from an earlier load must not survive.
    WriteFile(lib.CacheFilePath(0), List(V2Record, 1) + Trailer("TVW-OLD"));
    // Checks the first load too: if it failed, the version comparison further down would pass
    // without proving anything.
    ASSERT_TRUE(lib.LoadSelectFile(0));
    ASSERT_EQ(lib.GetLibVer(), "TVW-OLD");

    WriteFile(lib.CacheFilePath(0), c.bytes);
    EXPECT_EQ(lib.LoadSelectFile(0), c.ok ? TRUE : FALSE) << lib.LastError();
    EXPECT_EQ(lib.count, c.count);
    EXPECT_EQ(lib.DeviceCount(), static_cast<int32_t>(c.count));
    // Holds after a refused file as well, and must be known before records[0] is read.
    ASSERT_GE(lib.records.size(), 1u);
    EXPECT_EQ(lib.GetLibVer(), c.version);
    if (!c.ok) {
        EXPECT_FALSE(lib.LastError().empty());
        // An emptied library still keeps one record with Size 0, but count is 0 and View(0) gives
        // null. Code must therefore go by count, not by the size of the vector.
        EXPECT_EQ(lib.records.size(), 1u);
        EXPECT_EQ(lib.records[0].Size, 0u);
        EXPECT_EQ(lib.View(0), nullptr);
        return;
    }
    for (uint32_t i = 0; i < c.count; ++i) {
        const TvwDeviceRecord& r = lib.records[i];
        EXPECT_EQ(std::string(r.Tag, 4), c.tag);
        EXPECT_EQ(r.Reserved[0], 0);
        EXPECT_EQ(r.NameView(), "Dev" + std::to_string(i));
        // Repeats the rule of List, so every case expected to load has to be built with List from
        // record 0 on.
        EXPECT_EQ(r.PackIndex, i % 7);
        EXPECT_EQ(r.DeviceNumber, i);
    }
}

// The values in braces are maker, name, pack index, device number, width and size, in that order.
std::string WithWidth(std::string (*make)(const Dev&), uint16_t width) {
    return make({"M", "Dev0", 0, 0, width, 16});
}

// Two short records make 280 bytes, or 297 with the trailer; ten long ones with it make 1657. The
// cut list of 279 bytes is neither a whole number of records of either size nor that plus 17. In
// the long list with width 33 only the third record is bad, yet the whole list is refused.
INSTANTIATE_TEST_SUITE_P(
    Files, TvwLoadTest,
    ::testing::Values(LoadCase{"long_records_with_trailer", List(V2Record, 10) + Trailer("TVW-1110-18A"), true, 10,
                               "VER2", "TVW-1110-18A"},
                      LoadCase{"long_records_without_trailer", List(V2Record, 3), true, 3, "VER2", ""},
                      LoadCase{"short_records_exact", List(V1Record, 2), true, 2, "VER1", ""},
                      LoadCase{"short_records_with_trailer", List(V1Record, 2) + Trailer("TVW-0900-01"), true, 2,
                               "VER1", "TVW-0900-01"},
                      LoadCase{"width_above_32_long", List(V2Record, 2) + WithWidth(V2Record, 33), false, 0, "", ""},
                      LoadCase{"width_above_32_short", WithWidth(V1Record, 40), false, 0, "", ""},
                      LoadCase{"short_records_cut", List(V1Record, 2).substr(0, 279), false, 0, "", ""},
                      LoadCase{"shorter_than_a_record", std::string(100, 'x'), false, 0, "", ""},
                      LoadCase{"empty_file", std::string(), false, 0, "", ""}),
    tvusbtest::CaseName{});

// Nothing was written for choice 1, so the load fails on opening. The error has to name the file,
// and the library ends up empty in the same form as after a bad file.
TEST_F(TvwLibraryTest, MissingFileEmptiesTheLibrary) {
    EXPECT_FALSE(lib.LoadSelectFile(1));
    EXPECT_EQ(lib.count, 0u);
    EXPECT_EQ(lib.records.size(), 1u);
    EXPECT_NE(lib.LastError().find("select1_tvw.dat"), std::string::npos);
}

TEST_F(TvwLibraryTest, WidthsAreNormalised) {
    // Width in the file, then width after loading. 1 is kept, 0 becomes 8, and the others go up to
    // the next of 8, 16 and 32: 9 gives 16 and 17 gives 32.
    const std::vector<std::pair<uint16_t, uint16_t>> widths{{0, 8}, {1, 1}, {2, 8},   {8, 8},
                                                            {9, 16}, {12, 16}, {17, 32}, {32, 32}};
    // Both record sizes must follow the same rule. Each pass writes one record per pair, so record
    // i belongs to pair i.
    for (auto make : {V2Record, V1Record}) {
        std::string bytes;
        for (const auto& [in, out] : widths) bytes += make({"M", "D", 0, 0, in, 16});
        WriteFile(lib.CacheFilePath(-1), bytes);
        ASSERT_TRUE(lib.LoadSelectFile(-1)) << lib.LastError();
        ASSERT_EQ(lib.count, widths.size());
        for (size_t i = 0; i < widths.size(); ++i)
            EXPECT_EQ(lib.records[i].Width, widths[i].second) << "width " << widths[i].first;
    }
}

TEST_F(TvwLibraryTest, ShortRecordFieldsMoveToTheirPlaces) {
    // The name fills its 20 bytes completely, so reading it must stop at the field's end and not
    // run on into "DIP8".
    WriteFile(lib.CacheFilePath(-1), V1Record({"Maker", "Device-20-chars-long", 0x12C, 0x4321, 16, 0x80000}));
    ASSERT_TRUE(lib.LoadSelectFile(-1)) << lib.LastError();
    const TvwDeviceRecord& r = lib.records[0];
    const auto* raw = reinterpret_cast<const uint8_t*>(&r);
    // Compares five bytes, the tag and the zero after it. The explicit length keeps that zero in
    // the expected string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), 5), std::string("VER1\0", 5));
    EXPECT_EQ(r.ManufacturerView(), "Maker");
    EXPECT_EQ(r.NameView(), "Device-20-chars-long");
    EXPECT_EQ(std::string(r.Package), "DIP8");
    EXPECT_EQ(std::string(r.Adapter), "AD-08");
    EXPECT_EQ(r.Size, 0x80000u);
    EXPECT_EQ(r.Width, 16);
    EXPECT_EQ(r.FileFamily, 2);
    EXPECT_EQ(r.CrcKind, 1);
    EXPECT_EQ(r.u084, 0x1234);
    EXPECT_EQ(r.DeviceNumber, 0x4321);
    EXPECT_EQ(r.PackIndex, 0x12Cu);
    EXPECT_EQ(r.u108, 0xCAFEF00Du);
    EXPECT_EQ(r.u112[0], 0x11);
    EXPECT_EQ(r.u112[51], 0x22);
    // The short record was given no value for these three fields, so they must come out as zero.
    EXPECT_EQ(r.FamilyId, 0u);
    EXPECT_EQ(r.MaxSector, 0u);
    EXPECT_EQ(r.u096, 0u);
}

TEST_F(TvwLibraryTest, CatalogShowsTheRecords) {
    std::string bytes = V2Record({"Alpha", "A1", 5, 1, 16, 0x1000}) + V2Record({"Beta", "B1", 0x1002A, 2, 8, 0x20}) +
                        V2Record({"Alpha", "A2", 7, 3, 32, 4});
    WriteFile(lib.CacheFilePath(-1), bytes);
    ASSERT_TRUE(lib.LoadSelectFile(-1));
    // The checks go through the base class, as code that knows only DeviceCatalog would see the
    // list.
    const DeviceCatalog& catalog = lib;
    ASSERT_EQ(catalog.DeviceCount(), 3);
    // Three records but two makers: Alpha is counted once although its records are not next to
    // each other.
    EXPECT_EQ(catalog.ManufacturerCount(), 2);
    const DeviceView* v = catalog.View(2);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->NameView(), "A2");
    // The view holds a number for the maker, which ManufacturerName turns back into text.
    EXPECT_STREQ(catalog.ManufacturerName(v->Manufacturer), "Alpha");
    EXPECT_STREQ(catalog.ManufacturerName(catalog.View(1)->Manufacturer), "Beta");
    EXPECT_EQ(catalog.View(1)->Algorithm, 0x1002Au);  // the whole pack index, not its low 16 bits
    EXPECT_EQ(v->Algorithm, 7);
    EXPECT_EQ(v->Width, 32);
    EXPECT_EQ(v->Size, 4);
    // Size counts words of the device's width: 4 words of 32 bits are 16 bytes, so the checksum
    // ends at byte 15 by default.
    EXPECT_EQ(v->BufferSize(), 16u);
    EXPECT_EQ(v->ChecksumEnd, 15);
    EXPECT_EQ(v->FamilyId, 9);
    EXPECT_EQ(v->MaxSectorCount, 77);
    EXPECT_EQ(v->Adapter, "AD-48");
    EXPECT_EQ(v->Package, "TSOP48");
    EXPECT_EQ(catalog.View(3), nullptr);
    EXPECT_EQ(catalog.FindDevice("Alpha", "A2"), 2);
    // Both names exist in the list, but not in one record, so there is no match.
    EXPECT_EQ(catalog.FindDevice("Beta", "A2"), -1);
    // The new end is set on the library and must be visible through the catalog's view of the same
    // device.
    lib.SetChecksumEnd(0, 0x7FF);
    EXPECT_EQ(catalog.View(0)->ChecksumEnd, 0x7FF);
}

TEST_F(TvwLibraryTest, PackIndexLookup) {
    // The last two records share pack index 7 and number 3, which makes the order of the search
    // visible.
    WriteFile(lib.CacheFilePath(-1), V2Record({"A", "A1", 5, 1}) + V2Record({"A", "A2", 7, 2}) +
                                         V2Record({"A", "A3", 7, 3}) + V2Record({"A", "A4", 7, 3}));
    ASSERT_TRUE(lib.LoadSelectFile(-1));
    struct Case {
        uint32_t pack;
        uint16_t number;
        int32_t index;
    };
    // 7/3 finds index 2, the first of the two equal records. 5/2 shows that the pack index alone
    // is not enough. 0x10007 has 7 in its low 16 bits and must still not match, so the whole value
    // is compared.
    for (const Case& c : {Case{5, 1, 0}, Case{7, 3, 2}, Case{7, 2, 1}, Case{5, 2, -1}, Case{9, 1, -1},
                          Case{0x10007, 3, -1}}) {
        EXPECT_EQ(lib.FindByPackIndex(c.pack, c.number), c.index) << c.pack << "/" << c.number;
        if (c.index < 0) {
            EXPECT_NE(lib.LastError().find("pack index"), std::string::npos);
        }
    }
    // There is no file for choice 0, so the library is emptied. The zero record it keeps must not
    // be found by a search for 0/0.
    EXPECT_FALSE(lib.LoadSelectFile(0));
    EXPECT_EQ(lib.FindByPackIndex(0, 0), -1);
}

// The list of a simulated unit, received and loaded back.
struct ReceiveCase {
    const char* name;
    // In the cases below kind 2 goes with the 164-byte records and kind 0 with the 140-byte ones.
    uint16_t kind;
    uint32_t records;
    std::string (*make)(const Dev&);
    const char* tag;
};

class TvwReceiveTest : public TvwLibraryTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(TvwReceiveTest, ListOfAUnitRoundTrips) {
    const ReceiveCase& c = GetParam();
    auto unit = AddUnit();
    unit->SetFirmwareId("TVW-1110-18A");
    // The unit answers the query with the record count and the kind; the list itself is then
    // uploaded from kListAddress.
    usbsim::CommandScript query;
    query.value32 = c.records;
    query.kind = c.kind;
    unit->SetScript(tvusb::UC_QUERY_LIBRARY, query);
    const std::string list = List(c.make, c.records);
    unit->SetUploadImage(tvwlib::kListAddress, std::vector<uint8_t>(list.begin(), list.end()));

    ASSERT_TRUE(lib.ReceiveUnitLibrary(1, *link, *link->units[0])) << lib.LastError();
    // The unit's list has no trailer. The saved file gets one made from the firmware id.
    EXPECT_EQ(ReadFile(lib.CacheFilePath(1)), list + Trailer("TVW-1110-18A"));
    EXPECT_EQ(lib.GetLibVer(), "TVW-1110-18A");
    // Rounds up to whole blocks of 32768 bytes: 250 long records are 41000 bytes and need 2
    // blocks, one short record needs 1.
    const uint32_t blocks = static_cast<uint32_t>((list.size() + 32767) / 32768);
    ASSERT_FALSE(unit->Uploads().empty());
    EXPECT_EQ(unit->Uploads().back().parameter, tvwlib::kListAddress);
    EXPECT_EQ(unit->Uploads().back().count, blocks);
    // The range is one step longer than the number of blocks, 3 for two blocks, and the position
    // has to reach that end.
    EXPECT_TRUE(Saw("UM_PROGRESS_RANGE " + std::to_string(blocks + 1) + " 2")) << ::testing::PrintToString(Lines());
    EXPECT_TRUE(Saw("UM_PROGRESS_POS " + std::to_string(blocks + 1) + " 2"));
    // No temporary file is left beside it.
    size_t files = 0;
    // Adds 1 for each name that begins with "select", so a leftover with that prefix would raise
    // the sum.
    for (const auto& e : std::filesystem::directory_iterator(env.moduleDir())) files += e.path().filename().string().rfind("select", 0) == 0;
    EXPECT_EQ(files, 1u);

    // A second library shows that the saved file is enough by itself, without state left from
    // receiving.
    CTVWLibrary loaded;
    ASSERT_TRUE(loaded.LoadSelectFile(1)) << loaded.LastError();
    EXPECT_EQ(loaded.count, c.records);
    EXPECT_EQ(loaded.GetLibVer(), "TVW-1110-18A");
    // The last record shows that the list arrived to its end. The index needs a case with at least
    // one record.
    EXPECT_EQ(std::string(loaded.records[c.records - 1].Tag, 4), c.tag);
    EXPECT_EQ(loaded.records[c.records - 1].NameView(), "Dev" + std::to_string(c.records - 1));
}

INSTANTIATE_TEST_SUITE_P(Units, TvwReceiveTest,
                         ::testing::Values(ReceiveCase{"long_records", 2, 250, V2Record, "VER2"},
                                           ReceiveCase{"short_records", 0, 300, V1Record, "VER1"},
                                           ReceiveCase{"one_short_record", 0, 1, V1Record, "VER1"}),
                         tvusbtest::CaseName{});

struct RefusedCase {
    const char* name;
    uint32_t records;
    uint16_t kind;
};

class TvwRefusedListTest : public TvwLibraryTest, public ::testing::WithParamInterface<RefusedCase> {};

// The query's answer alone must lead to the refusal: no upload is started and the earlier file
// keeps its content.
TEST_P(TvwRefusedListTest, LeavesTheFileAndReadsNothing) {
    const RefusedCase& c = GetParam();
    auto unit = AddUnit();
    usbsim::CommandScript query;
    query.value32 = c.records;
    query.kind = c.kind;
    unit->SetScript(tvusb::UC_QUERY_LIBRARY, query);
    WriteFile(lib.CacheFilePath(-1), "old list");

    EXPECT_FALSE(lib.ReceiveUnitLibrary(-1, *link, *link->units[0]));
    EXPECT_FALSE(lib.LastError().empty());
    EXPECT_TRUE(LoggedStartingWith("Device list not received"));
    EXPECT_EQ(ReadFile(lib.CacheFilePath(-1)), "old list");
    EXPECT_TRUE(unit->Uploads().empty());
}

// The last count is 479350, the first whose 140-byte records exceed 64 MiB: 479349 records take
// 67108860 bytes of 67108864. For kind_1 the count is acceptable, so the kind alone decides.
INSTANTIATE_TEST_SUITE_P(Units, TvwRefusedListTest,
                         ::testing::Values(RefusedCase{"no_records", 0, 2}, RefusedCase{"kind_1", 5, 1},
                                           RefusedCase{"count_beyond_any_list", 0xFFFFFFFF, 2},
                                           RefusedCase{"count_just_beyond", (64u << 20) / 140 + 1, 0}),
                         tvusbtest::CaseName{});

TEST_F(TvwLibraryTest, ListThatDoesNotArriveLeavesTheFile) {
    auto unit = AddUnit();
    usbsim::CommandScript query;
    query.value32 = 3;
    query.kind = 2;
    unit->SetScript(tvusb::UC_QUERY_LIBRARY, query);
    // The wrapper takes over the unit's device and then stands in its place, so the link talks to
    // the unit through it.
    link->units[0]->device = std::make_unique<tvusbtest::BlocksLost>(std::move(link->units[0]->device), 2);
    WriteFile(lib.CacheFilePath(0), "old list");

    // The count and kind are acceptable here, so the failure comes from the transfer. The old file
    // must survive that too.
    EXPECT_FALSE(lib.ReceiveUnitLibrary(0, *link, *link->units[0]));
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 0 USB Data Receive Timeout Error.")) << ::testing::PrintToString(Lines());
    EXPECT_EQ(ReadFile(lib.CacheFilePath(0)), "old list");
}

}  // namespace
