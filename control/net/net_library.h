// The network link of a control: the connected programmer units, their search
// and connection (echo test, log-in, version and protocol requests) and their
// closing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control/buffer/base/config_options.h"
#include "control/buffer/base/messages.h"
#include "control/net/protocol.h"
#include "platform/icmp.h"
#include "platform/message.h"
#include "platform/socket.h"
#include "platform/wintypes.h"

class CTVKLibrary;
struct ConfigOptions;
struct ModelValues;
struct NetLinkValues;

// Time-outs and waits of the link; tests shorten them.
struct LinkTimings {
    int sendTimeoutMs = 10000;
    int receiveTimeoutMs = 10000;
    int connectTimeoutMs = 10000;
    int pingTimeoutMs = 1000;
    int closeWaitMs = 100;  // between the closing exchange and the shutdown
    // A library list may take the floor plus one second per so many bytes;
    // the run flag is tested at least every bulkPollMs while it comes.
    int bulkFloorMs = 60000;
    uint32_t bulkMinBytesPerSecond = 4096;
    int bulkPollMs = 100;
    // Besides the receive time-out, a sign that a unit went quiet (tests:
    // the simulated unit says so); none by default.
    platform::TcpSocket::QuietSign unitQuiet;
    // The control's pauses (ms); null: the thread sleeps.
    std::function<void(int ms)> sleep;
};

// Waits of the data sending; tests shorten them.
struct SendTimings {
    int pollSleepMs = 1000;   // between two looks at the send threads
    int threadWaitMs = 100;   // wait on each send thread per look
    uint32_t stallPolls = 62; // this many looks in a row without a byte sent stop the sending
    // Besides the looks, a sign that a unit took no more data (tests: the
    // simulated unit says so): with it, a look counts toward a stall only
    // while it holds for a unit at the lowest count; none by default.
    std::function<bool(int fd)> unitStalled = nullptr;
};

constexpr int kLinkSocketBufferBytes = 256960;
constexpr size_t kUnitVersionChars = 19;

// One connected programmer unit.
class CNETDevice {
public:
    CNETDevice() = default;
    virtual ~CNETDevice() = default;
    CNETDevice(const CNETDevice&) = delete;
    CNETDevice& operator=(const CNETDevice&) = delete;

    // One request and its reply, holding IoMutex for just that exchange.
    ExchangeResult Exchange(std::string_view token, ProtocolCommand command,
                            const std::vector<std::string>& args = {});

    platform::TcpSocket Socket;
    std::string Address;          // IPv4 text, at most 15 characters
    int32_t Port = 0;
    std::string Password;         // the accepted password, at most 14 characters
    std::string FirmwareVersion;  // at most 19 characters
    std::string ProtocolVersion;  // empty when the unit does not know the request
    int32_t UnitNumber = 0;       // 1 or 2: the option set it was connected with
    int32_t SelectedDevice = 0;
    // Gang masks of the last status poll; the host's window thread reads them
    // while the polling thread waits in SendMessage.
    std::atomic<uint16_t> CurrentGangMask{0};
    std::atomic<uint16_t> StartGangMask{0};
    BOOL Active = FALSE;  // takes part in the running operation

    // Exchanges on this unit's socket do not interleave: a stop request from
    // the window thread takes it too. Never held across SendMessage.
    std::mutex IoMutex;

    // Data sending (data_download.cpp): set by the calling thread before the
    // send thread starts, then read by it. The atomics are shared while it runs.
    std::string SendFilePath;
    int SendFileHandle = -1;        // the file opened for reading; -1 when the open failed
    uint64_t SendLength = 0;        // bytes to send
    uint8_t SendFillByte = 0xFF;    // pads past the file's end
    std::atomic<int32_t> SendGoOn{0};     // cleared by the thread on a failure, by the caller on a stop
    std::atomic<uint32_t> SendBlocks{0};  // progress in 65,536-byte blocks; written by the thread
    std::atomic<uint64_t> SendBytes{0};   // bytes the socket took; the stall watch reads it
    std::atomic<int> SendError{0};        // errno of the failure that ended the thread
    std::atomic<bool> SendEnded{true};    // the thread has done its work
    std::thread SendThreadHandle;

    // The unit by its address and port: what the link knows of the data it
    // holds stays with it over searches.
    std::string Key() const { return Address + ":" + std::to_string(Port); }
};

// What a unit holds by the downloads of its link. A unit the link knows
// nothing of holds data the link did not send (read from a device, or what
// it held before): before the first download it programs that, after it
// nothing.
struct HeldData {
    // False: the last download did not reach the unit whole, so it holds
    // neither the data sent nor, for sure, what it held before.
    bool whole = false;
    const char* download = "";    // the command of that download
    // The link's download count when this was recorded: a record older than
    // the last download is of data that download did not bring.
    uint64_t downloadNumber = 0;
    bool read = false;            // the unit read its devices over it since
    uint64_t bufferChanges = 0;   // the buffer's change count when it was sent
    // The buffer's size and sums that went with it; none known for data the
    // unit sent (an upload) whose sums were not taken.
    bool sumsKnown = false;
    uint64_t size = 0;
    uint16_t checksum = 0, crc = 0;
    // The bytes the unit took (a unit may take fewer than the buffer holds);
    // with the sums, what the unit's own report must show.
    uint64_t sent = 0;
    // The unit was connected again since (a search, a restart, a broken
    // connection): it may have lost the data, until its own report of
    // size and sums shows it did not.
    bool connectedSince = false;
    // The unit's own last report of what it holds (a Checksum/CRC on the
    // units), with the buffer's change count when it was asked for; gone
    // with the next download, read or connection.
    bool reported = false;
    uint64_t reportedAt = 0;
    uint64_t reportedSize = 0;
    uint16_t reportedChecksum = 0, reportedCrc = 0;
    // Only a report is known: no data went to the unit over the link.
    bool reportOnly = false;
};

class CNETLibrary {
public:
    explicit CNETLibrary(const ModelValues& values, LinkTimings timings = {});
    virtual ~CNETLibrary();
    CNETLibrary(const CNETLibrary&) = delete;
    CNETLibrary& operator=(const CNETLibrary&) = delete;

    // Connects the units chosen by the options under the model's connection
    // mutex; returns the number of connected units.
    int32_t Find(const ConfigOptions& options);
    // A connected and logged-in unit, or null (the reason goes to the log).
    std::unique_ptr<CNETDevice> Connect(const std::string& address, int32_t port, const std::string& password);
    // TRUE when the address answers an echo; also TRUE when this system
    // allows no echo test at all (logged once), so the connect decides.
    BOOL Ping(const std::string& address);
    // Closes one unit's session and socket.
    void Disconnect(CNETDevice& unit);
    // Closes and deletes every unit; the found flag keeps its value.
    void DisconnectAll();
    // Downloads the device library of `unit` and writes it as the cache file
    // of `unitSelection`; a failed download leaves the old file as it was.
    // A run flag that reads 0 ends the download (null: not tested).
    BOOL GetLibrary(int32_t unitSelection, CNETDevice* unit, const std::atomic<int32_t>* runFlag = nullptr);

    // Status polling of a started operation until it ends or runFlag reads 0,
    // with progress and gang-state messages to NotifyWindow (operations.cpp).
    // `why` gets what ended a failed WaitOne, in words that follow the unit's
    // name; WaitAll logs each unit that broke off or reported a failure.
    BOOL WaitOne(CNETDevice& unit, const std::atomic<int32_t>& runFlag, CommandCode code,
                 std::string* why = nullptr);
    BOOL WaitAll(const std::atomic<int32_t>& runFlag, CommandCode code);

    // A log line to the host that names a unit:
    // "<operation> : <model> (<address>) <words>." (no operation: no prefix).
    void LogUnit(std::string_view operation, const CNETDevice& unit, const std::string& words) const;

    int32_t UnitCount() const { return static_cast<int32_t>(Units.size()); }
    const ModelValues& Values() const { return values_; }
    // The network values of the model's row.
    const NetLinkValues& Net() const { return net_; }
    const LinkTimings& Timings() const { return timings_; }
    // Units connected afterwards take these (tests shorten them).
    void SetTimings(const LinkTimings& timings) { timings_ = timings; }
    // A pause of the control's, through the timings' sleep.
    void Wait(int ms) const;

    // Replaces the echo test (tests only); empty restores the system's.
    using PingFunction = std::function<platform::PingResult(const std::string& address, int timeoutMs)>;
    void SetPingForTest(PingFunction fn) { ping_ = std::move(fn); }

    std::vector<std::unique_ptr<CNETDevice>> Units;  // unit 1 before unit 2
    HWND NotifyWindow = nullptr;  // the control's parent: receives every message
    HWND OwnWindow = nullptr;     // the control's window
    BOOL Found = FALSE;           // the last search connected a unit
    BOOL PerUnitFiles = FALSE;    // library cache and buffer kept per unit
    CTVKLibrary* Library = nullptr;  // not owned
    int32_t ReconnectMode = 0;    // kReconnectFirmwareUpdate while an update reconnects
    int PollIntervalMs = 1000;    // pause before each status poll; tests shorten it
    // What each unit holds, by CNETDevice::Key(); kept over searches and
    // closings, since a unit keeps its data unless it restarts. A unit
    // connected again is marked, since the link cannot tell which it did.
    std::map<std::string, HeldData> Held;
    // Downloads that went out to a unit since the control started, and the
    // command of the last one.
    uint64_t Downloads = 0;
    const char* LastDownload = "";
    // A unit's own report of what it holds (size, checksum and CRC), asked
    // for when the buffer's change count was `bufferChanges`; clears the mark
    // of a unit connected again when it shows the data it took.
    void NoteUnitReport(const CNETDevice& unit, uint64_t size, uint16_t checksum, uint16_t crc,
                        uint64_t bufferChanges);

    static constexpr int32_t kReconnectFirmwareUpdate = 5;

private:
    void Log(const char* text) const;

    const ModelValues& values_;
    const NetLinkValues& net_;
    LinkTimings timings_;
    PingFunction ping_;
    bool pingUnavailableLogged_ = false;
};
