// The command runner: the host's table of commands, the start and end of a
// command on a worker thread of its own, the one pending queued command,
// Stop, and the short commands that run on the window thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control/buffer/base/messages.h"
#include "host/host_settings.h"
#include "platform/wintypes.h"

class CModelFacade;

// Log texts of a command for its start, success and failure.
struct CommandTexts {
    const char* start;
    const char* ok;
    const char* fail;
};

// The texts of `code`; a code outside 0 to 36 has those of code 30. The texts
// of code 14 hold a "%s" for the model's name; the Find texts are the
// automatic choice's (the runner writes the model's own).
const CommandTexts& CommandTextsOf(int code);
// The text of `code` for state -1 (started), 0 (failed) or 1 (succeeded); any
// other state gives an empty text.
std::string CommandText(int code, int state);

// The highest code of the command table.
inline constexpr int kLastCommandCode = kCommandCodeCount - 1;

// Menu, toolbar and accelerator command ids.
enum RunnerCommandId : UINT {
    ID_CMD_DOWNLOAD_DATA = 601,
    ID_CMD_UPLOAD_DATA = 602,
    ID_CMD_STOP = 603,
    ID_CMD_FIND = 604,
    ID_CMD_UPLOAD_LIBRARY = 605,
    ID_CMD_UPDATE_FIRMWARE = 606,
    ID_CMD_EDIT_BUFFER = 607,
    ID_CMD_OPEN = 608,
    ID_CMD_SAVE = 609,
    ID_CMD_SELECT_COMM_MODE = 610,
    ID_CMD_SELECT_DEVICE = 611,
    ID_CMD_DEVICE_CHECK = 612,
    ID_CMD_ID_CHECK = 613,
    ID_CMD_ERASE = 614,
    ID_CMD_BLANK = 615,
    ID_CMD_PROGRAM = 616,
    ID_CMD_VERIFY = 617,
    ID_CMD_READ = 618,
    ID_CMD_AUTO = 619,
    ID_CMD_CHECKSUM = 620,
    ID_CMD_CONFIG_AUTO = 622,
    ID_CMD_GENERAL_CONFIG = 623,
    ID_CMD_CONFIG_HEADER = 624,
    ID_CMD_DEBUG_BOOT = 626,
    ID_CMD_START_BOOT = 627,
    ID_CMD_SETUP_EEPROM = 628,
    ID_CMD_PROGRAM_VERIFY = 629,
    ID_CMD_PACKAGE = 630,
    ID_CMD_USB_FIRMWARE = 631,
    ID_CMD_NOTHING = 632,
    ID_CMD_PRINT_DEVICE = 633,
    ID_CMD_SELECTED_PACKAGE = 635,
    ID_CMD_CRC_TABLE = 636,
    ID_CMD_CALIBRATION_BOOT = 642,
    ID_CMD_ADAPTER_USE_COUNT = 646,
    ID_CMD_SECTOR_SETTING = 647,
    ID_CMD_MERGE = 648,
    ID_CMD_ADD_DEVICE = 649,
};

// What the runner calls of the current model. Apart from SetBreak (all five
// controls) every call goes to the current model's control.
class ICommandModel {
public:
    virtual ~ICommandModel() = default;

    virtual int32_t GetModelCode() = 0;
    virtual int GetAutoSelect() = 0;
    virtual BOOL GetBreak() = 0;
    virtual void SetBreak(BOOL flag) = 0;
    virtual void Break() = 0;

    virtual LONG FindProgrammer() = 0;
    virtual void InitCurrent(SHORT serial, LONG device) = 0;
    virtual LONG GetDeviceCount() = 0;
    virtual LONG GetDeviceSerialNum(LONG index) = 0;

    virtual BOOL DownloadFW(std::string* folder, BOOL a, BOOL b, BOOL c, BOOL d) = 0;
    virtual BOOL DownloadPackage(std::string* folder) = 0;
    virtual BOOL DownloadSelPackage(std::string* folder) = 0;
    virtual BOOL UploadLibrary() = 0;
    virtual BOOL Read() = 0;
    virtual BOOL Erase() = 0;
    virtual BOOL Blank() = 0;
    virtual BOOL Program() = 0;
    virtual BOOL Verify() = 0;
    virtual BOOL Auto() = 0;
    virtual BOOL ProgramVerify() = 0;
    virtual BOOL SelectDevice(std::string* filter) = 0;
    virtual LONG GetSelectDevice() = 0;
    virtual BOOL FileOpen(std::string* path) = 0;
    virtual BOOL FileMerge(std::string* path) = 0;
    virtual BOOL FileSave() = 0;
    virtual BOOL DownloadData() = 0;
    virtual BOOL DownloadFile() = 0;
    virtual BOOL UploadData() = 0;
    virtual BOOL ChecksumCRCUnits() = 0;
    virtual BOOL ChecksumCRCGUI() = 0;
    virtual BOOL IDCheck() = 0;
    virtual BOOL ClearBuffer() = 0;
    virtual BOOL ReadDevice() = 0;
    virtual void SetConfig() = 0;
    virtual SHORT GetSerialNO() = 0;
    virtual BOOL GetSMDHeader() = 0;
    virtual BOOL SetHeader() = 0;
    virtual LONG GetPackIndex() = 0;
    virtual BOOL DownloadCRCTable() = 0;
    virtual BOOL DownloadBigNANDCRCTable() = 0;
    virtual BOOL AdapterCheck() = 0;
    virtual BOOL AddDevice() = 0;

    virtual void BufferEdit() = 0;
    virtual BOOL SetComMode() = 0;
    virtual BOOL SetAutoMode() = 0;
    virtual BOOL ChecksumCRC(LONG* type) = 0;
    virtual BOOL SetSector() = 0;
    virtual void SetupEEPROM() = 0;
    virtual void PrintDeviceInfo() = 0;

    virtual BOOL GetChecksumFileLoad() = 0;
    virtual BOOL GetCRCSumFileLoad() = 0;
    virtual std::string GetCheckSumGUI() = 0;
    virtual std::string GetCRCSumGUI() = 0;
    virtual std::string GetCheckSumUnits() = 0;
    virtual std::string GetCRCSumUnits() = 0;
};

// The runner's model over the host's model facade.
class CFacadeCommandModel : public ICommandModel {
public:
    explicit CFacadeCommandModel(CModelFacade& facade) : f_(facade) {}

    int32_t GetModelCode() override;
    int GetAutoSelect() override;
    BOOL GetBreak() override;
    void SetBreak(BOOL flag) override;
    void Break() override;
    LONG FindProgrammer() override;
    void InitCurrent(SHORT serial, LONG device) override;
    LONG GetDeviceCount() override;
    LONG GetDeviceSerialNum(LONG index) override;
    BOOL DownloadFW(std::string* folder, BOOL a, BOOL b, BOOL c, BOOL d) override;
    BOOL DownloadPackage(std::string* folder) override;
    BOOL DownloadSelPackage(std::string* folder) override;
    BOOL UploadLibrary() override;
    BOOL Read() override;
    BOOL Erase() override;
    BOOL Blank() override;
    BOOL Program() override;
    BOOL Verify() override;
    BOOL Auto() override;
    BOOL ProgramVerify() override;
    BOOL SelectDevice(std::string* filter) override;
    LONG GetSelectDevice() override;
    BOOL FileOpen(std::string* path) override;
    BOOL FileMerge(std::string* path) override;
    BOOL FileSave() override;
    BOOL DownloadData() override;
    BOOL DownloadFile() override;
    BOOL UploadData() override;
    BOOL ChecksumCRCUnits() override;
    BOOL ChecksumCRCGUI() override;
    BOOL IDCheck() override;
    BOOL ClearBuffer() override;
    BOOL ReadDevice() override;
    void SetConfig() override;
    SHORT GetSerialNO() override;
    BOOL GetSMDHeader() override;
    BOOL SetHeader() override;
    LONG GetPackIndex() override;
    BOOL DownloadCRCTable() override;
    BOOL DownloadBigNANDCRCTable() override;
    BOOL AdapterCheck() override;
    BOOL AddDevice() override;
    void BufferEdit() override;
    BOOL SetComMode() override;
    BOOL SetAutoMode() override;
    BOOL ChecksumCRC(LONG* type) override;
    BOOL SetSector() override;
    void SetupEEPROM() override;
    void PrintDeviceInfo() override;
    BOOL GetChecksumFileLoad() override;
    BOOL GetCRCSumFileLoad() override;
    std::string GetCheckSumGUI() override;
    std::string GetCRCSumGUI() override;
    std::string GetCheckSumUnits() override;
    std::string GetCRCSumUnits() override;

private:
    CModelFacade& f_;
};

// What the runner needs of the frame: the log, the form's refreshes, the
// enable mask and the model settings. The calls marked "any thread" come from
// the worker too.
class ICommandHost {
public:
    virtual ~ICommandHost() = default;

    // Any thread: the text to the log pane, the status bar and the log file;
    // an empty text adds an empty line.
    virtual void AppendLogLine(const std::string& text) = 0;
    // Any thread: a line to the log file only.
    virtual void WriteLogFile(const std::string& text) = 0;
    // Any thread: the enable mask at a command's start (`idle` false) or end.
    virtual void UpdateEnableMask(int code, bool idle) = 0;
    // The "Config" record of model `code` (null: none).
    virtual ConfigSettings* ModelConfig(int32_t code) = 0;
    // Any thread: the frame starts calling OnPendingTimer on the window
    // thread every 100 ms until KillPendingTimer.
    virtual void StartPendingTimer() = 0;
    virtual void KillPendingTimer() = 0;

    // Any thread: the form's refreshes.
    virtual void RefreshTitleAndHeaders() {}
    virtual void RefreshHeaderPanels() {}
    virtual void RefreshTitleAndDevicePanel() {}
    virtual void RefreshFreeSpace() {}
    virtual void ShowFilePanel(const std::string& /*path*/) {}
    // Any thread: the current model's buffer no longer holds the file shown.
    virtual void ForgetBufferFile() {}
    virtual void SetChecksumPanel(const std::string& /*text*/) {}
    virtual void SetCRCPanel(const std::string& /*text*/) {}
    virtual void PrepareGangLamps() {}
};

// Identity of one started command; 0 is no command.
using CommandId = uint64_t;

// The keys and mouse button of the operator's act that gave a command (the
// key combination, or the click on a menu item or toolbar button), taken on
// the window thread as it was given.
struct CommandKeys {
    bool ctrl = false;
    bool leftButton = false;
};

class CCommandRunner {
public:
    CCommandRunner(ICommandModel& model, ICommandHost& host);
    // Stops no command: waits for a running worker to end.
    ~CCommandRunner();
    CCommandRunner(const CCommandRunner&) = delete;
    CCommandRunner& operator=(const CCommandRunner&) = delete;

    // Starts command `code` on a worker thread: TRUE when started. While a
    // command runs, a queued request becomes the pending command and any
    // other request is dropped. No command starts once exiting began.
    BOOL StartCommand(int code, BOOL queue);
    // The same, with why the command runs: a search's cause goes on to the
    // Clear Buffer that follows it, and a Clear Buffer logs its cause
    // ("Buffer cleared: <cause>.") once it has cleared.
    BOOL StartCommand(int code, BOOL queue, const std::string& cause);
    // A Clear Buffer behind the search just asked for: it follows the pending
    // search once that has run (dropped when another request takes the
    // pending slot), or, when the search started at once, it is queued.
    void ClearAfterQueuedSearch(const std::string& cause);
    // Timer of the pending command (window thread): waits up to `waitMs` for
    // the running command's end, then starts the pending command once. A
    // start refused because the run flag is set keeps it pending.
    void OnPendingTimer(int waitMs = 100);
    // Stop (window thread): clears the run flags and, for the unit
    // operations, calls the current model's break member. Never waits.
    void Stop();
    // Writes the command's text for state -1, 0 or 1 and the refreshes that
    // go with it.
    void ReportCommandResult(int code, int state);
    // Called by the worker of command `id` at its end; the end of a command
    // that is no longer the current one changes nothing.
    void EndCommand(CommandId id);

    // One menu, toolbar or accelerator command given with `keys`: starts its
    // command, or runs the short command, or does nothing when the model
    // lacks it.
    void OnCommand(UINT id, CommandKeys keys = {});
    // The short commands.
    void OnEditBuffer();
    void OnSelectCommMode();
    void OnConfigAuto();
    void OnChecksumCRC();
    void OnSectorSetting();
    void OnSetupEEPROM();
    void OnPrintDeviceInfo();

    // Exit: from now on no command starts (nor a short command) and the
    // pending one is dropped. The frame then calls Stop and WaitForEnd.
    void BeginExit();
    bool Exiting() const;
    // Waits up to `waitMs` (negative: without limit) for the running command's
    // end; true when no command runs.
    bool WaitForEnd(int waitMs);

    // Tests: called on the worker just before the action of command `code`.
    void SetBeforeAction(std::function<void(int code)> hook) { beforeAction_ = std::move(hook); }

    // -1 while no command runs.
    int CurrentCode() const;
    CommandId CurrentId() const;
    // The last queued request (-1: none yet); kept after it started.
    int PendingCode() const;
    // A queued request waits to be started.
    bool HasPending() const;

    // The device-name filter of Select Device and the data-file path of
    // Open and Merge, as the controls last returned them.
    std::string DeviceFilter() const;
    void SetDeviceFilter(const std::string& filter);
    std::string DataFilePath() const;
    void SetDataFilePath(const std::string& path);

private:
    struct Completion {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };

    // StartCommand; a search started from the pending slot takes the Clear
    // Buffer asked for behind it.
    BOOL Start(int code, BOOL queue, const std::string& cause, const std::string& clearAfter,
               CommandKeys keys = {});
    void Worker(int code, CommandId id, CommandKeys keys);
    BOOL RunAction(int code, CommandKeys keys, bool* headerEditFailed);
    BOOL RunFind();
    BOOL RunDownloadFW(int code);
    BOOL RunShort(BOOL (ICommandModel::*work)(), const char* name, bool refreshOnOk);
    // Puts a request into the pending slot while a command runs (under
    // mutex_). `searchTail`: the Clear Buffer a search asks for after itself.
    // False when nothing was queued: exiting, or the request went to the
    // search that waits there.
    bool QueueLocked(int code, const std::string& cause, bool searchTail);
    bool ShortCommandAllowed();
    // Why the buffer is cleared, for a Clear Buffer report of `state` (empty:
    // nothing to say).
    std::string ClearCause(int state) const;
    void LogChecksumLine(bool withCrc, bool withChecksum, const std::string& checksum, const std::string& crc);
    void JoinFinishedWorker();

    ICommandModel& model_;
    ICommandHost& host_;

    mutable std::mutex mutex_;
    int current_ = -1;
    int pending_ = -1;
    bool armed_ = false;  // pending_ waits to be started
    std::string currentCause_;  // why the running command runs
    std::string pendingCause_;
    std::string clearAfterSearch_;   // behind the pending search
    std::string currentClearAfter_;  // behind the running search
    CommandId currentId_ = 0;
    CommandId lastId_ = 0;
    bool exiting_ = false;
    std::shared_ptr<Completion> completion_;
    std::thread worker_;
    std::string filter_;
    std::string path_;
    std::function<void(int)> beforeAction_;
};
