// Command frames and their replies, and the status poll.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/usb/usb_link.h"
#include "control/usb/usb_transfer.h"

namespace tvusb {

namespace {

using detail::TransferOutcome;

constexpr const char* kTextCheckingFirmware = "Checking the firmware version. Please wait.";
// After a stop, the rest of a pass of a model that polls whole passes.
constexpr uint32_t kPassStopBudgetMs = 250;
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

const char* OperationLine(uint16_t operation) {
    switch (operation) {
        case 128: return "Blank Start ...";
        case 129: return "Program Start ...";
        case 130: return "Read Start ...";
        case 131: return "Verify Start ...";
        case 133: return "Erase Start ...";
        case 139: return "IDCheck Start ...";
        case 140: return "ReadDevice Start ...";
        case 144: return "Checksum/CRC Start ...";
        default: return nullptr;
    }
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

uint32_t MsUntil(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<uint32_t>(std::max<long long>(left, 0));
}

std::string Replies(size_t n) { return std::to_string(n) + (n == 1 ? " earlier reply" : " earlier replies"); }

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

// Sends `frame` to `unit` and reads its reply into `reply`, the unit's I/O
// lock held by the caller; on failure `why` says what went wrong.
//
// The unit answers its frames in order. A reply wait that `watch` ended
// leaves that reply owed (as does one that timed out behind owed replies):
// the next exchange first reads off what has come, then sends its frame at
// once and reads the rest of what is owed before its own reply, all within
// its own time-out. An owed reply still missing after its own time-out
// makes the unit's replies impossible to tell apart: the exchange fails
// without a frame (`sendOutOfStep`: the frame still goes, its reply owed
// too) until the reply comes or a search opens the unit again.
//
// A reply shorter than the layout is refused; a short packet ends a reply.
ExchangeEnd Exchange(CUSBDevice& unit, const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply,
                     uint32_t timeoutMs, RunWatch& watch, bool sendOutOfStep, std::string& why) {
    if (!unit.device) {
        why = "USB unit is not open.";
        return ExchangeEnd::SendFailed;
    }
    if (watch.Stopped()) return ExchangeEnd::Stopped;
    const size_t packet = frame.size() / 4;
    auto owe = [&](size_t taken, Clock::time_point dueBy) { unit.owed.push_back({frame.size(), taken, dueBy}); };

    bool outOfStep = false;
    if (!unit.owed.empty()) {
        ReadArrivedReplies(unit);
        outOfStep = !unit.owed.empty() && unit.owed.front().dueBy <= Clock::now();
        if (outOfStep) {
            why = "USB replies out of step: " + Replies(unit.owed.size()) +
                  " still owed past the time-out, so this frame's reply cannot be told apart; search the units "
                  "again.";
            if (!sendOutOfStep) return ExchangeEnd::ReplyFailed;
        }
    }

    const Clock::time_point dueBy = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const TransferOutcome sent = detail::SendAll(*unit.device, kEpFrameOut, frame, packet, timeoutMs, nullptr);
    if (!sent.done()) {
        why = "USB frame not sent: " + detail::Describe(sent, frame.size()) + ".";
        return ExchangeEnd::SendFailed;
    }
    if (outOfStep) {
        owe(0, dueBy);
        return ExchangeEnd::ReplyFailed;
    }

    const size_t earlier = unit.owed.size();
    while (!unit.owed.empty()) {
        TransferOutcome got;
        if (TakeOldestOwed(unit, MsUntil(dueBy), watch, got)) continue;
        owe(0, dueBy);
        if (got.stopped()) return ExchangeEnd::Stopped;
        why = "USB reply not received: " + Replies(earlier) + " owed, " + detail::Describe(got, frame.size()) +
              " of the oldest still missing.";
        return ExchangeEnd::ReplyFailed;
    }

    reply.assign(frame.size(), 0);
    const TransferOutcome got = detail::ReceiveReply(*unit.device, kEpReplyIn, reply, packet, MsUntil(dueBy), watch);
    if (got.stopped()) {
        owe(got.moved, dueBy);
        return ExchangeEnd::Stopped;
    }
    if (got.moved < kReplyLayoutBytes) {
        why = "USB reply refused: " + detail::Describe(got, reply.size()) + ", shorter than " +
              std::to_string(kReplyLayoutBytes) + ".";
        // A unit in step whose reply did not come in time has lost it; behind
        // owed replies it may be one of those that was lost.
        if (earlier > 0 && got.status == platform::usb::Status::Timeout) owe(got.moved, dueBy);
        return ExchangeEnd::ReplyFailed;
    }
    return ExchangeEnd::Ok;
}

}  // namespace

BOOL CUSBLibrary::SendCommandFrame(CUSBDevice& unit, uint32_t code, uint32_t parameter, uint32_t count, uint32_t a,
                                   uint32_t b, uint32_t c, uint32_t d) {
    std::unique_lock<std::timed_mutex> io(unit.ioMutex);
    return FrameExchange(unit, io, code, parameter, count, {a, b, c, d});
}

BOOL CUSBLibrary::FrameExchange(CUSBDevice& unit, std::unique_lock<std::timed_mutex>& io, uint32_t code,
                                uint32_t parameter, uint32_t count, std::array<uint32_t, 4> values, RunWatch* watch) {
    const UsbLinkValues& link = Link();
    const HWND reports = ReportWindow();
    const uint16_t p = FrameSizeOf(*this, unit);
    const std::vector<uint8_t> frame = BuildCommandFrame(link, p, code, parameter, count, values);
    unit.ClearStatus();

    auto fail = [&](const std::string& why, const char* text) {
        if (io.owns_lock()) io.unlock();
        Log(UnitLine(unit, why));
        if (text) Report(MK_ERROR, text);
        if (link.frameFailureSearchesAgain) ReportUnitsChanged();
        return FALSE;
    };
    if (frame.empty())
        return fail("USB frame size " + std::to_string(p) + " is below " + std::to_string(kMinPacketSize) + ".",
                    link.textFrameSendFailed);

    const uint32_t timeoutMs = timings_.commandTimeoutMs ? timings_.commandTimeoutMs : link.commandTimeoutMs;
    std::vector<uint8_t> reply;
    std::string why;
    RunWatch never;
    // A break goes out also to a unit out of step: it stops the unit.
    const ExchangeEnd end = Exchange(unit, frame, reply, timeoutMs, watch ? *watch : never, code == UC_BREAK, why);
    io.unlock();
    switch (end) {
        case ExchangeEnd::Ok: break;
        case ExchangeEnd::SendFailed: return fail(why, link.textFrameSendFailed);
        case ExchangeEnd::ReplyFailed: return fail(why, link.textFrameReplyFailed);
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
        unit.SetStatus(s);
        SendMessage(reports, UM_FIRMWARE_VERSION, reinterpret_cast<WPARAM>(s.firmwareId.data()), 0);
    }

    if (boot) {
        s.state = r[6];
        unit.SetStatus(s);
        if (!link.testsBootState || GoodState(s.state)) return TRUE;
        Log(UnitName(unit) + " answered state " + std::to_string(s.state) + ".");
        return FALSE;
    }

    TakeReplyFields(link, code, r, s);
    unit.SetStatus(s);
    BOOL result = TRUE;
    if (!GoodState(s.state)) {
        Log(UnitName(unit) + " answered state " + std::to_string(s.state) + ".");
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

void CUSBLibrary::AdoptOwedReplies(CUSBDevice& unit) {
    const auto it = owedByPlace_.find(unit.location.PortPath());
    if (it == owedByPlace_.end()) return;
    size_t readOff = 0, givenUp = 0, kept = 0;
    {
        std::lock_guard<std::timed_mutex> io(unit.ioMutex);
        unit.owed = std::move(it->second);
        owedByPlace_.erase(it);
        if (unit.device) readOff = ReadArrivedReplies(unit);
        const Clock::time_point now = Clock::now();
        for (; !unit.owed.empty() && unit.owed.front().dueBy <= now; ++givenUp) unit.owed.pop_front();
        kept = unit.owed.size();
    }
    if (readOff + givenUp + kept == 0) return;
    char line[160];
    std::snprintf(line, sizeof line,
                  "USB unit opened again: %zu earlier replies read off, %zu given up past their time-out, %zu "
                  "still owed.",
                  readOff, givenUp, kept);
    Log(UnitLine(unit, line));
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

    // Units still busy lose their site mask when the poll is stopped.
    auto stop = [&] {
        for (const auto& unit : units) {
            UsbUnitStatus s = unit->Status();
            if (s.state == 0) {
                s.siteMask = 0;
                unit->SetStatus(s);
            }
        }
        Log("USB status poll stopped.");
        return FALSE;
    };

    bool lastOperationKnown = false;
    uint16_t lastOperation = 0;
    std::vector<uint8_t> reply;
    for (;;) {
        uint16_t lowest = 100;
        if (!WaitRunning(timings_.pollRoundMs, runFlag)) return stop();

        // A model that polls the whole pass gives it what is left of a short
        // budget after a stop; the others end at the unit the stop found.
        RunWatch watch(runFlag, link.pollLogsOperation ? kPassStopBudgetMs : 0);
        for (size_t i = 0; i < units.size(); ++i) {
            CUSBDevice& unit = *units[i];
            UsbUnitStatus s = unit.Status();
            if (s.state != 0) continue;
            if (frames[i].empty()) {
                Log(UnitLine(unit, "USB frame size " + std::to_string(FrameSizeOf(*this, unit)) + " is below " +
                                       std::to_string(kMinPacketSize) + "."));
                if (link.textPollSendFailed) Report(MK_ERROR, link.textPollSendFailed);
                return FALSE;
            }
            std::string why;
            ExchangeEnd end;
            {
                std::lock_guard<std::timed_mutex> io(unit.ioMutex);
                end = Exchange(unit, frames[i], reply, timeoutMs, watch, false, why);
            }
            switch (end) {
                case ExchangeEnd::Ok: break;
                case ExchangeEnd::Stopped: return stop();
                case ExchangeEnd::SendFailed:
                    Log(UnitLine(unit, why));
                    if (link.textPollSendFailed) Report(MK_ERROR, link.textPollSendFailed);
                    return FALSE;
                case ExchangeEnd::ReplyFailed:
                    Log(UnitLine(unit, why));
                    if (link.textPollReplyFailed) Report(MK_ERROR, link.textPollReplyFailed);
                    return FALSE;
            }
            const uint8_t* r = reply.data();
            s.progress = U16(r, 0);
            s.replyOperation = U16(r, 2);
            s.reserved = U16(r, 4);
            s.state = U16(r, 6);
            s.siteMask = U16(r, 8);
            s.checksum = U16(r, 10);
            s.crc = U16(r, 12);
            const bool siteCounts = link.pollLogsOperation ? s.siteMask != 0 && s.siteMask != 0xFFFF : s.siteMask != 0;
            if (s.startMask == 0 && siteCounts) s.startMask = s.siteMask;
            unit.SetStatus(s);
            lowest = std::min(lowest, s.progress);
            if (!link.pollLogsOperation && !detail::Running(runFlag)) break;
        }

        SendMessage(hostWindow_, UM_OPERATION_STATE, kOperationGangChanged, 0);

        bool busy = false, failed = false;
        for (const auto& unit : units) {
            const uint16_t state = unit->Status().state;
            busy |= state == 0;
            failed |= state != 0 && state != 1;
        }
        if (!busy) {
            // Units that a break ended while the flag was cleared are not done.
            if (!detail::Running(runFlag)) return stop();
            Wait(link.pollEndWaitMs);
            if (failed) {
                for (const auto& unit : units)
                    if (const uint16_t state = unit->Status().state; state != 1)
                        Log(UnitName(*unit) + " answered state " + std::to_string(state) + ".");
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
                if (const char* line = OperationLine(operationNow)) Log(line);
                lastOperation = operationNow;
                lastOperationKnown = true;
            }
        }
        PumpMessages();
    }
}

}  // namespace tvusb
