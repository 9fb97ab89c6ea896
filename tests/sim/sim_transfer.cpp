/*
 * Answers the unit's transfer commands and then moves the data over the same connection. The
 * Answer methods fix the size, put the job into the reply's `after`, and that step runs Receive or
 * Send once the answer is out. Receive pulls bytes into a Sink, which sums and stores them. Send
 * takes bytes from a Source and pushes them out. Both ask a Pace before moving data: a job works
 * on a copy of the options taken at its start, but Pace reads the live ones under the mutex, so
 * rate, stall and close switches act in mid-transfer.
 */
#include "sim_transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "sim_operations.h"
#include "sim_unit.h"

namespace tvksim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 65536;              // compressed data moves in blocks of this size
constexpr size_t kChunk = size_t{4} << 20;    // plain data: bytes per receive or send call
constexpr int kSendBuffer = 8 << 20;            // uploads: the socket's send buffer
constexpr int kRateSlices = 50;    // a slowed transfer moves in pieces of rate / 50 bytes

// Takes the whole text or nothing: "12x" stops before the end, a leading space or plus sign is not
// accepted, and a number too large for 64 bits sets ec. `low` is the smallest value allowed,
// itself included.
std::optional<int64_t> ParseNumber(const std::string& text, int64_t low) {
    int64_t value = 0;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(text.data(), last, value);
    if (text.empty() || ec != std::errc() || end != last || value < low) return std::nullopt;
    return value;
}

std::optional<bool> ParseSwitch(const std::string& text) {
    if (text == "on") return true;
    if (text == "off") return false;
    return std::nullopt;
}

// Reads either letter case without a prefix: "0x1F" is refused because parsing stops at the x.
// Leading zeros do not matter, so "41" and "0041" compare equal later on. The "-" of an untold sum
// gives no value.
std::optional<uint64_t> ParseHex(const std::string& text) {
    uint64_t value = 0;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(text.data(), last, value, 16);
    if (text.empty() || ec != std::errc() || end != last) return std::nullopt;
    return value;
}

std::string Hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// Sum of the bytes.
uint64_t ByteSum(const unsigned char* p, size_t n) {
    uint64_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, b = zero;
    // _mm_sad_epu8 against zero adds up each group of 8 bytes into a 64-bit lane, so no byte sum
    // can overflow on the way. The loads need no alignment. With n = 70, two passes take 64 bytes
    // and the plain loop below adds the last 6.
    for (; i + 32 <= n; i += 32) {
        a = _mm_add_epi64(a, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
        b = _mm_add_epi64(b, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), zero));
    }
    alignas(16) uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(a, b));
    sum = lanes[0] + lanes[1];
#endif
    for (; i < n; ++i) sum += p[i];
    return sum;
}

// A file is written beside its place and moved there when done, so a reader
// never meets half of it.
class DataFile {
public:
    // An empty path leaves fd_ at -1, which turns Write and Close into no-ops. The process id and
    // the serial keep two transfers to the same path from sharing a part file, and keeping the
    // part in the same directory lets rename replace the target in one step.
    DataFile(const std::string& path, Output& out) : path_(path), out_(out) {
        if (path_.empty()) return;
        static std::atomic<unsigned> serial{0};
        part_ = path_ + ".part" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) out_.Log("cannot write " + part_ + ": " + std::strerror(errno));
    }
    // An object dropped without Close still moves what it has written into place.
    ~DataFile() { Close(); }

    void Write(const char* p, size_t n) {
        // Repeats because write may take fewer bytes than asked or be interrupted by a signal.
        // After a real failure the part file is removed and fd_ becomes -1, so later calls do
        // nothing, the old file at the path stays and the transfer itself goes on.
        while (fd_ >= 0 && n > 0) {
            const ssize_t r = ::write(fd_, p, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                out_.Log("cannot write " + part_ + ": " + std::strerror(errno));
                ::close(fd_);
                fd_ = -1;
                ::unlink(part_.c_str());
                return;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
    }
    // Moves the file to its place.
    void Close() {
        // Makes a second call harmless: Sink::Finish closes the file first and the destructor
        // calls Close again.
        if (fd_ < 0) return;
        // The result of close counts too, since some file systems report a failed write only here.
        // A part that may be incomplete must not replace the good file.
        const bool ok = ::close(fd_) == 0;
        fd_ = -1;
        if (!ok || std::rename(part_.c_str(), path_.c_str()) != 0) {
            out_.Log("cannot replace " + path_);
            ::unlink(part_.c_str());
        }
    }

private:
    std::string path_, part_;
    Output& out_;
    int fd_ = -1;
};

// Where received data go: their count, sums, the unit's own sums and the
// data file. Data are received (or inflated) straight into the sink's space
// and summed at once, while they are still in the cache.
class Sink {
public:
    Sink(bool sums, UnitSums& unitSums, const std::string& dataFile, Output& out)
        : sums_(sums), unitSums_(unitSums), file_(dataFile, out),
          space_(std::make_unique_for_overwrite<char[]>(kChunk)) {}

    // The caller writes at most Room() bytes at Space() and then reports them with Filled. Room()
    // is never 0 between calls, because Filled starts over at the front once the space is full; a
    // room of 0 would make Pull return 0, which reads as a cut connection.
    char* Space() { return space_.get() + used_; }
    size_t Room() const { return kChunk - used_; }
    // n bytes of the space now hold data.
    void Filled(size_t n) {
        // Taken before used_ moves on, since Space() depends on it. Likewise count_ is still the
        // offset of the first new byte when it goes to Feed.
        const char* data = Space();
        if (sums_) {
            crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), n);
            sum_ += ByteSum(reinterpret_cast<const unsigned char*>(data), n);
        }
        unitSums_.Feed(count_, reinterpret_cast<const unsigned char*>(data), n);
        file_.Write(data, n);
        count_ += n;
        used_ += n;
        // Everything in the space has been summed and written by now, so it can be overwritten.
        if (used_ == kChunk) used_ = 0;
    }
    void Finish() { file_.Close(); }

    bool sums() const { return sums_; }
    uint64_t count() const { return count_; }
    uint32_t crc32() const { return static_cast<uint32_t>(crc_); }
    uint16_t sum() const { return static_cast<uint16_t>(sum_); }
    // The buffer's CRC of the data: the register starts at 0 instead of
    // all ones (zlib's crc32 continued from 0xFFFFFFFF).
    uint16_t bufferCrc() const {
        // Combining treats 0xFFFFFFFF as the CRC of data that came earlier, which gives the result
        // of the other starting register without a second pass over the data. It needs the exact
        // byte count. With no data the result is FFFF.
        return static_cast<uint16_t>(crc32_combine64(0xFFFFFFFFul, crc_, static_cast<z_off64_t>(count_)));
    }

private:
    const bool sums_;
    UnitSums& unitSums_;
    DataFile file_;
    std::unique_ptr<char[]> space_;
    size_t used_ = 0;
    uLong crc_ = 0;
    uint64_t sum_ = 0;
    uint64_t count_ = 0;
};

// Where uploaded data come from: the upload file (zeros past its end) or the
// pattern byte i = i * 7 + 3.
class Source {
public:
    // Takes over the descriptor and closes it at the end; a negative one selects the pattern.
    explicit Source(int fd, uint64_t fileSize) : fd_(fd), fileSize_(fileSize) {
        if (fd_ >= 0) {
            buffer_ = std::make_unique_for_overwrite<char[]>(kChunk);
        } else {
            buffer_ = std::make_unique_for_overwrite<char[]>(kChunk + 256);
            for (size_t i = 0; i < kChunk + 256; ++i) buffer_[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        }
    }
    ~Source() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Up to kChunk bytes of the data at offset; nullptr when the file fails.
    const char* Get(uint64_t offset, size_t n) {
        // The pattern repeats every 256 bytes, so the 256 extra bytes let any start within a
        // period be followed by a full chunk. Offset 300 starts at index 44, whose byte is 44 * 7
        // + 3 = 311, or 55 in the low 8 bits, the same as for 300 * 7 + 3 = 2103.
        if (fd_ < 0) return buffer_.get() + offset % 256;
        size_t got = 0;
        while (got < n && offset + got < fileSize_) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n - got, fileSize_ - offset - got));
            const ssize_t r = ::pread(fd_, buffer_.get() + got, want, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            // A read of 0 bytes here means the file has become shorter than fileSize_, which
            // counts as a failure and not as the zeros past its end.
            if (r <= 0) return nullptr;
            got += static_cast<size_t>(r);
        }
        // With a file of 10 bytes, offset 4 and n = 20, 6 bytes are read and 14 zeros follow. The
        // result points into the one buffer, so it is good only until the next Get.
        std::memset(buffer_.get() + got, 0, n - got);
        return buffer_.get();
    }

private:
    int fd_;
    uint64_t fileSize_;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace

// The data bytes one transfer may move now, by the rate, stall and close
// switches (read afresh on each call, so a change applies at once).
class Pace {
public:
    // session: the connection data move on; while stalled it is said quiet
    // (taking: said stalled, and moving again after).
    explicit Pace(Transfers& t, const Session* session = nullptr, bool taking = false)
        : t_(t), session_(session), taking_(taking) {}

    // How many of want bytes may move now (waiting while stalled or ahead of
    // the rate); 0: the connection is to be closed.
    size_t Allow(size_t want) {
        // The lock is held except during the waits, which release it so that Set can change the
        // options. After each wait the loop starts again from the top and judges everything by the
        // new values.
        std::unique_lock lock(t_.mutex_);
        for (;;) {
            const TransferOptions& o = t_.options_;
            const uint64_t moved = moved_;
            // Tested before the stall, so closing wins when both limits are reached, and setting
            // close-after can end a transfer that is stalled.
            if (o.closeAfter >= 0 && moved >= static_cast<uint64_t>(o.closeAfter)) {
                t_.out_.Log("closing after " + std::to_string(moved) + " data bytes");
                return 0;
            }
            if (o.stallAfter >= 0 && moved >= static_cast<uint64_t>(o.stallAfter)) {
                // The condition variable also wakes for unrelated switches or for no reason;
                // stalled_ keeps one stall from being reported again each time.
                if (!stalled_) {
                    t_.out_.Log("stalled after " + std::to_string(moved) + " data bytes");
                    if (session_ && taking_) t_.out_.Stalled(*session_, true);
                    else if (session_) t_.out_.Quiet(*session_);
                }
                stalled_ = true;
                t_.changed_.wait(lock);
                continue;
            }
            if (stalled_ && session_ && taking_) t_.out_.Stalled(*session_, false);
            stalled_ = false;
            uint64_t limit = want;
            // Neither subtraction can wrap, because reaching a limit has already returned or
            // looped above. Cutting the piece makes the count stop exactly on the limit: with
            // close-after 1000 and 900 bytes moved, a wish for 500 gets 100.
            if (o.closeAfter >= 0) limit = std::min(limit, static_cast<uint64_t>(o.closeAfter) - moved);
            if (o.stallAfter >= 0) limit = std::min(limit, static_cast<uint64_t>(o.stallAfter) - moved);
            if (o.rate > 0) {
                const auto now = Clock::now();
                if (o.rate != rate_) Rebase(o.rate, now);
                // The moment at which the bytes moved since the base are due at this rate: 500
                // bytes at 1000 bytes per second are due half a second after base_. Being early
                // means waiting until then.
                const auto due = base_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                             static_cast<double>(moved - baseMoved_) / static_cast<double>(rate_)));
                if (due > now) {
                    // A switch change ends this wait early as well, so a new rate does not have to
                    // wait for the old due time.
                    t_.changed_.wait_until(lock, due);
                    continue;
                }
                // A slow peer does not earn a burst later.
                if (now - due > std::chrono::milliseconds(100)) Rebase(o.rate, now);
                // Small pieces spread the data evenly over time: a rate of 1000 gives 20 bytes at
                // once. Below 50 the division gives 0, which callers would take for a closed
                // connection, hence the minimum of 1.
                limit = std::min(limit, std::max<uint64_t>(1, static_cast<uint64_t>(o.rate) / kRateSlices));
            } else {
                // Forgetting the rate makes the next limited call rebase. Otherwise the bytes
                // moved at full speed would count as far ahead of the rate and cause a long wait.
                rate_ = 0;
            }
            return static_cast<size_t>(limit);
        }
    }
    // Counts what passes over the connection, so in a compressed transfer the rate, stall and
    // close limits apply to compressed blocks with their padding and not to the data inside.
    void Moved(size_t n) { moved_ += n; }

private:
    // Starts the measurement anew from this moment and byte count, so nothing moved earlier counts
    // for or against the rate.
    void Rebase(int64_t rate, Clock::time_point now) {
        rate_ = rate;
        base_ = now;
        baseMoved_ = moved_;
    }

    Transfers& t_;
    const Session* session_;
    const bool taking_;
    uint64_t moved_ = 0;
    bool stalled_ = false;
    int64_t rate_ = 0;
    Clock::time_point base_{};
    uint64_t baseMoved_ = 0;
};

namespace {

// A large send buffer keeps a loopback upload at memory speed (receive
// buffers are left to the kernel's tuning, which grows them further).
void WidenSendBuffer(int fd) {
    const int bytes = kSendBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Up to max data bytes from the peer, as the pace allows; 0 when the
// connection ended or is to be closed.
size_t Pull(Session& session, Pace& pace, char* into, size_t max) {
    const size_t allowed = pace.Allow(max);
    if (allowed == 0) return 0;
    // May bring fewer bytes than allowed; only those that came are counted as moved.
    const size_t n = session.ReadSome(into, allowed);
    pace.Moved(n);
    return n;
}

// Sends the bytes as the pace allows, counting them into sent; false when
// the connection ended or is to be closed.
bool Push(Session& session, Pace& pace, const char* data, size_t n, uint64_t* sent = nullptr) {
    // Goes out in the pieces Pace allows. A piece is added to sent only after it was written
    // whole, so on failure the count leaves out the piece that failed.
    while (n > 0) {
        const size_t allowed = pace.Allow(n);
        if (allowed == 0 || !session.WriteAll(data, allowed)) return false;
        pace.Moved(allowed);
        if (sent) *sent += allowed;
        data += allowed;
        n -= allowed;
    }
    return true;
}

}  // namespace

// Held by value in the reply's `after`, so the transfer does not depend on the request once the
// answer is made.
struct Transfers::Download {
    bool compressed;
    uint64_t size;  // the SIZE answered
    bool told;      // CHECKSUM and CRC came with the request
    std::string checksum, crc;  // as told, or "-"
};

struct Transfers::Upload {
    bool compressed;
    uint64_t size;
    std::string path;  // empty: the pattern
};

// These names and the chain in Set have to match: a name listed only here would be claimed and
// then refused as unknown.
bool Transfers::Owns(const std::string& n) {
    return n == "download-size" || n == "check-sums" || n == "upload-file" || n == "upload-size" || n == "rate" ||
           n == "stall-after" || n == "close-after" || n == "data-file" || n == "zdata-file" || n == "sums";
}

std::string Transfers::Set(const std::string& name, const std::string& value, bool apply) {
    // Each helper checks the value and, if it is good, leaves the change to make in `take`.
    // Nothing touches options_ until the checks are over, so a call without apply tests a value
    // and has no effect.
    std::function<void(TransferOptions&)> take;
    auto number = [&](int64_t TransferOptions::*field, int64_t low) -> std::string {
        const auto n = ParseNumber(value, low);
        if (!n) return name + " takes a whole number from " + std::to_string(low) + ", got \"" + value + "\"";
        take = [field, n = *n](TransferOptions& o) { o.*field = n; };
        return {};
    };
    auto onOff = [&](bool TransferOptions::*field) -> std::string {
        const auto b = ParseSwitch(value);
        if (!b) return name + " takes on or off, got \"" + value + "\"";
        take = [field, b = *b](TransferOptions& o) { o.*field = b; };
        return {};
    };
    // Any path is accepted here; a file that cannot be opened shows up only when a transfer uses
    // it.
    auto path = [&](std::string TransferOptions::*field) -> std::string {
        take = [field, value](TransferOptions& o) { o.*field = value; };
        return {};
    };
    std::string error;
    // The lower bound is -1 where that means "not set", and 0 for the rate, where 0 already means
    // unlimited.
    if (name == "download-size") error = number(&TransferOptions::downloadSize, -1);
    else if (name == "upload-size") error = number(&TransferOptions::uploadSize, -1);
    else if (name == "rate") error = number(&TransferOptions::rate, 0);
    else if (name == "stall-after") error = number(&TransferOptions::stallAfter, -1);
    else if (name == "close-after") error = number(&TransferOptions::closeAfter, -1);
    else if (name == "check-sums") error = onOff(&TransferOptions::checkSums);
    else if (name == "sums") error = onOff(&TransferOptions::sums);
    else if (name == "upload-file") error = path(&TransferOptions::uploadFile);
    else if (name == "data-file") error = path(&TransferOptions::dataFile);
    else if (name == "zdata-file") error = path(&TransferOptions::zdataFile);
    else return "unknown setting \"" + name + "\"";
    if (!error.empty() || !apply) return error;
    {
        std::lock_guard lock(mutex_);
        take(options_);
    }
    // Wakes each transfer waiting in Pace::Allow, whichever switch changed; without it a stalled
    // transfer would not see that its limit was lifted.
    changed_.notify_all();
    return {};
}

TransferOptions Transfers::Options() {
    std::lock_guard lock(mutex_);
    return options_;
}

// The handlers keep `this`, so this object must outlive the map. The last flag of AnswerDownload
// has to agree with the argument names: when it is true, CHECKSUM and CRC are read and
// dereferenced without a test.
void Transfers::Register(std::map<std::string, Command>& commands) {
    commands["DATA_DOWNLOAD"] = {{"SIZE"}, [this](const Request& r, Session&) {
                                     return AnswerDownload(r, false, false);
                                 }};
    commands["NEW_DATA_DOWNLOAD"] = {{"CHECKSUM", "CRC", "SIZE"}, [this](const Request& r, Session&) {
                                         return AnswerDownload(r, false, true);
                                     }};
    commands["ZDAT_DOWNLOAD"] = {{"SIZE"}, [this](const Request& r, Session&) {
                                     return AnswerDownload(r, true, false);
                                 }};
    commands["NEW_ZDAT_DOWNLOAD"] = {{"CHECKSUM", "CRC", "SIZE"}, [this](const Request& r, Session&) {
                                         return AnswerDownload(r, true, true);
                                     }};
    commands["DATA_UPLOAD"] = {{"SIZE"}, [this](const Request& r, Session&) { return AnswerUpload(r, false); }};
    commands["ZDAT_UPLOAD"] = {{"SIZE"}, [this](const Request& r, Session&) { return AnswerUpload(r, true); }};
}

Reply Transfers::AnswerDownload(const Request& request, bool compressed, bool told) {
    const auto asked = ParseNumber(*request.Arg("SIZE"), 0);
    // A malformed or negative SIZE gets no `after` step, so no data are awaited.
    if (!asked) return Reply{"FAIL"};
    const TransferOptions o = Options();
    // A download-size switch overrides the request: SIZE 5000 asked with the switch at 1000 is
    // answered with 1000, and Receive then expects 1000 bytes. The told sums are kept as text and
    // parsed only after the data are in.
    Download job{compressed, static_cast<uint64_t>(o.downloadSize >= 0 ? o.downloadSize : *asked), told,
                 told ? *request.Arg("CHECKSUM") : "-", told ? *request.Arg("CRC") : "-"};
    Reply reply{"OK", "&SIZE:" + std::to_string(job.size)};
    // The data follow the answer; whatever comes is data.
    reply.after = [this, job](Session& session) { return Receive(session, job); };
    return reply;
}

// Returns false when the connection cannot carry further requests: it was cut, the stream could
// not be decoded or the DATA_SAVE reply could not be sent. Data that merely fail the check still
// return true.
bool Transfers::Receive(Session& session, const Download& job) {
    const TransferOptions o = Options();
    const bool check = job.told && o.checkSums;
    UnitSums unitSums(settings_.sumRule ? settings_.sumRule() : SumRule{}, job.size);
    // The comparison needs the sums, so they are taken for it even when the sums switch is off.
    Sink sink(o.sums || check, unitSums, o.dataFile, out_);
    Pace pace(*this, &session, true);
    bool cut = false, broken = false;
    out_.Log(std::string(job.compressed ? "compressed" : "plain") + " download of " + std::to_string(job.size));
    if (!job.compressed) {
        for (uint64_t left = job.size; left > 0;) {
            // Bounded by what is left of the size, so bytes that follow the data stay on the
            // connection for the next request.
            const size_t n = Pull(session, pace, sink.Space(), static_cast<size_t>(std::min<uint64_t>(sink.Room(), left)));
            if (n == 0) {
                cut = true;
                break;
            }
            sink.Filled(n);
            left -= n;
        }
    } else {
        auto block = std::make_unique_for_overwrite<char[]>(kBlock);
        FILE* raw = o.zdataFile.empty() ? nullptr : std::fopen(o.zdataFile.c_str(), "wb");
        z_stream zs{};
        if (inflateInit(&zs) != Z_OK) {
            out_.Log("inflate cannot start");
            if (raw) std::fclose(raw);
            return false;
        }
        for (bool end = false; !end && !cut && !broken;) {
            size_t got = 0;
            // Blocks are taken whole even when the stream ends inside one, because unread padding
            // would pass for the next request. A stream of 100,000 bytes comes as two blocks,
            // 131,072 bytes, the last 31,072 of them padding.
            while (got < kBlock) {
                const size_t n = Pull(session, pace, block.get() + got, kBlock - got);
                if (n == 0) break;
                got += n;
            }
            // A block that stays short means the connection ended or was closed by the switch; its
            // bytes are neither inflated nor written to the raw file.
            if (got < kBlock) {
                cut = true;
                break;
            }
            if (raw) std::fwrite(block.get(), 1, kBlock, raw);
            zs.next_in = reinterpret_cast<Bytef*>(block.get());
            zs.avail_in = static_cast<uInt>(kBlock);
            // Bytes of the block after the stream's end are padding.
            for (;;) {
                // Inflates straight into the sink. One block may fill the space several times
                // over, so the loop goes on with fresh room until the input is used up. The output
                // is not limited to job.size; a surplus makes the size comparison below fail.
                const size_t room = sink.Room();
                zs.next_out = reinterpret_cast<Bytef*>(sink.Space());
                zs.avail_out = static_cast<uInt>(room);
                const int rc = inflate(&zs, Z_NO_FLUSH);
                sink.Filled(room - zs.avail_out);
                if (rc == Z_STREAM_END) {
                    end = true;
                    break;
                }
                // Output space left over: the block is used up, more input is needed.
                if (rc == Z_OK && zs.avail_out > 0 && zs.avail_in == 0) break;
                // Comes up when the previous call used the last input and filled the output
                // exactly: there was nothing more to do, so this asks for the next block and is no
                // broken stream.
                if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
                if (rc != Z_OK) {
                    out_.Log(std::string("broken stream: ") + (zs.msg ? zs.msg : std::to_string(rc)));
                    broken = true;
                    break;
                }
            }
        }
        inflateEnd(&zs);
        if (raw) std::fclose(raw);
    }
    // Puts the data file in place before the DATA_SAVE reply goes out, so a control that has the
    // reply finds the new file already there.
    sink.Finish();

    // The unit holds what came, up to the size it took.
    if (settings_.held)
        settings_.held(std::min<uint64_t>(sink.count(), job.size), unitSums.Checksum(), unitSums.Crc());

    bool ok = !broken && sink.count() == job.size;
    if (check && ok) {
        const auto checksum = ParseHex(job.checksum);
        const auto crc = ParseHex(job.crc);
        // A sum that does not parse counts as a mismatch. The parsed values are compared at full
        // width, so a told value above FFFF can never match the 16-bit sums.
        ok = checksum && crc && *checksum == sink.sum() && *crc == sink.bufferCrc();
    }
    // A cut connection or the "silent" setting means no reply, even for bad data. Otherwise the
    // configured word is given only for good data, and bad data get FAIL.
    std::string word = cut || settings_.dataSave == "silent" ? "none" : ok ? settings_.dataSave : "FAIL";
    // Written for cut and broken transfers too, where received= shows how far the data got.
    out_.Note("#download " + std::string(job.compressed ? "compressed" : "plain") +
              " size=" + std::to_string(job.size) + " received=" + std::to_string(sink.count()) +
              " crc32=" + (sink.sums() ? Hex(sink.crc32(), 8) : "-") + " sum=" + (sink.sums() ? Hex(sink.sum(), 4) : "-") +
              " checksum=" + job.checksum + " crc=" + job.crc + " result=" + word);
    if (cut) return false;
    if (word == "none") out_.Quiet(session);
    if (word != "none" && !SendDataSave(session, word)) return false;
    // After a broken stream the rest of the blocks cannot be told from frames.
    return !broken;
}

bool Transfers::SendDataSave(Session& session, const std::string& word) {
    const std::string saved = Frame(ReplyText(settings_.token, word, "DATA_SAVE"));
    out_.Sent(saved);
    return session.WriteAll(saved);
}

Reply Transfers::AnswerUpload(const Request& request, bool compressed) {
    const auto asked = ParseNumber(*request.Arg("SIZE"), 0);
    if (!asked) return Reply{"FAIL"};
    const TransferOptions o = Options();
    int64_t size = o.uploadSize >= 0 ? o.uploadSize : *asked;
    if (!o.uploadFile.empty()) {
        struct stat st {};
        if (::stat(o.uploadFile.c_str(), &st) != 0) {
            out_.Log("cannot read " + o.uploadFile + ": " + std::strerror(errno));
            return Reply{"FAIL"};
        }
        // Without upload-size, the size asked is cut to the file: 5000 asked of a 3000-byte file
        // gives 3000. An upload-size of 8000 stands as it is, and Source fills the last 5000 bytes
        // with zeros.
        if (o.uploadSize < 0) size = std::min<int64_t>(size, st.st_size);
    }
    Upload job{compressed, static_cast<uint64_t>(size), o.uploadFile};
    Reply reply{"OK", "&SIZE:" + std::to_string(job.size)};
    reply.after = [this, job](Session& session) { return Send(session, job); };
    return reply;
}

bool Transfers::Send(Session& session, const Upload& job) {
    int fd = -1;
    uint64_t fileSize = 0;
    if (!job.path.empty()) {
        // The file is opened only now, after the answer, and its length is taken afresh. The size
        // promised stays: if the file was shortened in between, zeros make up the difference.
        fd = ::open(job.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            out_.Log("cannot read " + job.path + ": " + std::strerror(errno));
            if (fd >= 0) ::close(fd);
            return false;
        }
        fileSize = static_cast<uint64_t>(st.st_size);
    }
    // Owns fd from here on, so the returns below need not close it.
    Source source(fd, fileSize);
    Pace pace(*this, &session);
    WidenSendBuffer(session.fd());
    const char* const kind = job.compressed ? "compressed" : "plain";
    out_.Log(std::string(kind) + " upload of " + std::to_string(job.size));
    uint64_t sent = 0;
    bool cut = false;
    if (!job.compressed) {
        while (sent < job.size && !cut) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, job.size - sent));
            const char* data = source.Get(sent, n);
            // Push advances sent, which is also the next offset to read from.
            if (!data || !Push(session, pace, data, n, &sent)) {
                cut = true;
                break;
            }
        }
    } else {
        z_stream zs{};
        if (deflateInit2(&zs, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            out_.Log("deflate cannot start");
            return false;
        }
        auto block = std::make_unique<char[]>(kBlock);  // zeros pad the last block
        zs.next_out = reinterpret_cast<Bytef*>(block.get());
        zs.avail_out = static_cast<uInt>(kBlock);
        uint64_t offset = 0;
        for (bool end = false; !end && !cut;) {
            // New input is fetched only when deflate has used up the old, because next_in points
            // into the buffer that Get fills again.
            if (zs.avail_in == 0 && offset < job.size) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, job.size - offset));
                const char* data = source.Get(offset, n);
                if (!data) {
                    cut = true;
                    break;
                }
                zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
                zs.avail_in = static_cast<uInt>(n);
                offset += n;
            }
            // Once the last input is handed over, each further call must keep asking for Z_FINISH
            // until the stream ends. A size of 0 does so at once and sends an empty stream in one
            // padded block.
            const int rc = deflate(&zs, offset == job.size ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                end = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                out_.Log("deflate failed");
                cut = true;
                break;
            }
            const size_t filled = kBlock - zs.avail_out;
            // Only full blocks go out, except at the end. The test for filled > 0 avoids a block
            // of nothing but padding when the stream ended exactly with the previous one.
            if (filled == kBlock || (end && filled > 0)) {
                // The buffer is reused, so the tail still holds bytes of an earlier block and has
                // to be cleared.
                std::memset(block.get() + filled, 0, kBlock - filled);
                if (!Push(session, pace, block.get(), kBlock)) {
                    cut = true;
                    break;
                }
                // Counts data before compression, so that sent= can be compared with size=. After
                // a cut it keeps the value of the last block that went out.
                sent = zs.total_in;  // data taken into the stream so far
                zs.next_out = reinterpret_cast<Bytef*>(block.get());
                zs.avail_out = static_cast<uInt>(kBlock);
            }
        }
        if (!cut) sent = zs.total_in;
        deflateEnd(&zs);
    }

    std::string save = "none";
    if (!cut) {
        // The control's DATA_SAVE reply; anything else is left for the next request.
        std::string header, text;
        if (session.ReadExact(header, 5)) {
            const auto length = ParseLength(header);
            if (length && session.ReadExact(text, static_cast<size_t>(*length))) {
                const std::string head = settings_.token + "&RES:", tail = "&COM:DATA_SAVE";
                // The length must exceed head and tail together, so that they cannot overlap and
                // the word between them is not empty. With token T, "T&RES:OK&COM:DATA_SAVE" gives
                // "OK".
                const bool isSave = text.size() > head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
                                    text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
                if (isSave) {
                    out_.Received(header + text);
                    save = text.substr(head.size(), text.size() - head.size() - tail.size());
                } else {
                    // Put back with its header, so the next reader meets the frame whole.
                    session.Unread(header + text);
                }
            } else {
                session.Unread(header + text);
            }
        } else {
            session.Unread(header);
        }
    }
    out_.Note("#upload " + std::string(kind) + " size=" + std::to_string(job.size) + " sent=" + std::to_string(sent) +
              " save=" + save);
    // A missing DATA_SAVE reply shows only as save=none in the note; it does not end the
    // connection.
    return !cut;
}

}  // namespace tvksim
