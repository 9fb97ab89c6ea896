// Simulated USB programmer units served on a UNIX socket, for tests and for
// running the program without hardware (TARVEL_USB_SIM_SOCKET points the
// program's USB access at the socket).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb_wire.h"
#include "tests/usb_sim/usb_sim.h"

namespace {

namespace wire = platform::usb::wire;
using platform::usb::Device;
using platform::usb::Status;
using platform::usb::TransferResult;

// Printed on stdout by --help and on stderr after a bad option. A new option has to be added here,
// to the list of known names in main and to the branch that reads its value.
const char kUsage[] =
    "usage: tvusb_sim --socket PATH [options]\n"
    "  --socket PATH      UNIX socket to serve the units on (replaced if it exists)\n"
    "  --units N          number of units (default 1), on bus 1 at ports 1, 2, ...\n"
    "  --model [I=]M      model of unit I (from 0) or of all units: w, z or p (default w)\n"
    "  --digit [I=]D      unit number digit in the EEPROM (default: the unit's index)\n"
    "  --fault [I=]NAME   fault switch of unit I or of all units; repeatable\n"
    "  --sites [I=]CODE:POLLS:BUSY:FINAL\n"
    "                     command CODE (hex) answers POLLS polls busy with site mask\n"
    "                     BUSY (hex), then done with site mask FINAL (hex); repeatable\n"
    "  --selected [I=]PACK:DEVICE\n"
    "                     pack index and device number the unit reports selected\n"
    "  --device MAKER:NAME:SIZE:WIDTH:PACK:NUMBER\n"
    "                     a device of the list every unit holds (164-byte records;\n"
    "                     SIZE in data units of WIDTH bits); repeatable\n"
    "  --z-device SECTION:MAKER:NAME:SIZE:WIDTH:ALGORITHM:ADAPTER[:PACK[:FAMILY]]\n"
    "                     a device of the library image every Tarvel-Z unit holds\n"
    "                     (SECTION 0 for plain devices, 1 or 2 for fuse-map devices;\n"
    "                     SIZE in data units of WIDTH bits, or fuses; PACK its pack\n"
    "                     index, FAMILY its file family byte, both 0 if left out);\n"
    "                     repeatable\n"
    "  --p-device MAKER:NAME:SIZE:WIDTH:PACK:NUMBER[:HEADER[:ADAPTER]]\n"
    "                     a device of the list every Tarvel-P unit holds (140-byte\n"
    "                     records; SIZE in data units of WIDTH bits; HEADER the bytes\n"
    "                     of its header block, 0 if left out); repeatable\n"
    "  --no-stdin         run until killed (default: exit when stdin closes)\n"
    "Faults: no-reply short-reply dribbled-reply zlp busy-forever stuck-progress\n"
    "  break-ignored stall bad-block-sum removal-mid-block chip-load-refused\n"
    "  eeprom-read-failure wrong-header write-protected interface-busy\n"
    "  small-max-packet no-access late-reply (each reply 1000 ms after its frame)\n"
    "  download-refused (data download frames 0x9001 answered failed)\n"
    "  doubled-reply (each reply comes twice) split-reply (each reply's first 512\n"
    "  bytes at once, the rest 1000 ms later)\n"
    "Lines on stdin: \"remove I\" (unplug), \"plug I\" (plug in again), \"fault I NAME\",\n"
    "\"fault I NAME off\", \"clear I\", \"stored I PATH\" (the data of unit I's last data\n"
    "download written to PATH), \"frames I PATH\" (unit I's valid frames written to PATH,\n"
    "one a line: code, parameter, count and the six words after, in hexadecimal); each\n"
    "answered \"ok <line>\" or \"error <text>\".\n"
    "On start the program prints \"listening PATH\".\n";

// Held for a whole line, so that lines from different threads cannot mix.
std::mutex g_outMu;

// Flushes after each line: stdout into a pipe is buffered in blocks, and a harness waiting for an
// answer would otherwise not see it.
void Line(const std::string& text) {
    std::lock_guard lock(g_outMu);
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The result is main's exit code, used as `return Fail(...)`. The text goes to stderr because
// stdout carries the lines a harness reads.
int Fail(const std::string& text) {
    std::fprintf(stderr, "tvusb_sim: %s\n", text.c_str());
    return 2;
}

// Waits for replies and events to go out, but not for a client that stopped
// reading.
constexpr unsigned kSendMs = 5000;

// The deadline is counted from each call, so every message gets the full kSendMs.
Status Send(int fd, const wire::Writer& body) { return wire::WriteMessage(fd, body.body(), wire::DeadlineIn(kSendMs)); }

// Connections that asked for arrivals and removals.
class Subscribers {
public:
    // The descriptor stays the session's own; this list only borrows it until Remove.
    void Add(int fd) {
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
    }
    // Has to run before the session closes the descriptor. The system may give the same number to
    // the next client, which would then get events it never asked for.
    void Remove(int fd) {
        std::lock_guard lock(mu_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    }
    // Sends under the lock, so a session that wants to leave waits in Remove and its descriptor
    // cannot be closed in the middle of a send. The cost is that one slow subscriber holds up the
    // others for as long as kSendMs.
    void Publish(const platform::usb::UnitInfo& unit, bool arrival) {
        wire::Writer event;
        // An event has the op and sequence fields of a reply, with 0 as its number because it
        // answers no request, then 1 for an arrival or 0 for a removal, then the unit.
        event.U8(uint8_t(wire::Op::Event)).U32(0).U8(arrival ? 1 : 0).Unit(unit);
        std::lock_guard lock(mu_);
        for (int fd : fds_)
            // A subscriber that cannot take the event is cut off; its own
            // thread then sees the end and forgets it.
            if (Send(fd, event) != Status::Ok) ::shutdown(fd, SHUT_RDWR);
    }

private:
    std::mutex mu_;
    std::vector<int> fds_;
};

// One client connection: requests in, replies out, until it closes or sends
// something that is not a request.
class Session {
public:
    // Takes over fd, which Run closes. The backend and the subscribers are only referred to and
    // have to outlive the session's thread.
    Session(int fd, platform::usb::Backend& backend, Subscribers& subscribers)
        : fd_(fd), backend_(backend), subscribers_(subscribers) {}

    // Waits for requests without a time limit, so an idle client stays connected. Every way out of
    // the loop passes the same cleanup: leave the subscribers, release the device, and close the
    // descriptor last.
    void Run() {
        std::vector<uint8_t> body;
        while (wire::ReadMessage(fd_, body, wire::Deadline::max()) == Status::Ok)
            if (!Handle(body)) break;
        if (subscribed_) subscribers_.Remove(fd_);
        device_.reset();
        ::close(fd_);
    }

private:
    // Returns true to keep the connection. A malformed request gets no reply at all: false ends
    // the connection, since after a wrong length the bytes that follow could not be trusted to
    // start a new request.
    bool Handle(const std::vector<uint8_t>& body) {
        wire::Reader r(body);
        const auto op = wire::Op(r.U8());
        const uint32_t seq = r.U32();
        // Once subscribed, a connection carries events only, and any further request ends it.
        if (!r.ok() || subscribed_) return false;
        wire::Writer reply;
        // Starts every reply with the request's op and sequence number and then the status, so the
        // client can match it. Call it once, before anything else goes into `reply`.
        auto head = [&](Status status) -> wire::Writer& { return reply.U8(uint8_t(op)).U32(seq).U8(uint8_t(status)); };

        switch (op) {
        case wire::Op::Enumerate: {
            // Each declarator is evaluated completely before the next one, so the fields are read
            // in the order they are written here; the same holds for the other requests.
            const uint16_t vid = r.U16(), pid = r.U16();
            if (!r.Finished()) return false;
            auto units = backend_.Enumerate(vid, pid);
            // Cut before the count is written, so that the count and the entries after it agree.
            if (units.size() > wire::kMaxUnits) units.resize(wire::kMaxUnits);
            head(Status::Ok).U32(uint32_t(units.size()));
            for (const auto& u : units) reply.Unit(u);
            break;
        }
        case wire::Op::Open: {
            const auto where = r.Location();
            if (!r.Finished()) return false;
            // One device for each connection. A second Open is refused and the first device stays
            // open.
            if (device_) {
                head(Status::Busy);
                break;
            }
            // Set before the call and checked again after it: without a device the client never
            // gets Ok, because an Ok status next to a null device is turned into Io.
            Status status = Status::Io;
            device_ = backend_.Open(where, &status);
            if (device_)
                head(Status::Ok).Unit(device_->Info());
            else
                head(status == Status::Ok ? Status::Io : status);
            break;
        }
        case wire::Op::Control: {
            const uint8_t type = r.U8(), request = r.U8();
            const uint16_t value = r.U16(), index = r.U16();
            const uint32_t timeoutMs = r.U32(), length = r.U32();
            // Bit 7 of the request type is the direction in USB: 0xC0 reads from the device, 0x40
            // writes to it.
            const bool in = type & 0x80;
            // A write must bring exactly `length` bytes and a read none. The limit is that of the
            // 16-bit length field of a control transfer, and it is checked before a buffer of that
            // size is made.
            if (!r.ok() || length > 0xFFFF || r.Left() != (in ? 0 : length)) return false;
            std::vector<uint8_t> data = Payload(r, in, length);
            if (!device_) {
                // Keeps the form of a normal answer, a status and a count; with a count of 0 no
                // data follows, for a read either.
                head(Status::NotFound).U32(0);
                break;
            }
            Answer(head, reply, in, data, device_->Control(type, request, value, index, data, timeoutMs));
            break;
        }
        case wire::Op::Bulk: {
            const uint8_t endpoint = r.U8();
            const uint32_t timeoutMs = r.U32(), length = r.U32();
            // The endpoint address carries the direction in bit 7 as well: 0x81 is read, 0x01 is
            // written.
            const bool in = endpoint & 0x80;
            if (!r.ok() || length > wire::kMaxTransfer || r.Left() != (in ? 0 : length)) return false;
            std::vector<uint8_t> data = Payload(r, in, length);
            if (!device_) {
                head(Status::NotFound).U32(0);
                break;
            }
            Answer(head, reply, in, data, device_->Bulk(endpoint, data, timeoutMs));
            break;
        }
        case wire::Op::MaxPacketSize: {
            const uint8_t endpoint = r.U8();
            if (!r.Finished()) return false;
            if (device_)
                head(Status::Ok).U16(device_->MaxPacketSize(endpoint));
            else
                head(Status::NotFound).U16(0);
            break;
        }
        case wire::Op::ClearHalt: {
            const uint8_t endpoint = r.U8();
            if (!r.Finished()) return false;
            head(device_ ? device_->ClearHalt(endpoint) : Status::NotFound);
            break;
        }
        case wire::Op::Close:
            if (!r.Finished()) return false;
            // Released before the reply goes out, so a client that has seen the answer can count
            // on this session no longer holding the unit.
            device_.reset();
            head(Status::Ok);
            Send(fd_, reply);
            // The reply is already sent; false makes Run end the connection, which a Close asks
            // for.
            return false;
        case wire::Op::Subscribe:
            // A connection with an open device cannot subscribe, and a subscribed one can no
            // longer open a device, so a client needs one connection for each purpose.
            if (!r.Finished() || device_) return false;
            head(Status::Ok);
            // Registered before the reply goes out: no event after it is missed.
            subscribers_.Add(fd_);
            // Set before the send, so that Run takes the descriptor off the list again even if the
            // reply fails.
            subscribed_ = true;
            if (Send(fd_, reply) != Status::Ok) return false;
            return true;
        default:
            return false;
        }
        // The cases that end in `break` have only built their reply; it goes out here, and a
        // client that does not take it is dropped.
        return Send(fd_, reply) == Status::Ok;
    }

    // For a read, a zeroed buffer for the device to fill; for a write, the bytes that came with
    // the request. The caller has already checked that they are there.
    static std::vector<uint8_t> Payload(wire::Reader& r, bool in, uint32_t length) {
        if (in) return std::vector<uint8_t>(length);
        auto bytes = r.Bytes(length);
        return {bytes.begin(), bytes.end()};
    }

    // The transfer ran while the arguments were evaluated, so for a read `data` is already filled.
    // The count is limited to the buffer, and only bytes that moved go back: with 512 asked for
    // and 64 received, the reply has count 64 and 64 bytes. A transfer that failed part way still
    // reports what it moved.
    template <class Head>
    static void Answer(Head& head, wire::Writer& reply, bool in, const std::vector<uint8_t>& data, TransferResult result) {
        const size_t moved = std::min(result.transferred, data.size());
        head(result.status).U32(uint32_t(moved));
        if (in) reply.Bytes(std::span(data.data(), moved));
    }

    const int fd_;
    platform::usb::Backend& backend_;
    Subscribers& subscribers_;
    // Null until Open succeeds and after Close; requests that need a device answer NotFound then.
    std::unique_ptr<Device> device_;
    bool subscribed_ = false;
};

// "[I=]VALUE": the unit index (or -1 for all) and the value.
bool SplitUnitOption(const std::string& text, long units, long* index, std::string* value) {
    // Only the first "=" splits the text, so the value may contain others.
    const size_t eq = text.find('=');
    *index = -1;
    *value = text;
    if (eq == std::string::npos) return true;
    char* end = nullptr;
    const long i = std::strtol(text.c_str(), &end, 10);
    // The digits must reach right up to the "=", and the index must name an existing unit. With
    // two units, "1=z" gives 1 and "z", while "2=z", "x=z" and "=z" are refused.
    if (eq == 0 || end != text.c_str() + eq || i < 0 || i >= units) return false;
    *index = i;
    *value = text.substr(eq + 1);
    return true;
}

// "A:B:..." as exactly `count` numbers of `base`.
bool SplitNumbers(const std::string& text, size_t count, int base, std::vector<unsigned long>* out) {
    // Splits at each colon and checks every part, then compares the count at the end, so both too
    // few and too many numbers fail. On failure `out` may hold the parts read so far.
    out->clear();
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        const std::string part = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        char* end = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(part.c_str(), &end, base);
        // strtoul alone is too lenient: it returns 0 for an empty part, stops quietly at a stray
        // character, and turns "-1" into a huge number. Overflow shows only in errno, which is why
        // that is cleared before the call.
        if (part.empty() || *end || errno || part[0] == '-') return false;
        out->push_back(v);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out->size() == count;
}

// One --sites value. The command answers `polls` polls as busy with busyMask, and after those as
// done with finalMask.
struct SiteScript {
    uint32_t code = 0;
    uint32_t polls = 0;
    uint16_t busyMask = 0;
    uint16_t finalMask = 0;
};

// One record of a unit's device list: tag "VER2", maker at 8, name at 28,
// size at 76, width at 80, device number at 100, pack index at 104.
constexpr size_t kListRecordBytes = 164;
// The answer to this command carries the number of records in the list; the records themselves are
// read as the upload image at kListAddress.
constexpr uint32_t kListQueryCode = 0xE001;
constexpr uint16_t kListKindLong = 2;
constexpr uint64_t kListAddress = 0x30700000;

// Low byte first: 0x1234 in two bytes becomes 34 12. Writes into bytes that must already exist,
// and drops whatever does not fit, so callers check the range beforehand.
void PutLe(std::vector<uint8_t>& out, size_t at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out[at + i] = uint8_t(value >> (8 * i));
}

// Keeps empty fields, so "A::B" gives three parts and the callers decide which may be empty. A
// colon cannot be part of a name.
std::vector<std::string> SplitFields(const std::string& text) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return parts;
}

// parts[first..last) as numbers of at most `max`, into `out`.
bool NumberFields(const std::vector<std::string>& parts, size_t first, size_t last, unsigned long max,
                  std::vector<unsigned long>& out) {
    // Reads parts[last - 1] without checking the size, so the caller tests the number of parts
    // first. Numbers are added after what `out` already holds.
    for (size_t i = first; i < last; ++i) {
        char* end = nullptr;
        errno = 0;
        // Base 0 takes the base from the prefix: 0x10 is 16, and a leading zero means octal, so
        // 010 is 8.
        const unsigned long v = std::strtoul(parts[i].c_str(), &end, 0);
        if (parts[i].empty() || *end || errno || parts[i][0] == '-' || v > max) return false;
        out.push_back(v);
    }
    return true;
}

// "MAKER:NAME:SIZE:WIDTH:PACK:NUMBER" appended to `list` as one record.
bool AddDeviceRecord(const std::string& text, std::vector<uint8_t>& list) {
    const std::vector<std::string> parts = SplitFields(text);
    // Maker and name have 20 bytes each in the record, so 19 characters leave at least one zero
    // byte at the end.
    if (parts.size() != 6 || parts[0].empty() || parts[0].size() > 19 || parts[1].empty() || parts[1].size() > 19)
        return false;
    // In the order of the text: n[0] size, n[1] width, n[2] pack index, n[3] device number.
    std::vector<unsigned long> n;
    if (!NumberFields(parts, 2, 6, 0xFFFFFFFFul, n)) return false;
    if (n[1] != 1 && n[1] != 8 && n[1] != 16 && n[1] != 32) return false;
    if (n[3] > 0xFFFF) return false;
    // The list grows only after every check has passed, so it stays a whole number of records;
    // main divides its length by the record size to get the count.
    const size_t at = list.size();
    list.resize(at + kListRecordBytes, 0);
    std::memcpy(&list[at], "VER2", 4);
    std::memcpy(&list[at + 8], parts[0].data(), parts[0].size());
    std::memcpy(&list[at + 28], parts[1].data(), parts[1].size());
    PutLe(list, at + 76, n[0], 4);
    PutLe(list, at + 80, n[1], 2);
    // The record has the device number before the pack index, the other way round than the
    // option's text.
    PutLe(list, at + 100, n[3], 2);
    PutLe(list, at + 104, n[2], 4);
    return true;
}

// One record of a Tarvel-P unit's device list: maker at 0, name at 20,
// package at 40, adapter at 48, size at 68, width at 72, file family at 74,
// header size at 76, device number at 78, pack index at 80.
constexpr size_t kPRecordBytes = 140;

// "MAKER:NAME:SIZE:WIDTH:PACK:NUMBER[:HEADER[:ADAPTER]]" appended to `list` as
// one record of a binary-file device.
bool AddPDeviceRecord(const std::string& text, std::vector<uint8_t>& list) {
    std::vector<std::string> parts = SplitFields(text);
    if (parts.size() < 6 || parts.size() > 8) return false;
    // Adds the left-out fields as empty strings, so that the code below can index all eight.
    parts.resize(8);
    // NumberFields refuses an empty field. This also lets HEADER be left empty with an ADAPTER
    // after it.
    if (parts[6].empty()) parts[6] = "0";
    // Maker, name and adapter each have 20 bytes in the record, one of them kept for the closing
    // zero. Only the adapter may be empty.
    for (size_t i : {0, 1, 7})
        if (parts[i].size() > 19 || (i < 2 && parts[i].empty())) return false;
    std::vector<unsigned long> n;
    // Gives size, width, pack index, device number and header size as n[0] to n[4]; the adapter,
    // part 7, is text.
    if (!NumberFields(parts, 2, 7, 0xFFFFFFFFul, n)) return false;
    if ((n[1] != 1 && n[1] != 8 && n[1] != 16 && n[1] != 32) || n[3] > 0xFFFF || n[4] > 0xFFFF) return false;
    const size_t at = list.size();
    list.resize(at + kPRecordBytes, 0);
    std::memcpy(&list[at], parts[0].data(), parts[0].size());
    std::memcpy(&list[at + 20], parts[1].data(), parts[1].size());
    std::memcpy(&list[at + 40], "DIP32", 5);
    std::memcpy(&list[at + 48], parts[7].data(), parts[7].size());
    PutLe(list, at + 68, n[0], 4);
    PutLe(list, at + 72, n[1], 2);
    list[at + 74] = 1;
    PutLe(list, at + 76, n[4], 2);
    PutLe(list, at + 78, n[3], 2);
    PutLe(list, at + 80, n[2], 4);
    return true;
}

// The device library image of a Tarvel-Z unit, read by frame 0x5001 at
// 0x30800000: device entries (maker, name, a skipped byte, a 47-byte
// big-endian record) in sections 0 to 2, adapter names in section 3, one
// package in section 4, maker names in section 5 (after a skipped byte); the
// section table at 0x12 holds each section's offset less 16 and its length.
constexpr size_t kZImageBytes = 0x70000;
constexpr uint64_t kZImageAddress = 0x30800000;
// One row for each section: four bytes of offset and four of length. The rows are not all
// adjacent, as there is a gap between the third at 0x22 and the fourth at 0x4A.
constexpr size_t kZSectionRows[7] = {0x12, 0x1A, 0x22, 0x4A, 0x52, 0x5A, 0x62};
constexpr size_t kZVersionAt = 0x6FFEF;
constexpr size_t kZRecordBytes = 47;

// High byte first: 0x1234 in two bytes becomes 12 34. For the device records only; the section
// table is written low byte first.
void PutBe(std::string& out, size_t at, uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out[at + i] = char(value >> (8 * (bytes - 1 - i)));
}
// A length byte and then the text, without a closing zero: "DIP" becomes 03 44 49 50. The length
// must fit the one byte; the names Add accepts have at most 19.
std::string Counted(const std::string& text) { return std::string(1, char(text.size())) + text; }

// Add collects the devices as finished section bytes and name lists, and Image lays them out.
// Records refer to makers and adapters by index, so entries of those lists must not be moved or
// removed once a device uses them.
class ZLibrary {
public:
    // "SECTION:MAKER:NAME:SIZE:WIDTH:ALGORITHM:ADAPTER[:PACK[:FAMILY]]" added as
    // one device.
    bool Add(const std::string& text) {
        std::vector<std::string> parts;
        for (size_t start = 0;;) {
            const size_t colon = text.find(':', start);
            parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (parts.size() < 7 || parts.size() > 9) return false;
        for (size_t i : {1, 2, 6})
            if (parts[i].empty() || parts[i].size() > 19) return false;
        // Fills in PACK and FAMILY as 0 if they were left out. A field that is there but empty is
        // still refused below.
        parts.resize(9, "0");
        std::vector<unsigned long> n;
        // Gives section, size, width, algorithm, pack index and family as n[0] to n[5]. The limits
        // checked after the loop are the widths of the fields they go into.
        for (size_t i : {0, 3, 4, 5, 7, 8}) {
            char* end = nullptr;
            errno = 0;
            const unsigned long v = std::strtoul(parts[i].c_str(), &end, 0);
            if (parts[i].empty() || *end || errno || parts[i][0] == '-' || v > 0xFFFFFFFFul) return false;
            n.push_back(v);
        }
        if (n[0] > 2 || n[2] > 0xFF || n[3] > 0xFFFF || n[4] > 0xFFFF || n[5] > 0xFF) return false;
        // Makers are shared between devices: the search gives the index of a known maker, or the
        // list's size for a new one, which is the index it gets when it is added.
        const size_t maker = size_t(std::find(makers_.begin(), makers_.end(), parts[1]) - makers_.begin());
        // The entry has a single byte for the maker, so index 255 is the last.
        if (maker > 0xFF) return false;
        if (maker == makers_.size()) makers_.push_back(parts[1]);
        std::string record(kZRecordBytes, '\0');
        PutBe(record, 0, uint32_t(n[3]), 2);             // algorithm
        // The size before this device's adapter is added below, and so its index. Adapters are not
        // shared: each device adds a name of its own, even a repeated one.
        PutBe(record, 3, uint32_t(adapters_.size()), 2);  // adapter name index
        record[11] = char(n[5]);                         // file family
        PutBe(record, 12, uint32_t(n[4]), 2);             // pack index
        PutBe(record, 17, 0, 2);                         // package 0
        PutBe(record, 19, uint32_t(n[1]), 4);             // size
        record[23] = char(n[2]);                         // data width
        adapters_.push_back(parts[6]);
        sections_[n[0]] += std::string(1, char(maker)) + Counted(parts[2]) + '\0' + record;
        return true;
    }
    // Every device adds exactly one adapter name, so this list tells whether there are any
    // devices.
    bool Empty() const { return adapters_.empty(); }

    std::vector<uint8_t> Image() const {
        // Sections 3 to 5 are filled below. Section 6 stays empty but still gets its row in the
        // table, with length 0.
        std::string sections[7] = {sections_[0], sections_[1], sections_[2]};
        for (const std::string& a : adapters_) sections[3] += Counted(a);
        // One package: "DIP", 32 pins.
        sections[4] = std::string("\0\0", 2) + Counted("DIP") + Counted("DIP32") + '\0' + std::string("\0\x20", 2) +
                      '\0' + Counted("DIP") + Counted("DIP32");
        sections[5] = std::string(1, '\0');
        for (const std::string& m : makers_) sections[5] += Counted(m);
        std::string image(kZImageBytes, '\0');
        // The first section starts clear of the table, whose last row ends at 0x6A.
        size_t at = 0x100;
        for (size_t s = 0; s < 7; ++s) {
            // Writes over as many bytes as the section has, so the image keeps its length.
            image.replace(at, sections[s].size(), sections[s]);
            for (size_t i = 0; i < 4; ++i) {
                // Offsets are stored less 16 and low byte first: the first section, at 0x100, is
                // entered as F0 00 00 00.
                image[kZSectionRows[s] + i] = char(uint32_t(at - 16) >> (8 * i));
                image[kZSectionRows[s] + 4 + i] = char(uint32_t(sections[s].size()) >> (8 * i));
            }
            at += sections[s].size();
        }
        const std::string version = "TVZ-SIM-LIB-1.0";
        image.replace(kZVersionAt, version.size(), version);
        return {image.begin(), image.end()};
    }

private:
    std::string sections_[3];
    std::vector<std::string> adapters_;
    std::vector<std::string> makers_;
};

// The data of the unit's last data download (0x9001), every block it
// received, written to `path`; an error text, or empty.
std::string WriteStored(const usbsim::Unit& unit, const std::string& path) {
    constexpr uint32_t kDataDownload = 0x9001;
    const std::vector<usbsim::DownloadRecord> downloads = unit.Downloads();
    // Searched from the end, so the newest data download wins even if other downloads followed it.
    auto last = std::find_if(downloads.rbegin(), downloads.rend(),
                             [](const usbsim::DownloadRecord& d) { return d.code == kDataDownload; });
    if (last == downloads.rend()) return "no data download";
    // Whole blocks, so the file's length is always a multiple of kBlockBytes.
    std::vector<uint8_t> bytes(size_t(last->blocks) * usbsim::kBlockBytes);
    // Checked before the file is opened, so a failure here leaves an existing file at `path`
    // untouched.
    if (!unit.ReadStored(last->parameter, bytes)) return "the download is not kept whole";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closed before the stream is tested: a write error may only show when the buffered bytes go
    // out.
    out.close();
    return out ? "" : "cannot write " + path;
}

// The unit's valid frames, one a line, written to `path`; an error text, or
// empty.
std::string WriteFrames(const usbsim::Unit& unit, const std::string& path) {
    std::ofstream out(path, std::ios::trunc);
    for (const usbsim::FrameRecord& f : unit.Frames()) {
        // Frames recorded as not valid are left out without a mark, so line numbers in the file
        // need not match positions in Frames(). With no valid frame the file is empty.
        if (!f.valid) continue;
        // The number format stays set for the whole stream, so the extra words come out in
        // hexadecimal too, without a prefix or leading zeros.
        out << std::hex << std::uppercase << f.code << ' ' << f.parameter << ' ' << f.count;
        for (uint32_t w : f.extra) out << ' ' << w;
        out << '\n';
    }
    out.close();
    return out ? "" : "cannot write " + path;
}

// What the command line asks for one unit. Given again, --model, --digit and --selected replace
// the earlier value, while faults and site scripts add up.
struct UnitChoice {
    usbsim::Model model = usbsim::Model::W;
    char digit = 0;  // 0: the unit's index
    std::vector<usbsim::Fault> faults;
    std::vector<SiteScript> sites;
    uint32_t packIndex = 0;
    uint32_t deviceNumber = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath;
    long unitCount = 1;
    bool watchStdin = true;
    // Kept as text until all options are read, since --units may come after an option that names a
    // unit.
    std::vector<std::pair<std::string, std::string>> perUnit;  // option, "[I=]VALUE"
    std::vector<uint8_t> deviceList;
    std::vector<uint8_t> pDeviceList;
    ZLibrary zLibrary;

    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (opt == "--no-stdin") {
            watchStdin = false;
            continue;
        }
        // Checked before the value is taken, so an unknown option at the end of the line is
        // reported as unknown and not as lacking a value.
        if (opt != "--socket" && opt != "--units" && opt != "--model" && opt != "--digit" && opt != "--fault" &&
            opt != "--sites" && opt != "--selected" && opt != "--device" && opt != "--z-device" && opt != "--p-device")
            return Fail("unknown option \"" + opt + "\"\n" + kUsage);
        if (i + 1 >= argc) return Fail("option " + opt + " needs a value");
        const std::string v = argv[++i];
        if (opt == "--socket") {
            socketPath = v;
        } else if (opt == "--device") {
            if (!AddDeviceRecord(v, deviceList)) return Fail("bad device \"" + v + "\"");
        } else if (opt == "--p-device") {
            if (!AddPDeviceRecord(v, pDeviceList)) return Fail("bad Tarvel-P device \"" + v + "\"");
        } else if (opt == "--z-device") {
            if (!zLibrary.Add(v)) return Fail("bad Tarvel-Z device \"" + v + "\"");
        } else if (opt == "--units") {
            char* end = nullptr;
            unitCount = std::strtol(v.c_str(), &end, 10);
            // A number too large for strtol comes back as the largest long and fails the same
            // range check.
            if (v.empty() || *end || unitCount < 1 || unitCount > 16) return Fail("bad unit count \"" + v + "\"");
        } else {
            perUnit.emplace_back(opt, v);
        }
    }
    if (socketPath.empty()) return Fail("--socket PATH is needed\n" + std::string(kUsage));

    std::vector<UnitChoice> choices(static_cast<size_t>(unitCount));
    for (const auto& [opt, text] : perUnit) {
        long index;
        std::string value;
        if (!SplitUnitOption(text, unitCount, &index, &value)) return Fail("bad unit in " + opt + " " + text);
        for (long u = 0; u < unitCount; ++u) {
            // -1 stands for every unit. Options apply in the order given: "--model w --model 1=z"
            // makes unit 1 a Z, the reverse order makes them all W.
            if (index >= 0 && u != index) continue;
            UnitChoice& c = choices[size_t(u)];
            if (opt == "--model") {
                auto model = usbsim::ParseModel(value);
                if (!model) return Fail("unknown model \"" + value + "\"");
                c.model = *model;
            } else if (opt == "--sites") {
                std::vector<unsigned long> n;
                const size_t c1 = value.find(':');
                std::vector<unsigned long> code;
                // The code is split off first and the other three numbers follow. All are read in
                // base 16, the poll count too: 10 means 16 polls.
                if (c1 == std::string::npos || !SplitNumbers(value.substr(0, c1), 1, 16, &code) ||
                    !SplitNumbers(value.substr(c1 + 1), 3, 16, &n) || code[0] > 0xFFFFFFFFul || n[0] > 0xFFFFFFFFul ||
                    n[1] > 0xFFFF || n[2] > 0xFFFF)
                    return Fail("bad site script \"" + value + "\"");
                c.sites.push_back({uint32_t(code[0]), uint32_t(n[0]), uint16_t(n[1]), uint16_t(n[2])});
            } else if (opt == "--selected") {
                std::vector<unsigned long> n;
                if (!SplitNumbers(value, 2, 10, &n) || n[0] > 0xFFFFFFFFul || n[1] > 0xFFFFFFFFul)
                    return Fail("bad selected device \"" + value + "\"");
                c.packIndex = uint32_t(n[0]);
                c.deviceNumber = uint32_t(n[1]);
            } else if (opt == "--digit") {
                if (value.size() != 1) return Fail("a unit digit is one character: \"" + value + "\"");
                c.digit = value[0];
            } else {
                // Only --fault is left here, as the first loop let no other name through.
                auto fault = usbsim::ParseFault(value);
                if (!fault) return Fail("unknown fault \"" + value + "\"");
                c.faults.push_back(*fault);
            }
        }
    }

    // Writing to a client that has gone would otherwise end the whole process; with the signal
    // ignored the write fails and only that session ends.
    std::signal(SIGPIPE, SIG_IGN);
    usbsim::Bus bus;
    Subscribers subscribers;
    // Removals and arrivals caused by the control lines reach the subscribed clients through this
    // sink.
    bus.SetEventSink([&subscribers](const platform::usb::UnitInfo& unit, bool arrival) {
        subscribers.Publish(unit, arrival);
    });
    std::vector<std::shared_ptr<usbsim::Unit>> units;
    for (long u = 0; u < unitCount; ++u) {
        const UnitChoice& c = choices[size_t(u)];
        usbsim::UnitConfig config;
        config.model = c.model;
        config.bus = 1;
        config.ports = {uint8_t(u + 1)};
        // Beyond ten units the digits repeat: unit 12 gets '2' just like unit 2.
        config.unitDigit = c.digit ? c.digit : char('0' + u % 10);
        config.packIndex = c.packIndex;
        config.deviceNumber = c.deviceNumber;
        units.push_back(bus.Add(config));
        for (usbsim::Fault f : c.faults) units.back()->SetFault(f);
        // What a unit holds depends on its model: Z the library image, P the 140-byte records, any
        // other the 164-byte ones. Device options for a model that no unit has are accepted and
        // have no effect.
        if (c.model == usbsim::Model::Z) {
            if (!zLibrary.Empty()) units.back()->SetUploadImage(kZImageAddress, zLibrary.Image());
        } else {
            const bool p = c.model == usbsim::Model::P;
            const std::vector<uint8_t>& list = p ? pDeviceList : deviceList;
            if (!list.empty()) {
                // Starts from the model's own script and changes only the count and the kind. With
                // no devices given, the unit keeps its default answer.
                usbsim::CommandScript query = usbsim::DefaultScript(c.model, kListQueryCode);
                // Two records of 164 bytes, 328 in all, give 2.
                query.value32 = uint32_t(list.size() / (p ? kPRecordBytes : kListRecordBytes));
                query.kind = kListKindLong;
                units.back()->SetScript(kListQueryCode, query);
                units.back()->SetUploadImage(kListAddress, list);
            }
        }
        // Runs after the device list is set up and starts from the default script, so a --sites
        // for the list query code does not carry over the record count set above.
        for (const SiteScript& site : c.sites) {
            usbsim::CommandScript script = usbsim::DefaultScript(c.model, site.code);
            script.replyState = usbsim::kStateAccepted;
            script.busyPolls = site.polls;
            script.busySiteMask = site.busyMask;
            script.siteMask = site.finalMask;
            script.finalState = usbsim::kStateDone;
            units.back()->SetScript(site.code, script);
        }
    }
    std::shared_ptr<platform::usb::Backend> backend = bus.Backend();

    std::string error;
    const int listener = wire::ListenUnix(socketPath, &error);
    if (listener < 0) return Fail("listen " + error);
    // Printed only once the socket is listening, so a harness may connect as soon as it reads the
    // line.
    Line("listening " + socketPath);

    // Accepts on a thread of its own because the main thread reads stdin. It refers to main's
    // locals, which is possible because main never returns while this loop runs.
    std::thread acceptor([&] {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Each client has its own detached thread, so one that waits in a long transfer
                // does not hold up the others. The descriptor is captured by value, as the loop
                // goes on to the next client.
                std::thread([fd, &backend, &subscribers] { Session(fd, *backend, subscribers).Run(); }).detach();
            } else if (errno != EINTR && errno != ECONNABORTED) {
                std::fprintf(stderr, "tvusb_sim: accept: %s\n", std::strerror(errno));
                // Ends the process at once, without destroying objects that other threads still
                // use.
                std::_Exit(1);
            }
        }
    });

    if (!watchStdin) {
        // The accept loop has no normal end, so this waits until the process is killed or accept
        // fails for good.
        acceptor.join();
        return 0;
    }
    // A harness that dies closes our stdin; leave with it.
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string command, name, off;
        long index = -1;
        in >> command >> index;
        // The stream's state has to be tested as well: a failed read sets index to 0, which would
        // look like unit 0.
        const bool indexOk = in && index >= 0 && index < unitCount;
        std::string answer;
        if (!indexOk) {
            answer = "expected \"remove I\", \"plug I\", \"fault I NAME [off]\", \"clear I\", \"stored I PATH\" or "
                     "\"frames I PATH\" "
                     "with I from 0 to " +
                     std::to_string(unitCount - 1);
        } else if (command == "remove" && !(in >> name)) {
            // The failed read of a further word is part of the condition: "remove 0 now" is not
            // taken as a removal but ends up as an unknown line. The command is compared first, so
            // no word is used up for a branch that does not match.
            if (units[size_t(index)]->Present()) bus.Remove(units[size_t(index)]);
            else answer = "unit " + std::to_string(index) + " is not plugged in";
        } else if (command == "plug" && !(in >> name)) {
            if (!units[size_t(index)]->Present()) bus.Plug(units[size_t(index)]);
            else answer = "unit " + std::to_string(index) + " is plugged in";
        } else if (command == "clear" && !(in >> name)) {
            units[size_t(index)]->ClearFaults();
        } else if (command == "stored" && in >> name && !(in >> off)) {
            // The path is read as one word and cannot contain blanks; a second word makes the line
            // unknown.
            answer = WriteStored(*units[size_t(index)], name);
        } else if (command == "frames" && in >> name && !(in >> off)) {
            answer = WriteFrames(*units[size_t(index)], name);
        } else if (command == "fault" && in >> name) {
            auto fault = usbsim::ParseFault(name);
            // No word after the name switches the fault on; otherwise the word must be "off".
            // "fault 0 stall" sets it, "fault 0 stall off" clears it, and "fault 0 stall on" is an
            // error.
            const bool on = !(in >> off);
            if (!fault || (!on && off != "off"))
                answer = "unknown fault or switch in \"" + line + "\"";
            else
                units[size_t(index)]->SetFault(*fault, on);
        } else {
            answer = "unknown control line \"" + line + "\"";
        }
        // Exactly one answer for each line read, repeating the line on success, so a harness can
        // send a command and wait for its answer.
        Line(answer.empty() ? "ok " + line : "error " + answer);
    }
    ::unlink(socketPath.c_str());
    // _Exit does not flush. It is used because the acceptor and the sessions are still running:
    // returning would destroy the joinable acceptor thread, which calls std::terminate, and the
    // objects the sessions use.
    std::fflush(stdout);
    std::_Exit(0);
}
