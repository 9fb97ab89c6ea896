// Client of a simulated-unit process: every open device has a connection of
// its own; searches use a short-lived one; a watch keeps one subscribed to the
// bus's arrivals and removals. Nothing the peer sends is taken on trust: a
// reply that does not fit its request ends the connection with Status::Io.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/devnotify.h"
#include "platform/usb.h"
#include "platform/usb_wire.h"

namespace platform::usb {
namespace {

using namespace wire;

constexpr size_t kReplyHead = 6;         // op, sequence, status
constexpr size_t kMaxControl = 0xFFFF;   // wLength

// One connection; requests and replies alternate on it.
class Link {
public:
    explicit Link(int fd) : fd_(fd) {}
    ~Link() { Drop(Status::NoDevice); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Sends op with its arguments and receives the reply. True with the
    // unit's status in *status and `results` over the reply's results; false
    // when the connection failed (*status says how; the link is then dead).
    bool Call(Op op, std::span<const uint8_t> args, Deadline deadline, Status* status,
              std::span<const uint8_t>* results) {
        if (fd_ < 0) {
            *status = failure_;
            return false;
        }
        const uint32_t seq = ++seq_;
        Writer request;
        request.U8(uint8_t(op)).U32(seq).Bytes(args);
        Status s = WriteMessage(fd_, request.body(), deadline);
        if (s == Status::Ok) s = ReadMessage(fd_, reply_, deadline);
        if (s == Status::Ok) {
            Reader head(reply_);
            const bool match = head.U8() == uint8_t(op) && head.U32() == seq;
            const Status unit = head.StatusByte();
            if (match && head.ok()) {
                *status = unit;
                *results = std::span<const uint8_t>(reply_).subspan(kReplyHead);
                return true;
            }
            s = Status::Io;
        }
        // A time-out may leave half a message on the line: the connection
        // cannot be trusted any more.
        Drop(s);
        *status = s;
        return false;
    }

    // Marks a reply the caller found malformed: the connection ends.
    Status Refuse() {
        Drop(Status::Io);
        return Status::Io;
    }

    bool alive() const { return fd_ >= 0; }
    int Handle() const { return fd_; }

private:
    void Drop(Status why) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        // Later calls on a dead link: the unit is gone, or the link is broken.
        failure_ = why == Status::NoDevice ? Status::NoDevice : Status::Io;
    }

    int fd_;
    uint32_t seq_ = 0;
    Status failure_ = Status::Io;
    std::vector<uint8_t> reply_;
};

Deadline TransferDeadline(unsigned timeoutMs, const ClientTimes& times) {
    if (timeoutMs == 0) return Deadline::max();
    return Clock::now() + std::chrono::milliseconds(uint64_t(timeoutMs) + times.replyMarginMs);
}

class SocketDevice : public Device {
public:
    SocketDevice(std::unique_ptr<Link> link, UnitInfo info, ClientTimes times)
        : link_(std::move(link)), info_(std::move(info)), times_(times) {}

    ~SocketDevice() override {
        std::lock_guard lock(mu_);
        Status status;
        std::span<const uint8_t> results;
        // Waits for the answer so that the unit is free again when we return.
        if (link_->alive()) link_->Call(Op::Close, {}, DeadlineIn(times_.callMs), &status, &results);
    }

    TransferResult Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                           std::span<uint8_t> data, unsigned timeoutMs) override {
        if (data.size() > kMaxControl) return {Status::Io, 0};
        const bool in = requestType & 0x80;
        Writer args;
        args.U8(requestType).U8(request).U16(value).U16(index).U32(timeoutMs).U32(uint32_t(data.size()));
        return Transfer(Op::Control, args, in, data, timeoutMs);
    }

    TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        if (data.size() > kMaxTransfer) return {Status::Io, 0};
        const bool in = endpoint & 0x80;
        Writer args;
        args.U8(endpoint).U32(timeoutMs).U32(uint32_t(data.size()));
        return Transfer(Op::Bulk, args, in, data, timeoutMs);
    }

    uint16_t MaxPacketSize(uint8_t endpoint) override {
        std::lock_guard lock(mu_);
        Status status;
        std::span<const uint8_t> results;
        if (!EndpointCall(Op::MaxPacketSize, endpoint, &status, &results)) return 0;
        Reader r(results);
        const uint16_t size = r.U16();
        if (!r.Finished()) {
            link_->Refuse();
            return 0;
        }
        return status == Status::Ok ? size : 0;
    }

    Status ClearHalt(uint8_t endpoint) override {
        std::lock_guard lock(mu_);
        Status status;
        std::span<const uint8_t> results;
        if (!EndpointCall(Op::ClearHalt, endpoint, &status, &results)) return status;
        return results.empty() ? status : link_->Refuse();
    }

    const UnitInfo& Info() const override { return info_; }

private:
    // A call whose one argument is an endpoint (the lock held).
    bool EndpointCall(Op op, uint8_t endpoint, Status* status, std::span<const uint8_t>* results) {
        Writer args;
        args.U8(endpoint);
        return link_->Call(op, args.body(), DeadlineIn(times_.callMs), status, results);
    }

    TransferResult Transfer(Op op, Writer& args, bool in, std::span<uint8_t> data, unsigned timeoutMs) {
        if (!in) args.Bytes(data);
        std::lock_guard lock(mu_);
        Status status;
        std::span<const uint8_t> results;
        if (!link_->Call(op, args.body(), TransferDeadline(timeoutMs, times_), &status, &results)) return {status, 0};
        Reader r(results);
        const uint32_t moved = r.U32();
        std::span<const uint8_t> bytes = in ? r.Bytes(moved) : std::span<const uint8_t>();
        // More than asked for, bytes missing or left over, or an OUT transfer
        // that claims success without sending everything: not a reply to this.
        if (!r.Finished() || moved > data.size() || (!in && status == Status::Ok && moved != data.size()))
            return {link_->Refuse(), 0};
        if (in) std::memcpy(data.data(), bytes.data(), bytes.size());
        return {status, moved};
    }

    std::mutex mu_;
    std::unique_ptr<Link> link_;
    const UnitInfo info_;
    const ClientTimes times_;
};

bool PlaceBefore(const UnitInfo& a, const UnitInfo& b) {
    if (a.location.bus != b.location.bus) return a.location.bus < b.location.bus;
    return a.location.ports < b.location.ports;
}

class SocketBackend : public Backend {
public:
    SocketBackend(std::string path, ClientTimes times) : path_(std::move(path)), times_(times) {}
    ~SocketBackend() override { Watch(false); }

    std::vector<UnitInfo> Enumerate(uint16_t vendorId, uint16_t productId) override {
        Status status;
        const int fd = ConnectUnix(path_, &status);
        if (fd < 0) return {};
        Link link(fd);
        Writer args;
        args.U16(vendorId).U16(productId);
        std::span<const uint8_t> results;
        if (!link.Call(Op::Enumerate, args.body(), DeadlineIn(times_.callMs), &status, &results) ||
            status != Status::Ok)
            return {};
        Reader r(results);
        const uint32_t count = r.U32();
        if (count > kMaxUnits) return {};
        std::vector<UnitInfo> units;
        for (uint32_t i = 0; i < count && r.ok(); ++i) units.push_back(r.Unit());
        if (!r.Finished()) return {};
        for (const UnitInfo& u : units)
            if (u.vendorId != vendorId || u.productId != productId) return {};
        std::stable_sort(units.begin(), units.end(), PlaceBefore);
        return units;
    }

    std::unique_ptr<Device> Open(const UnitLocation& where, Status* status) override {
        Status s;
        auto fail = [&](Status why) -> std::unique_ptr<Device> {
            if (status) *status = why;
            return nullptr;
        };
        const int fd = ConnectUnix(path_, &s);
        if (fd < 0) return fail(s);
        auto link = std::make_unique<Link>(fd);
        Writer args;
        args.Location(where);
        std::span<const uint8_t> results;
        if (!link->Call(Op::Open, args.body(), DeadlineIn(times_.callMs), &s, &results)) return fail(s);
        if (s != Status::Ok) return fail(results.empty() ? s : Status::Io);
        Reader r(results);
        UnitInfo info = r.Unit();
        if (!r.Finished() || !info.location.SamePlace(where)) return fail(Status::Io);
        if (status) *status = Status::Ok;
        return std::make_unique<SocketDevice>(std::move(link), std::move(info), times_);
    }

    void Watch(bool on) override;
    bool HasOwnWatch() const override { return true; }
    std::string PlaceDomain() const override;

    const char* Name() const override { return "simulated units (socket)"; }

private:
    void WatchLoop(int fd, int wakeFd);
    void StopWatch();

    const std::string path_;
    const ClientTimes times_;

    std::mutex watchMu_;
    std::thread watcher_;
    int wake_[2] = {-1, -1};  // wakes the watch thread
    std::atomic<bool> watchEnded_{true};
};

// Every simulator numbers its units from bus 1, port 1: two simulators' units
// at one place are two units. The socket (its path with links resolved) names
// the simulator, shortened to a hash that fits in a lock name.
std::string SocketBackend::PlaceDomain() const {
    std::string where = path_;
    if (char* real = ::realpath(path_.c_str(), nullptr)) {
        where = real;
        std::free(real);
    }
    uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
    for (unsigned char c : where) hash = (hash ^ c) * 0x100000001B3ULL;
    char text[24];
    std::snprintf(text, sizeof text, "sim-%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void SocketBackend::Watch(bool on) {
    std::lock_guard lock(watchMu_);
    // A watch whose server went away ends by itself; a new Watch(true) tries again.
    if (watcher_.joinable() && (!on || watchEnded_)) StopWatch();
    if (!on || watcher_.joinable()) return;

    Status status;
    const int fd = ConnectUnix(path_, &status);
    if (fd < 0) return;
    Link link(fd);
    std::span<const uint8_t> results;
    if (!link.Call(Op::Subscribe, {}, DeadlineIn(times_.callMs), &status, &results) || status != Status::Ok ||
        !results.empty())
        return;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return;
    const int events = ::dup(link.Handle());
    if (events < 0) {
        ::close(wake[0]);
        ::close(wake[1]);
        return;
    }
    watchEnded_ = false;
    try {
        watcher_ = std::thread([this, events, wakeRead = wake[0]] {
            WatchLoop(events, wakeRead);
            ::close(events);
            watchEnded_ = true;
        });
    } catch (const std::system_error&) {
        ::close(events);
        ::close(wake[0]);
        ::close(wake[1]);
        watchEnded_ = true;
        return;
    }
    wake_[0] = wake[0];
    wake_[1] = wake[1];
}

void SocketBackend::StopWatch() {
    // Both pipe ends stay open until the thread has ended.
    const char stop = 1;
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

// Forwards each arrival and removal until stopped, the server leaves or it
// sends something that is not an event.
void SocketBackend::WatchLoop(int fd, int wakeFd) {
    std::vector<uint8_t> body;
    while (ReadMessage(fd, body, Deadline::max(), wakeFd) == Status::Ok) {
        Reader r(body);
        const bool event = r.U8() == uint8_t(Op::Event) && r.U32() == 0;
        const uint8_t arrival = r.U8();
        const UnitInfo unit = r.Unit();
        if (!event || arrival > 1 || !r.Finished()) return;
        char path[32];
        std::snprintf(path, sizeof path, "usb:%u-%u", unsigned(unit.location.bus), unsigned(unit.location.address));
        NotifyUsbEvent(unit.vendorId, unit.productId, arrival == 1, path);
    }
}

}  // namespace

std::shared_ptr<Backend> MakeSocketBackend(const std::string& socketPath) {
    return wire::MakeSocketBackend(socketPath, wire::ClientTimes{});
}

namespace wire {

std::shared_ptr<Backend> MakeSocketBackend(const std::string& socketPath, const ClientTimes& times) {
    return std::make_shared<SocketBackend>(socketPath, times);
}

}  // namespace wire
}  // namespace platform::usb
