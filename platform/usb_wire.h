// Messages between the USB socket client and a simulated-unit process on a
// UNIX stream socket.
//
// Every message is a 32-bit little-endian body length, then the body. A
// request body starts with the operation (u8) and a sequence number (u32); its
// reply repeats both, then carries a status (u8, a Status value) and the
// operation's results. Requests and replies alternate on a connection.
//
//   Enumerate   u16 vid, u16 pid          -> u32 count, count x unit
//   Open        location                  -> unit; the connection now serves
//                                              that device
//   Control     u8 type, u8 request, u16 value, u16 index, u32 time-out ms,
//               u32 length, OUT: the bytes -> u32 transferred, IN: the bytes
//   Bulk        u8 endpoint, u32 time-out ms, u32 length, OUT: the bytes
//                                          -> u32 transferred, IN: the bytes
//   MaxPacketSize u8 endpoint             -> u16 size
//   ClearHalt   u8 endpoint               -> (status only)
//   Close       (nothing)                 -> (status only); the server closes
//   Subscribe   (nothing)                 -> (status only), then Event messages
//                                              (sequence 0): u8 arrival, unit
//
// A location is u8 bus, u8 port count, the ports, u8 address; a unit is its
// location, u16 vid, u16 pid, u16 name length and the name. All numbers are
// little-endian. A time-out of 0 waits without limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/usb.h"

namespace platform::usb::wire {

enum class Op : uint8_t {
    Enumerate = 1,
    Open = 2,
    Control = 3,
    Bulk = 4,
    MaxPacketSize = 5,
    ClearHalt = 6,
    Close = 7,
    Subscribe = 8,
    Event = 9,
};

// Data bytes of one transfer; larger transfers are refused.
inline constexpr size_t kMaxTransfer = size_t(4) << 20;
// Largest body either side accepts.
inline constexpr uint32_t kMaxBody = uint32_t(kMaxTransfer) + 64;
inline constexpr size_t kMaxUnits = 127;
inline constexpr size_t kMaxPorts = 7;
inline constexpr size_t kMaxName = 255;

// Appends little-endian fields to a message body.
class Writer {
public:
    Writer& U8(uint8_t v);
    Writer& U16(uint16_t v);
    Writer& U32(uint32_t v);
    Writer& Bytes(std::span<const uint8_t> bytes);
    Writer& Location(const UnitLocation& where);
    Writer& Unit(const UnitInfo& info);
    const std::vector<uint8_t>& body() const { return body_; }

private:
    std::vector<uint8_t> body_;
};

// Reads fields of a received body; every read past the end or of an
// out-of-range value leaves the reader failed, and reads then give zeros.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> body) : body_(body) {}
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    std::span<const uint8_t> Bytes(size_t n);
    UnitLocation Location();
    UnitInfo Unit();
    // A status byte; an unknown value fails the reader.
    Status StatusByte();
    bool ok() const { return ok_; }
    // True when every byte was read and nothing failed.
    bool Finished() const { return ok_ && pos_ == body_.size(); }
    size_t Left() const { return ok_ ? body_.size() - pos_ : 0; }

private:
    std::span<const uint8_t> body_;
    size_t pos_ = 0;
    bool ok_ = true;
};

using Clock = std::chrono::steady_clock;
// The moment a wait ends; Clock::time_point::max() waits without limit.
using Deadline = Clock::time_point;
Deadline DeadlineIn(unsigned ms);  // 0: no limit

// Sends one message. Ok, Timeout, NoDevice (the peer has gone) or Io.
Status WriteMessage(int fd, std::span<const uint8_t> body, Deadline deadline);
// Receives one message into body. Ok, Timeout, NoDevice (the peer closed),
// Io (an error, or a length above kMaxBody). A readable wakeFd ends the wait
// with Timeout.
Status ReadMessage(int fd, std::vector<uint8_t>& body, Deadline deadline, int wakeFd = -1);

// Connects to the socket at path; -1 with the reason in *status (NoDevice
// when nobody listens there).
int ConnectUnix(const std::string& path, Status* status);
// A listening socket at path (an old socket file there is replaced); -1 with
// the reason in *error.
int ListenUnix(const std::string& path, std::string* error);

// How long the client waits beyond a transfer's own time-out, and for the
// calls that have none.
struct ClientTimes {
    unsigned replyMarginMs = 2000;
    unsigned callMs = 5000;
};
std::shared_ptr<Backend> MakeSocketBackend(const std::string& socketPath, const ClientTimes& times);

}  // namespace platform::usb::wire
