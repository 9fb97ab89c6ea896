// The Tarvel-P firmware set and library packages from folders and zip files
// to two simulated Tarvel-P units, through the shared firmware and package
// commands on the Tarvel-P row: the boot sequence of each mode, the package
// step before it, and the checks made before anything is sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/tarvel_p/tarvel_p_values.h"
#include "control/usb/usb_firmware_commands.h"
#include "control/usb/usb_packages.h"
#include "tests/net/package_files.h"
#include "tests/support/scripted_chooser.h"
#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;  // name, bytes

constexpr uint32_t kBoot = 0x7001, kDebugBoot = 0xAA55AA55, kLoad = 0x6001, kRun = 0x31000000,
                   kRunDebug = 0x30000000, kPackage = 0xA001;

// Bytes of a file that tell it from the others, not a multiple of a block.
std::string Content(const std::string& name) {
    std::string s;
    while (s.size() < 40000) s += name + ":";
    return s;
}

// A package record: the magic, its length, three unused words, the payload.
std::string Record(size_t payload, char tag) {
    std::string r("LiBpAcK\0", 8);
    linktest::Put32(r, static_cast<uint32_t>(24 + payload));
    linktest::Put32(r, 1);
    linktest::Put32(r, 2);
    linktest::Put32(r, 3);
    return r + std::string(payload, tag);
}

const std::string kTvpDat = Record(100, 'd') + Record(50, 'e');
const std::string kLpfA = Record(70, 'a');
const std::string kLpfB = Record(90, 'b');

bool IsFirmwareCode(uint32_t code) {
    return code == kBoot || code == kDebugBoot || code == kLoad || code == kRun || code == kRunDebug;
}

// A step as a unit should have taken it: a frame, a firmware load, or a
// package (0xA001) with its bytes.
struct Step {
    uint32_t code;
    uint32_t parameter;
    std::string data;
};

class TvpFirmwareTest : public LinkTest {
protected:
    TvpFirmwareTest() {
        MakeLink(TarvelPValues());
        for (int i = 0; i < 2; ++i) {
            usbsim::UnitConfig c;
            c.model = usbsim::Model::P;
            units.push_back(AddUnit(c));
        }
    }

    std::string Folder(const std::string& name, const Files& files) {
        const std::string folder = env.Path(name);
        std::filesystem::create_directories(folder);
        for (const auto& [file, bytes] : files) tvtest::WriteFile(folder + "/" + file, bytes);
        return folder;
    }
    std::string ZipFile(const std::string& name, const Files& entries) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, linktest::Zip(entries));
        return path;
    }
    static Files FirmwareSet() { return {{"tvpst.bin", Content("tvpst.bin")}, {"tvp.bin", Content("tvp.bin")}}; }

    tvusb::PackageSenders Senders() { return tvusb::DefaultPackageSenders(*link, &run); }

    // What a unit took: firmware frames and loads, and the packages.
    static std::vector<Step> Taken(const usbsim::Unit& unit) {
        std::vector<Step> steps;
        const auto packages = unit.TablesAndPackages();
        size_t nextPackage = 0;
        const auto firmware = usbsim::FirmwareSteps(unit);
        size_t nextFirmware = 0;
        for (const auto& f : unit.Frames()) {
            if (f.code == kPackage && nextPackage < packages.size()) {
                const auto& p = packages[nextPackage++];
                steps.push_back({p.code, p.parameter, std::string(p.bytes.begin(), p.bytes.end())});
            } else if (IsFirmwareCode(f.code) && nextFirmware < firmware.size()) {
                const auto& s = firmware[nextFirmware++];
                steps.push_back({s.code, s.parameter, std::string(s.data.begin(), s.data.end())});
            }
        }
        return steps;
    }
    // Every unit took exactly these steps, in this order; a package or load
    // holds the file's bytes (the rest of its last block is fill).
    void ExpectSteps(const std::vector<Step>& expected) {
        for (size_t u = 0; u < units.size(); ++u) {
            SCOPED_TRACE("unit " + std::to_string(u));
            const std::vector<Step> got = Taken(*units[u]);
            ASSERT_EQ(got.size(), expected.size());
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE("step " + std::to_string(i));
                EXPECT_EQ(got[i].code, expected[i].code);
                EXPECT_EQ(got[i].parameter, expected[i].parameter);
                ASSERT_GE(got[i].data.size(), expected[i].data.size());
                EXPECT_EQ(got[i].data.substr(0, expected[i].data.size()), expected[i].data);
            }
        }
    }
    void ExpectNothingSent() {
        for (const auto& unit : units) EXPECT_TRUE(unit->Frames().empty());
    }

    std::vector<std::shared_ptr<usbsim::Unit>> units;
};

std::vector<Step> Boot(bool startBoot, bool debugBoot) {
    std::vector<Step> s{{debugBoot ? kDebugBoot : kBoot, 0, {}}};
    if (startBoot) s.push_back({kLoad, 0x34000000, Content("tvpst.bin")});
    s.push_back({kLoad, debugBoot ? 0x30000000u : 0x34040000u, Content("tvp.bin")});
    s.push_back({debugBoot ? kRunDebug : kRun, 0, {}});
    return s;
}

// Each mode from a folder and from a zip file: the boot-loader frame, the
// 1000 ms wait, the files at their addresses, the run frame.
TEST_F(TvpFirmwareTest, EachModeLoadsTheSetAtItsAddresses) {
    struct Case {
        const char* name;
        bool startBoot;
        bool debugBoot;
        bool zip;
    };
    const Case cases[] = {
        {"normal", false, false, false},     {"start boot", true, false, false},
        {"debug boot", false, true, false},  {"zip normal", false, false, true},
        {"zip start boot", true, false, true}, {"zip debug boot", false, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& unit : units) unit->ResetRecords();
        waits.clear();
        host.clear();
        const std::string where = "set" + std::to_string(n++);
        BOOL result = FALSE;
        if (c.zip) {
            // Entries are matched by their last name component in lower case.
            std::string zip = ZipFile(where + ".zip", {{"fw/TVP.BIN", Content("tvp.bin")},
                                                       {"Boot\\TvpSt.bin", Content("tvpst.bin")}});
            result = tvusb::DownloadFWZipFile(*link, Senders(), &zip, false, c.startBoot, c.debugBoot);
        } else {
            result = tvusb::DownloadFWSilentMode(*link, Senders(), Folder(where, FirmwareSet()), false, c.startBoot,
                                                 c.debugBoot);
        }
        EXPECT_TRUE(result);
        ExpectSteps(Boot(c.startBoot, c.debugBoot));
        EXPECT_EQ(waits, std::vector<uint32_t>{1000});
        EXPECT_EQ(Lines().front(), "UM_OPERATION_STATE 0 0");
        // Boot replies carry no firmware identifier to report.
        EXPECT_FALSE(Saw("UM_FIRMWARE_VERSION TVP-1110-18A"));
    }
}

// Every file of the set is checked before anything goes out: a missing
// "tvp.bin" (or "tvpst.bin" in a start boot) sends no package and no frame.
TEST_F(TvpFirmwareTest, MissingFileRefusesBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        Files files;
        bool startBoot;
    };
    const Case cases[] = {
        {"no tvp.bin", {{"tvpst.bin", "s"}, {"tvp.dat", kTvpDat}}, false},
        {"no tvp.bin, start boot", {{"tvpst.bin", "s"}, {"tvp.dat", kTvpDat}}, true},
        {"no tvpst.bin, start boot", {{"tvp.bin", "f"}, {"tvp.dat", kTvpDat}}, true},
        {"tvp.bin is a folder", {{"tvp.dat", kTvpDat}}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = Folder("missing" + std::to_string(n), c.files);
        std::string zip = ZipFile("missing" + std::to_string(n++) + ".zip", c.files);
        if (c.files.size() == 1) std::filesystem::create_directories(folder + "/tvp.bin");
        EXPECT_FALSE(tvusb::DownloadFWSilentMode(*link, Senders(), folder, true, c.startBoot, false));
        EXPECT_FALSE(tvusb::DownloadFWZipFile(*link, Senders(), &zip, true, c.startBoot, false));
        ExpectNothingSent();
        EXPECT_FALSE(Saw("UM_MESSAGE_REQUEST 4 tvp.dat Downloading ..."));
    }
}

// The package step goes first: "tvp.dat" at 0x34000000, else every "*.lpf"
// file with the package magic at 0x30500000 (the others skipped), else no
// package at all; each file sent is logged first.
TEST_F(TvpFirmwareTest, PackageStepSendsTheFoldersPackageBeforeTheFirmware) {
    struct Case {
        const char* name;
        Files extra;
        std::vector<Step> packages;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"tvp.dat", {{"TVP.DAT", kTvpDat}, {"a.lpf", kLpfA}}, {{kPackage, 0x34000000, kTvpDat}}, {"TVP.DAT"}},
        {"lpf files",
         {{"b.lpf", kLpfB}, {"a.LPF", kLpfA}, {"c.lpf", "not a package"}, {"d.txt", kLpfA}},
         {{kPackage, 0x30500000, kLpfA}, {kPackage, 0x30500000, kLpfB}},
         {"a.LPF", "b.lpf", "c.lpf"}},
        {"no package", {}, {}, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& unit : units) unit->ResetRecords();
        host.clear();
        Files files = FirmwareSet();
        files.insert(files.end(), c.extra.begin(), c.extra.end());
        EXPECT_TRUE(tvusb::DownloadFWSilentMode(*link, Senders(), Folder("pkg" + std::to_string(n++), files), true,
                                                false, false));
        std::vector<Step> expected = c.packages;
        const std::vector<Step> boot = Boot(false, false);
        expected.insert(expected.end(), boot.begin(), boot.end());
        ExpectSteps(expected);
        for (const std::string& name : c.logged) EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 " + name + " Downloading ..."));
        EXPECT_FALSE(Saw("UM_MESSAGE_REQUEST 4 d.txt Downloading ..."));
    }
}

// A package that fails ends the download before any boot frame, also when
// the units run another model's firmware: no firmware tag is tested.
TEST_F(TvpFirmwareTest, FailedPackageEndsTheDownloadBeforeAnyBootFrame) {
    for (const auto& unit : units) unit->SetFirmwareId("TVW-1110-18A");
    // Tell the units a firmware identifier, as a finished command would.
    for (const auto& unit : link->units) ASSERT_TRUE(link->SendCommandFrame(*unit, 0x10010, 0, 1));
    struct Case {
        const char* name;
        Files extra;
    };
    const Case cases[] = {
        {"broken chain", {{"tvp.dat", Record(10, 'x') + "LiBp"}}},
        {"lpf refused by a unit", {{"a.lpf", kLpfA}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& unit : units) {
            unit->ResetRecords();
            usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::P, kPackage);
            s.finalState = usbsim::kStateFailed;
            unit->SetScript(kPackage, s);
        }
        Files files = FirmwareSet();
        files.insert(files.end(), c.extra.begin(), c.extra.end());
        EXPECT_FALSE(tvusb::DownloadFWSilentMode(*link, Senders(), Folder("bad" + std::to_string(n++), files), true,
                                                 false, false));
        for (const auto& unit : units)
            for (const auto& f : unit->Frames()) EXPECT_NE(f.code, kBoot);
        EXPECT_FALSE(LoggedStartingWith("A unit runs no"));
    }
}

// The package alone, from a folder or the "tvp.dat" entry of a zip file.
TEST_F(TvpFirmwareTest, PackageCommandsSendTheFolderOrZipPackage) {
    const std::string folder = Folder("lpf", {{"a.lpf", kLpfA}});
    EXPECT_TRUE(tvusb::DownloadPackageSilentMode(*link, Senders(), folder));
    ExpectSteps({{kPackage, 0x30500000, kLpfA}});
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 a.lpf Downloading ..."));

    for (const auto& unit : units) unit->ResetRecords();
    const std::string zip = ZipFile("pkg.zip", {{"x/TVP.dat", kTvpDat}, {"tvp.bin", "f"}});
    EXPECT_TRUE(tvusb::DownloadPackageSilentMode(*link, Senders(), zip));
    ExpectSteps({{kPackage, 0x34000000, kTvpDat}});

    for (const auto& unit : units) unit->ResetRecords();
    EXPECT_FALSE(tvusb::DownloadPackageSilentMode(*link, Senders(), ZipFile("none.zip", {{"tvw_1.dat", kTvpDat}})));
    ExpectNothingSent();
}

// The choosers: their titles, what they let the operator choose, and the
// folder handed back.
TEST_F(TvpFirmwareTest, ChoosersAcceptOnlySourcesOfTheTarvelPSet) {
    tvtest::ScriptedChooser chooser;
    const std::string withSet = Folder("with", FirmwareSet());
    const std::string withoutBin = Folder("without", {{"tvpst.bin", "s"}, {"tvp.dat", kTvpDat}});
    const std::string lpfOnly = Folder("lpfonly", {{"a.lpf", kLpfA}});
    const std::string zipSet = ZipFile("set.zip", {{"d/tvp.bin", Content("tvp.bin")}});
    const std::string zipData = ZipFile("data.zip", {{"tvp.dat", kTvpDat}});
    chooser.probe = {withSet, withoutBin, lpfOnly, zipSet, zipData};

    chooser.answer = zipSet;
    std::string folder = "start";
    EXPECT_TRUE(tvusb::DownloadFW(*link, Senders(), &folder, true, false, false) == FALSE);
    EXPECT_EQ(chooser.asked.back(), "Package && Firmware Download.|start|files");
    EXPECT_EQ(chooser.verdicts, (std::vector<bool>{true, false, false, true, false}));
    // The zip holds no package: the package step fails, nothing is sent.
    ExpectNothingSent();
    EXPECT_EQ(folder, "start");

    EXPECT_TRUE(tvusb::DownloadFW(*link, Senders(), &folder, false, false, false));
    EXPECT_EQ(folder, std::filesystem::path(zipSet).parent_path().string());
    EXPECT_EQ(chooser.asked.back(), "Firmware Download.|start|files");
    ExpectSteps(Boot(false, false));

    chooser.answer = std::nullopt;
    EXPECT_FALSE(tvusb::DownloadFW(*link, Senders(), &folder, false, true, false));
    EXPECT_EQ(chooser.asked.back().substr(0, 33), "Start Boot && Firmware Download.|");
    EXPECT_FALSE(tvusb::DownloadPackage(*link, Senders(), &folder));
    EXPECT_EQ(chooser.asked.back().substr(0, 18), "Download Package.|");
    EXPECT_EQ(chooser.verdicts, (std::vector<bool>{false, true, true, false, true}));
}

// Without a unit every command warns "Not find Tarvel-P." and sends nothing.
TEST_F(TvpFirmwareTest, WithoutAUnitEveryCommandWarns) {
    link->RemoveAllUnits();
    link->found = false;
    const std::string folder = Folder("set", FirmwareSet());
    std::string zip = ZipFile("set.zip", FirmwareSet());
    std::string chosen = folder;
    const std::function<BOOL()> commands[] = {
        [&] { return tvusb::DownloadFW(*link, Senders(), &chosen, false, false, false); },
        [&] { return tvusb::DownloadFWSilentMode(*link, Senders(), folder, true, false, false); },
        [&] { return tvusb::DownloadFWZipFile(*link, Senders(), &zip, false, false, false); },
        [&] { return tvusb::DownloadPackage(*link, Senders(), &chosen); },
        [&] { return tvusb::DownloadPackageSilentMode(*link, Senders(), folder); },
    };
    for (const auto& command : commands) {
        host.clear();
        EXPECT_FALSE(command());
        EXPECT_EQ(Boxes(), std::vector<std::string>{"UM_MESSAGE_REQUEST 1 Not find Tarvel-P."});
    }
    ExpectNothingSent();
}

}  // namespace
}  // namespace tvusbtest
