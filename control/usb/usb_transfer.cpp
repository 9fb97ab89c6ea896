#include "control/usb/usb_transfer.h"

#include <algorithm>
#include <chrono>
#include <bit>
#include <cstring>

namespace tvusb::detail {

namespace {

using Clock = std::chrono::steady_clock;
using platform::usb::Status;

// The time a transfer has: the wall clock, and the time-outs that ran out,
// whichever is used up first (a unit that answers a time-out at once does not
// make it spin).
class Deadline {
public:
    explicit Deadline(uint32_t timeoutMs)
        : end_(Clock::now() + std::chrono::milliseconds(timeoutMs)), budget_(timeoutMs) {}

    // Milliseconds the next transfer may wait, at most `slice` (0: no
    // bound); 0 when the time is up.
    unsigned Next(uint32_t slice) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
        if (left <= 0 || budget_ == 0) return 0;
        auto ms = static_cast<unsigned>(std::min<long long>(left, budget_));
        return slice ? std::min(ms, static_cast<unsigned>(slice)) : ms;
    }
    void TimedOut(unsigned waited) { budget_ -= std::min(budget_, waited); }

private:
    Clock::time_point end_;
    uint32_t budget_;
};

// Moves `data` in transfers of at most `piece` bytes; a short IN transfer
// goes on with the next one.
// With shortEnds a transfer that moves fewer bytes than asked (a short
// packet) ends the move.
template <typename Byte>
TransferOutcome Move(platform::usb::Device& device, uint8_t endpoint, std::span<Byte> data, size_t piece,
                     uint32_t timeoutMs, RunWatch& watch, bool shortEnds = false) {
    TransferOutcome out;
    Deadline deadline(timeoutMs);
    piece = std::max<size_t>(piece, 1);
    while (out.moved < data.size()) {
        if (watch.Stopped()) {
            out.end = TransferEnd::Stopped;
            return out;
        }
        const unsigned wait = deadline.Next(watch.SliceMs());
        if (wait == 0) {
            out.status = Status::Timeout;
            return out;
        }
        const size_t n = std::min(piece, data.size() - out.moved);
        // The device takes a mutable span for both directions; an OUT
        // transfer only reads it.
        auto* at = const_cast<uint8_t*>(data.data() + out.moved);
        const platform::usb::TransferResult r = device.Bulk(endpoint, std::span<uint8_t>(at, n), wait);
        out.moved += std::min(r.transferred, n);
        out.status = r.status;
        if (r.ok()) {
            if (r.transferred == 0) {
                out.noBytes = true;
                return out;
            }
            if (shortEnds && r.transferred < n) {
                out.shortPacket = true;
                break;
            }
            continue;
        }
        // A halted pipe stays halted until it is reset.
        if (r.status == Status::Stall) {
            out.haltReset = true;
            out.resetStatus = device.ClearHalt(endpoint);
            return out;
        }
        // Only a slice of the time-out ran out: go on from where it stopped.
        if (r.status == Status::Timeout) {
            deadline.TimedOut(wait);
            continue;
        }
        return out;
    }
    out.end = TransferEnd::Done;
    out.status = Status::Ok;
    return out;
}

}  // namespace

bool RunWatch::Stopped() {
    if (!flag_ || flag_->load() != 0) return false;
    const Clock::time_point now = Clock::now();
    if (!seen_) seen_ = now;
    return now - *seen_ >= std::chrono::milliseconds(graceMs_);
}

uint32_t RunWatch::SliceMs() {
    if (!flag_) return 0;
    if (!seen_) return kRunFlagSliceMs;
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *seen_).count();
    const long long left = static_cast<long long>(graceMs_) - used;
    return static_cast<uint32_t>(std::clamp<long long>(left, 1, kRunFlagSliceMs));
}

TransferOutcome SendAll(platform::usb::Device& device, uint8_t endpoint, std::span<const uint8_t> data, size_t piece,
                        uint32_t timeoutMs, const std::atomic<int32_t>* runFlag) {
    RunWatch watch(runFlag);
    return Move(device, endpoint, data, piece, timeoutMs, watch);
}

TransferOutcome SendAll(platform::usb::Device& device, uint8_t endpoint, std::span<const uint8_t> data, size_t piece,
                        uint32_t timeoutMs, RunWatch& watch) {
    return Move(device, endpoint, data, piece, timeoutMs, watch);
}

TransferOutcome ReceiveAll(platform::usb::Device& device, uint8_t endpoint, std::span<uint8_t> data, size_t chunk,
                           uint32_t timeoutMs, const std::atomic<int32_t>* runFlag) {
    RunWatch watch(runFlag);
    return Move(device, endpoint, data, chunk, timeoutMs, watch);
}

TransferOutcome ReceiveReply(platform::usb::Device& device, uint8_t endpoint, std::span<uint8_t> data, size_t chunk,
                             uint32_t timeoutMs, RunWatch& watch) {
    return Move(device, endpoint, data, chunk, timeoutMs, watch, true);
}

std::string Describe(const TransferOutcome& outcome, size_t wanted) {
    std::string what = outcome.stopped()      ? "stopped"
                       : outcome.noBytes     ? "no bytes moved"
                       : outcome.shortPacket ? "short packet"
                                             : platform::usb::StatusText(outcome.status);
    what += " after " + std::to_string(outcome.moved) + " of " + std::to_string(wanted) + " bytes";
    if (outcome.haltReset)
        what += outcome.resetStatus == Status::Ok
                    ? ", pipe reset"
                    : std::string(", pipe reset failed (") + platform::usb::StatusText(outcome.resetStatus) + ")";
    return what;
}

static_assert(std::endian::native == std::endian::little, "the unit's words are little-endian");

uint32_t WordSum(const uint8_t* bytes, size_t words) {
    uint32_t sum = 0;
    for (size_t i = 0; i < words; ++i) {
        uint32_t w;
        std::memcpy(&w, bytes + 4 * i, 4);
        sum += w;
    }
    return sum;
}

}  // namespace tvusb::detail
