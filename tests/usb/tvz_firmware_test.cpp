// The Tarvel-Z firmware download from folders and zip files to two simulated
// Tarvel-Z units: the set a source holds, the files of each mode with their
// load addresses, and the checks made before anything is sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "models/tarvel_z/tarvel_z_values.h"
#include "models/tarvel_z/tvz_firmware.h"
#include "tests/net/package_files.h"
#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using tvz::FirmwareMode;
using Files = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// Bytes of a file that tell it from the others.
std::string Content(const std::string& name) {
    // Repeats the name until at least 3000 bytes are reached; "tvz.bin:" has 8 bytes and is
    // repeated 375 times. Two files with different names therefore give different digests.
    std::string s;
    while (s.size() < 3000) s += name + ":";
    return s;
}

// A file shorter than a block arrives as a full block filled up with zeros, so the expected digest
// is taken over the padded bytes. Only content of at most one block may be passed, since resize
// would cut a longer one.
uint64_t BlockDigest(const std::string& bytes) {
    std::string block = bytes;
    block.resize(tvusb::kBlockBytes, '\0');
    return usbsim::Digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
}

class TvzFirmwareTest : public LinkTest {
protected:
    // The link has to exist before units are added to it. There are two units so that a frame sent
    // to just one of them is noticed.
    TvzFirmwareTest() {
        MakeLink(TarvelZValues());
        for (int i = 0; i < 2; ++i) {
            usbsim::UnitConfig c;
            c.model = usbsim::Model::Z;
            units.push_back(AddUnit(c));
        }
    }

    // Writes each file under the name exactly as given, capitals included, with the content
    // derived from that name. An existing folder is not cleared, so each source within a test
    // needs its own name.
    std::string Folder(const std::string& name, const std::vector<std::string>& files) {
        const std::string folder = env.Path(name);
        std::filesystem::create_directories(folder);
        for (const auto& f : files) tvtest::WriteFile(folder + "/" + f, Content(f));
        return folder;
    }
    // Unlike Folder, the caller gives the bytes, so an entry can carry the content expected under
    // another spelling of its name.
    std::string ZipFile(const std::string& name, const Files& entries) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, linktest::Zip(entries));
        return path;
    }

    // Every unit got the prepare frame, one load per file with its address
    // and bytes, and the run frame, in this order.
    void ExpectSent(uint32_t prepare, const std::vector<std::pair<std::string, uint32_t>>& loads, uint32_t run) {
        // Builds the complete list of frame codes. For three files that is prepare, three loads
        // and run, and since the whole lists are compared, an extra or repeated frame fails as
        // well.
        std::vector<uint32_t> codes{prepare};
        for (size_t i = 0; i < loads.size(); ++i) codes.push_back(tvusb::UC_LOAD_MEMORY);
        codes.push_back(run);
        for (const auto& unit : units) {
            std::vector<uint32_t> got;
            for (const auto& f : unit->Frames()) got.push_back(f.code);
            EXPECT_EQ(got, codes);
            const auto downloads = unit->Downloads();
            // The loop below indexes both lists together, so a difference in length must end the
            // check here. ASSERT leaves only this function, not the test that called it.
            ASSERT_EQ(downloads.size(), loads.size());
            for (size_t i = 0; i < loads.size(); ++i) {
                SCOPED_TRACE(loads[i].first);
                EXPECT_EQ(downloads[i].parameter, loads[i].second);
                // The test files are small enough to travel in a single block each.
                EXPECT_EQ(downloads[i].blocks, 1u);
                EXPECT_EQ(downloads[i].digest, BlockDigest(Content(loads[i].first)));
            }
        }
        // The name shown is the one in the loads list, so a case with capitals also fixes the
        // spelling in the message.
        for (const auto& [name, address] : loads) EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 " + name + " Downloading ..."));
        // One wait after prepare and then 100 for each file, counted per step and not per unit:
        // three files give four waits although two units are served.
        std::vector<uint32_t> expectedWaits{tvz::kPrepareWaitMs};
        expectedWaits.insert(expectedWaits.end(), loads.size(), 100);
        EXPECT_EQ(waits, expectedWaits);
    }
    void ExpectNothingSent() {
        for (const auto& unit : units) EXPECT_TRUE(unit->Frames().empty());
    }

    std::vector<std::shared_ptr<usbsim::Unit>> units;
};

// Start boot comes before debug boot, and debug boot before calibration. With no flag set the mode
// is Normal.
TEST(TvzFirmwareMode, FirstFlagSetDecides) {
    struct Case {
        bool startBoot, debugBoot, calibration;
        FirmwareMode mode;
    };
    const Case cases[] = {
        {false, false, false, FirmwareMode::Normal},    {true, true, true, FirmwareMode::StartBoot},
        {false, true, true, FirmwareMode::DebugBoot},   {false, false, true, FirmwareMode::Calibration},
        {true, false, false, FirmwareMode::StartBoot},
    };
    for (const Case& c : cases) EXPECT_EQ(tvz::FirmwareModeOf(c.startBoot, c.debugBoot, c.calibration), c.mode);
}

struct FolderCase {
    const char* name;
    std::vector<std::string> files;
    FirmwareMode mode;
    uint32_t prepare;
    // In the order of sending, with the names spelled as the folder holds them.
    std::vector<std::pair<std::string, uint32_t>> loads;
    uint32_t run;
};

// Lets GoogleTest print the case by its name in messages in place of the raw bytes of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class TvzFolderDownload : public TvzFirmwareTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(TvzFolderDownload, SendsTheFilesOfTheModeToEveryUnit) {
    const FolderCase& c = GetParam();
    const std::string folder = Folder("fw", c.files);
    ASSERT_TRUE(tvz::DownloadFirmwareFolder(*link, folder, c.mode));
    ExpectSent(c.prepare, c.loads, c.run);
}

// The sets differ in the 1 after "tvz". The .dat file is the one that decides which set a source
// holds.
const std::vector<std::string> kSet0 = {"tvz.dat", "tvzst.bin", "tvz.bin", "tvzcal.bin", "tvzupg.bin"};
const std::vector<std::string> kSet1 = {"tvz1.dat", "tvz1st.bin", "tvz1.bin", "tvz1cal.bin", "tvz1upg.bin"};
// A folder with both sets complete, for the case where a choice between them is needed.
std::vector<std::string> Both() {
    std::vector<std::string> v = kSet0;
    v.insert(v.end(), kSet1.begin(), kSet1.end());
    return v;
}

// Normal mode sends the main image, the data file and the upgrade image; start boot puts the "st"
// image before them. Debug boot and calibration send one image and the data file. The data address
// depends on the set, 0x34200000 or 0x34400000, and 0x30200000 or 0x30400000 in the two short
// modes. The run value equals the address of the upgrade image or, in the short modes, of the
// first image.
INSTANTIATE_TEST_SUITE_P(
    Modes, TvzFolderDownload,
    ::testing::Values(
        FolderCase{"set 0 normal", {"tvz.dat", "tvz.bin", "tvzupg.bin"}, FirmwareMode::Normal, 0x7001,
                   {{"tvz.bin", 0x34040000}, {"tvz.dat", 0x34200000}, {"tvzupg.bin", 0x31000000}}, 0x31000000},
        FolderCase{"both data files choose set 0", Both(), FirmwareMode::Normal, 0x7001,
                   {{"tvz.bin", 0x34040000}, {"tvz.dat", 0x34200000}, {"tvzupg.bin", 0x31000000}}, 0x31000000},
        FolderCase{"set 1 start boot", kSet1, FirmwareMode::StartBoot, 0x7001,
                   {{"tvz1st.bin", 0x34000000},
                    {"tvz1.bin", 0x34040000},
                    {"tvz1.dat", 0x34400000},
                    {"tvz1upg.bin", 0x31000000}},
                   0x31000000},
        FolderCase{"set 0 debug boot", kSet0, FirmwareMode::DebugBoot, 0xAA55AA55,
                   {{"tvz.bin", 0x30000000}, {"tvz.dat", 0x30200000}}, 0x30000000},
        FolderCase{"set 1 calibration", {"tvz1.dat", "tvz1cal.bin"}, FirmwareMode::Calibration, 0xAA55AA55,
                   {{"tvz1cal.bin", 0x30000000}, {"tvz1.dat", 0x30400000}}, 0x30000000},
        FolderCase{"set 1 normal, names in capitals", {"TVZ1.DAT", "Tvz1.bin", "tvz1UPG.bin"}, FirmwareMode::Normal,
                   0x7001, {{"Tvz1.bin", 0x34040000}, {"TVZ1.DAT", 0x34400000}, {"tvz1UPG.bin", 0x31000000}},
                   0x31000000}),
    CaseName{});

TEST_F(TvzFirmwareTest, ZipEntriesAreMatchedByTheirLastNameInLowerCase) {
    // Both kinds of slash separate folders here. Two entries end in tvz.dat once lowered, and the
    // later one must win: its bytes are the ones ExpectSent looks for, not "an older data file".
    // The unrelated readme.txt is passed over.
    const std::string zip = ZipFile("fw.zip", {{"FW\\TVZ.BIN", Content("tvz.bin")},
                                               {"old/tvz.dat", "an older data file"},
                                               {"fw/Tvz.dat", Content("tvz.dat")},
                                               {"tvzupg.bin", Content("tvzupg.bin")},
                                               {"readme.txt", "x"}});
    ASSERT_TRUE(tvz::DownloadFirmwareZip(*link, zip, FirmwareMode::Normal));
    // The names are expected in lower case, whereas a folder download keeps the spelling of the
    // files.
    ExpectSent(0x7001, {{"tvz.bin", 0x34040000}, {"tvz.dat", 0x34200000}, {"tvzupg.bin", 0x31000000}}, 0x31000000);
}

TEST_F(TvzFirmwareTest, ZipOfSet1InDebugBoot) {
    // This mode needs no upgrade image, so two entries are enough. They lie at different depths,
    // which must not matter.
    const std::string zip =
        ZipFile("fw1.zip", {{"a/b/tvz1.dat", Content("tvz1.dat")}, {"TVZ1.bin", Content("tvz1.bin")}});
    ASSERT_TRUE(tvz::DownloadFirmwareZip(*link, zip, FirmwareMode::DebugBoot));
    ExpectSent(0xAA55AA55, {{"tvz1.bin", 0x30000000}, {"tvz1.dat", 0x30400000}}, 0x30000000);
}

// A source without a file of its mode, without a data file or that is no zip
// sends nothing.
TEST_F(TvzFirmwareTest, MissingFilesSendNothing) {
    // The data file and the main image are there, but Normal mode also needs tvzupg.bin.
    EXPECT_FALSE(tvz::DownloadFirmwareFolder(*link, Folder("no-upgrade", {"tvz.dat", "tvz.bin"}), FirmwareMode::Normal));
    // Images of both sets without a .dat file: no set can be chosen, however many images there
    // are.
    EXPECT_FALSE(tvz::DownloadFirmwareFolder(*link, Folder("no-data", {"tvz.bin", "tvzupg.bin", "tvz1.bin"}),
                                             FirmwareMode::Normal));
    // Set 0 is chosen; the calibration image of set 1 does not stand in.
    EXPECT_FALSE(tvz::DownloadFirmwareFolder(*link, Folder("other-set", {"tvz.dat", "tvz1.dat", "tvz1cal.bin"}),
                                             FirmwareMode::Calibration));
    EXPECT_FALSE(tvz::DownloadFirmwareFolder(*link, env.Path("absent"), FirmwareMode::DebugBoot));
    // The one-letter contents do not matter, as these archives must be turned down for the names
    // they lack.
    EXPECT_FALSE(tvz::DownloadFirmwareZip(
        *link, ZipFile("no-cal.zip", {{"tvz.dat", "d"}, {"tvz.bin", "b"}}), FirmwareMode::Calibration));
    EXPECT_FALSE(tvz::DownloadFirmwareZip(*link, ZipFile("no-data.zip", {{"tvz.bin", "b"}}), FirmwareMode::DebugBoot));
    const std::string notZip = env.Path("not.zip");
    // Begins with the letters of a zip signature, so looking at the first two bytes alone would
    // not be enough to refuse it.
    tvtest::WriteFile(notZip, "PK but no archive");
    EXPECT_FALSE(tvz::DownloadFirmwareZip(*link, notZip, FirmwareMode::Normal));
    EXPECT_TRUE(LoggedStartingWith("Cannot read zip file "));
    ExpectNothingSent();
    // The wait that follows the prepare frame did not take place either, so every source was
    // refused before the first step.
    EXPECT_TRUE(waits.empty());
}

// A unit that refuses the prepare frame ends the download before any file;
// a unit that refuses a load ends it before the run frame.
TEST_F(TvzFirmwareTest, RefusedFramesEndTheDownload) {
    const std::string folder = Folder("fw", {"tvz.dat", "tvz.bin", "tvzupg.bin"});
    // Starts from the unit's usual answer and changes only the reply state, so nothing else can
    // cause the refusal.
    usbsim::CommandScript refuse = usbsim::DefaultScript(usbsim::Model::Z, 0x7001);
    refuse.replyState = 2;
    // The second unit refuses while the first accepts. Neither may get a file, so the prepare step
    // has to succeed on all units before loading begins.
    units[1]->SetScript(0x7001, refuse);
    EXPECT_FALSE(tvz::DownloadFirmwareFolder(*link, folder, FirmwareMode::Normal));
    for (const auto& unit : units) EXPECT_TRUE(unit->Downloads().empty());

    // Clears the frames of the first attempt, so the checks below see only the second one.
    for (const auto& unit : units) unit->ResetRecords();
    // Gives the second unit its usual answer back; otherwise the download would end at prepare
    // again and never reach a load.
    units[1]->SetScript(0x7001, usbsim::DefaultScript(usbsim::Model::Z, 0x7001));
    refuse = usbsim::DefaultScript(usbsim::Model::Z, 0x6001);
    refuse.replyState = 2;
    // Now the first unit refuses the load command, while the second would accept everything.
    units[0]->SetScript(0x6001, refuse);
    EXPECT_FALSE(tvz::DownloadFirmwareFolder(*link, folder, FirmwareMode::Normal));
    // The unit that refused nothing must not get the run frame either.
    for (const auto& unit : units)
        for (const auto& f : unit->Frames()) EXPECT_NE(f.code, tvusb::UC_RUN);
}

TEST_F(TvzFirmwareTest, SelectableSourcesHoldADataFile) {
    // A backslash path and capitals, so the selection has to match names the way the zip download
    // does.
    const std::string zip1 = ZipFile("one.zip", {{"dir\\TVZ1.DAT", "d"}});
    const std::string zipNone = ZipFile("none.zip", {{"tvz.bin", "b"}});
    const std::string plain = env.Path("plain.bin");
    tvtest::WriteFile(plain, "not a zip");
    const auto& row = *TarvelZValues().usb;
    // The data file alone makes a source selectable. Whether the images of a mode are present is
    // checked only at download, so a selectable source can still fail there.
    EXPECT_TRUE(tvz::FirmwareSourceSelectable(row, Folder("s0", {"tvz.dat"})));
    EXPECT_TRUE(tvz::FirmwareSourceSelectable(row, Folder("s1", {"TVZ1.dat"})));
    // Images without a data file are not enough, in a folder or in a zip.
    EXPECT_FALSE(tvz::FirmwareSourceSelectable(row, Folder("none", {"tvz.bin", "tvzupg.bin"})));
    EXPECT_TRUE(tvz::FirmwareSourceSelectable(row, zip1));
    EXPECT_FALSE(tvz::FirmwareSourceSelectable(row, zipNone));
    // An existing file that is no zip is turned down, and so is an empty path.
    EXPECT_FALSE(tvz::FirmwareSourceSelectable(row, plain));
    EXPECT_FALSE(tvz::FirmwareSourceSelectable(row, ""));
}

}  // namespace
}  // namespace tvusbtest
