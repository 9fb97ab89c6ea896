// One simulated programmer unit: its settings, command table, fault switches
// and the serving of one connection.
#pragma once

#include <cstdio>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_faults.h"
#include "sim_library.h"
#include "sim_modes.h"
#include "sim_operations.h"
#include "sim_transfer.h"
#include "sim_update.h"
#include "sim_wire.h"

namespace tvksim {

struct Settings {
    std::string token = "TV-KAPA";
    std::string password = "1A2B3C4D";
    std::string version = "TVK-1007-22A";
    std::string protocol = "PVer-1.1";  // "none": PROTOCOL_REQUEST is unknown to the unit
    std::string recordPath;             // every received frame appended here, one a line
    std::string sectorPath;             // the last sector block received
    std::string dataSave = "OK";        // DATA_SAVE result after a sector block; "silent": none
    std::string updateDir;              // files received after UPDATE are stored here
    bool echo = false;                  // "rx <frame>" lines on stdout
    bool logStderr = false;
};

// Where the unit reports: stdout lines, the record file and the stderr log.
class Output {
public:
    explicit Output(const Settings& s);
    ~Output();
    bool ok() const { return record_ != nullptr || recordPath_.empty(); }
    void Line(const std::string& line);  // one stdout line, flushed
    void Received(const std::string& frame);
    void Sent(const std::string& bytes);
    void Log(const std::string& text);
    // A line of the unit's own in the record file (and the log), in order
    // with the frames.
    void Note(const std::string& line);
    // The unit sends nothing more on this connection until the peer sends
    // again (or a switch changes): "#quiet peer=ADDRESS:PORT read=N sent=N"
    // in the record file, with the bytes taken and sent so far, so that a
    // test's receive can end there instead of on a guessed time-out.
    void Quiet(const Session& session);
    // The unit takes no more data on this connection ("#stalled
    // peer=ADDRESS:PORT read=N"), or takes it again ("#moving peer=...").
    void Stalled(const Session& session, bool stalled);

private:
    std::mutex mutex_;
    std::string recordPath_;
    FILE* record_ = nullptr;
    bool echo_;
    bool logStderr_;
};

// One connection's socket, with room for bytes read ahead and handed back.
class Session {
public:
    explicit Session(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    // Exactly n bytes; false when the peer closed or the read failed first.
    bool ReadExact(std::string& out, size_t n);
    // Up to max bytes (the bytes handed back first, else one receive call);
    // 0 when the peer closed or the read failed.
    size_t ReadSome(char* into, size_t max);
    // Bytes read too far: the next reads give them again first.
    void Unread(const std::string& bytes) {
        pending_.insert(0, bytes);
        taken_ -= bytes.size();
    }
    // Bytes taken from the peer so far (less those handed back) and sent to it.
    uint64_t Taken() const { return taken_; }
    uint64_t Written() const { return written_; }
    size_t Pending() const { return pending_.size(); }
    bool WriteAll(const std::string& bytes) { return WriteAll(bytes.data(), bytes.size()); }
    bool WriteAll(const char* data, size_t n);

private:
    int fd_;
    std::string pending_;
    uint64_t taken_ = 0;
    uint64_t written_ = 0;
};

struct Reply {
    Reply(std::string r = "OK", std::string v = {}, bool close = false)
        : result(std::move(r)), values(std::move(v)), closeAfter(close) {}
    std::string result;
    std::string values;  // "&KEY:VALUE" pairs
    bool closeAfter;
    std::string payload;  // raw bytes sent after an OK reply (the records of a list)
    bool unknown = false;  // answer UNK_COMMAND instead
    // Runs once an OK reply went out (reads what follows it); false ends the
    // connection.
    std::function<bool(Session&)> after;
    // Runs when the reply stays OK, before it goes out.
    std::function<void()> onOk;
};

using Handler = std::function<Reply(const Request&, Session&)>;

struct Command {
    std::vector<std::string> keys;  // the request's argument keys, in order
    Handler handler;
};

class Unit {
public:
    // restart(delayMs): the unit took RESTART and is away for delayMs (-1: for good).
    Unit(Settings settings, Output& out, std::function<void(int)> restart = {});

    // Serves one connection until the peer closes it or the unit ends it;
    // closes fd.
    void Serve(int fd);

    // A control line ("set NAME=KIND ...", "clear", "release": held bytes
    // go out); an error text, or empty.
    // "set" also takes the library settings of SetOption.
    std::string Control(const std::string& line);
    std::string SetFault(const std::string& assignment);
    // "libver=3|2|1|unk", "device=N" (the selected device, may be negative) or
    // "select-delay-ms=N" (pause before answering DEVICE_SELECT) or
    // "select-hold=on|off" (on: DEVICE_SELECT is answered, said quiet till
    // then, once it is off again); an error text, or empty once taken.
    std::string SetOption(const std::string& assignment, bool apply = true);

private:
    struct Answer {
        Answer(std::string t, bool c = false, std::string p = {})
            : text(std::move(t)), close(c), payload(std::move(p)) {}
        std::string text;
        bool close;
        std::string payload;
        std::function<bool(Session&)> after;
    };
    struct LibraryState {
        LibVersion libver = LibVersion::V3;
        int device = 0;
        int selectDelayMs = 0;
        bool selectHold = false;
    };
    Answer Respond(const std::optional<Request>& request, const Fault& fault, Session& session);
    bool Deliver(Session& session, const Answer& answer, const Fault& fault);
    bool SendList(Session& session, const std::string& bytes, const Fault& fault);

    const Settings settings_;
    Output& out_;
    std::map<std::string, Command> commands_;
    std::mutex mutex_;
    FaultTable faults_;
    LibraryState library_;  // guarded by mutex_
    std::condition_variable released_;  // a held answer may go: select-hold off, "release"
    uint64_t releases_ = 0;  // "release" lines so far, guarded by mutex_
    Operations operations_;  // status scripts and buffer sums, locked on their own
    Modes modes_;            // sector blocks
    Transfers transfers_;    // data downloads and uploads
    Updates updates_;        // firmware files and restarts
};

}  // namespace tvksim
