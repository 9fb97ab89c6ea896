// Command frames and their replies, and the status poll.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/usb/usb_command_texts.h"
#include "control/usb/usb_link.h"
#include "control/usb/usb_transfer.h"

namespace tvusb {

namespace {

using detail::TransferOutcome;

constexpr const char* kTextCheckingFirmware = "Checking the firmware version. Please wait.";
// After a stop, what each unit's poll has in a pass of a model that polls
// whole passes: two silent units still end a stopped poll within 0.5 s.
constexpr uint32_t kUnitStopBudgetMs = 150;
constexpr const char* kTextUpdateFirmware = "Please update the firmware.";

void PutWord(std::vector<uint8_t>& frame, size_t word, uint32_t value) {
    for (int i = 0; i < 4; ++i) frame[4 * word + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t U16(const uint8_t* r, size_t at) { return static_cast<uint16_t>(r[at] | r[at + 1] << 8); }
uint32_t U32(const uint8_t* r, size_t at) { return U16(r, at) | static_cast<uint32_t>(U16(r, at + 2)) << 16; }

bool IsBootCode(uint32_t code) {
    return code == UC_LOAD_MEMORY || code == UC_START_BOOT || code == UC_RUN_DEBUG || code == UC_RUN ||
           code == UC_DEBUG_BOOT;
}

// Replies that carry a 32-bit count over start and site mask.
bool IsCountReply(uint32_t code) {
    return code == UC_SELECT_DEVICE || code == UC_B001 || code == UC_C001 || code == UC_QUERY_LIBRARY;
}

// Transfer commands a unit without the model's firmware is first given time for.
bool IsTransferCode(uint32_t code) {
    return code == UC_READ_LIBRARY || code == UC_UPLOAD || code == UC_UPLOAD_PART || code == UC_DOWNLOAD ||
           code == UC_DOWNLOAD_PART || code == UC_DOWNLOAD_PACKAGE || code == UC_CRC_TABLE;
}

bool GoodState(uint16_t state) { return state == 0 || state == 1 || state == 3; }

// The identifier text of a reply: up to the first zero byte or 16 characters;
// a character outside 0x20..0x7E empties it.
std::array<char, 17> FirmwareId(const uint8_t* reply) {
    std::array<char, 17> id{};
    std::memcpy(id.data(), reply + 22, 16);
    for (size_t i = 0; i < 16 && id[i] != 0; ++i) {
        const auto c = static_cast<uint8_t>(id[i]);
        if (c < 0x20 || c > 0x7E) {
            id.fill(0);
            break;
        }
    }
    return id;
}

// The fields of a reply to `code` as the model's units lay them out.
void TakeReplyFields(const UsbLinkValues& link, uint32_t code, const uint8_t* r, UsbUnitStatus& s) {
    s.progress = U16(r, 0);
    s.replyOperation = U16(r, 2);
    s.reserved = U16(r, 4);
    s.state = U16(r, 6);
    if (link.replyLayout != UsbReplyLayout::OneLayout && IsCountReply(code)) {
        s.startMask = U16(r, 8);
        s.siteMask = U16(r, 10);
        if (link.replyLayout == UsbReplyLayout::TwoLayouts) s.crc = U16(r, 12);
        return;
    }
    s.siteMask = U16(r, 8);
    s.checksum = U16(r, 10);
    s.crc = U16(r, 12);
    s.packIndex = U32(r, 14);
    s.deviceNumber = U32(r, 18);
}

uint16_t FrameSizeOf(const CUSBLibrary& units, const CUSBDevice& unit) {
    return unit.packetSize ? unit.packetSize : units.PacketSize;
}

// The line the poll logs when the slowest unit starts `operation`.
const char* OperationLine(const UsbLinkValues& link, uint16_t operation) {
    for (const UsbReplyOperation& op : link.replyOperations)
        if (op.operation == operation) return op.startLine;
    return nullptr;
}

// Whether `reply`, taken for a frame of `code`, answers another frame: where
// the row's units report an operation for the command, any reply that
// carries another one (an unknown one too, such as the rest of a reply cut
// short) is not this frame's.
bool AnswersAnotherFrame(const UsbLinkValues& link, uint32_t code, const uint8_t* reply) {
    const uint16_t carried = U16(reply, 2);
    bool codeKnown = false;
    for (const UsbReplyOperation& op : link.replyOperations) {
        if (op.command != code) continue;
        if (op.operation == carried) return false;
        codeKnown = true;
    }
    return codeKnown;
}

}  // namespace

std::vector<uint8_t> BuildCommandFrame(const UsbLinkValues& link, uint16_t packetSize, uint32_t code,
                                       uint32_t parameter, uint32_t count, std::array<uint32_t, 4> values) {
    if (packetSize < kMinPacketSize) return {};
    const size_t words = packetSize;
    const size_t half = words / 2;
    std::vector<uint8_t> frame(4 * words);
    for (size_t w = 0; w + 1 < words; ++w) PutWord(frame, w, kFrameFill);
    PutWord(frame, half, code);
    PutWord(frame, half + 1, parameter);
    PutWord(frame, half + 3, count);
    const auto [a, b, c, d] = values;
    switch (code) {
        case UC_SELECT_DEVICE:
            PutWord(frame, half + 4, a);
            PutWord(frame, half + 5, b);
            PutWord(frame, half + 6, c);
            if (link.selectCarriesFourValues) PutWord(frame, half + 7, d);
            break;
        case UC_DOWNLOAD:
            PutWord(frame, half + 5, a & 0xFFFF);
            PutWord(frame, half + 6, b & 0xFFFF);
            break;
        case UC_UPLOAD_PART:
        case UC_DOWNLOAD_PART:
            if (!link.buildsPartitionFrames) break;
            PutWord(frame, half + 5, a & 0xFFFF);
            PutWord(frame, half + 6, b & 0xFFFF);
            PutWord(frame, half + 8, c);
            PutWord(frame, half + 9, d);
            break;
        case UC_AUTO_MODE:
            PutWord(frame, half + 4, a);
            break;
        default:
            break;
    }
    PutWord(frame, words - 1, detail::WordSum(frame.data(), words - 1));
    return frame;
}

namespace {

enum class ExchangeEnd { Ok, SendFailed, ReplyFailed, Stopped };

using Clock = std::chrono::steady_clock;
using detail::RunWatch;

// How long a look at the reply pipe waits for a reply the unit owes.
constexpr uint32_t kOwedLookMs = 10;
// How long the look before a frame waits for bytes nobody asked for: only
// what is there already counts.
constexpr uint32_t kStrayLookMs = 1;

uint32_t MsUntil(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<uint32_t>(std::max<long long>(left, 0));
}

// A line without its final period, to stand inside another.
std::string Bare(std::string line) {
    if (!line.empty() && line.back() == '.') line.pop_back();
    return line;
}

std::string Replies(size_t n) { return std::to_string(n) + (n == 1 ? " earlier reply" : " earlier replies"); }

// What the operator can do about `n` replies a unit still owes.
std::string WayOut(size_t n) {
    return std::string("wait for ") + (n == 1 ? "it" : "them") +
           ", or unplug the unit, plug it in again and search the units again";
}

// Whether a reply the unit owes is past its frame's time-out: then what
// comes next cannot be told from it.
bool OwesPastDue(const CUSBDevice& unit) {
    const Clock::time_point now = Clock::now();
    return std::any_of(unit.owed.begin(), unit.owed.end(),
                       [now](const CUSBDevice::OwedReply& r) { return r.dueBy <= now; });
}

// Reads on where the oldest owed reply stopped, for at most waitMs: true when
// it ended (all of it, a short packet or a zero-length one).
bool TakeOldestOwed(CUSBDevice& unit, uint32_t waitMs, RunWatch& watch, TransferOutcome& got) {
    CUSBDevice::OwedReply& oldest = unit.owed.front();
    std::vector<uint8_t> rest(oldest.bytes - std::min(oldest.taken, oldest.bytes));
    got = detail::ReceiveReply(*unit.device, kEpReplyIn, rest, std::max<size_t>(oldest.bytes / 4, 1), waitMs, watch);
    oldest.taken += got.moved;
    if (!got.done() && !got.noBytes) return false;
    unit.owed.pop_front();
    return true;
}

// Reads off the owed replies that have come already; the number read off.
size_t ReadArrivedReplies(CUSBDevice& unit) {
    size_t n = 0;
    RunWatch never;
    TransferOutcome got;
    while (!unit.owed.empty() && TakeOldestOwed(unit, kOwedLookMs, never, got)) ++n;
    return n;
}

// Reads off what waits in the reply pipe while no reply is owed, a packet at
// a time, until a look finds nothing; false when bytes still came after
// capMs. The bytes read off go to `bytes`.
bool ReadOffStrays(CUSBDevice& unit, size_t packet, uint32_t capMs, size_t& bytes) {
    std::vector<uint8_t> sink(packet);
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(capMs);
    for (;;) {
        const platform::usb::TransferResult r = unit.device->Bulk(kEpReplyIn, sink, kStrayLookMs);
        bytes += std::min(r.transferred, sink.size());
        // A halted pipe is the reply wait's to report and reset.
        if (r.transferred == 0) return true;
        if (Clock::now() >= end) return false;
    }
}

// What one frame exchange is and what came of it.
struct ExchangeIo {
    ExchangeIo(const std::vector<uint8_t>& f, uint32_t c, uint32_t t) : frame(f), code(c), timeoutMs(t) {}
    const std::vector<uint8_t>& frame;
    uint32_t code;
    uint32_t timeoutMs;
    // A frame to a unit out of step still goes (a break stops the unit); its
    // reply is owed.
    bool sendOutOfStep = false;
    bool sendTried = false;  // the frame was handed to the pipe (some of it may have gone)
    size_t sentBytes = 0;    // bytes of the frame the pipe took
    platform::usb::Status sendStatus = platform::usb::Status::Ok;  // how the send ended
    std::string why;     // what went wrong
    size_t strays = 0;   // replies of another operation read off before its own
    size_t strayBytes = 0;  // bytes that waited in the reply pipe with no reply owed
};

// The replies of another operation a frame's exchange read off before its
// own; empty when none.
std::string ReadOffLine(uint32_t code, const ExchangeIo& io) {
    if (io.strays == 0) return {};
    char line[128];
    std::snprintf(line, sizeof line, "USB frame 0x%X: %zu earlier %s of another operation read off before its own.",
                  static_cast<unsigned>(code), io.strays, io.strays == 1 ? "reply" : "replies");
    return line;
}

// The log line of bytes read off before a frame though no reply was owed;
// empty when there were none.
std::string StrayLine(uint32_t code, const ExchangeIo& io) {
    if (io.strayBytes == 0) return {};
    char line[200];
    std::snprintf(line, sizeof line,
                  "USB frame 0x%X: %zu bytes were waiting in the reply pipe with no reply owed; read off before the "
                  "frame, not taken for its reply.",
                  static_cast<unsigned>(code), io.strayBytes);
    return line;
}

// Sends the frame to `unit` and reads its reply into `reply`, the unit's I/O
// lock held by the caller.
//
// The unit answers its frames in order, and the link knows which reply is
// which only by counting them. A reply wait that `watch` ended, or whose
// time-out ran out, leaves that reply owed: the next exchange first reads off
// what has come, then sends its frame at once and reads the rest of what is
// owed before its own reply, all within its own time-out. An owed reply
// still missing after its own time-out makes the unit's replies impossible
// to tell apart: the exchange fails without a frame until the reply has come
// (or the unit was plugged in again). With nothing owed, bytes already
// waiting in the reply pipe answer no frame: they are read off before the
// frame goes. Where the row knows the operations its units report, a reply
// carrying another command's operation is read off as an earlier frame's and
// the frame's own is waited for.
//
// A reply shorter than the layout is refused; a short packet ends a reply.
ExchangeEnd Exchange(CUSBDevice& unit, const UsbLinkValues& link, ExchangeIo& io, std::vector<uint8_t>& reply,
                     RunWatch& watch) {
    const std::vector<uint8_t>& frame = io.frame;
    if (!unit.device) {
        io.why = "USB unit is not open.";
        return ExchangeEnd::SendFailed;
    }
    if (watch.Stopped()) return ExchangeEnd::Stopped;
    const size_t packet = frame.size() / 4;
    auto owe = [&](size_t taken, Clock::time_point dueBy) { unit.owed.push_back({frame.size(), taken, dueBy}); };
    // A wait whose time ran out ended at its time-out, whatever the clock
    // says (a unit may answer a time-out at once).
    auto pastDue = [](Clock::time_point dueBy) { return std::min(dueBy, Clock::now()); };

    bool outOfStep = false;
    if (!unit.owed.empty()) {
        ReadArrivedReplies(unit);
        outOfStep = OwesPastDue(unit);
        if (outOfStep && !io.sendOutOfStep) {
            const bool one = unit.owed.size() == 1;
            io.why = "USB replies out of step: " + Replies(unit.owed.size()) +
                     " still owed past the time-out, so this frame's reply cannot be told apart; no frame goes to "
                     "the unit until " + (one ? "it has" : "they have") + " come: " + WayOut(unit.owed.size()) + ".";
            return ExchangeEnd::ReplyFailed;
        }
    }
    if (unit.owed.empty() && !ReadOffStrays(unit, packet, io.timeoutMs, io.strayBytes)) {
        io.why = "USB frame not sent: the reply pipe kept sending bytes with no reply owed (" +
                 std::to_string(io.strayBytes) + " read off within " + std::to_string(io.timeoutMs) + " ms).";
        return ExchangeEnd::ReplyFailed;
    }

    const Clock::time_point dueBy = Clock::now() + std::chrono::milliseconds(io.timeoutMs);
    io.sendTried = true;
    const TransferOutcome sent = detail::SendAll(*unit.device, kEpFrameOut, frame, packet, io.timeoutMs, nullptr);
    io.sentBytes = sent.moved;
    io.sendStatus = sent.status;
    if (!sent.done()) {
        io.why = "USB frame not sent: " + detail::Describe(sent, frame.size()) + ".";
        return ExchangeEnd::SendFailed;
    }
    if (outOfStep) {
        const size_t earlier = unit.owed.size();
        owe(0, dueBy);
        io.why = "USB replies out of step: " + Replies(earlier) + " still owed past the time-out, so its reply, "
                 "owed behind " + (earlier == 1 ? "it" : "them") + ", cannot be told apart: " +
                 WayOut(unit.owed.size()) + ".";
        return ExchangeEnd::ReplyFailed;
    }

    const size_t earlier = unit.owed.size();
    while (!unit.owed.empty()) {
        TransferOutcome got;
        if (TakeOldestOwed(unit, MsUntil(dueBy), watch, got)) continue;
        if (got.stopped()) {
            owe(0, dueBy);
            return ExchangeEnd::Stopped;
        }
        owe(0, pastDue(dueBy));
        io.why = "USB reply not received: " + Replies(earlier) + " owed, " + detail::Describe(got, frame.size()) +
                 " of the oldest still missing; this frame's reply is owed too: " + WayOut(unit.owed.size()) + ".";
        return ExchangeEnd::ReplyFailed;
    }

    for (;;) {
        reply.assign(frame.size(), 0);
        const TransferOutcome got =
            detail::ReceiveReply(*unit.device, kEpReplyIn, reply, packet, MsUntil(dueBy), watch);
        if (got.stopped()) {
            owe(got.moved, dueBy);
            return ExchangeEnd::Stopped;
        }
        const bool timedOut = !got.done() && got.status == platform::usb::Status::Timeout && !got.noBytes;
        if (got.moved < kReplyLayoutBytes) {
            if (timedOut) {
                // Not lost: the unit may still send it, and the next reply
                // must not be taken for it.
                owe(got.moved, pastDue(dueBy));
                io.why = "USB reply not received: " + detail::Describe(got, reply.size()) + " within " +
                         std::to_string(io.timeoutMs) + " ms; the unit still owes it: " + WayOut(1) + ".";
                return ExchangeEnd::ReplyFailed;
            }
            const bool answered = got.shortPacket || got.noBytes ||
                                  got.status == platform::usb::Status::Stall ||
                                  got.status == platform::usb::Status::Overflow;
            io.why = std::string(answered ? "USB reply refused: " : "USB reply not received: ") +
                     detail::Describe(got, reply.size()) +
                     (got.shortPacket || got.noBytes ? ", shorter than " + std::to_string(kReplyLayoutBytes) : "") +
                     ".";
            return ExchangeEnd::ReplyFailed;
        }
        // The rest of a reply whose time ran out after its fields came.
        if (timedOut) owe(got.moved, pastDue(dueBy));
        if (!AnswersAnotherFrame(link, io.code, reply.data())) return ExchangeEnd::Ok;
        ++io.strays;
        if (timedOut) {
            owe(0, pastDue(dueBy));
            io.why = "USB reply not received: " + std::to_string(io.strays) +
                     (io.strays == 1 ? " reply" : " replies") +
                     " of another operation read off, this frame's not within " + std::to_string(io.timeoutMs) +
                     " ms; the unit still owes it: " + WayOut(1) + ".";
            return ExchangeEnd::ReplyFailed;
        }
    }
}

}  // namespace

BOOL CUSBLibrary::SendCommandFrame(CUSBDevice& unit, uint32_t code, uint32_t parameter, uint32_t count, uint32_t a,
                                   uint32_t b, uint32_t c, uint32_t d) {
    std::unique_lock<std::timed_mutex> io(unit.ioMutex);
    return FrameExchange(unit, io, code, parameter, count, {a, b, c, d});
}

BOOL CUSBLibrary::SendCommandFrameTracked(CUSBDevice& unit, uint32_t code, uint32_t parameter, uint32_t count,
                                          bool& wentOut) {
    std::unique_lock<std::timed_mutex> io(unit.ioMutex);
    return FrameExchange(unit, io, code, parameter, count, {}, nullptr, &wentOut);
}

BOOL CUSBLibrary::FrameExchange(CUSBDevice& unit, std::unique_lock<std::timed_mutex>& io, uint32_t code,
                                uint32_t parameter, uint32_t count, std::array<uint32_t, 4> values, RunWatch* watch,
                                bool* wentOut) {
    // The break the unit is owed goes out before anything else.
    SendOwedBreak(unit, io);
    if (wentOut) *wentOut = false;
    const UsbLinkValues& link = Link();
    const HWND reports = ReportWindow();
    const uint16_t p = FrameSizeOf(*this, unit);
    const std::vector<uint8_t> frame = BuildCommandFrame(link, p, code, parameter, count, values);
    auto store = [&](const UsbUnitStatus& s) { unit.SetStatus(s); };
    store(UsbUnitStatus{});

    // A failure before the frame went out is no time-out: its box says what
    // it was.
    auto fail = [&](const std::string& why, const char* text, bool frameTried) {
        if (io.owns_lock()) io.unlock();
        ReportFailure(UnitLine(unit, why), text, frameTried);
        if (link.frameFailureSearchesAgain) ReportUnitsChanged();
        return FALSE;
    };
    if (frame.empty())
        return fail("USB frame size " + std::to_string(p) + " is below " + std::to_string(kMinPacketSize) + ".",
                    link.textFrameSendFailed, false);

    std::vector<uint8_t> reply;
    ExchangeIo exchange{frame, code, timings_.commandTimeoutMs ? timings_.commandTimeoutMs : link.commandTimeoutMs};
    RunWatch never;
    const ExchangeEnd end = Exchange(unit, link, exchange, reply, watch ? *watch : never);
    io.unlock();
    // Only a frame of which some byte reached the unit may have started it.
    if (wentOut) *wentOut = exchange.sentBytes > 0;
    if (const std::string line = StrayLine(code, exchange); !line.empty()) Log(UnitLine(unit, line));
    if (const std::string line = ReadOffLine(code, exchange); !line.empty()) Log(UnitLine(unit, line));
    switch (end) {
        case ExchangeEnd::Ok: break;
        case ExchangeEnd::SendFailed: return fail(exchange.why, link.textFrameSendFailed, exchange.sendTried);
        case ExchangeEnd::ReplyFailed: return fail(exchange.why, link.textFrameReplyFailed, exchange.sendTried);
        case ExchangeEnd::Stopped: {
            char line[96];
            std::snprintf(line, sizeof line, "USB frame 0x%X: its reply was not waited for, the wait was stopped.",
                          static_cast<unsigned>(code));
            Log(UnitLine(unit, line));
            return FALSE;
        }
    }
    const uint8_t* r = reply.data();

    UsbUnitStatus s;
    const bool boot = IsBootCode(code);
    if (!boot || link.bootRepliesReportFirmware) {
        s.firmwareId = FirmwareId(r);
        store(s);
        SendMessage(reports, UM_FIRMWARE_VERSION, reinterpret_cast<WPARAM>(s.firmwareId.data()), 0);
    }

    if (boot) {
        s.state = r[6];
        store(s);
        if (!link.testsBootState || GoodState(s.state)) return TRUE;
        Log(RefusalLine(UnitName(unit), code, s.state));
        return FALSE;
    }

    TakeReplyFields(link, code, r, s);
    store(s);
    BOOL result = TRUE;
    if (!GoodState(s.state)) {
        Log(RefusalLine(UnitName(unit), code, s.state));
        result = FALSE;
    }
    const char* tag = link.firmwareTag;
    if (!tag || std::strncmp(s.firmwareId.data(), tag, std::strlen(tag)) == 0) return result;

    if (IsTransferCode(code)) {
        Log(kTextCheckingFirmware);
        Wait(timings_.firmwareCheckWaitMs);
    }
    Report(MK_WARNING, kTextUpdateFirmware);
    return FALSE;
}

CUSBLibrary::BreakEnd CUSBLibrary::BreakExchange(CUSBDevice& unit, std::unique_lock<std::timed_mutex>& io,
                                                 RunWatch* watch) {
    if (watch && watch->Stopped()) {
        io.unlock();
        return BreakEnd::Stopped;
    }
    unit.breakOwed = false;
    // The status is cleared as at any frame; the masks stay (below).
    unit.UpdateStatus([](UsbUnitStatus& now) {
        UsbUnitStatus cleared;
        cleared.startMask = now.startMask;
        cleared.siteMask = now.siteMask;
        now = cleared;
    });
    auto gone = [&] {
        if (io.owns_lock()) io.unlock();
        Log(NotStoppedLine(unit, "it was unplugged before " + CommandText(UC_BREAK) + " went out"));
        return BreakEnd::Gone;
    };
    // The handle of a unit unplugged since the search reaches no unit, nor
    // the one plugged in again at its place.
    if (!StillPluggedIn(unit)) return gone();

    const UsbLinkValues& link = Link();
    const HWND reports = ReportWindow();
    const uint16_t p = FrameSizeOf(*this, unit);
    const std::vector<uint8_t> frame = BuildCommandFrame(link, p, UC_BREAK, 0, 0, {});
    auto notOut = [&](const std::string& why) {
        if (io.owns_lock()) io.unlock();
        Log(NotStoppedLine(unit, CommandText(UC_BREAK) + " did not go out (" + Bare(why) + ")"));
        return BreakEnd::NotOut;
    };
    if (frame.empty())
        return notOut("USB frame size " + std::to_string(p) + " is below " + std::to_string(kMinPacketSize) + ".");

    std::vector<uint8_t> reply;
    ExchangeIo exchange{frame, UC_BREAK, timings_.commandTimeoutMs ? timings_.commandTimeoutMs : link.commandTimeoutMs};
    // It goes out also to a unit out of step: it stops the unit.
    exchange.sendOutOfStep = true;
    RunWatch never;
    const ExchangeEnd end = Exchange(unit, link, exchange, reply, watch ? *watch : never);
    io.unlock();
    if (const std::string line = StrayLine(UC_BREAK, exchange); !line.empty()) Log(UnitLine(unit, line));
    if (const std::string line = ReadOffLine(UC_BREAK, exchange); !line.empty()) Log(UnitLine(unit, line));
    switch (end) {
        case ExchangeEnd::Ok: break;
        case ExchangeEnd::Stopped:
            if (exchange.sentBytes == 0) return BreakEnd::Stopped;
            Log(UnitLine(unit, "USB frame 0xAAAA4444: its reply was not waited for, the wait was stopped."));
            return BreakEnd::Out;
        case ExchangeEnd::SendFailed:
        case ExchangeEnd::ReplyFailed:
            if (exchange.sentBytes == 0)
                return exchange.sendStatus == platform::usb::Status::NoDevice ? gone() : notOut(exchange.why);
            // The host sent it on its own: no box, the line says what came of it.
            Log(UnitName(unit) + " may not have stopped: " + CommandText(UC_BREAK) +
                " went out, but its reply was not taken (" + Bare(exchange.why) + ").");
            return BreakEnd::Out;
    }

    // A break's reply is no verdict on the sites: the masks of the operation
    // it stops stay for the host's lamps. Whatever firmware answers, the
    // next command's frame tells.
    const uint8_t* r = reply.data();
    UsbUnitStatus s;
    s.firmwareId = FirmwareId(r);
    TakeReplyFields(link, UC_BREAK, r, s);
    unit.UpdateStatus([&](UsbUnitStatus& now) {
        const uint16_t start = now.startMask, site = now.siteMask;
        now = s;
        now.startMask = start;
        now.siteMask = site;
    });
    SendMessage(reports, UM_FIRMWARE_VERSION, reinterpret_cast<WPARAM>(s.firmwareId.data()), 0);
    if (!GoodState(s.state)) Log(RefusalLine(UnitName(unit), UC_BREAK, s.state));
    return BreakEnd::Out;
}

void CUSBLibrary::ReportFailure(const std::string& line, const char* text, bool frameTried) {
    if (text && !frameTried) {
        Report(MK_ERROR, line.c_str());
        return;
    }
    Log(line);
    if (text) Report(MK_ERROR, text);
}

void CUSBLibrary::AdoptOwedReplies(CUSBDevice& unit) {
    const auto it = owedByPlace_.find(unit.location.PortPath());
    if (it == owedByPlace_.end()) return;
    OwedAtPlace was = std::move(it->second);
    owedByPlace_.erase(it);
    if (was.address != unit.location.address) {
        // Plugged in again: what the unit owed before it will never come.
        const size_t n = was.replies.size();
        Log(UnitLine(unit, "USB unit opened again: it was plugged in again since, so " + Replies(n) +
                               (n == 1 ? " it owed is" : " it owed are") + " given up."));
        return;
    }
    size_t readOff = 0, kept = 0;
    bool pastDue = false;
    {
        std::lock_guard<std::timed_mutex> io(unit.ioMutex);
        unit.owed = std::move(was.replies);
        if (unit.device) readOff = ReadArrivedReplies(unit);
        kept = unit.owed.size();
        pastDue = OwesPastDue(unit);
    }
    if (readOff + kept == 0) return;
    std::string line = "USB unit opened again: " + std::to_string(readOff) +
                       (readOff == 1 ? " earlier reply" : " earlier replies") + " read off, " +
                       std::to_string(kept) + " still owed";
    if (pastDue) {
        line += std::string(" past the time-out: no frame goes to the unit until ") +
                (kept == 1 ? "it has" : "they have") + " come; " + WayOut(kept);
    } else if (kept > 0) {
        line += ": " + WayOut(kept);
    }
    Log(UnitLine(unit, line + "."));
}

void CUSBLibrary::DropOwedOfAbsentUnits(const std::vector<platform::usb::UnitInfo>& present) {
    for (auto it = owedByPlace_.begin(); it != owedByPlace_.end();) {
        const bool there = std::any_of(present.begin(), present.end(), [&](const platform::usb::UnitInfo& u) {
            return u.location.PortPath() == it->first;
        });
        if (there) {
            ++it;
            continue;
        }
        const size_t n = it->second.replies.size();
        Log("USB unit at " + it->first + " is gone: " + Replies(n) + (n == 1 ? " it owed is" : " it owed are") +
            " given up.");
        it = owedByPlace_.erase(it);
    }
}

bool CUSBLibrary::WaitRunning(uint32_t ms, const std::atomic<int32_t>* runFlag) {
    while (ms > 0) {
        if (!detail::Running(runFlag)) return false;
        const uint32_t slice = std::min(ms, detail::kRunFlagSliceMs);
        Wait(slice);
        ms -= slice;
    }
    return detail::Running(runFlag);
}

BOOL CUSBLibrary::PollUnitStatus(const std::atomic<int32_t>* runFlag, uint32_t timeoutMs, CommandCode operation) {
    const UsbLinkValues& link = Link();
    if (link.pollTimeoutFixed) {
        timeoutMs = timings_.commandTimeoutMs ? timings_.commandTimeoutMs : link.commandTimeoutMs;
    } else if (timeoutMs == kNoTimeout) {
        timeoutMs = timings_.unboundedPollTimeoutMs;
    }
    // The poll frame of each unit's frame size, built once.
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& unit : units)
        frames.push_back(BuildCommandFrame(link, FrameSizeOf(*this, *unit), UC_POLL, 0, 0xFFFFFFFF, {}));

    SendMessage(hostWindow_, UM_PROGRESS_RANGE, 100, operation);
    for (const auto& unit : units) unit->ClearPollStatus();

    // Each unit's state as its last poll reply said (0 busy). The poll's own
    // record: a break's reply on another thread says nothing of the
    // operation.
    std::vector<uint16_t> states(units.size(), 0);

    // Units still busy when the poll ends early (stopped, or a unit's poll
    // failed) lose their site mask and keep their start mask: their sites
    // were at work, no result came for them, and the host shows them as
    // failed ones. A site word never taken as the start mask (a Tarvel-Z
    // unit's 0xFFFF) still showed those sites at work; a unit that told no
    // site yet may have worked on any. The log names them. Each owes a
    // break: a Stop's is on its way; after a failure (of `failed`'s poll)
    // the poll sends them.
    auto endEarly = [&](const CUSBDevice* failed) {
        std::vector<CUSBDevice*> atWork;
        for (size_t i = 0; i < units.size(); ++i) {
            if (states[i] != 0) continue;
            units[i]->UpdateStatus([](UsbUnitStatus& s) {
                if (s.startMask == 0) s.startMask = s.siteMask != 0 ? s.siteMask : kAllSites;
                s.siteMask = 0;
            });
            atWork.push_back(units[i].get());
        }
        if (!atWork.empty()) Log(StillAtWorkLine(atWork));
        if (detail::Running(runFlag)) OweBreaks(atWork, failed);
        SendMessage(hostWindow_, UM_OPERATION_STATE, kOperationGangChanged, 0);
        return FALSE;
    };
    auto stop = [&] {
        Log("USB status poll stopped.");
        return endEarly(nullptr);
    };

    bool lastOperationKnown = false;
    uint16_t lastOperation = 0;
    std::vector<uint8_t> reply;
    for (;;) {
        uint16_t lowest = 100;
        if (!WaitRunning(timings_.pollRoundMs, runFlag)) return stop();

        // A model that polls the whole pass still polls every busy unit after
        // a stop, each within a short budget of its own; the others end at
        // the unit the stop found.
        bool stoppedInPass = false;
        for (size_t i = 0; i < units.size(); ++i) {
            CUSBDevice& unit = *units[i];
            if (states[i] != 0) continue;
            if (frames[i].empty()) {
                ReportFailure(UnitLine(unit, "USB frame size " + std::to_string(FrameSizeOf(*this, unit)) +
                                                 " is below " + std::to_string(kMinPacketSize) + "."),
                              link.textPollSendFailed, false);
                return endEarly(&unit);
            }
            ExchangeIo exchange{frames[i], UC_POLL, timeoutMs};
            RunWatch watch(runFlag, link.pollLogsOperation ? kUnitStopBudgetMs : 0);
            ExchangeEnd end;
            AtStep(LinkStep::PollBeforeUnit, unit, runFlag);
            {
                std::unique_lock<std::timed_mutex> io(unit.ioMutex);
                // After a Stop the poll is the stopped command's; else a
                // break still owed goes out first (one the stop cut off
                // stays owed, and the poll frame does not go).
                if (detail::Running(runFlag) && !SendOwedBreak(unit, io, &watch))
                    end = ExchangeEnd::Stopped;
                else
                    end = Exchange(unit, link, exchange, reply, watch);
            }
            if (const std::string line = StrayLine(UC_POLL, exchange); !line.empty()) Log(UnitLine(unit, line));
            switch (end) {
                case ExchangeEnd::Ok: break;
                case ExchangeEnd::Stopped:
                    if (!link.pollLogsOperation) return stop();
                    stoppedInPass = true;
                    continue;
                case ExchangeEnd::SendFailed:
                    ReportFailure(UnitLine(unit, exchange.why), link.textPollSendFailed, exchange.sendTried);
                    return endEarly(&unit);
                case ExchangeEnd::ReplyFailed:
                    ReportFailure(UnitLine(unit, exchange.why), link.textPollReplyFailed, exchange.sendTried);
                    return endEarly(&unit);
            }
            const uint8_t* r = reply.data();
            UsbUnitStatus s;
            unit.UpdateStatus([&](UsbUnitStatus& now) {
                now.progress = U16(r, 0);
                now.replyOperation = U16(r, 2);
                now.reserved = U16(r, 4);
                now.state = U16(r, 6);
                now.siteMask = U16(r, 8);
                now.checksum = U16(r, 10);
                now.crc = U16(r, 12);
                const bool siteCounts =
                    link.pollLogsOperation ? now.siteMask != 0 && now.siteMask != 0xFFFF : now.siteMask != 0;
                if (now.startMask == 0 && siteCounts) now.startMask = now.siteMask;
                s = now;
            });
            states[i] = s.state;
            lowest = std::min(lowest, s.progress);
            if (!link.pollLogsOperation && !detail::Running(runFlag)) break;
        }
        if (stoppedInPass || !detail::Running(runFlag)) return stop();

        SendMessage(hostWindow_, UM_OPERATION_STATE, kOperationGangChanged, 0);

        bool busy = false, failed = false;
        for (const uint16_t state : states) {
            busy |= state == 0;
            failed |= state != 0 && state != 1;
        }
        if (!busy) {
            // Units that a break ended while the flag was cleared are not done.
            if (!detail::Running(runFlag)) return stop();
            Wait(link.pollEndWaitMs);
            if (failed) {
                for (size_t i = 0; i < units.size(); ++i)
                    if (states[i] != 1) Log(RefusalLine(UnitName(*units[i]), UC_POLL, states[i]));
                return FALSE;
            }
            SendMessage(hostWindow_, UM_PROGRESS_POS, 100, operation);
            return TRUE;
        }
        SendMessage(hostWindow_, UM_PROGRESS_POS, lowest, operation);
        if (link.pollLogsOperation && !units.empty()) {
            // The operation of the slowest unit, the first of the list when
            // none is below 100.
            const CUSBDevice* slowest = units.front().get();
            for (const auto& unit : units)
                if (lowest < 100 && unit->Status().progress == lowest) {
                    slowest = unit.get();
                    break;
                }
            const uint16_t operationNow = slowest->Status().replyOperation;
            if (!lastOperationKnown || operationNow != lastOperation) {
                if (const char* line = OperationLine(link, operationNow)) Log(line);
                lastOperation = operationNow;
                lastOperationKnown = true;
            }
        }
        PumpMessages();
    }
}

}  // namespace tvusb
