// Unit search and selection, the option dialog, the auto and communication
// modes of the units and the sector setting, with the accessors of the unit
// settings.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/buffer/files/load_checks.h"
#include "control/buffer/storage/checksum.h"
#include "control/dialogs/choice_list_dlg.h"
#include "control/dialogs/config_dlg.h"
#include "control/dialogs/logic/mode_choices.h"
#include "control/dialogs/logic/sector_settings.h"
#include "control/dialogs/sector_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/buffer/base/messages.h"
#include "control/net/protocol.h"

namespace {

// Finds and selects the units, keeps their network settings and sends them mode and sector
// requests. A change of unit takes a snapshot of the target, applies the choice, calls ReinitUnit
// and then lets TellUnitTargetBuffer compare, so the snapshot must come first. The mode commands
// end in RequestAllUnits, which stops at the first refusal. The sector command has its own
// exchange, because a data block follows the reply, and it then resizes the buffer to match. The
// settings live in the options of the config dialog.
constexpr const char* kCreateBufferFailed = "Create buffer failed.";

// How a unit that refuses a mode request is reported.
enum class Refusal {
    NotNetworkMode,  // UNK_COMMAND reply or BUSY result: the not-network-mode log line
    ComMode,         // only an UNK_COMMAND reply with BUSY, worded by the command sent
};

// Without a window the message is dropped, so callers need no test of their own.
void Report(CNETLibrary& link, MessageKind kind, const char* text) {
    if (link.NotifyWindow) SendMessageRequest(link.NotifyWindow, kind, text);
}

void SendStart(CNETLibrary& link) {
    if (link.NotifyWindow) SendMessage(link.NotifyWindow, UM_OPERATION_STATE, kOperationStart, 0);
}

// Tells whether a reply that did not fit its own command is an UNK_COMMAND reply. The result word
// is written only when it is, and a null result skips it.
bool IsUnknownCommand(std::string_view token, const std::string& reply, std::string* result) {
    std::string word;
    std::vector<std::string> values;
    if (!ParseResponse(token, reply, ProtocolCommand::UNK_COMMAND, word, values)) return false;
    if (result) *result = word;
    return true;
}

// Words the refusal for the log and decides nothing: the caller fails either way. When no reply
// was received, nothing is logged here.
void ReportRefusal(CNETLibrary& link, ProtocolCommand command, const ExchangeResult& r, Refusal rule) {
    if (!r.received()) return;
    const NetLinkValues& net = link.Net();
    const std::string_view token = net.protocolToken;
    if (rule == Refusal::NotNetworkMode) {
        // A unit can refuse in two shapes: a parsed reply with the BUSY result, or a reply that
        // parses only as UNK_COMMAND. Both give the same line.
        if ((r.parsed && r.result == tvproto::kResultBusy) || (!r.parsed && IsUnknownCommand(token, r.reply, nullptr)))
            Report(link, MK_LOG, net.textNotNetworkMode);
        return;
    }
    std::string word;
    // Under this rule a parsed reply stays silent even when its result is BUSY; the UNK_COMMAND
    // reply must itself carry BUSY.
    if (r.parsed || !IsUnknownCommand(token, r.reply, &word) || word != tvproto::kResultBusy) return;
    // The text depends on the mode asked for: a refused UARTMODEON gives the not-network-mode
    // text, a refused NETWORKMODEON the UART text.
    Report(link, MK_LOG, command == ProtocolCommand::UARTMODEON ? net.textNotNetworkMode : net.textUartMode);
}

// The start message, then the request to every unit in list order, judged
// strictly; the first refusal ends the loop.
BOOL RequestAllUnits(CNETLibrary& link, ProtocolCommand command, const std::vector<std::string>& args, Refusal rule) {
    SendStart(link);
    for (auto& unit : link.Units) {
        // Nothing is taken back from the units that accepted before a refusal. If the second of
        // three refuses, the first has already accepted and the third is not asked. An empty list
        // gives TRUE.
        const ExchangeResult r = unit->Exchange(link.Net().protocolToken, command, args);
        if (r.okReply()) continue;
        ReportRefusal(link, command, r, rule);
        return FALSE;
    }
    return TRUE;
}

ProtocolCommand ComModeCommand(modes::ComMode mode) {
    return mode == modes::ComMode::Network ? ProtocolCommand::NETWORKMODEON : ProtocolCommand::UARTMODEON;
}

}  // namespace

// Searches with the current options and returns the count to the caller. The window gets that
// count only on models with findReportsUnitCount, otherwise 0.
int32_t CTarvelKActiveXACtrl::FindTVK() {
    const int32_t found = link_->Find(Config().Options());
    if (link_->NotifyWindow)
        SendMessage(link_->NotifyWindow, UM_OPERATION_STATE, kOperationStart,
                    values_.traits.findReportsUnitCount ? found : 0);
    return found;
}

void CTarvelKActiveXACtrl::InitTVK(int16_t nSerial, int32_t nDevice) {
    const UnitTarget before = CurrentUnitTarget();
    ChooseUnit(nSerial);
    // ReinitUnit takes no arguments, so both the unit and the device must be set before it runs.
    SelectedDevice = nDevice;
    ReinitUnit();
    TellUnitTargetBuffer(before);
}

void CTarvelKActiveXACtrl::SetSerialNO(int16_t nSerialNO) {
    const UnitTarget before = CurrentUnitTarget();
    ChooseUnit(nSerialNO);
    ReinitUnit();
    TellUnitTargetBuffer(before);
}

void CTarvelKActiveXACtrl::SetConfig() {
    const UnitTarget before = CurrentUnitTarget();
    // A cancelled dialog ends here, with no reinitialisation and no report.
    if (!RunConfigDialog()) return;
    ReinitUnit();
    TellUnitTargetBuffer(before);
}

// Besides the buffer's unit index this notes whether the run flag was set, since
// TellUnitTargetBuffer must know the flag as it stood before the change.
CTarvelKActiveXACtrl::UnitTarget CTarvelKActiveXACtrl::CurrentUnitTarget() {
    return {buffer_->UnitIndex(), RunFlag.load() != 0};
}

void CTarvelKActiveXACtrl::TellUnitTargetBuffer(const UnitTarget& before) {
    // Only a move from one target's file to another's, whatever set the unit
    // selection beforehand; the first file the buffer takes leaves no data.
    const UnitTarget now = CurrentUnitTarget();
    // A move from 0 to 1 is reported; 1 to 1 is not, nor is a move from -2, the index before the
    // buffer has its first file.
    if (before.bufferUnit == -2 || now.bufferUnit == before.bufferUnit) return;
    const NetLinkValues& net = *values_.net;
    // Index 0 or 1 names a single unit; another index names both.
    const std::string target = now.bufferUnit == 0   ? std::string(net.networkUnit1Label)
                               : now.bufferUnit == 1 ? std::string(net.networkUnit2Label)
                                                     : std::string(net.networkUnit1Label) + " and " +
                                                           net.networkUnit2Label;
    std::string line = "Buffer changed with the unit target (" + target + "): it now holds ";
    const DeviceView* device = library_->View(SelectedDevice);
    if (!buffer_->HasMapping() || !device) {
        // An empty library means that its files were not loaded for this target; otherwise the
        // library is there and the buffer itself could not be made.
        line += library_->IsEmpty() ? "nothing (no buffer is made: the device library of " + target + " is not loaded)"
                                    : std::string("nothing (no buffer could be made for the selected device)");
    } else {
        // The target's file is made anew: zero bytes, or the fill byte when
        // the buffer is cleared with every device selection (under the run
        // flag only). Stop ends the clear and the sums when the caller set
        // the run flag for them.
        tvbuf::RunFlag unstoppable{1};
        // If the caller had not set the run flag, its 0 would read as a stop and the sums would be
        // skipped. The local flag stays at 1, so they run to their end.
        const tvbuf::RunFlag* run = before.running ? &RunFlag : &unstoppable;
        if (tvbuf::Running(run)) {
            const auto start = static_cast<uint64_t>(device->ChecksumStart);
            const auto end = static_cast<uint64_t>(device->ChecksumEnd);
            tvbuf::CalcChecksum(*buffer_, start, end, *device, run);
            tvbuf::CalcCRC(*buffer_, start, end, *device, run);
        }
        line += "the new buffer file of that target";
        // Asked a second time because a stop may have come while the sums were being taken.
        if (!tvbuf::Running(run)) {
            line += " (stopped before its sums were taken)";
        } else {
            const uint8_t byte = Config().Options().ClearSelectDevice && before.running ? FillByte() : 0;
            char bytes[40];
            std::snprintf(bytes, sizeof bytes, ", every byte 0x%02X", static_cast<unsigned>(byte));
            // A clear whose write failed has said what the buffer holds.
            line += clearFailed_ ? std::string(", not wholly cleared") : std::string(bytes);
            // Sums are quoted only when both are current, so a failed calculation cannot show old
            // values as those of the new file.
            if (buffer_->ChecksumCurrent() && buffer_->CRCCurrent())
                line += " (CheckSum : " + tvbuf::SumText(buffer_->BufferChecksum()) +
                        "h, CRCSum : " + tvbuf::SumText(buffer_->BufferCRC()) + "h)";
            else
                line += " (its sums could not be taken)";
        }
    }
    line += "; the data of the former target is not kept.";
    Report(*link_, MK_LOG, line.c_str());
}

int32_t CTarvelKActiveXACtrl::SetAutoMode() {
    if (!link_->Found) {
        Report(*link_, MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    int choice = 0;
    // The dialog runs on the window's thread. A cancel returns before the start message or a
    // request is sent.
    if (!ChooseOnWindowThread<CAutoModeDlg>(&choice)) return FALSE;
    return RequestAllUnits(*link_, ProtocolCommand::SET_AUTOMODE, {std::to_string(modes::AutoModeValue(choice))},
                           Refusal::NotNetworkMode);
}

// The number goes to the units as the decimal text of what was given, without the AutoModeValue
// mapping that a dialog choice gets.
int32_t CTarvelKActiveXACtrl::SetAutoModeSilentMode(int16_t nAutoMode) {
    if (!link_->Found) {
        Report(*link_, MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    return RequestAllUnits(*link_, ProtocolCommand::SET_AUTOMODE, {std::to_string(nAutoMode)},
                           Refusal::NotNetworkMode);
}

int32_t CTarvelKActiveXACtrl::UARTModeOn() {
    if (!link_->Found) return FALSE;
    // SetComMode can send this same command under the other refusal rule: a parsed BUSY reply is
    // logged here and stays silent there.
    return RequestAllUnits(*link_, ProtocolCommand::UARTMODEON, {}, Refusal::NotNetworkMode);
}

int32_t CTarvelKActiveXACtrl::SetComMode() {
    if (!link_->Found) return FALSE;
    int choice = 0;
    if (!ChooseOnWindowThread<CComModeDlg>(&choice)) return FALSE;
    // Preset because the result of ComModeOf is not tested for a dialog choice.
    modes::ComMode mode = modes::ComMode::Network;
    modes::ComModeOf(choice, &mode);
    return RequestAllUnits(*link_, ComModeCommand(mode), {}, Refusal::ComMode);
}

int32_t CTarvelKActiveXACtrl::SetComModeSilentMode(int16_t nComMode) {
    if (!link_->Found) return FALSE;
    modes::ComMode mode;
    if (!modes::ComModeOf(nComMode, &mode)) {
        // An unknown number reaches no unit, but the window still gets the start message that
        // RequestAllUnits would have sent.
        SendStart(*link_);
        return FALSE;
    }
    return RequestAllUnits(*link_, ComModeCommand(mode), {}, Refusal::ComMode);
}

// Works in two passes over the units. The first sends the request and the block to each in turn,
// the second collects the DATA_SAVE replies, so one unit can be saving while the next is still
// being served.
BOOL CTarvelKActiveXACtrl::SendSectorSetting() {
    if (!link_->Found) {
        Report(*link_, MK_LOG, values_.textNotFound);
        return FALSE;
    }
    SendStart(*link_);
    CSectorSettingDlg& dlg = SectorDlg();
    // The dialog object outlives this call, and SetSector reads the sector size and count from it
    // afterwards.
    dlg.Library = library_.get();
    dlg.DeviceIndex = SelectedDevice;
    // The lambda writes this by reference, and it stays at cancel if the dialog does not run.
    int result = IDCANCEL;
    OnWindowThread([&] { result = dlg.DoModal(); });
    if (result != IDOK) return FALSE;
    // Built once, so the units receive identical bytes.
    const std::vector<uint8_t> block = sector::BuildBlock(dlg.Values(), FillByte());

    const std::string_view token = values_.net->protocolToken;
    for (auto& unit : link_->Units) {
        const ExchangeResult r = unit->Exchange(token, ProtocolCommand::SET_SECTOR);
        // The block follows only an accepted request; a unit that refused is sent no data.
        if (!r.okReply()) {
            ReportRefusal(*link_, ProtocolCommand::SET_SECTOR, r, Refusal::NotNetworkMode);
            return FALSE;
        }
        platform::IoResult sent;
        int error = 0;
        {
            // The error is read under the same lock as the send, before another user of the socket
            // could replace it.
            std::lock_guard<std::mutex> lock(unit->IoMutex);
            sent = unit->Socket.SendAll(block.data(), block.size());
            // A timeout is told by the status, so it is given its errno value here.
            error = sent.status == platform::IoStatus::Timeout ? ETIMEDOUT : unit->Socket.LastError();
        }
        if (!sent.ok()) {
            // A send can fail with the error still 0; EPIPE then stands in, as strerror(0) would
            // describe success.
            Report(*link_, MK_WARNING, std::strerror(error ? error : EPIPE));
            return FALSE;
        }
    }
    for (auto& unit : link_->Units) {
        std::string text;
        {
            std::lock_guard<std::mutex> lock(unit->IoMutex);
            // A failure in this pass returns without a message, unlike a failed send above.
            if (ReceiveReply(unit->Socket, text) != ExchangeStatus::Ok) return FALSE;
        }
        std::string result;
        std::vector<std::string> values;
        if (!ParseResponse(token, text, ProtocolCommand::DATA_SAVE, result, values) || result != tvproto::kResultOk)
            return FALSE;
    }
    return TRUE;
}

int32_t CTarvelKActiveXACtrl::SetSector() {
    if (!SendSectorSetting()) return FALSE;
    const CSectorSettingDlg& dlg = SectorDlg();
    // The cast comes before the product so that it is taken in 64 bits: 512 bytes times 16777216
    // sectors is 8589934592, too large for 32.
    const uint64_t size = static_cast<uint64_t>(dlg.SectorSize) * dlg.SectorCount;
    // End addresses are inclusive: 512 bytes times 1000 sectors gives a size of 512000 and an end
    // of 511999. The mapping below takes the size, not the end.
    Config().Options().BufferEnd = size - 1;
    library_->SetChecksumEnd(SelectedDevice, static_cast<int64_t>(size - 1));
    if (buffer_->CreateMapping(size)) return TRUE;
    Report(*link_, MK_LOG, kCreateBufferFailed);
    return FALSE;
}

// These accessors change or read only the stored options, the same ones that FindTVK hands to the
// link for its search.
std::string CTarvelKActiveXACtrl::GetNetIP(int32_t nTVK) { return Config().Options().NetUnit(nTVK).Address; }
void CTarvelKActiveXACtrl::SetNetIP(int32_t nTVK, std::string pIP) {
    Config().Options().NetUnit(nTVK).Address = std::move(pIP);
}
int32_t CTarvelKActiveXACtrl::GetNetPort(int32_t nTVK) { return Config().Options().NetUnit(nTVK).Port; }
void CTarvelKActiveXACtrl::SetNetPort(int32_t nTVK, int32_t nPort) { Config().Options().NetUnit(nTVK).Port = nPort; }
std::string CTarvelKActiveXACtrl::GetNetPW(int32_t nTVK) { return Config().Options().NetUnit(nTVK).Password; }
void CTarvelKActiveXACtrl::SetNetPW(int32_t nTVK, std::string pPW) {
    Config().Options().NetUnit(nTVK).Password = std::move(pPW);
}

// UnitSelection is one higher than the number the host sees: a stored 1 reads as 0, and a stored 0
// as -1.
int16_t CTarvelKActiveXACtrl::GetSerialNO() { return static_cast<int16_t>(Config().Options().UnitSelection - 1); }
// Stores the choice alone; SetSerialNO also reinitialises the unit and reports a changed buffer.
void CTarvelKActiveXACtrl::SaveSerialNO(int16_t nSerialNO) { Config().Options().UnitSelection = nSerialNO + 1; }

void CTarvelKActiveXACtrl::SerialConfigEnable(int32_t bEnable) {
    Config().SetSerialConfig(bEnable);
    // The inverse of bEnable: 0 turns the per-unit files on. The library, the link and the buffer
    // get the same value, so that they agree on which files belong to a unit.
    const BOOL perUnit = bEnable == 0 ? TRUE : FALSE;
    library_->PerUnitFiles = perUnit;
    link_->PerUnitFiles = perUnit;
    buffer_->SetHPrefixNames(perUnit);
}
