// A TCP client socket over IPv4 with per-call time-outs. Sends and receives
// loop until the whole run has moved, since TCP may split or join writes.
// Addresses are dotted IPv4 texts only; nothing is looked up by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// Parses a dotted IPv4 address ("127.0.0.1") into network byte order.
// Refuses names, IPv6, empty texts and anything inet_pton refuses.
bool ParseIPv4(const std::string& text, uint32_t* networkOrder);

enum class IoStatus {
    Ok,
    Timeout,  // the time-out passed before the run was complete
    Closed,   // the peer closed the connection
    Error,    // a socket error (see TcpSocket::LastError)
    Woken,    // the wake event was raised while the call waited
};

struct IoResult {
    IoStatus status = IoStatus::Error;
    size_t bytes = 0;  // bytes that moved before the status
    bool ok() const { return status == IoStatus::Ok; }
};

// An event one thread raises to end another's waiting receive early (see
// TcpSocket::ReceiveExact). Once raised it stays raised.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    void Raise();
    int Handle() const { return fd_; }

private:
    int fd_ = -1;
};

class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // A fresh stream socket; closes any previous one. FALSE with LastError set.
    bool Create();
    bool IsOpen() const { return fd_ >= 0; }

    // Buffer sizes in bytes; the system may round them.
    bool SetBufferSizes(int sendBytes, int receiveBytes);
    // Time-outs of one SendAll and one ReceiveExact; negative waits forever.
    // Also set as the socket's own send and receive time-outs.
    void SetTimeouts(int sendMs, int receiveMs);
    int SendTimeout() const { return sendTimeoutMs_; }
    int ReceiveTimeout() const { return receiveTimeoutMs_; }
    // A sign besides the clock that the peer sends nothing more for now (a
    // test's simulated unit that says so), asked with the descriptor while a
    // receive waits on an empty socket: true ends the wait as a time-out.
    using QuietSign = std::function<bool(int fd)>;
    void SetQuietSign(QuietSign sign) { quietSign_ = std::move(sign); }
    // The last receive time-out came from the quiet sign, not the clock.
    bool QuietTimeout() const { return quietTimeout_; }
    // Linger on with 0 s: closing resets the connection at once.
    bool SetLingerReset();

    // Connects to address:port within timeoutMs (negative: no limit of ours).
    bool Connect(const std::string& address, int port, int timeoutMs);

    // Sends all `length` bytes or stops at the send time-out or an error.
    IoResult SendAll(const void* data, size_t length);
    // Receives exactly `length` bytes or stops at the receive time-out, an
    // error or the peer's close; `bytes` tells how many arrived.
    IoResult ReceiveExact(void* data, size_t length);
    // As ReceiveExact; also stops, with status Woken and the bytes so far,
    // when `wake` is raised while it waits for data.
    IoResult ReceiveExact(void* data, size_t length, const WakeEvent& wake);

    // Bytes that arrived and were not received yet; 0 when none or closed.
    size_t PendingBytes() const;

    void Shutdown();  // both directions
    void Close();

    int LastError() const { return lastError_; }  // errno of the last failure
    // The descriptor, for reading its options; -1 when closed.
    int Handle() const { return fd_; }

private:
    void ApplyTimeouts();

    int fd_ = -1;
    int sendTimeoutMs_ = -1;
    int receiveTimeoutMs_ = -1;
    int lastError_ = 0;
    QuietSign quietSign_;
    bool quietTimeout_ = false;
};

}  // namespace platform
