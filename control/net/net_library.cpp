/*
 * Connects the chosen programmer units, logs in to them and closes them again. Find runs under the
 * model's connection mutex, drops the old units, passes each chosen option set to Connect and
 * keeps the units that come back. Connect goes through echo test, socket connect, password,
 * firmware version and protocol version, and gives up with null at the first step that fails. The
 * log-in requests go through CNETDevice::Exchange, and Disconnect takes the same IoMutex, so a
 * closing cannot cut into a running exchange. Held records outlive the sessions: a reconnect marks
 * them as doubtful, and NoteUnitReport can lift that mark.
 */
#include "control/net/net_library.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/config_options.h"
#include "control/buffer/base/messages.h"
#include "control/core/model_values.h"
#include "platform/named_mutex.h"

namespace {

constexpr const char* kSocketError = "Socket Error, Please check PC system.";
constexpr const char* kPingFail = "Ping(%s) Test Fail, Please check network status.";
constexpr const char* kPingUnavailable = "Ping unavailable, connecting without the echo test.";
constexpr const char* kConnectFail = "Connect Fail, Please check IP(%s) & Port(%d).";
constexpr const char* kUpdateConnectFail = "F/W Update Connect Fail, Please check IP(%s) & Port(%d).";
constexpr const char* kTransmissionError = "Transmission Error, Please check network status.";
constexpr const char* kAuthenticationFail = "Authentication Fail, Please check password.";

std::string Bounded(const std::string& text, size_t chars) { return text.substr(0, chars); }

// An OK reply without values gives an empty text, so a missing version does not fail the log-in.
std::string FirstValue(const ExchangeResult& r, size_t chars) {
    return r.values.empty() ? std::string() : Bounded(r.values[0], chars);
}

}  // namespace

ExchangeResult CNETDevice::Exchange(std::string_view token, ProtocolCommand command,
                                    const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> lock(IoMutex);
    // The leading :: picks the free function; without it the name would resolve to this method.
    ExchangeResult r = ::Exchange(Socket, token, command, args);
    // A unit that closed its end takes nothing more on this connection.
    if (r.failure.io == platform::IoStatus::Closed) Socket.Close();
    if (r.status == ExchangeStatus::OutOfStep)
        CMemoryMapFile::WriteLog("Unit %s: bytes of an earlier exchange were still waiting before %s; the "
                                 "connection is out of step and was closed.",
                                 Address.c_str(), std::string(CommandName(command)).c_str());
    return r;
}

// Only references to the model values are kept, so they must outlive the link, and values.net must
// not be null.
CNETLibrary::CNETLibrary(const ModelValues& values, LinkTimings timings)
    : values_(values), net_(*values.net), timings_(timings) {}

// Says goodbye to each open unit before the list is freed.
CNETLibrary::~CNETLibrary() { DisconnectAll(); }

void CNETLibrary::Log(const char* text) const { SendMessageRequest(NotifyWindow, MK_LOG, text); }

// With operation "Verify", model M, address A and words "was stopped" the line reads "Verify : M
// (A) was stopped."; words that already end in a full stop get no second one.
void CNETLibrary::LogUnit(std::string_view operation, const CNETDevice& unit, const std::string& words) const {
    if (!NotifyWindow) return;
    std::string text;
    if (!operation.empty()) text = std::string(operation) + " : ";
    text += std::string(values_.modelName) + " (" + unit.Address + ") " + words;
    if (text.back() != '.') text += '.';
    Log(text.c_str());
}

int32_t CNETLibrary::Find(const ConfigOptions& options) {
    platform::NamedMutex mutex(net_.connectionMutex);
    platform::NamedMutexLock hold(mutex);

    // Cleared here because DisconnectAll leaves the flag alone; without this a search that
    // connects nothing would still show the last result.
    Found = FALSE;
    DisconnectAll();
    auto tryUnit = [&](const UnitNetOptions& unit, int32_t number) {
        std::unique_ptr<CNETDevice> device = Connect(unit.Address, unit.Port, unit.Password);
        if (!device) return;
        Found = TRUE;
        device->UnitNumber = number;
        // A new session: the unit may have restarted since its data came.
        if (auto held = Held.find(device->Key()); held != Held.end()) {
            // The record itself stays, since the unit may still hold the data; only the report
            // from the earlier session is dropped.
            held->second.connectedSince = true;
            held->second.reported = false;
        }
        Units.push_back(std::move(device));
    };
    // 0 tries both units, 1 or 2 just that one; any other value connects nothing and returns 0.
    // Unit 1 goes first to keep the order of Units.
    if (options.UnitSelection == 0 || options.UnitSelection == 1) tryUnit(options.Unit1, 1);
    if (options.UnitSelection == 0 || options.UnitSelection == 2) tryUnit(options.Unit2, 2);
    return UnitCount();
}

void CNETLibrary::NoteUnitReport(const CNETDevice& unit, uint64_t size, uint16_t checksum, uint16_t crc,
                                 uint64_t bufferChanges) {
    // An existing record is kept and only updated; a new one is marked as known by report alone.
    auto [held, added] = Held.try_emplace(unit.Key());
    HeldData& h = held->second;
    if (added) h.reportOnly = true;
    // The size is compared with the bytes the unit took, not with the buffer's size: if it took
    // 4096 bytes of an 8192-byte buffer, a report of 4096 with matching sums lifts the mark. A
    // partial download, a later read or unknown sums leave it set.
    if (h.connectedSince && h.whole && !h.read && h.sumsKnown && h.sent == size && h.checksum == checksum &&
        h.crc == crc)
        h.connectedSince = false;
    // The report is stored even when it does not match.
    h.reported = true;
    h.reportedAt = bufferChanges;
    h.reportedSize = size;
    h.reportedChecksum = checksum;
    h.reportedCrc = crc;
}

BOOL CNETLibrary::Ping(const std::string& address) {
    platform::PingResult r =
        ping_ ? ping_(address, timings_.pingTimeoutMs) : platform::Ping(address, timings_.pingTimeoutMs);
    if (r == platform::PingResult::Unavailable) {
        if (!pingUnavailableLogged_) Log(kPingUnavailable);
        pingUnavailableLogged_ = true;
        return TRUE;
    }
    return r == platform::PingResult::Reply ? TRUE : FALSE;
}

std::unique_ptr<CNETDevice> CNETLibrary::Connect(const std::string& addressText, int32_t port,
                                                 const std::string& passwordText) {
    // Longer texts are cut, and the cut forms are what the unit is logged in with and later
    // remembered by.
    const std::string address = Bounded(addressText, kUnitAddressChars);
    const std::string password = Bounded(passwordText, kUnitPasswordChars);
    const std::string_view token = net_.protocolToken;
    char text[160];

    auto unit = std::make_unique<CNETDevice>();
    platform::TcpSocket& socket = unit->Socket;
    if (!socket.Create()) {
        Log(kSocketError);
        return nullptr;
    }
    // Set before connecting, because TCP agrees the window scale in its handshake.
    socket.SetBufferSizes(kLinkSocketBufferBytes, kLinkSocketBufferBytes);
    socket.SetTimeouts(timings_.sendTimeoutMs, timings_.receiveTimeoutMs);
    socket.SetQuietSign(timings_.unitQuiet);
    socket.SetLingerReset();

    if (!Ping(address)) {
        std::snprintf(text, sizeof text, kPingFail, address.c_str());
        Log(text);
        return nullptr;
    }

    if (!socket.Connect(address, port, timings_.connectTimeoutMs)) {
        if (ReconnectMode == kReconnectFirmwareUpdate) {
            CMemoryMapFile::WriteLog(kUpdateConnectFail, address.c_str(), port);
        } else {
            std::snprintf(text, sizeof text, kConnectFail, address.c_str(), port);
            Log(text);
        }
        // A failed connect ends the update mode, so later failures go to the host's log again.
        ReconnectMode = 0;
        return nullptr;
    }

    ExchangeResult auth = unit->Exchange(token, ProtocolCommand::AUTH_REQUEST, {password});
    if (auth.status == ExchangeStatus::Refused) {
        Log(auth.error.c_str());
        return nullptr;
    }
    if (!auth.received()) {
        Log(kTransmissionError);
        return nullptr;
    }
    if (!auth.parsed) return nullptr;
    if (!auth.okReply()) {
        Log(kAuthenticationFail);
        return nullptr;
    }

    ExchangeResult version = unit->Exchange(token, ProtocolCommand::VERSION_REQUEST);
    if (!version.received()) {
        Log(kTransmissionError);
        return nullptr;
    }
    if (!version.okReply()) return nullptr;
    unit->FirmwareVersion = FirstValue(version, kUnitVersionChars);
    // SendMessage returns only after the window has handled the message, so the pointer into
    // FirmwareVersion stays valid for it.
    if (NotifyWindow)
        SendMessage(NotifyWindow, UM_FIRMWARE_VERSION, reinterpret_cast<WPARAM>(unit->FirmwareVersion.c_str()), 0);

    // A unit that does not know this request answers UNK_COMMAND; it is taken
    // with an empty protocol version.
    ExchangeResult protocol = unit->Exchange(token, ProtocolCommand::PROTOCOL_REQUEST);
    if (!protocol.received()) {
        Log(kTransmissionError);
        return nullptr;
    }
    if (protocol.parsed) {
        if (!protocol.okReply()) return nullptr;
        unit->ProtocolVersion = FirstValue(protocol, kUnitVersionChars);
    }

    // Filled in only after the whole log-in; Key() is built from address and port, so Find can
    // look up the held record only from here on.
    unit->Address = address;
    unit->Port = port;
    unit->Password = password;
    return unit;
}

void CNETLibrary::Wait(int ms) const {
    if (ms <= 0) return;
    if (timings_.sleep) timings_.sleep(ms);
    else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Builds and sends the closing request itself, since Exchange would lock the non-recursive IoMutex
// a second time. A unit whose socket is already closed is skipped, so calling it twice does no
// harm.
void CNETLibrary::Disconnect(CNETDevice& unit) {
    std::lock_guard<std::mutex> lock(unit.IoMutex);
    if (!unit.Socket.IsOpen()) return;
    std::string frame;
    if (BuildRequest(net_.protocolToken, frame, ProtocolCommand::CONNECT_CLOSE) != 0 &&
        SendFrame(unit.Socket, frame) == ExchangeStatus::Ok) {
        std::string reply;
        ReceiveReply(unit.Socket, reply, tvproto::kMaxReplyText - 1);  // result not used
    }
    if (timings_.closeWaitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timings_.closeWaitMs));
    unit.Socket.Shutdown();
    unit.Socket.Close();
}

// Pointers to units taken from the list are invalid afterwards; the Held records stay.
void CNETLibrary::DisconnectAll() {
    for (auto& unit : Units) Disconnect(*unit);
    Units.clear();
}
