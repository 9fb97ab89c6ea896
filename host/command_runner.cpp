/*
 * Runs the operator's commands one at a time on a worker thread and reports their progress to the
 * host. Start claims the runner, and Worker then reports the start, carries out RunAction, reports
 * the result and ends the command. A request that finds the runner busy can wait in a single slot,
 * which OnPendingTimer serves later. The state shared between threads is guarded by mutex_, which
 * is released before the model or the host is called. The model's break flag is TRUE while a
 * command runs and is set to FALSE to stop it; short commands run on the caller's thread under the
 * same flag.
 */
#include "host/command_runner.h"

#include <chrono>
#include <cstdio>

#include "host/host_models.h"
#include "host/model_facade.h"

namespace {

// Indexed directly by command code, so a row's position must equal the code's value. Each row
// holds the start, OK and fail texts in that order. The row with %s is a pattern that
// ReportCommandResult fills with the model name.
const CommandTexts kTexts[kCommandCodeCount] = {
    {"Find Tarvel ...", "Find Tarvel OK.", "Find Tarvel Fail."},
    {"Download Firmware ...", "Download Firmware OK.", "Download Firmware Fail."},
    {"Upload Library ...", "Upload Library OK.", "Upload Library Fail."},
    {"Read ...", "Read OK.", "Read Fail."},
    {"Erase ...", "Erase OK.", "Erase Fail."},
    {"Blank ...", "Blank OK.", "Blank Fail."},
    {"Program ...", "Program OK.", "Program Fail."},
    {"Verify ...", "Verify OK.", "Verify Fail."},
    {"Auto ...", "Auto OK.", "Auto Fail."},
    {"Select Device ...", "Select Device OK.", "Select Device Fail."},
    {"File Open ...", "File Open OK.", "File Open Fail."},
    {"File Save ...", "File Save OK.", "File Save Fail."},
    {"Download Data ...", "Download Data OK.", "Download Data Fail."},
    {"Upload Data ...", "Upload Data OK.", "Upload Data Fail."},
    {"Checksum %s ...", "Checksum %s OK.", "Checksum %s Fail."},
    {"Checksum GUI ...", "Checksum GUI OK.", "Checksum GUI Fail."},
    {"Checksum ...", "Checksum OK.", "Checksum Fail."},
    {"CRCSum ...", "CRCSum OK.", "CRCSum Fail."},
    {"ID Check ...", "ID Check OK.", "ID Check Fail."},
    {"Download Start Boot Firmware ...", "Download Start Boot Firmware OK.", "Download Start Boot Firmware Fail."},
    {"Download Debug Boot Firmware ...", "Download Debug Boot Firmware OK.", "Download Debug Boot Firmware Fail."},
    {"Download Calibration Boot Firmware ...", "Download Calibration Boot Firmware OK.",
     "Download Calibration Boot Firmware Fail."},
    {"Download Package ...", "Download Package OK.", "Download Package Fail."},
    {"Download Firmware ...", "Download Firmware OK.", "Download Firmware Fail."},
    {"Program & Verify ...", "Program & Verify OK.", "Program & Verify Fail."},
    {"Download Package ...", "Download Package OK.", "Download Package Fail."},
    {"Clear Buffer ...", "Clear Buffer OK.", "Clear Buffer Fail."},
    {"Read Device ...", "Read Device OK.", "Read Device Fail."},
    {"Print Device ...", "Print Device OK.", "Print Device Fail."},
    {"", "", ""},
    {"Unknown ...", "Unknown OK.", "Unknown Fail."},
    {"Config ...", "Config OK.", "Config Fail."},
    {"Header ...", "Header OK.", "The NOR SMD header editing is impossible."},
    {"Download CRC Table ...", "Download CRC Table OK.", "Download CRC Table Fail."},
    {"Adapter Check ...", "Adapter Check OK.", "Adapter Check Fail."},
    {"File Open ...", "File Open OK.", "File Open Fail."},
    {"Add Device ...", "Add Device OK.", "Add Device Fail."},
};

// A failed header edit (as opposed to a buffer that holds an SMD header).
constexpr const char* kHeaderEditFailText = "Header Fail.";

// Null for a code outside the model table, so callers need a fallback text.
const char* ModelNameOf(int32_t code) {
    const HostModel* model = HostModelOf(code);
    return model ? model->modelName : nullptr;
}

// An unknown model has no link, so it counts as neither a USB nor a networked model.
bool HasLink(int32_t code, ModelLink link) {
    const HostModel* model = HostModelOf(code);
    return model && model->link == link;
}
bool IsUsbModel(int32_t code) { return HasLink(code, ModelLink::Usb); }
bool IsNetModel(int32_t code) { return HasLink(code, ModelLink::Network); }

// The model of `code` has the command of `trait`.
bool Has(int32_t code, bool HostModelTraits::*trait) {
    const HostModel* model = HostModelOf(code);
    return model && model->traits.*trait;
}

// Unit operations: Stop also calls the model's break member for these.
bool IsUnitOperation(int code) {
    // The range test relies on the codes from CC_READ to CC_AUTO being consecutive and all being
    // unit operations. A new code placed between them would also get the model's break call on
    // Stop.
    return (code >= CC_READ && code <= CC_AUTO) || code == CC_CHECKSUM_UNITS || code == CC_PROGRAM_VERIFY;
}

// Codes that only a control reports.
bool IsControlOnly(int code) {
    return code == CC_CHECKSUM || code == CC_CRC || code == CC_DEVICE_LIST_EXPORT || code == CC_SEARCH ||
           code == CC_SWAP;
}

// `pattern` may hold one %s and no other conversion. Text beyond 255 characters is cut off.
std::string Format(const char* pattern, const char* value) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

// The range check protects the array access: a code outside the table gets the CC_SWAP row.
const CommandTexts& CommandTextsOf(int code) {
    if (code < 0 || code > kLastCommandCode) return kTexts[CC_SWAP];
    return kTexts[code];
}

// The states are -1 for start, 0 for failure and 1 for success; others give an empty string. A
// text with %s is returned unfilled.
std::string CommandText(int code, int state) {
    const CommandTexts& t = CommandTextsOf(code);
    switch (state) {
        case -1: return t.start;
        case 0: return t.fail;
        case 1: return t.ok;
        default: return {};
    }
}

// ---- The runner's model over the facade ----

int32_t CFacadeCommandModel::GetModelCode() { return f_.GetModelCode(); }
// Most of these methods pass their call straight to the facade. GetSelectDevice and GetSerialNO
// instead pick the member of the current model themselves, so a new model needs a case in both.
int CFacadeCommandModel::GetAutoSelect() { return f_.GetAutoSelect(); }
BOOL CFacadeCommandModel::GetBreak() { return f_.GetBreak(); }
void CFacadeCommandModel::SetBreak(BOOL flag) { f_.SetBreak(flag); }
void CFacadeCommandModel::Break() { f_.Break(); }
LONG CFacadeCommandModel::FindProgrammer() { return f_.FindProgrammer(); }
void CFacadeCommandModel::InitCurrent(SHORT serial, LONG device) { f_.InitCurrent(serial, device); }
LONG CFacadeCommandModel::GetDeviceCount() { return f_.GetDeviceCount(); }
LONG CFacadeCommandModel::GetDeviceSerialNum(LONG index) { return f_.GetDeviceSerialNum(index); }
BOOL CFacadeCommandModel::DownloadFW(std::string* folder, BOOL a, BOOL b, BOOL c, BOOL d) {
    return f_.DownloadFW(folder, a, b, c, d);
}
BOOL CFacadeCommandModel::DownloadPackage(std::string* folder) { return f_.DownloadPackage(folder); }
BOOL CFacadeCommandModel::DownloadSelPackage(std::string* folder) { return f_.DownloadSelPackage(folder); }
BOOL CFacadeCommandModel::UploadLibrary() { return f_.UploadLibrary(); }
BOOL CFacadeCommandModel::Read() { return f_.Read(); }
BOOL CFacadeCommandModel::Erase() { return f_.Erase(); }
BOOL CFacadeCommandModel::Blank() { return f_.Blank(); }
BOOL CFacadeCommandModel::Program() { return f_.Program(); }
BOOL CFacadeCommandModel::Verify() { return f_.Verify(); }
BOOL CFacadeCommandModel::Auto() { return f_.Auto(); }
BOOL CFacadeCommandModel::ProgramVerify() { return f_.ProgramVerify(); }
BOOL CFacadeCommandModel::SelectDevice(std::string* filter) { return f_.SelectDevice(filter); }
// The result is what RunAction stores as the model's selected device after Select Device. With no
// known model it is 0.
LONG CFacadeCommandModel::GetSelectDevice() {
    switch (f_.GetModelCode()) {
        case MODEL_TVZ: return f_.m_TVZ.GetSelectDevice();
        case MODEL_TVW: return f_.m_TVW.GetSelectDevice();
        case MODEL_TVP: return f_.m_TVP.GetSelectDevice();
        case MODEL_TVN: return f_.m_TVN.GetSelectDevice();
        case MODEL_TVK: return f_.m_TVK.GetSelectDevice();
        default: return 0;
    }
}
BOOL CFacadeCommandModel::FileOpen(std::string* path) { return f_.FileOpen(path); }
BOOL CFacadeCommandModel::FileMerge(std::string* path) { return f_.FileMerge(path); }
BOOL CFacadeCommandModel::FileSave() { return f_.FileSave(); }
BOOL CFacadeCommandModel::DownloadData() { return f_.DownloadData(); }
BOOL CFacadeCommandModel::DownloadFile() { return f_.DownloadFile(); }
BOOL CFacadeCommandModel::UploadData() { return f_.UploadData(); }
BOOL CFacadeCommandModel::ChecksumCRCUnits() { return f_.ChecksumCRCUnits(); }
BOOL CFacadeCommandModel::ChecksumCRCGUI() { return f_.ChecksumCRCGUI(); }
BOOL CFacadeCommandModel::IDCheck() { return f_.IDCheck(); }
BOOL CFacadeCommandModel::ClearBuffer() { return f_.ClearBuffer(); }
BOOL CFacadeCommandModel::ReadDevice() { return f_.ReadDevice(); }
void CFacadeCommandModel::SetConfig() { f_.SetConfig(); }
// The result is what RunAction stores as the model's unit number after General Config. With no
// known model it is 0.
SHORT CFacadeCommandModel::GetSerialNO() {
    switch (f_.GetModelCode()) {
        case MODEL_TVZ: return f_.m_TVZ.GetSerialNO();
        case MODEL_TVW: return f_.m_TVW.GetSerialNO();
        case MODEL_TVP: return f_.m_TVP.GetSerialNO();
        case MODEL_TVN: return f_.m_TVN.GetSerialNO();
        case MODEL_TVK: return f_.m_TVK.GetSerialNO();
        default: return 0;
    }
}
BOOL CFacadeCommandModel::GetSMDHeader() { return f_.GetSMDHeader(); }
BOOL CFacadeCommandModel::SetHeader() { return f_.SetHeader(); }
LONG CFacadeCommandModel::GetPackIndex() { return f_.GetPackIndex(); }
BOOL CFacadeCommandModel::DownloadCRCTable() { return f_.DownloadCRCTable(); }
BOOL CFacadeCommandModel::DownloadBigNANDCRCTable() { return f_.DownloadBigNANDCRCTable(); }
BOOL CFacadeCommandModel::AdapterCheck() { return f_.AdapterCheck(); }
BOOL CFacadeCommandModel::AddDevice() { return f_.AddDevice(); }
void CFacadeCommandModel::BufferEdit() { f_.BufferEdit(); }
BOOL CFacadeCommandModel::SetComMode() { return f_.SetComMode(); }
BOOL CFacadeCommandModel::SetAutoMode() { return f_.SetAutoMode(); }
BOOL CFacadeCommandModel::ChecksumCRC(LONG* type) { return f_.ChecksumCRC(type); }
BOOL CFacadeCommandModel::SetSector() { return f_.SetSector(); }
void CFacadeCommandModel::SetupEEPROM() { f_.SetupEEPROM(); }
void CFacadeCommandModel::PrintDeviceInfo() { f_.PrintDeviceInfo(); }
BOOL CFacadeCommandModel::GetChecksumFileLoad() { return f_.GetChecksumFileLoad(); }
BOOL CFacadeCommandModel::GetCRCSumFileLoad() { return f_.GetCRCSumFileLoad(); }
std::string CFacadeCommandModel::GetCheckSumGUI() { return f_.GetCheckSumGUI(); }
std::string CFacadeCommandModel::GetCRCSumGUI() { return f_.GetCRCSumGUI(); }
std::string CFacadeCommandModel::GetCheckSumUnits() { return f_.GetCheckSumUnits(); }
std::string CFacadeCommandModel::GetCRCSumUnits() { return f_.GetCRCSumUnits(); }

// ---- The runner ----

CCommandRunner::CCommandRunner(ICommandModel& model, ICommandHost& host) : model_(model), host_(host) {}

// Destroying a joinable std::thread ends the program, so the worker is joined first. This waits
// for as long as a running command takes, and it must not happen on the worker itself.
CCommandRunner::~CCommandRunner() {
    if (worker_.joinable()) worker_.join();
}

// Gives -1 when no command runs. A stopped command still counts as current until its worker
// reaches EndCommand.
int CCommandRunner::CurrentCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

CommandId CCommandRunner::CurrentId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return currentId_;
}

// The code stays in place after its request was served, so it means something only while
// HasPending is true.
int CCommandRunner::PendingCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

bool CCommandRunner::HasPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return armed_;
}

bool CCommandRunner::Exiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exiting_;
}

// Returns a copy made under the lock, because the worker may store a new filter at the same time.
std::string CCommandRunner::DeviceFilter() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filter_;
}

void CCommandRunner::SetDeviceFilter(const std::string& filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    filter_ = filter;
}

std::string CCommandRunner::DataFilePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void CCommandRunner::SetDataFilePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
}

// Joining before the next start matters because assigning to a joinable std::thread ends the
// program. The id test is there because a thread cannot join itself.
void CCommandRunner::JoinFinishedWorker() {
    // Only called while no command runs: the last worker has left EndCommand.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

BOOL CCommandRunner::StartCommand(int code, BOOL queue) { return StartCommand(code, queue, std::string()); }

BOOL CCommandRunner::StartCommand(int code, BOOL queue, const std::string& cause) {
    return Start(code, queue, cause, std::string());
}

// Returns TRUE only when a worker was launched. A queued request also gives FALSE, so callers
// cannot tell from the result whether it waits or was dropped. The claim is made in two steps,
// since the model's flag must be read and set outside the lock.
BOOL CCommandRunner::Start(int code, BOOL queue, const std::string& cause, const std::string& clearAfter,
                           CommandKeys keys) {
    bool busy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (exiting_) return FALSE;
        // A stopped command's worker may still be inside the control.
        busy = current_ != -1;
    }
    // The flag and current_ cover different cases: a short command sets the flag without becoming
    // current, while a stopped command has its flag cleared but stays current until its worker
    // ends.
    if (!busy) busy = model_.GetBreak() != FALSE;
    if (busy) {
        if (queue) {
            bool queued;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                queued = QueueLocked(code, cause, false);
            }
            if (queued) host_.StartPendingTimer();
        }
        return FALSE;
    }

    // Set before the command is claimed, so the flag is already TRUE when the worker starts. The
    // state may have changed since the first check, which is why it is tested again under the lock
    // below.
    model_.SetBreak(TRUE);
    CommandId id = 0;
    bool release = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_ != -1) {
            // another start owns the run flag now
        } else if (exiting_) {
            // The exit began between the two checks. No command will run, so the flag set above
            // has to be taken back.
            release = true;
        } else {
            current_ = code;
            currentCause_ = cause;
            currentClearAfter_ = clearAfter;
            // Identifiers count upwards, and 0 stands for no command; a zero `id` further down
            // therefore means that the claim failed.
            id = currentId_ = ++lastId_;
            // Each command gets its own completion object, so a thread still waiting on an earlier
            // one is not confused by the next start.
            completion_ = std::make_shared<Completion>();
        }
    }
    if (release) model_.SetBreak(FALSE);
    if (id == 0) return FALSE;
    // Called before the thread exists, so the disabling update cannot arrive after the enabling
    // one that EndCommand makes for a very short command.
    host_.UpdateEnableMask(code, false);
    JoinFinishedWorker();
    // Code, identifier and keys are captured by value, because the caller's variables are gone
    // before the worker finishes.
    worker_ = std::thread([this, code, id, keys] { Worker(code, id, keys); });
    return TRUE;
}

// The caller must hold mutex_. There is one slot, so a new request replaces the one that waits.
// The result says whether the caller should start the pending timer, which it must do after
// releasing the lock.
bool CCommandRunner::QueueLocked(int code, const std::string& cause, bool searchTail) {
    if (exiting_) return false;
    // A search that waits is never given up for a Clear Buffer: a Clear
    // Buffer asked for meanwhile follows it, and a search's own Clear Buffer
    // is left to it (a USB model's search clears after itself).
    if (code == CC_CLEAR_BUFFER && armed_ && pending_ == CC_FIND) {
        // The cause is kept beside the waiting search and reaches RunFind through OnPendingTimer
        // and Start. With `searchTail` true nothing is stored, so a cause already noted for the
        // waiting search survives.
        if (!searchTail) clearAfterSearch_ = cause;
        return false;
    }
    pending_ = code;
    pendingCause_ = cause;
    armed_ = true;
    // The noted clear belongs to a waiting search. When another command takes the slot it goes
    // too, while a newer search inherits it.
    if (code != CC_FIND) clearAfterSearch_.clear();
    return true;
}

// For callers that have just asked for a search and want the buffer cleared after it. A search
// that still waits takes the cause along, because queueing a separate Clear Buffer could not share
// the single slot.
void CCommandRunner::ClearAfterQueuedSearch(const std::string& cause) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (armed_ && pending_ == CC_FIND) {
            clearAfterSearch_ = cause;
            return;
        }
    }
    // The search started at once: the Clear Buffer waits behind it.
    StartCommand(CC_CLEAR_BUFFER, TRUE, cause);
}

// Serves the waiting request once the current command has ended. A negative `waitMs` waits without
// limit; otherwise a command that outlasts the time leaves the request and the timer as they are,
// and the next tick tries again. It must not run on the worker, which would wait for its own end.
void CCommandRunner::OnPendingTimer(int waitMs) {
    std::shared_ptr<Completion> completion;
    bool waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting = armed_ && !exiting_;
        // The shared pointer is copied under the lock, so the wait below is tied to the command
        // that runs now and the object outlives the next start.
        completion = current_ != -1 ? completion_ : nullptr;
    }
    // Nothing waits: a timer start that came after its request was served.
    if (!waiting) {
        host_.KillPendingTimer();
        return;
    }
    if (completion) {
        // The wait uses the completion's own mutex. Holding mutex_ here would block EndCommand,
        // which needs it to finish the command.
        std::unique_lock<std::mutex> lock(completion->m);
        auto done = [&] { return completion->done; };
        if (waitMs < 0) completion->cv.wait(lock, done);
        else if (!completion->cv.wait_for(lock, std::chrono::milliseconds(waitMs), done)) return;
    }
    int pending;
    std::string cause, clearAfter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request as it is now: the ended command may have replaced it.
        waiting = armed_ && !exiting_;
        pending = pending_;
        cause = pendingCause_;
        // The swap takes the noted cause and leaves the member empty, so it cannot attach itself
        // to a later search.
        clearAfter.swap(clearAfterSearch_);
        // The slot is emptied before Start is tried. If armed_ is true again after a refusal, a
        // newer request has arrived in the meantime.
        armed_ = false;
    }
    host_.KillPendingTimer();
    // Start is told not to queue, because its own queueing would lose the cause of the clear that
    // belongs to a search. The code below puts the request back complete.
    if (!waiting || Start(pending, FALSE, cause, clearAfter)) return;
    // Refused while the run flag is set (a short command on this thread):
    // the request keeps waiting unless a newer one took the slot.
    bool again = false;
    {
        // Code, cause and the noted clear return together under one lock. If a newer request holds
        // the slot, or the exit has begun, this one is dropped.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!exiting_ && !armed_) {
            pending_ = pending;
            pendingCause_ = cause;
            clearAfterSearch_ = clearAfter;
            armed_ = again = true;
        }
    }
    if (again) host_.StartPendingTimer();
}

// True when nothing runs or the command ended in time. A `waitMs` of 0 only polls, and a negative
// value waits without limit. After a true result for a command that ran, that command is no longer
// current, since EndCommand clears it before signalling. Calling this from the worker would wait
// for itself.
bool CCommandRunner::WaitForEnd(int waitMs) {
    std::shared_ptr<Completion> completion;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_ == -1) return true;
        completion = completion_;
    }
    std::unique_lock<std::mutex> lock(completion->m);
    auto done = [&] { return completion->done; };
    if (waitMs < 0) {
        completion->cv.wait(lock, done);
        return true;
    }
    return completion->cv.wait_for(lock, std::chrono::milliseconds(waitMs), done);
}

// From here on Start and QueueLocked refuse every request, and the waiting one is dropped. A
// running command is not stopped; the caller can follow its end with WaitForEnd.
void CCommandRunner::BeginExit() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        exiting_ = true;
        armed_ = false;
    }
    host_.KillPendingTimer();
}

// The worker thread's whole life. The start is reported before the action and the result before
// EndCommand, so the log lines of one command are written before the next command can be claimed.
void CCommandRunner::Worker(int code, CommandId id, CommandKeys keys) {
    ReportCommandResult(code, -1);
    // An optional hook, called on the worker thread after the start line and before the action.
    if (beforeAction_) beforeAction_(code);
    bool headerEditFailed = false;
    const BOOL result = RunAction(code, keys, &headerEditFailed);
    // The fail text of CC_HEADER speaks of an SMD header, which is wrong for an edit that simply
    // failed. That case logs its own line in place of the usual report.
    if (headerEditFailed) host_.AppendLogLine(kHeaderEditFailText);
    else ReportCommandResult(code, result ? 1 : 0);
    EndCommand(id);
}

// The order matters. The log line, the flag and the enable mask are dealt with while the command
// is still current, so a new Start is refused until they are done and cannot have its running mask
// overwritten by the idle one.
void CCommandRunner::EndCommand(CommandId id) {
    std::shared_ptr<Completion> completion;
    int code;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An identifier that is 0 or no longer current is ignored, so a command can be ended only
        // once.
        if (id == 0 || id != currentId_) return;
        completion = completion_;
        code = current_;
    }
    host_.AppendLogLine("");
    model_.SetBreak(FALSE);
    host_.UpdateEnableMask(code, true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = -1;
        currentId_ = 0;
    }
    {
        // Setting `done` under the completion's mutex keeps a waiter from missing the signal
        // between its test and its sleep. The local pointer keeps the object alive even if a new
        // command has already replaced completion_.
        std::lock_guard<std::mutex> lock(completion->m);
        completion->done = true;
    }
    completion->cv.notify_all();
}

// Both package codes use the model's package folder and the others its firmware folder. Without
// settings for the model the folder starts empty and is not stored.
BOOL CCommandRunner::RunDownloadFW(int code) {
    const int32_t model = model_.GetModelCode();
    ConfigSettings* config = host_.ModelConfig(model);
    const bool package = code == CC_DOWNLOAD_PACKAGE || code == CC_DOWNLOAD_SELECTED_PACKAGE;
    std::string folder;
    if (config)
        folder = package ? host_settings::FieldText(config->PackageFolder)
                         : host_settings::FieldText(config->FirmwareFolder);
    BOOL result = FALSE;
    // The four flags tell the DownloadFW variants apart: plain firmware sets the first, start boot
    // the first and second, debug boot the first and third, calibration boot only the fourth, and
    // USB firmware none.
    switch (code) {
        case CC_DOWNLOAD_FIRMWARE: result = model_.DownloadFW(&folder, TRUE, FALSE, FALSE, FALSE); break;
        case CC_DOWNLOAD_START_BOOT: result = model_.DownloadFW(&folder, TRUE, TRUE, FALSE, FALSE); break;
        case CC_DOWNLOAD_DEBUG_BOOT: result = model_.DownloadFW(&folder, TRUE, FALSE, TRUE, FALSE); break;
        case CC_DOWNLOAD_CALIBRATION_BOOT: result = model_.DownloadFW(&folder, FALSE, FALSE, FALSE, TRUE); break;
        case CC_DOWNLOAD_USB_FIRMWARE: result = model_.DownloadFW(&folder, FALSE, FALSE, FALSE, FALSE); break;
        case CC_DOWNLOAD_PACKAGE: result = model_.DownloadPackage(&folder); break;
        case CC_DOWNLOAD_SELECTED_PACKAGE: result = model_.DownloadSelPackage(&folder); break;
        default: break;
    }
    // The model gets a pointer to the folder and may change it. The value is written back whatever
    // the result, so a folder chosen before a failed download is kept.
    if (config) {
        if (package) host_settings::SetField(config->PackageFolder, folder);
        else host_settings::SetField(config->FirmwareFolder, folder);
    }
    return result;
}

// Searches for units, restores the stored unit and device on the model, and arranges the buffer
// clear that follows. The clear cannot run here because the search is still the current command,
// so it is queued.
BOOL CCommandRunner::RunFind() {
    const LONG found = model_.FindProgrammer();
    // Read after the search, so the settings and the link type belong to the model that is current
    // then.
    const int32_t model = model_.GetModelCode();
    std::string clearAfter, cause;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clearAfter = currentClearAfter_;
        cause = currentCause_;
    }
    ConfigSettings* config = host_.ModelConfig(model);
    const SHORT unit = config ? static_cast<SHORT>(config->UnitNumber) : 0;
    const LONG device = config ? config->SelectedDevice : 0;
    if (IsUsbModel(model)) {
        // Done whether or not a unit was found. Without settings, unit 0 and device 0 are passed.
        model_.InitCurrent(unit, device);
        // Every search of a USB model clears the buffer after it, unless a
        // newer search waits to run (it clears after itself).
        const char* name = ModelNameOf(model);
        // This text ends up in the log. An empty cause gives "the search for <model name> units",
        // and a cause of "a reset" gives "the search after a reset".
        const std::string clearCause = cause.empty() ? std::string("the search for ") + (name ? name : "the") + " units"
                                                     : "the search after " + cause;
        bool queued;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The last argument marks this as the search's own clear. If a newer search already
            // waits, the clear is skipped and nothing noted there is overwritten.
            queued = QueueLocked(CC_CLEAR_BUFFER, clearCause, true);
        }
        if (queued) host_.StartPendingTimer();
    } else if (IsNetModel(model)) {
        model_.InitCurrent(unit, device);
        // A networked model clears only when a clear was noted for this search. The call queues
        // it, because this search is still current.
        if (!clearAfter.empty()) StartCommand(CC_CLEAR_BUFFER, TRUE, clearAfter);
    }
    return found > 0 ? TRUE : FALSE;
}

// Carries out one command on the worker thread and returns its success. `headerEditFailed` is only
// ever set to true here, so the caller must start it as false.
BOOL CCommandRunner::RunAction(int code, CommandKeys keys, bool* headerEditFailed) {
    const int32_t model = model_.GetModelCode();
    switch (code) {
        case CC_FIND: return RunFind();
        case CC_DOWNLOAD_FIRMWARE:
        case CC_DOWNLOAD_START_BOOT:
        case CC_DOWNLOAD_DEBUG_BOOT:
        case CC_DOWNLOAD_CALIBRATION_BOOT:
        case CC_DOWNLOAD_PACKAGE:
        case CC_DOWNLOAD_USB_FIRMWARE:
        case CC_DOWNLOAD_SELECTED_PACKAGE: return RunDownloadFW(code);
        case CC_UPLOAD_LIBRARY: return model_.UploadLibrary();
        case CC_READ: return model_.Read();
        case CC_ERASE: return model_.Erase();
        case CC_BLANK: return model_.Blank();
        case CC_PROGRAM: return model_.Program();
        case CC_VERIFY: return model_.Verify();
        case CC_AUTO: return model_.Auto();
        case CC_SELECT_DEVICE: {
            // The filter goes to the model by pointer and is stored again afterwards, also when
            // the selection failed. The selected device is likewise read back and saved without
            // regard to the result.
            std::string filter = DeviceFilter();
            const BOOL result = model_.SelectDevice(&filter);
            SetDeviceFilter(filter);
            const LONG selected = model_.GetSelectDevice();
            if (ConfigSettings* config = host_.ModelConfig(model)) config->SelectedDevice = selected;
            return result;
        }
        case CC_FILE_OPEN:
        case CC_FILE_MERGE: {
            // Only a known model without the merge trait is refused here; an unknown model code
            // goes on to FileMerge.
            if (code == CC_FILE_MERGE && IsModelCode(model) && !Has(model, &HostModelTraits::fileMerge)) return FALSE;
            // The model may change the path. The stored value is what ReportCommandResult shows in
            // the file panel after a successful open or merge.
            std::string path = DataFilePath();
            const BOOL result = code == CC_FILE_OPEN ? model_.FileOpen(&path) : model_.FileMerge(&path);
            SetDataFilePath(path);
            return result;
        }
        case CC_FILE_SAVE: return model_.FileSave();
        // The keys choose between a file and the buffer. A USB model needs Ctrl together with the
        // left button for DownloadFile, a networked model needs Ctrl alone, and an unknown model
        // gets FALSE.
        case CC_DATA_DOWNLOAD: {
            // The keys tested are those the command was given with, not those
            // held when the worker gets here: a late worker still sees the act.
            if (IsUsbModel(model))
                return keys.ctrl && keys.leftButton ? model_.DownloadFile() : model_.DownloadData();
            if (IsNetModel(model)) return keys.ctrl ? model_.DownloadFile() : model_.DownloadData();
            return FALSE;
        }
        case CC_DATA_UPLOAD: return model_.UploadData();
        case CC_CHECKSUM_UNITS: return model_.ChecksumCRCUnits();
        case CC_CHECKSUM_CONTROL: return model_.ChecksumCRCGUI();
        case CC_ID_CHECK: return model_.IDCheck();
        case CC_PROGRAM_VERIFY: return Has(model, &HostModelTraits::programVerify) ? model_.ProgramVerify() : FALSE;
        case CC_CLEAR_BUFFER: return model_.ClearBuffer();
        case CC_READ_DEVICE: return model_.ReadDevice();
        // SetConfig gives no result, so the command counts as successful. The serial number is
        // read back afterwards because the dialogue may have changed the unit.
        case CC_CONFIGURATION: {
            model_.SetConfig();
            const SHORT serial = model_.GetSerialNO();
            if (ConfigSettings* config = host_.ModelConfig(model)) config->UnitNumber = serial;
            return TRUE;
        }
        case CC_HEADER: {
            // A buffer with an SMD header fails without setting `headerEditFailed`, so Worker logs
            // the fail text from the table that names this reason.
            if (model_.GetSMDHeader()) return FALSE;
            BOOL result = model_.SetHeader();
            // The networked models' header editors give no result.
            if (IsNetModel(model)) result = TRUE;
            if (!result) *headerEditFailed = true;
            return result;
        }
        case CC_DOWNLOAD_CRC_TABLE: {
            if (!Has(model, &HostModelTraits::packages)) return FALSE;
            const LONG pack = model_.GetPackIndex();
            // Pack indexes 200 to 249 take the big NAND table, where the model has one. Index 208
            // on a model without that trait fails, while 250 takes the ordinary table.
            if (pack >= 200 && pack <= 249)
                return Has(model, &HostModelTraits::bigNandCrcTable) ? model_.DownloadBigNANDCRCTable() : FALSE;
            return model_.DownloadCRCTable();
        }
        case CC_ADAPTER_CHECK: return model_.AdapterCheck();
        case CC_ADD_DEVICE: return IsNetModel(model) ? model_.AddDevice() : FALSE;
        default: return FALSE;  // codes that only a control reports, and unknown codes
    }
}

// Gives the reason for a finished clear, or an empty string when nothing should be logged. It goes
// by the command that is running, not by the reported code, because a control may report a clear
// in the middle of another command.
std::string CCommandRunner::ClearCause(int state) const {
    int running;
    std::string cause;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = current_;
        cause = currentCause_;
    }
    // The Clear Buffer command tells its cause once it has cleared; so does
    // a control that clears its buffer on its own while another command
    // runs, once it reports that the clear ended well.
    if (running == CC_CLEAR_BUFFER) return state == 1 ? cause : std::string();
    if (state != 1) return {};
    switch (running) {
        case CC_CONFIGURATION: return "the unit target changed in General Config";
        case CC_FIND:
        case CC_SELECT_DEVICE:
        case CC_READ_DEVICE:
        case CC_UPLOAD_LIBRARY:
            return "the device buffer was made again and \"Buffer clear before selecting new device.\" is ticked";
        default: return {};  // a file load clears first when the operator's option says so
    }
}

// With sums 1A2B and 3C4D and both flags set, the line reads "CheckSum : 1A2Bh, CRCSum : 3C4Dh".
// With one flag, only that part appears and no comma.
void CCommandRunner::LogChecksumLine(bool withChecksum, bool withCrc, const std::string& checksum,
                                     const std::string& crc) {
    std::string line;
    if (withChecksum) line = "CheckSum : " + checksum + "h";
    if (withChecksum && withCrc) line += ", ";
    if (withCrc) line += "CRCSum : " + crc + "h";
    host_.AppendLogLine(line);
}

// Turns a code and a state (-1 start, 0 failure, 1 success) into log lines and panel updates.
// Another state logs an empty line. Worker calls it on its own thread, so the host methods used
// here must cope with calls from there.
void CCommandRunner::ReportCommandResult(int code, int state) {
    if (state != -1 && state != 0 && state != 1) {
        host_.AppendLogLine("");
        return;
    }
    const int32_t model = model_.GetModelCode();
    const char* name = ModelNameOf(model);

    if (code == CC_FIND) {
        // With automatic selection the model is not settled before the search, so the start and
        // fail lines use the general name instead of the model's.
        const bool automatic = model_.GetAutoSelect() != 0;
        if (state == -1) {
            if (automatic) host_.AppendLogLine("Find Tarvel ...");
            else host_.AppendLogLine(name ? Format("Find %s ...", name) : std::string());
            return;
        }
        if (state == 0) {
            if (automatic) host_.AppendLogLine("Find Tarvel Fail.");
            else host_.AppendLogLine(name ? Format("Find %s Fail.", name) : std::string());
            host_.RefreshTitleAndHeaders();
            return;
        }
        if (automatic) host_.PrepareGangLamps();
        if (name) {
            const LONG count = model_.GetDeviceCount();
            // One line is logged per unit found, for example "Find <model name>[12] OK." for
            // serial number 12. This takes the place of the OK text in the table.
            for (LONG i = 0; i < count; ++i) {
                char line[128];
                std::snprintf(line, sizeof line, "Find %s[%ld] OK.", name, static_cast<long>(model_.GetDeviceSerialNum(i)));
                host_.AppendLogLine(line);
            }
        }
        host_.RefreshTitleAndHeaders();
        return;
    }

    if (code == CC_CHECKSUM_UNITS) {
        const CommandTexts& t = CommandTextsOf(code);
        const char* pattern = state == -1 ? t.start : state == 0 ? t.fail : t.ok;
        // The sums come before the OK line, and they are those of the units, not those of the
        // control's buffer.
        if (state == 1) LogChecksumLine(true, true, model_.GetCheckSumUnits(), model_.GetCRCSumUnits());
        host_.AppendLogLine(Format(pattern, name ? name : ""));
        return;
    }

    const std::string text = CommandText(code, state);
    if (code == CC_CLEAR_BUFFER) {
        // The end of a clear inside another command: its cause when it
        // cleared, its failure otherwise; that command's own end follows.
        const bool inside = CurrentCode() != CC_CLEAR_BUFFER;
        if (!(inside && state == 1)) host_.AppendLogLine(text);
        // The host drops its buffer file at the start, before the clear has run, so this happens
        // even if the clear then fails.
        if (state == -1) host_.ForgetBufferFile();
        if (const std::string cause = ClearCause(state); !cause.empty())
            host_.AppendLogLine("Buffer cleared: " + cause + ".");
        return;
    }
    if (state == -1) {
        host_.AppendLogLine(text);
        return;
    }
    if (state == 0) {
        host_.AppendLogLine(text);
        // A refused open leaves the buffer as it found it, or cleared: the
        // panels show the sums of what it holds.
        if ((code == CC_FILE_OPEN || code == CC_FILE_MERGE) &&
            (model_.GetChecksumFileLoad() || model_.GetCRCSumFileLoad())) {
            host_.SetChecksumPanel(model_.GetCheckSumGUI());
            host_.SetCRCPanel(model_.GetCRCSumGUI());
        }
        // Device Check takes the device the units hold: the panel follows
        // it as it follows Select Device.
        if (code == CC_SELECT_DEVICE || code == CC_READ_DEVICE) {
            host_.RefreshTitleAndDevicePanel();
            host_.RefreshFreeSpace();
        }
        return;
    }

    // From here on the state is 1. Cases that show values update the panels before they log the OK
    // text.
    switch (code) {
        case CC_UPLOAD_LIBRARY:
            host_.AppendLogLine(text);
            host_.RefreshFreeSpace();
            return;
        case CC_SELECT_DEVICE:
        case CC_READ_DEVICE:
            host_.AppendLogLine(text);
            host_.RefreshTitleAndDevicePanel();
            host_.RefreshFreeSpace();
            return;
        case CC_FILE_OPEN:
        case CC_FILE_MERGE:
        case CC_DATA_UPLOAD: {
            // The sums are shown when either load option is on. Otherwise the panels keep their
            // earlier values.
            if (model_.GetChecksumFileLoad() || model_.GetCRCSumFileLoad()) {
                const std::string checksum = model_.GetCheckSumGUI();
                const std::string crc = model_.GetCRCSumGUI();
                host_.SetChecksumPanel(checksum);
                host_.SetCRCPanel(crc);
                LogChecksumLine(true, true, checksum, crc);
            }
            // An upload fills the buffer from the units and not from a file, so the file panel
            // stays as it is.
            if (code != CC_DATA_UPLOAD) {
                host_.ShowFilePanel(DataFilePath());
                host_.RefreshFreeSpace();
            }
            host_.RefreshHeaderPanels();
            host_.AppendLogLine(text);
            return;
        }
        case CC_CHECKSUM_CONTROL:
        case CC_HEADER: {
            // A header edit changes what the header panels show, which a plain checksum does not.
            // Both then show and log the two sums.
            if (code == CC_HEADER) host_.RefreshHeaderPanels();
            const std::string checksum = model_.GetCheckSumGUI();
            const std::string crc = model_.GetCRCSumGUI();
            host_.SetChecksumPanel(checksum);
            host_.SetCRCPanel(crc);
            LogChecksumLine(true, true, checksum, crc);
            host_.AppendLogLine(text);
            return;
        }
        // Only the checksum is fetched and shown; the CRC panel keeps its value. CC_CRC below does
        // the reverse.
        case CC_CHECKSUM: {
            const std::string checksum = model_.GetCheckSumGUI();
            host_.SetChecksumPanel(checksum);
            LogChecksumLine(true, false, checksum, {});
            host_.AppendLogLine(text);
            return;
        }
        case CC_CRC: {
            const std::string crc = model_.GetCRCSumGUI();
            host_.SetCRCPanel(crc);
            LogChecksumLine(false, true, {}, crc);
            host_.AppendLogLine(text);
            return;
        }
        default: host_.AppendLogLine(text); return;
    }
}

// Asks the current command to stop by clearing the break flag, and returns at once. The command
// stays current until its worker ends, so new starts are still refused. During a short command the
// current code is -1 and nothing happens.
void CCommandRunner::Stop() {
    if (!model_.GetBreak()) return;
    const int code = CurrentCode();
    if (code < 0 || code > kLastCommandCode) return;
    if (IsControlOnly(code)) return;
    // The control's unit connections serialise their exchanges, and the
    // break member only sends the break request; Stop itself never waits
    // for the worker.
    if (IsUnitOperation(code)) {
        host_.WriteLogFile("Stop the process and USB.");
        // Clearing the flag first makes a second Stop return at its first test, so the model's
        // break member is not called twice for one command.
        model_.SetBreak(FALSE);
        model_.Break();
        return;
    }
    host_.WriteLogFile("Stop the process.");
    model_.SetBreak(FALSE);
}

// ---- Short commands ----

bool CCommandRunner::ShortCommandAllowed() {
    {
        // Both tests are needed: a stopped command has a clear flag but is still current, and
        // another short command sets the flag without being current.
        std::lock_guard<std::mutex> lock(mutex_);
        if (exiting_ || current_ != -1) return false;
    }
    return model_.GetBreak() == FALSE;
}

// Runs `work` on the caller's thread and logs its start and result. The flag holds off Start and
// other short commands meanwhile. current_ stays -1, so Stop has no effect and a waiting request
// is put back by OnPendingTimer.
BOOL CCommandRunner::RunShort(BOOL (ICommandModel::*work)(), const char* name, bool refreshOnOk) {
    if (!ShortCommandAllowed()) return FALSE;
    model_.SetBreak(TRUE);
    host_.AppendLogLine(Format("%s ...", name));
    const BOOL result = (model_.*work)();
    // Only a successful command refreshes the title and the device panel, and it does so before
    // the OK line.
    if (result && refreshOnOk) host_.RefreshTitleAndDevicePanel();
    host_.AppendLogLine(Format(result ? "%s OK." : "%s Fail.", name));
    host_.AppendLogLine("");
    model_.SetBreak(FALSE);
    return result;
}

// BufferEdit gives no result, so nothing is logged. The flag is held while it runs, which keeps
// commands from starting on the same buffer.
void CCommandRunner::OnEditBuffer() {
    if (!ShortCommandAllowed()) return;
    model_.SetBreak(TRUE);
    model_.BufferEdit();
    model_.SetBreak(FALSE);
}

void CCommandRunner::OnSelectCommMode() { RunShort(&ICommandModel::SetComMode, "Set Communication Mode", false); }

void CCommandRunner::OnConfigAuto() { RunShort(&ICommandModel::SetAutoMode, "Set Auto Mode", false); }

// A model without the sector setting trait is left untouched, with no log line.
void CCommandRunner::OnSectorSetting() {
    const int32_t model = model_.GetModelCode();
    if (!Has(model, &HostModelTraits::sectorSetting)) return;
    RunShort(&ICommandModel::SetSector, "Sector Setting", true);
}

void CCommandRunner::OnChecksumCRC() {
    if (!ShortCommandAllowed()) return;
    model_.SetBreak(TRUE);
    LONG type = 0;
    const BOOL chosen = model_.ChecksumCRC(&type);
    // Released before StartCommand, which would otherwise see the flag, take the runner for busy
    // and refuse the chosen command.
    model_.SetBreak(FALSE);
    // The choice comes back as a command code, and just these two are accepted. The request is not
    // queued if another command got in first.
    if (chosen && (type == CC_CHECKSUM_UNITS || type == CC_CHECKSUM_CONTROL)) StartCommand(type, FALSE);
}

// Does nothing on models without a USB link.
void CCommandRunner::OnSetupEEPROM() {
    if (!IsUsbModel(model_.GetModelCode())) return;
    if (!ShortCommandAllowed()) return;
    model_.SetBreak(TRUE);
    model_.SetupEEPROM();
    model_.SetBreak(FALSE);
}

void CCommandRunner::OnPrintDeviceInfo() {
    if (!ShortCommandAllowed()) return;
    model_.SetBreak(TRUE);
    model_.PrintDeviceInfo();
    model_.SetBreak(FALSE);
}

// Sends a menu command to its handler. Short commands run here directly; the others are checked
// against the model and go to Start without queueing, so a command given while another runs is
// dropped.
void CCommandRunner::OnCommand(UINT id, CommandKeys keys) {
    const int32_t model = model_.GetModelCode();
    struct Route {
        UINT id;
        int code;
    };
    // Pairs each menu identifier with its command code. An identifier that is neither here nor
    // handled in the switch does nothing.
    static constexpr Route kRoutes[] = {
        {ID_CMD_FIND, CC_FIND},
        {ID_CMD_UPDATE_FIRMWARE, CC_DOWNLOAD_FIRMWARE},
        {ID_CMD_UPLOAD_LIBRARY, CC_UPLOAD_LIBRARY},
        {ID_CMD_READ, CC_READ},
        {ID_CMD_ERASE, CC_ERASE},
        {ID_CMD_BLANK, CC_BLANK},
        {ID_CMD_PROGRAM, CC_PROGRAM},
        {ID_CMD_VERIFY, CC_VERIFY},
        {ID_CMD_AUTO, CC_AUTO},
        {ID_CMD_SELECT_DEVICE, CC_SELECT_DEVICE},
        {ID_CMD_OPEN, CC_FILE_OPEN},
        {ID_CMD_SAVE, CC_FILE_SAVE},
        {ID_CMD_DOWNLOAD_DATA, CC_DATA_DOWNLOAD},
        {ID_CMD_UPLOAD_DATA, CC_DATA_UPLOAD},
        {ID_CMD_ID_CHECK, CC_ID_CHECK},
        {ID_CMD_START_BOOT, CC_DOWNLOAD_START_BOOT},
        {ID_CMD_DEBUG_BOOT, CC_DOWNLOAD_DEBUG_BOOT},
        {ID_CMD_CALIBRATION_BOOT, CC_DOWNLOAD_CALIBRATION_BOOT},
        {ID_CMD_PACKAGE, CC_DOWNLOAD_PACKAGE},
        {ID_CMD_USB_FIRMWARE, CC_DOWNLOAD_USB_FIRMWARE},
        {ID_CMD_PROGRAM_VERIFY, CC_PROGRAM_VERIFY},
        {ID_CMD_SELECTED_PACKAGE, CC_DOWNLOAD_SELECTED_PACKAGE},
        {ID_CMD_DEVICE_CHECK, CC_READ_DEVICE},
        {ID_CMD_GENERAL_CONFIG, CC_CONFIGURATION},
        {ID_CMD_CONFIG_HEADER, CC_HEADER},
        {ID_CMD_CRC_TABLE, CC_DOWNLOAD_CRC_TABLE},
        {ID_CMD_ADAPTER_USE_COUNT, CC_ADAPTER_CHECK},
        {ID_CMD_MERGE, CC_FILE_MERGE},
        {ID_CMD_ADD_DEVICE, CC_ADD_DEVICE},
    };
    // The cases that break have passed their model check and go on to the route table. A model
    // without the needed link or trait returns before anything is logged.
    switch (id) {
        case ID_CMD_STOP: Stop(); return;
        case ID_CMD_EDIT_BUFFER: OnEditBuffer(); return;
        case ID_CMD_SELECT_COMM_MODE: OnSelectCommMode(); return;
        case ID_CMD_CONFIG_AUTO: OnConfigAuto(); return;
        case ID_CMD_CHECKSUM: OnChecksumCRC(); return;
        case ID_CMD_SECTOR_SETTING: OnSectorSetting(); return;
        case ID_CMD_SETUP_EEPROM: OnSetupEEPROM(); return;
        case ID_CMD_PRINT_DEVICE: OnPrintDeviceInfo(); return;
        case ID_CMD_DEBUG_BOOT:
        case ID_CMD_START_BOOT:
            if (!IsUsbModel(model)) return;
            break;
        case ID_CMD_PACKAGE:
        case ID_CMD_USB_FIRMWARE:
        case ID_CMD_SELECTED_PACKAGE:
        case ID_CMD_CRC_TABLE:
            if (!Has(model, &HostModelTraits::packages)) return;
            break;
        case ID_CMD_CALIBRATION_BOOT:
            if (!Has(model, &HostModelTraits::calibrationBoot)) return;
            break;
        case ID_CMD_ADAPTER_USE_COUNT:
            if (!Has(model, &HostModelTraits::adapterCheck)) return;
            break;
        // Merge, Program & Verify and Add Device have no check here. RunAction turns them down for
        // a known model that lacks them, so the log shows their start and fail lines.
        default: break;
    }
    for (const Route& r : kRoutes)
        if (r.id == id) {
            // The keys go along from the moment of the command, since Download Data depends on
            // them once the worker runs.
            Start(r.code, FALSE, std::string(), std::string(), keys);
            return;
        }
}
