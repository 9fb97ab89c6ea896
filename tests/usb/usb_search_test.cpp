// The unit search of the USB link against simulated units: slot order, the
// wanted unit, the search and slot locks across processes, the checks a unit
// must pass, the interface chip's firmware load and the unit EEPROM requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/buffer/base/messages.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "control/usb/usb_link.h"
#include "platform/named_mutex.h"
#include "tests/usb/forwarding_device.h"
#include "platform/usb.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"
#include "tests/usb_sim/usb_sim.h"

namespace {

using platform::usb::Status;
using tvusb::CUSBDevice;
using tvusb::CUSBLibrary;

// A child process that holds a named lock until the object goes.
class LockHolder {
public:
    // Forks a child that tries the lock, reports the result as one byte through `up` and then
    // blocks on `down`. The constructor reads that byte before it returns, so held() is settled
    // from then on. If a pipe cannot be made it returns early and held() stays false.
    explicit LockHolder(const std::string& name) {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return;
        pid_ = ::fork();
        // The child must close its own copy of down[1]. A pipe read ends only when the last write
        // end is closed, so with that copy open the child would wait for ever and the destructor
        // with it.
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            platform::NamedMutex m(name);
            char ok = m.TryLock() ? 1 : 0;
            // _exit leaves without running the exit handlers and static destructors that the fork
            // copied from the test process.
            if (::write(up[1], &ok, 1) != 1) ::_exit(1);
            char c;
            // Nothing is ever written to this pipe. The read returns 0 when the parent's end
            // closes, through the destructor or because the test process ended, so the child does
            // not outlive the test.
            while (::read(down[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        release_ = down[1];
        char ok = 0;
        // False in three cases: the child could not take the lock and sent 0, it ended before
        // sending, or the fork failed. In the last two the parent has already closed its copy of
        // up[1], so the read meets end of file instead of blocking.
        held_ = ::read(up[0], &ok, 1) == 1 && ok == 1;
        ::close(up[0]);
    }
    // Close first, then wait: the closing is what lets the child leave its read loop, and waiting
    // first would hang. After waitpid the child is gone, so a test may count on the lock being
    // free again.
    ~LockHolder() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }

private:
    // The -1 values let the destructor skip the close and the wait when the constructor gave up
    // early.
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// Stands between the link and the simulated bus to change what the units
// report where the simulation has no switch for it.
struct DeviceHooks {
    // With 0 the link does not ask for the driver installer, so tests that leave the hooks alone
    // are not disturbed by the version check.
    uint32_t driverVersion = 0;
    // Reads of this many bytes on the EEPROM endpoint end after `cutTo`.
    size_t cutReadsOf = 0;
    size_t cutTo = 0;
};

// Changes what bulk reads and the driver version report and leaves the other calls to the
// forwarding base class. It reads the hooks at each call, so a test can alter them while the unit
// is open.
class HookedDevice : public tvusbtest::ForwardingDevice {
public:
    HookedDevice(std::unique_ptr<platform::usb::Device> inner, const DeviceHooks& hooks)
        : ForwardingDevice(std::move(inner)), hooks_(hooks) {}
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        // Both the endpoint and the exact length must match. Reads of other lengths on the same
        // endpoint pass through uncut, and a length of 0 switches the cut off.
        if (endpoint == tvusb::kEpEepromIn && hooks_.cutReadsOf != 0 && data.size() == hooks_.cutReadsOf) {
            auto r = inner_->Bulk(endpoint, data, timeoutMs);
            // The inner read runs in full and keeps its status; only the count is lowered. The
            // link therefore sees a transfer that succeeded but was too short, for example 100 of
            // 8192 bytes. The min keeps the hook from claiming more than arrived.
            r.transferred = std::min(r.transferred, hooks_.cutTo);
            return r;
        }
        return inner_->Bulk(endpoint, data, timeoutMs);
    }
    uint32_t DriverVersion() const override { return hooks_.driverVersion; }

private:
    // A reference, not a copy: the DeviceHooks object must outlive each device opened through the
    // backend.
    const DeviceHooks& hooks_;
};

// Passes enumeration through and wraps each device that opens, which is how the hooks reach units
// that the link opens by itself during a search.
class HookedBackend : public platform::usb::Backend {
public:
    HookedBackend(std::shared_ptr<platform::usb::Backend> inner, const DeviceHooks& hooks)
        : inner_(std::move(inner)), hooks_(hooks) {}
    std::vector<platform::usb::UnitInfo> Enumerate(uint16_t vid, uint16_t pid) override {
        return inner_->Enumerate(vid, pid);
    }
    std::unique_ptr<platform::usb::Device> Open(const platform::usb::UnitLocation& where, Status* status) override {
        // A null device is handed on as null with the status the inner backend set, so the link
        // still logs the real reason for a refusal.
        auto d = inner_->Open(where, status);
        return d ? std::make_unique<HookedDevice>(std::move(d), hooks_) : nullptr;
    }
    const char* Name() const override { return "hooked"; }

private:
    std::shared_ptr<platform::usb::Backend> inner_;
    const DeviceHooks& hooks_;
};

// Repeatable test bytes: byte i is i * 31 + seed, cut to 8 bits, so seed 5 gives 5, 36, 67 and so
// on. Tests that must tell two images apart use different seeds or sizes.
std::string Bytes(size_t n, uint8_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return s;
}

uint64_t DigestOf(const std::string& s) {
    return usbsim::Digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Looks for a part of a line, so a test names just the words it cares about. An empty list of
// lines gives false.
bool Contains(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
}

// A copy of the Tarvel-W row whose link values a test may change.
struct Row {
    // The copied model still points at the shared link values, so the pointer is turned to this
    // row's own `link`. Without that, a change made by a test would not reach the library.
    Row() : model(TarvelWValues()), link(*TarvelWValues().usb) { model.usb = &link; }
    // A copy would keep a pointer to the link values of the row it was made from, so copying is
    // ruled out.
    Row(const Row&) = delete;
    ModelValues model;
    UsbLinkValues link;
};

// Base of the search tests: one simulated bus behind the hook layer, a host that records messages,
// a control folder holding the model's chip image, and a list of the pauses the link asked for.
class UsbSearchTest : public tvtest::IsolatedTest {
protected:
    // The backend is one setting for the whole process, so each test installs its own. The members
    // below have their initial values before this body runs, which is why bus, hooks, folder and
    // chipImage can be used here.
    UsbSearchTest() {
        platform::usb::SetBackend(std::make_shared<HookedBackend>(bus.Backend(), hooks));
        tvtest::WriteFile(folder + "/qlxmaster_tvw.bix", chipImage);
    }
    // The body runs before the members are destroyed, so the process-wide backend is replaced
    // while the bus and the hooks it refers to still exist.
    ~UsbSearchTest() override { platform::usb::SetBackend(nullptr); }

    tvusb::UsbTimings Timings() {
        tvusb::UsbTimings t;
        // Pauses are noted instead of slept, which keeps the tests fast and lets them check the
        // lengths and the order. The lambda holds `this`, so a library made with these timings
        // must not outlive the fixture.
        t.sleep = [this](uint32_t ms) { waits.push_back(ms); };
        // Short enough for the time-out test to wait it out in real time. The number also appears
        // in the log line that test compares word for word.
        t.searchMutexWaitMs = 30;
        return t;
    }

    // The port decides the unit's place: port 2 gives the path "1-2". The digit is the unit number
    // stored in its EEPROM, and it need not follow the port order.
    std::shared_ptr<usbsim::Unit> Add(uint8_t port, char digit = '0', uint16_t maxPacket = 512) {
        usbsim::UnitConfig c;
        c.ports = {port};
        c.unitDigit = digit;
        c.maxPacket = maxPacket;
        return bus.Add(c);
    }

    // Texts of the requests of one kind that reached the host.
    std::vector<std::string> Texts(MessageKind kind) const {
        std::vector<std::string> out;
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST && m.wParam == static_cast<WPARAM>(kind)) out.push_back(m.text);
        return out;
    }
    std::vector<std::string> LogLines() const { return Texts(MK_LOG); }

    std::vector<std::string> OpenPlaces(const CUSBLibrary& lib) const {
        std::vector<std::string> out;
        for (const auto& u : lib.units) out.push_back(u->location.PortPath());
        return out;
    }

    // The unit's chip runs the whole image loaded through the search.
    static bool RunsImage(const usbsim::Unit& unit, const std::string& image) {
        // The digest covers just the first image.size() bytes of the chip's RAM, so a shorter
        // image is not disturbed by what lies behind it. Running and InReset are asked as well,
        // because a correct RAM alone does not mean the firmware was started.
        return unit.Running() && !unit.InReset() && unit.RamDigest(image.size()) == DigestOf(image);
    }

    usbsim::Bus bus;
    DeviceHooks hooks;
    tvtest::RecordingHost host;
    std::string folder = env.Path("control");
    // 8192 bytes fill the chip's RAM exactly; one byte more is refused by the loader.
    std::string chipImage = Bytes(8192, 5);
    std::vector<uint32_t> waits;
};

// One bus layout and the result expected of a search on it. The three result lists run in
// parallel: entry i of `opened`, `numbers` and `slots` describes the same unit.
struct SearchCase {
    const char* what;
    std::vector<std::pair<uint8_t, char>> units;  // port, unit digit; added in this order
    // -1 takes units of any number, two at most in these cases; 0 and above asks for the unit with
    // that number.
    int wanted;
    std::vector<std::string> opened;  // port paths in list order
    std::vector<int> numbers;
    // A slot is the unit's place among all present units, opened or not. With units on ports 1, 2
    // and 3 and unit 1 wanted, the one opened at 1-2 has slot 1 although it is the only one in the
    // list.
    std::vector<int> slots;
    const char* logPart;  // a log line that must be there; null: none asked
};

TEST_F(UsbSearchTest, OpensUnitsInSlotOrderOrTheWantedUnit) {
    // In the first case port 2 is added before port 1, yet 1-1 must come first, which gives the
    // unit numbers 1, 0 with the slots 0, 1. In the last case the digit is a space, counted as 0,
    // so the search for unit 0 passes over 1-1 and opens 1-2.
    const std::vector<SearchCase> cases = {
        {"two units, added out of order", {{2, '0'}, {1, '1'}}, -1, {"1-1", "1-2"}, {1, 0}, {0, 1}, nullptr},
        {"three units: the first two", {{3, '2'}, {1, '0'}, {2, '1'}}, -1, {"1-1", "1-2"}, {0, 1}, {0, 1}, nullptr},
        {"wanted unit 1", {{1, '0'}, {2, '1'}, {3, '2'}}, 1, {"1-2"}, {1}, {1}, "is unit 0, not the wanted unit 1"},
        {"wanted unit 3 absent", {{1, '0'}, {2, '1'}}, 3, {}, {}, {}, "is unit 1, not the wanted unit 3"},
        {"a non-digit counts as unit 0", {{1, '1'}, {2, ' '}}, 0, {"1-2"}, {0}, {1}, "not a digit (0x20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        usbsim::Bus fresh;
        platform::usb::SetBackend(fresh.Backend());
        host.clear();
        std::vector<std::shared_ptr<usbsim::Unit>> added;
        for (auto [port, digit] : c.units) {
            usbsim::UnitConfig cfg;
            cfg.ports = {port};
            cfg.unitDigit = digit;
            added.push_back(fresh.Add(cfg));
        }
        {
            // The library sits in an inner scope so that its destructor has run before the last
            // loop asks whether every slot lock is free.
            CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
            // The second argument 1 makes the search skip units whose slot lock is held elsewhere;
            // the result is the number of units opened.
            EXPECT_EQ(lib.FindUsbUnits(c.wanted, 1), static_cast<int>(c.opened.size()));
            EXPECT_EQ(OpenPlaces(lib), c.opened);
            EXPECT_EQ(lib.found, !c.opened.empty());
            EXPECT_EQ(lib.PacketSize, c.opened.empty() ? 0 : 512);
            std::vector<int> numbers, slots;
            for (const auto& u : lib.units) {
                numbers.push_back(u->unitNumber);
                slots.push_back(u->slot);
                EXPECT_EQ(u->packetSize, 512);
                EXPECT_TRUE(platform::NamedMutex::IsHeld("Tarvel-W USB" + u->location.PortPath()));
                EXPECT_TRUE(RunsImage(*fresh.At(u->location), chipImage));
            }
            EXPECT_EQ(numbers, c.numbers);
            EXPECT_EQ(slots, c.slots);
            if (c.logPart) {
                EXPECT_TRUE(Contains(LogLines(), c.logPart));
            }
            // A unit after the end of the search is never touched.
            for (const auto& u : fresh.Units()) {
                bool open = std::find(c.opened.begin(), c.opened.end(), u->Info().location.PortPath()) !=
                            c.opened.end();
                // Asked only for a search of any unit. When a number is wanted, the search has to
                // work on a unit before it can tell that the number is another one, so chip writes
                // on an unopened unit are expected there.
                if (!open && c.wanted == -1) {
                    EXPECT_TRUE(u->ChipWrites().empty());
                }
            }
            // Only open units keep their slot lock.
            for (const auto& u : fresh.Units()) {
                std::string path = u->Info().location.PortPath();
                bool open = std::find(c.opened.begin(), c.opened.end(), path) != c.opened.end();
                EXPECT_EQ(platform::NamedMutex::IsHeld("Tarvel-W USB" + path), open) << path;
            }
        }
        // Deleting the unit list frees every slot.
        for (const auto& u : fresh.Units())
            EXPECT_FALSE(platform::NamedMutex::IsHeld("Tarvel-W USB" + u->Info().location.PortPath()));
    }
}

TEST_F(UsbSearchTest, UnitsOpenInAnotherProcessAreSkipped) {
    Add(1, '0');
    Add(2, '1');
    Add(3, '2');
    // The child process holds the slot lock of 1-1. That unit still counts as slot 0, so the first
    // unit opened below is 1-2 with slot 1.
    LockHolder other("Tarvel-W USB1-1");
    ASSERT_TRUE(other.held());

    CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
    EXPECT_EQ(lib.FindUsbUnits(-1, 1), 2);
    EXPECT_EQ(OpenPlaces(lib), (std::vector<std::string>{"1-2", "1-3"}));
    EXPECT_EQ(lib.units[0]->slot, 1);
    EXPECT_TRUE(Contains(LogLines(), "USB unit 1-1 (slot 0) skipped"));
    EXPECT_TRUE(bus.Units()[0]->ChipWrites().empty());

    // Another control of this process counts like another process.
    CUSBLibrary second(TarvelWValues(), host.hwnd(), folder, Timings());
    // Nothing is left to open: the child holds 1-1, and `lib` still holds 1-2 and 1-3.
    EXPECT_EQ(second.FindUsbUnits(-1, 1), 0);
    EXPECT_FALSE(second.found);

    // Without skipping, a held unit is tried all the same; the unit list
    // does not take a lock it cannot have.
    lib.RemoveAllUnits();
    host.clear();
    // Wanted unit 0 with skipping off: the child still holds the lock of 1-1, but the unit opens
    // and the conflict is only logged.
    EXPECT_EQ(lib.FindUsbUnits(0, 0), 1);
    EXPECT_EQ(OpenPlaces(lib), (std::vector<std::string>{"1-1"}));
    EXPECT_TRUE(Contains(LogLines(), "USB unit 1-1 (slot 0): another control or process has it open"));
}

TEST_F(UsbSearchTest, SearchHeldByAnotherProcessGivesUpAfterItsTimeOut) {
    auto unit = Add(1);
    CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
    // A unit is opened first so that the failing search below also has to clear an earlier result:
    // the list, `found` and PacketSize.
    ASSERT_EQ(lib.FindUsbUnits(-1, 1), 1);
    {
        LockHolder other("Tarvel-W USB");
        ASSERT_TRUE(other.held());
        // Forgets the chip writes of the first search; otherwise the check that the second one
        // touched nothing would fail.
        unit->ResetRecords();
        host.clear();
        EXPECT_EQ(lib.FindUsbUnits(-1, 1), 0);
        EXPECT_FALSE(lib.found);
        EXPECT_TRUE(lib.units.empty());
        EXPECT_EQ(lib.PacketSize, 0);
        EXPECT_TRUE(unit->ChipWrites().empty());
        EXPECT_EQ(LogLines(),
                  std::vector<std::string>{
                      "USB unit search: another search held \"Tarvel-W USB\" for more than 30 ms; no unit opened."});
    }
    EXPECT_EQ(lib.FindUsbUnits(-1, 1), 1);
    EXPECT_FALSE(platform::NamedMutex::IsHeld("Tarvel-W USB"));  // released at the end of the search

    // A lock that cannot be made at all says so.
    const std::string blocked = env.Path("file");
    tvtest::WriteFile(blocked, "x");
    // The runtime folder is placed below a plain file, where no folder can be created, so making
    // the lock fails for a reason other than another holder.
    setenv("TARVEL_RUNTIME_DIR", (blocked + "/run").c_str(), 1);
    host.clear();
    EXPECT_EQ(lib.FindUsbUnits(-1, 1), 0);
    EXPECT_TRUE(lib.units.empty());
    EXPECT_TRUE(Contains(LogLines(), "USB unit search: the lock \"Tarvel-W USB\" cannot be created"));
    // The variable belongs to the whole process, so it is set back for whatever runs next.
    setenv("TARVEL_RUNTIME_DIR", env.runtimeDir().c_str(), 1);
}

TEST_F(UsbSearchTest, UnitsClosedOnAnotherThreadFreeTheirSlots) {
    Add(1);
    Add(2);
    CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
    ASSERT_EQ(lib.FindUsbUnits(-1, 1), 2);
    // The units are opened on the test's thread and closed on another. The slot locks must come
    // free all the same, so their release may not depend on the thread that took them.
    std::thread([&] { lib.RemoveAllUnits(); }).join();
    EXPECT_FALSE(platform::NamedMutex::IsHeld("Tarvel-W USB1-1"));
    EXPECT_FALSE(platform::NamedMutex::IsHeld("Tarvel-W USB1-2"));
    CUSBLibrary other(TarvelWValues(), host.hwnd(), folder, Timings());
    EXPECT_EQ(other.FindUsbUnits(-1, 1), 2);
}

// One way to spoil a unit and a part of the log line that must name the reason.
struct RefusalCase {
    const char* what;
    std::function<void(usbsim::Unit&)> spoil;
    const char* logPart;
};

TEST_F(UsbSearchTest, UnitsFailingACheckAreNotOpenedAndSaySo) {
    const std::vector<RefusalCase> cases = {
        {"wrong boot marker", [](usbsim::Unit& u) { u.SetFault(usbsim::Fault::WrongHeader); },
         "does not start with the boot header of a Tarvel-W unit"},
        {"another model's product id in the header",
         [](usbsim::Unit& u) {
             auto e = u.Eeprom();
             // Byte 3 of the header is the low byte of the product id. 0x16 belongs to the
             // Tarvel-P, while the marker bytes before it stay right, so only the id can cause the
             // refusal.
             e[3] = 0x16;
             u.SetEeprom(e);
         },
         "does not start with the boot header"},
        {"chip load refused", [](usbsim::Unit& u) { u.SetFault(usbsim::Fault::ChipLoadRefused); },
         "the interface chip firmware did not load"},
        {"EEPROM read failure", [](usbsim::Unit& u) { u.SetFault(usbsim::Fault::EepromReadFailure); },
         "its EEPROM could not be read"},
        {"interface busy", [](usbsim::Unit& u) { u.SetFault(usbsim::Fault::InterfaceBusy); },
         "not opened: interface busy"},
        {"packet size below 32", [](usbsim::Unit& u) { u.SetFault(usbsim::Fault::SmallMaxPacket); },
         "its packet size 16 is below 32 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        usbsim::Bus fresh;
        platform::usb::SetBackend(fresh.Backend());
        host.clear();
        // The spoilt unit comes first, at port 1. The good one behind it must still open with slot
        // 1, which shows that a refusal neither ends the search nor shifts the slots.
        usbsim::UnitConfig bad, good;
        bad.ports = {1};
        good.ports = {2};
        auto spoilt = fresh.Add(bad);
        fresh.Add(good);
        c.spoil(*spoilt);

        CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
        EXPECT_EQ(lib.FindUsbUnits(-1, 1), 1);
        EXPECT_EQ(OpenPlaces(lib), std::vector<std::string>{"1-2"});
        EXPECT_EQ(lib.units[0]->slot, 1);
        auto lines = LogLines();
        EXPECT_TRUE(Contains(lines, std::string("USB unit 1-1 (slot 0)"))) << ::testing::PrintToString(lines);
        EXPECT_TRUE(Contains(lines, c.logPart)) << ::testing::PrintToString(lines);
        // A refused unit's slot lock is given back at once, while the library still holds the good
        // unit, so that another process may try it.
        EXPECT_FALSE(platform::NamedMutex::IsHeld("Tarvel-W USB1-1"));
        EXPECT_TRUE(Texts(MK_WARNING).empty());
    }
}

TEST_F(UsbSearchTest, PacketSizeIsTakenPerUnit) {
    // Each unit keeps its own size and the library reports the larger one: 64 and 512 give 512 in
    // either order. The pair of 32s is the smallest size the search accepts.
    for (auto [first, second] : {std::pair<uint16_t, uint16_t>{64, 512}, {512, 64}, {32, 32}}) {
        SCOPED_TRACE(::testing::PrintToString(std::pair{first, second}));
        usbsim::Bus fresh;
        platform::usb::SetBackend(fresh.Backend());
        usbsim::UnitConfig a, b;
        a.ports = {1};
        a.maxPacket = first;
        b.ports = {2};
        b.maxPacket = second;
        fresh.Add(a);
        fresh.Add(b);
        CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
        ASSERT_EQ(lib.FindUsbUnits(-1, 1), 2);
        EXPECT_EQ(lib.units[0]->packetSize, first);
        EXPECT_EQ(lib.units[1]->packetSize, second);
        EXPECT_EQ(lib.PacketSize, std::max(first, second));
    }
}

TEST_F(UsbSearchTest, UnitWithoutAccessRightsIsLoggedAndReported) {
    auto denied = Add(1);
    denied->SetFault(usbsim::Fault::NoAccess);
    Add(2);
    // The node path is read from the unit because both the log line and the warning must contain
    // it.
    const std::string node = denied->Info().location.NodePath();

    CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
    // Counting needs no access: the refused unit is still present and is counted.
    EXPECT_EQ(lib.CountPresentUnits(), 2);
    EXPECT_EQ(lib.FindUsbUnits(-1, 1), 1);
    EXPECT_EQ(OpenPlaces(lib), std::vector<std::string>{"1-2"});
    EXPECT_TRUE(Contains(LogLines(), "USB unit 1-1 (slot 0) not opened: no access rights to " + node));
    EXPECT_EQ(Texts(MK_WARNING),
              std::vector<std::string>{"Cannot open the Tarvel-W unit at " + node +
                                       ": no access rights. Install the udev rule deps/60-tarvel-usb.rules (see the "
                                       "README) and plug the unit in again."});
    // The report comes after the search has given its lock back.
    EXPECT_FALSE(platform::NamedMutex::IsHeld("Tarvel-W USB"));

    EXPECT_EQ(lib.DetectWindowsKind(), 0);
    host.clear();
    // There is no driver to install here, so the call returns false and points to the udev rule in
    // the log.
    EXPECT_FALSE(lib.InstallUsbDriver());
    EXPECT_TRUE(Contains(LogLines(), "deps/60-tarvel-usb.rules"));
}

TEST_F(UsbSearchTest, OldDriverVersionAsksForTheInstaller) {
    Add(1);
    // The limit lies between the first two versions: 0x03040162 asks for the installer, 0x03040163
    // does not. Version 0 does not ask either, although it is the smallest number.
    const std::vector<std::pair<uint32_t, bool>> cases = {
        {0x03040162, true}, {0x03040163, false}, {0, false}, {0x01000000, true}};
    for (auto [version, asks] : cases) {
        SCOPED_TRACE(version);
        hooks.driverVersion = version;
        host.clear();
        CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
        EXPECT_EQ(lib.FindUsbUnits(-1, 1), 1);  // no installer: the unit opens as it is
        EXPECT_EQ(Contains(LogLines(), "No USB driver is installed on this system"), asks);
    }
}

TEST_F(UsbSearchTest, ChipFirmwareFallsBackToTheCommonImage) {
    auto unit = Add(1);
    // Differs from the model's image in both size and seed, so the digest tells which of the two
    // was loaded.
    const std::string common = Bytes(6000, 9);
    tvtest::WriteFile(folder + "/qlxmaster.bix", common);
    {
        // Each step has its own library in its own scope, so the unit is closed and its slot free
        // before the next search.
        CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
        ASSERT_EQ(lib.FindUsbUnits(-1, 1), 1);
        EXPECT_TRUE(RunsImage(*unit, chipImage));  // the model's own image first
    }
    std::filesystem::remove(folder + "/qlxmaster_tvw.bix");
    {
        CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
        ASSERT_EQ(lib.FindUsbUnits(-1, 1), 1);
        EXPECT_TRUE(RunsImage(*unit, common));
    }
    std::filesystem::remove(folder + "/qlxmaster.bix");
    {
        host.clear();
        CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
        EXPECT_EQ(lib.FindUsbUnits(-1, 1), 0);
        EXPECT_FALSE(lib.found);
        EXPECT_TRUE(Contains(LogLines(), "Interface chip firmware " + folder + "/qlxmaster.bix cannot be opened."));
    }
    // A FIFO in its place is refused at once, never waited on.
    ASSERT_EQ(mkfifo((folder + "/qlxmaster.bix").c_str(), 0600), 0);
    {
        // Opening a FIFO for reading normally blocks until a writer comes. A loader that opened it
        // plainly would hang the test here instead of failing it.
        host.clear();
        CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
        EXPECT_EQ(lib.FindUsbUnits(-1, 1), 0);
        EXPECT_TRUE(Contains(LogLines(), "Interface chip firmware " + folder + "/qlxmaster.bix cannot be opened."));
    }
}

// One image size and the RAM writes it must produce, or the reason for the refusal.
struct ChipLoadCase {
    const char* what;
    size_t size;
    bool loads;
    std::vector<std::pair<uint16_t, size_t>> writes;  // address, length of each RAM write
    const char* logPart;
};

TEST_F(UsbSearchTest, ChipLoadSendsTheWholeImageAtItsAddresses) {
    // The image goes out in pieces of at most 4096 bytes, each at its own offset: 5001 bytes
    // become 4096 at 0x0000 and 905 at 0x1000. The size is judged before anything is sent, so 0
    // and 8193 bytes give no write.
    const std::vector<ChipLoadCase> cases = {
        {"full RAM", 8192, true, {{0x0000, 4096}, {0x1000, 4096}}, nullptr},
        {"odd length", 5001, true, {{0x0000, 4096}, {0x1000, 905}}, nullptr},
        {"one byte", 1, true, {{0x0000, 1}}, nullptr},
        {"empty", 0, false, {}, "refused: it is empty"},
        {"larger than the RAM", 8193, false, {}, "refused: it is larger than the chip's RAM"},
    };
    auto unit = Add(1);
    CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear();
        waits.clear();
        // Unplugging and plugging in again takes the firmware of the previous case away. The unit
        // may get a new address by this, so its location is asked again for the Open below.
        bus.Remove(unit);
        bus.Plug(unit);  // a chip without firmware
        unit->ResetRecords();
        const std::string image = Bytes(c.size, static_cast<uint8_t>(c.size));
        const std::string path = env.Path("image.bix");
        tvtest::WriteFile(path, image);
        Status status;
        auto device = platform::usb::CurrentBackend()->Open(unit->Info().location, &status);
        ASSERT_TRUE(device);

        EXPECT_EQ(lib.LoadUsbChipFirmware(*device, path), c.loads ? TRUE : FALSE);
        std::vector<std::pair<uint16_t, size_t>> ram;
        // Writes to the CPU control address hold and release the chip and are no part of the
        // image, so they are left out of the comparison.
        for (const auto& w : unit->ChipWrites())
            if (w.address != usbsim::kCpuControl) ram.emplace_back(w.address, w.length);
        EXPECT_EQ(ram, c.writes);
        if (c.loads) {
            EXPECT_TRUE(RunsImage(*unit, image));
            EXPECT_EQ(waits, std::vector<uint32_t>{100});
        } else {
            EXPECT_TRUE(unit->ChipWrites().empty());  // the chip is not even reset
            EXPECT_FALSE(unit->Running());
            EXPECT_TRUE(Contains(LogLines(), c.logPart)) << ::testing::PrintToString(LogLines());
        }
    }
}

TEST_F(UsbSearchTest, ChipLoadRefusedByTheChipIsAFailure) {
    auto unit = Add(1);
    unit->SetFault(usbsim::Fault::ChipLoadRefused);
    tvtest::WriteFile(env.Path("image.bix"), chipImage);
    Status status;
    auto device = platform::usb::CurrentBackend()->Open(unit->Info().location, &status);
    ASSERT_TRUE(device);
    // No search is made: the loader works on the device handed to it, and the library has no unit
    // in its list.
    CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
    EXPECT_FALSE(lib.LoadUsbChipFirmware(*device, env.Path("image.bix")));
    EXPECT_FALSE(unit->Running());
    EXPECT_TRUE(Contains(LogLines(), "Interface chip firmware load:"));
}

// Opens one unit with the digit 3 before each test, using a model row the test may change, and
// then clears all records so that a test sees only its own traffic.
class UsbEepromTest : public UsbSearchTest {
protected:
    // SetUp rather than a constructor, because ASSERT_EQ returns from the function, which a
    // constructor does not allow.
    void SetUp() override {
        unit = Add(1, '3');
        lib = std::make_unique<CUSBLibrary>(row.model, host.hwnd(), folder, Timings());
        ASSERT_EQ(lib->FindUsbUnits(-1, 1), 1);
        open = lib->units[0].get();
        unit->ResetRecords();
        host.clear();
        waits.clear();
    }

    // Declared before `lib`, so the row is destroyed after the library that was built from it.
    Row row;
    std::shared_ptr<usbsim::Unit> unit;
    std::unique_ptr<CUSBLibrary> lib;
    // Points into lib->units and stays valid until the list is cleared or another search rebuilds
    // it.
    CUSBDevice* open = nullptr;
};

TEST_F(UsbEepromTest, ReadGivesExactlyTheAskedBytes) {
    const auto eeprom = unit->Eeprom();
    struct Read {
        uint16_t address;
        size_t length;
    };
    for (Read r : {Read{0, 8192}, Read{0x1F30, 16}, Read{0x1F3A, 1}, Read{0, 4}}) {
        SCOPED_TRACE(r.address);
        // Guards on both sides: nothing is written outside the asked bytes,
        // also when the length is below the unit's two leading packets.
        std::vector<uint8_t> buffer(r.length + 64, 0xC3);
        // The target starts 32 bytes into a buffer of length + 64, which leaves 32 guard bytes on
        // each side.
        ASSERT_TRUE(lib->ReadUnitEeprom(*open, r.address, r.length, buffer.data() + 32));
        EXPECT_TRUE(std::equal(buffer.begin() + 32, buffer.begin() + 32 + r.length, eeprom.begin() + r.address));
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 32, [](uint8_t b) { return b == 0xC3; }));
        EXPECT_TRUE(std::all_of(buffer.end() - 32, buffer.end(), [](uint8_t b) { return b == 0xC3; }));
    }
    // 0x1F30 starts the text "SERIAL 0x03". Its digit is the eleventh character, which puts it at
    // 0x1F3A.
    EXPECT_EQ(eeprom[0x1F3A], '3');
    EXPECT_EQ(open->unitNumber, 3);
}

TEST_F(UsbEepromTest, FailedOrShortReadIsRefusedWithoutTouchingTheBuffer) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* logPart;
    };
    const std::vector<Case> cases = {
        {"no data", [&] { unit->SetFault(usbsim::Fault::EepromReadFailure); }, "EEPROM read failed (time-out)"},
        {"short data",
         [&] {
             hooks.cutReadsOf = 8192;
             hooks.cutTo = 100;
         },
         "EEPROM read gave 100 of 8192 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear();
        c.spoil();
        std::vector<uint8_t> buffer(8192, 0xC3);
        EXPECT_FALSE(lib->ReadUnitEeprom(*open, 0, buffer.size(), buffer.data()));
        // Even the 100 bytes that did arrive must not show up here: the caller's buffer is filled
        // only from a complete read.
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xC3; }));
        EXPECT_TRUE(Contains(LogLines(), "USB unit 1-1 (slot 0): " + std::string(c.logPart)))
            << ::testing::PrintToString(LogLines());
        unit->ClearFaults();
        // Switches the cut off for the next case. The open device sees the change at once because
        // it refers to this object.
        hooks = {};
    }
}

TEST_F(UsbEepromTest, WriteIsReadBack) {
    struct Case {
        const char* what;
        uint16_t address;
        std::string data;
        std::vector<size_t> packets;  // bytes of each packet on the wire
    };
    // A packet carries up to 60 data bytes and 5 bytes of framing: 16 bytes make one packet of 21,
    // and 121 make 65, 65 and 6. Exactly 60 bytes make a single packet, with no empty one behind
    // it. The explicit length 16 keeps the zero bytes after the text.
    const std::vector<Case> cases = {
        {"unit number text", 0x1F30, std::string("SERIAL 0x07\0\0\0\0\0", 16), {21}},
        {"61 bytes", 0x0100, Bytes(61, 1), {65, 6}},
        {"exactly 60 bytes", 0x0200, Bytes(60, 2), {65}},
        {"121 bytes", 0x1E00, Bytes(121, 3), {65, 65, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unit->ResetRecords();
        waits.clear();
        // The old contents are patched with the written bytes and then compared whole, which also
        // catches a stray write at any other address.
        auto before = unit->Eeprom();
        const auto* data = reinterpret_cast<const uint8_t*>(c.data.data());
        EXPECT_TRUE(lib->WriteUnitEeprom(*open, c.address, c.data.size(), data));
        auto after = unit->Eeprom();
        EXPECT_TRUE(std::equal(data, data + c.data.size(), after.begin() + c.address));
        std::copy(data, data + c.data.size(), before.begin() + c.address);
        EXPECT_EQ(after, before);  // nothing else changed
        std::vector<size_t> packets;
        for (const auto& t : unit->Transfers())
            if (t.endpoint == tvusb::kEpEepromOut) packets.push_back(t.requested);
        EXPECT_EQ(packets, c.packets);
        // One pause for the whole write, however many packets it took.
        EXPECT_EQ(waits, std::vector<uint32_t>{100});
    }
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(UsbEepromTest, WriteProtectedUnitIsRefused) {
    unit->SetFault(usbsim::Fault::WriteProtected);
    const auto before = unit->Eeprom();
    const std::string text("SERIAL 0x05\0\0\0\0\0", 16);
    EXPECT_FALSE(lib->WriteUnitEeprom(*open, 0x1F30, text.size(), reinterpret_cast<const uint8_t*>(text.data())));
    EXPECT_EQ(unit->Eeprom(), before);
    // The packets did reach the unit and were dropped there without an error, so the refusal can
    // only come from reading the bytes back.
    EXPECT_GT(unit->EepromCounters().ignoredWrites, 0u);
    EXPECT_TRUE(Contains(LogLines(), "USB unit 1-1 (slot 0): the EEPROM kept other bytes than written at 0x1F30; the "
                                     "unit may be write-protected."));
}

TEST_F(UsbSearchTest, EveryTransferOfASearchHasAFiniteTimeOut) {
    auto unit = Add(1);
    CUSBLibrary lib(TarvelWValues(), host.hwnd(), folder, Timings());
    ASSERT_EQ(lib.FindUsbUnits(-1, 1), 1);
    const auto transfers = unit->Transfers();
    // With an empty list the loops below would pass without checking anything.
    ASSERT_FALSE(transfers.empty());
    for (const auto& t : transfers) {
        EXPECT_GT(t.timeoutMs, 0u);
        EXPECT_LE(t.timeoutMs, 3000u);
    }
    for (const auto& t : transfers) {
        if (t.endpoint == tvusb::kEpEepromIn) {
            EXPECT_EQ(t.timeoutMs, 2000u);
        }
    }
}

// The model traits of the search: the boot header test, the pause before
// the EEPROM read and the pipe resets.
TEST_F(UsbSearchTest, ModelTraitsShapeTheSearch) {
    // One change to the link values and its effect on a search. `waits` lists the pauses in order,
    // the one after the chip load first.
    struct Case {
        const char* what;
        std::function<void(UsbLinkValues&)> set;
        bool wrongHeaderOpens;
        std::vector<uint32_t> waits;  // of one search of one good unit
        unsigned readResets, writeResets;
    };
    const std::vector<Case> cases = {
        {"this model", [](UsbLinkValues&) {}, false, {100}, 0, 0},
        {"no header test", [](UsbLinkValues& l) { l.checksBootHeader = false; }, true, {100}, 0, 0},
        {"pause before the EEPROM", [](UsbLinkValues& l) { l.pauseBeforeEepromMs = 1000; }, false, {100, 1000}, 0,
         0},
        {"pipe resets", [](UsbLinkValues& l) { l.resetsPipeBeforeEeprom = true; }, false, {100}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Row row;
        // Must come before the library is built, so that the whole search sees the changed values.
        c.set(row.link);
        usbsim::Bus fresh;
        platform::usb::SetBackend(fresh.Backend());
        usbsim::UnitConfig cfg;
        cfg.ports = {1};
        auto unit = fresh.Add(cfg);

        CUSBLibrary lib(row.model, host.hwnd(), folder, Timings());
        // `waits` belongs to the fixture and runs on through all cases, so it is emptied before
        // each search.
        waits.clear();
        ASSERT_EQ(lib.FindUsbUnits(-1, 1), 1);
        EXPECT_EQ(waits, c.waits);
        const std::string text("SERIAL 0x04\0\0\0\0\0", 16);
        EXPECT_TRUE(lib.WriteUnitEeprom(*lib.units[0], 0x1F30, text.size(),
                                        reinterpret_cast<const uint8_t*>(text.data())));
        // The read endpoint is reset once for the search's read and once for the read-back after
        // the write, the write endpoint only for the write itself. With the trait on that makes 2
        // and 1, otherwise 0 and 0.
        EXPECT_EQ(unit->ClearHalts(tvusb::kEpEepromIn), c.readResets * 2);  // search read and read-back
        EXPECT_EQ(unit->ClearHalts(tvusb::kEpEepromOut), c.writeResets);

        // The good unit is closed first, so the second search starts from a free slot and meets
        // the damaged header.
        lib.RemoveAllUnits();
        unit->SetFault(usbsim::Fault::WrongHeader);
        EXPECT_EQ(lib.FindUsbUnits(-1, 1), c.wrongHeaderOpens ? 1 : 0);
    }
}

}  // namespace
