// Device selection of the control: the buffer set-up for the selected device,
// the library reload and the members that select a device.
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/dialogs/config_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/buffer/base/messages.h"
#include "control/net/protocol.h"

namespace {

constexpr const char* kCreateBufferFailed = "Create buffer failed.";
constexpr const char* kDeviceOutsideLibrary = "Selected device %d is not in the library.";
constexpr uint16_t kAlgorithmZeroFill = 282;
constexpr int kDisagreementPauseMs = 500;

// False, after a log line that says why, when the device gets no buffer.
bool SizeUsable(HWND notify, const TVKDeviceRecord& record) {
    const std::string problem = tvlib::DeviceSizeProblem(record);
    // An empty problem text means the size is usable. Without a notify window the reason is lost,
    // but the device is refused all the same.
    if (problem.empty()) return true;
    if (notify) SendMessageRequest(notify, MK_LOG, problem.c_str());
    return false;
}

}  // namespace

void CTarvelKActiveXACtrl::SendRequest(MessageKind kind, const char* text) {
    if (link_->NotifyWindow) SendMessageRequest(link_->NotifyWindow, kind, text);
}

bool CTarvelKActiveXACtrl::HasLibrary() {
    if (!library_->IsEmpty()) return true;
    SendRequest(MK_LOG, kNoLibraryText);
    return false;
}

uint64_t CTarvelKActiveXACtrl::DeviceSize() const {
    const TVKDeviceRecord* r = library_->Device(SelectedDevice);
    // A selection without a record and a record without a usable size both give 0, so callers
    // can't tell the two apart by this value.
    return r ? tvlib::BufferSizeOf(*r).value_or(0) : 0;
}

uint8_t CTarvelKActiveXACtrl::FillByte() {
    const TVKDeviceRecord* r = library_->Device(SelectedDevice);
    // This algorithm overrides the configured fill value. Other devices, and a selection without a
    // record, take the low byte of DefaultData, so 0x1FF fills with 0xFF.
    if (r && r->Algorithm == kAlgorithmZeroFill) return 0;
    return static_cast<uint8_t>(Config().Options().DefaultData & 0xFF);
}

BOOL CTarvelKActiveXACtrl::CreateDeviceBuffer(uint64_t size) {
    ConfigOptions& options = Config().Options();
    // Reset before the first exit, so that a FALSE with clearFailed_ still false tells the callers
    // that no buffer was made. They undo the selection in that case and keep it when only the
    // clear failed.
    clearFailed_ = false;
    buffer_->CloseMapping();
    // A record without a usable size gets no buffer at all, never one of a
    // wrapped size.
    const TVKDeviceRecord* selected = library_->Device(SelectedDevice);
    if (selected && !SizeUsable(link_->NotifyWindow, *selected)) return FALSE;

    tvbuf::CommonTarBlock& block = tvbuf::TheCommonTarBlock();
    block.Clear();
    std::memcpy(block.tag, tvbuf::CommonTarBlock::kTag, std::strlen(tvbuf::CommonTarBlock::kTag) + 1);
    if (const TVKDeviceRecord* r = selected) {
        const std::string_view name = r->NameView();
        // At most the field size less one is copied, so a long name is cut and the last byte stays
        // as Clear left it.
        std::memcpy(block.names[0], name.data(), std::min(name.size(), sizeof block.names[0] - 1));
        // The options take over the ranges of the new record, which is why a selection that may
        // fail saves them first. Without a record they keep their earlier values.
        options.FileOffset = static_cast<uint64_t>(r->FileOffset);
        options.BufferOffset = static_cast<uint64_t>(r->BufferOffset);
        options.BufferStart = static_cast<uint64_t>(r->BufferStart);
        options.BufferEnd = static_cast<uint64_t>(r->BufferEnd);
    }

    if (!buffer_->CreateMapping(size)) return FALSE;
    if (options.ClearSelectDevice) {
        SendCommandStarted(link_->NotifyWindow, CC_CLEAR_BUFFER);
        // A stopped clear leaves the selection to the stopped command; a
        // failed write has said why and what the buffer holds.
        const bool cleared = FillWholeBuffer(true) != 0;
        SendClearEnded(link_->NotifyWindow, cleared);
        // The run flag tells the two failures apart. If it reads 0 the clear was stopped and the
        // buffer still counts as made, so TRUE follows; if it is still set, a write failed and the
        // answer is FALSE.
        clearFailed_ = !cleared && RunFlag.load() != 0;
        if (clearFailed_) return FALSE;
    }
    return TRUE;
}

int32_t CTarvelKActiveXACtrl::FillWholeBuffer(bool unlessFilled) {
    const uint8_t byte = FillByte();
    // The fill is skipped only if the last one was whole, used the same byte and nothing has
    // changed since. After a whole fill with 0xFF at change count 7, a count of 8 or a fill byte
    // of 0 makes it run again.
    if (unlessFilled && filled_ && filledWith_ == byte && filledAt_ == buffer_->ChangeCount()) return TRUE;
    bool whole = false;
    const int32_t result = tvbuf::FillBuffer(*buffer_, byte, &RunFlag, &whole);
    filled_ = whole;
    // Taken after the fill, so that the fill's own writes don't count as later changes. A partial
    // fill leaves filled_ false, and the next call can't be skipped.
    filledAt_ = buffer_->ChangeCount();
    filledWith_ = byte;
    return result;
}

BOOL CTarvelKActiveXACtrl::ReinitUnit() {
    // A library without records leaves nothing to select.
    if (!library_->LoadSelectFile(Config().Options().UnitSelection) || library_->IsEmpty()) {
        SelectedDevice = 0;
        return FALSE;
    }
    // The index comes from the library loaded before and may lie past the end of the new one; the
    // first record then takes its place.
    if (SelectedDevice < 0 || SelectedDevice >= library_->DeviceCount()) SelectedDevice = 0;
    if (!CreateDeviceBuffer(DeviceSize())) {
        // Only a failed clear turns the answer into FALSE. A buffer that could not be made is
        // reported as an error, yet the library has loaded and the answer stays TRUE.
        if (clearFailed_) return FALSE;
        SendRequest(MK_ERROR, kCreateBufferFailed);
    }
    return TRUE;
}

int32_t CTarvelKActiveXACtrl::ClearBuffer() {
    if (!buffer_->HasMapping() || buffer_->BufferSize() == 0) {
        SendRequest(MK_LOG, library_->IsEmpty() ? kNoLibraryText : "No buffer to clear.");
        return FALSE;
    }
    // Passing false writes the whole buffer even if it already holds nothing but the fill byte.
    if (FillWholeBuffer(false)) return TRUE;
    // A write that failed has said why itself.
    if (RunFlag.load() == 0) SendRequest(MK_LOG, kClearStoppedText);
    return FALSE;
}

bool CTarvelKActiveXACtrl::StartUnitOperation() {
    // Found and the unit list are checked separately: the warning is for a search that found
    // nothing, while an empty list after a successful search gets the start message and then a
    // plain false.
    if (!link_->Found) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return false;
    }
    if (link_->NotifyWindow) SendMessage(link_->NotifyWindow, UM_OPERATION_STATE, kOperationStart, 0);
    return !link_->Units.empty();
}

int32_t CTarvelKActiveXACtrl::UploadLibrary() {
    if (!StartUnitOperation()) return FALSE;
    // Stop ends the download when the caller set the run flag for it; the
    // download's deadline ends it in any case.
    const std::atomic<int32_t>* runFlag = RunFlag.load() != 0 ? &RunFlag : nullptr;
    if (!link_->GetLibrary(Config().Options().UnitSelection, link_->Units.front().get(), runFlag)) return FALSE;
    // The download and the reload use the same UnitSelection, so the library just fetched is the
    // one loaded here.
    return ReinitUnit();
}

BOOL CTarvelKActiveXACtrl::SendDeviceSelect(CNETDevice& unit) {
    const std::string_view token = values_.net->protocolToken;
    std::string frame;
    if (BuildRequest(token, frame, ProtocolCommand::DEVICE_SELECT, {std::to_string(SelectedDevice)}) == 0)
        return FALSE;

    std::string reply;
    {
        // The lock covers the request and its whole reply, so that another exchange that takes it
        // can't read part of this answer from the socket.
        std::lock_guard<std::mutex> lock(unit.IoMutex);
        if (SendFrame(unit.Socket, frame) != ExchangeStatus::Ok) return FALSE;

        // The unit answers once it has loaded the device: each receive
        // time-out is tolerated up to the last try. Header bytes that
        // arrived before a time-out are kept.
        char digits[tvproto::kLengthDigits];
        size_t got = 0;
        // Each receive asks only for the digits still lacking: if 2 bytes came before a time-out,
        // the next call continues at digits + 2. With a limit of 10, the tenth time-out raises
        // tries to 10 and the next pass gives up. An error other than a time-out ends the wait at
        // once.
        for (int tries = 0; got < sizeof digits; ++tries) {
            if (tries == kDeviceSelectTries) return FALSE;
            platform::IoResult r = unit.Socket.ReceiveExact(digits + got, sizeof digits - got);
            got += r.bytes;
            if (r.ok()) break;
            if (r.status != platform::IoStatus::Timeout) return FALSE;
        }
        size_t length = 0;
        // The length comes from the unit, so it is checked against the limit before it sizes the
        // string.
        if (!ParseLengthField(digits, &length) || length > tvproto::kMaxReplyText) return FALSE;
        reply.resize(length);
        if (!unit.Socket.ReceiveExact(reply.data(), length).ok()) return FALSE;
    }

    std::string result;
    std::vector<std::string> values;
    const bool parsed = ParseResponse(token, reply, ProtocolCommand::DEVICE_SELECT, result, values);
    if (parsed && result == tvproto::kResultOk) return TRUE;
    // A busy unit and one that answers with UNK_COMMAND get the same log text. The second parse is
    // tried only when the reply did not fit DEVICE_SELECT.
    if ((parsed && result == tvproto::kResultBusy) ||
        (!parsed && ParseResponse(token, reply, ProtocolCommand::UNK_COMMAND, result, values)))
        SendRequest(MK_LOG, values_.net->textNotNetworkMode);
    return FALSE;
}

BOOL CTarvelKActiveXACtrl::TellUnitsDevice(size_t* told) {
    if (told) *told = 0;
    if (link_->NotifyWindow) SendMessage(link_->NotifyWindow, UM_OPERATION_STATE, kOperationStart, 0);
    for (auto& unit : link_->Units) {
        if (!SendDeviceSelect(*unit)) {
            char text[160];
            std::snprintf(text, sizeof text, "%s (%s) did not take device %d.", values_.modelName,
                          unit->Address.c_str(), SelectedDevice);
            SendRequest(MK_LOG, text);
            return FALSE;
        }
        // Counted only after the unit has accepted, so if the third unit refuses, told is 2 and
        // RestoreSelection goes back to just those two.
        if (told) ++*told;
    }
    return TRUE;
}

CTarvelKActiveXACtrl::SelectionState CTarvelKActiveXACtrl::SavedSelection() {
    const ConfigOptions& options = Config().Options();
    SelectionState s;
    s.device = SelectedDevice;
    // The saved state holds whether a mapping existed and its size, but not the bytes in the
    // buffer.
    s.mapped = buffer_->HasMapping();
    s.bufferSize = buffer_->BufferSize();
    s.fileOffset = options.FileOffset;
    s.bufferOffset = options.BufferOffset;
    s.bufferStart = options.BufferStart;
    s.bufferEnd = options.BufferEnd;
    s.block = tvbuf::TheCommonTarBlock();
    return s;
}

void CTarvelKActiveXACtrl::RestoreSelection(const SelectionState& saved, size_t unitsTold) {
    // Has to come before the loop over the units, because SendDeviceSelect sends whatever
    // SelectedDevice holds at that time.
    SelectedDevice = saved.device;
    ConfigOptions& options = Config().Options();
    options.FileOffset = saved.fileOffset;
    options.BufferOffset = saved.bufferOffset;
    options.BufferStart = saved.bufferStart;
    options.BufferEnd = saved.bufferEnd;
    tvbuf::TheCommonTarBlock() = saved.block;
    // The mapping is made anew only if its presence or size differs from the saved state;
    // otherwise the present one stays.
    if (buffer_->HasMapping() != saved.mapped || buffer_->BufferSize() != saved.bufferSize) {
        buffer_->CloseMapping();
        if (saved.mapped) buffer_->CreateMapping(saved.bufferSize);
    }
    // The results are ignored: a unit that refuses the old device does not keep the others from
    // being told. The second bound covers a list shorter than the count.
    for (size_t i = 0; i < unitsTold && i < link_->Units.size(); ++i) SendDeviceSelect(*link_->Units[i]);
    char text[96];
    std::snprintf(text, sizeof text, "Device selection failed; device %d stays selected.", saved.device);
    SendRequest(MK_LOG, text);
}

int32_t CTarvelKActiveXACtrl::SelectDevice(std::string* strFindDevice) {
    if (!HasLibrary()) return FALSE;
    const std::optional<int32_t> choice = ChooseDevice(*library_, strFindDevice);
    if (!choice) return FALSE;
    const int32_t chosen = *choice;
    // Checked before anything changes. CreateDeviceBuffer makes the same check, but only after it
    // has closed the current mapping.
    if (!SizeUsable(link_->NotifyWindow, *library_->Device(chosen))) return FALSE;

    const SelectionState saved = SavedSelection();
    SelectedDevice = chosen;
    // A selection that fails leaves the one before it in place, in the
    // control and in the units.
    // A buffer made but not cleared keeps the selection; the units get the
    // device and the command answers FALSE.
    const bool made = CreateDeviceBuffer(DeviceSize()) != FALSE;
    if (!made && !clearFailed_) {
        SendRequest(MK_ERROR, kCreateBufferFailed);
        // No unit has heard of the new device yet, hence the count of 0.
        RestoreSelection(saved, 0);
        return FALSE;
    }
    size_t told = 0;
    if (link_->Found && !TellUnitsDevice(&told)) {
        RestoreSelection(saved, told);
        return FALSE;
    }
    return made;
}

int32_t CTarvelKActiveXACtrl::SelectDeviceSilentMode(std::string szManufacture, std::string szDevice) {
    if (!HasLibrary()) return FALSE;
    const int32_t index = library_->FindDevice(szManufacture, szDevice);
    // The test for a negative index comes first, because the size check dereferences the record. A
    // device that was not found ends here without a log line.
    if (index < 0 || !SizeUsable(link_->NotifyWindow, *library_->Device(index))) return FALSE;
    const SelectionState saved = SavedSelection();
    SelectedDevice = index;
    const bool made = CreateDeviceBuffer(DeviceSize()) != FALSE;
    if (!made && !clearFailed_) {
        SendRequest(MK_ERROR, kCreateBufferFailed);
        RestoreSelection(saved, 0);
        return FALSE;
    }
    // Without units the device stays selected for the work on files.
    if (!link_->Found) return FALSE;
    size_t told = 0;
    if (!TellUnitsDevice(&told)) {
        RestoreSelection(saved, told);
        return FALSE;
    }
    // FALSE here means that the clear failed, although the control and the units now hold the new
    // device.
    return made;
}

int32_t CTarvelKActiveXACtrl::ReadDevice() {
    if (!StartUnitOperation()) return FALSE;

    const std::string_view token = values_.net->protocolToken;
    for (auto& unit : link_->Units) {
        ExchangeResult r = unit->Exchange(token, ProtocolCommand::SELECTED_DEVICE_REQUEST);
        // One unit without a good reply ends the command before the control's own selection is
        // touched. The log line is sent only if a reply arrived and shows a busy unit or an
        // unknown command.
        if (!r.okReply()) {
            std::string result;
            std::vector<std::string> values;
            if (r.received() && ((r.parsed && r.result == tvproto::kResultBusy) ||
                                 (!r.parsed && ParseResponse(token, r.reply, ProtocolCommand::UNK_COMMAND, result,
                                                             values))))
                SendRequest(MK_LOG, values_.net->textNotNetworkMode);
            return FALSE;
        }
        const long long reported = r.values.empty() ? 0 : std::strtoll(r.values[0].c_str(), nullptr, 10);
        // A missing value counts as 0. Clamping keeps a large number from wrapping into a valid
        // index: 5000000000 becomes 2147483647, which the range check below can refuse.
        unit->SelectedDevice = static_cast<int32_t>(std::clamp<long long>(reported, INT32_MIN, INT32_MAX));
    }

    // The first unit is the reference, and the list can't be empty after StartUnitOperation. Units
    // that report 12, 12 and 15 end the command after the pause, with the selection unchanged.
    const int32_t index = link_->Units.front()->SelectedDevice;
    for (const auto& unit : link_->Units) {
        if (unit->SelectedDevice != index) {
            link_->Wait(kDisagreementPauseMs);
            return FALSE;
        }
    }
    if (index < 0 || index >= library_->DeviceCount()) {
        char text[96];
        std::snprintf(text, sizeof text, kDeviceOutsideLibrary, index);
        SendRequest(MK_LOG, text);
        return FALSE;
    }
    if (!SizeUsable(link_->NotifyWindow, *library_->Device(index))) return FALSE;

    const SelectionState saved = SavedSelection();
    SelectedDevice = index;
    // The units hold the device: a buffer made but not cleared keeps it.
    if (!CreateDeviceBuffer(DeviceSize())) {
        if (clearFailed_) return FALSE;
        SendRequest(MK_ERROR, kCreateBufferFailed);
        // The count is 0 because this command only asked the units for their device and told them
        // nothing, so there is nothing to take back from them.
        RestoreSelection(saved, 0);
        return FALSE;
    }
    return TRUE;
}
