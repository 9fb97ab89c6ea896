// File open and save of the Tarvel-Z control: the filter and reader of each
// file family, the hex probe, the NAND image header, the size question, the
// JEDEC checksum test, the silent twins and the round trips of every writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/base/messages.h"
#include "control/buffer/formats/vendor_header.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/support/malformed_jedec.h"
#include "tests/support/tvz_library_image.h"
#include "tests/tvz_control/tvz_fixture.h"

namespace {

constexpr uint32_t kBytes = 4096;
constexpr uint32_t kFuses = 64;
constexpr uint8_t kDefault = 0xA5;

constexpr const char* kBinaryOrHexFilter =
    "Binary File(*.bin)|*.bin;|All Hex File(*.hex;*.prg;*.s19;*.tek;*.asc;*.bc)|"
    "*.hex;*.prg;*.s19;*.tek;*.asc;*.bc||";
constexpr const char* kSixFormatsFilter =
    "Binary File(*.bin)|*.bin;|Intel Hex File(*.hex)|*.hex;|Motorola Hex File(*.s19)|*.s19;|"
    "Tektronix Hex File(*.tek)|*.tek;|ASCII File(*.asc)|*.asc;|BlueCore3 Hex File(*.bc)|*.bc||";
constexpr const char* kMagicText = "UM_MESSAGE_REQUEST 1 Magic Code does not match.";
constexpr const char* kBiggerQuestion = "UM_MESSAGE_REQUEST 3 The file size is bigger the buffer. Continues?";
constexpr const char* kJedecSumText =
    "UM_MESSAGE_REQUEST 1 The file checksum and the buffer checksum are not identically.";

// An Intel HEX file the probe calls binary (an empty first line, one record),
// which the reader loads: DE AD BE EF at 0.
constexpr const char* kLeanHex = "\n:04000000DEADBEEFC4\n";

std::string Noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 151 + seed * 29 + (i >> 7)) & 0xFF);
    return s;
}

// The devices of the library, in record order: section 0, then the fuse maps.
enum Dev : int32_t { kNoFamily, kText, kTextAndJedec, kPrg, kNand, kNandAlgorithm, kMassCode, kContainerCode, kSmd512,
                    kJedec, kPof, kUserFuses };

class TvzFilesTest : public tvztest::TvzDesktopTest<tvtest::ScriptedDesktop> {
protected:
    void SetUp() override {
        TvzDesktopTest::SetUp();
        tvzimage::Library lib;
        lib.Maker("Amic");
        lib.Adapter("AD-DIP");
        lib.AddPackage({});
        lib.AddPackage({.pins = 32});
        const auto device = [&](size_t section, const char* name, tvzimage::Rec rec, uint8_t family) {
            std::string record = tvzimage::Record(rec);
            record[11] = static_cast<char>(family);  // the file family byte
            lib.Device(section, tvzimage::Entry(0, name, record));
        };
        device(0, "NOFAM", {.size = kBytes}, 0x00);
        device(0, "TEXT", {.size = kBytes}, 0x01);
        device(0, "TEXTJED", {.size = kBytes}, 0x21);
        device(0, "PRG", {.size = kBytes}, 0x80);
        device(0, "NAND", {.pack = 0x8007, .size = kBytes}, 0x01);
        device(0, "NANDALG", {.size = kBytes, .algorithm = 0x8007}, 0x01);
        device(0, "ALG46", {.size = kBytes, .algorithm = 46}, 0x01);
        device(0, "ALG251", {.size = kBytes, .algorithm = 251}, 0x01);
        device(0, "SMD512", {.size = 0x40000A0}, 0x01);  // the header and two dies of 512 Mbit
        device(1, "JED64", {.size = kFuses, .width = 1}, 0x20);
        device(1, "POF64", {.size = kFuses, .width = 1}, 0x40);
        // User fuses 0 to 31 and 32 pins a vector.
        device(1, "GAL TEST", {.package = 1, .size = kFuses, .width = 1, .algorithm = 343, .userFuses = 32}, 0x20);
        tvtest::WriteFile(LibraryPath(0), lib.Image());
        ConfigOptions& o = Options();
        o.UnitSelection = 0;
        o.DefaultData = kDefault;
        o.ClearFileLoad = 1;
        o.ChecksumFileLoad = 1;
        o.CRCSumFileLoad = 1;
        o.OverSizeFileLoad = 0;
        o.BinaryFileType = "*.bin";
        o.IntelFileType = "*.hex";
        o.PrgFileType = "*.prg";
        o.MotorolaFileType = "*.s19";
        o.TektronixFileType = "*.tek";
        o.ASCIIFileType = "*.asc";
        o.BlueCoreFileType = "*.bc";
        o.JedecFileType = "*.jed";
        o.PofFileType = "*.pof";
        ctrl->Buffer().OpenBufferFile(-1);
    }

    // `device` selected with a fresh buffer; the record of before forgotten.
    void Select(int32_t device) {
        ctrl->SelectedDevice = device;
        ASSERT_TRUE(ctrl->ReloadLibrary());
        ASSERT_EQ(ctrl->SelectedDevice, device);
        ctrl->RunFlag = 1;
        Forget();
    }
    void Forget() {
        host.clear();
        desktop.openRequests.clear();
        desktop.saveRequests.clear();
        desktop.boxes.clear();
    }
    void Fill(const std::string& bytes) {
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, bytes.data(), std::min<uint64_t>(bytes.size(), BufferSize())));
    }
    uint64_t BufferSize() { return ctrl->Buffer().BufferSize(); }
    std::string BufferBytes(size_t n = 0) {
        std::string s(n ? n : BufferSize(), '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(0, s.data(), s.size()));
        return s;
    }
    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }
    // The dialog open of `path` through filter entry `entry`.
    int32_t Open(const std::string& path, int entry, std::string* written = nullptr) {
        desktop.opens = {path};
        desktop.filterEntries = {entry};
        std::string back;
        const int32_t ok = ctrl->FileOpen(&back);
        if (written) *written = back;
        return ok;
    }
    int32_t Save(const std::string& path, int entry) {
        desktop.saves = {path};
        desktop.filterEntries = {entry};
        return ctrl->FileSave();
    }
    // Boxes and questions: requests that are neither log lines nor notices.
    std::vector<std::string> Requests() const {
        std::vector<std::string> out;
        for (const auto& line : Lines())
            if (line.rfind("UM_MESSAGE_REQUEST", 0) == 0 && line.rfind("UM_MESSAGE_REQUEST 4 ", 0) != 0 &&
                line.rfind("UM_MESSAGE_REQUEST 5 ", 0) != 0)
                out.push_back(line);
        return out;
    }
};

TEST_F(TvzFilesTest, MembersAreBound) {
    for (const char* name : {"FileOpen", "FileOpenSilentMode", "FileSave", "FileSaveSilentMode"})
        EXPECT_TRUE(ctrl->IsBound(name)) << name;
}

// Each family shows its filter and reads with its reader: the binary entry
// takes the file's bytes, the hex entry and the PRG family decode records.
// The open sends no start report and logs "File Load ..." before loading.
TEST_F(TvzFilesTest, FamilyFilterAndReader) {
    const std::string raw = Noise(64, 3);
    const std::string bin = File("data.bin", raw);
    const std::string hex = File("data.hex", ":04001000DEADBEEFB4\n:00000001FF\n");
    const std::string decoded("\xDE\xAD\xBE\xEF", 4);
    struct Case {
        Dev device;
        const char* filter;
        std::string path;
        int entry;
        std::string at16;  // buffer bytes 16 to 19 after the load
    } cases[] = {
        {kText, kBinaryOrHexFilter, bin, 1, raw.substr(16, 4)},
        {kText, kBinaryOrHexFilter, hex, 2, decoded},
        {kTextAndJedec, kBinaryOrHexFilter, hex, 2, decoded},
        {kTextAndJedec, kBinaryOrHexFilter, bin, 1, raw.substr(16, 4)},
        {kNoFamily, kBinaryOrHexFilter, bin, 1, raw.substr(16, 4)},
        {kNoFamily, kBinaryOrHexFilter, hex, 2, decoded},
        {kPrg, "Prg File(*.prg)|*.prg||", hex, 1, decoded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.device) + " entry " + std::to_string(c.entry));
        Select(c.device);
        std::string written;
        EXPECT_EQ(Open(c.path, c.entry, &written), TRUE);
        ASSERT_EQ(desktop.openRequests.size(), 1u);
        EXPECT_EQ(desktop.openRequests[0].filter, c.filter);
        EXPECT_EQ(desktop.openRequests[0].defaultExtension, "*.*");
        EXPECT_TRUE(desktop.openRequests[0].mustExist);
        EXPECT_EQ(written, c.path);
        EXPECT_EQ(BufferBytes(20).substr(16), c.at16);
        EXPECT_EQ(BufferBytes(1)[0], c.entry == 1 && c.device != kPrg ? raw[0] : static_cast<char>(kDefault));
        EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 File Load ..."));
        EXPECT_FALSE(Saw("UM_OPERATION_STATE 0 0"));
        EXPECT_TRUE(Requests().empty());
    }
    // The fuse-map families offer their own files only.
    for (const auto& [device, filter] :
         {std::pair{kJedec, "Jed File(*.jed)|*.jed||"}, std::pair{kPof, "Pof File(*.pof)|*.pof||"}}) {
        Select(device);
        desktop.opens = {std::nullopt};
        std::string path = "untouched";
        EXPECT_EQ(ctrl->FileOpen(&path), FALSE);
        ASSERT_EQ(desktop.openRequests.size(), 1u);
        EXPECT_EQ(desktop.openRequests[0].filter, filter);
        EXPECT_EQ(path, "untouched");
    }
}

// The probe refuses hex text it calls binary where it runs (a hex entry of
// bits 0 to 4, any PRG file); family 0 loads it through the reader alone.
TEST_F(TvzFilesTest, HexProbeByFamily) {
    const std::string lean = File("lean.hex", kLeanHex);
    struct Case {
        Dev device;
        int entry;
        bool loads;
    } cases[] = {
        {kNoFamily, 2, true},
        {kText, 2, false},
        {kTextAndJedec, 2, false},
        {kPrg, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const std::string loaded("\xDE\xAD\xBE\xEF", 4);
        Select(c.device);
        Fill(std::string(kBytes, '\x11'));
        EXPECT_EQ(Open(lean, c.entry), c.loads ? TRUE : FALSE);
        EXPECT_EQ(BufferBytes(4) == loaded, c.loads);
        Select(c.device);
        Fill(std::string(kBytes, '\x11'));
        EXPECT_EQ(ctrl->FileOpenSilentMode(lean, c.device == kPrg ? 1 : 2), c.loads ? TRUE : FALSE);
        EXPECT_EQ(BufferBytes(4) == loaded, c.loads);
        // Refused before the buffer is cleared.
        if (!c.loads) {
            EXPECT_EQ(BufferBytes(), std::string(kBytes, '\x11'));
        }
        EXPECT_TRUE(Requests().empty());
    }
}

// A device of pack index 0x8007 takes only files led by "CAVHEAD0", whatever
// the byte behind it, and says so before any size question; the algorithm
// code 0x8007 asks nothing of the file, nor does the silent open.
TEST_F(TvzFilesTest, NandImageHeader) {
    const std::string nand = std::string("CAVHEAD0") + '\x40' + Noise(kBytes - 9, 5);
    const std::string plain = Noise(kBytes + 10, 6);  // larger than the buffer as well
    const std::string good = File("good.bin", nand);
    const std::string bad = File("bad.bin", plain);

    Select(kNand);
    EXPECT_EQ(Open(bad, 1), FALSE);
    EXPECT_EQ(Requests(), std::vector<std::string>{kMagicText});

    Select(kNand);
    EXPECT_EQ(Open(good, 1), TRUE);
    EXPECT_EQ(BufferBytes(), nand);
    EXPECT_TRUE(Requests().empty());

    Select(kNand);
    host.ScriptAnswers({IDYES});
    EXPECT_EQ(ctrl->FileOpenSilentMode(bad, 1), TRUE);
    EXPECT_EQ(Requests(), std::vector<std::string>{kBiggerQuestion});

    Select(kNandAlgorithm);
    host.ScriptAnswers({IDYES});
    EXPECT_EQ(Open(bad, 1), TRUE);
    EXPECT_EQ(Requests(), std::vector<std::string>{kBiggerQuestion});
}

// The algorithm code feeds the sums only: codes that name image kinds of
// other models (a mass image, a partition container) load a plain file.
TEST_F(TvzFilesTest, AlgorithmCodeNamesNoImageKind) {
    const std::string data = Noise(kBytes, 14);
    const std::string path = File("plain.bin", data);
    for (Dev device : {kMassCode, kContainerCode}) {
        SCOPED_TRACE(device);
        Select(device);
        EXPECT_EQ(Open(path, 1), TRUE);
        EXPECT_EQ(BufferBytes(), data);
        EXPECT_TRUE(Requests().empty());
        Select(device);
        EXPECT_EQ(ctrl->FileOpenSilentMode(path, 1), TRUE);
        EXPECT_EQ(BufferBytes(), data);
    }
}

// An SMD image that asks for its dies to be swapped but holds less than
// both dies is refused, not swapped into a buffer partly made up.
TEST_F(TvzFilesTest, SmdSwapNeedsBothDies) {
    Options().ClearFileLoad = 0;
    Select(kSmd512);
    std::string file(0x1000, '\x33');
    file.replace(0, 8, "SMDHEADA");
    const auto le32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>(v >> (8 * i));
    };
    le32(108, 0x4000000);  // the SMD data size: 512 Mbit
    le32(116, 1);          // swap the dies
    std::fill(file.begin() + 133, file.begin() + 160, '\0');  // not stamped
    EXPECT_EQ(Open(File("short.smd", file), 1), FALSE);
    EXPECT_EQ(Requests(), std::vector<std::string>{"UM_MESSAGE_REQUEST 1 The SMD header is invalid."});
    EXPECT_FALSE(Saw("UM_MESSAGE_REQUEST 4 512Mbit SMD Binary Swap ..."));
}

// The size question: a byte below 32, the binary entry and OverSizeFileLoad
// off; No ends the open with the buffer as it was.
TEST_F(TvzFilesTest, OversizeQuestion) {
    const std::string big = File("big.bin", Noise(kBytes + 1, 8));
    const std::string fits = File("fits.bin", Noise(kBytes, 9));
    struct Case {
        const char* name;
        Dev device;
        std::string path;
        bool silent;
        bool overSize;
        int answer;  // 0: no question expected
        bool ok;
    } cases[] = {
        {"bits 0-4, No", kText, big, false, false, IDNO, false},
        {"bits 0-4, Yes", kText, big, false, false, IDYES, true},
        {"family 0, No", kNoFamily, big, false, false, IDNO, false},
        {"silent, No", kText, big, true, false, IDNO, false},
        {"silent, Yes", kText, big, true, false, IDYES, true},
        {"0x21 asks nothing", kTextAndJedec, big, false, false, 0, true},
        {"OverSizeFileLoad set", kText, big, false, true, 0, true},
        {"a file that fits", kText, fits, false, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options().OverSizeFileLoad = c.overSize ? 1 : 0;
        Select(c.device);
        Fill(std::string(kBytes, '\x11'));
        if (c.answer) host.ScriptAnswers({c.answer});
        const int32_t ok = c.silent ? ctrl->FileOpenSilentMode(c.path, 1) : Open(c.path, 1);
        EXPECT_EQ(ok, c.ok ? TRUE : FALSE);
        EXPECT_EQ(Requests(), c.answer ? std::vector<std::string>{kBiggerQuestion} : std::vector<std::string>{});
        if (!c.ok) {
            EXPECT_EQ(BufferBytes(), std::string(kBytes, '\x11'));
        }
    }
}

// The silent open logs "File Loading ..."; a missing file ends it with a log
// line and no box, the buffer untouched.
TEST_F(TvzFilesTest, SilentOpen) {
    Select(kText);
    const std::string path = File("data.bin", Noise(100, 4));
    EXPECT_EQ(ctrl->FileOpenSilentMode(path, 1), TRUE);
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 File Loading ..."));
    EXPECT_FALSE(Saw("UM_MESSAGE_REQUEST 4 File Load ..."));
    EXPECT_EQ(ctrl->HostChecksum, ctrl->Buffer().BufferChecksum());
    EXPECT_EQ(ctrl->HostCRC, ctrl->Buffer().BufferCRC());

    for (int16_t type : {1, 2}) {
        Select(kText);
        Fill(std::string(kBytes, '\x22'));
        EXPECT_EQ(ctrl->FileOpenSilentMode(env.Path("missing.bin"), type), FALSE);
        EXPECT_TRUE(Requests().empty());
        EXPECT_TRUE(desktop.boxes.empty());
        EXPECT_FALSE(Saw("UM_OPERATION_STATE 0 0"));
        bool logged = false;
        for (const auto& line : Lines()) logged |= line.find("missing.bin cannot be opened") != std::string::npos;
        EXPECT_TRUE(logged);
        EXPECT_EQ(BufferBytes(), std::string(kBytes, '\x22'));
    }
}

// Every writer's file, opened again through its family, gives the buffer
// back; the dialog save reports its start and logs the path, the silent one
// reports its start only.
TEST_F(TvzFilesTest, SaveRoundTrips) {
    struct Case {
        const char* name;
        Dev device;
        int format;  // the filter entry, and the silent file type
        const char* filter;
        int openEntry;
    } cases[] = {
        {"binary", kText, 1, kSixFormatsFilter, 1},
        {"Intel", kText, 2, kSixFormatsFilter, 2},
        {"Motorola", kText, 3, kSixFormatsFilter, 2},
        {"Tektronix", kText, 4, kSixFormatsFilter, 2},
        {"ASCII", kText, 5, kSixFormatsFilter, 2},
        {"BlueCore", kNoFamily, 6, kSixFormatsFilter, 2},
        {"Intel of 0x21", kTextAndJedec, 2, kSixFormatsFilter, 2},
        {"PRG", kPrg, 1, "Prg File(*.prg)|*.prg||", 1},
        {"JEDEC", kJedec, 1, "Jed File(*.jed)|*.jed||", 1},
        {"POF", kPof, 1, "Pof File(*.pof)|*.pof||", 1},
    };
    for (const Case& c : cases) {
        for (bool silent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (silent ? " silent" : ""));
            Select(c.device);
            const bool fuses = c.device == kJedec || c.device == kPof;
            // A fuse map keeps one bit per fuse.
            const size_t compared = fuses ? kFuses / 8 : BufferSize();
            const std::string data = Noise(BufferSize(), c.format + (silent ? 10 : 0));
            Fill(data);
            const std::string path = env.Path(std::string(c.name) + (silent ? ".s" : ".d"));
            Forget();
            if (silent) {
                EXPECT_EQ(ctrl->FileSaveSilentMode(path, static_cast<int16_t>(c.format)), TRUE);
                EXPECT_TRUE(desktop.saveRequests.empty());
                EXPECT_FALSE(Saw("UM_MESSAGE_REQUEST 4 " + path));
            } else {
                EXPECT_EQ(Save(path, c.format), TRUE);
                ASSERT_EQ(desktop.saveRequests.size(), 1u);
                EXPECT_EQ(desktop.saveRequests[0].filter, c.filter);
                EXPECT_TRUE(desktop.saveRequests[0].overwritePrompt);
                EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 " + path));
            }
            EXPECT_TRUE(Saw("UM_OPERATION_STATE 0 0"));
            ASSERT_TRUE(std::filesystem::exists(path));

            Fill(std::string(BufferSize(), '\x5A'));
            Forget();
            EXPECT_EQ(Open(path, c.openEntry), TRUE);
            EXPECT_EQ(BufferBytes(compared), data.substr(0, compared));
            EXPECT_TRUE(Requests().empty());
        }
    }
}

// A vendor header at the buffer start offers the binary file alone, and
// the binary file is written, whatever the family byte offers otherwise.
TEST_F(TvzFilesTest, HeaderSavesBinaryOnly) {
    for (Dev device : {kText, kPrg}) {
        SCOPED_TRACE(device);
        Select(device);
        std::string data = Noise(kBytes, 12);
        const auto header = tvbuf::EncodeVendorHeader(tvbuf::VendorHeaderFields{});
        data.replace(0, header.size(), reinterpret_cast<const char*>(header.data()), header.size());
        Fill(data);
        const std::string path = env.Path("headed.bin");
        EXPECT_EQ(Save(path, 1), TRUE);
        ASSERT_EQ(desktop.saveRequests.size(), 1u);
        EXPECT_EQ(desktop.saveRequests[0].filter, "Binary File(*.bin)|*.bin||");
        EXPECT_EQ(tvtest::ReadFile(path), data);
    }
}

// The silent save refuses a file type outside 1 to 6 and an empty path after
// its start report, and writes nothing.
TEST_F(TvzFilesTest, SilentSaveRefusals) {
    Select(kText);
    for (const auto& [path, type] : {std::pair{env.Path("seven.bin"), int16_t{7}}, std::pair{std::string(), int16_t{1}},
                                     std::pair{env.Path("zero.bin"), int16_t{0}}}) {
        Forget();
        EXPECT_EQ(ctrl->FileSaveSilentMode(path, type), FALSE);
        EXPECT_EQ(Lines().front(), "UM_OPERATION_STATE 0 0");
        EXPECT_TRUE(Requests().empty());
        if (!path.empty()) {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
}

// The JEDEC reader's "C" field against the host checksum: a warning when
// they differ and the checksum is computed, silence when it is not.
TEST_F(TvzFilesTest, JedecChecksum) {
    Select(kJedec);
    Fill(Noise(BufferSize(), 21));
    const std::string saved = env.Path("fuses.jed");
    ASSERT_EQ(Save(saved, 1), TRUE);
    // Opened once, the buffer holds what the file gives; saved again, its
    // "C" field is that buffer's checksum.
    ASSERT_EQ(Open(saved, 1), TRUE);
    ASSERT_EQ(Save(saved, 1), TRUE);
    std::string text = tvtest::ReadFile(saved);
    const size_t c = text.rfind("\r\nC");
    ASSERT_NE(c, std::string::npos);
    std::string other = text;
    other[c + 3] = other[c + 3] == '0' ? '1' : '0';
    const std::string wrong = File("wrong.jed", other);

    struct Case {
        const char* name;
        std::string path;
        bool checksum;
        bool warned;
    } cases[] = {
        {"own checksum", saved, true, false},
        {"other checksum", wrong, true, true},
        {"other checksum, not computed", wrong, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Options().ChecksumFileLoad = k.checksum ? 1 : 0;
        Forget();
        EXPECT_EQ(Open(k.path, 1), TRUE);
        EXPECT_EQ(Requests(), k.warned ? std::vector<std::string>{kJedecSumText} : std::vector<std::string>{});
        Forget();
        EXPECT_EQ(ctrl->FileOpenSilentMode(k.path, 1), TRUE);
        EXPECT_EQ(Saw("UM_MESSAGE_REQUEST 4 The file checksum and the buffer checksum are not identically."),
                  k.warned);
        EXPECT_TRUE(Requests().empty());
    }
}

// What a JEDEC file gives beyond the fuses the buffer takes is left out and
// the operator told: a warning, or a log line when opened silently. The
// load stands with what was taken.
TEST_F(TvzFilesTest, JedecFusesBeyondTheBufferAreTold) {
    const struct {
        const char* name;
        std::string text;
        std::string told;
    } cases[] = {
        {"a fuse list four billion fuses on", "\x02\r\nQF64*\r\nF0*\r\nL00000 1*\r\nL4000000000 1010*\r\n\x03",
         "The JEDEC file gives 4 fuses beyond the 64 the buffer takes, the first at fuse 4000000000: they were not "
         "taken."},
        {"a fuse count of 2^32 - 1", "\x02\r\nQF4294967295*\r\nF0*\r\nL00000 1*\r\n\x03",
         "The JEDEC file is for 4294967295 fuses (QF), the buffer takes 64: fuses 64 to 4294967294 were not taken."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File("far.jed", c.text);
        Select(kJedec);
        Options().ChecksumFileLoad = 0;  // no file checksum to compare
        EXPECT_EQ(Open(path, 1), TRUE);
        EXPECT_EQ(Requests(), std::vector<std::string>{"UM_MESSAGE_REQUEST 1 " + c.told});
        EXPECT_EQ(BufferBytes(1), "\x01");
        Forget();
        EXPECT_EQ(ctrl->FileOpenSilentMode(path, 1), TRUE);
        EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 " + c.told));
        EXPECT_TRUE(Requests().empty());
    }
}

// A JEDEC file opened through the control, by dialog or silently, gives
// the device's user fuses from its "U" field and keeps its test vectors, and
// a save writes both back.
TEST_F(TvzFilesTest, JedecOpenReadsUserFusesAndVectors) {
    const std::string ones(32, '1'), vector = "01HLXX10HLZZ01HL0101HHLLXXZZ0011";
    const std::string path = File("gal.jed", "\x02\r\nQP32*\r\nQF64*\r\nF0*\r\nU" + ones + "*\r\nL00000 " +
                                                 std::string(64, '0') + "*\r\nV0001 " + vector + "*\r\n\x03");
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "dialog");
        Select(kUserFuses);
        Fill(std::string(BufferSize(), '\x5A'));
        ASSERT_EQ(silent ? ctrl->FileOpenSilentMode(path, 1) : Open(path, 1), TRUE);
        EXPECT_EQ(BufferBytes(8), std::string(4, '\xFF') + std::string(4, '\0'));
        const std::string saved = env.Path(silent ? "back.s.jed" : "back.d.jed");
        ASSERT_EQ(ctrl->FileSaveSilentMode(saved, 1), TRUE);
        const std::string text = tvtest::ReadFile(saved);
        for (const std::string& line : {std::string("QV1*\r\n"), "\r\nU" + ones + "*\r\n",
                                        "\r\nV00001 " + vector + "*\r\n", std::string("\r\nC03FC*\r\n")})
            EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
}

// The "U" digits are the user fuses as they stand, whatever the default
// state: a '0' clears a fuse that F1 or an "L" field set, a '1' sets one;
// a field without digits, or with another character, sets all user fuses.
TEST_F(TvzFilesTest, JedecUserFieldDigitsSetAndClear) {
    const struct {
        const char* name;
        std::string defaultState, fuseList, userField;
        std::string first8;  // the map's bytes: user fuses 0-31, then 32-63
    } cases[] = {
        {"F1, digits clear and set", "F1", "L00032 " + std::string(32, '0'),
         "U01100000\r\n11111111 00000000 10101010", std::string("\x06\xFF\x00\x55", 4) + std::string(4, '\0')},
        {"F0, no digits", "F0", "L00032 1" + std::string(31, '0'), "U",
         std::string(4, '\xFF') + std::string("\x01\x00\x00\x00", 4)},
        {"F1, a letter empties the field", "F1", "L00000 " + std::string(64, '0'), "U01x0",
         std::string(4, '\xFF') + std::string(4, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File("user.jed", "\x02\r\nQP32*\r\nQF64*\r\n" + c.defaultState + "*\r\n" +
                                                      c.userField + "*\r\n" + c.fuseList + "*\r\n\x03");
        Select(kUserFuses);
        Fill(std::string(BufferSize(), '\x5A'));
        ASSERT_EQ(ctrl->FileOpenSilentMode(path, 1), TRUE);
        EXPECT_EQ(BufferBytes(8), c.first8);
    }
}

// Without a buffer the fuse writers refuse: FALSE, the reason in the log
// and no file.
TEST_F(TvzFilesTest, FuseSaveWithoutBufferWritesNoFile) {
    for (Dev device : {kJedec, kPof}) {
        for (bool silent : {false, true}) {
            SCOPED_TRACE(std::to_string(device) + (silent ? " silent" : " dialog"));
            Select(device);
            ASSERT_NE(ctrl->ReleaseBufferFile(), FALSE);
            const std::string path = env.Path(silent ? "none.s" : "none.d");
            Forget();
            EXPECT_EQ(silent ? ctrl->FileSaveSilentMode(path, 1) : Save(path, 1), FALSE);
            EXPECT_FALSE(std::filesystem::exists(path));
            EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 " + path + " : not saved, there is no buffer to save."))
                << testing::PrintToString(Lines());
            EXPECT_TRUE(Requests().empty());
            ctrl->Buffer().OpenBufferFile(-1);
        }
    }
}

// A malformed JEDEC field is named in the log with the file's own text, in
// either open: a file cut short and one without a fuse field are refused, a
// number past 64 bits is left out and the load stands.
TEST_F(TvzFilesTest, MalformedJedecFilesAreNamed) {
    for (const tvtest::MalformedJedec& c : tvtest::MalformedJedecFiles()) {
        for (const bool silent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (silent ? ", silent" : ", dialog"));
            Select(kJedec);
            const std::string path = File("in.jed", c.text);
            EXPECT_EQ(silent ? ctrl->FileOpenSilentMode(path, 1) : Open(path, 1), c.loads ? TRUE : FALSE);
            EXPECT_EQ(tvtest::JedecLogLines(Lines(), "UM_MESSAGE_REQUEST 4 "), c.lines);
            if (c.loads) {
                EXPECT_EQ(BufferBytes(2), std::string("\x01\x00", 2));
            }
        }
    }
}

}  // namespace
