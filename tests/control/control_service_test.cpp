// Buffer and service commands of the control: the checksum target and the
// buffer sums, the release of the buffer file, the device list and the
// adapter check against simulated units on 127.0.0.1 and 127.0.0.2.
#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "control/dialogs/checksum_target_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "platform/desktop.h"
#include "platform/module.h"
#include "tests/control/control_fixture.h"
#include "tests/support/sim_unit.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";
constexpr int kUnitWaitMs = 200;

// Leaves the last byte of the field unwritten, so the text is terminated only if the record was
// zeroed before. The callers here pass value-initialised records. Longer text is cut to N - 1
// characters.
template <size_t N>
void Put(char (&field)[N], const char* text) {
    std::strncpy(field, text, N - 1);
}

// Three devices: a TSOP48 flash with an adapter, one with an empty adapter
// name, one whose tables hold no entry at its indexes.
TVKLibraryTables Tables() {
    TVKLibraryTables t;
    // The numbers are zero-based indexes into the maker, adapter and pin tables filled below.
    // Those tables hold two entries each, so 9 points past all of them.
    struct Dev {
        const char* name;
        uint8_t maker;
        uint16_t adapter;
        int16_t pin;
    } devs[] = {{"MX29LV640", 0, 0, 0}, {"W25Q64", 1, 1, 1}, {"ODD", 9, 9, 9}};
    for (const auto& d : devs) {
        TVKDeviceRecord r{};
        Put(r.Name, d.name);
        r.Manufacturer = d.maker;
        r.Adapter = d.adapter;
        r.PinInfo = d.pin;
        r.Algorithm = 1;
        r.Width = 8;
        // The checksum range 0 to 0xFFF spans the whole 0x1000 bytes, which lets the buffer test
        // compare against a plain sum of everything it wrote.
        r.Size = 0x1000;
        r.ChecksumStart = 0;
        r.ChecksumEnd = 0xFFF;
        t.Devices.push_back(r);
    }
    for (const char* n : {"MACRONIX", "WINBOND"}) Put(t.Manufacturers.emplace_back().Name, n);
    for (const char* n : {"TSOP48-A", ""}) Put(t.Adapters.emplace_back().Name, n);
    for (const char* n : {"TSOP", "SOP"}) Put(t.Packages.emplace_back().Name, n);
    PinInfoRecord p{};
    // Package is an index into Packages. The device list joins its name and the pin count: entry 0
    // with 48 pins reads TSOP48, entry 1 with 8 pins reads SOP8.
    p.Package = 0;
    p.PinCount = 48;
    t.PinInfos.push_back(p);
    p.Package = 1;
    p.PinCount = 8;
    t.PinInfos.push_back(p);
    return t;
}

class ControlServiceTest : public tvtest::ControlTest {
protected:
    // A fatal failure in the base set-up returns only from that function, so it is checked here
    // before ctrl is used. The ping stub answers for every address, which keeps the unit search
    // independent of real ping replies.
    void SetUp() override {
        ControlTest::SetUp();
        if (HasFatalFailure()) return;
        ctrl->Link().SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
    }

    // Runs a method through Invoke, the way a host does, and folds the result into one integer: a
    // boolean becomes 1 or 0, a method without a result gives -1. The tests pass at most one
    // argument, so argument order plays no part.
    int32_t Call(DISPID id, std::vector<Variant> args = {}) {
        Variant result;
        EXPECT_EQ(ctrl->Invoke(id, args.data(), static_cast<unsigned>(args.size()), &result), S_OK);
        if (result.vt() == VT_BOOL) return result.boolVal() ? TRUE : FALSE;
        return result.vt() == VT_EMPTY ? -1 : result.lVal();
    }

    bool HostGot(const std::string& line) {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Unit 1 (null: none) and unit 2 connected through the search.
    void FindUnits(tvtest::SimUnit* unit1, tvtest::SimUnit& unit2) {
        const std::pair<int, tvtest::SimUnit*> units[] = {{1, unit1}, {2, &unit2}};
        for (auto [n, unit] : units) {
            ctrl->SetNetIP(n, n == 1 ? "127.0.0.1" : "127.0.0.2");
            // An absent unit still gets its address and password, but port 1, where no simulator
            // listens.
            ctrl->SetNetPort(n, unit ? unit->port() : 1);
            ctrl->SetNetPW(n, "1A2B3C4D");
        }
        // 0 makes the search cover both units, 2 only the second. The expected count on the next
        // line follows from that: 2 or 1.
        Options().UnitSelection = unit1 ? 0 : 2;
        ASSERT_EQ(ctrl->FindTVK(), unit1 ? 2 : 1);
        for (auto& u : ctrl->Link().Units) u->Socket.SetTimeouts(kUnitWaitMs, kUnitWaitMs);
        host.clear();
    }
};

// Choice 0 must hand back 14 and choice 1 must hand back 15 through the by-reference argument.
// Cancel returns FALSE and leaves the caller's 77 untouched, which shows that nothing was written.
TEST_F(ControlServiceTest, ChecksumTargetGivesTheHostsCommandCode) {
    struct Case {
        std::optional<int> choice;  // none: Cancel
        int32_t result, type;
    } cases[] = {{0, TRUE, 14}, {1, TRUE, 15}, {std::nullopt, FALSE, 77}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice.value_or(-1));
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            if (name != "CChecksumDlg") return IDCANCEL;
            if (!c.choice) return IDCANCEL;
            // The hook receives only the dialog's name, so the open dialog is looked up among the
            // top-level widgets. Its choice has to be set before IDOK is returned.
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = dynamic_cast<CChecksumDlg*>(w)) d->Choice = *c.choice;
            return IDOK;
        });
        int32_t type = 77;
        EXPECT_EQ(Call(dispid_k::ChecksumCRC, {Variant::I4Ref(&type)}), c.result);
        EXPECT_EQ(type, c.type);
    }
}

TEST_F(ControlServiceTest, BufferSumsAndTheirStop) {
    ctrl->Library().SetTables(Tables());
    ctrl->Buffer().OpenBufferFile(-1);
    ASSERT_TRUE(ctrl->Buffer().CreateMapping(0x1000));
    std::vector<uint8_t> data(0x1000);
    uint32_t sum = 0;
    // Since 7 is odd, i * 7 + 3 runs through all 256 byte values once per 256 steps. The 0x1000
    // bytes hold 16 such rounds of 32640, a sum of 0x7F800, of which the low 16 bits give the text
    // F800.
    for (size_t i = 0; i < data.size(); ++i) sum += data[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_TRUE(ctrl->Buffer().WriteData(0, data.data(), data.size()));

    ctrl->RunFlag = 1;
    EXPECT_EQ(Call(dispid_k::ChecksumCRCGUI), TRUE);
    char text[8];
    std::snprintf(text, sizeof text, "%04X", sum & 0xFFFF);
    EXPECT_EQ(ctrl->GetCheckSumGUI(), text);
    EXPECT_EQ(Lines().front(), "UM_OPERATION_STATE 0 0");

    // With the run flag at 0 the same call, on the same buffer and device, has to report FALSE.
    ctrl->RunFlag = 0;
    EXPECT_EQ(Call(dispid_k::ChecksumCRCGUI), FALSE);

    // A selection outside the library: an error, no sums.
    ctrl->RunFlag = 1;
    // The library holds devices 0 to 2, so 3 is the first index past its end.
    ctrl->SelectedDevice = 3;
    host.clear();
    EXPECT_EQ(Call(dispid_k::ChecksumCRCGUI), FALSE);
    EXPECT_TRUE(HostGot("UM_MESSAGE_REQUEST 0 The selected device is not in the device library."));
}

TEST_F(ControlServiceTest, ReleaseDeletesOnlyTheFileOfItsUnit) {
    tvtest::UnitBufferFiles files;
    ASSERT_NO_FATAL_FAILURE(tvtest::MapUnitOneBuffer(*ctrl, files));
    const std::string& own = files.own;
    const std::string& other = files.other;
    // Non-zero sums are planted first, so the 0000 read at the end proves that the release reset
    // them.
    ctrl->Buffer().SetBufferChecksum(0x1234);
    ctrl->Buffer().SetBufferCRC(0x5678);

    // A false argument drops only the mapping and keeps the file open and on disk. The non-zero
    // integer further down deletes the file too, and the other unit's file must survive that.
    EXPECT_EQ(Call(dispid_k::ReleaseBufferFile, {Variant::Bool(false)}), TRUE);
    EXPECT_FALSE(ctrl->Buffer().HasMapping());
    EXPECT_TRUE(ctrl->Buffer().HasFile());
    EXPECT_TRUE(fs::exists(own));

    EXPECT_EQ(Call(dispid_k::ReleaseBufferFile, {Variant::I4(1)}), TRUE);
    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_FALSE(ctrl->Buffer().HasFile());
    EXPECT_EQ(ctrl->Buffer().UnitIndex(), -2);
    // No sum holds for a buffer that is gone.
    EXPECT_EQ(ctrl->GetCheckSumGUI(), "0000");
    EXPECT_EQ(ctrl->GetCRCSumGUI(), "0000");
}

TEST_F(ControlServiceTest, DeviceListLines) {
    const std::string path = platform::JoinPath(CMemoryMapFile::Folder(), "SupportDevice.txt");
    // Without tables the call must write no file and only tell the host. The result is ignored, as
    // only the file and the host lines matter here.
    Call(dispid_k::PrintDeviceInfo);
    EXPECT_FALSE(fs::exists(path)) << "no list without a library";
    EXPECT_EQ(Lines(), std::vector<std::string>{"UM_MESSAGE_REQUEST 4 No device library: run Upload Library first."});
    host.clear();

    // The old text must be replaced, not appended to. The temporary stream closes at the end of
    // this statement, so its content is on disk before the call.
    std::ofstream(path) << "old list";
    ctrl->Library().SetTables(Tables());
    Call(dispid_k::PrintDeviceInfo);
    // Binary mode keeps the CR LF line ends as written, so the comparison covers them. An empty
    // adapter name is listed as None, while an index outside its table leaves the column blank.
    std::ifstream in(path, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(),
              "0001\tMACRONIX\tMX29LV640\tTSOP48\tTSOP48-A\r\n"
              "0002\tWINBOND\tW25Q64\tSOP8\tNone\r\n"
              "0003\t\tODD\t\t\r\n");
    // Three devices give a range of 3 and four positions: 0 at the start, then one step per
    // device.
    const std::vector<std::string> progress = {"UM_OPERATION_STATE 0 0", "UM_PROGRESS_RANGE 3 28",
                                               "UM_PROGRESS_POS 0 28",   "UM_PROGRESS_POS 1 28",
                                               "UM_PROGRESS_POS 2 28",   "UM_PROGRESS_POS 3 28"};
    EXPECT_EQ(Lines(), progress);
    // Only the list itself is left in the folder.
    for (const auto& e : fs::directory_iterator(CMemoryMapFile::Folder()))
        EXPECT_EQ(e.path().filename().string().find("SupportDevice.txt."), std::string::npos) << e.path();
}

TEST_F(ControlServiceTest, AdapterCheckLogsTheCountersAndClearsEmptySockets) {
    // Each entry is pass:fail for one socket, and -1 stands for a socket without an adapter. So
    // 5:1 is logged as PASS 00005 and FAIL 00001.
    tvtest::SimUnit unit1(kSim, {"--adapters", "5:1,0:12,-1"});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--adapters", "-1,3:-1"});
    ASSERT_TRUE(unit1.started() && unit2.started());
    FindUnits(&unit1, unit2);
    EXPECT_EQ(Call(dispid_k::AdapterCheck), TRUE);

    const auto lines = Lines();
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "UM_OPERATION_STATE 0 0");
    EXPECT_EQ(lines[1], "UM_MESSAGE_REQUEST 4 Tarvel-K #1(127.0.0.1)");
    EXPECT_EQ(lines[2], "UM_MESSAGE_REQUEST 4 GANG 01  PASS:00005  FAIL:00001");
    EXPECT_EQ(lines[3], "UM_MESSAGE_REQUEST 4 GANG 02  PASS:00000  FAIL:00012");
    EXPECT_EQ(lines[4], "UM_MESSAGE_REQUEST 4 GANG 03  No Adapter");
    // The sixteen socket lines of unit 1 take places 2 to 17, so its closing state line is at 18
    // and unit 2 starts at 19.
    EXPECT_EQ(lines[18], "UM_OPERATION_STATE 1 0");
    EXPECT_EQ(lines[19], "UM_MESSAGE_REQUEST 4 Tarvel-K #2(127.0.0.2)");
    EXPECT_EQ(lines[21], "UM_MESSAGE_REQUEST 4 GANG 02  No Adapter");  // a fail count of -1
    EXPECT_EQ(lines.back(), "UM_OPERATION_STATE 1 0");
    // Bit n stands for socket n + 1, and a missing adapter clears it. Unit 1 lacks socket 3, so
    // 0xFFFF loses bit 2 and becomes 0xFFFB. Unit 2 lacks sockets 1 and 2, which leaves 0xFFFC.
    EXPECT_EQ(ctrl->GetGangStatus(0), static_cast<int16_t>(0xFFFB));
    EXPECT_EQ(ctrl->GetStartGangStatus(0), static_cast<int16_t>(0xFFFB));
    EXPECT_EQ(ctrl->GetGangStatus(1), static_cast<int16_t>(0xFFFC));
}

// The adapter block may come after two receive time-outs; the third ends the
// command. The unit answers at once and sends the block late.
TEST_F(ControlServiceTest, AdapterBlockTimeOutsEndTheCommandAtTheThird) {
    // The unit holds the block behind its reply and says it went quiet: that
    // ends each receive; the clock only bounds it.
    constexpr int kBoundMs = 30000;
    // The count is compared after its increment and starts at 1, so -1 never matches and the block
    // stays held.
    constexpr int kNever = -1;
    const struct {
        int releaseAfter;  // time-outs before the unit sends the block
        int32_t result;
        int timeouts;
    } cases[] = {{2, TRUE, 2}, {kNever, FALSE, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.releaseAfter);
        tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--adapters", "-1", "--fault", "ADAPTER_CHECK=held"});
        ASSERT_TRUE(unit2.started());
        FindUnits(nullptr, unit2);
        int timeouts = 0;
        bool released = false;
        // Only unit 2 is connected, so it is the front entry. The reference is good until
        // DisconnectAll at the end of the round.
        platform::TcpSocket& socket = ctrl->Link().Units.front()->Socket;
        socket.SetTimeouts(kBoundMs, kBoundMs);
        // Returning true ends the current receive as a time-out, false lets it go on waiting.
        // After the release it must return false, or the block on its way would be cut off. With
        // releaseAfter 2, the second time-out sends the release and the third receive gets the
        // block.
        socket.SetQuietSign([&](int fd) {
            if (released || !tvtest::UnitWentQuiet(fd)) return false;
            if (++timeouts == c.releaseAfter) released = unit2.Send("release");
            return true;
        });
        EXPECT_EQ(ctrl->AdapterCheck(), c.result);
        EXPECT_EQ(timeouts, c.timeouts);
        EXPECT_EQ(HostGot("UM_MESSAGE_REQUEST 4 GANG 01  No Adapter"), c.result == TRUE);
        EXPECT_TRUE(unit2.Send("release"));
        ctrl->Link().DisconnectAll();
    }
}

// A unit that answers with a refusal is passed over and the check still succeeds with unit 2. A
// block that breaks off or a reply that stays out ends the whole check, so unit 2 is not reached.
TEST_F(ControlServiceTest, AdapterCheckSkipsRefusingUnitsAndFailsOnTransport) {
    EXPECT_EQ(Call(dispid_k::AdapterCheck), FALSE) << "no unit";
    EXPECT_TRUE(Lines().empty());

    struct Case {
        const char* fault;  // of unit 1
        int32_t result;
        bool notNetwork;
        // Unit 2 runs without an adapter option, so a completed check leaves all sixteen bits set.
        // The 0 of the third case follows 0xFFFF from the second, so it also shows that no old
        // mask is carried over.
        int16_t mask2;  // unit 2 after the check (0: not reached)
    } cases[] = {
        {"ADAPTER_CHECK=fail", TRUE, false, static_cast<int16_t>(0xFFFF)},
        {"ADAPTER_CHECK=unk", TRUE, true, static_cast<int16_t>(0xFFFF)},
        {"ADAPTER_CHECK=stall", FALSE, false, 0},  // half the block, then silence
        {"ADAPTER_CHECK=silent", FALSE, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        tvtest::SimUnit unit1(kSim, {"--fault", c.fault});
        tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2"});
        ASSERT_TRUE(unit1.started() && unit2.started());
        FindUnits(&unit1, unit2);
        ctrl->AdapterBlockTimeouts = 2;
        EXPECT_EQ(ctrl->AdapterCheck(), c.result);
        EXPECT_EQ(HostGot("UM_MESSAGE_REQUEST 4 Tarvel-K is not the network mode."), c.notNetwork);
        // The heading of a unit belongs to its counters, so it must be absent in all four cases,
        // as unit 1 delivers no full block in any of them.
        EXPECT_FALSE(HostGot("UM_MESSAGE_REQUEST 4 Tarvel-K #1(127.0.0.1)"));
        EXPECT_EQ(ctrl->GetGangStatus(1), c.mask2);
        // Drops the connections before the simulators leave scope, so the next round searches
        // afresh.
        ctrl->Link().DisconnectAll();
    }
}

}  // namespace
