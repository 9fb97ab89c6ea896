/*
 * Simulates a programmer unit over TCP for tests: it reads length-prefixed request frames, looks
 * up the command and sends a reply that a fault switch may delay, damage or withhold. Serve runs
 * the loop for one connection: Session reads a frame, Respond builds the answer from the command
 * table, Deliver puts it on the wire and SendList adds list records. Control changes switches and
 * library settings under mutex_, which connections share, and wakes held answers through
 * released_. Output has its own lock and may be called with mutex_ held, so the order is mutex_
 * first, then Output's lock.
 */
#include "sim_unit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <sstream>
#include <thread>

namespace tvksim {

namespace {

// A request must fit the control's 256-byte buffer with its digits and a NUL.
constexpr size_t kMaxRequestText = 256 - 5 - 1;
// Gap between the five length digits and the text of a split frame, so that the peer is likely to
// see them in separate receives.
constexpr auto kSplitPause = std::chrono::milliseconds(50);
// Dribbled lists: writes of this many bytes (crossing record boundaries of
// every list), each after a pause.
constexpr size_t kDribbleChunk = 37;
constexpr auto kDribblePause = std::chrono::milliseconds(1);
constexpr int kMaxSelectDelayMs = 600000;

// Accepts a whole decimal number within the inclusive bounds. Because the parse must end at the
// last character, "12x", " 12" and "+12" all give nullopt, as do an empty text and a value too
// large for int.
std::optional<int> ParseInt(const std::string& text, int low = std::numeric_limits<int>::min(),
                            int high = std::numeric_limits<int>::max()) {
    int value = 0;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(text.data(), last, value);
    if (text.empty() || ec != std::errc() || end != last || value < low || value > high) return std::nullopt;
    return value;
}

// The part of a "set" assignment before '=' in lower case.
std::string AssignedName(const std::string& assignment) {
    // Without '=' find gives npos and substr keeps the whole text, so a bare "device" still yields
    // a name.
    std::string name = assignment.substr(0, assignment.find('='));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Decides whether Control hands an assignment to SetOption or to the fault table. A new name in
// SetOption must be added here too, or Control will treat it as a fault switch.
bool IsOption(const std::string& assignment) {
    const std::string name = AssignedName(assignment);
    return name == "libver" || name == "device" || name == "select-delay-ms" || name == "select-hold" || Operations::Owns(name) ||
           Transfers::Owns(name) || Updates::Owns(name);
}

// "TVKDAT" for "TV-KAPA", "TVNDAT" for "TV-NU".
char ModelLetter(const std::string& token) {
    // Needs at least one character after "TV-"; a bare "TV-" or another prefix falls back to 'K'.
    // Updates::Register builds the RESTART argument keys from this letter.
    return token.size() > 3 && token.compare(0, 3, "TV-") == 0 ? token[3] : 'K';
}

}  // namespace

// Opens the record for appending, so earlier lines survive a new run. If the open fails record_
// stays null, which ok() reports because recordPath_ is not empty.
Output::Output(const Settings& s) : recordPath_(s.recordPath), echo_(s.echo), logStderr_(s.logStderr) {
    if (!recordPath_.empty()) record_ = std::fopen(recordPath_.c_str(), "a");
}

Output::~Output() {
    if (record_) std::fclose(record_);
}

void Output::Line(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Record, echo and log lines of one frame are written under a single lock, so frames from parallel
// connections appear in the same order in each place. The flushes let a reader see the line at
// once.
void Output::Received(const std::string& frame) {
    const std::string line = EscapeLine(frame);
    std::lock_guard lock(mutex_);
    if (record_) {
        std::fputs((line + "\n").c_str(), record_);
        std::fflush(record_);
    }
    if (echo_) {
        std::fputs(("rx " + line + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    if (logStderr_) std::fprintf(stderr, "tvk_sim: rx %s\n", line.c_str());
}

// The flag is set only in the constructor, so it can be tested before taking the lock.
void Output::Sent(const std::string& bytes) {
    if (!logStderr_) return;
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "tvk_sim: tx %s\n", EscapeLine(bytes).c_str());
}

// Takes the non-recursive mutex_ itself; Quiet and Stalled therefore call it without holding that
// lock.
void Output::Note(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (record_) {
        std::fputs((line + "\n").c_str(), record_);
        std::fflush(record_);
    }
    if (logStderr_) std::fprintf(stderr, "tvk_sim: %s\n", line.c_str());
}

void Output::Log(const std::string& text) {
    if (!logStderr_) return;
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "tvk_sim: %s\n", text.c_str());
}

namespace {

// If the peer's address can't be read, the zeroed structure and the preset "?" give "?:0" instead
// of an error.
std::string PeerText(const Session& session) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char address[INET_ADDRSTRLEN] = "?";
    if (::getpeername(session.fd(), reinterpret_cast<sockaddr*>(&peer), &len) == 0)
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

}  // namespace

void Output::Quiet(const Session& session) {
    Note("#quiet peer=" + PeerText(session) + " read=" + std::to_string(session.Taken()) +
         " sent=" + std::to_string(session.Written()));
}

void Output::Stalled(const Session& session, bool stalled) {
    Note((stalled ? "#stalled peer=" : "#moving peer=") + PeerText(session) +
         " read=" + std::to_string(session.Taken()));
}

// On failure out is cut to the bytes that did arrive, which Serve needs to record a broken-off
// frame.
bool Session::ReadExact(std::string& out, size_t n) {
    out.assign(n, '\0');
    size_t got = 0;
    while (got < n) {
        const size_t r = ReadSome(out.data() + got, n - got);
        if (r == 0) {
            out.resize(got);
            return false;
        }
        got += r;
    }
    return true;
}

// Bytes handed back are served alone, without topping up from the socket, so a call may return
// fewer than max while more is waiting. Zero stands for a closed peer, a failed read and also max
// == 0, so callers that loop on it must ask for at least one byte.
size_t Session::ReadSome(char* into, size_t max) {
    if (max == 0) return 0;
    if (!pending_.empty()) {
        const size_t n = std::min(max, pending_.size());
        pending_.copy(into, n);
        pending_.erase(0, n);
        taken_ += n;
        return n;
    }
    for (;;) {
        const ssize_t r = ::recv(fd_, into, max, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) taken_ += static_cast<uint64_t>(r);
        return r > 0 ? static_cast<size_t>(r) : 0;
    }
}

// Repeats until the socket has taken everything, since send may accept only a part. MSG_NOSIGNAL
// turns a closed peer into a false return instead of a SIGPIPE that would end the process.
bool Session::WriteAll(const char* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        const ssize_t r = ::send(fd_, data + sent, n - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
        // Counted per send, so after a failure Written() still holds the bytes the socket
        // accepted.
        written_ += static_cast<uint64_t>(r);
    }
    return true;
}

// Fills the command table once. Serve reads commands_ without a lock, so registration has to be
// finished before the first connection is served. The helpers are built from settings_, not from
// the moved-from parameter, and settings_ is declared before them so that it is ready first.
Unit::Unit(Settings settings, Output& out, std::function<void(int)> restart)
    : settings_(std::move(settings)),
      out_(out),
      modes_({settings_.token, settings_.sectorPath, settings_.dataSave}, out_),
      transfers_({settings_.token, settings_.dataSave,
                  [this] {
                      // This callback takes mutex_, which is not recursive, so it must not run on
                      // a thread that already holds it.
                      std::lock_guard lock(mutex_);
                      return DeviceSumRule(library_.device);
                  },
                  [this](uint64_t held, uint16_t checksum, uint16_t crc) { operations_.Hold(held, checksum, crc); }},
                 out_),
      updates_({settings_.token, settings_.updateDir, settings_.dataSave}, out_, std::move(restart)) {
    const Handler ok = [](const Request&, Session&) { return Reply{}; };
    // Handlers dereference Arg without a check because Respond calls them only when the request's
    // keys match this list exactly.
    commands_["AUTH_REQUEST"] = {{"PASSWORD"}, [this](const Request& r, Session&) {
                                     return Reply{*r.Arg("PASSWORD") == settings_.password ? "OK" : "FAIL", ""};
                                 }};
    commands_["VERSION_REQUEST"] = {{}, [this](const Request&, Session&) {
                                        return Reply{"OK", "&VERSION:" + settings_.version};
                                    }};
    // With "none" the command is left out of the table, so Respond answers it as an unknown one.
    if (settings_.protocol != "none")
        commands_["PROTOCOL_REQUEST"] = {{}, [this](const Request&, Session&) {
                                             return Reply{"OK", "&PROTOCOL:" + settings_.protocol};
                                         }};
    commands_["CONNECT_CLOSE"] = {{}, [](const Request&, Session&) { return Reply{"OK", "", true}; }};

    // Commands that carry no data: accepted with a plain OK.
    commands_["DEVICE_SELECT"] = {{"DEVICE"}, [this](const Request& r, Session& session) {
                                      int delayMs = 0;
                                      {
                                          // The lock covers only the state change, not the sleep,
                                          // so other connections and control lines go on
                                          // meanwhile. The new device is already visible to
                                          // SELECTED_DEVICE_REQUEST during the delay.
                                          std::lock_guard lock(mutex_);
                                          // A value that is no number leaves the selection as it was.
                                          if (auto n = ParseInt(*r.Arg("DEVICE")))
                                              library_.device = *n;
                                          delayMs = library_.selectDelayMs;
                                      }
                                      // The unit answers once it has loaded the device.
                                      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                                      std::unique_lock lock(mutex_);
                                      // Read after the delay, so a hold switched on while the
                                      // answer was sleeping still applies.
                                      if (library_.selectHold) {
                                          // The quiet line is written with mutex_ held; SetOption
                                          // can't lift the hold until wait gives the lock up, so
                                          // no wake-up is lost between the two.
                                          out_.Quiet(session);
                                          released_.wait(lock, [this] { return !library_.selectHold; });
                                      }
                                      return Reply{};
                                  }};
    commands_["SELECTED_DEVICE_REQUEST"] = {{}, [this](const Request&, Session&) {
                                                std::lock_guard lock(mutex_);
                                                return Reply{"OK", "&DEVICE:" + std::to_string(library_.device)};
                                            }};
    commands_["LIBVER_REQUEST"] = {{}, [this](const Request&, Session&) {
                                       std::lock_guard lock(mutex_);
                                       Reply reply{"OK", "&VERSION:" + LibVersionText(library_.libver)};
                                       // An unknown library version makes Respond drop this reply
                                       // and answer UNK_COMMAND, as if the command did not exist.
                                       reply.unknown = library_.libver == LibVersion::Unknown;
                                       return reply;
                                   }};
    for (const char* name : {"DEVICE_LIST_REQUEST", "MANUFACTURER_LIST_REQUEST", "ADAPTER_LIST_REQUEST",
                             "PACKAGE_LIST_REQUEST", "PININFO_LIST_REQUEST"}) {
        // Dereferenced without a check, so each name in the loop must be one that ListForCommand
        // knows.
        const ListKind kind = *ListForCommand(name);
        commands_[name] = {{}, [this, kind, name = std::string(name)](const Request&, Session&) {
                               LibVersion version;
                               // Over-count is split in two: the announced number is raised here,
                               // while SendList sends the unchanged records. For 10 records the
                               // reply says 11, and the peer waits for one that does not come.
                               bool overCount;
                               {
                                   std::lock_guard lock(mutex_);
                                   version = library_.libver;
                                   overCount = faults_.Lookup(name).kind == FaultKind::OverCount;
                               }
                               // Built outside the lock from the copied version, so a change of
                               // libver in the meantime can't mix two versions in one list.
                               ListBytes list = BuildList(kind, version);
                               Reply reply{"OK", "&" + std::string(CountKey(kind)) + ":" +
                                                     std::to_string(list.count + (overCount ? 1 : 0))};
                               reply.payload = std::move(list.bytes);
                               return reply;
                           }};
    }
    commands_["SET_AUTOMODE"] = {{"MODE"}, ok};
    for (const char* name : {"UARTMODEON", "NETWORKMODEON"}) commands_[name] = {{}, ok};
    operations_.Register(commands_);
    modes_.Register(commands_);
    transfers_.Register(commands_);
    updates_.Register(commands_, ModelLetter(settings_.token));
}

std::string Unit::SetFault(const std::string& assignment) {
    std::lock_guard lock(mutex_);
    return faults_.Set(assignment);
}

// With apply false only the checks run, which lets Control test a whole line first. A missing '='
// gives an empty value, so "device" alone is refused as no number. Helpers' own settings are
// passed on with mutex_ still held, so a helper's Set must not call back into code that locks it.
std::string Unit::SetOption(const std::string& assignment, bool apply) {
    const size_t eq = assignment.find('=');
    const std::string name = AssignedName(assignment);
    const std::string value = eq == std::string::npos ? std::string() : assignment.substr(eq + 1);
    std::lock_guard lock(mutex_);
    if (name == "libver") {
        const auto v = ParseLibVersion(value);
        if (!v) return "libver takes 3, 2, 1 or unk, got \"" + value + "\"";
        if (apply) library_.libver = *v;
    } else if (name == "device") {
        const auto n = ParseInt(value);
        if (!n) return "device takes a whole number, got \"" + value + "\"";
        if (apply) library_.device = *n;
    } else if (name == "select-delay-ms") {
        const auto n = ParseInt(value, 0, kMaxSelectDelayMs);
        if (!n) return "select-delay-ms takes 0 to " + std::to_string(kMaxSelectDelayMs) + ", got \"" + value + "\"";
        if (apply) library_.selectDelayMs = *n;
    } else if (name == "select-hold") {
        if (value != "on" && value != "off") return "select-hold takes on or off, got \"" + value + "\"";
        if (apply) {
            library_.selectHold = value == "on";
            // Sent for "on" as well; waiters test selectHold again and simply go back to waiting.
            released_.notify_all();
        }
    } else if (Operations::Owns(name)) {
        return operations_.Set(name, value, apply);
    } else if (Transfers::Owns(name)) {
        return transfers_.Set(name, value, apply);
    } else if (Updates::Owns(name)) {
        return updates_.Set(name, value, apply);
    } else {
        return "unknown setting \"" + name + "\"";
    }
    return {};
}

// Returns an empty text for success, and also for a blank line, which does nothing.
std::string Unit::Control(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb)) return {};
    if (verb == "clear") {
        std::string extra;
        if (in >> extra) return "clear takes no arguments";
        std::lock_guard lock(mutex_);
        faults_.Clear();
        return {};
    }
    if (verb == "release") {
        std::lock_guard lock(mutex_);
        // Counted rather than flagged, so that one line frees all lists held at that moment
        // without anything to reset. DEVICE_SELECT waiters wake too, but stay put while selectHold
        // is on.
        ++releases_;
        released_.notify_all();
        return {};
    }
    if (verb == "set") {
        std::vector<std::string> assignments;
        for (std::string a; in >> a;) assignments.push_back(a);
        if (assignments.empty()) return "set needs NAME=KIND";
        // Check every switch before taking any, so a bad line changes nothing.
        for (const auto& a : assignments) {
            // A throwaway table takes the trial assignment, so faults_ stays untouched until the
            // whole line has passed.
            FaultTable probe;
            const std::string err = IsOption(a) ? SetOption(a, false) : probe.Set(a);
            if (!err.empty()) return err;
        }
        // Applied from left to right, so "device=1 device=2" leaves device 2 selected. Errors are
        // ignored because the first pass has ruled them out.
        for (const auto& a : assignments) {
            if (IsOption(a))
                SetOption(a);
            else
                SetFault(a);
        }
        return {};
    }
    return "unknown control line \"" + line + "\"";
}

// The order of the checks matters. Faults that replace the answer come before the handler, so the
// command has no effect; Fail and Busy come after it, so a DEVICE_SELECT answered FAIL has still
// changed the device.
Unit::Answer Unit::Respond(const std::optional<Request>& request, const Fault& fault, Session& session) {
    const std::string& token = settings_.token;
    if (!request) return {FormatErrorText(token)};
    if (fault.kind == FaultKind::UnkCommand) return {ReplyText(token, "FAIL", "UNK_COMMAND")};
    if (fault.kind == FaultKind::UnkBusy) return {ReplyText(token, "BUSY", "UNK_COMMAND")};
    if (fault.kind == FaultKind::FormatError) return {FormatErrorText(token)};
    auto it = commands_.find(request->name);
    if (it == commands_.end()) return {ReplyText(token, "FAIL", "UNK_COMMAND")};
    // Count, names and order must all agree: a request with the right keys in another order gets a
    // format error.
    const auto& keys = it->second.keys;
    bool sameKeys = keys.size() == request->args.size();
    for (size_t i = 0; sameKeys && i < keys.size(); ++i) sameKeys = keys[i] == request->args[i].first;
    if (!sameKeys) return {FormatErrorText(token)};
    Reply reply = it->second.handler(*request, session);
    if (reply.unknown) return {ReplyText(token, "FAIL", "UNK_COMMAND")};
    if (fault.kind == FaultKind::Fail) reply.result = "FAIL";
    if (fault.kind == FaultKind::Busy) reply.result = "BUSY";
    // A refused command must not be followed by list records or by reading data. An UPDATE forced
    // to FAIL loses its after hook, so the next bytes are taken as a new frame.
    if (reply.result != "OK") {
        reply.payload.clear();
        reply.after = nullptr;
    } else if (reply.onOk) {
        reply.onOk();
    }
    Answer answer{ReplyText(token, reply.result, request->name, reply.values), reply.closeAfter,
                  std::move(reply.payload)};
    // Set apart from the constructor call, as Answer's constructor has no parameter for it.
    answer.after = std::move(reply.after);
    return answer;
}

// Sends the records behind a reply, shaped by the fault. False means a write failed and ends the
// connection; a list deliberately cut short returns true, so the connection goes on to the next
// request.
bool Unit::SendList(Session& session, const std::string& bytes, const Fault& fault) {
    switch (fault.kind) {
    case FaultKind::Dribble:
        out_.Log("list of " + std::to_string(bytes.size()) + " bytes, dribbled");
        // A list of 100 bytes goes out as 37, 37 and 26; substr shortens the last piece by itself.
        for (size_t at = 0; at < bytes.size(); at += kDribbleChunk) {
            if (at > 0) std::this_thread::sleep_for(kDribblePause);
            if (!session.WriteAll(bytes.substr(at, kDribbleChunk))) return false;
        }
        return true;
    case FaultKind::Stall:
        out_.Log("list of " + std::to_string(bytes.size()) + " bytes, stalled after " +
                 std::to_string(bytes.size() / 2));
        // Integer division rounds down: of 101 bytes, 50 are sent.
        if (!session.WriteAll(bytes.substr(0, bytes.size() / 2))) return false;
        out_.Quiet(session);
        return true;
    case FaultKind::Late:
        out_.Log("list of " + std::to_string(bytes.size()) + " bytes, " + std::to_string(fault.size) + " ms late");
        // For this kind fault.size is a time in milliseconds, while Deliver uses it as a text
        // length for Pad.
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.size));
        return session.WriteAll(bytes);
    case FaultKind::OverCount:
        // Fewer records than it announced: silent after them.
        out_.Log("list of " + std::to_string(bytes.size()) + " bytes, one record short");
        if (!session.WriteAll(bytes)) return false;
        out_.Quiet(session);
        return true;
    case FaultKind::Held: {
        out_.Log("list of " + std::to_string(bytes.size()) + " bytes, held");
        std::unique_lock lock(mutex_);
        // Remembers the count before going quiet, so only a "release" given after this point frees
        // the list; earlier ones don't count. The quiet line is written under the lock, so a test
        // may send "release" as soon as it reads it.
        const uint64_t seen = releases_;
        out_.Quiet(session);
        released_.wait(lock, [&] { return releases_ != seen; });
        // Unlocked before writing, or a peer that reads slowly would block every other user of
        // mutex_.
        lock.unlock();
        return session.WriteAll(bytes);
    }
    default:
        out_.Log("list of " + std::to_string(bytes.size()) + " bytes");
        return session.WriteAll(bytes);
    }
}

// Sends one answer as the fault demands and returns false when the connection has to end. Cases
// that break go on to the list records; those that return leave them out.
bool Unit::Deliver(Session& session, const Answer& answer, const Fault& fault) {
    const std::string& text = answer.text;
    auto send = [&](const std::string& bytes) {
        out_.Sent(bytes);
        return session.WriteAll(bytes);
    };
    switch (fault.kind) {
    case FaultKind::Silent:
        out_.Log("silent");
        out_.Quiet(session);
        return true;
    case FaultKind::Close:
        out_.Log("close");
        return false;
    case FaultKind::Split: {
        const std::string frame = Frame(text);
        // The first five characters are the length digits, so the peer gets a complete header and
        // has to wait for the text.
        if (!send(frame.substr(0, 5))) return false;
        std::this_thread::sleep_for(kSplitPause);
        if (!send(frame.substr(5))) return false;
        break;
    }
    case FaultKind::Pad: {
        // Brings the text to exactly fault.size characters. With 40 characters and size 100 it
        // adds "&PAD:" and 55 times 'X'; with size 42 the key doesn't fit and two 'X' are added;
        // with size 30 the text is cut.
        std::string padded = text.substr(0, static_cast<size_t>(fault.size));
        const size_t size = static_cast<size_t>(fault.size);
        if (padded.size() + 5 <= size) padded += "&PAD:";
        padded.resize(size, 'X');
        return send(Frame(padded));
    }
    case FaultKind::NonDigit:
        // Frame is bypassed to put a letter among the length digits.
        return send("00A12" + text);
    case FaultKind::Short: {
        char digits[16];
        // Announces ten bytes more than follow: a text of 20 gets "00030", so the peer waits for
        // the rest.
        std::snprintf(digits, sizeof digits, "%05zu", text.size() + 10);
        if (!send(digits + text)) return false;
        out_.Quiet(session);
        return true;
    }
    default:
        // Faults that concern only the list, such as Dribble or Held, also come here and get a
        // normal reply frame first.
        if (!send(Frame(text))) return false;
        break;
    }
    // Lists follow a whole reply frame only.
    return answer.payload.empty() || SendList(session, answer.payload, fault);
}

// Owns fd from here on; each way out of the loop leads to the close at the end.
void Unit::Serve(int fd) {
    // Turns off the joining of small writes, which would otherwise hold back the pieces that Split
    // and Dribble send separately.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Session session(fd);
    for (;;) {
        std::string header;
        if (!session.ReadExact(header, 5)) {
            // An empty header means the peer ended between frames, which leaves nothing to record.
            if (!header.empty()) out_.Received(header);
            break;
        }
        const auto length = ParseLength(header);
        Fault fault;
        if (!length) {
            // No way to find the next frame: answer and hang up.
            out_.Received(header);
            {
                std::lock_guard lock(mutex_);
                // No command name is known here, so the lookup uses an empty one, as it does below
                // for a request that can't be parsed.
                fault = faults_.Lookup("");
            }
            Deliver(session, {FormatErrorText(settings_.token)}, fault);
            break;
        }
        std::string text;
        const bool whole = session.ReadExact(text, static_cast<size_t>(*length));
        out_.Received(header + text);
        if (!whole) break;
        std::optional<Request> request;
        // Too long a text has already been read in full, so the stream stays in step; the request
        // remains empty and Respond answers with a format error. The limit works out at 250
        // characters.
        if (text.size() <= kMaxRequestText) request = ParseRequest(settings_.token, text);
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock and used for both Respond and Deliver, so a control line
            // arriving in between affects the next request's fault only.
            fault = faults_.Lookup(request ? request->name : "");
        }
        const Answer answer = Respond(request, fault, session);
        if (!Deliver(session, answer, fault) || answer.close) break;
        // The hook reads or sends what belongs to the command beyond its reply, before the next
        // header is read; otherwise those bytes would be parsed as a frame.
        if (answer.after && !answer.after(session)) break;
    }
    ::close(fd);
}

}  // namespace tvksim
