#include "control/net/operations.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/core/model_values.h"

namespace {

constexpr WPARAM kProgressSteps = 100;

void Notify(const CNETLibrary& link, UINT msg, WPARAM wParam, LPARAM lParam = 0) {
    if (link.NotifyWindow) SendMessage(link.NotifyWindow, msg, wParam, lParam);
}

void LogNotNetworkMode(const CNETLibrary& link) {
    if (link.NotifyWindow) SendMessageRequest(link.NotifyWindow, MK_LOG, link.Net().textNotNetworkMode);
}

// A reply that did not parse for its command: the unit may be outside network
// mode, which it shows by answering UNK_COMMAND.
void ReportUnparsed(const CNETLibrary& link, const ExchangeResult& r) {
    std::string result;
    std::vector<std::string> values;
    if (ParseResponse(link.Net().protocolToken, r.reply, ProtocolCommand::UNK_COMMAND, result, values))
        LogNotNetworkMode(link);
}

// A whole hexadecimal text of at most 16 digits; none for anything else.
std::optional<uint64_t> HexSize(const std::string& text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v << 4 | static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10);
    }
    return v;
}

// Low 16 bits of a hexadecimal text; parsing stops at the first other byte.
uint16_t Hex16(const std::string& text) {
    uint32_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else break;
        v = ((v << 4) | static_cast<uint32_t>(d)) & 0xFFFF;
    }
    return static_cast<uint16_t>(v);
}

// A percentage text clamped to 0..100 (a negative value shows as 0).
int Percent(const std::string& text) {
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(v, 0, 100));
}

enum class UnitState { Run, Ok, Fail };

struct StatusReply {
    bool answered = false;  // the exchange went through and the reply parsed
    UnitState state = UnitState::Fail;
    int percent = 0;
    uint16_t mask = 0;
    std::string why;  // what the unit did when it did not report RUN or OK
};

std::string MaskText(uint16_t mask) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", mask);
    return text;
}

StatusReply PollStatus(const CNETLibrary& link, CNETDevice& unit) {
    StatusReply s;
    const std::string_view token = link.Net().protocolToken;
    ExchangeResult r = unit.Exchange(token, ProtocolCommand::STATUS_REQUEST);
    if (!r.received() || !r.parsed) {
        if (r.received()) ReportUnparsed(link, r);
        s.why = DescribeExchange(token, r, CommandName(ProtocolCommand::STATUS_REQUEST));
        return s;
    }
    s.answered = true;
    if (r.result == tvproto::kResultRun) s.state = UnitState::Run;
    else if (r.result == tvproto::kResultOk) s.state = UnitState::Ok;
    s.percent = r.values.size() > 0 ? Percent(r.values[0]) : 0;
    s.mask = r.values.size() > 1 ? Hex16(r.values[1]) : 0;
    if (s.state == UnitState::Fail) s.why = "reported " + r.result + " (GANG " + MaskText(s.mask) + ")";
    return s;
}

// The name of an operation in the lines that name a unit.
const char* OperationName(CommandCode code) {
    switch (code) {
        case CC_READ: return "Read";
        case CC_ERASE: return "Erase";
        case CC_BLANK: return "Blank";
        case CC_PROGRAM: return "Program";
        case CC_VERIFY: return "Verify";
        case CC_AUTO: return "Auto";
        case CC_CHECKSUM_UNITS: return "Checksum";
        default: return "ID Check";
    }
}

void TakeMask(CNETDevice& unit, uint16_t mask, CommandCode code) {
    unit.CurrentGangMask = mask;
    if (code == CC_ID_CHECK || (unit.StartGangMask == 0 && mask != 0)) unit.StartGangMask = mask;
}

void PollPause(const CNETLibrary& link) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, link.PollIntervalMs)));
}

// A unit that took no part keeps no masks of an earlier operation.
void ClearMasks(CNETDevice& unit) {
    unit.CurrentGangMask = 0;
    unit.StartGangMask = 0;
}

void BreakStarted(CNETLibrary& link, const std::vector<CNETDevice*>& started) {
    for (CNETDevice* unit : started) tvops::SendBreak(link, *unit);
}

// A stopped operation says so and blames no unit.
void LogStopped(const CNETLibrary& link, const char* operation) {
    if (link.NotifyWindow)
        SendMessageRequest(link.NotifyWindow, MK_LOG, (std::string(operation) + " : the operation was stopped.").c_str());
}

// The end of an operation stopped before its wait, as a stopped wait ends:
// every site at work has dropped out of its start mask. The units from
// `notReached` on were never started and show no sites.
void EndStopped(CNETLibrary& link, const char* operation, size_t notReached) {
    for (size_t i = 0; i < link.Units.size(); ++i) {
        link.Units[i]->CurrentGangMask = 0;
        if (i >= notReached) link.Units[i]->StartGangMask = 0;
    }
    Notify(link, UM_OPERATION_STATE, kOperationGangChanged);
    LogStopped(link, operation);
}

}  // namespace

BOOL CNETLibrary::WaitOne(CNETDevice& unit, const std::atomic<int32_t>& runFlag, CommandCode code,
                          std::string* why) {
    Notify(*this, UM_PROGRESS_RANGE, kProgressSteps, code);
    if (code == CC_ID_CHECK) ClearMasks(unit);
    std::string ended = "was stopped";
    while (runFlag.load() != 0) {
        PollPause(*this);
        if (runFlag.load() == 0) break;
        const StatusReply s = PollStatus(*this, unit);
        // A reply that came after the stop tells of the stop, not of the unit:
        // its sockets keep the start mask they had.
        if (runFlag.load() == 0) {
            ended = "was stopped";
            break;
        }
        ended = s.why;
        if (!s.answered) break;
        TakeMask(unit, s.mask, code);
        Notify(*this, UM_OPERATION_STATE, kOperationGangChanged);
        if (s.state == UnitState::Run) {
            Notify(*this, UM_PROGRESS_POS, static_cast<WPARAM>(s.percent), code);
            continue;
        }
        if (s.state == UnitState::Ok) {
            Notify(*this, UM_PROGRESS_POS, kProgressSteps, code);
            return TRUE;
        }
        break;
    }
    if (ended.empty()) ended = "was stopped";  // the run flag ended it after a RUN
    if (why) *why = ended;
    unit.CurrentGangMask = 0;
    Notify(*this, UM_OPERATION_STATE, kOperationGangChanged);
    return FALSE;
}

BOOL CNETLibrary::WaitAll(const std::atomic<int32_t>& runFlag, CommandCode code) {
    Notify(*this, UM_PROGRESS_RANGE, kProgressSteps, code);
    if (code == CC_ID_CHECK)
        for (auto& unit : Units) ClearMasks(*unit);
    while (runFlag.load() != 0) {
        PollPause(*this);
        int lowest = 100;
        bool running = false, seenOk = false, failed = false, polled = false;
        for (auto& unit : Units) {
            if (runFlag.load() == 0) break;
            if (!unit->Active) continue;
            polled = true;
            const StatusReply s = PollStatus(*this, *unit);
            // A reply that came after the stop tells of the stop, not of the unit.
            if (runFlag.load() == 0) break;
            if (!s.why.empty()) LogUnit(OperationName(code), *unit, s.why);
            if (!s.answered) {
                failed = true;
                running = false;
                break;
            }
            TakeMask(*unit, s.mask, code);
            if (s.state == UnitState::Ok) {
                seenOk = true;
            } else if (s.state == UnitState::Run) {
                running = true;
                lowest = std::min(lowest, s.percent);
            } else {
                failed = true;
                unit->Active = FALSE;
            }
        }
        if (runFlag.load() == 0) break;  // stopped: no verdict from this cycle
        Notify(*this, UM_OPERATION_STATE, kOperationGangChanged);
        if (running) {
            Notify(*this, UM_PROGRESS_POS, static_cast<WPARAM>(lowest), code);
            continue;
        }
        if (failed) break;
        if (seenOk) {
            Notify(*this, UM_PROGRESS_POS, kProgressSteps, code);
            return TRUE;
        }
        // No unit takes part: nothing can end this wait but a stop.
        if (!polled) break;
    }
    for (auto& unit : Units) unit->CurrentGangMask = 0;
    Notify(*this, UM_OPERATION_STATE, kOperationGangChanged);
    return FALSE;
}

namespace tvops {

BOOL SendCommand(CNETLibrary& link, CNETDevice& unit, ProtocolCommand command, std::string* why) {
    const std::string_view token = link.Net().protocolToken;
    ExchangeResult r = unit.Exchange(token, command);
    if (r.received() && !r.parsed) ReportUnparsed(link, r);
    if (r.received() && r.parsed && r.result != tvproto::kResultFail && r.result != tvproto::kResultBusy)
        return TRUE;
    if (why) *why = DescribeExchange(token, r, CommandName(command));
    return FALSE;
}

BOOL SendBreak(CNETLibrary& link, CNETDevice& unit) { return SendCommand(link, unit, ProtocolCommand::BREAK); }

BOOL RunIdCheck(CNETLibrary& link, CNETDevice* unit, const std::atomic<int32_t>& runFlag, std::string* why) {
    if (!unit) return FALSE;
    if (!SendCommand(link, *unit, ProtocolCommand::IDCHECK, why)) {
        ClearMasks(*unit);
        return FALSE;
    }
    unit->Active = TRUE;
    if (link.WaitOne(*unit, runFlag, CC_ID_CHECK, why)) return TRUE;
    if (why) *why += " during its ID check";
    return FALSE;
}

BOOL SummarizeResult(CNETLibrary& link, CommandCode) {
    size_t failed = 0;
    for (const auto& unit : link.Units)
        if (unit->CurrentGangMask == 0) ++failed;
    Notify(link, UM_OPERATION_STATE, kOperationEnd);
    return failed < link.Units.size() ? TRUE : FALSE;
}

BOOL ReadBufferInfo(CNETLibrary& link, CNETDevice& unit, uint64_t bufferChanges) {
    const std::string_view token = link.Net().protocolToken;
    const ProtocolCommand command = ProtocolCommand::BUFFER_INFO_REQUEST;
    ExchangeResult r = unit.Exchange(token, command);
    if (r.received() && !r.parsed) ReportUnparsed(link, r);
    if (r.received() && r.parsed && r.result == tvproto::kResultBusy) LogNotNetworkMode(link);
    if (!r.okReply() || r.values.size() < 3) {
        link.LogUnit(OperationName(CC_CHECKSUM_UNITS), unit, DescribeExchange(token, r, CommandName(command)));
        return FALSE;
    }
    unit.StartGangMask = Hex16(r.values[1]);
    unit.CurrentGangMask = Hex16(r.values[2]);
    if (const std::optional<uint64_t> size = HexSize(r.values[0]))
        link.NoteUnitReport(unit, *size, unit.StartGangMask, unit.CurrentGangMask, bufferChanges);
    return TRUE;
}

BOOL RunOperation(CNETLibrary& link, const std::atomic<int32_t>& runFlag, ProtocolCommand command,
                  CommandCode code) {
    if (!link.Found) return FALSE;
    // No unit shows the masks of an earlier command, or the sums a checksum
    // on the units left in them, before its own check has polled.
    for (auto& unit : link.Units) ClearMasks(*unit);
    Notify(link, UM_OPERATION_STATE, kOperationStart);
    const char* operation = OperationName(code);
    std::vector<CNETDevice*> started;
    bool stopped = false;
    size_t reached = 0;
    for (auto& owned : link.Units) {
        CNETDevice& unit = *owned;
        // Units the stop came before are not started at all.
        if (runFlag.load() == 0) {
            stopped = true;
            break;
        }
        ++reached;
        std::string why;
        unit.Active = FALSE;  // set once it takes the check
        if (!RunIdCheck(link, &unit, runFlag, &why)) {
            // A unit whose check was sent may have taken it after the stop's
            // BREAK: it gets one of its own.
            if (runFlag.load() == 0) {
                if (unit.Active) SendBreak(link, unit);
                stopped = true;
            } else {
                link.LogUnit(operation, unit, "takes no part: it " + why);
            }
            unit.Active = FALSE;
        } else if (!SendCommand(link, unit, command, &why)) {
            if (runFlag.load() == 0) {
                // Refused because the stop reached it first.
                stopped = true;
            } else {
                link.LogUnit(operation, unit, why);
                ClearMasks(unit);
                BreakStarted(link, started);
                return FALSE;
            }
        } else {
            started.push_back(&unit);
            // A unit that reads holds what it read, not the buffer.
            if (command == ProtocolCommand::READ) {
                HeldData read;
                read.read = true;
                read.downloadNumber = link.Downloads;
                link.Held[unit.Key()] = read;
            }
            if (runFlag.load() == 0) {
                SendBreak(link, unit);
                stopped = true;
            }
        }
        // A reading takes its start mask from the reading itself.
        if (command == ProtocolCommand::READ) unit.StartGangMask = 0;
        if (stopped) break;
    }
    if (stopped) {
        EndStopped(link, operation, reached);
        return FALSE;
    }
    if (!started.empty() && !link.WaitAll(runFlag, code)) {
        if (runFlag.load() == 0) LogStopped(link, operation);
        return FALSE;
    }
    const BOOL summary = SummarizeResult(link, code);
    return started.empty() ? FALSE : summary;
}

namespace {

// Starts `command` on every unit; a refusal clears the refusing unit's masks
// and breaks the units started before it. FALSE also when there is no unit to
// start.
BOOL StartAll(CNETLibrary& link, const std::atomic<int32_t>& runFlag, ProtocolCommand command, CommandCode code) {
    std::vector<CNETDevice*> started;
    for (auto& unit : link.Units) {
        std::string why;
        if (runFlag.load() == 0) break;  // the wait ends it as stopped
        if (!SendCommand(link, *unit, command, &why)) {
            if (runFlag.load() == 0) break;  // refused because the stop reached it first
            link.LogUnit(OperationName(code), *unit, why);
            ClearMasks(*unit);
            BreakStarted(link, started);
            return FALSE;
        }
        unit->Active = TRUE;
        started.push_back(unit.get());
        if (runFlag.load() == 0) SendBreak(link, *unit);
    }
    return started.empty() && runFlag.load() != 0 ? FALSE : TRUE;
}

// The wait of IdCheckAll and UnitsChecksum; a stopped one says so.
BOOL WaitStarted(CNETLibrary& link, const std::atomic<int32_t>& runFlag, CommandCode code) {
    if (link.WaitAll(runFlag, code)) return TRUE;
    if (runFlag.load() == 0) LogStopped(link, OperationName(code));
    return FALSE;
}

}  // namespace

BOOL IdCheckAll(CNETLibrary& link, const std::atomic<int32_t>& runFlag) {
    if (!link.Found) return FALSE;
    Notify(link, UM_OPERATION_STATE, kOperationStart);
    if (!StartAll(link, runFlag, ProtocolCommand::IDCHECK, CC_ID_CHECK)) return FALSE;
    if (!WaitStarted(link, runFlag, CC_ID_CHECK)) return FALSE;
    return SummarizeResult(link, CC_ID_CHECK);
}

BOOL UnitsChecksum(CNETLibrary& link, const std::atomic<int32_t>& runFlag, uint16_t* checksum, uint16_t* crc,
                   uint64_t bufferChanges) {
    if (!link.Found) return FALSE;
    Notify(link, UM_OPERATION_STATE, kOperationStart);
    if (!StartAll(link, runFlag, ProtocolCommand::CHECKSUM_CRC, CC_CHECKSUM_UNITS)) return FALSE;
    if (!WaitStarted(link, runFlag, CC_CHECKSUM_UNITS)) return FALSE;
    CNETDevice& first = *link.Units.front();
    if (!ReadBufferInfo(link, first, bufferChanges)) return FALSE;
    const uint16_t sum = first.StartGangMask, crcValue = first.CurrentGangMask;
    for (size_t i = 1; i < link.Units.size(); ++i) {
        CNETDevice& unit = *link.Units[i];
        if (!ReadBufferInfo(link, unit, bufferChanges)) return FALSE;
        if (unit.StartGangMask != sum || unit.CurrentGangMask != crcValue) {
            link.LogUnit(OperationName(CC_CHECKSUM_UNITS), unit,
                         "holds checksum " + MaskText(unit.StartGangMask) + " and CRC " +
                             MaskText(unit.CurrentGangMask) + ", the first unit " + MaskText(sum) + " and " +
                             MaskText(crcValue));
            return FALSE;
        }
    }
    if (checksum) *checksum = sum;
    if (crc) *crc = crcValue;
    return TRUE;
}

void BreakAll(CNETLibrary& link) {
    if (!link.Found) return;
    Notify(link, UM_OPERATION_STATE, kOperationStart);
    for (auto& unit : link.Units) SendBreak(link, *unit);
}

}  // namespace tvops
