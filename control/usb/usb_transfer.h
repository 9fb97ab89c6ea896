// Bulk transfers of the USB link with a time-out over the whole transfer and
// the run flag read between packets: what the frames, the poll and the block
// transfers share. A stalled endpoint has its halt cleared before the failure
// is given back, so the next transfer on it can go through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/usb.h"

namespace tvusb::detail {

enum class TransferEnd {
    Done,     // every byte moved
    Failed,   // an error, the time-out, or a transfer that moved no bytes
    Stopped,  // the run flag was cleared
};

struct TransferOutcome {
    TransferEnd end = TransferEnd::Failed;
    size_t moved = 0;
    platform::usb::Status status = platform::usb::Status::Ok;
    bool noBytes = false;  // the last transfer ended without moving a byte
    bool shortPacket = false;  // a reply ended by a short packet (Done, fewer bytes)
    // A stalled endpoint was reset before the failure was given back: the
    // outcome of that reset (Ok when it cleared the halt).
    bool haltReset = false;
    platform::usb::Status resetStatus = platform::usb::Status::Ok;

    bool done() const { return end == TransferEnd::Done; }
    bool stopped() const { return end == TransferEnd::Stopped; }
};

// A null run flag always runs.
inline bool Running(const std::atomic<int32_t>* runFlag) { return !runFlag || runFlag->load() != 0; }

// While a run flag is watched no single transfer waits longer than this, so
// a stop is seen even when the unit does not move.
constexpr uint32_t kRunFlagSliceMs = 100;

// What ends a transfer before its time-out: a cleared run flag, at once or,
// with a grace, once the grace has passed since the clear was first seen.
// One watch may span several transfers, which then share the grace.
class RunWatch {
public:
    RunWatch() = default;  // never stops
    explicit RunWatch(const std::atomic<int32_t>* flag, uint32_t graceMs = 0) : flag_(flag), graceMs_(graceMs) {}

    bool Watching() const { return flag_ != nullptr; }
    bool Stopped();
    // The longest a transfer may wait before it looks again; 0: unbounded.
    uint32_t SliceMs();

private:
    using Clock = std::chrono::steady_clock;
    const std::atomic<int32_t>* flag_ = nullptr;
    uint32_t graceMs_ = 0;
    std::optional<Clock::time_point> seen_;  // when the clear was first seen
};

// Sends all of `data` on `endpoint` in transfers of at most `piece` bytes,
// each going on from the first unsent byte, within timeoutMs in all.
TransferOutcome SendAll(platform::usb::Device& device, uint8_t endpoint, std::span<const uint8_t> data, size_t piece,
                        uint32_t timeoutMs, const std::atomic<int32_t>* runFlag);
TransferOutcome SendAll(platform::usb::Device& device, uint8_t endpoint, std::span<const uint8_t> data, size_t piece,
                        uint32_t timeoutMs, RunWatch& watch);

// Reads on `endpoint` until `data` is full, in transfers of at most `chunk`
// bytes; a short transfer is followed by the next one, within timeoutMs in
// all.
TransferOutcome ReceiveAll(platform::usb::Device& device, uint8_t endpoint, std::span<uint8_t> data, size_t chunk,
                           uint32_t timeoutMs, const std::atomic<int32_t>* runFlag);

// Reads a reply on `endpoint` into `data` in transfers of at most `chunk`
// bytes (one packet): a short packet ends it at once (Done with fewer bytes),
// else it ends when `data` is full or the time-out ran out.
TransferOutcome ReceiveReply(platform::usb::Device& device, uint8_t endpoint, std::span<uint8_t> data, size_t chunk,
                             uint32_t timeoutMs, RunWatch& watch);

// "time-out after 100 of 2048 bytes" for log lines.
std::string Describe(const TransferOutcome& outcome, size_t wanted);

// Sum of the little-endian 32-bit words of `bytes` (whole words only).
uint32_t WordSum(const uint8_t* bytes, size_t words);

}  // namespace tvusb::detail
