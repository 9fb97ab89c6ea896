// The Tarvel-P device library: 140-byte list files with and without the
// trailer (against a python model of the layout), files that are refused and
// leave nothing of the earlier list, missing files and missing trailers that
// keep the earlier list or version, pack-index lookups, the device catalog,
// and lists received from simulated Tarvel-P units.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "models/tarvel_p/tarvel_p_values.h"
#include "models/tarvel_p/tvp_library.h"
#include "tests/support/test_env.h"
#include "tests/support/tvp_library_image.h"
#include "tests/usb/forwarding_device.h"
#include "tests/usb/frame_fixture.h"

namespace {

using tvtest::ReadFile;
using tvtest::WriteFile;
using namespace tvpimage;

// Turns raw bytes into two hex digits each, so that unprintable field content can be compared as
// text and shown in a failure. The loop variable is unsigned char because a signed one would print
// a byte above 0x7F as a negative number's digits; 0x0A needs the added zero to give "0a". Empty
// input gives "-", which keeps an empty field visible in a row.
std::string Hex(std::string_view bytes) {
    std::ostringstream out;
    for (unsigned char c : bytes) out << std::hex << (c < 16 ? "0" : "") << static_cast<int>(c);
    return bytes.empty() ? std::string("-") : out.str();
}

// Base of the library tests. The link is set up for the Tarvel-P, while list files are written
// below by hand or received from units added with AddP, and each test starts with a fresh, empty
// library.
class TvpLibraryTest : public tvusbtest::LinkTest {
protected:
    TvpLibraryTest() { MakeLink(TarvelPValues()); }

    // Adds a unit that reports the given number of records when its library is queried. The number
    // is just a claim in the reply script and is independent of the upload image, so a test can
    // announce far more records than it could ever send.
    std::shared_ptr<usbsim::Unit> AddP(uint32_t records, const std::string& id) {
        usbsim::UnitConfig c;
        c.model = usbsim::Model::P;
        auto unit = AddUnit(c);
        unit->SetFirmwareId(id);
        usbsim::CommandScript query = unit->Script(tvusb::UC_QUERY_LIBRARY);
        query.value32 = records;
        unit->SetScript(tvusb::UC_QUERY_LIBRARY, query);
        return unit;
    }
    // Loads a list with a trailer, so that a later load shows what it keeps.
    void LoadEarlierList(int32_t index) {
        // Four records and the version "TVP-OLD" are the marks that later checks look for when the
        // earlier list has to survive. An ASSERT here leaves this helper alone, not the calling
        // test.
        WriteFile(lib.CacheFilePath(index), List(4) + Trailer("TVP-OLD"));
        ASSERT_TRUE(lib.LoadSelectFile(index)) << lib.LastError();
        ASSERT_EQ(lib.GetLibVer(), "TVP-OLD");
    }
    // Counts the names in the module folder that begin with "select", so a leftover file with that
    // prefix shows up as a count above one.
    size_t SelectFiles() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(env.moduleDir()))
            n += e.path().filename().string().rfind("select", 0) == 0;
        return n;
    }

    // Starts without a list; a test that needs earlier content calls LoadEarlierList first.
    CTVPLibrary lib;
};

// A unit index of 0 or more goes into the file name, while -1 gives the name without a number.
TEST_F(TvpLibraryTest, FileNamesFollowTheUnitChoice) {
    EXPECT_EQ(lib.CacheFilePath(-1), env.moduleDir() + "/select_tvp.dat");
    EXPECT_EQ(lib.CacheFilePath(0), env.moduleDir() + "/select0_tvp.dat");
    EXPECT_EQ(lib.CacheFilePath(1), env.moduleDir() + "/select1_tvp.dat");
}

// One file content and the state expected after loading it over the earlier list. A case with ok
// false and a count above zero means that the load failed and the old records stayed.
struct LoadCase {
    const char* name;
    std::string bytes;  // "<none>": no file
    bool ok;
    uint32_t count;
    const char* version;
};

class TvpLoadTest : public TvpLibraryTest, public ::testing::WithParamInterface<LoadCase> {};

// A load replaces the earlier list: a refused file leaves an empty library;
// a missing file keeps the earlier list and its version, a file without
// trailer the earlier version; both say so.
TEST_P(TvpLoadTest, ReplacesTheEarlierList) {
    const LoadCase& c = GetParam();
    LoadEarlierList(0);
    // The helper has just written this file, so it must be deleted again for the load to find
    // nothing while four records are still in memory.
    if (c.bytes == "<none>") std::remove(lib.CacheFilePath(0).c_str());
    else WriteFile(lib.CacheFilePath(0), c.bytes);

    EXPECT_EQ(lib.LoadSelectFile(0), c.ok ? TRUE : FALSE) << lib.LastError();
    EXPECT_EQ(lib.count, c.count);
    EXPECT_EQ(lib.DeviceCount(), static_cast<int32_t>(c.count));
    EXPECT_EQ(lib.GetLibVer(), c.version);
    // The record vector keeps at least one element even when the count is 0, which is what makes
    // the access to records[0] further down valid.
    ASSERT_GE(lib.records.size(), 1u);
    // The old version survives when the file is missing and also when it has no trailer. In the
    // second case the load succeeds and still leaves a message naming the file, so LastError can
    // be set after TRUE.
    if (std::string(c.version) == "TVP-OLD") {
        EXPECT_NE(lib.LastError().find("select0_tvp.dat"), std::string::npos) << lib.LastError();
    }
    // Just the missing file gets here. Record 3 is the last of the four earlier ones, so finding
    // "Dev3" shows that the list was not cut.
    if (!c.ok && c.count) {
        EXPECT_NE(lib.LastError().find("The library in use stays."), std::string::npos) << lib.LastError();
        EXPECT_EQ(lib.Record(3)->NameView(), "Dev3");
        return;
    }
    // After a refusal one blank record remains in the vector, but the count is 0. Lookups go by
    // the count, so index 0 gives null although records[0] exists.
    if (!c.ok) {
        EXPECT_NE(lib.LastError().find("select0_tvp.dat"), std::string::npos) << lib.LastError();
        ASSERT_EQ(lib.records.size(), 1u);
        EXPECT_EQ(lib.records[0].NameView(), "");
        EXPECT_EQ(lib.records[0].Size, 0u);
        EXPECT_EQ(lib.Record(0), nullptr);
        EXPECT_EQ(lib.View(0), nullptr);
        EXPECT_EQ(lib.ManufacturerCount(), 0);
        EXPECT_EQ(lib.FindDevice("Maker0", "Dev0"), -1);
        return;
    }
    for (uint32_t i = 0; i < c.count; ++i) {
        EXPECT_EQ(lib.Record(static_cast<int32_t>(i))->NameView(), "Dev" + std::to_string(i));
        EXPECT_EQ(lib.Record(static_cast<int32_t>(i))->DeviceNumber, i);
    }
    // The index equal to the count is the first one outside the list and must give null.
    EXPECT_EQ(lib.Record(static_cast<int32_t>(c.count)), nullptr);
}

// Overwrites the 16-bit little-endian width at byte 72 of one record. For record 2 that is 2 x 140
// + 72 = byte 352 of the list. The list is passed by value, so the caller's text is unchanged.
std::string WithWidth(std::string list, size_t record, uint16_t width) {
    PutLe(list, record * kRecordSize + 72, width, 2);
    return list;
}

// The cases sit on the edges of the layout. 139 bytes is one short of a record and is refused,
// while 140 bytes is a full list without a trailer. A five-byte tail is too short for a trailer
// and is ignored. A 20-character version comes back as its first 16. An empty file clears the
// library, whereas a missing one keeps it. A single width of 33 in the last record refuses the
// whole file, not that record alone.
INSTANTIATE_TEST_SUITE_P(
    Files, TvpLoadTest,
    ::testing::Values(LoadCase{"ten_records_and_trailer", List(10) + Trailer("TVP-1110-18A"), true, 10, "TVP-1110-18A"},
                      LoadCase{"one_record_exact", List(1), true, 1, "TVP-OLD"},
                      LoadCase{"tail_shorter_than_a_trailer", List(2) + "TVP-1", true, 2, "TVP-OLD"},
                      LoadCase{"trailer_of_seventeen_characters", List(3) + "TVP-0123456789ABCDEF", true, 3,
                               "TVP-0123456789AB"},
                      LoadCase{"no_file", "<none>", false, 4, "TVP-OLD"},
                      LoadCase{"shorter_than_a_record", List(1).substr(0, 139), false, 0, ""},
                      LoadCase{"empty_file", std::string(), false, 0, ""},
                      LoadCase{"width_33_in_the_last_record", WithWidth(List(3), 2, 33) + Trailer("TVP-X"), false, 0,
                               ""}),
    tvusbtest::CaseName{});

// A missing file with no library in use says only that: nothing stays.
TEST_F(TvpLibraryTest, MissingFileWithoutAnEarlierListSaysNothingStays) {
    EXPECT_FALSE(lib.LoadSelectFile(-1));
    EXPECT_EQ(lib.DeviceCount(), 0);
    // Compared in full rather than searched, so that an added sentence about a library in use
    // would fail the test.
    EXPECT_EQ(lib.LastError(),
              "Library file not opened: No such file or directory. (" + lib.CacheFilePath(-1) + ")");
}

// Width 1 is kept; 0 and 2 to 8 become 8, 9 to 16 become 16, and 17 to 32 become 32. So 7 is
// stored as 8, and 17 as 32. A width of 33 is refused by the load, as the load cases show.
TEST_F(TvpLibraryTest, WidthsAreNormalised) {
    const std::vector<std::pair<uint16_t, uint16_t>> widths{{0, 8},   {1, 1},   {2, 8},   {7, 8},  {8, 8},
                                                            {9, 16},  {12, 16}, {16, 16}, {17, 32}, {32, 32}};
    std::string bytes;
    for (const auto& w : widths) bytes += Record({.width = w.first});
    WriteFile(lib.CacheFilePath(-1), bytes);
    ASSERT_TRUE(lib.LoadSelectFile(-1)) << lib.LastError();
    ASSERT_EQ(lib.count, widths.size());
    for (size_t i = 0; i < widths.size(); ++i)
        EXPECT_EQ(lib.records[i].Width, widths[i].second) << "width " << widths[i].first;
}

// Every field of records of random bytes against the python model of the
// layout, the trailer included.
TEST_F(TvpLibraryTest, RecordsMatchTheLayoutModel) {
    // Random bytes would mostly give widths above 32, and one such record refuses the whole file.
    // These valid values are therefore written over the width of each record in turn, including
    // some that the load has to round up.
    const uint16_t widths[] = {0, 1, 5, 8, 9, 15, 16, 17, 31, 32};
    constexpr size_t kRecords = 30;
    const std::vector<uint8_t> random = tvtest::RandomBytes(kRecords * kRecordSize, 140);
    std::string bytes(reinterpret_cast<const char*>(random.data()), random.size());
    for (size_t i = 0; i < kRecords; ++i) {
        PutLe(bytes, i * kRecordSize + 72, widths[i % std::size(widths)], 2);
        // Some names fill their field, some end early.
        if (i % 2) bytes[i * kRecordSize + 20 + i % 20] = '\0';
        // Every third record gets a NUL at its byte 3, which cuts the text there to three
        // characters at most. Record 3 is odd as well and so has both fields cut, while record 2
        // has neither cut on purpose.
        if (i % 3 == 0) bytes[i * kRecordSize + 3] = '\0';
    }
    // The version has 16 characters and the "Z" is a seventeenth byte, which must not appear in
    // the version read back.
    bytes += "TVP-2000-07C-ABC" + std::string(1, 'Z');
    WriteFile(lib.CacheFilePath(1), bytes);
    ASSERT_TRUE(lib.LoadSelectFile(1)) << lib.LastError();
    ASSERT_EQ(lib.count, kRecords);

    // The model reads the very file that the library has just loaded, so both sides decode the
    // same bytes independently.
    const std::string command = std::string(TVZ_PYTHON) + " " + TVP_LIBRARY_MODEL + " " + lib.CacheFilePath(1);
    FILE* model = ::popen(command.c_str(), "r");
    ASSERT_NE(model, nullptr);
    std::string output;
    char buffer[4096];
    // The output is read to its end before pclose, since a model blocked on a full pipe would
    // never exit. A non-zero exit status then fails the test with the output shown.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, model)) > 0;) output.append(buffer, n);
    ASSERT_EQ(::pclose(model), 0) << output;

    // A name that fills its field has no terminating NUL, so the length is bounded by the size of
    // the field.
    auto text = [](const char* field, size_t size) { return Hex({field, strnlen(field, size)}); };
    std::istringstream rows(output);
    std::string row;
    int32_t index = 0;
    while (std::getline(rows, row)) {
        // The trailer row describes no record: its value starts after the eight characters of
        // "trailer=", and the record index does not advance.
        if (row.rfind("trailer=", 0) == 0) {
            EXPECT_EQ(Hex(lib.GetLibVer()), row.substr(8));
            continue;
        }
        const TvpDeviceRecord* r = lib.Record(index);
        ASSERT_NE(r, nullptr) << "the model gave more records than were loaded";
        // The keys must be spelled as the model prints them. Width is the value after rounding, so
        // the model has to round too: a stored 5 must be reported as 8. The bytes of u88 are
        // compared whole, without stopping at a NUL.
        const std::map<std::string, std::string> ours = {
            {"Manufacturer", text(r->Manufacturer, sizeof r->Manufacturer)},
            {"Name", text(r->Name, sizeof r->Name)},
            {"Package", text(r->Package, sizeof r->Package)},
            {"Adapter", text(r->Adapter, sizeof r->Adapter)},
            {"Size", std::to_string(r->Size)},
            {"Width", std::to_string(r->Width)},
            {"FileFamily", std::to_string(r->FileFamily)},
            {"CrcKind", std::to_string(r->CrcKind)},
            {"HeaderSize", std::to_string(r->HeaderSize)},
            {"DeviceNumber", std::to_string(r->DeviceNumber)},
            {"PackIndex", std::to_string(r->PackIndex)},
            {"u84", std::to_string(r->u84)},
            {"u88", Hex({reinterpret_cast<const char*>(r->u88), sizeof r->u88})},
        };
        std::istringstream pairs(row);
        std::string pair;
        size_t seen = 0;
        while (pairs >> pair) {
            const size_t eq = pair.find('=');
            const auto field = ours.find(pair.substr(0, eq));
            ASSERT_NE(field, ours.end()) << pair;
            EXPECT_EQ(field->second, pair.substr(eq + 1)) << "record " << index << " " << field->first;
            ++seen;
        }
        // A field name unknown here fails at the lookup above; this count catches the opposite, a
        // field that the model left out.
        EXPECT_EQ(seen, ours.size());
        ++index;
    }
    // Catches a model that printed too few rows, as the null check in the loop catches too many.
    EXPECT_EQ(index, static_cast<int32_t>(kRecords));
    EXPECT_EQ(lib.GetLibVer(), "TVP-2000-07C-ABC");
}

TEST_F(TvpLibraryTest, CatalogShowsTheRecords) {
    WriteFile(lib.CacheFilePath(-1),
              Record({.maker = "Alpha", .name = "A1", .package = "TSOP48", .adapter = "AD-48", .size = 0x1000,
                      .width = 16, .family = 2, .crc = 1, .number = 1, .pack = 5}) +
                  Record({.maker = "HEADINFO", .name = "H1", .size = 0x20, .width = 8, .header = 512, .pack = 43}) +
                  Record({.maker = "Alpha", .name = "A2", .size = 4, .width = 32, .crc = 2, .pack = 0x1002A}) +
                  Record({.maker = "Beta", .name = "F1", .size = 100, .width = 1}));
    ASSERT_TRUE(lib.LoadSelectFile(-1)) << lib.LastError();
    // The checks go through the general catalog interface, so they cover what code without
    // knowledge of this library class sees.
    const DeviceCatalog& catalog = lib;
    ASSERT_EQ(catalog.DeviceCount(), 4);
    EXPECT_EQ(catalog.ManufacturerCount(), 3);
    EXPECT_EQ(catalog.SizeDigits(), 8);
    EXPECT_EQ(catalog.MostReadSectors(), 0x2FFFFFu);

    // Expected views. The end is size x width / 8 - 1: 0x1000 x 2 - 1 = 0x1FFF for A1 and 4 x 4 -
    // 1 = 15 for A2. F1 has no bytes, and its end is 0 instead of -1. Checksum kind 1 sets oldCrc,
    // kind 2 does not. Pack index 0x1002A must survive beyond 16 bits.
    const struct {
        const char* maker;
        const char* name;
        uint32_t pack;
        uint8_t family;
        bool oldCrc;
        uint8_t width;
        int64_t end;  // of buffer and checksum
        const char* adapter;
        const char* package;
    } want[] = {{"Alpha", "A1", 5, 2, true, 16, 0x1FFF, "AD-48", "TSOP48"},
                {"HEADINFO", "H1", 43, 1, false, 8, 0x1F, "AD-PLCC32", "PLCC32"},
                {"Alpha", "A2", 0x1002A, 1, false, 32, 15, "AD-PLCC32", "PLCC32"},
                // (1 / 8) x size is no byte at all.
                {"Beta", "F1", 0, 1, false, 1, 0, "AD-PLCC32", "PLCC32"}};
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const DeviceView* v = catalog.View(i);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->NameView(), want[i].name);
        // A view holds the index of its manufacturer, not the name. Alpha occurs in two records
        // but is listed once, which gives three manufacturers for four devices.
        EXPECT_STREQ(catalog.ManufacturerName(v->Manufacturer), want[i].maker);
        EXPECT_EQ(v->Algorithm, want[i].pack);
        EXPECT_EQ(v->FileFamily, want[i].family);
        EXPECT_EQ(v->CrcVariant, want[i].oldCrc);
        EXPECT_EQ(v->Width, want[i].width);
        EXPECT_EQ(v->BufferEnd, want[i].end);
        EXPECT_EQ(v->ChecksumEnd, want[i].end);
        EXPECT_EQ(v->Adapter, want[i].adapter);
        EXPECT_EQ(v->Package, want[i].package);
        EXPECT_EQ(v->FamilyId, 0);
    }
    EXPECT_EQ(lib.Record(1)->HeaderSize, 512);
    EXPECT_EQ(catalog.View(4), nullptr);
    EXPECT_EQ(catalog.ManufacturerName(3), nullptr);

    // Both names must match in full and in case, and must belong to the same record: "A2" exists,
    // but not under Beta.
    EXPECT_EQ(catalog.FindDevice("Alpha", "A2"), 2);
    EXPECT_EQ(catalog.FindDevice("Beta", "A2"), -1);
    EXPECT_EQ(catalog.FindDevice("alpha", "A1"), -1);
    EXPECT_EQ(catalog.FindDevice("Alpha", "A"), -1);
    // The change must show through the catalog reference taken earlier, without another load.
    lib.SetChecksumEnd(0, 0x7FF);
    EXPECT_EQ(catalog.View(0)->ChecksumEnd, 0x7FF);
    lib.SetChecksumEnd(4, 1);  // outside the records: nothing
}

TEST_F(TvpLibraryTest, PackIndexLookup) {
    WriteFile(lib.CacheFilePath(-1), Record({.number = 1, .pack = 5}) + Record({.number = 2, .pack = 7}) +
                                         Record({.number = 3, .pack = 7}) + Record({.number = 3, .pack = 7}));
    ASSERT_TRUE(lib.LoadSelectFile(-1)) << lib.LastError();
    // Pack 7 with number 3 fits records 2 and 3, and the first one wins. The number is compared by
    // its low 16 bits, so 0x10003 finds number 3, but the pack index is compared in full, so
    // 0x10007 does not find 7.
    const struct {
        uint32_t pack;
        uint32_t number;
        int32_t index;
    } cases[] = {{5, 1, 0}, {7, 3, 2}, {7, 2, 1}, {7, 0x10003, 2}, {5, 2, -1}, {9, 1, -1}, {0x10007, 3, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(lib.FindByPackIndex(c.pack, c.number), c.index) << c.pack << "/" << c.number;
        if (c.index < 0) {
            EXPECT_NE(lib.LastError().find("pack index"), std::string::npos) << lib.LastError();
        }
    }
    // No file was written for unit 0, so this load fails and the earlier list stays. None of its
    // records has pack index 0, and the lookup still finds nothing.
    EXPECT_FALSE(lib.LoadSelectFile(0));
    EXPECT_EQ(lib.FindByPackIndex(0, 0), -1);
}

// The list of a simulated Tarvel-P unit, received into the library file and
// loaded back with its trailer.
struct ReceiveCase {
    const char* name;
    uint32_t records;
    std::string id;
};

class TvpReceiveTest : public TvpLibraryTest, public ::testing::WithParamInterface<ReceiveCase> {};

// Receiving writes the list to the file and takes over the unit's version at once, but leaves the
// records in memory alone. The test therefore checks the old count of 4 first and reads the new
// records through a second library.
TEST_P(TvpReceiveTest, ListOfAUnitRoundTrips) {
    const ReceiveCase& c = GetParam();
    LoadEarlierList(1);
    auto unit = AddP(c.records, c.id);
    const std::string list = List(c.records);
    unit->SetUploadImage(tvplib::kListAddress, std::vector<uint8_t>(list.begin(), list.end()));
    // Drops the messages logged during setup, so the counts below cover the receive alone.
    host.clear();

    ASSERT_TRUE(lib.ReceiveUnitLibrary(1, *link, *link->units[0])) << lib.LastError();
    EXPECT_EQ(ReadFile(lib.CacheFilePath(1)), c.id.empty() ? list : list + Trailer(c.id));
    EXPECT_EQ(lib.GetLibVer(), c.id);
    EXPECT_EQ(Count("UM_FIRMWARE_VERSION " + c.id), c.id.empty() ? 2u : 3u) << ::testing::PrintToString(Lines());
    EXPECT_EQ(lib.count, 4u);  // the records wait for a load
    // Rounds up to whole 32768-byte blocks: 234 records are 32760 bytes and fit in one block,
    // while 600 records are 84000 bytes and need three.
    const uint32_t blocks = static_cast<uint32_t>((list.size() + 32767) / 32768);
    ASSERT_FALSE(unit->Uploads().empty());
    EXPECT_EQ(unit->Uploads().back().parameter, 0x30700000u);
    EXPECT_EQ(unit->Uploads().back().count, blocks);
    // The range is one more than the number of blocks, and the last position reaches it. Three
    // blocks give a range of 4 with positions 0, 2 and 4 among those logged.
    const std::string range = "UM_PROGRESS_RANGE " + std::to_string(blocks + 1) + " 2";
    for (const std::string& line : {range, std::string("UM_PROGRESS_POS 0 2"),
                                    "UM_PROGRESS_POS " + std::to_string(blocks - 1) + " 2",
                                    "UM_PROGRESS_POS " + std::to_string(blocks + 1) + " 2"})
        EXPECT_TRUE(Saw(line)) << line << ::testing::PrintToString(Lines());
    EXPECT_EQ(SelectFiles(), 1u);  // no temporary file beside it

    // This library has no earlier list or version, so whatever it reports must come from the
    // received file.
    CTVPLibrary loaded;
    ASSERT_TRUE(loaded.LoadSelectFile(1)) << loaded.LastError();
    EXPECT_EQ(loaded.count, c.records);
    EXPECT_EQ(loaded.GetLibVer(), c.id);
    // The last record is checked because it would be missing or damaged if the final, partly
    // filled block were lost.
    EXPECT_EQ(loaded.Record(static_cast<int32_t>(c.records - 1))->NameView(), "Dev" + std::to_string(c.records - 1));
}

INSTANTIATE_TEST_SUITE_P(Units, TvpReceiveTest,
                         ::testing::Values(ReceiveCase{"one_record", 1, "TVP-1110-18A"},
                                           ReceiveCase{"records_filling_a_block", 234, "TVP-1110-18A"},
                                           ReceiveCase{"three_blocks", 600, "TVP-0123456789AB"},
                                           ReceiveCase{"no_firmware_identifier", 10, ""}),
                         tvusbtest::CaseName{});

// A unit whose list must be turned down. The logged text is the beginning of the message, as some
// messages go on after it.
struct RefusedCase {
    const char* name;
    uint32_t records;
    bool readRefused;  // the unit refuses 0x5001
    const char* logged;
};

class TvpRefusedListTest : public TvpLibraryTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TvpRefusedListTest, LeavesFileAndLibraryAndReadsNoBlock) {
    const RefusedCase& c = GetParam();
    LoadEarlierList(-1);
    auto unit = AddP(c.records, "TVP-1110-18A");
    // Here the query succeeds and the failure comes with the reply to the read command, so this is
    // the one case in which a read frame is sent.
    if (c.readRefused) {
        usbsim::CommandScript read = unit->Script(tvusb::UC_READ_LIBRARY);
        read.replyState = usbsim::kStateFailed;
        unit->SetScript(tvusb::UC_READ_LIBRARY, read);
    }
    // The unit always has five real records to offer, whatever number it claims. Without them, a
    // check that no bytes were sent would prove nothing.
    const std::string list = List(5);
    unit->SetUploadImage(tvplib::kListAddress, std::vector<uint8_t>(list.begin(), list.end()));
    const std::string before = ReadFile(lib.CacheFilePath(-1));

    EXPECT_FALSE(lib.ReceiveUnitLibrary(-1, *link, *link->units[0]));
    EXPECT_EQ(lib.LastError().rfind(c.logged, 0), 0u) << lib.LastError();
    EXPECT_TRUE(LoggedStartingWith(c.logged)) << ::testing::PrintToString(Lines());
    EXPECT_EQ(ReadFile(lib.CacheFilePath(-1)), before);
    EXPECT_EQ(SelectFiles(), 1u);
    EXPECT_EQ(lib.GetLibVer(), "TVP-OLD");
    EXPECT_EQ(lib.count, 4u);
    // A list that is refused before its read is never asked for.
    size_t reads = 0;
    for (const auto& frame : unit->Frames()) reads += frame.code == tvusb::UC_READ_LIBRARY;
    // Counting the read frames separates a refusal made from the record count, before any read,
    // from one made by the unit itself.
    EXPECT_EQ(reads, c.readRefused ? 1u : 0u);
    for (const auto& upload : unit->Uploads()) EXPECT_EQ(upload.bytesSent, 0u);
}

// The bound on the list is 64 MiB, or 67108864 bytes. 479349 records take 67108860 bytes and would
// still fit; the 479350 used here take 67109000 and do not.
INSTANTIATE_TEST_SUITE_P(
    Units, TvpRefusedListTest,
    ::testing::Values(RefusedCase{"no_records", 0, false, "Device list not received: the unit holds no device."},
                      RefusedCase{"list_read_refused", 5, true,
                                  "Device list not received: the unit refused the list read."},
                      // 30678338 x 140 is 2^32 + 24: in 32 bits a list of 24 bytes.
                      RefusedCase{"size_past_32_bits", 30678338, false, "Device list not received: 30678338 records"},
                      RefusedCase{"count_just_beyond_the_bound", (64u << 20) / 140 + 1, false,
                                  "Device list not received: 479350 records"},
                      RefusedCase{"largest_count", 0xFFFFFFFF, false, "Device list not received: 4294967295 records"}),
    tvusbtest::CaseName{});

// The 300 records are 42000 bytes, which is two blocks, so the transfer breaks down after the
// query has been accepted. The timeout is reported, and the earlier file and version must stay as
// they were.
TEST_F(TvpLibraryTest, ListThatDoesNotArriveLeavesTheFile) {
    LoadEarlierList(0);
    AddP(300, "TVP-1110-18A");
    const std::string list = List(300);
    // The wrapper takes ownership of the real device and then replaces it in the same slot, so
    // AddP must have filled units[0] before this line.
    link->units[0]->device = std::make_unique<tvusbtest::BlocksLost>(std::move(link->units[0]->device), 2);
    const std::string before = ReadFile(lib.CacheFilePath(0));

    EXPECT_FALSE(lib.ReceiveUnitLibrary(0, *link, *link->units[0]));
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 0 USB Data Receive Timeout Error.")) << ::testing::PrintToString(Lines());
    EXPECT_EQ(ReadFile(lib.CacheFilePath(0)), before);
    EXPECT_EQ(lib.GetLibVer(), "TVP-OLD");
}

}  // namespace
