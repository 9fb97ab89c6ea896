// Command frames and their replies, the status poll and the break.
#include <algorithm>
#include <cstring>
#include <string>

#include "control/usb/usb_link.h"
#include "control/usb/usb_transfer.h"

namespace tvusb {

namespace {

using detail::TransferOutcome;

constexpr const char* kTextCheckingFirmware = "Checking the firmware version. Please wait.";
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

// Sends `frame` to `unit` and reads its reply into `reply`, the unit's I/O
// lock held by the caller. On failure `why` says what went wrong; a reply
// shorter than the layout is refused, and a short packet ends the reply. The
// run flag is read before the frame and while its reply is waited for; a
// frame whose reply wait was stopped leaves the unit owing that reply, which
// is read off before the unit's next frame.
namespace {

enum class ExchangeEnd { Ok, SendFailed, ReplyFailed, Stopped };

ExchangeEnd ExchangeHeld(CUSBDevice& unit, const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply,
                         uint32_t timeoutMs, uint32_t lateReplyWaitMs, const std::atomic<int32_t>* runFlag,
                         std::string& why) {
    if (!unit.device) {
        why = "USB unit is not open.";
        return ExchangeEnd::SendFailed;
    }
    if (!detail::Running(runFlag)) return ExchangeEnd::Stopped;
    const size_t packet = frame.size() / 4;
    if (unit.replyOwed) {
        std::vector<uint8_t> late(frame.size());
        detail::ReceiveReply(*unit.device, kEpReplyIn, late, packet, lateReplyWaitMs, nullptr);
        unit.replyOwed = false;
    }
    const TransferOutcome sent = detail::SendAll(*unit.device, kEpFrameOut, frame, packet, timeoutMs, nullptr);
    if (!sent.done()) {
        why = "USB frame not sent: " + detail::Describe(sent, frame.size()) + ".";
        return ExchangeEnd::SendFailed;
    }
    reply.assign(frame.size(), 0);
    const TransferOutcome got = detail::ReceiveReply(*unit.device, kEpReplyIn, reply, packet, timeoutMs, runFlag);
    if (got.stopped()) {
        unit.replyOwed = true;
        return ExchangeEnd::Stopped;
    }
    if (got.moved < kReplyLayoutBytes) {
        why = "USB reply refused: " + detail::Describe(got, reply.size()) + ", shorter than " +
              std::to_string(kReplyLayoutBytes) + ".";
        return ExchangeEnd::ReplyFailed;
    }
    return ExchangeEnd::Ok;
}

}  // namespace

BOOL CUSBLibrary::SendCommandFrame(CUSBDevice& unit, uint32_t code, uint32_t parameter, uint32_t count, uint32_t a,
                                   uint32_t b, uint32_t c, uint32_t d) {
    BOOL result;
    {
        std::unique_lock<std::mutex> io(unit.ioMutex);
        result = FrameExchange(unit, io, code, parameter, count, {a, b, c, d});
    }
    // A break that came while this frame was out follows it.
    SendQueuedBreak(unit, true);
    return result;
}

void CUSBLibrary::SendQueuedBreak(CUSBDevice& unit, bool wait) {
    if (!unit.breakQueued.load()) return;
    std::unique_lock<std::mutex> io(unit.ioMutex, std::defer_lock);
    if (wait) {
        io.lock();
    } else if (!io.try_lock()) {
        return;  // the holder sends it when its exchange is over
    }
    if (!unit.breakQueued.exchange(false)) return;
    FrameExchange(unit, io, UC_BREAK, 0, 0, {});
}

BOOL CUSBLibrary::FrameExchange(CUSBDevice& unit, std::unique_lock<std::mutex>& io, uint32_t code,
                                uint32_t parameter, uint32_t count, std::array<uint32_t, 4> values) {
    const UsbLinkValues& link = Link();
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
    const ExchangeEnd end = ExchangeHeld(unit, frame, reply, timeoutMs, timings_.lateReplyWaitMs, nullptr, why);
    io.unlock();
    switch (end) {
        case ExchangeEnd::Ok: break;
        case ExchangeEnd::SendFailed: return fail(why, link.textFrameSendFailed);
        case ExchangeEnd::ReplyFailed:
        case ExchangeEnd::Stopped: return fail(why, link.textFrameReplyFailed);
    }
    const uint8_t* r = reply.data();

    UsbUnitStatus s;
    const bool boot = IsBootCode(code);
    if (!boot || link.bootRepliesReportFirmware) {
        s.firmwareId = FirmwareId(r);
        unit.SetStatus(s);
        SendMessage(hostWindow_, UM_FIRMWARE_VERSION, reinterpret_cast<WPARAM>(s.firmwareId.data()), 0);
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

    // Breaks asked for while the poll runs are sent by it, after the exchange
    // of their unit, and at the latest when it ends.
    struct Active {
        CUSBLibrary& self;
        explicit Active(CUSBLibrary& s) : self(s) { ++self.pollsActive_; }
        ~Active() {
            --self.pollsActive_;
            for (const auto& unit : self.units) self.SendQueuedBreak(*unit, true);
        }
    } active(*this);

    SendMessage(hostWindow_, UM_PROGRESS_RANGE, 100, operation);
    for (const auto& unit : units) unit->ClearPollStatus();

    // Units still busy lose their site mask when the poll is stopped.
    auto stop = [&] {
        for (const auto& unit : units) SendQueuedBreak(*unit, true);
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
        Wait(timings_.pollRoundMs);
        if (!detail::Running(runFlag)) return stop();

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
                std::lock_guard<std::mutex> io(unit.ioMutex);
                // A model that reads the flag once per round polls the whole pass.
                end = ExchangeHeld(unit, frames[i], reply, timeoutMs, timings_.lateReplyWaitMs,
                                   link.pollLogsOperation ? nullptr : runFlag, why);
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
            SendQueuedBreak(unit, true);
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

void CUSBLibrary::Break() {
    SendMessage(hostWindow_, UM_OPERATION_STATE, kOperationStart, 0);
    for (const auto& unit : units) unit->breakQueued = true;
    // A running poll sends them; else each goes now unless another thread is
    // in an exchange with its unit, which then sends it.
    if (pollsActive_.load() > 0) return;
    for (const auto& unit : units) SendQueuedBreak(*unit, false);
}

}  // namespace tvusb
