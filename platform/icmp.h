// One ICMP echo to an IPv4 address, for a quick reachability test before a
// TCP connect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum class PingResult {
    Reply,        // the address answered with our payload
    NoReply,      // no fitting reply within the time-out, or a bad address
    Unavailable,  // this system lets us open no ICMP socket
};

// Sends one echo carrying the 12 bytes "Data Buffer\0" and waits up to
// timeoutMs for the reply of that address with that payload. Uses an
// unprivileged ICMP datagram socket where allowed, else a raw socket.
PingResult Ping(const std::string& address, int timeoutMs);

// The echo request Ping sent, as its reply check needs it.
struct EchoRequest {
    uint32_t target = 0;  // network byte order
    uint16_t id = 0;      // compared on a raw socket only; a datagram socket's is the system's
    uint16_t sequence = 0;
};

// Whether a packet read from the ICMP socket answers `sent`: an echo reply
// from the target address (`from`, network byte order) with that sequence
// number, echoing exactly the 12 bytes sent. A raw socket's packets begin
// with their IPv4 header.
bool IsEchoAnswer(const uint8_t* packet, size_t length, uint32_t from, const EchoRequest& sent, bool raw);

}  // namespace platform
