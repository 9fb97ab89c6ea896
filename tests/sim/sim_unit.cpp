#include "sim_unit.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

namespace tvksim {

namespace {

// A request must fit the control's 256-byte buffer with its digits and a NUL.
constexpr size_t kMaxRequestText = 256 - 5 - 1;
constexpr auto kSplitPause = std::chrono::milliseconds(50);

// "TVKDAT" for "TV-KAPA", "TVNDAT" for "TV-NU".
char ModelLetter(const std::string& token) {
    return token.size() > 3 && token.compare(0, 3, "TV-") == 0 ? token[3] : 'K';
}

}  // namespace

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

void Output::Sent(const std::string& bytes) {
    if (!logStderr_) return;
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "tvk_sim: tx %s\n", EscapeLine(bytes).c_str());
}

void Output::Log(const std::string& text) {
    if (!logStderr_) return;
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "tvk_sim: %s\n", text.c_str());
}

bool Session::ReadExact(std::string& out, size_t n) {
    out.assign(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            out.resize(got);
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

bool Session::WriteAll(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

Unit::Unit(Settings settings, Output& out) : settings_(std::move(settings)), out_(out) {
    const Handler ok = [](const Request&, Session&) { return Reply{}; };
    commands_["AUTH_REQUEST"] = {{"PASSWORD"}, [this](const Request& r, Session&) {
                                     return Reply{*r.Arg("PASSWORD") == settings_.password ? "OK" : "FAIL", ""};
                                 }};
    commands_["VERSION_REQUEST"] = {{}, [this](const Request&, Session&) {
                                        return Reply{"OK", "&VERSION:" + settings_.version};
                                    }};
    if (settings_.protocol != "none")
        commands_["PROTOCOL_REQUEST"] = {{}, [this](const Request&, Session&) {
                                             return Reply{"OK", "&PROTOCOL:" + settings_.protocol};
                                         }};
    commands_["CONNECT_CLOSE"] = {{}, [](const Request&, Session&) { return Reply{"OK", "", true}; }};

    // Commands that carry no data: accepted with a plain OK.
    const std::string m(1, ModelLetter(settings_.token));
    commands_["RESTART"] = {{"TV" + m + "DAT", "TV" + m + "EXE"}, ok};
    commands_["DEVICE_SELECT"] = {{"DEVICE"}, ok};
    commands_["SET_AUTOMODE"] = {{"MODE"}, ok};
    for (const char* name : {"IDCHECK", "ERASE", "BLANK", "PROGRAM", "VERIFY", "READ", "AUTO", "CHECKSUM_CRC",
                             "BREAK", "UARTMODEON", "NETWORKMODEON"})
        commands_[name] = {{}, ok};
}

std::string Unit::SetFault(const std::string& assignment) {
    std::lock_guard lock(mutex_);
    return faults_.Set(assignment);
}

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
    if (verb == "set") {
        std::vector<std::string> assignments;
        for (std::string a; in >> a;) assignments.push_back(a);
        if (assignments.empty()) return "set needs NAME=KIND";
        // Check every switch before taking any, so a bad line changes nothing.
        for (const auto& a : assignments) {
            FaultTable probe;
            if (auto err = probe.Set(a); !err.empty()) return err;
        }
        for (const auto& a : assignments) SetFault(a);
        return {};
    }
    return "unknown control line \"" + line + "\"";
}

Unit::Answer Unit::Respond(const std::optional<Request>& request, const Fault& fault, Session& session) {
    const std::string& token = settings_.token;
    if (!request) return {FormatErrorText(token)};
    if (fault.kind == FaultKind::UnkCommand) return {ReplyText(token, "FAIL", "UNK_COMMAND")};
    if (fault.kind == FaultKind::FormatError) return {FormatErrorText(token)};
    auto it = commands_.find(request->name);
    if (it == commands_.end()) return {ReplyText(token, "FAIL", "UNK_COMMAND")};
    const auto& keys = it->second.keys;
    bool sameKeys = keys.size() == request->args.size();
    for (size_t i = 0; sameKeys && i < keys.size(); ++i) sameKeys = keys[i] == request->args[i].first;
    if (!sameKeys) return {FormatErrorText(token)};
    Reply reply = it->second.handler(*request, session);
    if (fault.kind == FaultKind::Fail) reply.result = "FAIL";
    if (fault.kind == FaultKind::Busy) reply.result = "BUSY";
    return {ReplyText(token, reply.result, request->name, reply.values), reply.closeAfter};
}

bool Unit::Deliver(Session& session, const std::string& text, const Fault& fault) {
    auto send = [&](const std::string& bytes) {
        out_.Sent(bytes);
        return session.WriteAll(bytes);
    };
    switch (fault.kind) {
    case FaultKind::Silent:
        out_.Log("silent");
        return true;
    case FaultKind::Close:
        out_.Log("close");
        return false;
    case FaultKind::Split: {
        const std::string frame = Frame(text);
        if (!send(frame.substr(0, 5))) return false;
        std::this_thread::sleep_for(kSplitPause);
        return send(frame.substr(5));
    }
    case FaultKind::Pad: {
        std::string padded = text.substr(0, static_cast<size_t>(fault.size));
        const size_t size = static_cast<size_t>(fault.size);
        if (padded.size() + 5 <= size) padded += "&PAD:";
        padded.resize(size, 'X');
        return send(Frame(padded));
    }
    case FaultKind::NonDigit:
        return send("00A12" + text);
    case FaultKind::Short: {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%05zu", text.size() + 10);
        return send(digits + text);
    }
    default:
        return send(Frame(text));
    }
}

void Unit::Serve(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Session session(fd);
    for (;;) {
        std::string header;
        if (!session.ReadExact(header, 5)) {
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
                fault = faults_.Lookup("");
            }
            Deliver(session, FormatErrorText(settings_.token), fault);
            break;
        }
        std::string text;
        const bool whole = session.ReadExact(text, static_cast<size_t>(*length));
        out_.Received(header + text);
        if (!whole) break;
        std::optional<Request> request;
        if (text.size() <= kMaxRequestText) request = ParseRequest(settings_.token, text);
        {
            std::lock_guard lock(mutex_);
            fault = faults_.Lookup(request ? request->name : "");
        }
        const Answer answer = Respond(request, fault, session);
        if (!Deliver(session, answer.text, fault) || answer.close) break;
    }
    ::close(fd);
}

}  // namespace tvksim
