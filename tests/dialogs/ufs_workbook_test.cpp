// The UFS header workbook: our own round trip, openpyxl reading what we write
// and writing what we read, and the refusals of bad files and failed saves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct Workbook {
    std::unique_ptr<UfsHeader> block = std::make_unique<UfsHeader>();
    std::unique_ptr<UfsPartitionFileNames> names = std::make_unique<UfsPartitionFileNames>();
    Workbook() {
        std::memset(block.get(), 0, sizeof(UfsHeader));
        names->Clear();
    }
};

// The column names as the sheets spell them.
const char* const kHeaderNames[] = {"Signature",        "Version",     "Reserved1",   "Reserved2",    "bBootLunEn",
                                    "bConfigDescrLock", "Size",        "Provisioning", "bRefClkFreq",
                                    "ManufacturerName", "ProductName", "BlankData",   "Partitions"};
const char* const kDeviceNames[] = {"bLength",           "bDescriptorType",    "Reserved1",
                                    "bBootEnable",       "bDescrAccessEn",     "bInitPowerMode",
                                    "bHighPriorityLUN",  "bSecureRemovalType", "bInitActiveICCLevel",
                                    "wPeriodicRTCUpdate", "Reserved2"};
const char* const kUnitNames[] = {"LUN",               "bLUEnable",            "bBootLunID",       "bLUWriteProtect",
                                  "bMemoryType",       "dNumAllocUnits",       "bDataReliability", "bLogicalBlockSize",
                                  "bProvisioningType", "wContextCapabilities", "Reserved"};
const char* const kPartitionNames[] = {"Partition", "DataOffset", "LUN", "Start", "Size", "FileName"};

// Every field set to something other than zero, eight units, five partitions,
// and data beyond the partition count that a workbook does not carry.
Workbook FullHeader() {
    Workbook w;
    UfsHeader& b = *w.block;
    tvbuf::ResetUfsHeader(b);
    b.Reserved1 = 0x5A;
    b.Reserved2 = 0xA5;
    b.bBootLunEn = 1;
    b.bConfigDescrLock = 1;
    b.Provisioning = 2;
    b.bRefClkFreq = 3;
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
    const uint8_t reserved2[5] = {0x01, 0x23, 0x45, 0x67, 0x89};
    std::memcpy(b.DescReserved2, reserved2, 5);
    for (uint8_t n = 0; n < 8; ++n) {
        tvbuf::UfsUnitDescriptor& u = b.Units[n];
        u.bLUEnable = 1;
        u.bBootLunID = n == 0 ? 1 : n == 1 ? 2 : 0;
        u.bLUWriteProtect = n % 3;
        u.bMemoryType = n;
        u.dNumAllocUnits = 0xDEAD0000u + n;
        u.bDataReliability = 1;
        u.bLogicalBlockSize = 0x0C;
        u.bProvisioningType = 2 + n % 2;
        u.wContextCapabilities = static_cast<uint16_t>(0x0100 + n);
        u.Reserved[0] = static_cast<uint8_t>(0xA0 + n);
        u.Reserved[1] = 0x00;
        u.Reserved[2] = 0x0F;
    }
    const tvbuf::UfsPartitionEntry entries[] = {
        {628, 0, 0, 1024}, {1652, 1, 8, 2048}, {3700, 2, -5, 16}, {2147483647, 7, 2147483647, -2147483647 - 1},
        {5000, 3, 100, 200}};
    std::memcpy(b.Entries, entries, sizeof entries);
    const char* names[] = {"boot.img", "it's.bin", "say \"hi\".bin", "", "_x0041_.bin"};
    for (size_t i = 0; i < 5; ++i) w.names->SetName(i, names[i]);
    b.Entries[6] = {1, 2, 3, 4};
    w.names->SetName(7, "ghost.bin");
    std::memset(b.Unused, 0xEE, sizeof b.Unused);
    return w;
}

std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

struct OracleResult {
    int exitCode = -1;
    QByteArray out, err;
};

OracleResult RunOracle(const QStringList& args) {
    QProcess p;
    p.start(QString::fromStdString(Python()),
            QStringList{QString::fromStdString(std::string(TARVEL_TEST_SOURCE_DIR) + "/tools/ufs_workbook_oracle.py")} +
                args);
    OracleResult r;
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit) return r;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Has the oracle write files ("write": openpyxl workbooks, "zip": raw zips);
// each book names its path.
::testing::AssertionResult OracleWrite(const char* mode, const QJsonArray& books, const std::string& planPath) {
    tvtest::WriteFile(planPath, QJsonDocument(QJsonObject{{"books", books}}).toJson().toStdString());
    const OracleResult r = RunOracle({QString::fromLatin1(mode), QString::fromStdString(planPath)});
    if (r.exitCode == 3)
        return ::testing::AssertionFailure() << "openpyxl is not importable by " << Python()
                                             << " (install python3-openpyxl): " << r.err.toStdString();
    if (r.exitCode != 0) return ::testing::AssertionFailure() << "oracle failed: " << r.err.toStdString();
    return ::testing::AssertionSuccess();
}

QJsonObject Sheet(const QString& name, const QJsonArray& rows) {
    return QJsonObject{{"name", name}, {"rows", rows}};
}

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
        if (missing == name) continue;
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

void ExpectCells(const QJsonArray& rows, const ExpectedRows& expected, const std::string& sheet) {
    ASSERT_EQ(rows.size(), static_cast<qsizetype>(expected.size())) << sheet;
    for (size_t r = 0; r < expected.size(); ++r) {
        const QJsonArray row = rows[static_cast<qsizetype>(r)].toArray();
        ASSERT_EQ(row.size(), static_cast<qsizetype>(expected[r].size())) << sheet << " row " << r + 1;
        for (size_t c = 0; c < expected[r].size(); ++c) {
            SCOPED_TRACE(sheet + " row " + std::to_string(r + 1) + " column " + std::to_string(c + 1));
            const QJsonValue v = row[static_cast<qsizetype>(c)];
            const Expected& e = expected[r][c];
            if (std::holds_alternative<std::nullptr_t>(e)) {
                EXPECT_TRUE(v.isNull());
            } else if (const auto* s = std::get_if<std::string>(&e)) {
                ASSERT_TRUE(v.isString());
                EXPECT_EQ(v.toString().toStdString(), *s);
            } else {
                ASSERT_TRUE(v.isDouble());
                EXPECT_EQ(v.toDouble(), std::get<double>(e));
            }
        }
    }
}

std::vector<std::string> FolderListing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class UfsWorkbookTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override { platform::SetDesktop(&desktop); }
    void TearDown() override { platform::SetDesktop(nullptr); }

    // A workbook made by openpyxl from the given sheets, in their order.
    std::string OpenpyxlWorkbook(const QJsonArray& sheets) {
        const std::string path = env.Path("made.xlsx");
        EXPECT_TRUE(OracleWrite("write", QJsonArray{Book(path, sheets)}, env.Path("made.json")));
        return path;
    }
    static QJsonObject Book(const std::string& path, const QJsonArray& sheets) {
        return QJsonObject{{"path", QString::fromStdString(path)}, {"sheets", sheets}};
    }

    tvtest::ScriptedDesktop desktop;
};

// What a load of a saved workbook gives back: the block without entries and
// names beyond its partition count, and without its unused tail.
Workbook Carried(const Workbook& w) {
    Workbook c;
    std::memcpy(c.block.get(), w.block.get(), sizeof(UfsHeader));
    std::memcpy(c.names.get(), w.names.get(), sizeof(UfsPartitionFileNames));
    for (size_t i = w.block->Partitions; i < tvbuf::kUfsMaxPartitions; ++i) {
        c.block->Entries[i] = {};
        c.names->SetName(i, "");
    }
    std::memset(c.block->Unused, 0, sizeof c.block->Unused);
    return c;
}

TEST_F(UfsWorkbookTest, RoundTripKeepsEveryField) {
    const Workbook full = FullHeader();
    const std::string path = env.Path("book/header.xlsx");
    tvtest::WriteFile(path, "an older workbook");
    ASSERT_TRUE(SaveUfsWorkbook(path, *full.block, *full.names));
    EXPECT_EQ(FolderListing(env.Path("book")), std::vector<std::string>{"header.xlsx"});

    Workbook loaded;
    std::memset(loaded.block.get(), 0x77, sizeof(UfsHeader));
    std::memset(loaded.names->Slots, 'z', sizeof loaded.names->Slots);
    ASSERT_TRUE(LoadUfsWorkbook(path, *loaded.block, *loaded.names));
    EXPECT_TRUE(desktop.boxes.empty());

    const Workbook expected = Carried(full);
    EXPECT_EQ(std::memcmp(loaded.block.get(), expected.block.get(), sizeof(UfsHeader)), 0);
    for (size_t i = 0; i < tvbuf::kUfsMaxPartitions; ++i)
        ASSERT_EQ(loaded.names->Name(i), expected.names->Name(i)) << "slot " << i;
    EXPECT_EQ(loaded.names->Name(1), "it's.bin");
    EXPECT_EQ(loaded.names->Name(2), "say \"hi\".bin");
    EXPECT_EQ(loaded.names->Name(4), "_x0041_.bin");
    EXPECT_EQ(std::string(loaded.block->ManufacturerName), "O'Brien \"Flash\" \xE9");
    EXPECT_EQ(loaded.block->Entries[3].Size, -2147483647 - 1);
}

TEST_F(UfsWorkbookTest, OpenpyxlReadsTheSheetsWeWrite) {
    const Workbook full = FullHeader();
    const std::string path = env.Path("ours.xlsx");
    ASSERT_TRUE(SaveUfsWorkbook(path, *full.block, *full.names));
    const OracleResult r = RunOracle({"dump", QString::fromStdString(path)});
    ASSERT_NE(r.exitCode, 3) << "openpyxl is not importable by " << Python() << " (install python3-openpyxl)";
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject dump = QJsonDocument::fromJson(r.out).object();

    EXPECT_EQ(dump["sheets"].toArray(),
              (QJsonArray{"UFSHeader", "DeviceDescriptor", "UnitDescriptor", "PartitionTable"}));
    const QJsonObject cells = dump["cells"].toObject();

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
        units.push_back({double(n), "0x01", boot[n], "0x0" + std::to_string(n % 3), "0x0" + d, "0xDEAD000" + d, "0x01",
                         "0x0C", "0x0" + std::to_string(2 + n % 2), "0x010" + d, "0xA" + d + "000F"});
    }
    ExpectCells(cells["UnitDescriptor"].toArray(), units, "UnitDescriptor");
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
    const QString longMaker = QString::fromUtf8("\u03A9mega ") + QString(150, u'M');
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
    EXPECT_TRUE(tvbuf::IsValidUfsHeader(b));
    EXPECT_EQ(std::string(b.Version), "1.2");
    EXPECT_EQ(b.Reserved1, 0x5A);
    EXPECT_EQ(b.Reserved2, 0xA5);
    EXPECT_EQ(b.bConfigDescrLock, 0x16);  // a number in a text column reads as its digits
    EXPECT_EQ(b.Provisioning, 0x02);
    EXPECT_EQ(b.BlankData, 0x01FF);
    EXPECT_EQ(b.Partitions, 3);
    const std::string maker(b.ManufacturerName, strnlen(b.ManufacturerName, sizeof b.ManufacturerName));
    EXPECT_EQ(maker, "?mega " + std::string(121, 'M'));  // 127 bytes, the field keeps its NUL
    EXPECT_EQ(std::string(b.ProductName), "A 'quoted' \"name\"");

    EXPECT_EQ(+b.wPeriodicRTCUpdate, 0x2345);
    const uint8_t reserved2[5] = {0, 0, 0, 0, 1};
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
    EXPECT_EQ(b.Units[0].Reserved[2], 0x01);
    const tvbuf::UfsUnitDescriptor zero{};
    for (int n : {1, 2, 4, 5, 6, 7})
        EXPECT_EQ(std::memcmp(&b.Units[n], &zero, sizeof zero), 0) << "unit " << n;

    EXPECT_EQ(b.Entries[2].DataOffset, 700);
    EXPECT_EQ(b.Entries[2].LUN, 3);
    EXPECT_EQ(b.Entries[1].Start, 1024);
    EXPECT_EQ(w.names->Name(0), "boot.img");
    EXPECT_EQ(w.names->Name(1), "a b.bin");
    EXPECT_EQ(w.names->Name(2), "x.bin");
}

// Columns are found by their names: a sheet with a column of its own (here
// "Comment", first or last) is read whole, the extra column left alone.
TEST_F(UfsWorkbookTest, ColumnsAreReadByNameAndAnExtraOneIsIgnored) {
    const char* const sheets[] = {"UFSHeader", "DeviceDescriptor", "UnitDescriptor", "PartitionTable"};
    QJsonArray books;
    for (size_t k = 0; k < std::size(sheets); ++k) {
        const char* widened = sheets[k];
        for (bool first : {true, false}) {
            QJsonArray rows;
            for (const QJsonValue row : FourSheets()[static_cast<qsizetype>(k)].toObject()["rows"].toArray()) {
                QJsonArray cells = row.toArray();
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
    ASSERT_TRUE(OracleWrite("write", books, env.Path("books.json")));
    for (const QJsonValue book : books) {
        const std::string path = book.toObject()["path"].toString().toStdString();
        SCOPED_TRACE(path);
        desktop.boxes.clear();
        Workbook w;
        ASSERT_TRUE(LoadUfsWorkbook(path, *w.block, *w.names));
        EXPECT_TRUE(desktop.boxes.empty());
        const UfsHeader& b = *w.block;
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
    auto without = [](const char* const (&names)[std::size(kPartitionNames)], const char* column) {
        QJsonArray head;
        for (const char* n : names)
            if (std::strcmp(n, column) != 0) head.append(n);
        return head;
    };
    const QJsonArray noFileName{without(kPartitionNames, "FileName"), QJsonArray{0, 628, 0, 0, 8}};
    QJsonArray noLunHead;
    for (size_t i = 1; i < std::size(kUnitNames); ++i) noLunHead.append(kUnitNames[i]);
    const QJsonArray noLun{noLunHead, QJsonArray{"0x01", "0x01", "0x01", "0x01", "0x01", "0x01", "0x01", "0x01",
                                                 "0x0001", "0x01"}};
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
        EXPECT_EQ(w.block->Partitions, c.readBefore > 0 ? 1 : 0);
        EXPECT_EQ(w.block->bLength, c.readBefore > 1 ? 0x90 : 0);
        EXPECT_EQ(w.block->Units[0].bLUEnable, c.readBefore > 2 ? 1 : 0);
    }
}

// A number typed into a text column reads as the text the cell shows, not as
// its integer part; hexadecimal columns read those digits as hexadecimal.
TEST_F(UfsWorkbookTest, NumbersInTextColumnsReadAsTheyShow) {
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
    EXPECT_EQ(b.bConfigDescrLock, 0x16);
    EXPECT_EQ(b.BlankData, 0x0255);
    EXPECT_EQ(w.names->Name(0), "2.5");
}

// A unit row without LUN fills unit 0, a partition row without Partition
// entry 0.
TEST_F(UfsWorkbookTest, RowsWithoutTheirNumberGoToTheFirstPlace) {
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
    EXPECT_EQ(b.Units[2].dNumAllocUnits, 0x10u);
    EXPECT_EQ(b.Entries[0].DataOffset, 700);
    EXPECT_EQ(b.Entries[0].LUN, 2);
    EXPECT_EQ(w.names->Name(0), "first.bin");
    EXPECT_EQ(b.Entries[1].DataOffset, 100);
}

TEST_F(UfsWorkbookTest, NoPartitionsGiveAnEmptyTable) {
    Workbook w = FullHeader();
    w.block->Partitions = 0;
    const std::string path = env.Path("empty.xlsx");
    ASSERT_TRUE(SaveUfsWorkbook(path, *w.block, *w.names));
    const OracleResult r = RunOracle({"dump", QString::fromStdString(path)});
    ASSERT_EQ(r.exitCode, 0) << "openpyxl dump failed: " << r.err.toStdString();
    ExpectCells(QJsonDocument::fromJson(r.out).object()["cells"].toObject()["PartitionTable"].toArray(),
                {HeaderRow(kPartitionNames)}, "PartitionTable");

    Workbook loaded;
    ASSERT_TRUE(LoadUfsWorkbook(path, *loaded.block, *loaded.names));
    EXPECT_EQ(loaded.block->Partitions, 0);
    EXPECT_EQ(+loaded.block->wPeriodicRTCUpdate, 0xABCD);
    const tvbuf::UfsPartitionEntry zero{};
    EXPECT_EQ(std::memcmp(&loaded.block->Entries[0], &zero, sizeof zero), 0);
    EXPECT_EQ(loaded.names->Name(0), "");
}

TEST_F(UfsWorkbookTest, PartitionRowsOutOfRangeAndUnsafeNamesAreLeftOut) {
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
    for (int i : {5, 6}) EXPECT_EQ(std::memcmp(&b.Entries[i], &zero, sizeof zero), 0) << "entry " << i;
    EXPECT_EQ(b.Entries[4068].DataOffset, 15);
    EXPECT_EQ(b.Entries[4068].LUN, 7);
    EXPECT_EQ(w.names->Name(4068), "last.bin");
    const struct {
        int slot, dataOffset;
        std::string name;
    } rows[] = {{0, 16, ""}, {1, 17, ""}, {2, 18, ""}, {3, 19, std::string(31, 'y')}, {4, 20, ""}};
    for (const auto& r : rows) {
        EXPECT_EQ(b.Entries[r.slot].DataOffset, r.dataOffset) << "slot " << r.slot;
        EXPECT_EQ(w.names->Name(r.slot), r.name) << "slot " << r.slot;
    }
    for (const char* name : {"neg.bin", "past.bin", "lun8.bin", "lunneg.bin"})
        for (size_t i = 0; i < tvbuf::kUfsMaxPartitions; ++i) ASSERT_NE(w.names->Name(i), name);
}

// A Partitions value the block cannot hold, above 4,069 or below 0, gets one
// text.
TEST_F(UfsWorkbookTest, TooManyPartitionsAreRefused) {
    for (const int partitions : {5000, 4070, -1}) {
        SCOPED_TRACE(partitions);
        desktop.boxes.clear();
        const QJsonArray values{"UFSHEAD", "1.2", "0x00", "0x00", "0x01", "0x00", "0xFFF8",
                                "0x00",    "0x00", "m",   "p",    "0x00", partitions};
        const std::string path = OpenpyxlWorkbook(FourSheets({{"UFSHeader", QJsonArray{Row(kHeaderNames), values}}}));
        Workbook w;
        EXPECT_FALSE(LoadUfsWorkbook(path, *w.block, *w.names));
        ASSERT_EQ(desktop.boxes.size(), 1u);
        EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Error);
        EXPECT_EQ(desktop.boxes[0].caption, path);
        EXPECT_EQ(desktop.boxes[0].text, "The workbook holds more than 4069 partitions.");
        EXPECT_LE(w.block->Partitions, tvbuf::kUfsMaxPartitions);
    }
    desktop.boxes.clear();

    // Nor is such a block saved.
    Workbook big = FullHeader();
    big.block->Partitions = 5000;
    const std::string target = env.Path("big.xlsx");
    EXPECT_FALSE(SaveUfsWorkbook(target, *big.block, *big.names));
    EXPECT_FALSE(fs::exists(target));
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].caption, target);
}

TEST_F(UfsWorkbookTest, FilesThatAreNoWorkbookAreRefused) {
    const QString workbookXml =
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<sheets><sheet name=\"UFSHeader\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    const QString rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"/xl/worksheets/sheet1.xml\"/></Relationships>";
    auto entry = [](const char* name, const QString& text, int repeat = 1) {
        return QJsonObject{{"name", name}, {"text", text}, {"repeat", repeat}};
    };
    QJsonArray zips;
    auto zip = [&](const char* name, const QJsonArray& entries) {
        zips.append(QJsonObject{{"path", QString::fromStdString(env.Path(name))}, {"entries", entries}});
        return env.Path(name);
    };
    tvtest::WriteFile(env.Path("plain.xlsx"), "Signature,Version\nUFSHEAD,1.2\n");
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
        if (c.name == "folder") {
            fs::create_directories(c.path);
            tvtest::WriteFile(c.path + "/inside", old);
        } else {
            tvtest::WriteFile(c.path, old);
        }
        if (c.name == "read-only folder") chmod(c.folder.c_str(), 0555);
        const std::vector<std::string> before = FolderListing(c.folder);

        EXPECT_FALSE(SaveUfsWorkbook(c.path, *full.block, *full.names));
        chmod(c.folder.c_str(), 0755);
        ASSERT_EQ(desktop.boxes.size(), 1u);
        EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Error);
        EXPECT_EQ(desktop.boxes[0].caption, c.path);
        EXPECT_EQ(desktop.boxes[0].text, "The workbook cannot be written.");
        EXPECT_EQ(FolderListing(c.folder), before);
        EXPECT_EQ(tvtest::ReadFile(c.name == "folder" ? c.path + "/inside" : c.path), old);
    }
}

}  // namespace
