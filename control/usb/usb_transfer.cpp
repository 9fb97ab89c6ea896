#include "control/usb/usb_transfer.h"

#include <algorithm>
#include <chrono>
#include <bit>
#include <cstring>

namespace tvusb::detail {

namespace {

using Clock = std::chrono::steady_clock;
using platform::usb::Status;

// While a run flag is watched no single transfer waits longer than this, so
// a stop is seen even when the unit does not move.
constexpr uint32_t kRunFlagSliceMs = 100;

// The time a transfer has: the wall clock, and the time-outs that ran out,
// whichever is used up first (a unit that answers a time-out at once does not
// make it spin).
class Deadline {
public:
    Deadline(uint32_t timeoutMs, bool watched)
        : end_(Clock::now() + std::chrono::milliseconds(timeoutMs)), budget_(timeoutMs), watched_(watched) {}

    // Milliseconds the next transfer may wait; 0 when the time is up.
    unsigned Next() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
        if (left <= 0 || budget_ == 0) return 0;
        auto ms = static_cast<unsigned>(std::min<long long>(left, budget_));
        return watched_ ? std::min(ms, static_cast<unsigned>(kRunFlagSliceMs)) : ms;
    }
    void TimedOut(unsigned waited) { budget_ -= std::min(budget_, waited); }

private:
    Clock::time_point end_;
    uint32_t budget_;
    bool watched_;
};

// Moves `data` in transfers of at most `piece` bytes; a short IN transfer
// goes on with the next one.
// With shortEnds a transfer that moves fewer bytes than asked (a short
// packet) ends the move.
template <typename Byte>
TransferOutcome Move(platform::usb::Device& device, uint8_t endpoint, std::span<Byte> data, size_t piece,
                     uint32_t timeoutMs, const std::atomic<int32_t>* runFlag, bool shortEnds = false) {
    TransferOutcome out;
    Deadline deadline(timeoutMs, runFlag != nullptr);
    piece = std::max<size_t>(piece, 1);
    while (out.moved < data.size()) {
        if (!Running(runFlag)) {
            out.end = TransferEnd::Stopped;
            return out;
        }
        const unsigned wait = deadline.Next();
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

TransferOutcome SendAll(platform::usb::Device& device, uint8_t endpoint, std::span<const uint8_t> data, size_t piece,
                        uint32_t timeoutMs, const std::atomic<int32_t>* runFlag) {
    return Move(device, endpoint, data, piece, timeoutMs, runFlag);
}

TransferOutcome ReceiveAll(platform::usb::Device& device, uint8_t endpoint, std::span<uint8_t> data, size_t chunk,
                           uint32_t timeoutMs, const std::atomic<int32_t>* runFlag) {
    return Move(device, endpoint, data, chunk, timeoutMs, runFlag);
}

TransferOutcome ReceiveReply(platform::usb::Device& device, uint8_t endpoint, std::span<uint8_t> data, size_t chunk,
                             uint32_t timeoutMs, const std::atomic<int32_t>* runFlag) {
    return Move(device, endpoint, data, chunk, timeoutMs, runFlag, true);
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
