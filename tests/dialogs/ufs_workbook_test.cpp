// The UFS header workbook: our own round trip, openpyxl reading what we write
// and writing what we read, and the refusals of bad files and failed saves.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "control/buffer/ufs/ufs_header.h"
#include "control/dialogs/workbook/ufs_workbook.h"
#include "platform/desktop.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using tvbuf::LoadUfsWorkbook;
using tvbuf::SaveUfsWorkbook;
using tvbuf::UfsHeader;
using tvbuf::UfsPartitionFileNames;

namespace {

// Both halves live on the heap, and the struct can be moved but not copied. Carried therefore
// builds its second workbook by copying bytes instead of by assignment.
struct Workbook {
    std::unique_ptr<UfsHeader> block = std::make_unique<UfsHeader>();
    std::unique_ptr<UfsPartitionFileNames> names = std::make_unique<UfsPartitionFileNames>();
    Workbook() {
        // The whole block is zeroed, any padding included, so that two blocks can later be
        // compared with a single memcmp.
        std::memset(block.get(), 0, sizeof(UfsHeader));
        names->Clear();
    }
};

// The column names as the sheets spell them.
const char* const kHeaderNames[] = {"Signature",        "Version",     "Reserved1",   "Reserved2",    "bBootLunEn",
                                    "bConfigDescrLock", "Size",        "Provisioning", "bRefClkFreq",
                                    "ManufacturerName", "ProductName", "BlankData",   "Partitions"};
// Reserved1 and Reserved2 are headings here as well as in the header sheet, but they stand for
// other fields: FullHeader puts 0x5A in the header's Reserved1 and 0x11 in DescReserved1. A column
// name therefore means something only together with its sheet.
const char* const kDeviceNames[] = {"bLength",           "bDescriptorType",    "Reserved1",
                                    "bBootEnable",       "bDescrAccessEn",     "bInitPowerMode",
                                    "bHighPriorityLUN",  "bSecureRemovalType", "bInitActiveICCLevel",
                                    "wPeriodicRTCUpdate", "Reserved2"};
// LUN comes first and picks the unit that the rest of a row fills. The case of the missing LUN
// column relies on that place, since it builds its heading from index 1 onwards.
const char* const kUnitNames[] = {"LUN",               "bLUEnable",            "bBootLunID",       "bLUWriteProtect",
                                  "bMemoryType",       "dNumAllocUnits",       "bDataReliability", "bLogicalBlockSize",
                                  "bProvisioningType", "wContextCapabilities", "Reserved"};
// The rows of partitions in the tests follow this order, so { 0, 628, 0, 0, 8, "a.bin" } means
// entry 0, data offset 628, LUN 0, start 0, size 8 and the name.
const char* const kPartitionNames[] = {"Partition", "DataOffset", "LUN", "Start", "Size", "FileName"};

// Every field set to something other than zero, eight units, five partitions,
// and data beyond the partition count that a workbook does not carry.
Workbook FullHeader() {
    Workbook w;
    UfsHeader& b = *w.block;
    // The fields not assigned below get their values here. The dump test later expects them as
    // UFSHEAD, 1.2, 0xFFF8 for Size, 0x90 for bLength and 0x01 for bDescriptorType.
    tvbuf::ResetUfsHeader(b);
    b.Reserved1 = 0x5A;
    b.Reserved2 = 0xA5;
    b.bBootLunEn = 1;
    b.bConfigDescrLock = 1;
    b.Provisioning = 2;
    b.bRefClkFreq = 3;
    // The quotes and the apostrophe must survive the XML. The byte 0xE9 is é in Latin-1, so the
    // workbook has to hold U+00E9 and the load has to turn it back into the one byte.
    std::strcpy(b.ManufacturerName, "O'Brien \"Flash\" \xE9");
    std::strcpy(b.ProductName, "KLUFG8R1EM-B0C1");
    b.BlankData = 0x00FF;
    b.Partitions = 5;
    b.DescReserved1 = 0x11;
    b.bBootEnable = 1;
    b.bDescrAccessEn = 1;
    b.bInitPowerMode = 1;
    b.bHighPriorityLUN = 0x7F;
    b.bSecureRemovalType = 2;
    b.bInitActiveICCLevel = 0x0F;
    b.wPeriodicRTCUpdate = 0xABCD;
    // The bytes are shown as one number with the first byte leading, 0x0123456789, so a lost
    // leading zero or a reversed order would show in the dump.
    const uint8_t reserved2[5] = {0x01, 0x23, 0x45, 0x67, 0x89};
    std::memcpy(b.DescReserved2, reserved2, 5);
    for (uint8_t n = 0; n < 8; ++n) {
        tvbuf::UfsUnitDescriptor& u = b.Units[n];
        u.bLUEnable = 1;
        // Units 0 and 1 get boot IDs 1 and 2 and the other six get 0; the array of boot texts in
        // the dump test repeats this by hand.
        u.bBootLunID = n == 0 ? 1 : n == 1 ? 2 : 0;
        u.bLUWriteProtect = n % 3;
        u.bMemoryType = n;
        // The value lies above the largest signed 32-bit number, so treating it as signed anywhere
        // on the way would be noticed.
        u.dNumAllocUnits = 0xDEAD0000u + n;
        u.bDataReliability = 1;
        u.bLogicalBlockSize = 0x0C;
        u.bProvisioningType = 2 + n % 2;
        u.wContextCapabilities = static_cast<uint16_t>(0x0100 + n);
        // The three bytes form one text, 0xA0000F for unit 0 and 0xA7000F for unit 7. The zero in
        // the middle and the small last byte show whether each byte is padded to two digits.
        u.Reserved[0] = static_cast<uint8_t>(0xA0 + n);
        u.Reserved[1] = 0x00;
        u.Reserved[2] = 0x0F;
    }
    // The members come in the order data offset, LUN, start, size. The fourth entry holds both
    // ends of the int range; the smallest is written as a subtraction because 2147483648 does not
    // fit an int literal.
    const tvbuf::UfsPartitionEntry entries[] = {
        {628, 0, 0, 1024}, {1652, 1, 8, 2048}, {3700, 2, -5, 16}, {2147483647, 7, 2147483647, -2147483647 - 1},
        {5000, 3, 100, 200}};
    std::memcpy(b.Entries, entries, sizeof entries);
    // The fourth name is empty and must become an empty cell. The last looks like the escape that
    // spreadsheet XML uses for a character, and would come back as "A" if it were decoded.
    const char* names[] = {"boot.img", "it's.bin", "say \"hi\".bin", "", "_x0041_.bin"};
    for (size_t i = 0; i < 5; ++i) w.names->SetName(i, names[i]);
    // With a count of 5, entry 6, the name in slot 7 and the filled tail are all outside what is
    // saved. Carried clears the same places to form the expected result.
    b.Entries[6] = {1, 2, 3, 4};
    w.names->SetName(7, "ghost.bin");
    std::memset(b.Unused, 0xEE, sizeof b.Unused);
    return w;
}

// The system interpreter is preferred because a distribution's python3-openpyxl package installs
// for it. Otherwise the bare name is looked up in PATH.
std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

struct OracleResult {
    // Stays at -1 when the interpreter could not be started or crashed, which no caller takes for
    // success.
    int exitCode = -1;
    QByteArray out, err;
};

OracleResult RunOracle(const QStringList& args) {
    QProcess p;
    p.start(QString::fromStdString(Python()),
            QStringList{QString::fromStdString(std::string(TARVEL_TEST_SOURCE_DIR) + "/tools/ufs_workbook_oracle.py")} +
                args);
    OracleResult r;
    // There is no time limit. The wait also returns false when the process did not start, so that
    // case and a crash both leave the exit code at -1 with no output.
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit) return r;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Has the oracle write files ("write": openpyxl workbooks, "zip": raw zips);
// each book names its path.
::testing::AssertionResult OracleWrite(const char* mode, const QJsonArray& books, const std::string& planPath) {
    // The books travel in a JSON file, and the command line carries just the mode and the path of
    // that file.
    tvtest::WriteFile(planPath, QJsonDocument(QJsonObject{{"books", books}}).toJson().toStdString());
    const OracleResult r = RunOracle({QString::fromLatin1(mode), QString::fromStdString(planPath)});
    // Exit code 3 is kept apart from other failures so that a machine without openpyxl gets a
    // message on what to install.
    if (r.exitCode == 3)
        return ::testing::AssertionFailure() << "openpyxl is not importable by " << Python()
                                             << " (install python3-openpyxl): " << r.err.toStdString();
    if (r.exitCode != 0) return ::testing::AssertionFailure() << "oracle failed: " << r.err.toStdString();
    return ::testing::AssertionSuccess();
}

// A row is an array of cell values, the heading being the first row. Strings and numbers stay
// different kinds of cell, and a null value stands for an empty cell.
QJsonObject Sheet(const QString& name, const QJsonArray& rows) {
    return QJsonObject{{"name", name}, {"rows", rows}};
}

// The length is deduced from the array, so a heading list can grow or shrink without a count to
// keep in step.
template <size_t N>
QJsonArray Row(const char* const (&names)[N]) {
    QJsonArray row;
    for (const char* n : names) row.append(QString::fromUtf8(n));
    return row;
}

// The four sheets, one plain row each, in the order of the file: `rows`
// replaces the rows (heading included) of the sheets it names, and the
// sheet named `missing` is left out.
QJsonArray FourSheets(const std::map<std::string, QJsonArray>& rows = {}, const std::string& missing = "") {
    // The values differ from zero wherever a test looks for a trace of a sheet: Partitions is 1,
    // bLength is 0x90 and bLUEnable is 1. A zeroed Workbook thus shows afterwards which sheets
    // were read.
    const std::pair<const char*, QJsonArray> plain[] = {
        {"UFSHeader", QJsonArray{Row(kHeaderNames), QJsonArray{"UFSHEAD", "1.2", "0x01", "0x01", "0x01", "0x01",
                                                               "0xFFF8", "0x01", "0x01", "m", "p", "0x01", 1}}},
        {"DeviceDescriptor", QJsonArray{Row(kDeviceNames), QJsonArray{"0x90", "0x01", "0x01", "0x01", "0x01", "0x01",
                                                                      "0x01", "0x01", "0x01", "0x0001", "0x01"}}},
        {"UnitDescriptor", QJsonArray{Row(kUnitNames), QJsonArray{0, "0x01", "0x01", "0x01", "0x01", "0x01", "0x01",
                                                                  "0x01", "0x01", "0x0001", "0x01"}}},
        {"PartitionTable", QJsonArray{Row(kPartitionNames), QJsonArray{0, 628, 0, 0, 8, "a.bin"}}},
    };
    QJsonArray sheets;
    for (const auto& [name, sheetRows] : plain) {
        // The comparison is by content because one side is a std::string. With the default empty
        // text no sheet is left out.
        if (missing == name) continue;
        // The lookup goes from the plain sheets to the given rows, so a misspelt sheet name in
        // `rows` is passed over silently and the plain rows stay.
        const auto given = rows.find(name);
        sheets.append(Sheet(name, given == rows.end() ? sheetRows : given->second));
    }
    return sheets;
}

using Expected = std::variant<std::nullptr_t, std::string, double>;
using ExpectedRows = std::vector<std::vector<Expected>>;

template <size_t N>
std::vector<Expected> HeaderRow(const char* const (&names)[N]) {
    return std::vector<Expected>(std::begin(names), std::end(names));
}

// The shape must match exactly, so a surplus row or trailing cell fails too. A failed ASSERT
// returns from this helper alone, and the calling test goes on.
void ExpectCells(const QJsonArray& rows, const ExpectedRows& expected, const std::string& sheet) {
    ASSERT_EQ(rows.size(), static_cast<qsizetype>(expected.size())) << sheet;
    for (size_t r = 0; r < expected.size(); ++r) {
        const QJsonArray row = rows[static_cast<qsizetype>(r)].toArray();
        ASSERT_EQ(row.size(), static_cast<qsizetype>(expected[r].size())) << sheet << " row " << r + 1;
        for (size_t c = 0; c < expected[r].size(); ++c) {
            // Rows and columns are counted from 1 as in a spreadsheet, with the heading as row 1,
            // so the first row of data is reported as row 2.
            SCOPED_TRACE(sheet + " row " + std::to_string(r + 1) + " column " + std::to_string(c + 1));
            const QJsonValue v = row[static_cast<qsizetype>(c)];
            const Expected& e = expected[r][c];
            if (std::holds_alternative<std::nullptr_t>(e)) {
                EXPECT_TRUE(v.isNull());
            } else if (const auto* s = std::get_if<std::string>(&e)) {
                // The kind of cell is checked before its value: a count written as the text "5"
                // fails where the number 5 is expected, and the other way round.
                ASSERT_TRUE(v.isString());
                EXPECT_EQ(v.toString().toStdString(), *s);
            } else {
                ASSERT_TRUE(v.isDouble());
                // Exact comparison works because the numbers used are whole and within 32 bits,
                // which a double holds without rounding.
                EXPECT_EQ(v.toDouble(), std::get<double>(e));
            }
        }
    }
}

// Directory iteration has no fixed order, hence the sort. Being complete, the list also reveals a
// temporary file that a save left behind.
std::vector<std::string> FolderListing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Message boxes raised by the workbook code end up in `desktop.boxes`, where the tests count and
// read them. The list grows through a test, so loops over several cases clear it before each load
// or save.
class UfsWorkbookTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override { platform::SetDesktop(&desktop); }
    // The global pointer is reset while the desktop member still exists, because the member is
    // destroyed with the fixture after this call.
    void TearDown() override { platform::SetDesktop(nullptr); }

    // A workbook made by openpyxl from the given sheets, in their order.
    std::string OpenpyxlWorkbook(const QJsonArray& sheets) {
        // The name is fixed, so a second call in the same test replaces the first workbook; each
        // result has to be loaded before the next one is made.
        const std::string path = env.Path("made.xlsx");
        // EXPECT is used because ASSERT cannot return from a function with a result. After a
        // failure the path is still returned and the test continues.
        EXPECT_TRUE(OracleWrite("write", QJsonArray{Book(path, sheets)}, env.Path("made.json")));
        return path;
    }
    // This is the form in which the oracle's plan names a book; tests that need many workbooks
    // collect several of these and write them in one run.
    static QJsonObject Book(const std::string& path, const QJsonArray& sheets) {
        return QJsonObject{{"path", QString::fromStdString(path)}, {"sheets", sheets}};
    }

    tvtest::ScriptedDesktop desktop;
};

// What a load of a saved workbook gives back: the block without entries and
// names beyond its partition count, and without its unused tail.
Workbook Carried(const Workbook& w) {
    // The bytes are copied as they are, then cleared from the partition count upwards. For
    // FullHeader that is slots 5 to 4068, which takes away entry 6 and the name in slot 7.
    Workbook c;
    std::memcpy(c.block.get(), w.block.get(), sizeof(UfsHeader));
    std::memcpy(c.names.get(), w.names.get(), sizeof(UfsPartitionFileNames));
    for (size_t i = w.block->Partitions; i < tvbuf::kUfsMaxPartitions; ++i) {
        c.block->Entries[i] = {};
        c.names->SetName(i, "");
    }
    // The tail has no column in any sheet, so it cannot come back from a workbook and is expected
    // as zeros.
    std::memset(c.block->Unused, 0, sizeof c.block->Unused);
    return c;
}

TEST_F(UfsWorkbookTest, RoundTripKeepsEveryField) {
    const Workbook full = FullHeader();
    const std::string path = env.Path("book/header.xlsx");
    // The target exists beforehand, so the save has to replace a file and not just create one.
    tvtest::WriteFile(path, "an older workbook");
    ASSERT_TRUE(SaveUfsWorkbook(path, *full.block, *full.names));
    // The folder holds the workbook and nothing else, which shows that no temporary file stays
    // behind after a successful save.
    EXPECT_EQ(FolderListing(env.Path("book")), std::vector<std::string>{"header.xlsx"});

    Workbook loaded;
    // The target starts full of 0x77 and 'z' instead of zeros, so a byte that the load leaves
    // untouched differs from the expected block.
    std::memset(loaded.block.get(), 0x77, sizeof(UfsHeader));
    std::memset(loaded.names->Slots, 'z', sizeof loaded.names->Slots);
    ASSERT_TRUE(LoadUfsWorkbook(path, *loaded.block, *loaded.names));
    EXPECT_TRUE(desktop.boxes.empty());

    const Workbook expected = Carried(full);
    // Comparing whole blocks also covers the entries beyond the count and the unused tail, which
    // the load must have cleared.
    EXPECT_EQ(std::memcmp(loaded.block.get(), expected.block.get(), sizeof(UfsHeader)), 0);
    for (size_t i = 0; i < tvbuf::kUfsMaxPartitions; ++i)
        ASSERT_EQ(loaded.names->Name(i), expected.names->Name(i)) << "slot " << i;
    // Both sides of the loop above went through the same name functions, so the difficult names
    // are compared once more with literal text.
    EXPECT_EQ(loaded.names->Name(1), "it's.bin");
    EXPECT_EQ(loaded.names->Name(2), "say \"hi\".bin");
    EXPECT_EQ(loaded.names->Name(4), "_x0041_.bin");
    EXPECT_EQ(std::string(loaded.block->ManufacturerName), "O'Brien \"Flash\" \xE9");
    // The smallest int is the value most easily lost when numbers pass through text or a sign is
    // handled separately.
    EXPECT_EQ(loaded.block->Entries[3].Size, -2147483647 - 1);
}

TEST_F(UfsWorkbookTest, OpenpyxlReadsTheSheetsWeWrite) {
    const Workbook full = FullHeader();
    const std::string path = env.Path("ours.xlsx");
    ASSERT_TRUE(SaveUfsWorkbook(path, *full.block, *full.names));
    // The oracle prints JSON with the sheet names in their order and, under "cells", the rows of
    // each sheet. Text, number and empty cells stay distinct in it, which ExpectCells relies on.
    const OracleResult r = RunOracle({"dump", QString::fromStdString(path)});
    // Checked ahead of the general failure so that the message names the missing package.
    ASSERT_NE(r.exitCode, 3) << "openpyxl is not importable by " << Python() << " (install python3-openpyxl)";
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject dump = QJsonDocument::fromJson(r.out).object();

    // Comparing arrays checks the order of the sheets as well as their names, and that there is no
    // fifth.
    EXPECT_EQ(dump["sheets"].toArray(),
              (QJsonArray{"UFSHeader", "DeviceDescriptor", "UnitDescriptor", "PartitionTable"}));
    const QJsonObject cells = dump["cells"].toObject();

    // Byte fields are written as text with two digits and 16-bit fields with four, so BlankData
    // 0x00FF keeps its zeros. Partitions is a real number cell.
    ExpectCells(cells["UFSHeader"].toArray(),
                {HeaderRow(kHeaderNames),
                 {"UFSHEAD", "1.2", "0x5A", "0xA5", "0x01", "0x01", "0xFFF8", "0x02", "0x03",
                  "O'Brien \"Flash\" \u00E9", "KLUFG8R1EM-B0C1", "0x00FF", 5.0}},
                "UFSHeader");
    ExpectCells(cells["DeviceDescriptor"].toArray(),
                {HeaderRow(kDeviceNames),
                 {"0x90", "0x01", "0x11", "0x01", "0x01", "0x01", "0x7F", "0x02", "0x0F", "0xABCD", "0x0123456789"}},
                "DeviceDescriptor");
    ExpectedRows units{HeaderRow(kUnitNames)};
    const char* boot[] = {"0x01", "0x02", "0x00", "0x00", "0x00", "0x00", "0x00", "0x00"};
    for (int n = 0; n < 8; ++n) {
        const std::string d = std::to_string(n);
        // The digit n can be pasted into the texts because it stays below 8. Unit 5, for example,
        // gives write protect 0x02, memory type 0x05, units 0xDEAD0005, provisioning 0x03, context
        // 0x0105 and reserved 0xA5000F.
        units.push_back({double(n), "0x01", boot[n], "0x0" + std::to_string(n % 3), "0x0" + d, "0xDEAD000" + d, "0x01",
                         "0x0C", "0x0" + std::to_string(2 + n % 2), "0x010" + d, "0xA" + d + "000F"});
    }
    ExpectCells(cells["UnitDescriptor"].toArray(), units, "UnitDescriptor");
    // The first column is the entry's index, which the block itself does not store. Numbers stay
    // decimal here, negative ones included, and the nameless entry 3 has an empty cell.
    ExpectCells(cells["PartitionTable"].toArray(),
                {HeaderRow(kPartitionNames),
                 {0.0, 628.0, 0.0, 0.0, 1024.0, "boot.img"},
                 {1.0, 1652.0, 1.0, 8.0, 2048.0, "it's.bin"},
                 {2.0, 3700.0, 2.0, -5.0, 16.0, "say \"hi\".bin"},
                 {3.0, 2147483647.0, 7.0, 2147483647.0, -2147483648.0, nullptr},
                 // A literal "_xHHHH_" is not taken for an escaped character.
                 {4.0, 5000.0, 3.0, 100.0, 200.0, "_x0041_.bin"}},
                "PartitionTable");
}

TEST_F(UfsWorkbookTest, ReadsAWorkbookOpenpyxlMade) {
    QJsonArray header = Row(kHeaderNames);
    // Omega has no place in Latin-1 and must become a question mark. The text is 156 characters
    // long, 6 for the first word with its space and 150 times M, so it must also be cut.
    const QString longMaker = QString::fromUtf8("\u03A9mega ") + QString(150, u'M');
    // A foreign sheet comes first and ours follow in reverse, so sheets must be found by name. The
    // cells vary what a person may type: lower case, a missing 0x, a leading space, too many or
    // too few digits, fractions, and rows in any order.
    const std::string path = OpenpyxlWorkbook(QJsonArray{
        Sheet("Notes", QJsonArray{QJsonArray{"not", "ours"}}),
        Sheet("PartitionTable", QJsonArray{Row(kPartitionNames),
                                           QJsonArray{0, 628, 0, 0, 1024, "boot.img"},
                                           QJsonArray{2.5, 700.9, 3, 8, 16, "x.bin"},
                                           QJsonArray{1, 650, 0, 1024, 8, "a b.bin"}}),
        Sheet("UnitDescriptor", QJsonArray{Row(kUnitNames),
                                           QJsonArray{3, "0x01", "0x02", "0x00", "0x03", "0x00000100", "0x01", "0x0C",
                                                      "0x02", "0x0001", "0xABCDEF"},
                                           QJsonArray{0.0, "0x01", "0x01", "0x01", "0x01", "0x10", "0x00", "0x0C",
                                                      "0x03", "0x0002", "0x1"}}),
        Sheet("DeviceDescriptor", QJsonArray{Row(kDeviceNames),
                                             QJsonArray{"0x90", "0x01", "0x00", "0x01", "0x00", "0x01", "0x00", "0x00",
                                                        "0x00", "0x12345", "0x0000000001"}}),
        Sheet("UFSHeader", QJsonArray{header,
                                      QJsonArray{"UFSHEAD", "1.2", "0x5a", "A5", "0x01", 16, "0xFFF8", " 0x2", "0x03",
                                                 longMaker, "A 'quoted' \"name\"", "0x1FF", 3.0}})});

    Workbook w;
    ASSERT_TRUE(LoadUfsWorkbook(path, *w.block, *w.names));
    EXPECT_TRUE(desktop.boxes.empty());
    const UfsHeader& b = *w.block;
    // The signature arrived as plain cell text, and the block built from it has to pass the
    // program's own check of a header.
    EXPECT_TRUE(tvbuf::IsValidUfsHeader(b));
    EXPECT_EQ(std::string(b.Version), "1.2");
    EXPECT_EQ(b.Reserved1, 0x5A);
    EXPECT_EQ(b.Reserved2, 0xA5);
    EXPECT_EQ(b.bConfigDescrLock, 0x16);  // a number in a text column reads as its digits
    EXPECT_EQ(b.Provisioning, 0x02);
    EXPECT_EQ(b.BlankData, 0x01FF);
    EXPECT_EQ(b.Partitions, 3);
    // The length is bounded by the field, so a load that left out the terminator would give a
    // failed comparison and not a read past the field.
    const std::string maker(b.ManufacturerName, strnlen(b.ManufacturerName, sizeof b.ManufacturerName));
    EXPECT_EQ(maker, "?mega " + std::string(121, 'M'));  // 127 bytes, the field keeps its NUL
    EXPECT_EQ(std::string(b.ProductName), "A 'quoted' \"name\"");

    // The cell held 0x12345, of which the low 16 bits are kept. The unary plus hands EXPECT_EQ a
    // value of its own instead of a reference to the member.
    EXPECT_EQ(+b.wPeriodicRTCUpdate, 0x2345);
    const uint8_t reserved2[5] = {0, 0, 0, 0, 1};
    // The five bytes are looked up at offset 291 of the block and not through the member, so the
    // check also pins the layout. The digits fill the bytes from the left, which puts the 1 in the
    // last one.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&b) + 291, reserved2, 5), 0);

    const tvbuf::UfsUnitDescriptor& u3 = b.Units[3];
    EXPECT_EQ(u3.bBootLunID, 2);
    EXPECT_EQ(u3.bMemoryType, 3);
    EXPECT_EQ(u3.dNumAllocUnits, 0x100u);
    EXPECT_EQ(+u3.wContextCapabilities, 1);
    EXPECT_EQ(u3.Reserved[0], 0xAB);
    EXPECT_EQ(u3.Reserved[1], 0xCD);
    EXPECT_EQ(u3.Reserved[2], 0xEF);
    EXPECT_EQ(b.Units[0].dNumAllocUnits, 0x10u);
    EXPECT_EQ(b.Units[0].bProvisioningType, 3);
    // The cell held 0x1, shorter than three bytes; the value is aligned to the right, so the last
    // byte receives it.
    EXPECT_EQ(b.Units[0].Reserved[2], 0x01);
    const tvbuf::UfsUnitDescriptor zero{};
    // Two rows named units 3 and 0. The six units that no row mentions must be zero.
    for (int n : {1, 2, 4, 5, 6, 7})
        EXPECT_EQ(std::memcmp(&b.Units[n], &zero, sizeof zero), 0) << "unit " << n;

    // Fractions are cut off and not rounded: the row numbered 2.5 went to entry 2, and its offset
    // 700.9 became 700.
    EXPECT_EQ(b.Entries[2].DataOffset, 700);
    EXPECT_EQ(b.Entries[2].LUN, 3);
    EXPECT_EQ(b.Entries[1].Start, 1024);
    EXPECT_EQ(w.names->Name(0), "boot.img");
    // This row came last in the sheet but carried number 1, so its own number decides the slot and
    // not its position.
    EXPECT_EQ(w.names->Name(1), "a b.bin");
    EXPECT_EQ(w.names->Name(2), "x.bin");
}

// Columns are found by their names: a sheet with a column of its own (here
// "Comment", first or last) is read whole, the extra column left alone.
TEST_F(UfsWorkbookTest, ColumnsAreReadByNameAndAnExtraOneIsIgnored) {
    // The order must be that of FourSheets, because the index k below picks the rows of the same
    // sheet from its result.
    const char* const sheets[] = {"UFSHeader", "DeviceDescriptor", "UnitDescriptor", "PartitionTable"};
    QJsonArray books;
    for (size_t k = 0; k < std::size(sheets); ++k) {
        const char* widened = sheets[k];
        // Four sheets, each widened at the front and at the back, make eight workbooks. With the
        // column in front every other one moves by one place, so reading by position would put the
        // note into the first field.
        for (bool first : {true, false}) {
            QJsonArray rows;
            // The loop runs over the array returned by the last call, which lives until the loop
            // ends even though the sheets it was taken from are gone by then.
            for (const QJsonValue row : FourSheets()[static_cast<qsizetype>(k)].toObject()["rows"].toArray()) {
                QJsonArray cells = row.toArray();
                // The result is still empty while the first row is handled, so that row gets the
                // heading and later ones the note.
                const QString extra = rows.isEmpty() ? "Comment" : "a note";
                if (first)
                    cells.prepend(extra);
                else
                    cells.append(extra);
                rows.append(cells);
            }
            books.append(Book(env.Path(std::string(widened) + (first ? "_first" : "_last") + ".xlsx"),
                              FourSheets({{widened, rows}})));
        }
    }
    // One run of the oracle writes all the books, so Python is started once and not eight times.
    ASSERT_TRUE(OracleWrite("write", books, env.Path("books.json")));
    for (const QJsonValue book : books) {
        const std::string path = book.toObject()["path"].toString().toStdString();
        SCOPED_TRACE(path);
        desktop.boxes.clear();
        Workbook w;
        ASSERT_TRUE(LoadUfsWorkbook(path, *w.block, *w.names));
        EXPECT_TRUE(desktop.boxes.empty());
        const UfsHeader& b = *w.block;
        // At least one value is checked from every sheet, so the widened one is covered whichever
        // it is, and so are its three plain neighbours.
        EXPECT_EQ(b.Partitions, 1);
        EXPECT_EQ(std::string(b.ProductName), "p");
        EXPECT_EQ(b.bLength, 0x90);
        EXPECT_EQ(b.Units[0].bLUEnable, 1);
        EXPECT_EQ(b.Entries[0].DataOffset, 628);
        EXPECT_EQ(b.Entries[0].Size, 8);
        EXPECT_EQ(w.names->Name(0), "a.bin");
    }
}

// A workbook without one of the four sheets, or a sheet without one of its
// columns, is an error: a box captioned with the path and FALSE; what was
// read before stays.
TEST_F(UfsWorkbookTest, MissingSheetsAndColumnsAreErrors) {
    // The array length in the parameter ties this helper to the list of partition columns; the
    // list of unit columns would not compile here.
    auto without = [](const char* const (&names)[std::size(kPartitionNames)], const char* column) {
        QJsonArray head;
        for (const char* n : names)
            if (std::strcmp(n, column) != 0) head.append(n);
        return head;
    };
    // The row of data loses its last value together with the heading, so the remaining columns
    // still line up.
    const QJsonArray noFileName{without(kPartitionNames, "FileName"), QJsonArray{0, 628, 0, 0, 8}};
    // LUN is the first of the unit columns, so starting at 1 leaves out exactly that one. The row
    // below has ten values to match.
    QJsonArray noLunHead;
    for (size_t i = 1; i < std::size(kUnitNames); ++i) noLunHead.append(kUnitNames[i]);
    const QJsonArray noLun{noLunHead, QJsonArray{"0x01", "0x01", "0x01", "0x01", "0x01", "0x01", "0x01", "0x01",
                                                 "0x0001", "0x01"}};
    // The expected text names the first thing found wanting. The count beside it follows from the
    // order of reading: header, device, units, partitions.
    const struct {
        const char* name;
        QJsonArray sheets;
        std::string text;
        int readBefore;  // sheets read before the error, in their order
    } cases[] = {
        {"no UFSHeader", FourSheets({}, "UFSHeader"), "The workbook has no sheet UFSHeader.", 0},
        {"no DeviceDescriptor", FourSheets({}, "DeviceDescriptor"), "The workbook has no sheet DeviceDescriptor.", 1},
        {"no UnitDescriptor", FourSheets({}, "UnitDescriptor"), "The workbook has no sheet UnitDescriptor.", 2},
        {"no PartitionTable", FourSheets({}, "PartitionTable"), "The workbook has no sheet PartitionTable.", 3},
        {"no FileName", FourSheets({{"PartitionTable", noFileName}}),
         "The sheet PartitionTable has no column FileName.", 3},
        {"no LUN", FourSheets({{"UnitDescriptor", noLun}}), "The sheet UnitDescriptor has no column LUN.", 2},
    };
    QJsonArray books;
    for (const auto& c : cases) books.append(Book(env.Path(std::string(c.name) + ".xlsx"), c.sheets));
    ASSERT_TRUE(OracleWrite("write", books, env.Path("books.json")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = env.Path(std::string(c.name) + ".xlsx");
        desktop.boxes.clear();
        Workbook w;
        EXPECT_FALSE(LoadUfsWorkbook(path, *w.block, *w.names));
        ASSERT_EQ(desktop.boxes.size(), 1u);
        EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Error);
        EXPECT_EQ(desktop.boxes[0].caption, path);
        EXPECT_EQ(desktop.boxes[0].text, c.text);
        // These three lines turn the count into traces in the zeroed block. With 2, as in the case
        // without LUN, Partitions is 1 and bLength is 0x90 while bLUEnable is still 0: the faulty
        // sheet contributes nothing, although its row holds an enable value.
        EXPECT_EQ(w.block->Partitions, c.readBefore > 0 ? 1 : 0);
        EXPECT_EQ(w.block->bLength, c.readBefore > 1 ? 0x90 : 0);
        EXPECT_EQ(w.block->Units[0].bLUEnable, c.readBefore > 2 ? 1 : 0);
    }
}

// A number typed into a text column reads as the text the cell shows, not as
// its integer part; hexadecimal columns read those digits as hexadecimal.
TEST_F(UfsWorkbookTest, NumbersInTextColumnsReadAsTheyShow) {
    // Numbers replace text in the version, the maker, the product, two hexadecimal columns and a
    // file name. All the other cells keep the form that the plain sheets use.
    const std::string path = OpenpyxlWorkbook(FourSheets(
        {{"UFSHeader", QJsonArray{Row(kHeaderNames), QJsonArray{"UFSHEAD", 1.2, "0x00", "0x00", "0x01", 16, "0xFFF8",
                                                                "0x01", "0x00", 0.25, 12345, 255, 1}}},
         {"PartitionTable", QJsonArray{Row(kPartitionNames), QJsonArray{0, 628, 0, 0, 8, 2.5}}}}));
    Workbook w;
    ASSERT_TRUE(LoadUfsWorkbook(path, *w.block, *w.names));
    EXPECT_TRUE(desktop.boxes.empty());
    const UfsHeader& b = *w.block;
    EXPECT_EQ(std::string(b.Version, strnlen(b.Version, sizeof b.Version)), "1.2");
    EXPECT_EQ(std::string(b.ManufacturerName), "0.25");
    EXPECT_EQ(std::string(b.ProductName), "12345");
    // The number 16 shows as "16", which the column reads as 0x16, decimal 22. In the same way 255
    // becomes 0x0255 and not 0xFF.
    EXPECT_EQ(b.bConfigDescrLock, 0x16);
    EXPECT_EQ(b.BlankData, 0x0255);
    EXPECT_EQ(w.names->Name(0), "2.5");
}

// A unit row without LUN fills unit 0, a partition row without Partition
// entry 0.
TEST_F(UfsWorkbookTest, RowsWithoutTheirNumberGoToTheFirstPlace) {
    // In both sheets the row without a number comes second, after a row that names its place.
    // "First place" thus means index 0, not the first row, and the row before it must stay where
    // it was.
    const std::string path = OpenpyxlWorkbook(FourSheets(
        {{"UnitDescriptor", QJsonArray{Row(kUnitNames),
                                       QJsonArray{2, "0x01", "0x00", "0x00", "0x00", "0x10", "0x00", "0x0C", "0x00",
                                                  "0x0000", "0x00"},
                                       QJsonArray{QJsonValue(), "0x01", "0x01", "0x02", "0x03", "0x20", "0x01", "0x0C",
                                                  "0x02", "0x0007", "0x00"}}},
         {"PartitionTable", QJsonArray{Row(kPartitionNames), QJsonArray{1, 100, 1, 2, 3, "b.bin"},
                                       QJsonArray{QJsonValue(), 700, 2, 16, 8, "first.bin"}}}}));
    Workbook w;
    ASSERT_TRUE(LoadUfsWorkbook(path, *w.block, *w.names));
    EXPECT_TRUE(desktop.boxes.empty());
    const UfsHeader& b = *w.block;
    EXPECT_EQ(b.Units[0].dNumAllocUnits, 0x20u);
    EXPECT_EQ(b.Units[0].bLUWriteProtect, 2);
    EXPECT_EQ(+b.Units[0].wContextCapabilities, 7);
    // The numbered row keeps unit 2, so the row without LUN neither overwrote it nor took the
    // place next to it.
    EXPECT_EQ(b.Units[2].dNumAllocUnits, 0x10u);
    EXPECT_EQ(b.Entries[0].DataOffset, 700);
    EXPECT_EQ(b.Entries[0].LUN, 2);
    EXPECT_EQ(w.names->Name(0), "first.bin");
    EXPECT_EQ(b.Entries[1].DataOffset, 100);
}

TEST_F(UfsWorkbookTest, NoPartitionsGiveAnEmptyTable) {
    // The entries and names stay filled and just the count drops to 0, so the count alone must
    // decide how many rows are written.
    Workbook w = FullHeader();
    w.block->Partitions = 0;
    const std::string path = env.Path("empty.xlsx");
    ASSERT_TRUE(SaveUfsWorkbook(path, *w.block, *w.names));
    const OracleResult r = RunOracle({"dump", QString::fromStdString(path)});
    ASSERT_EQ(r.exitCode, 0) << "openpyxl dump failed: " << r.err.toStdString();
    // The sheet still exists with its heading. Leaving it out would make the workbook fail to
    // load, since a missing sheet is an error.
    ExpectCells(QJsonDocument::fromJson(r.out).object()["cells"].toObject()["PartitionTable"].toArray(),
                {HeaderRow(kPartitionNames)}, "PartitionTable");

    Workbook loaded;
    ASSERT_TRUE(LoadUfsWorkbook(path, *loaded.block, *loaded.names));
    EXPECT_EQ(loaded.block->Partitions, 0);
    // A field from another sheet shows that the rest of the block was still carried.
    EXPECT_EQ(+loaded.block->wPeriodicRTCUpdate, 0xABCD);
    const tvbuf::UfsPartitionEntry zero{};
    EXPECT_EQ(std::memcmp(&loaded.block->Entries[0], &zero, sizeof zero), 0);
    EXPECT_EQ(loaded.names->Name(0), "");
}

TEST_F(UfsWorkbookTest, PartitionRowsOutOfRangeAndUnsafeNamesAreLeftOut) {
    // The data offsets 11 to 20 tell the rows apart. Partition numbers run from 0 to 4068 and LUNs
    // from 0 to 7, and a row outside either range is dropped whole. The header's count is 1 here,
    // yet the row for entry 4068 is still read.
    const std::string path = OpenpyxlWorkbook(FourSheets({{
        "PartitionTable", QJsonArray{Row(kPartitionNames),
                                     QJsonArray{-1, 11, 0, 1, 1, "neg.bin"},
                                     QJsonArray{4069, 12, 0, 1, 1, "past.bin"},
                                     QJsonArray{5, 13, 8, 1, 1, "lun8.bin"},
                                     QJsonArray{6, 14, -1, 1, 1, "lunneg.bin"},
                                     QJsonArray{4068, 15, 7, 1, 2, "last.bin"},
                                     QJsonArray{0, 16, 0, 1, 1, "a/b"},
                                     QJsonArray{1, 17, 0, 1, 1, ".."},
                                     QJsonArray{2, 18, 0, 1, 1, QString(32, u'x')},
                                     QJsonArray{3, 19, 0, 1, 1, QString(31, u'y')},
                                     QJsonArray{4, 20, 0, 1, 1, "..\\evil"}}}}));
    Workbook w;
    ASSERT_TRUE(LoadUfsWorkbook(path, *w.block, *w.names));
    EXPECT_TRUE(desktop.boxes.empty());
    const UfsHeader& b = *w.block;
    const tvbuf::UfsPartitionEntry zero{};
    // These rows had valid partition numbers but LUNs 8 and -1, so their entries must not be
    // filled even in part.
    for (int i : {5, 6}) EXPECT_EQ(std::memcmp(&b.Entries[i], &zero, sizeof zero), 0) << "entry " << i;
    EXPECT_EQ(b.Entries[4068].DataOffset, 15);
    EXPECT_EQ(b.Entries[4068].LUN, 7);
    EXPECT_EQ(w.names->Name(4068), "last.bin");
    // A refused name empties the name alone; the entry keeps its numbers. The limit is 31
    // characters: 32 give an empty name and not a shortened one, unlike the maker's name, which is
    // cut to fit.
    const struct {
        int slot, dataOffset;
        std::string name;
    } rows[] = {{0, 16, ""}, {1, 17, ""}, {2, 18, ""}, {3, 19, std::string(31, 'y')}, {4, 20, ""}};
    for (const auto& r : rows) {
        EXPECT_EQ(b.Entries[r.slot].DataOffset, r.dataOffset) << "slot " << r.slot;
        EXPECT_EQ(w.names->Name(r.slot), r.name) << "slot " << r.slot;
    }
    // All slots are searched because a dropped row might have landed somewhere else, for instance
    // by clamping -1 to 0 or 4069 to the last slot.
    for (const char* name : {"neg.bin", "past.bin", "lun8.bin", "lunneg.bin"})
        for (size_t i = 0; i < tvbuf::kUfsMaxPartitions; ++i) ASSERT_NE(w.names->Name(i), name);
}

// A Partitions value the block cannot hold, above 4,069 or below 0, gets one
// text.
TEST_F(UfsWorkbookTest, TooManyPartitionsAreRefused) {
    // 4070 is the first count too large, 5000 is well past the limit and -1 would turn into a huge
    // count if read as unsigned.
    for (const int partitions : {5000, 4070, -1}) {
        SCOPED_TRACE(partitions);
        desktop.boxes.clear();
        const QJsonArray values{"UFSHEAD", "1.2", "0x00", "0x00", "0x01", "0x00", "0xFFF8",
                                "0x00",    "0x00", "m",   "p",    "0x00", partitions};
        // The same path is written anew for each count, so the load must come before the next
        // round.
        const std::string path = OpenpyxlWorkbook(FourSheets({{"UFSHeader", QJsonArray{Row(kHeaderNames), values}}}));
        Workbook w;
        EXPECT_FALSE(LoadUfsWorkbook(path, *w.block, *w.names));
        ASSERT_EQ(desktop.boxes.size(), 1u);
        EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Error);
        EXPECT_EQ(desktop.boxes[0].caption, path);
        EXPECT_EQ(desktop.boxes[0].text, "The workbook holds more than 4069 partitions.");
        // Even after a refusal the count in the block stays within the table, so code that loops
        // up to it remains inside the arrays.
        EXPECT_LE(w.block->Partitions, tvbuf::kUfsMaxPartitions);
    }
    desktop.boxes.clear();

    // Nor is such a block saved.
    Workbook big = FullHeader();
    // The limit is set by the block and not by the workbook format, so the save has to check it by
    // itself.
    big.block->Partitions = 5000;
    const std::string target = env.Path("big.xlsx");
    EXPECT_FALSE(SaveUfsWorkbook(target, *big.block, *big.names));
    // The refusal comes without leaving a file at the target, not even an empty one.
    EXPECT_FALSE(fs::exists(target));
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].caption, target);
}

TEST_F(UfsWorkbookTest, FilesThatAreNoWorkbookAreRefused) {
    // A single sheet is enough, because reading stops at the fault in the UFSHeader sheet before
    // the other three are missed.
    const QString workbookXml =
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<sheets><sheet name=\"UFSHeader\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    // The target starts with a slash and so counts from the root of the package. The workbooks
    // built further down use the form relative to the xl folder.
    const QString rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"/xl/worksheets/sheet1.xml\"/></Relationships>";
    // The repeat count goes into the plan in place of the text itself, which keeps the JSON small
    // even for the part of many megabytes.
    auto entry = [](const char* name, const QString& text, int repeat = 1) {
        return QJsonObject{{"name", name}, {"text", text}, {"repeat", repeat}};
    };
    QJsonArray zips;
    // Besides adding the zip to the plan this returns its path, so it can be called inside the
    // table of cases. The plan is complete once the table has been built, which is why the oracle
    // runs after it.
    auto zip = [&](const char* name, const QJsonArray& entries) {
        zips.append(QJsonObject{{"path", QString::fromStdString(env.Path(name))}, {"entries", entries}});
        return env.Path(name);
    };
    tvtest::WriteFile(env.Path("plain.xlsx"), "Signature,Version\nUFSHEAD,1.2\n");
    // The cases fail at successive stages: no zip at all, no file, a zip without a workbook part,
    // broken XML in the workbook, broken XML in a sheet, and a sheet of ten spaces repeated
    // 7,340,032 times, 70 MiB once inflated.
    const struct {
        std::string path, text;
    } cases[] = {
        {env.Path("plain.xlsx"), "The file is not a workbook (.xlsx)."},
        {env.Path("missing.xlsx"), "The workbook cannot be opened."},
        {zip("nobook.xlsx", QJsonArray{entry("readme.txt", "hello")}), "The file is not a workbook (.xlsx)."},
        {zip("broken.xlsx", QJsonArray{entry("xl/workbook.xml", "<workbook><sheets><sheet name=")}),
         "The workbook is damaged: xl/workbook.xml cannot be read."},
        {zip("badsheet.xlsx",
             QJsonArray{entry("xl/workbook.xml", workbookXml), entry("xl/_rels/workbook.xml.rels", rels),
                        entry("xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"")}),
         "The workbook is damaged: xl/worksheets/sheet1.xml cannot be read."},
        {zip("huge.xlsx", QJsonArray{entry("xl/workbook.xml", workbookXml), entry("xl/_rels/workbook.xml.rels", rels),
                                     entry("xl/worksheets/sheet1.xml", "          ", 7 << 20)}),
         "The workbook part xl/worksheets/sheet1.xml is too large."},
    };
    ASSERT_TRUE(OracleWrite("zip", zips, env.Path("zips.json")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        desktop.boxes.clear();
        Workbook w;
        // The block starts with other bytes than zero, so the refusals must not depend on a
        // cleared block.
        std::memset(w.block.get(), 0x77, sizeof(UfsHeader));
        EXPECT_FALSE(LoadUfsWorkbook(c.path, *w.block, *w.names));
        ASSERT_EQ(desktop.boxes.size(), 1u);
        EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Error);
        EXPECT_EQ(desktop.boxes[0].caption, c.path);
        EXPECT_EQ(desktop.boxes[0].text, c.text);
    }
}

TEST_F(UfsWorkbookTest, FailedSaveKeepsTheOldWorkbook) {
    const Workbook full = FullHeader();
    struct Case {
        std::string name, folder, path;
    };
    std::vector<Case> cases;
    // The target is a folder.
    cases.push_back({"folder", env.Path("a"), env.Path("a/header.xlsx")});
    // No room for a temporary name beside the target.
    cases.push_back({"long name", env.Path("b"), env.Path("b/" + std::string(250, 'n'))});
    // A folder we may not write to (root may write anywhere).
    if (geteuid() != 0) cases.push_back({"read-only folder", env.Path("c"), env.Path("c/header.xlsx")});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.boxes.clear();
        const std::string old = "the old workbook's bytes";
        // The target is a folder with a file in it, which a finished file cannot be renamed onto.
        // The old bytes sit inside, so that a folder emptied or replaced would be noticed.
        if (c.name == "folder") {
            fs::create_directories(c.path);
            tvtest::WriteFile(c.path + "/inside", old);
        } else {
            tvtest::WriteFile(c.path, old);
        }
        // Write permission is withdrawn after the old file is in place, since the setup itself
        // needs it.
        if (c.name == "read-only folder") chmod(c.folder.c_str(), 0555);
        const std::vector<std::string> before = FolderListing(c.folder);

        EXPECT_FALSE(SaveUfsWorkbook(c.path, *full.block, *full.names));
        // Restored before the first ASSERT, which may leave the test, so that the folder can be
        // cleaned up afterwards in any case.
        chmod(c.folder.c_str(), 0755);
        ASSERT_EQ(desktop.boxes.size(), 1u);
        EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Error);
        EXPECT_EQ(desktop.boxes[0].caption, c.path);
        EXPECT_EQ(desktop.boxes[0].text, "The workbook cannot be written.");
        // The same listing as before means that no half-written temporary file stayed behind.
        EXPECT_EQ(FolderListing(c.folder), before);
        EXPECT_EQ(tvtest::ReadFile(c.name == "folder" ? c.path + "/inside" : c.path), old);
    }
}

// ---------------------------------------------------------------------------
// Hostile workbooks, written here with minizip and zlib: parts nested deep,
// parts that inflate past the limit, long texts and attributes, entities.

// Text repeated, so that big parts are streamed and never held.
struct Piece {
    // A large part is described by a short text and a count: {"<a>", 1000000} stands for 3,000,000
    // bytes but stores three characters.
    std::string text;
    size_t repeat = 1;
};
using Pieces = std::vector<Piece>;

struct ZipEntry {
    std::string name;
    Pieces pieces;
    // Goes into the zip's directory as the size after inflating, while the data stays as it is. A
    // reader that trusts the directory would expect less than it gets.
    uLong declaredSize = 0;  // what the directory says; 0: the true size
};

// Deflates each entry as it goes (raw, so that the directory may lie).
::testing::AssertionResult WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zf) return ::testing::AssertionFailure() << "cannot create " << path;
    bool ok = true;
    for (const ZipEntry& e : entries) {
        const zip_fileinfo info{};
        // The last argument selects raw mode: the library stores the bytes as handed over and
        // takes size and checksum from the caller when the entry is closed. That is what makes a
        // false size possible.
        ok = ok && zipOpenNewFileInZip2(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_BEST_SPEED, 1) == ZIP_OK;
        z_stream z{};
        // The negative window size asks for a bare deflate stream without the zlib header, which
        // is the form zip entries hold.
        ok = ok && deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        uLong crc = crc32(0, nullptr, 0);
        uLong size = 0;
        std::string pending;
        std::vector<unsigned char> out(1 << 16);
        // Checksum and size are taken over the text before compression, as the zip directory
        // records them, and each call then compresses what has gathered so far.
        auto flush = [&](int mode) {
            crc = crc32(crc, reinterpret_cast<const Bytef*>(pending.data()), static_cast<uInt>(pending.size()));
            size += pending.size();
            z.next_in = reinterpret_cast<Bytef*>(pending.data());
            z.avail_in = static_cast<uInt>(pending.size());
            // Output that fills the buffer completely may mean that more is waiting, so the loop
            // goes on until some room is left; by then the input has been used up too.
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                // Only a stream error counts as failure here. Having nothing more to do is
                // reported with another code, which is not fatal.
                ok = ok && deflate(&z, mode) != Z_STREAM_ERROR;
                const auto n = static_cast<unsigned>(out.size() - z.avail_out);
                ok = ok && (n == 0 || zipWriteInFileInZip(zf, out.data(), n) == ZIP_OK);
            } while (ok && z.avail_out == 0);
            pending.clear();
        };
        for (const Piece& p : e.pieces)
            for (size_t i = 0; i < p.repeat; ++i) {
                pending += p.text;
                // The text is handed on at 64 KiB, so no more than that plus one piece is held,
                // however large the entry becomes.
                if (pending.size() >= (1u << 16)) flush(Z_NO_FLUSH);
            }
        // Needed even when nothing is pending, because it writes the end of the stream; without it
        // the entry would read as cut off.
        flush(Z_FINISH);
        deflateEnd(&z);
        // The false size replaces the true one while the checksum stays correct, so the size is
        // the single thing wrong with such an entry.
        ok = ok && zipCloseFileInZipRaw(zf, e.declaredSize ? e.declaredSize : size, crc) == ZIP_OK;
    }
    // The close stands to the left of the && so that it runs even after an earlier failure and the
    // file handle is released.
    ok = zipClose(zf, nullptr) == ZIP_OK && ok;
    if (!ok) return ::testing::AssertionFailure() << "cannot write " << path;
    return ::testing::AssertionSuccess();
}

// The peak resident size of the process so far, in bytes.
uint64_t PeakMemory() {
    // Linux reports this value in KiB, hence the factor. It is a high-water mark that does not
    // fall when memory is freed, so growth is the difference of two readings.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// What loading a workbook gave, and how far the peak resident size grew
// meanwhile: the load runs in a child process, whose peak starts at its
// size when forked, so no earlier peak of the tests hides it.
struct LoadOutcome {
    // Stays false when the pipe or the fork fails, when the child crashes, or when its report is
    // incomplete; the other members then mean nothing.
    bool finished = false;  // the child reported
    bool loaded = false;
    uint64_t grown = 0;
    std::vector<tvtest::ScriptedDesktop::Box> boxes;
};

// The child loads the workbook and sends back a report in lines: the result, the growth in bytes,
// then kind, caption and text for each box. The loaded block itself stays in the child and is lost
// with it.
LoadOutcome LoadInChild(const std::string& path, tvtest::ScriptedDesktop& desktop) {
    LoadOutcome outcome;
    int fds[2];
    if (pipe(fds) != 0) return outcome;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // This clears the child's own copy; the parent's desktop is not touched by anything the
        // child does.
        desktop.boxes.clear();
        Workbook w;
        // Read after the workbook's memory has been allocated and cleared, so the difference
        // covers the load and not the target.
        const uint64_t before = PeakMemory();
        const bool loaded = LoadUfsWorkbook(path, *w.block, *w.names) != FALSE;
        std::string report = std::to_string(loaded) + "\n" + std::to_string(PeakMemory() - before) + "\n";
        for (const auto& box : desktop.boxes)
            report += std::to_string(static_cast<int>(box.kind)) + "\n" + box.caption + "\n" + box.text + "\n";
        // A write to a pipe may take fewer bytes than offered, so the rest is sent in further
        // rounds.
        for (size_t done = 0; done < report.size();) {
            const ssize_t n = write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Ends the child without running destructors or exit handlers or flushing inherited
        // output, which would repeat the parent's work and print test output twice.
        _exit(0);
    }
    // The parent must give up its own writing end, otherwise reading would not reach the end of
    // the data after the child has exited.
    close(fds[1]);
    std::string report;
    char piece[4096];
    // Everything is read before the wait: a child whose report exceeds the pipe's capacity blocks
    // until someone reads, and waiting first would hang both. After a failed fork the loop is
    // skipped.
    for (ssize_t n; pid > 0 && (n = read(fds[0], piece, sizeof piece)) > 0;) report.append(piece, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // A child killed by a signal did not exit normally, so a crash in the load becomes an
    // unfinished outcome and the tests carry on.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return outcome;
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(report.substr(start, end - start));
    // Two lines for the result and the growth plus three per box: one box gives 5 lines and two
    // give 8, both leaving 2 when divided by 3. Other counts mean a report that was cut off.
    if (lines.size() < 2 || lines.size() % 3 != 2) return outcome;
    outcome.finished = true;
    outcome.loaded = lines[0] == "1";
    outcome.grown = std::stoull(lines[1]);
    for (size_t i = 2; i < lines.size(); i += 3)
        outcome.boxes.push_back({static_cast<platform::BoxKind>(std::stoi(lines[i])), lines[i + 1], lines[i + 2]});
    return outcome;
}

// A plain workbook with the four sheets (headings only) and shared strings,
// as parts a case adds to: a body goes inside the part's root after what
// the plain part holds there, a prolog before the root.
struct HostileBook {
    // The keys are part names inside the zip, such as xl/sharedStrings.xml. A key that matches no
    // part has no effect, so a misspelt one would quietly test the plain workbook.
    std::map<std::string, Pieces> bodies = {};
    std::map<std::string, uLong> declaredSizes = {};  // a lying directory
    std::map<std::string, std::string> prologs = {};
};

// The headings are inline strings, so they do not depend on the shared strings part, which some
// cases make unreadable.
template <size_t N>
std::string HeadingRow(const char* const (&names)[N]) {
    std::string row = "<row r=\"1\">";
    for (const char* n : names) row += std::string("<c t=\"inlineStr\"><is><t>") + n + "</t></is></c>";
    return row + "</row>";
}

std::vector<ZipEntry> HostileEntries(const HostileBook& book) {
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string sheetNames[] = {"UFSHeader", "DeviceDescriptor", "UnitDescriptor", "PartitionTable"};
    const std::string headings[] = {HeadingRow(kHeaderNames), HeadingRow(kDeviceNames), HeadingRow(kUnitNames),
                                    HeadingRow(kPartitionNames)};
    std::string sheets, rels;
    // Sheet i is tied together by its number: the first gets sheetId 1 and rId1, and the
    // relationship rId1 leads to worksheets/sheet1.xml.
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i + 1);
        sheets += "<sheet name=\"" + sheetNames[i] + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet" + n +
                ".xml\"/>";
    }
    // The number 9 keeps clear of rId1 to rId4, which the sheets use.
    rels += "<Relationship Id=\"rId9\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    // What a case adds goes between `open` and `close`. In the sheets that is after the heading
    // row and still inside sheetData; in the workbook part it comes before the list of sheets.
    struct Part {
        std::string name, open, close;
    };
    std::vector<Part> parts = {
        {"xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel + "\">",
         "<sheets>" + sheets + "</sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">",
         rels + "</Relationships>"},
        {"xl/sharedStrings.xml", "<sst xmlns=\"" + main + "\"><si><t>a</t></si>", "</sst>"},
    };
    for (int i = 0; i < 4; ++i)
        parts.push_back({"xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
                         "<worksheet xmlns=\"" + main + "\"><sheetData>" + headings[i], "</sheetData></worksheet>"});
    std::vector<ZipEntry> entries;
    for (const Part& p : parts) {
        ZipEntry e{p.name, {{p.open}}};
        // The prolog is put in front of the root's opening tag, the one place where XML allows a
        // document type declaration.
        if (const auto prolog = book.prologs.find(p.name); prolog != book.prologs.end())
            e.pieces.insert(e.pieces.begin(), {prolog->second});
        if (const auto body = book.bodies.find(p.name); body != book.bodies.end())
            e.pieces.insert(e.pieces.end(), body->second.begin(), body->second.end());
        e.pieces.push_back({p.close});
        if (const auto size = book.declaredSizes.find(p.name); size != book.declaredSizes.end())
            e.declaredSize = size->second;
        entries.push_back(std::move(e));
    }
    return entries;
}

// Elements nested `levels` deep inside `open` ... `close`.
Pieces Nested(const std::string& open, size_t levels, const std::string& close) {
    // The repeat counts keep this at four short pieces for any depth, and the tags stay balanced,
    // so the depth is the only thing wrong.
    return {{open}, {"<a>", levels}, {"</a>", levels}, {close}};
}

TEST_F(UfsWorkbookTest, HostileWorkbooksAreRefusedWithinBoundedMemory) {
    // A level takes 7 bytes, 3 to open and 4 to close, so the nesting adds 7,000,000 bytes. That
    // is below the 15 MiB of filler that a sheet may hold, so the depth and not the size is what
    // gets refused.
    constexpr size_t kDeep = 1'000'000;  // far past any real sheet, a few MiB of XML
    constexpr size_t kMiB = 1u << 20;
#if defined(__SANITIZE_ADDRESS__)
    // Red zones and the quarantine of freed blocks count in the peak too.
    constexpr size_t kGrowthBound = 128u * kMiB;
#else
    // A reader that inflated the part of 64 MiB in full before refusing it would exceed this
    // bound.
    constexpr size_t kGrowthBound = 32u * kMiB;
#endif
    const std::string sheet1 = "xl/worksheets/sheet1.xml", sheet2 = "xl/worksheets/sheet2.xml",
                      sheet3 = "xl/worksheets/sheet3.xml", sheet4 = "xl/worksheets/sheet4.xml",
                      shared = "xl/sharedStrings.xml", book = "xl/workbook.xml", rels = "xl/_rels/workbook.xml.rels";
    auto deep = [](const std::string& part) {
        return "The workbook part " + part + " nests its elements deeper than 64 levels.";
    };
    // The same text is expected for 70,000 empty shared strings, which take just 5 bytes each,
    // 350,000 in all. The number of strings is thus limited as well as the size of the part.
    auto large = [](const std::string& part) { return "The workbook part " + part + " is too large."; };
    auto longText = [](const std::string& part) {
        return "The workbook part " + part + " holds a text or tag longer than 1 MiB.";
    };
    // The 4,000 references in the shared string would grow to 16,000,000 characters if expanded.
    // The expected message refuses the declaration itself, before any expansion matters.
    const std::string entity = "<!ENTITY e \"" + std::string(4000, 'e') + "\">";
    // Four characters of tag and 1020 spaces make exactly 1024, so the repeat counts in the table
    // read as KiB: 20 * 1024 of them are 20 MiB.
    const std::string filler = "<x/>" + std::string(1020, ' ');  // 1 KiB the reader passes over
    // A tag with n attributes named name0, name1 ...; their values hold what
    // ends a tag or an attribute outside quotes.
    auto tag = [](const std::string& name, int n) {
        // The numbering keeps the attribute names distinct, as well-formed XML requires. A reader
        // that searched for '>' or '=' without regard to quotes would end the tag too early.
        std::string t = "<x";
        for (int i = 0; i < n; ++i) t += " " + name + std::to_string(i) + "=\"='>\"";
        return Pieces{{t + "/>"}};
    };
    // Limits are tried from both sides where possible. A text of 1 MiB less 64 bytes opens and one
    // of 1 MiB plus 1 does not; 256 attributes open and 257 do not. For namespaces the tag
    // declares one fewer than the case name says, since the root's own declaration counts too.
    const struct Case {
        const char* name;
        HostileBook book;
        std::string text;  // empty: the workbook opens
    } cases[] = {
        // Nested past the limit in every part and on every path of reading.
        {"workbook", {{{book, Nested("", kDeep, "")}}}, deep(book)},
        {"relationships", {{{rels, Nested("", kDeep, "")}}}, deep(rels)},
        {"shared string", {{{shared, Nested("<si><t>", kDeep, "</t></si>")}}}, deep(shared)},
        {"sheet data", {{{sheet1, Nested("", kDeep, "")}}}, deep(sheet1)},
        {"cell value", {{{sheet1, Nested("<row r=\"2\"><c r=\"A2\"><v>", kDeep, "</v></c></row>")}}}, deep(sheet1)},
        {"cell formula", {{{sheet2, Nested("<row r=\"2\"><c r=\"A2\"><f>", kDeep, "</f></c></row>")}}}, deep(sheet2)},
        {"inline string",
         {{{sheet3, Nested("<row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is>", kDeep, "</is></c></row>")}}},
         deep(sheet3)},
        {"last sheet", {{{sheet4, Nested("", kDeep, "")}}}, deep(sheet4)},
        // The limit itself (worksheet, sheetData, row, c and v are five levels).
        {"nested 64 levels", {{{sheet4, Nested("<row r=\"2\"><c r=\"G2\"><v>", 59, "</v></c></row>")}}}, ""},
        {"nested 65 levels", {{{sheet4, Nested("<row r=\"2\"><c r=\"G2\"><v>", 60, "</v></c></row>")}}},
         deep(sheet4)},
        // Parts that inflate past the limit, and one just below it.
        {"sheet past the limit", {{{sheet4, {{filler, 20 * 1024}}}}}, large(sheet4)},
        {"shared strings past the limit", {{{shared, {{"<si><t>abc</t></si>", 20 * kMiB / 18}}}}}, large(shared)},
        {"too many shared strings", {{{shared, {{"<si/>", 70'000}}}}}, large(shared)},
        {"sheet just below the limit", {{{sheet1, {{filler, 15 * 1024}}}}}, ""},
        {"directory hides the size",
         {{{sheet1, {{filler, 64 * 1024}}}}, {{sheet1, 4096}}},
         "The workbook is damaged: xl/worksheets/sheet1.xml cannot be read."},
        // Texts and attributes past the limit, and a text just below it.
        {"long shared string", {{{shared, {{"<si><t>"}, {"x", kMiB + 1}, {"</t></si>"}}}}}, longText(shared)},
        {"long attribute", {{{book, {{"<fileVersion appName=\""}, {"x", kMiB + 1}, {"\"/>"}}}}}, longText(book)},
        {"long cell text",
         {{{sheet4, {{"<row r=\"2\"><c r=\"G2\" t=\"inlineStr\"><is><t>"}, {"x", kMiB - 64}, {"</t></is></c></row>"}}}}},
         ""},
        // Tags with many attributes; namespaces in force (the sheet's root
        // declares one).
        {"256 attributes", {{{sheet1, tag("a", 256)}}}, ""},
        {"257 attributes", {{{sheet1, tag("a", 257)}}},
         "The workbook part xl/worksheets/sheet1.xml holds a tag with more than 256 attributes."},
        {"128 namespaces", {{{sheet2, tag("xmlns:p", 127)}}}, ""},
        {"129 namespaces", {{{sheet2, tag("xmlns:p", 128)}}},
         "The workbook part xl/worksheets/sheet2.xml declares more than 128 namespaces."},
        // An entity that would expand to many MiB.
        {"entity",
         {{{shared, {{"<si><t>"}, {"&e;", 4000}, {"</t></si>"}}}}, {}, {{shared, "<!DOCTYPE sst [" + entity + "]>"}}},
         "The workbook part xl/sharedStrings.xml holds a document type declaration, which a workbook may not hold."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = env.Path(std::string(c.name) + ".xlsx");
        ASSERT_TRUE(WriteZip(path, HostileEntries(c.book)));
        // A child is forked for each case, so a crash or a high peak in one does not affect the
        // measurement of the next.
        const LoadOutcome r = LoadInChild(path, desktop);
        EXPECT_TRUE(r.finished) << "the load crashed";
        // With no report there is nothing further to check, and continuing lets the remaining
        // cases still run.
        if (!r.finished) continue;
        // The bound holds for workbooks that open as well as for those refused, so a part of 15
        // MiB must be read without holding much more than its size.
        EXPECT_LT(r.grown, kGrowthBound);
        if (c.text.empty()) {
            EXPECT_TRUE(r.loaded);
            EXPECT_TRUE(r.boxes.empty()) << r.boxes[0].text;
            continue;
        }
        EXPECT_FALSE(r.loaded);
        EXPECT_EQ(r.boxes.size(), 1u);
        // The contents are looked at only when exactly one box exists, so a missing box is
        // reported as a failed count and not as an access past the end.
        if (r.boxes.size() != 1) continue;
        EXPECT_EQ(r.boxes[0].kind, platform::BoxKind::Error);
        EXPECT_EQ(r.boxes[0].caption, path);
        EXPECT_EQ(r.boxes[0].text, c.text);
    }
}

}  // namespace
