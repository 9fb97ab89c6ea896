// Firmware and package downloads of the Tarvel-W control to two simulated
// units, the device list export and the buffer file release.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/base/messages.h"
#include "control/usb/usb_firmware.h"
#include "tests/net/package_files.h"
#include "tests/support/scripted_chooser.h"
#include "tests/tvw_control/tvw_fixture.h"

namespace {

namespace fs = std::filesystem;
using linktest::Zip;
using tvtest::ScriptedChooser;

// Sequence pairs kDebugBoot with kRunDebug for a debug boot and kBoot with kRun otherwise; kLoad
// is the code of both load steps, which are told apart by their parameter.
constexpr uint32_t kBoot = 0x7001, kDebugBoot = 0xAA55AA55, kLoad = 0x6001, kRun = 0x31000000,
                   kRunDebug = 0x30000000;

// Distinct file contents, not a multiple of a block long.
std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // 31 * 256 is 0 modulo 256, so without the i >> 8 term the pattern would repeat every 256
    // bytes and a misplaced block could go unseen. With it, seed 1 gives 7 at index 0 and 8 at
    // index 256, and the pattern repeats only after 65536 bytes.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

const std::string kStartBoot = Bytes(40000, 1);
const std::string kFirmware = Bytes(70000, 2);

// A step as a unit should have taken it: a frame, or a load of `data`.
struct Step {
    uint32_t code;
    uint32_t parameter;
    // Null marks a plain frame, whose bytes ExpectSteps does not compare. The pointer is not
    // owned: it must name a string that outlives the step, as the two namespace constants do.
    const std::string* data = nullptr;
};

// Builds the expected order: boot frame, optional start loader, firmware image, run frame. The two
// flags are independent: Sequence(true, true) gives kDebugBoot, a load at 0x34000000, a load at
// 0x30000000 and kRunDebug, while Sequence(false, false) has only three steps.
std::vector<Step> Sequence(bool startBoot, bool debugBoot) {
    std::vector<Step> s{{debugBoot ? kDebugBoot : kBoot, 0}};
    if (startBoot) s.push_back({kLoad, 0x34000000, &kStartBoot});
    // Only the debug flag moves the image; the start loader keeps its address in both modes.
    s.push_back({kLoad, debugBoot ? 0x30000000u : 0x34040000u, &kFirmware});
    s.push_back({debugBoot ? kRunDebug : kRun, 0});
    return s;
}

// The size check must be fatal, because the loop indexes both vectors by the wanted size. It ends
// only this helper, so a caller's loop still goes on to the next unit or case.
void ExpectSteps(const usbsim::Unit& unit, const std::vector<Step>& want) {
    const std::vector<usbsim::FirmwareStep> got = usbsim::FirmwareSteps(unit);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].code, want[i].code);
        EXPECT_EQ(got[i].parameter, want[i].parameter);
        if (!want[i].data) continue;
        // The file, then zeros to the end of its last block.
        const std::string& d = *want[i].data;
        // Rounds up to whole blocks: a file of two blocks and one byte counts as three, while an
        // exact multiple gets no extra block and so no padding.
        const size_t blocks = (d.size() + usbsim::kBlockBytes - 1) / usbsim::kBlockBytes;
        std::string padded = d + std::string(blocks * usbsim::kBlockBytes - d.size(), '\0');
        // Compared as a bool, so that a mismatch reports a plain false instead of printing two
        // strings of tens of thousands of bytes.
        EXPECT_TRUE(std::string(got[i].data.begin(), got[i].data.end()) == padded);
    }
}

class TvwFirmwareTest : public tvwtest::TvwControlTest {
protected:
    void SetUp() override {
        TvwControlTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before units are searched for.
        if (HasFatalFailure()) return;
        // One unit per digit, opened in digit order: units[0] has digit 0 and units[1] has digit
        // 1. Tests rely on this when they pick the unit that fails.
        units = FindUnits("01");
        ASSERT_EQ(units.size(), 2u);
        // Drops what the search itself left in the records, so that a test sees only its own
        // traffic.
        Forget();
    }

    // Starts a new round of checks by emptying the units' records and the host's log. It does not
    // touch `waits`, nor the control's RunFlag; a test that depends on those sets them itself.
    void Forget() {
        for (const auto& u : units) u->ResetRecords();
        host.clear();
    }

    // A folder under the test root (its path keeps upper-case letters) with
    // the given files.
    std::string Folder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string dir = env.Path(name);
        // Makes missing parents too, so nested names work, and accepts a folder that already
        // exists, so a test can add files to one in several calls.
        fs::create_directories(dir);
        for (const auto& [file, data] : files) tvtest::WriteFile(dir + "/" + file, data);
        return dir;
    }
    // The entries stay a list of pairs because their order matters: one case has two entries with
    // the same file name and expects the later one to be used.
    std::string ZipFile(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, Zip(entries));
        return path;
    }

    // Looks at frames recorded since the last Forget, so it says something about a call only if
    // Forget ran before it.
    bool NothingSent() const {
        for (const auto& u : units)
            if (!u->Frames().empty()) return false;
        return true;
    }

    // For the methods that take the path by reference: the control can write a new path into the
    // caller's string, which must therefore outlive the call. The flags go in the order package,
    // start boot, debug boot.
    std::vector<Variant> Args(std::string* path, bool package, bool startBoot, bool debugBoot) {
        return {Variant::BstrRef(path), Variant::Bool(package), Variant::Bool(startBoot), Variant::Bool(debugBoot)};
    }
    // The same flags in the same order, but with the path by value, so the caller's string cannot
    // change.
    std::vector<Variant> SilentArgs(const std::string& path, bool package, bool startBoot, bool debugBoot) {
        return {Variant::Bstr(path), Variant::Bool(package), Variant::Bool(startBoot), Variant::Bool(debugBoot)};
    }

    std::vector<std::shared_ptr<usbsim::Unit>> units;
    ScriptedChooser chooser;
};

// Folder cases go through the silent method and zip cases through the zip method, and both are
// held to the same Sequence. The mixed upper and lower case and the sub-folders show that an image
// is found by its bare file name, whatever its case.
TEST_F(TvwFirmwareTest, FirmwareSetsReachBothUnitsInOrder) {
    struct Case {
        const char* name;
        bool zip;
        std::vector<std::pair<std::string, std::string>> files;
        bool startBoot, debugBoot;
    };
    const Case cases[] = {
        {"folder, firmware only", false, {{"tvw_1.bin", kFirmware}, {"tvw_1.dat", "unused"}}, false, false},
        {"folder, upper-case names, start boot", false, {{"TVWST_1.BIN", kStartBoot}, {"TVW_1.BIN", kFirmware}},
         true, false},
        {"folder, debug boot", false, {{"tvw_1.bin", kFirmware}}, false, true},
        {"folder, start and debug boot", false, {{"Tvwst_1.bin", kStartBoot}, {"tvw_1.bin", kFirmware}}, true, true},
        {"zip, sub-folders with /", true, {{"FW/Boot/TVWST_1.BIN", kStartBoot}, {"FW/TVW_1.BIN", kFirmware}}, true,
         false},
        {"zip, sub-folders with \\", true, {{"FW\\TVW_1.BIN", kFirmware}, {"other.txt", "x"}}, false, false},
        {"zip, the last entry of a name wins", true, {{"old/tvw_1.bin", "old image"}, {"new/TVW_1.bin", kFirmware}},
         false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        // Each case gets a name of its own, from "Firmware Set 0" to "Firmware Set 6", so files
        // left by an earlier case cannot satisfy a later one.
        const std::string where = "Firmware Set " + std::to_string(n++);
        BOOL ok = FALSE;
        if (c.zip) {
            std::string zip = ZipFile(where + ".zip", c.files);
            ok = Call(dispid_w::DownloadFWZipFile, Args(&zip, false, c.startBoot, c.debugBoot)).boolVal();
        } else {
            ok = Call(dispid_w::DownloadFWSilentMode, SilentArgs(Folder(where, c.files), false, c.startBoot,
                                                                  c.debugBoot))
                     .boolVal();
        }
        EXPECT_TRUE(ok);
        for (const auto& u : units) ExpectSteps(*u, Sequence(c.startBoot, c.debugBoot));
        // The boot-loader frames are followed by the one-second wait.
        EXPECT_NE(std::find(waits.begin(), waits.end(), 1000u), waits.end());
        // Forget leaves the waits alone: without this the 1000 ms wait of the first case would
        // satisfy the check in all later ones.
        waits.clear();
    }
}

TEST_F(TvwFirmwareTest, FilesAreCheckedBeforeAnythingIsSent) {
    const std::string big = env.Path("Big Set");
    fs::create_directories(big);
    tvtest::WriteFile(big + "/tvw_1.bin", "");
    // One byte past the cap, under the right name, so that the size is the reason for the refusal
    // and not a missing image.
    fs::resize_file(big + "/tvw_1.bin", tvusb::kMaxFirmwareFileBytes + 1);  // sparse
    struct Case {
        const char* name;
        std::string path;
        bool startBoot;
    };
    const Case cases[] = {
        {"folder without the firmware image", Folder("No Image", {{"tvwst_1.bin", kStartBoot}}), false},
        {"start boot without its loader", Folder("No Loader", {{"tvw_1.bin", kFirmware}}), true},
        {"firmware image above the cap", big, false},
        {"zip without the firmware image", ZipFile("NoImage.zip", {{"fw/tvwst_1.bin", kStartBoot}}), false},
        {"zip, start boot without its loader", ZipFile("NoLoader.zip", {{"fw/tvw_1.bin", kFirmware}}), true},
        {"not a zip file", Folder("Junk", {{"junk.zip", "not a zip"}}) + "/junk.zip", false},
    };
    int packageCalls = 0;
    // Both senders share one counter and would report success. The calls below ask for the package
    // as well, so a count of 0 shows that the firmware files are checked even before the package
    // is sent.
    ctrl->FolderPackageSender = ctrl->ZipPackageSender = [&](const std::string&) {
        ++packageCalls;
        return TRUE;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        // Each path goes through both methods, a folder to the zip method and a zip to the silent
        // one included; none of the combinations may send a frame.
        EXPECT_FALSE(Call(dispid_w::DownloadFWSilentMode, SilentArgs(c.path, true, c.startBoot, false)).boolVal());
        // The zip method wants a string it can write to, and the case is const.
        std::string zip = c.path;
        EXPECT_FALSE(Call(dispid_w::DownloadFWZipFile, Args(&zip, true, c.startBoot, false)).boolVal());
        EXPECT_TRUE(NothingSent());
        EXPECT_EQ(packageCalls, 0);
    }
}

// Pins the limit at its edge: the image has 70000 bytes, so a cap of 69999 refuses the entry and a
// cap of 70000 lets it through whole.
TEST_F(TvwFirmwareTest, ZipEntriesAreReadUnderASizeCap) {
    const std::string zip = ZipFile("fw.zip", {{"A/TVW_1.BIN", kFirmware}});
    tvusb::FirmwareFiles files;
    EXPECT_FALSE(tvusb::ReadFirmwareZip(ctrl->Units(), zip, TarvelWValues().usb->firmwareSets.front(), false, files,
                                        kFirmware.size() - 1));
    EXPECT_TRUE(tvusb::ReadFirmwareZip(ctrl->Units(), zip, TarvelWValues().usb->firmwareSets.front(), false, files,
                                       kFirmware.size()));
    EXPECT_EQ(files.firmware.data, kFirmware);
}

// Runs four rounds, each unit refusing once in each boot mode. The units are asked in order, so a
// refusal by the first means the second gets no frame at all.
TEST_F(TvwFirmwareTest, ARefusedBootFrameLeavesNoUnitInItsBootLoader) {
    const std::string folder = Folder("Set", {{"tvwst_1.bin", kStartBoot}, {"tvw_1.bin", kFirmware}});
    for (size_t refusing = 0; refusing < 2; ++refusing) {
        for (bool debug : {false, true}) {
            SCOPED_TRACE(std::to_string(refusing) + (debug ? " debug" : ""));
            Forget();
            const uint32_t boot = debug ? kDebugBoot : kBoot;
            // Starts from the unit's present script and changes only the reply state. Scripts are
            // kept per frame code, so the run frame that sends the other unit back is still
            // answered normally.
            usbsim::CommandScript refuse = units[refusing]->Script(boot);
            refuse.replyState = usbsim::kStateFailed;
            units[refusing]->SetScript(boot, refuse);
            EXPECT_FALSE(Call(dispid_w::DownloadFWSilentMode, SilentArgs(folder, false, true, debug)).boolVal());
            // The first unit took the frame when the second refused it: it
            // is sent back to its firmware, and nothing is loaded.
            const std::vector<Step> taken = refusing == 1
                                                ? std::vector<Step>{{boot, 0}, {debug ? kRunDebug : kRun, 0}}
                                                : std::vector<Step>{{boot, 0}};
            // The refused frame is recorded too, so a refusing first unit shows one step. When the
            // second refuses, the first shows two: its boot frame and the run frame that matches
            // the boot mode.
            ExpectSteps(*units[0], taken);
            ExpectSteps(*units[1], refusing == 1 ? std::vector<Step>{{boot, 0}} : std::vector<Step>{});
            // Puts the normal answer back; otherwise the first unit would still refuse in the
            // rounds meant for the second.
            units[refusing]->SetScript(boot, usbsim::DefaultScript(usbsim::Model::W, boot));
        }
    }
}

TEST_F(TvwFirmwareTest, FirmwareDialogChoosesAFolderOrAZip) {
    const std::string folder = Folder("Mixed Case/FW", {{"TVW_1.BIN", kFirmware}});
    const std::string onlyLoader = Folder("Only Loader", {{"tvwst_1.bin", kStartBoot}});
    const std::string zip = ZipFile("Zips/Fw.zip", {{"Sub/Dir/TVW_1.BIN", kFirmware}});
    // Each probe is a path put to the dialog's own check, and its answer lands in `verdicts` at
    // the same position.
    const std::string noImage = ZipFile("Zips/NoImage.zip", {{"tvw_1.dat", "pkg"}});
    chooser.probe = {folder, onlyLoader, zip, noImage, env.Path("missing"), ""};

    struct Case {
        bool package, startBoot, debugBoot;
        const char* title;
    };
    // The rows show which flag decides the title: start boot goes before debug boot, and debug
    // boot before package. With all three set the title is the start boot one.
    const Case titles[] = {
        {false, false, false, "Firmware Download."},
        {true, false, false, "Package && Firmware Download."},
        {true, false, true, "Debug Boot && Firmware Download."},
        {true, true, true, "Start Boot && Firmware Download."},
    };
    for (const Case& c : titles) {
        chooser.asked.clear();
        // No answer stands for a cancelled dialog: the call must return false, leave the caller's
        // path as it was and send nothing.
        chooser.answer.reset();
        std::string path = "/start/here";
        EXPECT_FALSE(Call(dispid_w::DownloadFW, Args(&path, c.package, c.startBoot, c.debugBoot)).boolVal());
        // The dialog opens at the path passed in, which is the middle part of the recorded text.
        EXPECT_EQ(chooser.asked, std::vector<std::string>{std::string(c.title) + "|/start/here|files"});
        EXPECT_EQ(path, "/start/here");
    }
    // Six verdicts after four dialogs: they belong to a single dialog and do not add up. The
    // folder with only the start loader and the zip with only a .dat are turned down, as are the
    // missing path and the empty one, so it is the firmware image that counts.
    EXPECT_EQ(chooser.verdicts, (std::vector<bool>{true, false, true, false, false, false}));
    EXPECT_TRUE(NothingSent());

    // A folder comes back as chosen; a zip file gives its folder.
    for (const auto& [answer, folderAfter] :
         std::vector<std::pair<std::string, std::string>>{{folder, folder}, {zip, env.Path("Zips")}}) {
        Forget();
        chooser.answer = answer;
        // Declared inside the loop, so each choice starts from an empty path and the value checked
        // below can only come from this call.
        std::string path;
        EXPECT_TRUE(Call(dispid_w::DownloadFW, Args(&path, false, false, false)).boolVal());
        EXPECT_EQ(path, folderAfter);
        for (const auto& u : units) ExpectSteps(*u, Sequence(false, false));
    }
}

TEST_F(TvwFirmwareTest, PackageGoesFirstAndStopsTheFirmwareOnlyOnTarvelWFirmware) {
    const std::string folder = Folder("Pkg Set", {{"tvw_1.bin", kFirmware}, {"tvw_1.dat", "pkg"}});
    const std::string zip = ZipFile("pkg.zip", {{"tvw_1.bin", kFirmware}, {"tvw_1.dat", "pkg"}});
    std::vector<std::string> calls;
    BOOL packageResult = TRUE;
    const auto sender = [&](const char* kind) {
        // `kind` is copied because sender's parameter is gone by the time the control calls the
        // returned function. `calls` and `packageResult` stay references, so each case can change
        // the result without installing the senders again.
        return [&, kind](const std::string& path) {
            // The state of the units is taken at the moment the package is sent: " first" means
            // that no frame had reached any unit by then.
            calls.push_back(std::string(kind) + " " + path + (NothingSent() ? " first" : " late"));
            return packageResult;
        };
    };
    ctrl->FolderPackageSender = sender("folder");
    ctrl->ZipPackageSender = sender("zip");

    struct Case {
        const char* name;
        BOOL packageResult;
        const char* firstUnitFirmware;  // its identifier as the last reply gave it
        bool loaded;
    };
    // A failed package stops the firmware only while both units are known to run Tarvel-W
    // firmware. In the last row one unit with another identifier is enough for the load to go on,
    // and it then goes to both units.
    const Case cases[] = {
        {"package sent", TRUE, "TVW-1110-18A", true},
        {"package failed on Tarvel-W firmware", FALSE, "TVW-1110-18A", false},
        {"package failed, a unit without Tarvel-W firmware", FALSE, "BOOT-ONLY", true},
    };
    for (const Case& c : cases) {
        for (bool fromZip : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromZip ? " zip" : " folder"));
            Forget();
            calls.clear();
            packageResult = c.packageResult;
            tvusb::UsbUnitStatus s = ctrl->Units().units[0]->Status();
            // Clears the old identifier first, since the copy below brings no terminator. Writing
            // the 9 letters of "BOOT-ONLY" over "TVW-1110-18A" would otherwise leave
            // "BOOT-ONLY18A".
            s.firmwareId = {};
            std::copy_n(c.firstUnitFirmware, std::strlen(c.firstUnitFirmware), s.firmwareId.begin());
            ctrl->Units().units[0]->SetStatus(s);
            std::string path = fromZip ? zip : folder;
            const BOOL ok = fromZip ? Call(dispid_w::DownloadFWZipFile, Args(&path, true, false, false)).boolVal()
                                    : Call(dispid_w::DownloadFWSilentMode, SilentArgs(folder, true, false, false))
                                          .boolVal();
            EXPECT_EQ(ok, c.loaded);
            // Exactly one call, by the sender that fits the source, and before any frame, whether
            // or not the package succeeds.
            EXPECT_EQ(calls, std::vector<std::string>{std::string(fromZip ? "zip " : "folder ") + path + " first"});
            for (const auto& u : units) ExpectSteps(*u, c.loaded ? Sequence(false, false) : std::vector<Step>{});
        }
    }
}

// Right after the search no frame has told the units' firmware: a library
// package refused by the control, or by a unit in the status poll, stops the
// firmware while both units answer with Tarvel-W firmware, and lets it go on
// when one does not. A unit that stops answering in the poll is known by the
// firmware its package frame reported.
TEST_F(TvwFirmwareTest, RefusedPackageAfterTheSearchStopsTheFirmwareOnTarvelWUnits) {
    const std::string broken = Folder("Broken Pkg", {{"tvw_1.bin", kFirmware}, {"tvw_1.dat", "no package"}});
    // A whole record chain: 8-byte magic, its length, three words, the payload.
    std::string record("LiBpAcK\0", 8);
    // The length counts the whole record, header included: 8 bytes of magic, 4 of length and 12
    // for the three words make 24, and the payload brings it to 1024.
    linktest::Put32(record, 24 + 1000);
    for (uint32_t w : {1u, 2u, 3u}) linktest::Put32(record, w);
    record += std::string(1000, 'p');
    const std::string whole = Folder("Whole Pkg", {{"tvw_1.bin", kFirmware}, {"tvw_1.dat", record}});
    ctrl->RunFlag = 1;
    struct Case {
        const char* name;
        const std::string& folder;
        bool badBlockSum;                // the second unit refuses the package
        const char* secondUnitFirmware;  // what the second unit's replies carry
        bool loaded;
        bool silentInPoll = false;       // the second unit answers nothing from the poll on
    };
    const Case cases[] = {
        {"both units on Tarvel-W firmware", broken, false, "TVW-1110-18A", false},
        {"the second unit without it", broken, false, "BOOT-ONLY", true},
        {"refused in the poll, both on Tarvel-W firmware", whole, true, "TVW-1110-18A", false},
        {"silent in the poll, both on Tarvel-W firmware", whole, false, "TVW-1110-18A", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usbsim::UnitConfig config;
        config.unitDigit = '1';
        config.ports = {2};
        config.firmwareId = c.secondUnitFirmware;
        // The identifier is part of a unit's configuration, so the second unit is replaced by a
        // new one with the same digit and port, which keeps its place in the order. The new unit
        // also starts without the previous case's faults.
        bus.Remove(units[1]);
        units[1] = bus.Add(config);
        units[1]->SetFault(usbsim::Fault::BadBlockSum, c.badBlockSum);
        // The control must search again to open the replaced unit; the identifiers it knew from
        // earlier frames go with the old search.
        ASSERT_EQ(Call(dispid_w::FindTVW).lVal(), 2);
        Forget();
        host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
            // A progress range of 100 marks the start of the status poll. Silencing the unit only
            // now lets it answer its package frame first, and that reply is where its firmware
            // becomes known.
            if (c.silentInPoll && m.msg == UM_PROGRESS_RANGE && m.wParam == 100) units[1]->SetFault(usbsim::Fault::NoReply);
            return 0;
        });
        EXPECT_EQ(Call(dispid_w::DownloadFWSilentMode, SilentArgs(c.folder, true, false, false)).boolVal(), c.loaded);
        // The handler refers to this round's `c`, so it has to go before the round ends.
        host.OnMessage(nullptr);
        for (const auto& u : units) ExpectSteps(*u, c.loaded ? Sequence(false, false) : std::vector<Step>{});
        // The notice appears once when the firmware goes on without the package, and not at all
        // when the download stops.
        EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 A unit runs no Tarvel-W firmware: the firmware goes on without the "
                        "package."),
                  c.loaded ? 1u : 0u);
        for (size_t i = 0; i < units.size(); ++i)
            EXPECT_STREQ(ctrl->Units().units[i]->Status().firmwareId.data(),
                         i == 0 ? "TVW-1110-18A" : c.secondUnitFirmware);
    }
}

// A package or firmware download that breaks off once the units took its
// frame opens them again: the next firmware download reaches both units whole,
// and no unit is said to have refused anything.
TEST_F(TvwFirmwareTest, ABrokenDownloadLeavesTheUnitsReadyForTheNextOne) {
    std::string package;
    for (int r = 0; r < 3; ++r) {
        // The explicit length keeps the zero as the eighth byte of the magic; built from the
        // literal alone, the string would end after seven.
        std::string record("LiBpAcK\0", 8);
        linktest::Put32(record, 24 + 30000);
        for (uint32_t w : {1u, 2u, 3u}) linktest::Put32(record, w);
        package += record + std::string(30000, static_cast<char>('a' + r));
    }
    // Three records of 24 + 30000 bytes make a package of 90072 bytes, long enough to be stopped
    // at position 32768 with most of it still to go.
    const std::string withPackage = Folder("Pkg Set", {{"tvw_1.bin", kFirmware}, {"tvw_1.dat", package}});
    const std::string firmware = Folder("Fw Set", {{"tvw_1.bin", kFirmware}});
    struct Case {
        const char* name;
        DISPID member;
        std::string folder;
        bool package;
        // Zero selects the other way to break off, the stalled endpoint.
        uint32_t stopAtPosition;  // of the package progress; a firmware load is not stopped
    };
    const Case cases[] = {
        {"package command stopped", dispid_w::DownloadPackageSilentMode, withPackage, false, 32768},
        {"package of a firmware download stopped", dispid_w::DownloadFWSilentMode, withPackage, true, 32768},
        // The second unit's bulk OUT stalls once both units took the load frame.
        {"firmware load whose block does not go out", dispid_w::DownloadFWSilentMode, firmware, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        ctrl->RunFlag = 1;
        host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
            // The flag is cleared from within the progress message, so the stop comes in the
            // middle of the transfer. The check of lParam keeps the progress of a firmware load
            // from triggering it.
            if (c.stopAtPosition && m.msg == UM_PROGRESS_POS && m.wParam == c.stopAtPosition &&
                m.lParam == CC_DOWNLOAD_PACKAGE)
                ctrl->RunFlag = 0;
            if (!c.stopAtPosition && m.msg == UM_PROGRESS_RANGE && m.lParam == CC_DOWNLOAD_FIRMWARE) {
                // The fault is set here and not before the call, because the earlier frames have
                // to get through: the units must already be waiting for data when the block fails.
                units[1]->SetFaultOptions({.stallEndpoint = usbsim::kFrameOut});
                units[1]->SetFault(usbsim::Fault::StallUntilReset);
            }
            return 0;
        });
        const std::vector<Variant> args = c.member == dispid_w::DownloadPackageSilentMode
                                              ? std::vector<Variant>{Variant::Bstr(c.folder)}
                                              : SilentArgs(c.folder, c.package, false, false);
        EXPECT_FALSE(Call(c.member, args).boolVal());
        // Left in place, the handler would stall the second unit again when the next download
        // announces its range.
        host.OnMessage(nullptr);
        if (c.stopAtPosition) {
            EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB block transfer stopped.")) << ::testing::PrintToString(Lines());
        } else {
            EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 0 USB Data Send Timeout Error.")) << ::testing::PrintToString(Lines());
        }
        EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 The units are opened again: a unit may still wait for the rest of the "
                        "transfer."),
                  1u);
        // Both units must be back in the control's list, or the next download would prove nothing
        // about the second.
        ASSERT_EQ(ctrl->Units().units.size(), 2u);

        Forget();
        // The stopped cases left the flag at 0, and the next download must not start out stopped.
        ctrl->RunFlag = 1;
        EXPECT_TRUE(Call(dispid_w::DownloadFWSilentMode, SilentArgs(firmware, false, false, false)).boolVal())
            << ::testing::PrintToString(Lines());
        for (const auto& u : units) ExpectSteps(*u, Sequence(false, false));
        for (const auto& l : Lines()) EXPECT_EQ(l.find("refused"), std::string::npos) << l;
    }
}

// A unit that finds a bad block sum in a firmware load refuses the next
// frame: the load fails and the log names that unit by its place and serial.
TEST_F(TvwFirmwareTest, AFailedLoadNamesTheUnit) {
    const std::string folder = Folder("Fw Set", {{"tvw_1.bin", kFirmware}});
    // The block sum is not complained about during the load itself: it shows in the answer to the
    // next frame, which for a set without start or debug boot is the run frame 0x31000000.
    units[1]->SetFault(usbsim::Fault::BadBlockSum);
    EXPECT_FALSE(Call(dispid_w::DownloadFWSilentMode, SilentArgs(folder, false, false, false)).boolVal());
    // The place counts from 1, so units[1] is unit 2, while the serial is its digit, 1.
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB unit 2 (serial 1) answered the run frame (0x31000000) with state 2 "
                    "(failure)."))
        << ::testing::PrintToString(Lines());
    // Searching backwards from position 0 matches only at the start of the line, so this rejects
    // just the wording that leaves out the unit.
    for (const auto& l : Lines()) EXPECT_EQ(l.rfind("UM_MESSAGE_REQUEST 4 USB unit answered", 0), std::string::npos) << l;
}

TEST_F(TvwFirmwareTest, PackageCommandsSendFoldersAndZips) {
    const std::string lpf = Folder("Lib Files", {{"B.LPF", "b"}});
    const std::string dat = Folder("Dat File", {{"TVW_1.DAT", "d"}});
    const std::string zip = ZipFile("Zips/Pkg.zip", {{"x/Y/Tvw_1.Dat", "d"}});
    // A file called "lpf" has no extension and must not pass for a library file.
    const std::string none = Folder("Nothing", {{"lpf", "no extension"}, {"tvw_1.bin", kFirmware}});
    const std::string zipNone = ZipFile("Zips/Fw.zip", {{"tvw_1.bin", kFirmware}});
    std::vector<std::string> calls;
    ctrl->FolderPackageSender = [&](const std::string& p) {
        calls.push_back("folder " + p);
        return TRUE;
    };
    ctrl->ZipPackageSender = [&](const std::string& p) {
        calls.push_back("zip " + p);
        // Fails for the archive without a package, to show that the control hands the sender's
        // result back to the caller.
        return p != zipNone;
    };

    chooser.probe = {lpf, dat, zip, none, zipNone};
    chooser.answer = lpf;
    std::string path = "/start";
    EXPECT_TRUE(Call(dispid_w::DownloadPackage, {Variant::BstrRef(&path)}).boolVal());
    EXPECT_EQ(chooser.asked, std::vector<std::string>{"Download Package.|/start|files"});
    // An .LPF of any name or the .DAT is enough, in any case and, for a zip, in sub-folders. A
    // firmware image alone is not.
    EXPECT_EQ(chooser.verdicts, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(path, lpf);
    chooser.answer = zip;
    EXPECT_TRUE(Call(dispid_w::DownloadPackage, {Variant::BstrRef(&path)}).boolVal());
    // As with the firmware dialog, a chosen zip gives back its folder, whereas the sender below
    // still received the full path of the archive.
    EXPECT_EQ(path, env.Path("Zips"));
    chooser.answer.reset();
    EXPECT_FALSE(Call(dispid_w::DownloadPackage, {Variant::BstrRef(&path)}).boolVal());

    EXPECT_TRUE(Call(dispid_w::DownloadPackageSilentMode, {Variant::Bstr(dat)}).boolVal());
    EXPECT_FALSE(Call(dispid_w::DownloadPackageSilentMode, {Variant::Bstr(zipNone)}).boolVal());
    // The silent command picks the sender by the kind of path it gets. The cancelled dialog adds
    // no entry, so five commands leave four calls.
    EXPECT_EQ(calls, (std::vector<std::string>{"folder " + lpf, "zip " + zip, "folder " + dat, "zip " + zipNone}));
}

TEST_F(TvwFirmwareTest, RealZipToolArchivesAreRead) {
    if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zip program";
    Folder("Tool/Pack/Sub", {{"TVW_1.BIN", kFirmware}});
    Folder("Tool/Pack", {{"Tvwst_1.Bin", kStartBoot}});
    // The quotes keep a path with spaces in one piece. With -r the archive also holds entries for
    // the folders themselves, and -9 asks for the strongest compression, so the reader meets more
    // than the archives built by Zip.
    const std::string cmd = "cd '" + env.Path("Tool") + "' && zip -q -r -9 ../Tool.zip Pack";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string zip = env.Path("Tool.zip");
    EXPECT_TRUE(Call(dispid_w::DownloadFWZipFile, Args(&zip, false, true, false)).boolVal());
    for (const auto& u : units) ExpectSteps(*u, Sequence(true, false));
}

// Does not call FindUnits, so the control runs with no unit open.
class TvwNoUnitTest : public tvwtest::TvwControlTest {};

TEST_F(TvwNoUnitTest, EveryDownloadWantsAnOpenUnit) {
    ScriptedChooser chooser;
    // An answer is ready, so a dialog opened by mistake would go through and be noted in `asked`.
    // That list staying empty shows that the unit is checked for before the user is asked
    // anything.
    chooser.answer = env.Path("x");
    std::string path = env.Path("x");
    const std::vector<std::pair<DISPID, std::vector<Variant>>> calls = {
        {dispid_w::DownloadFW, {Variant::BstrRef(&path), Variant::Bool(false), Variant::Bool(false), Variant::Bool(false)}},
        {dispid_w::DownloadFWSilentMode,
         {Variant::Bstr(path), Variant::Bool(false), Variant::Bool(false), Variant::Bool(false)}},
        {dispid_w::DownloadFWZipFile,
         {Variant::BstrRef(&path), Variant::Bool(false), Variant::Bool(false), Variant::Bool(false)}},
        {dispid_w::DownloadPackage, {Variant::BstrRef(&path)}},
        {dispid_w::DownloadPackageSilentMode, {Variant::Bstr(path)}},
    };
    for (const auto& [id, args] : calls) {
        host.clear();
        EXPECT_FALSE(Call(id, args).boolVal()) << id;
        // Compared as a whole list, so a second warning from the same call would fail as well.
        EXPECT_EQ(host.Texts(MK_WARNING), std::vector<std::string>{"Not find Tarvel-W."}) << id;
    }
    EXPECT_TRUE(chooser.asked.empty());
}

TEST_F(TvwNoUnitTest, PrintDeviceInfoWritesTheWholeList) {
    const std::string list = env.moduleDir() + "/SupportDevice.txt";
    // No library: nothing is written.
    Call(dispid_w::PrintDeviceInfo);
    EXPECT_FALSE(fs::exists(list));

    tvwtest::WriteLibrary(LibraryPath(0), {{"MAKER A", "DEV-1", 1, 1, 8, 0x100},
                                           {"MAKER B", "DEV-2", 1, 2, 8, 0x100, ""},
                                           {"MAKER A", "DEV-3", 1, 3, 8, 0x100, "AD-X"}});
    Options().UnitSelection = 0;
    ASSERT_TRUE(ctrl->ReloadLibrary());
    // Set in the loaded records, so it has to come after ReloadLibrary. Only the second device
    // gets a package; the other two show how an empty one is written.
    std::memcpy(ctrl->Library().records[1].Package, "TSOP48", 6);
    // The old list is far longer than the new one of 85 bytes, so any of it left behind would show
    // in the comparison.
    tvtest::WriteFile(list, std::string(500, 'o'));
    struct stat before {};
    ASSERT_EQ(stat(list.c_str(), &before), 0);
    host.clear();
    Call(dispid_w::PrintDeviceInfo);
    // Devices are numbered from 1 with four digits, in library order. An empty package leaves its
    // column empty, while an empty adapter is written as "None".
    EXPECT_EQ(tvtest::ReadFile(list),
              "0001\tMAKER A\tDEV-1\t\tAD-48\r\n0002\tMAKER B\tDEV-2\tTSOP48\tNone\r\n0003\tMAKER A\tDEV-3\t\tAD-X\r\n");
    // Replaced by a new file, not rewritten in place; no temporary left.
    struct stat after {};
    ASSERT_EQ(stat(list.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    size_t files = 0;
    // Counts every name that contains the list's name, so a temporary file named after it would
    // raise the count to 2.
    for (const auto& e : fs::directory_iterator(env.moduleDir()))
        files += e.path().filename().string().find("SupportDevice") != std::string::npos;
    EXPECT_EQ(files, 1u);
    // The range is the number of devices, and the positions run from 0 to 3: one message before
    // the first device and one after each.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"UM_OPERATION_STATE 0 0", "UM_PROGRESS_RANGE 3 28",
                                                  "UM_PROGRESS_POS 0 28", "UM_PROGRESS_POS 1 28",
                                                  "UM_PROGRESS_POS 2 28", "UM_PROGRESS_POS 3 28"}));
}

TEST_F(TvwNoUnitTest, ReleaseBufferFileDeletesTheBufferFileOnce) {
    Options().UnitSelection = 0;
    ctrl->Buffer().OpenBufferFile(-1);
    ASSERT_TRUE(ctrl->CreateBuffer(4096));
    const std::string file = CMemoryMapFile::BufferFileName(-1, false);
    // Makes sure the name is the right one; with a wrong name the check after the release would
    // pass without anything having been deleted.
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(Call(dispid_w::ReleaseBufferFile).boolVal());
    EXPECT_FALSE(fs::exists(file));
    // The second time no file is the buffer's: one of that name stays.
    tvtest::WriteFile(file, "someone else's");
    // Still succeeds with nothing left to release, so a caller may repeat the command.
    EXPECT_TRUE(Call(dispid_w::ReleaseBufferFile).boolVal());
    EXPECT_EQ(tvtest::ReadFile(file), "someone else's");
}

}  // namespace
