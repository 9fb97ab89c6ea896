// One ICMP echo to an IPv4 address, for a quick reachability test before a
// TCP connect.
#pragma once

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

}  // namespace platform
