/*
 * Answers UPDATE by reading the announced number of raw bytes from the same connection, storing
 * them in the update folder and reporting FILE_SAVE, and answers RESTART by calling the restart
 * callback and ending the connection. AnswerUpdate only checks the size and leaves the reading to
 * an after hook, so Receive starts after the reply step. StoredFile keeps an unfinished file away
 * from its final path. The values changed through Set are shared by connections, so they are
 * copied under mutex_ before use.
 */
#include "sim_update.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <optional>
#include <thread>

#include "sim_unit.h"

namespace tvksim {

namespace {

constexpr size_t kChunk = 65536;
// Ten minutes; the upper limit for the restart delay and the file-save delay alike.
constexpr int kMaxRestartDelayMs = 600000;

// Both bounds are inclusive, and the whole text must be the number. Using long long leaves room
// for 4294967295, the largest SIZE.
std::optional<long long> ParseNumber(const std::string& text, long long low, long long high) {
    long long value = 0;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(text.data(), last, value);
    if (text.empty() || ec != std::errc() || end != last || value < low || value > high) return std::nullopt;
    return value;
}

// A name the unit can store in its folder: no folder part, no "." or "..".
bool PlainName(const std::string& name) {
    // A NUL has to be refused because open and rename take C strings and would stop at it, using a
    // shorter name.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Written beside its place and moved there when whole; dropped otherwise.
class StoredFile {
public:
    // An empty path means that nothing is to be stored: writes are ignored, while ok() and
    // Commit() report success.
    StoredFile(const std::string& path, Output& out) : path_(path), out_(out) {
        if (path_.empty()) return;
        static std::atomic<unsigned> serial{0};
        // Process id and serial number keep two connections that receive the same name from
        // writing to one part file.
        part_ = path_ + ".part" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) out_.Log("cannot write " + part_ + ": " + std::strerror(errno));
    }
    ~StoredFile() { Drop(); }
    // Removes what was written.
    void Drop() {
        // Does nothing once Commit or Fail has set fd_ to -1, so the destructor can't remove a
        // file already moved into place.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
            ::unlink(part_.c_str());
        }
    }
    bool ok() const { return path_.empty() || fd_ >= 0; }

    void Write(const char* p, size_t n) {
        // After a failed write fd_ is -1 and further calls return at once, so Receive can go on
        // draining the connection.
        while (fd_ >= 0 && n > 0) {
            const ssize_t r = ::write(fd_, p, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                Fail("cannot write " + part_);
                return;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
    }
    // Moves the file to its place; false when it is not stored.
    bool Commit() {
        if (path_.empty()) return true;
        if (fd_ < 0) return false;
        // Close comes before the rename because it can still report a write error, and such a file
        // must not reach its final path. The rename replaces an older file of that name in one
        // step.
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (!closed || ::rename(part_.c_str(), path_.c_str()) != 0) {
            out_.Log("cannot store " + path_ + ": " + std::strerror(errno));
            ::unlink(part_.c_str());
            return false;
        }
        return true;
    }

private:
    void Fail(const std::string& what) {
        // Logged first, since close and unlink may overwrite errno.
        out_.Log(what + ": " + std::strerror(errno));
        ::close(fd_);
        fd_ = -1;
        ::unlink(part_.c_str());
    }

    std::string path_;
    std::string part_;
    Output& out_;
    int fd_ = -1;
};

}  // namespace

// Set treats a name it does not recognise as restart-delay-ms, so it relies on callers asking here
// first.
bool Updates::Owns(const std::string& lowerName) {
    return lowerName == "refuse-file" || lowerName == "restart-delay-ms" || lowerName == "file-save-delay-ms";
}

std::string Updates::Set(const std::string& lowerName, const std::string& value, bool apply) {
    std::lock_guard lock(mutex_);
    if (lowerName == "refuse-file") {
        if (apply) refuseFile_ = value;
        return {};
    }
    if (lowerName == "file-save-delay-ms") {
        const auto ms = ParseNumber(value, 0, kMaxRestartDelayMs);
        if (!ms) return "file-save-delay-ms takes 0 to " + std::to_string(kMaxRestartDelayMs) + ", got \"" + value + "\"";
        if (apply) fileSaveDelayMs_ = static_cast<int>(*ms);
        return {};
    }
    // The lower bound is -1, which stands for a unit that does not come back.
    const auto n = ParseNumber(value, -1, kMaxRestartDelayMs);
    if (!n) return "restart-delay-ms takes -1 to " + std::to_string(kMaxRestartDelayMs) + ", got \"" + value + "\"";
    if (apply) restartDelayMs_ = static_cast<int>(*n);
    return {};
}

void Updates::Register(std::map<std::string, Command>& commands, char modelLetter) {
    commands["UPDATE"] = {{"PATH", "SIZE"}, [this](const Request& r, Session&) { return AnswerUpdate(r); }};
    // For 'K' the two argument keys become "TVKDAT" and "TVKEXE".
    const std::string m(1, modelLetter);
    commands["RESTART"] = {{"TV" + m + "DAT", "TV" + m + "EXE"}, [this](const Request&, Session&) {
                               Reply reply;
                               // Called by Respond only if the reply is still OK, so a forced FAIL
                               // or BUSY neither restarts the unit nor ends the connection.
                               reply.onOk = [this] {
                                   int delayMs;
                                   {
                                       // The lock is released before the callback runs, so the
                                       // callback may use these settings itself.
                                       std::lock_guard lock(mutex_);
                                       delayMs = restartDelayMs_;
                                   }
                                   out_.Log("restart, away for " + std::to_string(delayMs) + " ms");
                                   if (restart_) restart_(delayMs);
                               };
                               // The unit goes down once the reply is out.
                               reply.after = [](Session&) { return false; };
                               return reply;
                           }};
}

Reply Updates::AnswerUpdate(const Request& request) {
    // SIZE is a 32-bit length on the wire.
    const auto size = ParseNumber(*request.Arg("SIZE"), 0, 0xFFFFFFFFLL);
    // A refused size, such as 4294967296, leaves no after hook, so no file bytes are expected.
    if (!size) return Reply{"FAIL"};
    Reply reply;
    reply.after = [this, path = *request.Arg("PATH"), size = *size](Session& session) {
        return Receive(session, path, size);
    };
    return reply;
}

// Returns false only when the connection broke off or the final write failed. A refused or
// unstorable file is still read to its end, since leftover bytes would be taken for the next
// frame.
bool Updates::Receive(Session& session, const std::string& path, long long size) {
    std::string refuse;
    int saveDelayMs;
    {
        // One copy serves the whole transfer; a switch set meanwhile applies to the next file.
        std::lock_guard lock(mutex_);
        refuse = refuseFile_;
        saveDelayMs = fileSaveDelayMs_;
    }
    const bool plain = PlainName(path);
    // A name that isn't plain gets an empty path: its bytes are read and summed but not stored,
    // and the result is FAIL.
    StoredFile file(plain && !settings_.updateDir.empty() ? settings_.updateDir + "/" + path : std::string(), out_);
    std::string buf(kChunk, '\0');
    uLong crc = crc32(0, nullptr, 0);
    long long received = 0;
    // With size 0 the loop is skipped, which stores an empty file with the checksum 00000000.
    while (received < size) {
        // Never asks for more than the file has left, so a request sent right behind it stays
        // unread for Serve.
        const size_t want = static_cast<size_t>(std::min<long long>(size - received, static_cast<long long>(kChunk)));
        const size_t got = session.ReadSome(buf.data(), want);
        if (got == 0) break;
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data()), got);
        file.Write(buf.data(), got);
        received += static_cast<long long>(got);
    }
    const bool whole = received == size;
    std::string word;
    // Commit is tested last, so it runs only for a file that nothing else refuses; the part file
    // of a refused one is removed by the destructor.
    if (!whole) {
        word = "CLOSED";
        file.Drop();  // gone before the record says so
    }
    else if (path == refuse || !plain || !file.ok() || !file.Commit())
        word = "FAIL";
    else
        word = settings_.fileSave;
    char crcText[16];
    std::snprintf(crcText, sizeof crcText, "%08lX", static_cast<unsigned long>(crc));
    // Recorded before the reply goes out, so a test that has received FILE_SAVE will find the line
    // already there.
    out_.Note("#update " + path + " size=" + std::to_string(size) + " received=" + std::to_string(received) +
              " crc32=" + crcText + " result=" + (word == "silent" ? std::string("none") : word));
    if (!whole) return false;
    if (word == "silent") {
        out_.Quiet(session);
        return true;
    }
    // Delays only the message: the file has been moved into place and recorded by now.
    if (saveDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(saveDelayMs));
    const std::string saved = Frame(ReplyText(settings_.token, word, "FILE_SAVE"));
    out_.Sent(saved);
    return session.WriteAll(saved);
}

}  // namespace tvksim
