/*
 * Joins the host's commands to the USB units, the memory buffer and a record of what the units
 * hold. Device operations pass through RunOperation, which asks that record whether the units'
 * data may be used and notes when a read replaces it. Downloads pass through SendToUnits, which
 * uses marks set by the transfer's callbacks to decide what to record and whether the units must
 * be opened again. A run flag of 0 tells a stop from a failure. Messages go to the host window,
 * which OnCreateLink has to set first; until then requests are answered with IDNO.
 */
#include "control/usb/usb_control_base.h"

#include "control/buffer/files/file_open.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/base/messages.h"
#include "control/dialogs/choice_list_dlg.h"
#include "control/dialogs/config_dlg.h"
#include "control/core/control_header_command.h"
#include "control/core/download_checks.h"
#include "control/buffer/files/load_checks.h"
#include "control/dialogs/logic/config_pages.h"
#include "control/dialogs/logic/mode_choices.h"
#include "control/usb/setup_serial_num_dlg.h"
#include "control/usb/usb_data_transfer.h"
#include "control/usb/usb_operations.h"
#include "platform/module.h"

namespace {

// Folder of this module file: the interface chip's firmware lies beside it.
std::string OwnFolder() { return platform::ModuleFolder(reinterpret_cast<const void*>(&OwnFolder)); }

}  // namespace

CUsbControl::CUsbControl(const ModelValues& values)
    : CControlBase(values), units_(std::make_unique<tvusb::CUSBLibrary>(values, nullptr, OwnFolder())) {
    // EndBrokenTransfer calls this to open the units again. The mark keeps SendToUnits from doing
    // it a second time for the same failure.
    units_->SetSearchAgain([this] {
        unitsSearched_ = true;
        tvusb::FindTVW(*units_, UnitChoice());
    });
}

CUsbControl::~CUsbControl() = default;

void CUsbControl::OnCreateLink(HWND own, HWND parent) {
    units_->SetHostWindow(parent);
    units_->SetControlWindow(own);
}

// Without a host window the answer is IDNO, so a question nobody can see counts as declined.
LRESULT CUsbControl::SendRequest(MessageKind kind, const std::string& text) {
    HWND host = units_->HostWindow();
    return host ? SendMessageRequest(host, kind, text.c_str()) : IDNO;
}

int32_t CUsbControl::UnitChoice() { return Config().Options().UnitSelection; }

bool CUsbControl::HasUnit() {
    if (units_->found && !units_->units.empty()) return true;
    SendRequest(MK_WARNING, values_.textNotFound);
    return false;
}

void CUsbControl::NoteSelectionBuffer(bool made, const std::string& device) {
    // An empty noBufferFor_ means that the selection has its buffer, so a device without a name
    // needs a text of its own; otherwise the failure would read as success.
    noBufferFor_ = made ? std::string() : (device.empty() ? std::string("(no name)") : device);
    if (!made) DropSums();
}

// Clears the buffer's own sums together with the host's copies, so that neither side offers sums
// of bytes that are gone.
void CUsbControl::DropSums() {
    buffer_->DropBufferChecksum();
    buffer_->DropBufferCRC();
    HostChecksum = 0;
    HostCRC = 0;
}

CY CUsbControl::GetBufferSize() {
    // The byte count goes into the raw 64-bit integer of CY, which is scaled by 10000: 65536 bytes
    // read as currency are 6.5536.
    return CY{static_cast<int64_t>(buffer_->HasMapping() ? buffer_->BufferSize() : 0)};
}

int32_t CUsbControl::ReleaseBufferFile() {
    buffer_->ReleaseFile();
    DropSums();
    return TRUE;
}

bool CUsbControl::SelectionHasBuffer() {
    if (noBufferFor_.empty()) return true;
    SendRequest(MK_LOG, "No buffer for the selected device: " + noBufferFor_ + ".");
    return false;
}

void CUsbControl::SayWhyNoBuffer() {
    // Said where a buffer was and none took its place (not at a first start).
    if (buffer_->HasMapping() || buffer_->BufferSize() == 0) return;
    const auto targets = UsbUnitChoiceTexts(values_.modelName ? values_.modelName : "");
    const size_t choice = static_cast<size_t>(UnitChoice());
    // A negative choice turns into a huge size_t, so this one comparison catches both ends of the
    // range.
    const std::string target = choice < targets.size() ? targets[choice] : "the unit target";
    SendRequest(MK_LOG, "No buffer is made: the device library of " + target + " is not loaded.");
}

void CUsbControl::CloseDeviceHandle() { tvusb::CloseDeviceHandle(*units_); }
int16_t CUsbControl::GetSerialNO() { return tvusb::GetSerialNO(UnitChoice()); }
int32_t CUsbControl::GetFindUSBDevice() { return tvusb::GetFindUSBDevice(*units_); }
void CUsbControl::SerialConfigEnable(int32_t bEnable) { Config().EnableUnitChoice(bEnable ? TRUE : FALSE); }

int32_t CUsbControl::Erase() { return RunOperation(tvusb::DeviceOperation::Erase); }
int32_t CUsbControl::Blank() { return RunOperation(tvusb::DeviceOperation::Blank); }
int32_t CUsbControl::Program() {
    // Refused before RunOperation, so the units get nothing and the record of their data stays as
    // it was.
    if (!SelectionHasBuffer()) return FALSE;
    return RunOperation(tvusb::DeviceOperation::Program);
}
int32_t CUsbControl::Verify() { return RunOperation(tvusb::DeviceOperation::Verify); }
int32_t CUsbControl::Read() { return RunOperation(tvusb::DeviceOperation::Read); }
int32_t CUsbControl::Auto() {
    if (!SelectionHasBuffer()) return FALSE;
    return RunOperation(tvusb::DeviceOperation::Auto);
}
int32_t CUsbControl::IDCheck() { return RunOperation(tvusb::DeviceOperation::IDCheck); }

tvusb::BufferState CUsbControl::BufferNow() const { return {buffer_->ChangeCount(), SelectedDevice}; }

// Gives the sums without calculating them: nullopt unless the buffer is mapped and both sums are
// current. BytesOfBuffer is the variant that calculates first.
std::optional<tvusb::BufferBytes> CUsbControl::BytesTaken() const {
    if (!buffer_->HasMapping() || !buffer_->ChecksumCurrent() || !buffer_->CRCCurrent()) return std::nullopt;
    // Both sums at 0 count as unknown; a single 0 is still taken as a real sum.
    if (buffer_->BufferChecksum() == 0 && buffer_->BufferCRC() == 0) return std::nullopt;
    return tvusb::BufferBytes{buffer_->BufferSize(), buffer_->BufferChecksum(), buffer_->BufferCRC()};
}

// Brings outdated sums up to date and then reports them. RunOperation hands it over as a callback,
// so the pass over the buffer is made only if the refusal check asks for it. The flag in the
// result tells a stopped pass from one that failed.
tvusb::BytesNow CUsbControl::BytesOfBuffer() {
    const uint64_t size = buffer_->HasMapping() ? buffer_->BufferSize() : 0;
    // An empty buffer must not get in here, since size - 1 would wrap around.
    if (size > 0 && (!buffer_->ChecksumCurrent() || !buffer_->CRCCurrent())) {
        // A comparison of its own: the sums are not reported as taken.
        struct Quiet {
            CMemoryMapFile& buffer;
            // Initialised before the constructor body clears the window, so it keeps the real
            // owner. The destructor puts it back on the early returns below as well.
            HWND owner = buffer.OwnerWindow();
            explicit Quiet(CMemoryMapFile& b) : buffer(b) { buffer.SetOwnerWindow(nullptr); }
            ~Quiet() { buffer.SetOwnerWindow(owner); }
        } quiet(*buffer_);
        tvbuf::SumStatus status = tvbuf::SumStatus::Ok;
        if (!buffer_->ChecksumCurrent()) tvbuf::CalcChecksum(*buffer_, 0, size - 1, SelectedDevice, &RunFlag, &status);
        // A checksum that was stopped or failed skips the CRC, so status keeps the first cause.
        if (status == tvbuf::SumStatus::Ok && !buffer_->CRCCurrent())
            tvbuf::CalcCRC(*buffer_, 0, size - 1, SelectedDevice, &RunFlag, &status);
        if (status == tvbuf::SumStatus::Stopped) return {std::nullopt, true};
        if (status != tvbuf::SumStatus::Ok) return {};
    }
    return {BytesTaken(), false};
}

// Settles first what the operation means for the data in the units, then runs it. One that uses
// the data is refused with a log line if the record objects.
int32_t CUsbControl::RunOperation(tvusb::DeviceOperation operation) {
    switch (tvusb::DataUseOf(operation)) {
        case tvusb::UnitDataUse::Uses:
            if (const std::string refusal =
                    holdings_.Refusal(*units_, BufferNow(), operation, [this] { return BytesOfBuffer(); });
                !refusal.empty()) {
                SendRequest(MK_LOG, refusal);
                return FALSE;
            }
            break;
        case tvusb::UnitDataUse::Replaces:
            // The units read their devices over what they held.
            if (units_->found && !units_->units.empty()) holdings_.Lost(tvusb::UnitDataLoss::Read);
            break;
        case tvusb::UnitDataUse::None: break;
    }
    return RunDeviceOperation(*units_, &RunFlag, operation);
}

BOOL CUsbControl::NoteUploaded() {
    if (!units_->units.empty()) holdings_.Uploaded(*units_->units.front(), BufferNow(), BytesTaken());
    return TRUE;
}

// The two marks set by these callbacks are what SendToUnits reads after the transfer. The
// callbacks capture this, so the transfer must not outlive the control.
tvusb::DataTransfer CUsbControl::UnitTransfer() {
    return {*units_,
            *buffer_,
            RunFlag,
            static_cast<uint8_t>(Config().Options().DefaultData),
            [this] {
                unitsSearched_ = true;
                tvusb::FindTVW(*units_, UnitChoice());
            },
            [this] { unitsTold_ = true; }};
}

// Runs `send` and brings the record of the units' data in line with how it ended. If no unit was
// told of a transfer, the record stays. A success is recorded as a data or file download, a
// successful table changes nothing, and a failure or stop marks the data as lost.
BOOL CUsbControl::SendToUnits(UnitSend kind, const std::function<BOOL()>& send) {
    // A send started from within another just runs; the outer call keeps the marks and does the
    // recording once.
    if (sending_) return send();
    unitsTold_ = false;
    unitsSearched_ = false;
    BOOL ok = FALSE;
    {
        // Resets sending_ on every way out of the block, an exception included; a mark left on
        // would turn each later send into a nested one.
        struct Running {
            bool& on;
            explicit Running(bool& flag) : on(flag) { on = true; }
            ~Running() { on = false; }
        } running(sending_);
        ok = send();
    }
    if (!unitsTold_) return ok;
    // A table goes over data the units hold already; a file is not the
    // buffer's bytes.
    std::optional<tvusb::DownloadKind> download;
    if (kind == UnitSend::Data) download = tvusb::DownloadKind::Data;
    if (kind == UnitSend::File) download = tvusb::DownloadKind::File;
    if (ok) {
        if (download)
            holdings_.Downloaded(*units_, BufferNow(), *download, kind == UnitSend::Data ? BytesTaken() : std::nullopt);
        return ok;
    }
    // Checked first: a stopped table is recorded as a stopped download, not as a failed table.
    if (RunFlag.load() == 0)
        holdings_.Lost(tvusb::UnitDataLoss::DownloadStopped, download);
    else
        holdings_.Lost(kind == UnitSend::Table ? tvusb::UnitDataLoss::TableFailed : tvusb::UnitDataLoss::DownloadFailed,
                       download);
    // A unit that took the announcement waits for the rest; freshly loaded
    // interface chips take the next frame as a frame. A stopped block
    // transfer has opened them again itself.
    if (!unitsSearched_) units_->EndBrokenTransfer();
    return ok;
}

int32_t CUsbControl::FillWholeBuffer(bool hasLibrary) {
    if (!buffer_->HasMapping()) {
        SendRequest(MK_LOG, hasLibrary ? "No buffer to clear." : kNoLibraryText);
        return FALSE;
    }
    if (tvbuf::FillBuffer(*buffer_, static_cast<uint8_t>(Config().Options().DefaultData), &RunFlag)) return TRUE;
    if (RunFlag.load() == 0) SendRequest(MK_LOG, kClearStoppedText);
    return FALSE;
}

void CUsbControl::ClearOnSelection() {
    HWND host = units_->HostWindow();
    SendCommandStarted(host, CC_CLEAR_BUFFER);
    const bool cleared = FillWholeBuffer(true) != 0;
    SendClearEnded(host, cleared);
    // A stop does not set the mark; only a clear that ended without success and without a stop
    // does.
    clearFailed_ = !cleared && RunFlag.load() != 0;
}

// Wraps `lookup` so that an empty library is reported and gives nullopt without calling it. The
// library is captured by reference and must outlive the returned function.
tvusb::DeviceLookup CUsbControl::LookupInLibrary(const DeviceCatalog& library, tvusb::DeviceLookup lookup) {
    return [this, &library, lookup = std::move(lookup)](uint32_t first, uint32_t second) -> std::optional<int32_t> {
        if (library.DeviceCount() <= 0) {
            SendRequest(MK_LOG, kNoLibraryText);
            return std::nullopt;
        }
        return lookup(first, second);
    };
}

void CUsbControl::USBBreak() { tvusb::USBBreak(*units_); }

int32_t CUsbControl::SetAutoMode() {
    return tvusb::SetAutoMode(*units_, [this](int* choice) { return ChooseOnWindowThread<CAutoModeDlg>(choice); });
}
int32_t CUsbControl::SetAutoModeSilentMode(int16_t nAutoMode) {
    return tvusb::SetAutoModeSilentMode(*units_, nAutoMode);
}

int32_t CUsbControl::SetComMode() {
    return tvusb::SetComMode(*units_, [this](int* choice) {
        // Starts as a cancel, so a dialog that never ran counts as cancelled. *choice is filled in
        // even after a cancel; the returned value tells whether it counts.
        int result = IDCANCEL;
        OnWindowThread([&] {
            CComModeDlg dlg(modes::kUsbMode, DialogOwner());
            result = dlg.DoModal();
            *choice = dlg.Choice;
        });
        return result == IDOK;
    });
}
int32_t CUsbControl::SetComModeSilentMode(int16_t nComMode) { return tvusb::SetComModeSilentMode(*units_, nComMode); }

void CUsbControl::SetupEEPROM() {
    OnWindowThread([this] { tvusb::SetupEEPROM(*units_, UnitChoice(), DialogOwner()); });
}
int16_t CUsbControl::ReadEEPROM(int16_t nUSBDevice) { return tvusb::ReadEEPROM(*units_, nUSBDevice); }
int32_t CUsbControl::WriteEEPROM(int16_t nUSBDevice, int16_t nSerialNO) {
    return tvusb::WriteEEPROM(*units_, nUSBDevice, nSerialNO);
}

void CUsbControl::InitUnits(int16_t nSerial, int32_t nDevice) {
    ChooseUnit(nSerial);
    SelectedDevice = nDevice;
    ReloadLibrary();
}

void CUsbControl::SetSerialNO(int16_t nSerialNO) {
    ChooseUnit(nSerialNO);
    ReloadLibrary();
}

void CUsbControl::SetConfig() {
    if (!RunConfigDialog()) return;
    // A reload that made no buffer leaves none to clear.
    if (!ReloadLibrary() || !buffer_->HasMapping()) return;
    if (!Config().Options().ClearSelectDevice) {
        SendCommandStarted(units_->HostWindow(), CC_CLEAR_BUFFER);
        SendClearEnded(units_->HostWindow(), ClearBuffer() != 0);
    }
}

int32_t CUsbControl::UploadLibrary() {
    if (!units_->found || units_->units.empty()) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    if (HWND host = units_->HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    // The choice is passed one lower: choice 1 becomes 0. The library is reloaded only after
    // receiving it has succeeded.
    if (!ReceiveUnitLibrary(UnitChoice() - 1, *units_->units.front())) return FALSE;
    return ReloadLibrary();
}

BOOL CUsbControl::RunHeaderCommand(const std::string& deviceName, const std::string& libraryText,
                                   const UsbHeaderForm& form) {
    if (!SelectionHasBuffer()) return FALSE;
    const uint64_t size = buffer_->HasMapping() ? buffer_->BufferSize() : 0;
    // Refused here so that sumEnd, size - 1, cannot wrap around.
    if (size == 0) {
        SendRequest(MK_LOG, "No buffer for the header.");
        return FALSE;
    }
    VendorHeaderCommand command{
        .buffer = *buffer_,
        .deviceName = deviceName,
        .libraryText = libraryText,
        .sumStart = 0,
        .sumEnd = size - 1,
        .device = SelectedDevice,
        .run = &RunFlag,
        .dialog = [this](tvbuf::VendorHeaderFields& fields) { return ShowHeaderDialog(fields); },
        .report = [this](MessageKind kind, const char* text) { return SendRequest(kind, text); },
        .askDeviceChange = form.askDeviceChange,
        .offeredChecksum = form.offerHostSums ? std::optional<uint16_t>(HostChecksum) : std::nullopt,
        .offeredCRC = form.offerHostSums ? std::optional<uint16_t>(HostCRC) : std::nullopt,
        .sumsWholeBuffer = form.sumsAfterWrite,
        .restampKeptSums = form.restampKeptSums,
        .blank = static_cast<uint8_t>(Config().Options().DefaultData),
    };
    const BOOL ok = RunVendorHeaderCommand(command);
    // Where the command leaves a sum outdated, the host's copy keeps its earlier value.
    if (buffer_->ChecksumCurrent()) HostChecksum = buffer_->BufferChecksum();
    if (buffer_->CRCCurrent()) HostCRC = buffer_->BufferCRC();
    return ok;
}

bool CUsbControl::LeadingHeaderAllows(const DeviceCatalog& library, std::string_view manufacturer) {
    const DeviceView* device = library.View(SelectedDevice);
    if (!device) {
        SendRequest(MK_LOG, "Download : no device is selected.");
        return false;
    }
    const tvdl::LeadingHeaderVerdict verdict =
        tvdl::JudgeLeadingHeader(*buffer_, library, SelectedDevice, *device, manufacturer, HostChecksum, HostCRC);
    if (verdict.refusal) {
        SendRequest(MK_WARNING, verdict.refusal);
        return false;
    }
    // A differing device only brings a warning and the answer stays true; the refusal above is
    // what ends the download.
    if (verdict.deviceDiffers) SendRequest(MK_WARNING, tvbuf::kDeviceDiffersText);
    return true;
}

bool CUsbControl::HostSumsHold(const DeviceCatalog& library) {
    return tvusb::HostSumsForDownload(*units_, *buffer_, library, SelectedDevice, &RunFlag, HostChecksum, HostCRC) !=
           FALSE;
}

BOOL CUsbControl::OpenFile(bool silent, std::string path, int16_t fileType, std::string* chosen) {
    tvbuf::FileOpenRequest request;
    request.device = SelectedDevice;
    request.reporting = silent ? tvbuf::LoadReporting::Silent : tvbuf::LoadReporting::Boxes;
    request.path = std::move(path);
    // 1 selects binary; every other value, negative ones included, is read as hex text.
    request.kind = fileType == 1 ? tvbuf::OpenKind::Binary : tvbuf::OpenKind::HexText;
    request.boxCaption = values_.captionWarning ? values_.captionWarning : "";
    const tvbuf::FileOpenResult result = tvbuf::RunFileOpen(*buffer_, Config().Options(), request, &RunFlag);
    // The path is handed back whether or not the file was loaded, so a path in `chosen` alone does
    // not mean success.
    if (result.path && chosen) *chosen = *result.path;
    // An open that computed no sums keeps the earlier ones.
    if (result.loaded && buffer_->ChecksumCurrent()) HostChecksum = buffer_->BufferChecksum();
    if (result.loaded && buffer_->CRCCurrent()) HostCRC = buffer_->BufferCRC();
    return result.ok;
}
