// The bus of simulated units, its backend and the devices it opens; the
// unit's public members.
#include "tests/usb_sim/usb_sim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/devnotify.h"
#include "tests/usb_sim/usb_sim_internal.h"

namespace usbsim {

// Plays the part of a USB bus in memory, so code written against the platform's Backend and Device
// interfaces can run without hardware. Tests add units through Bus and steer or inspect them
// through Unit. The code under test gets a backend from the bus, lists and opens units, and its
// transfers run on the same Unit::Impl that the test sees. Where both locks are held, the bus lock
// is taken before the unit's lock, and events go out after both are released. A plug generation
// ties each opened device to one stay on the bus.
UnitInfo InfoOf(const Unit::Impl& impl) {
    UnitInfo info;
    info.location = impl.location;
    info.vendorId = impl.cfg.vendorId;
    info.productId = impl.cfg.productId;
    info.friendlyName = impl.cfg.friendlyName;
    return info;
}

// ---- unit ----

Unit::Unit(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Unit::~Unit() = default;

// Holds the unit's lock until the method returns. Getters return by value, so the copy is made
// under the lock and the caller keeps a snapshot that later transfers don't change.
#define UNIT_LOCK std::lock_guard lock(impl_->mu)

UnitInfo Unit::Info() const {
    UNIT_LOCK;
    return InfoOf(*impl_);
}

Model Unit::GetModel() const {
    UNIT_LOCK;
    return impl_->cfg.model;
}

bool Unit::Present() const {
    UNIT_LOCK;
    return impl_->present;
}

uint16_t Unit::FramePackets() const {
    UNIT_LOCK;
    return impl_->P();
}

// StallUntilReset also edits the list of halted endpoints. The endpoint comes from the fault
// options as they stand at this call, so set the options before switching the fault on.
void Unit::SetFault(Fault fault, bool on) {
    UNIT_LOCK;
    if (fault >= Fault::Count_) return;
    impl_->faults[size_t(fault)] = on;
    if (fault == Fault::StallUntilReset) {
        auto& h = impl_->halted;
        // Removing first keeps the endpoint in the list at most once when the fault is switched on
        // twice, and is all that switching it off needs.
        h.erase(std::remove(h.begin(), h.end(), impl_->faultOptions.stallEndpoint), h.end());
        if (on) h.push_back(impl_->faultOptions.stallEndpoint);
    }
}

bool Unit::HasFault(Fault fault) const {
    UNIT_LOCK;
    return fault < Fault::Count_ && impl_->faults[size_t(fault)];
}

// Lifts every halt, whatever put it there, but leaves the fault options and the command scripts as
// they are.
void Unit::ClearFaults() {
    UNIT_LOCK;
    impl_->faults.reset();
    impl_->halted.clear();
}

void Unit::SetFaultOptions(const FaultOptions& options) {
    UNIT_LOCK;
    impl_->faultOptions = options;
}

void Unit::SetScript(uint32_t code, const CommandScript& script) {
    UNIT_LOCK;
    impl_->scripts[code] = script;
}

// A code without a script of its own gets the default for the unit's model, so the caller can't
// tell from the result which of the two it got.
CommandScript Unit::Script(uint32_t code) const {
    UNIT_LOCK;
    auto it = impl_->scripts.find(code);
    return it != impl_->scripts.end() ? it->second : DefaultScript(impl_->cfg.model, code);
}

void Unit::SetFirmwareId(std::string id) {
    UNIT_LOCK;
    impl_->cfg.firmwareId = std::move(id);
}

void Unit::SetSelectedDevice(uint32_t packIndex, uint32_t deviceNumber) {
    UNIT_LOCK;
    impl_->cfg.packIndex = packIndex;
    impl_->cfg.deviceNumber = deviceNumber;
}

void Unit::SetAdapterCounts(const std::array<std::array<uint16_t, 2>, 16>& counts, size_t bytes) {
    UNIT_LOCK;
    std::vector<uint8_t> block(kBlockBytes, 0);
    for (size_t n = 0; n < counts.size(); ++n)
        for (size_t k = 0; k < 2; ++k) {
            // Each count is stored low byte first, four bytes to a row. For example, counts[3][1]
            // = 0x0102 puts 0x02 at offset 14 and 0x01 at offset 15.
            block[4 * n + 2 * k] = uint8_t(counts[n][k]);
            block[4 * n + 2 * k + 1] = uint8_t(counts[n][k] >> 8);
        }
    impl_->adapterBlock = std::move(block);
    impl_->adapterBytes = std::min(bytes, kBlockBytes);
}

std::vector<std::vector<uint8_t>> Unit::SectorBlocks() const {
    UNIT_LOCK;
    return impl_->sectorBlocks;
}

void Unit::SetUploadSource(UploadSource source) {
    UNIT_LOCK;
    impl_->uploadSource = std::move(source);
}

// Takes no lock here, since SetUploadSource takes it. The image sits behind a shared pointer, so
// copies of the lambda share one buffer.
void Unit::SetUploadImage(uint64_t base, std::vector<uint8_t> image) {
    auto data = std::make_shared<const std::vector<uint8_t>>(std::move(image));
    SetUploadSource([base, data](uint32_t, uint64_t address, std::span<uint8_t> out) {
        for (size_t i = 0; i < out.size(); ++i) {
            uint64_t a = address + i;
            // Testing a >= base first keeps the subtraction from wrapping. Bytes outside the image
            // stay as the caller left them: with base 0x1000 and 16 bytes of image, an 8-byte read
            // at 0x100C fills out[0] to out[3] and leaves the rest.
            if (a >= base && a - base < data->size()) out[i] = (*data)[size_t(a - base)];
        }
    });
}

std::vector<uint8_t> Unit::Eeprom() const {
    UNIT_LOCK;
    return impl_->eeprom;
}

// Overwrites from offset 0. Shorter input leaves the tail unchanged and longer input is cut at
// kEepromBytes, the size Bus::Add gives the array.
void Unit::SetEeprom(std::span<const uint8_t> bytes) {
    UNIT_LOCK;
    std::copy_n(bytes.begin(), std::min(bytes.size(), kEepromBytes), impl_->eeprom.begin());
}

bool Unit::WriteProtected() const {
    UNIT_LOCK;
    return impl_->writeProtected;
}

void Unit::SetWriteProtected(bool on) {
    UNIT_LOCK;
    impl_->writeProtected = on;
}

EepromStats Unit::EepromCounters() const {
    UNIT_LOCK;
    return impl_->eepromStats;
}

bool Unit::Running() const {
    UNIT_LOCK;
    return impl_->running;
}

bool Unit::InReset() const {
    UNIT_LOCK;
    return impl_->inReset;
}

std::vector<uint8_t> Unit::Ram() const {
    UNIT_LOCK;
    return impl_->ram;
}

uint64_t Unit::RamDigest(size_t length) const {
    UNIT_LOCK;
    // The length is clipped because first() must not be asked for more than the span holds.
    return Digest(std::span<const uint8_t>(impl_->ram).first(std::min(length, impl_->ram.size())));
}

std::vector<ChipWrite> Unit::ChipWrites() const {
    UNIT_LOCK;
    return impl_->chipWrites;
}

std::vector<FrameRecord> Unit::Frames() const {
    UNIT_LOCK;
    return impl_->frames;
}

size_t Unit::FramesWhileReplyPending() const {
    UNIT_LOCK;
    return impl_->framesWhileReplyPending;
}

uint32_t Unit::RunningCode() const {
    UNIT_LOCK;
    return impl_->opCode;
}

unsigned Unit::PollsAnswered() const {
    UNIT_LOCK;
    return impl_->pollsAnswered;
}

std::vector<DownloadRecord> Unit::Downloads() const {
    UNIT_LOCK;
    return impl_->downloads;
}

std::vector<KeptDownload> Unit::TablesAndPackages() const {
    UNIT_LOCK;
    return impl_->kept;
}

std::vector<UploadRecord> Unit::Uploads() const {
    UNIT_LOCK;
    return impl_->uploads;
}

bool Unit::ReadStored(uint64_t address, std::span<uint8_t> out) const {
    UNIT_LOCK;
    return impl_->store.Read(address, out);
}

std::vector<TransferRecord> Unit::Timeouts() const {
    UNIT_LOCK;
    return impl_->timeouts;
}

std::vector<TransferRecord> Unit::Transfers() const {
    UNIT_LOCK;
    return impl_->transfers;
}

unsigned Unit::ClearHalts(uint8_t endpoint) const {
    UNIT_LOCK;
    auto it = impl_->clearHalts.find(endpoint);
    return it == impl_->clearHalts.end() ? 0 : it->second;
}

unsigned Unit::MaxTimeoutAsked() const {
    UNIT_LOCK;
    return impl_->maxTimeout;
}

// Clears logs, counters and stored data only. Faults, scripts, RAM and EEPROM contents stay, so a
// test can start a new phase on the same unit.
void Unit::ResetRecords() {
    UNIT_LOCK;
    Impl& u = *impl_;
    u.frames.clear();
    u.framesWhileReplyPending = 0;
    // The record of a transfer still running stays: its next block goes there.
    u.downloads.erase(u.downloads.begin(), u.downloads.end() - (u.downloading && !u.downloads.empty() ? 1 : 0));
    // With three records and an upload running, the first two go and the last stays. With none
    // running, or an empty list, the range covers the whole list.
    u.uploads.erase(u.uploads.begin(), u.uploads.end() - (u.uploading && !u.uploads.empty() ? 1 : 0));
    u.kept.erase(u.kept.begin(), u.kept.end() - (u.downloading && !u.kept.empty() ? 1 : 0));
    u.store.Clear();
    u.sectorBlocks.clear();
    u.timeouts.clear();
    u.transfers.clear();
    u.maxTimeout = 0;
    u.chipWrites.clear();
    u.eepromStats = {};
    u.clearHalts.clear();
    u.pollsAnswered = 0;
}

#undef UNIT_LOCK

// ---- device ----

namespace {

using platform::usb::Device;

// A handle for one stay of the unit on the bus. The shared pointer to the unit keeps the raw impl_
// valid, and the weak pointer lets the bus state go while a device is still open.
class SimDevice final : public Device {
public:
    SimDevice(std::shared_ptr<Unit> unit, Unit::Impl* impl, uint64_t generation, UnitInfo info,
              std::weak_ptr<BusState> bus)
        : unit_(std::move(unit)), impl_(impl), generation_(generation), info_(std::move(info)), bus_(std::move(bus)) {}

    ~SimDevice() override {
        std::lock_guard lock(impl_->mu);
        // A handle from an earlier stay must not free a newer claim. If it was opened in
        // generation 1 and the unit was plugged in again and reopened in generation 2, the numbers
        // differ and the claim stays.
        if (impl_->plugGeneration == generation_) impl_->claimed = false;
    }

    TransferResult Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                           std::span<uint8_t> data, unsigned timeoutMs) override {
        std::lock_guard lock(impl_->mu);
        return impl_->Control(generation_, requestType, request, value, index, data, timeoutMs);
    }

    // Asks the unit again in each round until it gives something other than a timeout with a late
    // reply due, or the time is up. The lock is dropped between rounds, so the test and other
    // calls can reach the unit during the wait.
    TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        using namespace std::chrono;
        const auto start = steady_clock::now();
        for (;;) {
            AfterCall after;
            TransferResult r;
            uint64_t now = 0;
            bool ownClock = false;
            {
                std::lock_guard lock(impl_->mu);
                r = impl_->Bulk(generation_, endpoint, data, timeoutMs, &after);
                now = impl_->NowMs();
                ownClock = bool(impl_->cfg.clockMs);
            }
            // Unplug takes the bus lock and then this unit's lock, so it has to wait until the
            // block above has released the latter. The result already in r is still what the
            // caller gets.
            if (after.unplug)
                if (auto bus = bus_.lock()) bus->Unplug(unit_);
            // Only a late reply is waited for, up to the read's time-out.
            if (after.lateReplyAtMs == 0 || r.status != Status::Timeout) return r;
            // The wait is measured on the real clock even when the unit runs on the test's clock,
            // so a test clock that stands still can't block the call forever.
            const auto waited = uint64_t(duration_cast<milliseconds>(steady_clock::now() - start).count());
            if (waited >= timeoutMs) return r;
            // A clock of the test's moves when the test says: look at it again soon.
            uint64_t until = after.lateReplyAtMs > now ? after.lateReplyAtMs - now : 1;
            // For a reply due at 50 with the unit's clock at 20, until is 30. On a test's clock
            // that figure says nothing about real time, so the sleep is cut to 2 ms.
            if (ownClock) until = std::min<uint64_t>(until, 2);
            // The check above guarantees waited < timeoutMs, so the subtraction can't wrap. With a
            // timeout of 100 and 95 already waited, the sleep is at most 5 ms, and the unit is
            // asked once more before giving up.
            std::this_thread::sleep_for(milliseconds(std::min<uint64_t>(until, timeoutMs - waited)));
        }
    }

    uint16_t MaxPacketSize(uint8_t endpoint) override {
        std::lock_guard lock(impl_->mu);
        return impl_->MaxPacket(endpoint);
    }

    platform::usb::Status ClearHalt(uint8_t endpoint) override {
        std::lock_guard lock(impl_->mu);
        return impl_->ClearHalt(generation_, endpoint);
    }

    // Returns the copy made at opening, so it needs no lock and keeps the old address after the
    // unit is plugged in again.
    const UnitInfo& Info() const override { return info_; }

private:
    std::shared_ptr<Unit> unit_;
    Unit::Impl* impl_;
    uint64_t generation_;
    UnitInfo info_;
    std::weak_ptr<BusState> bus_;
};

// Leaves the address out, so a unit that gets a new address on replugging keeps its place in
// sorted lists.
bool PlaceLess(const UnitLocation& a, const UnitLocation& b) {
    if (a.bus != b.bus) return a.bus < b.bus;
    return a.ports < b.ports;
}

class SimBackend final : public platform::usb::Backend {
public:
    explicit SimBackend(std::shared_ptr<BusState> bus) : bus_(std::move(bus)) {}

    // Units that are claimed or have an access fault are listed too; those conditions show up in
    // Open.
    std::vector<UnitInfo> Enumerate(uint16_t vendorId, uint16_t productId) override {
        std::vector<UnitInfo> found;
        {
            std::lock_guard lock(bus_->mu);
            for (const auto& unit : bus_->units) {
                const Unit::Impl& u = *Access(*unit);
                std::lock_guard unitLock(u.mu);
                if (u.present && u.cfg.vendorId == vendorId && u.cfg.productId == productId)
                    found.push_back(InfoOf(u));
            }
        }
        std::sort(found.begin(), found.end(),
                  [](const UnitInfo& a, const UnitInfo& b) { return PlaceLess(a.location, b.location); });
        return found;
    }

    std::unique_ptr<Device> Open(const UnitLocation& where, platform::usb::Status* status) override {
        using platform::usb::Status;
        std::lock_guard lock(bus_->mu);
        for (const auto& unit : bus_->units) {
            Unit::Impl& u = *Access(*unit);
            std::lock_guard unitLock(u.mu);
            if (!u.present || !u.location.SamePlace(where)) continue;
            Status s = Status::Ok;
            // NoAccess wins when the unit is also busy.
            if (u.faults[size_t(Fault::NoAccess)]) s = Status::NoAccess;
            else if (u.faults[size_t(Fault::InterfaceBusy)] || u.claimed) s = Status::Busy;
            if (status) *status = s;
            if (s != Status::Ok) return nullptr;
            // Set under the same locks as the check above, so two callers can't both open the
            // unit. Unplug or the device's destructor clears it.
            u.claimed = true;
            return std::make_unique<SimDevice>(unit, &u, u.plugGeneration, InfoOf(u), bus_);
        }
        if (status) *status = Status::NotFound;
        return nullptr;
    }

    void Watch(bool on) override {
        std::lock_guard lock(bus_->mu);
        bus_->watching = on;
    }

    const char* Name() const override { return "simulated"; }

    // Only declared here, because UnitAccess, which its body needs, is defined further down.
    static Unit::Impl* Access(const Unit& unit);

private:
    std::shared_ptr<BusState> bus_;
};

}  // namespace

// The backend reaches the unit's inside through the bus state.
struct UnitAccess {
    static Unit::Impl* Get(const Unit& unit) { return unit.impl_.get(); }
};

Unit::Impl* SimBackend::Access(const Unit& unit) { return UnitAccess::Get(unit); }

// ---- bus ----

void BusState::Emit(const UnitInfo& info, bool arrival) {
    // The sink and flag are copied under the lock and used after it, so a sink may call back into
    // the bus without blocking on itself.
    EventSink s;
    bool watched;
    {
        std::lock_guard lock(mu);
        s = sink;
        watched = watching;
    }
    // The sink is told whether or not the backend is watching; the flag governs only the platform
    // notification.
    if (s) s(info, arrival);
    if (watched) {
        char path[32];
        std::snprintf(path, sizeof path, "usb:%u-%u", unsigned(info.location.bus), unsigned(info.location.address));
        platform::NotifyUsbEvent(info.vendorId, info.productId, arrival, path);
    }
}

// Does nothing for a unit already absent, so no second departure is reported. The unit stays in
// the bus's list and can be plugged in again.
void BusState::Unplug(const std::shared_ptr<Unit>& unit) {
    UnitInfo info;
    {
        std::lock_guard lock(mu);
        Unit::Impl& u = *UnitAccess::Get(*unit);
        std::lock_guard unitLock(u.mu);
        if (!u.present) return;
        u.present = false;
        u.claimed = false;
        u.ResetTransferState();
        u.late.clear();
        u.running = false;
        u.inReset = false;
        // Location is left untouched, so the departure event carries the address the unit had
        // while present.
        info = InfoOf(u);
    }
    Emit(info, false);
}

// Starts a new stay with a new address, cleared RAM and no claim. Configuration, EEPROM and faults
// carry over.
void BusState::PlugIn(const std::shared_ptr<Unit>& unit) {
    UnitInfo info;
    {
        std::lock_guard lock(mu);
        Unit::Impl& u = *UnitAccess::Get(*unit);
        std::lock_guard unitLock(u.mu);
        if (u.present) return;
        uint8_t& next = nextAddress[u.location.bus];
        // Each bus has its own counter, and addresses 0 and 1 are skipped. After 255 the byte
        // wraps to 0 and is lifted to 2 here.
        if (next < 2) next = 2;
        u.location.address = next++;
        u.present = true;
        // Sets handles from the previous stay apart from new ones; they pass their old number with
        // each transfer.
        ++u.plugGeneration;
        u.claimed = false;
        std::fill(u.ram.begin(), u.ram.end(), 0);
        u.running = false;
        u.inReset = false;
        u.loadedInReset = false;
        u.ResetTransferState();
        info = InfoOf(u);
    }
    Emit(info, true);
}

Bus::Bus() : state_(std::make_shared<BusState>()) {}
Bus::~Bus() = default;

// Fills in defaults on the unit's own copy of the configuration, then puts the unit on the bus and
// reports its arrival.
std::shared_ptr<Unit> Bus::Add(const UnitConfig& config) {
    auto impl = std::make_unique<Unit::Impl>();
    UnitConfig& c = impl->cfg;
    c = config;
    if (c.productId == 0) c.productId = DefaultProductId(c.model);
    if (c.friendlyName.empty()) c.friendlyName = ModelName(c.model);
    if (c.firmwareId.empty()) c.firmwareId = DefaultFirmwareId(c.model);
    if (c.maxPacket == 0) c.maxPacket = 512;
    // Zero is a valid setting here, so a negative value asks for the default: -1 becomes 1000 on
    // Model::P and 0 on other models.
    if (c.eepromReadyMs < 0) c.eepromReadyMs = c.model == Model::P ? 1000 : 0;
    impl->eeprom = c.eeprom.empty() ? DefaultEeprom(c.vendorId, c.productId, c.unitDigit, c.hwrev) : c.eeprom;
    // Tarvel-Z units keep no boot header in their EEPROM.
    if (c.eeprom.empty() && c.model == Model::Z) std::fill_n(impl->eeprom.begin(), 5, uint8_t(0xFF));
    // Pads a short image with 0xFF and cuts a long one, so the array has the fixed size that
    // SetEeprom writes into.
    impl->eeprom.resize(kEepromBytes, 0xFF);
    impl->ram.assign(c.ramSize, 0);
    impl->store = BlockStore(c.storeLimit);
    impl->location.bus = c.bus;
    impl->location.ports = c.ports;
    impl->bus = state_;
    // Taken before the move empties impl. The pointer stays good because the unit now owns the
    // object.
    Unit::Impl* raw = impl.get();
    std::shared_ptr<Unit> unit(new Unit(std::move(impl)));
    raw->self = unit.get();
    UnitInfo info;
    {
        std::lock_guard lock(state_->mu);
        std::lock_guard unitLock(raw->mu);
        uint8_t& next = state_->nextAddress[c.bus];
        if (next < 2) next = 2;
        if (c.address != 0) {
            raw->location.address = c.address;
            // Moves the counter past a chosen address but never back: address 9 makes the next one
            // 10, and a later choice of 4 leaves it at 10.
            next = std::max<uint8_t>(next, uint8_t(c.address + 1));
        } else {
            raw->location.address = next++;
        }
        raw->present = true;
        raw->plugGeneration = 1;
        state_->units.push_back(unit);
        info = InfoOf(*raw);
    }
    state_->Emit(info, true);
    return unit;
}

void Bus::Remove(const std::shared_ptr<Unit>& unit) {
    if (unit) state_->Unplug(unit);
}

void Bus::Plug(const std::shared_ptr<Unit>& unit) {
    if (unit) state_->PlugIn(unit);
}

std::vector<std::shared_ptr<Unit>> Bus::Units() const {
    // Locations are copied beside the units so that sorting needs no locks.
    std::vector<std::pair<UnitLocation, std::shared_ptr<Unit>>> present;
    {
        std::lock_guard lock(state_->mu);
        for (const auto& unit : state_->units) {
            Unit::Impl& u = *UnitAccess::Get(*unit);
            std::lock_guard unitLock(u.mu);
            if (u.present) present.emplace_back(u.location, unit);
        }
    }
    std::stable_sort(present.begin(), present.end(),
                     [](const auto& a, const auto& b) { return PlaceLess(a.first, b.first); });
    std::vector<std::shared_ptr<Unit>> out;
    for (auto& p : present) out.push_back(std::move(p.second));
    return out;
}

std::shared_ptr<Unit> Bus::At(const UnitLocation& where) const {
    std::lock_guard lock(state_->mu);
    for (const auto& unit : state_->units) {
        Unit::Impl& u = *UnitAccess::Get(*unit);
        std::lock_guard unitLock(u.mu);
        if (u.present && u.location.SamePlace(where)) return unit;
    }
    return nullptr;
}

// Built on first use and then shared by later callers. It holds the bus state itself, so it can
// outlive the Bus.
std::shared_ptr<platform::usb::Backend> Bus::Backend() {
    std::lock_guard lock(backendMu_);
    if (!backend_) backend_ = std::make_shared<SimBackend>(state_);
    return backend_;
}

bool Bus::Watching() const {
    std::lock_guard lock(state_->mu);
    return state_->watching;
}

// An event already being sent may still reach the old sink, since Emit works from its own copy.
void Bus::SetEventSink(EventSink sink) {
    std::lock_guard lock(state_->mu);
    state_->sink = std::move(sink);
}

}  // namespace usbsim
