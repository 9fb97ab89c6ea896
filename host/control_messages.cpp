#include "host/control_messages.h"

#include <cstring>

#include "control/buffer/base/messages.h"
#include "host/device_panel.h"
#include "host/form_view.h"
#include "host/gang_lamps.h"
#include "host/host_log.h"
#include "host/host_models.h"
#include "host/model_facade.h"

namespace {

// A NUL-terminated text the sender keeps valid during the call; null reads
// as empty.
std::string TextAt(uintptr_t address) {
    const char* text = reinterpret_cast<const char*>(address);
    if (!text) return {};
    return std::string(text, strnlen(text, CControlMessages::kMaxText));
}

// The log line of a box: "Error : %s." and so on.
const char* BoxLinePrefix(platform::BoxKind kind) {
    switch (kind) {
        case platform::BoxKind::Error: return "Error : ";
        case platform::BoxKind::Warning: return "Warning : ";
        case platform::BoxKind::Information: return "Information : ";
        case platform::BoxKind::Question: return "Question : ";
    }
    return "";
}

// A box's text on one log line: the line break of a two-line text reads as
// a space there.
std::string LogLineOfBoxText(std::string text) {
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 1))
        text.replace(at, 2, " ");
    return text;
}

}  // namespace

std::string MessageBoxCaption(int32_t modelCode, platform::BoxKind kind) {
    const HostModel* model = HostModelOf(modelCode);
    if (!model) return {};
    const char* word = "";
    switch (kind) {
        case platform::BoxKind::Error: word = " Error"; break;
        case platform::BoxKind::Warning: word = " Warning"; break;
        case platform::BoxKind::Information: word = " Information"; break;
        case platform::BoxKind::Question: word = " Question"; break;
    }
    return std::string(model->modelName) + word;
}

// --- The handlers --------------------------------------------------------------

std::optional<LRESULT> CControlMessages::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case UM_FIRMWARE_VERSION: return OnFirmwareVersion(wParam, lParam);
        case UM_OPERATION_STATE: return OnOperationState(wParam, lParam);
        case UM_PROGRESS_RANGE: return OnProgressRange(wParam, lParam);
        case UM_PROGRESS_POS: return OnProgressPos(wParam, lParam);
        case UM_DEVICE_CHANGE: return OnDeviceChange(wParam, lParam);
        case UM_MESSAGE_REQUEST: return OnMessageRequest(wParam, lParam);
        default: return std::nullopt;
    }
}

std::string CControlMessages::FirmwareVersion() {
    const auto it = firmwareByModel_.find(frame_.ModelCode());
    return it != firmwareByModel_.end() ? it->second : std::string();
}

LRESULT CControlMessages::OnFirmwareVersion(WPARAM wParam, LPARAM) {
    if (wParam == 0) return 0;
    const int32_t reporting = frame_.ReportingModel();
    firmwareByModel_[reporting] = TextAt(wParam);
    // A model the search asks but does not show yet: the title follows the
    // search's result.
    if (reporting != frame_.ModelCode()) return 0;
    const std::string title =
        FirmwareTitleText(frame_.ModelCode(), frame_.HostVersion(), frame_.LibVersion(), firmwareByModel_[reporting]);
    frame_.SetTitle(title);
    frame_.WriteLogFile(title + ".");
    return 0;
}

LRESULT CControlMessages::OnOperationState(WPARAM wParam, LPARAM) {
    // The gang change may come as a 32-bit -1 as well.
    if (wParam == kOperationStart)
        frame_.PrepareGangLamps();
    else if (wParam == kOperationGangChanged || wParam == 0xFFFFFFFFu)
        frame_.RefreshGangStatus();
    else if (wParam == kOperationEnd)
        frame_.ShowGangResult();
    return 0;
}

LRESULT CControlMessages::OnProgressRange(WPARAM wParam, LPARAM) {
    if (wParam != 0) frame_.SetProgressRange(wParam);
    return 0;
}

LRESULT CControlMessages::OnProgressPos(WPARAM wParam, LPARAM) {
    if (wParam != 0) frame_.SetProgressPos(wParam);
    return 0;
}

LRESULT CControlMessages::OnDeviceChange(WPARAM wParam, LPARAM lParam) {
    // lParam names the sending control's window. The units of a model not
    // shown are none of the shown model's business (no line, no search),
    // unless the search chooses the model: then any model's unit may be the
    // one it settles on.
    if (!frame_.ChoosesModel() && frame_.IsHiddenControl(reinterpret_cast<HWND>(lParam))) return 0;
    // A unit plugged in or out while a command runs waits for the command's
    // end: a search at once would close the units its worker still drives.
    if (wParam != 0)
        frame_.WriteLogFile(wParam == DBT_DEVICEARRIVAL ? "Device arrival." : "Device remove complete.");
    const char* cause = wParam == 0                   ? "the unit target changed"
                        : wParam == DBT_DEVICEARRIVAL ? "a unit was plugged in"
                                                      : "a unit was removed";
    frame_.StartCommand(CC_FIND, TRUE, cause);
    return 0;
}

LRESULT CControlMessages::OnMessageRequest(WPARAM wParam, LPARAM lParam) {
    platform::BoxKind kind;
    switch (wParam) {
        case MK_ERROR: kind = platform::BoxKind::Error; break;
        case MK_WARNING: kind = platform::BoxKind::Warning; break;
        case MK_INFORMATION: kind = platform::BoxKind::Information; break;
        case MK_QUESTION: kind = platform::BoxKind::Question; break;
        case MK_LOG:
            if (!quiet_) frame_.AppendLogLine(TextAt(static_cast<uintptr_t>(lParam)));
            return 0;
        case MK_COMMAND_STATE:
            if (quiet_) return 0;
            frame_.ReportCommandResult(static_cast<int16_t>(lParam & 0xFFFF),
                                       static_cast<int16_t>((static_cast<uint64_t>(lParam) >> 16) & 0xFFFF));
            return 0;
        default:
            frame_.WriteLogFile("Unknown message request " + std::to_string(wParam) + " ignored.");
            return 0;
    }

    const std::string text = TextAt(static_cast<uintptr_t>(lParam));
    const std::string caption = MessageBoxCaption(frame_.ModelCode(), kind);
    std::string line = BoxLinePrefix(kind) + LogLineOfBoxText(text);
    if (kind != platform::BoxKind::Question) {
        if (!caption.empty()) platform::Desktop().MessageBox(frame_.BoxOwner(), kind, caption, text);
        // A text that ends its sentence itself gets no second period.
        frame_.WriteLogFile(line.ends_with('.') ? line : line + ".");
        return 0;
    }
    // Only an explicit Yes counts; a box closed any other way, or no box, is No.
    const bool yes = !caption.empty() &&
                     platform::Desktop().MessageBox(frame_.BoxOwner(), kind, caption, text) == IDYES;
    frame_.WriteLogFile(line + (yes ? " - Yes." : " - No."));
    return yes ? IDYES : IDNO;
}

// --- The form-side parts -------------------------------------------------------

int32_t CFormMessageFrame::ModelCode() { return facade_.GetModelCode(); }

std::string CFormMessageFrame::LibVersion() { return facade_.GetLibVer(); }

void CFormMessageFrame::WriteLogFile(const std::string& text) { log_.WriteLogFile("%s", text.c_str()); }

void CFormMessageFrame::AppendLogLine(const std::string& text) { log_.AppendLogLine(text); }

void CFormMessageFrame::SetProgressRange(uint64_t range) {
    if (view_) view_->SetProgressRange(range);
}

void CFormMessageFrame::SetProgressPos(uint64_t position) {
    if (view_) view_->SetProgressPos(position);
}

bool CFormMessageFrame::IsHiddenControl(HWND sender) {
    if (!sender) return false;
    for (int32_t code : {MODEL_TVZ, MODEL_TVW, MODEL_TVP, MODEL_TVN, MODEL_TVK}) {
        const CDispatchWrapper* wrapper = facade_.Wrapper(code);
        if (wrapper && wrapper->GetSafeHwnd() == sender) return code != facade_.GetModelCode();
    }
    return false;
}

bool CFormMessageFrame::ChoosesModel() { return facade_.GetAutoSelect() == 1; }

int32_t CFormMessageFrame::ReportingModel() { return facade_.GetReportingModel(); }

int CFormMessageFrame::UnitCount() { return IsModelCode(facade_.GetModelCode()) ? facade_.GetDeviceCount() : 0; }

void CFormMessageFrame::PrepareGangLamps() {
    if (view_ && view_->GangPanel()) view_->GangPanel()->PrepareGangLamps(UnitCount());
}

void CFormMessageFrame::RefreshGangStatus() {
    if (!view_ || !view_->GangPanel()) return;
    view_->GangPanel()->RefreshGangStatus(UnitCount(), RunningCommand(), [this](int index) {
        return UnitGangMasks{static_cast<GangMask>(facade_.GetGangStatus(index)),
                             static_cast<GangMask>(facade_.GetStartGangStatus(index))};
    });
}

void CFormMessageFrame::ShowGangResult() {
    if (!view_ || !view_->GangPanel()) return;
    view_->GangPanel()->ShowGangResult(UnitCount(), RunningCommand(), [this](int index) {
        return UnitGangMasks{static_cast<GangMask>(facade_.GetGangStatus(index)),
                             static_cast<GangMask>(facade_.GetStartGangStatus(index))};
    });
}
