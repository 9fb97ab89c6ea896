/*
 * Names USB status codes and unit locations, and hands out the backend the process uses.
 * CurrentBackend prefers the installed backend and otherwise makes a default on first need and
 * keeps it; a mutex guards both.
 */
#include "platform/usb.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::usb {

const char* StatusText(Status status) {
    switch (status) {
    case Status::Ok: return "success";
    case Status::Timeout: return "time-out";
    case Status::Stall: return "stall";
    case Status::NoDevice: return "no device";
    case Status::Busy: return "interface busy";
    case Status::NoAccess: return "no access";
    case Status::Overflow: return "overflow";
    case Status::Io: return "input/output error";
    case Status::NotFound: return "not found";
    }
    return "unknown error";
}

std::string UnitLocation::PortPath() const {
    std::string path = std::to_string(bus);
    // Bus 1 with ports 2 and 4 gives "1-2.4"; without ports it is just "1".
    for (size_t i = 0; i < ports.size(); ++i) {
        path += i == 0 ? '-' : '.';
        path += std::to_string(ports[i]);
    }
    return path;
}

std::string UnitLocation::NodePath() const {
    char path[32];
    // Bus 1, address 12 gives "/dev/bus/usb/001/012".
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", unsigned(bus), unsigned(address));
    return path;
}

bool PlacedBefore(const UnitLocation& a, const UnitLocation& b) {
    if (a.bus != b.bus) return a.bus < b.bus;
    return a.ports < b.ports;
}

namespace {

std::mutex g_mu;
std::shared_ptr<Backend> g_installed;
std::shared_ptr<Backend> g_default;

}  // namespace

std::shared_ptr<Backend> CurrentBackend() {
    std::lock_guard lock(g_mu);
    if (g_installed) return g_installed;
    if (!g_default) {
        // Read only while no default exists; a later change of the variable has no effect once one
        // is kept.
        const char* socket = std::getenv(kSimSocketVariable);
        g_default = socket && *socket ? MakeSocketBackend(socket) : MakeLibusbBackend();
    }
    return g_default;
}

void SetBackend(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(g_mu);
    // A null backend brings the default back.
    g_installed = std::move(backend);
}

}  // namespace platform::usb
