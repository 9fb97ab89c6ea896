// Firmware packages: reading folders and zip files, the host version gate,
// the RESTART keys, the reconnection rounds, and whole updates sent to
// simulated units.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/buffer/base/config_options.h"
#include "control/net/firmware_update.h"
#include "control/core/model_values.h"
#include "control/net/net_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/net/loopback_server.h"
#include "tests/net/package_files.h"
#include "tests/net/transfer_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

// Exercises a firmware update from its source to the unit's return. A folder or zip file is read
// into a Package, whose four optional slots hold data, program, control and update file in that
// order, and which is refused when its marker asks for a newer host. The Package then goes out
// through SendPackage, and Reconnect searches until the units are back. The plain table tests need
// no unit; the FirmwareSimTest cases mostly start the simulator named here and compare its saved
// files, "#update" records and received frames. Those cases share the fixture's link, options and
// timings, so a unit must be connected before anything is sent.
const char kSim[] = TARVEL_BIN_DIR "/tvk_sim";

using tvfw::Package;
using tvfw::PackageStatus;
using tvfw::Version;
using linktest::ElfWithVersion;
using linktest::Zip;

// The multiplied index repeats every 256 bytes, and the XOR with i >> 9 changes it from one
// 512-byte block to the next, so that a lost or swapped block shows up in a comparison. With seed
// 1, byte 0 is 1 but byte 512 is 0. Different seeds keep the files of one package distinct.
std::string Bytes(size_t n, int seed) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>((i * 7 + seed) ^ (i >> 9));
    return d;
}

// The first three fields of a version text, each a number; the fourth is
// not part of the version.
TEST(FirmwareVersionTest, VersionTextsReadAsNumbers) {
    // Fields that are absent or do not start with a digit are expected as 0: "2.3" gives 2.3.0,
    // and "x1" gives 0.0.0. A text without a version therefore ranks as the oldest host, not as an
    // error.
    struct Case {
        const char* text;
        long major, minor, patch;
    } cases[] = {
        {"1, 10, 0, 0", 1, 10, 0}, {"1, 9, 9, 0", 1, 9, 9}, {"1, 10, 2, 0", 1, 10, 2}, {"1, 9, 10, 7", 1, 9, 10},
        {"2.3", 2, 3, 0},          {"", 0, 0, 0},            {"7", 7, 0, 0},            {"x1", 0, 0, 0},
    };
    for (const Case& c : cases) {
        const Version v = tvfw::ParseVersionText(c.text);
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.patch, c.patch) << c.text;
    }
}

// A marker passes when the host is equal or newer, compared field by field. The digits after the
// second underscore hold two fields and are not split at a fixed place: 100 stands for 10 and 0,
// but 910 for 9 and 10. A single digit is the last field, so GUI_1_5 means 1.0.5. The marker may
// stand anywhere in the name, in capitals or not.
TEST(FirmwareVersionTest, MarkerAgainstHostTable) {
    struct Case {
        const char* name;
        const char* host;
        bool marker, passes;
    } cases[] = {
        {"fw/gui_1_90.txt", "1, 9, 9, 0", true, true},  // 1.9.0 against 1.9.9
        {"GUI_1_99", "1, 9, 9, 0", true, true},         // equal
        {"GUI_1_100", "1, 9, 9, 0", true, false},       // 1.10.0 is newer than 1.9.9
        {"GUI_1_99", "1, 10, 0, 0", true, true},        // read as numbers, not as text
        {"GUI_2_0", "1, 99, 0, 0", true, false},       // older host
        {"note_GUI_1_0_x", "2, 0, 0, 0", true, true},  // newer host
        // Fields of two digits are compared one by one, as numbers.
        {"GUI_1_100", "1, 9, 10, 0", true, false},  // 1.9.10 is older than 1.10.0
        {"GUI_1_910", "1, 10, 0, 0", true, true},   // 1.10.0 is newer than 1.9.10
        {"GUI_1_910", "1, 9, 10, 0", true, true},   // equal
        {"GUI_1_910", "1, 9, 9, 0", true, false},
        {"GUI_1_1010", "1, 10, 9, 0", true, false},  // 1.10.10
        {"GUI_1_5", "1, 0, 5, 0", true, true},       // one digit: the last field
        {"GUI_1_5", "1, 0, 4, 0", true, false},
        {"GUI_1_5", "1, 1, 0, 0", true, true},
        {"readme.txt", "0, 0, 0, 0", false, true},
        {"GUI_1", "0, 0, 0, 0", false, true},
    };
    for (const Case& c : cases) {
        const auto marker = tvfw::FindMarker(c.name);
        ASSERT_EQ(marker.has_value(), c.marker) << c.name;
        // For a name without a marker there is nothing to compare, so the passes value in the last
        // two rows is not looked at.
        if (marker) {
            EXPECT_EQ(tvfw::MarkerPasses(*marker, tvfw::ParseVersionText(c.host)), c.passes) << c.name;
        }
    }
}

class FirmwareFilesTest : public tvtest::IsolatedTest {
protected:
    // Creates missing parent folders too, so a name such as "Mixed/Case" works. The map keeps
    // names that differ only in capitals as separate entries, which the spelling cases below
    // depend on.
    std::string Folder(const std::string& name, const std::map<std::string, std::string>& files) {
        const std::string dir = env.Path(name);
        std::filesystem::create_directories(dir);
        for (const auto& [f, d] : files) tvtest::WriteFile(dir + "/" + f, d);
        return dir;
    }
};

// When both programs are present, Tarvel decides: 1.10.2 is expected and not the 3.0.0 of
// Tarvel_1, which counts only when the first is absent. An unreadable program and an empty folder
// both give 0.0.0.
TEST_F(FirmwareFilesTest, HostVersionFromProgramBesideModule) {
    const std::string both = Folder("both", {{"Tarvel", ElfWithVersion({{"ProductName", "Tarvel"},
                                                                         {"FileVersion", "1, 10, 2, 0"}})},
                                             {"Tarvel_1", ElfWithVersion({{"FileVersion", "3, 0, 0, 0"}})}});
    const std::string second = Folder("second", {{"Tarvel_1", ElfWithVersion({{"FileVersion", "3, 4, 0, 0"}})}});
    const std::string bad = Folder("bad", {{"Tarvel", "not an ELF file"}});
    const std::string none = Folder("none", {});
    struct Case {
        std::string folder;
        long major, minor, patch;
    } cases[] = {{both, 1, 10, 2}, {second, 3, 4, 0}, {bad, 0, 0, 0}, {none, 0, 0, 0}};
    for (const Case& c : cases) {
        const Version v = tvfw::ReadHostVersion(c.folder);
        EXPECT_EQ(v.major, c.major) << c.folder;
        EXPECT_EQ(v.minor, c.minor) << c.folder;
        EXPECT_EQ(v.patch, c.patch) << c.folder;
    }
    // A readable file that lacks the requested name gives no value, which differs from an empty
    // one.
    EXPECT_FALSE(tvfw::ReadVersionValue(both + "/Tarvel", "CompanyName").has_value());
    // A truncated file is no version data, not a crash.
    const std::string whole = ElfWithVersion({{"FileVersion", "1, 0"}});
    // Only the last 20 bytes are cut, so the beginning of the file is intact and the damage has to
    // be noticed further in.
    tvtest::WriteFile(env.Path("cut"), whole.substr(0, whole.size() - 20));
    EXPECT_FALSE(tvfw::ReadVersionValue(env.Path("cut"), "FileVersion").has_value());
}

TEST_F(FirmwareFilesTest, FolderPackages) {
    // Each file holds a single letter, so that joining the contents of the filled slots spells out
    // which files were read and in what order.
    const std::map<std::string, std::string> all = {{"tvka.dat", "D"}, {"tvn.exe", "P"},
                                                    {"tvkactivexa.ocx", "C"}, {"update.exe", "U"}};
    std::map<std::string, std::string> noUpdate = all;
    noUpdate.erase("update.exe");
    std::map<std::string, std::string> markers = all;
    // Against host 1.9, the first marker (1.0.5) passes and the second (9.0.0) does not. The row
    // expects Ok, so one marker that fails does not refuse the folder when another passes.
    markers["GUI_1_5.txt"] = "";
    markers["GUI_9_0.txt"] = "";
    std::map<std::string, std::string> failing = all;
    // The marker 2.0.0 is newer than host 1.9, so the package is refused even though all four
    // files are there.
    failing["gui_2_0"] = "";
    const Version host{1, 9};
    struct Case {
        std::string folder;
        // With requireAll, one absent file makes the package Missing; without it, one file is
        // enough, and only a folder with none of the four is NoFiles.
        bool requireAll;
        PackageStatus status;
        std::string keys;  // sent files' letters
    } cases[] = {
        {Folder("all", all), true, PackageStatus::Ok, "DPCU"},
        {Folder("noupdate", noUpdate), true, PackageStatus::Missing, ""},
        {Folder("noupdate2", noUpdate), false, PackageStatus::Ok, "DPC"},
        {Folder("onlyupdate", {{"update.exe", "U"}}), false, PackageStatus::Ok, "U"},
        {Folder("empty", {{"other.bin", "x"}}), false, PackageStatus::NoFiles, ""},
        {Folder("markers", markers), true, PackageStatus::Ok, "DPCU"},
        {Folder("failing", failing), true, PackageStatus::OldHost, ""},
        {env.Path("absent"), false, PackageStatus::Unreadable, ""},
    };
    for (const Case& c : cases) {
        Package p;
        EXPECT_EQ(tvfw::ReadFolderPackage(c.folder, host, c.requireAll, p), c.status) << c.folder;
        std::string sent;
        // Empty slots are skipped, so a package without the update file gives "DPC".
        for (const auto& f : p.files)
            if (f) sent += *f;
        // For a refused package only the status is checked; the empty keys in those rows are
        // fillers.
        if (c.status == PackageStatus::Ok) {
            EXPECT_EQ(sent, c.keys) << c.folder;
        }
    }
}

// A folder the chooser takes (its control file matched ignoring case) is read
// with the same matching: every file is found whatever its capitals, so none is
// left out of an update.
TEST_F(FirmwareFilesTest, FolderPackageFilesMatchIgnoringCase) {
    // A model can have its own file names. The slots keep their meaning, so tvn.dat still fills
    // the data slot here, although the default names call that file tvka.dat.
    const tvfw::PackageNames modelNames = {"tvn.dat", "tvn.exe", "tvnactivex.ocx", "update.exe"};
    struct Case {
        const char* label;
        std::map<std::string, std::string> files;
        tvfw::PackageNames names;
        bool requireAll;
        std::string keys;
    } cases[] = {
        {"mixed case, all required",
         {{"TVKA.DAT", "D"}, {"Tvn.Exe", "P"}, {"tvkActiveXA.ocx", "C"}, {"Update.EXE", "U"}},
         tvfw::kPackageNames, true, "DPCU"},
        {"the model's control file as the chooser sees it",
         {{"tvn.dat", "D"}, {"tvnActiveX.ocx", "C"}}, modelNames, false, "DC"},
        {"the exact name before another spelling",
         {{"tvkactivexa.ocx", "C"}, {"TVKACTIVEXA.OCX", "X"}}, tvfw::kPackageNames, false, "C"},
    };
    const Version host{1, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The row's index names its folder, so files of one row cannot turn up in the next.
        const std::string folder = Folder(std::string("case") + std::to_string(&c - cases), c.files);
        // The chooser and the reader have to agree on the same names: a folder that is offered but
        // then read with stricter matching would lose files.
        ASSERT_TRUE(tvfw::PackageSelectable(folder, c.names));
        Package p;
        ASSERT_EQ(tvfw::ReadFolderPackage(folder, host, c.requireAll, p, c.names), PackageStatus::Ok);
        std::string sent;
        for (const auto& f : p.files)
            if (f) sent += *f;
        EXPECT_EQ(sent, c.keys);
    }
}

// Entries are matched by the last part of their path, with either slash and in any capitals. When
// two entries end in the same name, the later one replaces the earlier, so "x/tvka.dat" gives
// "two".
TEST_F(FirmwareFilesTest, ZipPackages) {
    const Version host{1, 99};
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> entries;
        PackageStatus status;
        std::string dat, exe, ocx, upd;
    } cases[] = {
        {"capital data file", {{"TVKA.DAT", "data"}}, PackageStatus::Ok, "data", "", "", ""},
        {"paths in names",
         {{"fw/TVN.exe", "prog"}, {"a\\b\\tvkActiveXA.ocx", "ctl"}, {"fw/gui_1_90.txt", ""}, {"update.exe", "u"}},
         PackageStatus::Ok, "", "prog", "ctl", "u"},
        {"last entry kept", {{"tvka.dat", "one"}, {"x/tvka.dat", "two"}}, PackageStatus::Ok, "two", "", "", ""},
        {"marker too new", {{"tvka.dat", "d"}, {"GUI_2_0", ""}}, PackageStatus::OldHost, "", "", "", ""},
        {"oversized entry", {{"tvn.exe", std::string(4097, 'x')}}, PackageStatus::TooLarge, "", "", "", ""},
        {"no package file", {{"readme.txt", "r"}}, PackageStatus::NoFiles, "", "", "", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new name for each row keeps all the archives on disk, and the file count after the
        // loop relies on that.
        const std::string path = env.Path("p" + std::to_string(n++) + ".zip");
        tvtest::WriteFile(path, Zip(c.entries));
        Package p;
        // The limit of 4096 bytes lets the small entries through and refuses the row with 4097,
        // one byte over.
        ASSERT_EQ(tvfw::ReadZipPackage(path, host, p, 4096), c.status) << c.label;
        if (c.status != PackageStatus::Ok) {
            // A refused archive must leave no slot filled, or a caller could send part of it.
            EXPECT_TRUE(p.Empty()) << c.label;
            continue;
        }
        // An absent file and an empty one look the same through value_or; the rows use "" for a
        // slot that should not be filled.
        EXPECT_EQ(p.files[0].value_or(""), c.dat) << c.label;
        EXPECT_EQ(p.files[1].value_or(""), c.exe) << c.label;
        EXPECT_EQ(p.files[2].value_or(""), c.ocx) << c.label;
        EXPECT_EQ(p.files[3].value_or(""), c.upd) << c.label;
    }
    // Nothing of a package is ever written out.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(env.root()))
        if (e.is_regular_file()) ++files;
    // The root holds one archive for each row and no other regular file. The iterator does not go
    // into subfolders, so this covers the top level only.
    EXPECT_EQ(files, std::size(cases));

    // Written after the count above, which another file in the root would upset.
    tvtest::WriteFile(env.Path("junk.zip"), "PK not really");
    Package p;
    EXPECT_EQ(tvfw::ReadZipPackage(env.Path("junk.zip"), host, p), PackageStatus::Unreadable);
    EXPECT_EQ(tvfw::ReadZipPackage(env.Path("missing.zip"), host, p), PackageStatus::Unreadable);
}

// The first key is YES when the data file is present, the second when the program or the control
// is. The update program alone sets neither, so "U" gives NO and NO.
TEST(FirmwarePackageTest, RestartKeysTable) {
    struct Case {
        const char* parts;  // D, P, C, U
        const char* dat;
        const char* exe;
    } cases[] = {
        {"DPCU", "YES", "YES"}, {"D", "YES", "NO"},  {"DC", "YES", "YES"},
        {"P", "NO", "YES"},     {"CU", "NO", "YES"}, {"U", "NO", "NO"},
    };
    for (const Case& c : cases) {
        Package p;
        // The position of a letter in "DPCU" is its slot number: C is found at 2, the control
        // slot.
        for (const char* k = c.parts; *k; ++k) p.files[std::string("DPCU").find(*k)] = "x";
        const auto keys = p.RestartKeys();
        EXPECT_EQ(keys.first, c.dat) << c.parts;
        EXPECT_EQ(keys.second, c.exe) << c.parts;
    }
}

// Only the control file makes a package selectable. A folder or zip file with just the program is
// turned down, and so are a file that is not a zip and an empty path.
TEST_F(FirmwareFilesTest, ChooserCheck) {
    const std::string ok = Folder("ok", {{"tvkactivexa.ocx", "c"}});
    const std::string noControl = Folder("nocontrol", {{"tvn.exe", "p"}});
    tvtest::WriteFile(env.Path("with.zip"), Zip({{"pkg\\TVKACTIVEXA.OCX", "c"}}));
    tvtest::WriteFile(env.Path("without.zip"), Zip({{"tvn.exe", "p"}}));
    tvtest::WriteFile(env.Path("plain.txt"), "text");
    EXPECT_TRUE(tvfw::PackageSelectable(ok));
    EXPECT_FALSE(tvfw::PackageSelectable(noControl));
    EXPECT_TRUE(tvfw::PackageSelectable(env.Path("with.zip")));
    EXPECT_FALSE(tvfw::PackageSelectable(env.Path("without.zip")));
    EXPECT_FALSE(tvfw::PackageSelectable(env.Path("plain.txt")));
    EXPECT_FALSE(tvfw::PackageSelectable(""));
    // The chooser lower-cases what it checks.
    const std::string mixed = Folder("Mixed/Case", {{"TvkActiveXA.OCX", "c"}});
    // The Mixed folder exists already, made as the parent of Mixed/Case.
    tvtest::WriteFile(env.Path("Mixed/Pkg.ZIP"), Zip({{"tvkactivexa.ocx", "c"}}));
    std::string lower = mixed;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char of a non-ASCII path can have.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(tvfw::PackageSelectable(lower));
    // Cutting at the last slash drops "/case" and leaves the lower-cased Mixed folder, so this
    // path must lead to Mixed/Pkg.ZIP although no part of it has the right capitals.
    EXPECT_TRUE(tvfw::PackageSelectable(lower.substr(0, lower.rfind('/')) + "/pkg.zip"));
}

// The rows rely on the default timings, three rounds of 5000 ms, and only the sleep is replaced.
// Finding more units than before also counts as success, as with 3 found for 1. With no units to
// wait for, it succeeds at once without a search or a sleep.
TEST(FirmwareReconnectTest, Rounds) {
    CNETLibrary link{TarvelKValues()};
    struct Case {
        int32_t units;
        std::vector<int32_t> finds;  // what each search returns
        bool ok;
        size_t searches;
    } cases[] = {
        {0, {}, true, 0}, {2, {2}, true, 1}, {2, {0, 1, 2}, true, 3}, {2, {1, 1, 1, 2}, false, 3}, {1, {0, 3}, true, 2},
    };
    for (const Case& c : cases) {
        std::vector<int> sleeps;
        tvfw::UpdateTimings t;
        t.sleep = [&](int ms) { sleeps.push_back(ms); };
        size_t searches = 0;
        // Cleared for each row, so that the mode checked below was set by this call and not by the
        // row before.
        link.ReconnectMode = 0;
        // The row {1, 1, 1, 2} holds a fourth result that would succeed; three searches and a
        // failure show that the rounds stop before it.
        const bool ok = tvfw::Reconnect(link, c.units, t, [&] { return c.finds[searches++]; });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(searches, c.searches);
        // There is one sleep for each search, even when the first search already finds all units.
        EXPECT_EQ(sleeps, std::vector<int>(c.searches, 5000));
        if (c.searches) {
            EXPECT_EQ(link.ReconnectMode, CNETLibrary::kReconnectFirmwareUpdate);
        }
    }
}

// Updates sent to simulated units on 127.0.0.1 and 127.0.0.2.
class FirmwareSimTest : public tvtest::IsolatedTest {
protected:
    // Bounds how long a test can hang on a silent unit. Tests that wait for a time-out on purpose
    // shorten the values further on the connected socket.
    static LinkTimings Fast() {
        LinkTimings t;
        t.sendTimeoutMs = 3000;
        t.receiveTimeoutMs = 3000;
        t.connectTimeoutMs = 1000;
        t.pingTimeoutMs = 50;
        t.closeWaitMs = 1;
        return t;
    }

    void SetUp() override {
        // The search pings through this hook, so the result does not depend on whether the system
        // lets the test send real pings.
        link.SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
        timings.rounds = 40;
        timings.roundWaitMs = 25;
        // This sleep is real, because the simulator needs actual time to restart. The 40 rounds of
        // 25 ms give it about one second, plus the time of the searches.
        timings.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    }

    void Connect(tvtest::SimUnit& u1, tvtest::SimUnit* u2) { tvtest::FindSimUnits(link, options, u1, u2); }

    // Runs a whole update as a caller would: send the files and RESTART, then search until the
    // units are back. False can come from either half, so tests look at the frames or log lines to
    // tell which.
    bool Update(const Package& p) {
        // Counted before sending, because the restart drops the connections and this is the number
        // Reconnect waits for.
        const int32_t units = link.UnitCount();
        const std::string_view token = link.Net().protocolToken;
        if (!tvfw::SendPackage(link, token, p, p.RestartKeys(), timings)) return false;
        return tvfw::Reconnect(link, units, timings, [this] { return link.Find(options); });
    }

    // An existing folder is accepted, so a loop may ask for the same name again.
    std::string Dir(const std::string& name) {
        const std::string d = env.Path(name);
        std::filesystem::create_directories(d);
        return d;
    }

    CNETLibrary link{TarvelKValues(), Fast()};
    ConfigOptions options;
    tvfw::UpdateTimings timings;
};

TEST_F(FirmwareSimTest, FolderAndZipToTwoUnits) {
    const std::string dir1 = Dir("u1"), dir2 = Dir("u2");
    tvtest::SimUnit u1(kSim, {"--update-dir", dir1});
    tvtest::SimUnit u2(kSim, {"--update-dir", dir2, "--address", "127.0.0.2"});
    Connect(u1, &u2);

    const std::map<std::string, std::string> files = {{"tvka.dat", Bytes(200000, 1)},
                                                      {"tvn.exe", Bytes(70000, 2)},
                                                      {"tvkactivexa.ocx", Bytes(65536, 3)},
                                                      {"update.exe", Bytes(10, 4)}};
    const std::string folder = Dir("pkg");
    for (const auto& [n, d] : files) tvtest::WriteFile(folder + "/" + n, d);
    Package p;
    ASSERT_EQ(tvfw::ReadFolderPackage(folder, Version{}, true, p), PackageStatus::Ok);
    ASSERT_TRUE(Update(p));
    ASSERT_EQ(link.UnitCount(), 2);
    for (const std::string& d : {dir1, dir2})
        for (const auto& [n, data] : files) EXPECT_EQ(tvtest::ReadFile(d + "/" + n), data) << d << " " << n;
    // Each unit takes the four files in their order.
    const char* const order[] = {"#update tvka.dat size=200000 received=200000 ", "#update tvn.exe size=70000 ",
                                 "#update tvkactivexa.ocx size=65536 ", "#update update.exe size=10 "};
    for (tvtest::SimUnit* u : {&u1, &u2}) {
        const auto records = u->WaitForRecords("#update", 4);
        ASSERT_EQ(records.size(), 4u);
        // rfind with position 0 tests for a prefix, so a record may carry more fields after the
        // part given here.
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(records[i].rfind(order[i], 0), 0u) << records[i];
    }

    // The zip package carries only the data file, in capitals and under a path.
    const std::string data = Bytes(1234, 9);
    tvtest::WriteFile(env.Path("p.zip"), Zip({{"Pkg\\TVKA.DAT", data}}));
    // The Package still holds the four files of the first update. Reading must empty the other
    // slots, or the program would be sent again and the key below would be TVKEXE:YES.
    ASSERT_EQ(tvfw::ReadZipPackage(env.Path("p.zip"), Version{}, p), PackageStatus::Ok);
    ASSERT_TRUE(Update(p));
    EXPECT_EQ(tvtest::ReadFile(dir2 + "/tvka.dat"), data);
    EXPECT_EQ(tvtest::ReadFile(dir1 + "/tvka.dat"), data);
    bool restartSeen = false;
    // The first update sent its RESTART with YES for both keys, so a frame with TVKEXE:NO can only
    // belong to the zip update.
    for (const std::string& f : u2.ReceivedFrames())
        if (f.find("RESTART") != std::string::npos && f.find("TVKDAT:YES") != std::string::npos &&
            f.find("TVKEXE:NO") != std::string::npos)
            restartSeen = true;
    EXPECT_TRUE(restartSeen);
}

// The data file is accepted and the program refused. Both leave a record, but no RESTART may
// follow, since the unit would otherwise restart with half an update.
TEST_F(FirmwareSimTest, RefusedFileFailsTheUpdate) {
    tvtest::SimUnit u1(kSim, {"--update-dir", Dir("u1"), "--refuse-file", "tvn.exe"});
    Connect(u1, nullptr);
    Package p;
    p.files[0] = Bytes(100, 1);
    p.files[1] = Bytes(100, 2);
    EXPECT_FALSE(Update(p));
    const auto records = u1.WaitForRecords("#update", 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[1].find("#update tvn.exe"), std::string::npos);
    for (const std::string& f : u1.ReceivedFrames()) EXPECT_EQ(f.find("RESTART"), std::string::npos);
}

TEST_F(FirmwareSimTest, UnitThatDoesNotComeBackFailsAfterTheRounds) {
    tvtest::SimUnit u1(kSim, {"--restart-delay-ms", "-1"});
    Connect(u1, nullptr);
    // Two short rounds are enough here, as no amount of waiting brings this unit back.
    timings.rounds = 2;
    timings.roundWaitMs = 1;
    Package p;
    p.files[3] = Bytes(10, 1);  // update program only: RESTART still goes out
    EXPECT_FALSE(Update(p));
    bool restartSeen = false;
    for (const std::string& f : u1.ReceivedFrames())
        if (f.find("RESTART") != std::string::npos && f.find("TVKDAT:NO") != std::string::npos &&
            f.find("TVKEXE:NO") != std::string::npos)
            restartSeen = true;
    // Having seen RESTART, the test knows that the file was accepted and that sending got past it.
    EXPECT_TRUE(restartSeen);
}

// The FILE_SAVE reply may come after two receive time-outs; after three the
// file fails.
TEST_F(FirmwareSimTest, FileSaveReplyIsAwaitedForThreeTimeOuts) {
    constexpr int kWaitMs = 400;  // the socket's receive time-out
    const struct {
        int delayMs;
        bool sent;
    } cases[] = {{kWaitMs * 5 / 2, true}, {kWaitMs * 7 / 2, false}};
    // Three time-outs of 400 ms end at 1200 ms. The replies come at 1000 and 1400 ms, so each is
    // 200 ms away from the limit, which leaves room for a slow machine.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delayMs);
        tvtest::SimUnit u1(kSim, {"--update-dir", Dir("u1"), "--file-save-delay-ms", std::to_string(c.delayMs)});
        Connect(u1, nullptr);
        // Set after connecting, so that the short time-out applies to the FILE_SAVE wait and not
        // to the log-in.
        link.Units.front()->Socket.SetTimeouts(2000, kWaitMs);
        EXPECT_EQ(tvfw::SendFirmwareData(*link.Units.front(), link.Net().protocolToken, "tvka.dat",
                                         Bytes(1000, 1), timings),
                  c.sent);
        // The link outlives the simulator of this round. Dropping the unit now makes Units.front()
        // the new one in the next round.
        link.DisconnectAll();
    }
}

// A package file larger than SIZE can announce (above 0x7FFFFFFF bytes) is
// refused before anything is read or sent: in a folder (a sparse file here)
// and in a zip file (an entry whose directory gives that size).
TEST_F(FirmwareFilesTest, FilesAboveTheLargestSizeAreRefused) {
    const std::string folder = Folder("big", {{"tvka.dat", "D"}, {"tvkactivexa.ocx", "C"}});
    tvtest::WriteFile(folder + "/tvn.exe", "");
    // Extends the empty file to one byte more than 0x7FFFFFFF without writing data, so the test
    // needs hardly any disk space.
    ASSERT_EQ(truncate((folder + "/tvn.exe").c_str(), 0x80000000), 0);
    Package p;
    EXPECT_EQ(tvfw::ReadFolderPackage(folder, Version{}, false, p), PackageStatus::TooLarge);

    // A stored entry of 0x80000000 bytes whose data the file does not hold.
    std::string zip = Zip({{"tvn.exe", "tiny"}});
    // Writes the value with its lowest byte first, as zip headers store numbers: 0x80000000
    // becomes 00 00 00 80.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(v >> (8 * i));
    };
    const size_t central = zip.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    // The fixed offset 22 below is right only if the first local header starts at byte 0.
    ASSERT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
    put32(22, 0x80000000);           // local header: uncompressed size
    put32(central + 24, 0x80000000);  // central directory: uncompressed size
    tvtest::WriteFile(env.Path("big.zip"), zip);
    // No limit is passed, so the refusal has to come from the default one.
    EXPECT_EQ(tvfw::ReadZipPackage(env.Path("big.zip"), Version{}, p), PackageStatus::TooLarge);
    EXPECT_TRUE(p.Empty());
}

TEST_F(FirmwareSimTest, MissingFileSaveReplyFailsAfterItsTimeOuts) {
    tvtest::SimUnit u1(kSim, {"--data-save", "silent"});
    Connect(u1, nullptr);
    // With 100 ms for each wait, the three time-outs end after about 0.3 seconds.
    link.Units.front()->Socket.SetTimeouts(2000, 100);
    Package p;
    p.files[0] = Bytes(1000, 1);
    int before = 0;
    EXPECT_FALSE(tvfw::SendFirmwareData(*link.Units.front(), link.Net().protocolToken, "tvka.dat", *p.files[0],
                                        timings));
    for (const std::string& f : u1.ReceivedFrames()) before += f.find("RESTART") != std::string::npos;
    EXPECT_EQ(before, 0);
    // The record shows that the file did reach the unit, and that only the answer was missing.
    EXPECT_EQ(u1.WaitForRecords("#update", 1).size(), 1u);
}

// Every way a unit can fail an update leaves a log line that names it (or,
// for the units that do not come back, counts them).
TEST_F(FirmwareSimTest, EachFailureIsLoggedNamingTheUnit) {
    // The first two rows fail while the file is being sent, the third only in the reconnection
    // rounds, which is why its line gives a count and no address.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string line;  // the last log line
    } cases[] = {
        {"file refused", {"--refuse-file", "tvka.dat"},
         "UM_MESSAGE_REQUEST 4 Tarvel-K (127.0.0.1) did not save the firmware file tvka.dat (FILE_SAVE FAIL)."},
        {"no FILE_SAVE", {"--data-save", "silent"},
         "UM_MESSAGE_REQUEST 4 Tarvel-K (127.0.0.1) did not confirm the firmware file tvka.dat (no FILE_SAVE "
         "answer)."},
        {"not back", {"--restart-delay-ms", "-1"},
         "UM_MESSAGE_REQUEST 4 0 of 1 Tarvel-K units came back after the update."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::RecordingHost host;
        link.NotifyWindow = host.hwnd();
        tvtest::SimUnit u1(kSim, c.args);
        Connect(u1, nullptr);
        // The row without an answer waits for three of these 200 ms time-outs.
        link.Units.front()->Socket.SetTimeouts(2000, 200);
        timings.rounds = 2;
        timings.roundWaitMs = 1;
        Package p;
        p.files[0] = Bytes(200000, 1);
        EXPECT_FALSE(Update(p));
        std::vector<std::string> logged;
        for (const auto& m : host.messages()) {
            const std::string line = tvtest::RecordingHost::Format(m);
            // The window also receives other messages of the link; only those with this prefix are
            // log lines of the kind checked here.
            if (line.rfind("UM_MESSAGE_REQUEST 4 ", 0) == 0) logged.push_back(line);
        }
        ASSERT_FALSE(logged.empty());
        // Only the last line is compared, as connecting or sending may log others before it.
        EXPECT_EQ(logged.back(), c.line);
        link.DisconnectAll();
        // The recording host ends with this round while the link lives on, so the link must not
        // keep its window.
        link.NotifyWindow = nullptr;
    }
}

// A unit that goes away in the middle of a file is named with the bytes it took.
TEST_F(FirmwareSimTest, UnitDyingMidFileIsNamed) {
    // Plays a unit by script: it answers four frames in a fixed order, three for the log-in during
    // Find and one for UPDATE. It then reads 1000 bytes of the file and returns. A failed read or
    // write ends it early.
    linktest::LoopbackServer server([&](int fd) {
        const char* replies[] = {"TV-KAPA&RES:OK&COM:AUTH_REQUEST",
                                 "TV-KAPA&RES:OK&COM:VERSION_REQUEST&VERSION:TVK-1007-22A",
                                 "TV-KAPA&RES:OK&COM:PROTOCOL_REQUEST&PROTOCOL:PVer-1.1",
                                 "TV-KAPA&RES:OK&COM:UPDATE"};
        std::string text;
        for (const char* reply : replies)
            if (!linktest::ReadFrame(fd, text) || !linktest::WriteAll(fd, linktest::Framed(reply))) return;
        linktest::ReadExact(fd, text, 1000);  // then the unit is gone
    });
    tvtest::RecordingHost host;
    link.NotifyWindow = host.hwnd();
    options.Unit1 = {"127.0.0.1", server.port(), config_defaults::kPassword};
    options.UnitSelection = 1;
    ASSERT_EQ(link.Find(options), 1);
    link.Units.front()->Socket.SetTimeouts(2000, 2000);
    // The file has 8 MiB, so nearly all of it is still unread when the unit goes. The link is
    // passed as the last argument here because the test expects a log line.
    EXPECT_FALSE(tvfw::SendFirmwareData(*link.Units.front(), link.Net().protocolToken, "tvka.dat",
                                        Bytes(8 << 20, 1), timings, &link));
    std::vector<std::string> logged;
    for (const auto& m : host.messages()) {
        const std::string line = tvtest::RecordingHost::Format(m);
        if (line.rfind("UM_MESSAGE_REQUEST 4 ", 0) == 0) logged.push_back(line);
    }
    ASSERT_EQ(logged.size(), 1u);
    // Timing decides which line appears: the loss is noticed either while bytes are still being
    // sent or while waiting for FILE_SAVE. The first form is compared only up to "after", because
    // the byte count that follows varies.
    const bool stopped =
        logged[0].rfind("UM_MESSAGE_REQUEST 4 Tarvel-K (127.0.0.1) stopped taking the firmware file tvka.dat after ", 0) == 0;
    const bool closed = logged[0] == "UM_MESSAGE_REQUEST 4 Tarvel-K (127.0.0.1) closed the connection before confirming "
                                     "the firmware file tvka.dat (no FILE_SAVE answer).";
    EXPECT_TRUE(stopped || closed) << logged[0];
    link.DisconnectAll();
    link.NotifyWindow = nullptr;
}

}  // namespace
