/*
 * Runs the command runner against a recording model and a recording frame, and compares log lines,
 * model calls and frame calls in order. A command's work is done on a worker thread, so FakeModel
 * can hold that worker inside a named member while the test thread plays the operator, the timer
 * and Stop. Two tables carry most cases: kScenarios steps through whole commands, and kReports
 * hands single results to ReportCommandResult with no command started. The other tests follow
 * folders, filters, paths and keys to the model and back, and the last one puts the real facade in
 * the place of FakeModel.
 */
#include "host/command_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/host_models.h"
#include "host/model_facade.h"
#include "platform/module.h"
#include "tests/host/fake_model_fixture.h"

namespace {

// A model whose members are recorded and answered from a table. Members
// named in `blocking` wait for one Release() each, so a test holds a command
// inside the control as long as it needs.
class FakeModel : public ICommandModel {
public:
    // These fields are written without the lock, so a test sets them before a command starts or
    // after WaitForEnd has returned, never while the worker may be reading them.
    int32_t model = MODEL_TVW;
    int autoSelect = 0;
    // Keyed by the member's bare name, without arguments. A name that is missing gives the default
    // of the method that asks.
    std::map<std::string, LONG> answers;
    std::map<std::string, std::string> texts;
    std::set<std::string> blocking;

    // Returns a copy made under the lock, because the worker may still be adding calls.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }
    // Waits until `count` blocking calls have been entered.
    void WaitEntered(int count) {
        std::unique_lock<std::mutex> lock(m_);
        // The count only grows, so a call that entered before this wait began is still seen and no
        // wake-up can be missed.
        cv_.wait(lock, [&] { return entered_ >= count; });
    }
    int Entered() {
        std::lock_guard<std::mutex> lock(m_);
        return entered_;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_);
        // A ticket stays until a blocking call takes it, so a release given before the member is
        // reached is not lost. One ticket frees one call.
        ++tickets_;
        cv_.notify_all();
    }
    // Nothing blocks any more (a failed test must not leave a worker held).
    void ReleaseAll() {
        std::lock_guard<std::mutex> lock(m_);
        // 1 << 20 is 1,048,576 tickets, far more than a test uses, so calls that block later pass
        // through as well as those held now.
        tickets_ = 1 << 20;
        cv_.notify_all();
    }

    int32_t GetModelCode() override { return model; }
    int GetAutoSelect() override { return autoSelect; }
    // Reading the flag is not recorded, so the number of times the runner looks at it does not
    // affect the expected calls. Setting it is recorded, because its place among the other calls
    // is part of what the tables check.
    BOOL GetBreak() override { return flag_.load(); }
    void SetBreak(BOOL f) override {
        flag_.store(f);
        Record("SetBreak(" + std::to_string(f) + ")");
    }
    void Break() override { Call("Break"); }
    LONG FindProgrammer() override { return Call("FindProgrammer"); }
    void InitCurrent(SHORT serial, LONG device) override {
        Call("InitCurrent(" + std::to_string(serial) + "," + std::to_string(device) + ")");
    }
    // One unit by default, with serial number 100, which is the "[100]" in the expected log lines.
    // A planned count of 2 gives the serials 100 and 101.
    LONG GetDeviceCount() override { return Answer("GetDeviceCount", 1); }
    LONG GetDeviceSerialNum(LONG index) override { return 100 + index; }
    // The arguments become part of the recorded text, the four flags as a run of digits: "/fw"
    // with TRUE, TRUE, FALSE, FALSE reads "DownloadFW(/fw,1100)". The text is built before Folder
    // overwrites *folder, so it shows what the runner handed in.
    BOOL DownloadFW(std::string* folder, BOOL a, BOOL b, BOOL c, BOOL d) override {
        return Folder("DownloadFW(" + *folder + "," + std::to_string(a) + std::to_string(b) + std::to_string(c) +
                          std::to_string(d) + ")",
                      folder);
    }
    BOOL DownloadPackage(std::string* folder) override { return Folder("DownloadPackage(" + *folder + ")", folder); }
    BOOL DownloadSelPackage(std::string* folder) override {
        return Folder("DownloadSelPackage(" + *folder + ")", folder);
    }
    BOOL UploadLibrary() override { return Call("UploadLibrary"); }
    BOOL Read() override { return Call("Read"); }
    BOOL Erase() override { return Call("Erase"); }
    BOOL Blank() override { return Call("Blank"); }
    BOOL Program() override { return Call("Program"); }
    BOOL Verify() override { return Call("Verify"); }
    BOOL Auto() override { return Call("Auto"); }
    BOOL ProgramVerify() override { return Call("ProgramVerify"); }
    BOOL SelectDevice(std::string* filter) override {
        // The incoming filter is recorded before it is overwritten. The new one is handed back
        // whatever the result, so a failed selection returns a filter too; with no planned text it
        // becomes empty.
        const BOOL r = Call("SelectDevice(" + *filter + ")");
        *filter = Text("SelectDevice.out");
        return r;
    }
    LONG GetSelectDevice() override { return Answer("GetSelectDevice", 0); }
    BOOL FileOpen(std::string* path) override {
        const BOOL r = Call("FileOpen(" + *path + ")");
        *path = Text("FileOpen.out");
        return r;
    }
    BOOL FileMerge(std::string* path) override { return Call("FileMerge(" + *path + ")"); }
    BOOL FileSave() override { return Call("FileSave"); }
    BOOL DownloadData() override { return Call("DownloadData"); }
    BOOL DownloadFile() override { return Call("DownloadFile"); }
    BOOL UploadData() override { return Call("UploadData"); }
    BOOL ChecksumCRCUnits() override { return Call("ChecksumCRCUnits"); }
    BOOL ChecksumCRCGUI() override { return Call("ChecksumCRCGUI"); }
    BOOL IDCheck() override { return Call("IDCheck"); }
    BOOL ClearBuffer() override { return Call("ClearBuffer"); }
    BOOL ReadDevice() override { return Call("ReadDevice"); }
    void SetConfig() override { Call("SetConfig"); }
    // The planned answer is a LONG and is narrowed here; small negative unit numbers such as -2
    // come through unchanged.
    SHORT GetSerialNO() override { return static_cast<SHORT>(Answer("GetSerialNO", 0)); }
    BOOL GetSMDHeader() override { return Answer("GetSMDHeader", 0); }
    BOOL SetHeader() override { return Call("SetHeader"); }
    LONG GetPackIndex() override { return Answer("GetPackIndex", 0); }
    BOOL DownloadCRCTable() override { return Call("DownloadCRCTable"); }
    BOOL DownloadBigNANDCRCTable() override { return Call("DownloadBigNANDCRCTable"); }
    BOOL AdapterCheck() override { return Call("AdapterCheck"); }
    BOOL AddDevice() override { return Call("AddDevice"); }
    void BufferEdit() override { Call("BufferEdit"); }
    BOOL SetComMode() override { return Call("SetComMode"); }
    BOOL SetAutoMode() override { return Call("SetAutoMode"); }
    BOOL ChecksumCRC(LONG* type) override {
        *type = Answer("ChecksumCRC.type", 0);
        return Call("ChecksumCRC");
    }
    BOOL SetSector() override { return Call("SetSector"); }
    void SetupEEPROM() override { Call("SetupEEPROM"); }
    void PrintDeviceInfo() override { Call("PrintDeviceInfo"); }
    // Zero by default, so an opened or merged file logs no sums unless a case asks for them.
    BOOL GetChecksumFileLoad() override { return Answer("GetChecksumFileLoad", 0); }
    BOOL GetCRCSumFileLoad() override { return Answer("GetCRCSumFileLoad", 0); }
    std::string GetCheckSumGUI() override { return Text("GetCheckSumGUI"); }
    std::string GetCRCSumGUI() override { return Text("GetCRCSumGUI"); }
    std::string GetCheckSumUnits() override { return Text("GetCheckSumUnits"); }
    std::string GetCRCSumUnits() override { return Text("GetCRCSumUnits"); }

private:
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_);
        calls_.push_back(call);
    }
    // For the getters: nothing is recorded, nothing blocks, and each caller names its own
    // fallback. That differs from Call, where a member without a planned answer succeeds.
    LONG Answer(const std::string& name, LONG fallback) {
        std::lock_guard<std::mutex> lock(m_);
        auto it = answers.find(name);
        return it == answers.end() ? fallback : it->second;
    }
    std::string Text(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_);
        auto it = texts.find(name);
        return it == texts.end() ? std::string() : it->second;
    }
    // Records the call, blocks when asked to, and answers (default TRUE).
    LONG Call(const std::string& call) {
        // Only the part before the parenthesis is the key, so "SelectDevice(AT*)" is looked up as
        // "SelectDevice". Without a parenthesis, find gives npos and substr keeps the whole text.
        const std::string name = call.substr(0, call.find('('));
        std::unique_lock<std::mutex> lock(m_);
        // Recorded before the block, so a held member already stands in the list while the test
        // goes on. Stopping a held Erase therefore gives "Erase", then "SetBreak(0)" and "Break",
        // and last the "SetBreak(0)" of the command's end.
        calls_.push_back(call);
        if (blocking.count(name)) {
            ++entered_;
            cv_.notify_all();
            // The wait gives up the lock while it sleeps; otherwise the test thread could neither
            // read the calls nor hand out the ticket that ends the wait.
            cv_.wait(lock, [&] { return tickets_ > 0; });
            --tickets_;
        }
        auto it = answers.find(name);
        return it == answers.end() ? 1 : it->second;
    }
    BOOL Folder(const std::string& call, std::string* folder) {
        // The call comes first and the folder is replaced afterwards, also when the answer is
        // FALSE.
        const BOOL r = Call(call);
        *folder = Text("folder.out");
        return r;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    // Never lowered: a test reads it before it starts a command and waits for one more.
    int entered_ = 0;
    int tickets_ = 0;
    // Atomic because the window thread and the worker both use it, and it is read without the
    // lock.
    std::atomic<BOOL> flag_{FALSE};
};

// The frame's side: log lines ("file: " for the log file only) and the
// other calls in order.
class FakeHost : public ICommandHost {
public:
    // One record for whatever model code the runner asks about. It has no lock, so tests fill it
    // before a command starts and read it after the command has ended.
    ConfigSettings config{};

    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> lock(m_);
        return log_;
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }

    void AppendLogLine(const std::string& text) override { Add(log_, text); }
    // Lines for the file alone go into the same list under a prefix, so their place among the
    // visible lines is checked too: "file: Stop the process and USB." must stand between "Erase
    // ..." and "Erase Fail.".
    void WriteLogFile(const std::string& text) override { Add(log_, "file: " + text); }
    void UpdateEnableMask(int code, bool idle) override {
        Add(events_, "mask " + std::to_string(code) + (idle ? " end" : " start"));
    }
    ConfigSettings* ModelConfig(int32_t) override { return &config; }
    // Only recorded: no timer runs in these tests, and a queued command goes on when a step calls
    // OnPendingTimer.
    void StartPendingTimer() override { Add(events_, "timer on"); }
    void KillPendingTimer() override { Add(events_, "timer off"); }
    void RefreshTitleAndHeaders() override { Add(events_, "title+headers"); }
    void RefreshHeaderPanels() override { Add(events_, "headers"); }
    void RefreshTitleAndDevicePanel() override { Add(events_, "title+device"); }
    void RefreshFreeSpace() override { Add(events_, "free space"); }
    void ShowFilePanel(const std::string& path) override { Add(events_, "file panel " + path); }
    void SetChecksumPanel(const std::string& text) override { Add(events_, "checksum panel " + text); }
    void SetCRCPanel(const std::string& text) override { Add(events_, "crc panel " + text); }
    void PrepareGangLamps() override { Add(events_, "lamps"); }

private:
    void Add(std::vector<std::string>& to, const std::string& s) {
        // Both the window thread and the worker report to the frame, so each line is added under
        // the lock.
        std::lock_guard<std::mutex> lock(m_);
        to.push_back(s);
    }
    std::mutex m_;
    std::vector<std::string> log_, events_;
};

using Strings = std::vector<std::string>;

// One step of a scenario on the window thread.
struct Step {
    enum Kind {
        Start,     // StartCommand(arg, FALSE), `expect` its result
        // A queued command does not start inside the call, which is why the result is FALSE
        // although the request is kept.
        Queue,     // StartCommand(arg, TRUE), expected FALSE
        Stop,      // Stop()
        // Use one for each held member. The wait that follows would not return if the member were
        // still blocked.
        Release,   // lets the held member return and waits for the command's end
        Timer,     // OnPendingTimer
        Command,   // OnCommand(arg)
        Exit,      // BeginExit()
        StaleEnd,  // EndCommand(arg): the end of an earlier command
        Wait,      // waits for the running command's end
        Current,   // the running command's code is `arg` and its run flag set
        ClearAfter,  // ClearAfterQueuedSearch("asked")
        // Stands for a short command that holds the flag without a worker. It goes through
        // SetBreak, so it leaves a SetBreak(1) and SetBreak(0) pair of its own in the expected
        // calls.
        Flag,        // the run flag set to `arg` as a short command sets it
        ClearNotice,  // the control's notice of its own clear in state `arg`
    } kind;
    // Its meaning depends on the kind: a command code, a menu command, the id of a started
    // command, a flag value or a result state. The other kinds ignore it.
    int arg = 0;
    BOOL expect = TRUE;
    // Read for Start and Timer. The member that the command reaches must be named in the
    // scenario's `blocking`, or the wait for it would not end.
    bool held = false;  // the started command stops in a blocking member; wait until it is there
};

struct Scenario {
    const char* name;
    int32_t model;
    std::map<std::string, LONG> answers;
    // Members that hold the worker, one Release each time they are called.
    std::set<std::string> blocking;
    std::vector<Step> steps;
    // The whole log in order. A command that ran to its end closes with an empty line, hence the
    // "" entries.
    Strings log;
    Strings calls;   // model calls other than the getters
    Strings events{};  // empty: not checked
    // The code that was queued last, or -1 when nothing was queued. The runner keeps the code
    // after that command has run, so it is not a sign that something still waits.
    int pending = -1;
};

// Leaves the worker held inside Erase, so the steps that follow meet a running command. The
// scenario has to list "Erase" as blocking.
const Step kStartErase{Step::Start, CC_ERASE, TRUE, true};
const Step kRelease{Step::Release};

// How the steps play out in TwoQueuedSearchesLeaveOnePending: Erase is held, and both queued
// searches answer FALSE and each ask for the timer. Release ends Erase, giving "mask 4 end". The
// one Timer step gives "timer off" and starts code 0, and the search is held until the second
// Release. The calls hold FindProgrammer once, because the second request took the same pending
// slot as the first. At the end the pending code still reads CC_FIND although nothing waits.
const std::vector<Scenario> kScenarios = {
    {"ProgramDuringEraseIsDropped", MODEL_TVW, {}, {"Erase"},
     {kStartErase, {Step::Start, CC_PROGRAM, FALSE}, {Step::Command, ID_CMD_PROGRAM}, kRelease},
     {"Erase ...", "Erase OK.", ""},
     {"SetBreak(1)", "Erase", "SetBreak(0)"},
     {"mask 4 start", "mask 4 end"}},
    {"TwoQueuedSearchesLeaveOnePending", MODEL_TVK, {}, {"Erase", "FindProgrammer"},
     {kStartErase, {Step::Queue, CC_FIND}, {Step::Queue, CC_FIND}, kRelease, {Step::Timer, 0, TRUE, true}, kRelease},
     {"Erase ...", "Erase OK.", "", "Find Tarvel-K ...", "Find Tarvel-K[100] OK.", ""},
     {"SetBreak(1)", "Erase", "SetBreak(0)", "SetBreak(1)", "FindProgrammer", "InitCurrent(0,0)", "SetBreak(0)"},
     {"mask 4 start", "timer on", "timer on", "mask 4 end", "timer off", "mask 0 start", "title+headers",
      "mask 0 end"},
     CC_FIND},
    // A Clear Buffer asked for behind a queued search follows it on a
    // networked model; a request that takes the pending slot drops it.
    {"ClearBufferAskedBehindAQueuedSearchFollowsIt", MODEL_TVK, {}, {"Erase", "FindProgrammer", "ClearBuffer"},
     {kStartErase, {Step::Queue, CC_FIND}, {Step::ClearAfter}, kRelease, {Step::Timer, 0, TRUE, true}, kRelease,
      {Step::Timer, 0, TRUE, true}, kRelease},
     {"Erase ...", "Erase OK.", "", "Find Tarvel-K ...", "Find Tarvel-K[100] OK.", "", "Clear Buffer ...",
      "Clear Buffer OK.", "Buffer cleared: asked.", ""},
     {"SetBreak(1)", "Erase", "SetBreak(0)", "SetBreak(1)", "FindProgrammer", "InitCurrent(0,0)", "SetBreak(0)",
      "SetBreak(1)", "ClearBuffer", "SetBreak(0)"},
     {},
     CC_CLEAR_BUFFER},
    {"ClearBufferAskedBehindAReplacedSearchIsDropped", MODEL_TVK, {}, {"Erase", "Program"},
     {kStartErase, {Step::Queue, CC_FIND}, {Step::ClearAfter}, {Step::Queue, CC_PROGRAM}, {Step::Queue, CC_FIND},
      kRelease, {Step::Timer, 0, TRUE, false}, {Step::Wait}},
     {"Erase ...", "Erase OK.", "", "Find Tarvel-K ...", "Find Tarvel-K[100] OK.", ""},
     {"SetBreak(1)", "Erase", "SetBreak(0)", "SetBreak(1)", "FindProgrammer", "InitCurrent(0,0)", "SetBreak(0)"},
     {},
     CC_FIND},
    // A search asked for while another search runs (the operator chose a
    // model meanwhile) is not replaced by the Clear Buffer the running search
    // asks for at its end: it runs next and clears after itself.
    {"SearchAskedDuringASearchIsNotReplacedByItsClearBuffer", MODEL_TVW, {}, {"FindProgrammer", "ClearBuffer"},
     {{Step::Start, CC_FIND, TRUE, true}, {Step::Queue, CC_FIND}, {Step::ClearAfter}, kRelease,
      {Step::Timer, 0, TRUE, true}, kRelease, {Step::Timer, 0, TRUE, true}, kRelease},
     {"Find Tarvel-W ...", "Find Tarvel-W[100] OK.", "", "Find Tarvel-W ...", "Find Tarvel-W[100] OK.", "",
      "Clear Buffer ...", "Clear Buffer OK.", "Buffer cleared: the search for Tarvel-W units.", ""},
     {"SetBreak(1)", "FindProgrammer", "InitCurrent(0,0)", "SetBreak(0)", "SetBreak(1)", "FindProgrammer",
      "InitCurrent(0,0)", "SetBreak(0)", "SetBreak(1)", "ClearBuffer", "SetBreak(0)"},
     {},
     CC_CLEAR_BUFFER},
    // The timer start that the worker asked for arrives after the tick that
    // already started the Clear Buffer: it starts nothing a second time.
    {"LateTimerStartRunsThePendingCommandOnce", MODEL_TVW, {{"FindProgrammer", 0}}, {"FindProgrammer", "ClearBuffer"},
     {{Step::Start, CC_FIND, TRUE, true}, {Step::Queue, CC_CLEAR_BUFFER}, kRelease, {Step::Timer, 0, TRUE, true},
      kRelease, {Step::Timer}, kRelease},
     {"Find Tarvel-W ...", "Find Tarvel-W Fail.", "", "Clear Buffer ...", "Clear Buffer OK.",
      "Buffer cleared: the search for Tarvel-W units.", ""},
     {"SetBreak(1)", "FindProgrammer", "InitCurrent(0,0)", "SetBreak(0)", "SetBreak(1)", "ClearBuffer",
      "SetBreak(0)"},
     {"mask 0 start", "timer on", "timer on", "title+headers", "mask 0 end", "timer off", "mask 26 start",
      "mask 26 end", "timer off"},
     CC_CLEAR_BUFFER},
    // The dialog's search started at once: the Clear Buffer asked for behind
    // it waits for its end.
    {"ClearBufferAskedBehindASearchThatStartedFollowsIt", MODEL_TVK, {}, {"FindProgrammer", "ClearBuffer"},
     {{Step::Start, CC_FIND, TRUE, true}, {Step::ClearAfter}, kRelease, {Step::Timer}, kRelease},
     {"Find Tarvel-K ...", "Find Tarvel-K[100] OK.", "", "Clear Buffer ...", "Clear Buffer OK.",
      "Buffer cleared: asked.", ""},
     {"SetBreak(1)", "FindProgrammer", "InitCurrent(0,0)", "SetBreak(0)", "SetBreak(1)", "ClearBuffer",
      "SetBreak(0)"},
     {},
     CC_CLEAR_BUFFER},
    // A short command holds the run flag when the timer comes: the queued
    // search waits for the next tick instead of being lost.
    {"PendingSearchWaitsOutAShortCommand", MODEL_TVK, {}, {"Erase"},
     {kStartErase, {Step::Queue, CC_FIND}, kRelease, {Step::Flag, TRUE}, {Step::Timer}, {Step::Flag, FALSE},
      {Step::Timer}, {Step::Wait}},
     {"Erase ...", "Erase OK.", "", "Find Tarvel-K ...", "Find Tarvel-K[100] OK.", ""},
     {"SetBreak(1)", "Erase", "SetBreak(0)", "SetBreak(1)", "SetBreak(0)", "SetBreak(1)", "FindProgrammer",
      "InitCurrent(0,0)", "SetBreak(0)"},
     {"mask 4 start", "timer on", "mask 4 end", "timer off", "timer on", "timer off", "mask 0 start", "title+headers",
      "mask 0 end"},
     CC_FIND},
    {"SearchWithoutUnitsOnUsbModelQueuesClearBuffer", MODEL_TVW, {{"FindProgrammer", 0}}, {"ClearBuffer"},
     {{Step::Start, CC_FIND}, {Step::Wait}, {Step::Timer, 0, TRUE, true}, kRelease},
     {"Find Tarvel-W ...", "Find Tarvel-W Fail.", "", "Clear Buffer ...", "Clear Buffer OK.",
      "Buffer cleared: the search for Tarvel-W units.", ""},
     {"SetBreak(1)", "FindProgrammer", "InitCurrent(0,0)", "SetBreak(0)", "SetBreak(1)", "ClearBuffer",
      "SetBreak(0)"},
     {"mask 0 start", "timer on", "title+headers", "mask 0 end", "timer off", "mask 26 start", "mask 26 end"},
     CC_CLEAR_BUFFER},
    // A Clear Buffer that fails (no library yet) says no cause of a clear.
    {"FailedClearBufferSaysNoCause", MODEL_TVW, {{"FindProgrammer", 0}, {"ClearBuffer", 0}}, {"ClearBuffer"},
     {{Step::Start, CC_FIND}, {Step::Wait}, {Step::Timer, 0, TRUE, true}, kRelease},
     {"Find Tarvel-W ...", "Find Tarvel-W Fail.", "", "Clear Buffer ...", "Clear Buffer Fail.", ""},
     {"SetBreak(1)", "FindProgrammer", "InitCurrent(0,0)", "SetBreak(0)", "SetBreak(1)", "ClearBuffer",
      "SetBreak(0)"},
     {},
     CC_CLEAR_BUFFER},
    {"StopDuringEraseBreaksTheUnits", MODEL_TVW, {{"Erase", 0}}, {"Erase"},
     {kStartErase, {Step::Command, ID_CMD_STOP}, kRelease},
     {"Erase ...", "file: Stop the process and USB.", "Erase Fail.", ""},
     {"SetBreak(1)", "Erase", "SetBreak(0)", "Break", "SetBreak(0)"}},
    {"StopDuringSelectDeviceOnlyClearsTheFlag", MODEL_TVW, {{"SelectDevice", 0}}, {"SelectDevice"},
     {{Step::Start, CC_SELECT_DEVICE, TRUE, true}, {Step::Stop}, kRelease},
     {"Select Device ...", "file: Stop the process.", "Select Device Fail.", ""},
     {"SetBreak(1)", "SelectDevice()", "SetBreak(0)", "SetBreak(0)"}},
    // A control that clears its new buffer inside a selection says why the
    // buffer was cleared only once the clear ended well.
    {"ClearInsideASelectionThatFailedSaysNoCause", MODEL_TVK, {{"SelectDevice", 0}}, {"SelectDevice"},
     {{Step::Start, CC_SELECT_DEVICE, TRUE, true}, {Step::ClearNotice, -1}, {Step::ClearNotice, 0}, kRelease},
     {"Select Device ...", "Clear Buffer ...", "Clear Buffer Fail.", "Select Device Fail.", ""},
     {"SetBreak(1)", "SelectDevice()", "SetBreak(0)"}},
    {"ClearInsideASelectionThatClearedSaysItsCause", MODEL_TVK, {}, {"SelectDevice"},
     {{Step::Start, CC_SELECT_DEVICE, TRUE, true}, {Step::ClearNotice, -1}, {Step::ClearNotice, 1}, kRelease},
     {"Select Device ...", "Clear Buffer ...",
      "Buffer cleared: the device buffer was made again and \"Buffer clear before selecting new device.\" is ticked.",
      "Select Device OK.", ""},
     {"SetBreak(1)", "SelectDevice()", "SetBreak(0)"}},
    {"StopWhileIdleDoesNothing", MODEL_TVW, {}, {}, {{Step::Stop}}, {}, {}, {}},
    {"AfterStopANewCommandWaitsForTheStoppedWorker", MODEL_TVW, {{"Erase", 0}}, {"Erase", "Program"},
     {kStartErase, {Step::Stop}, {Step::Start, CC_PROGRAM, FALSE}, {Step::Queue, CC_PROGRAM}, kRelease,
      {Step::Timer, 0, TRUE, true}, kRelease},
     {"Erase ...", "file: Stop the process and USB.", "Erase Fail.", "", "Program ...", "Program OK.", ""},
     {"SetBreak(1)", "Erase", "SetBreak(0)", "Break", "SetBreak(0)", "SetBreak(1)", "Program", "SetBreak(0)"},
     {},
     CC_PROGRAM},
    {"WhileExitingNoCommandStarts", MODEL_TVW, {{"Erase", 0}}, {"Erase"},
     {kStartErase, {Step::Exit}, {Step::Queue, CC_FIND}, {Step::Stop}, kRelease, {Step::Timer},
      {Step::Start, CC_PROGRAM, FALSE}, {Step::Command, ID_CMD_SELECT_COMM_MODE}},
     {"Erase ...", "file: Stop the process and USB.", "Erase Fail.", ""},
     {"SetBreak(1)", "Erase", "SetBreak(0)", "Break", "SetBreak(0)"},
     {"mask 4 start", "timer off", "mask 4 end", "timer off"}},
    {"StaleEndLeavesTheNewerCommand", MODEL_TVW, {}, {"Erase", "Program"},
     {kStartErase, kRelease, {Step::Start, CC_PROGRAM, TRUE, true}, {Step::StaleEnd, 1}, {Step::Current, CC_PROGRAM},
      {Step::Start, CC_READ, FALSE}, kRelease},
     {"Erase ...", "Erase OK.", "", "Program ...", "Program OK.", ""},
     {"SetBreak(1)", "Erase", "SetBreak(0)", "SetBreak(1)", "Program", "SetBreak(0)"},
     {"mask 4 start", "mask 4 end", "mask 6 start", "mask 6 end"}},
    {"ShortCommandWhileRunningDoesNothing", MODEL_TVW, {}, {"Erase"},
     {kStartErase, {Step::Command, ID_CMD_SELECT_COMM_MODE}, {Step::Command, ID_CMD_EDIT_BUFFER}, kRelease},
     {"Erase ...", "Erase OK.", ""},
     {"SetBreak(1)", "Erase", "SetBreak(0)"}},
    {"SelectCommModeLogsItsTexts", MODEL_TVW, {}, {}, {{Step::Command, ID_CMD_SELECT_COMM_MODE}},
     {"Set Communication Mode ...", "Set Communication Mode OK.", ""},
     {"SetBreak(1)", "SetComMode", "SetBreak(0)"}},
    {"ConfigAutoFailure", MODEL_TVK, {{"SetAutoMode", 0}}, {}, {{Step::Command, ID_CMD_CONFIG_AUTO}},
     {"Set Auto Mode ...", "Set Auto Mode Fail.", ""},
     {"SetBreak(1)", "SetAutoMode", "SetBreak(0)"}},
    {"SectorSettingRefreshesOnSuccess", MODEL_TVN, {}, {}, {{Step::Command, ID_CMD_SECTOR_SETTING}},
     {"Sector Setting ...", "Sector Setting OK.", ""},
     {"SetBreak(1)", "SetSector", "SetBreak(0)"},
     {"title+device"}},
    {"SectorSettingAbsentOnTarvelZ", MODEL_TVZ, {}, {}, {{Step::Command, ID_CMD_SECTOR_SETTING}}, {}, {}, {}},
    {"EditBufferLogsNothing", MODEL_TVZ, {}, {}, {{Step::Command, ID_CMD_EDIT_BUFFER}}, {},
     {"SetBreak(1)", "BufferEdit", "SetBreak(0)"}},
    {"ChecksumDialogCancelled", MODEL_TVW, {{"ChecksumCRC", 0}}, {}, {{Step::Command, ID_CMD_CHECKSUM}}, {},
     {"SetBreak(1)", "ChecksumCRC", "SetBreak(0)"},
     {}},
    {"ChecksumDialogStartsUnitChecksum", MODEL_TVK, {{"ChecksumCRC.type", CC_CHECKSUM_UNITS}}, {},
     {{Step::Command, ID_CMD_CHECKSUM}, {Step::Wait}},
     {"Checksum Tarvel-K ...", "CheckSum : 1A2Bh, CRCSum : 3C4Dh", "Checksum Tarvel-K OK.", ""},
     {"SetBreak(1)", "ChecksumCRC", "SetBreak(0)", "SetBreak(1)", "ChecksumCRCUnits", "SetBreak(0)"}},
    {"CrcTableKeyOnTarvelZDoesNothing", MODEL_TVZ, {}, {}, {{Step::Command, ID_CMD_CRC_TABLE}}, {}, {}, {}},
    {"CrcTableBigNandAt249", MODEL_TVW, {{"GetPackIndex", 249}}, {}, {{Step::Command, ID_CMD_CRC_TABLE}, {Step::Wait}},
     {"Download CRC Table ...", "Download CRC Table OK.", ""},
     {"SetBreak(1)", "DownloadBigNANDCRCTable", "SetBreak(0)"}},
    {"CrcTablePlainAt250", MODEL_TVW, {{"GetPackIndex", 250}}, {}, {{Step::Command, ID_CMD_CRC_TABLE}, {Step::Wait}},
     {"Download CRC Table ...", "Download CRC Table OK.", ""},
     {"SetBreak(1)", "DownloadCRCTable", "SetBreak(0)"}},
    {"CrcTableBigNandOnTarvelPFails", MODEL_TVP, {{"GetPackIndex", 200}}, {},
     {{Step::Command, ID_CMD_CRC_TABLE}, {Step::Wait}},
     {"Download CRC Table ...", "Download CRC Table Fail.", ""},
     {"SetBreak(1)", "SetBreak(0)"}},
    {"ProgramVerifyUnsupportedOnTarvelK", MODEL_TVK, {}, {}, {{Step::Command, ID_CMD_PROGRAM_VERIFY}, {Step::Wait}},
     {"Program & Verify ...", "Program & Verify Fail.", ""},
     {"SetBreak(1)", "SetBreak(0)"}},
    {"AdapterUseCountAbsentOnTarvelP", MODEL_TVP, {}, {}, {{Step::Command, ID_CMD_ADAPTER_USE_COUNT}}, {}, {}, {}},
    {"CalibrationBootOnlyOnTarvelZ", MODEL_TVZ, {}, {}, {{Step::Command, ID_CMD_CALIBRATION_BOOT}, {Step::Wait}},
     {"Download Calibration Boot Firmware ...", "Download Calibration Boot Firmware OK.", ""},
     {"SetBreak(1)", "DownloadFW(,0001)", "SetBreak(0)"}},
    {"CalibrationBootAbsentOnTarvelW", MODEL_TVW, {}, {}, {{Step::Command, ID_CMD_CALIBRATION_BOOT}}, {}, {}, {}},
    {"HeaderEditCancelledIsNotOk", MODEL_TVW, {{"SetHeader", 0}}, {}, {{Step::Start, CC_HEADER}, {Step::Wait}},
     {"Header ...", "Header Fail.", ""},
     {"SetBreak(1)", "SetHeader", "SetBreak(0)"}},
    {"HeaderRefusedForSmdHeader", MODEL_TVW, {{"GetSMDHeader", 1}}, {}, {{Step::Start, CC_HEADER}, {Step::Wait}},
     {"Header ...", "The NOR SMD header editing is impossible.", ""},
     {"SetBreak(1)", "SetBreak(0)"}},
    {"HeaderOnNetworkedModelIsOk", MODEL_TVK, {{"SetHeader", 0}}, {}, {{Step::Start, CC_HEADER}, {Step::Wait}},
     {"Header ...", "CheckSum : 1A2Bh, CRCSum : 3C4Dh", "Header OK.", ""},
     {"SetBreak(1)", "SetHeader", "SetBreak(0)"},
     {"mask 32 start", "headers", "checksum panel 1A2B", "crc panel 3C4D", "mask 32 end"}},
    {"ControlOnlyCodeFails", MODEL_TVW, {}, {}, {{Step::Start, CC_CRC}, {Step::Wait}},
     {"CRCSum ...", "CRCSum Fail.", ""},
     {"SetBreak(1)", "SetBreak(0)"}},
};

// GoogleTest finds this through the namespace of the type, so it has to stay next to it. Failures
// then print the scenario's name instead of the bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class RunnerScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(RunnerScenario, LogCallsAndState) {
    const Scenario& s = GetParam();
    FakeModel model;
    model.model = s.model;
    model.answers = s.answers;
    model.blocking = s.blocking;
    // The sums of the buffer and of the units are the same here, so these scenarios do not show
    // which of them was read; the report table uses different ones for that.
    model.texts = {{"GetCheckSumGUI", "1A2B"}, {"GetCRCSumGUI", "3C4D"},
                   {"GetCheckSumUnits", "1A2B"}, {"GetCRCSumUnits", "3C4D"}};
    FakeHost host;
    {
        CCommandRunner runner(model, host);
        // Declared after the runner and so destroyed before it. When an ASSERT leaves the test
        // early, a held worker is let go before the runner's own destruction begins.
        struct Opener {
            FakeModel& m;
            ~Opener() { m.ReleaseAll(); }
        } opener{model};
        for (const Step& step : s.steps) {
            switch (step.kind) {
                case Step::Start: {
                    // Read before the start, because the worker may be inside the member before
                    // StartCommand returns. With one earlier held command the count is 1, and the
                    // wait is for 2.
                    const int held = model.Entered();
                    EXPECT_EQ(runner.StartCommand(step.arg, FALSE), step.expect) << "start " << step.arg;
                    if (step.held) model.WaitEntered(held + 1);
                    break;
                }
                case Step::Queue: EXPECT_FALSE(runner.StartCommand(step.arg, TRUE)); break;
                // Stop clears the run flag at once, and during Erase it calls Break as well, while
                // during Select Device it does not. The command's end clears the flag again, so a
                // stopped command shows two SetBreak(0).
                case Step::Stop: runner.Stop(); break;
                // The text is the cause that the log gives once the clear has succeeded: "Buffer
                // cleared: asked.". If another command takes the pending slot first, the clear is
                // dropped with its cause.
                case Step::ClearAfter: runner.ClearAfterQueuedSearch("asked"); break;
                case Step::Flag: model.SetBreak(step.arg); break;
                // Reports a clear of the buffer that the control makes inside another command.
                // State -1 logs its start, 0 its failure, and 1 logs the cause where a Clear
                // Buffer command would first say OK.
                case Step::ClearNotice: runner.ReportCommandResult(CC_CLEAR_BUFFER, step.arg); break;
                case Step::Release:
                    // The order matters: waiting first would block this thread for good, since the
                    // worker needs the ticket to finish.
                    model.Release();
                    runner.WaitForEnd(-1);
                    break;
                case Step::Timer: {
                    const int held = model.Entered();
                    // A tick turns the timer off and starts the waiting command. If the run flag
                    // is taken, it asks for the timer again, seen as "timer off", "timer on" in
                    // PendingSearchWaitsOutAShortCommand. With nothing waiting it starts nothing,
                    // as the last tick of LateTimerStartRunsThePendingCommandOnce shows.
                    runner.OnPendingTimer(-1);
                    if (step.held) model.WaitEntered(held + 1);
                    break;
                }
                case Step::Command: runner.OnCommand(static_cast<UINT>(step.arg)); break;
                // After this, starts, queued requests, ticks and menu commands have no effect, but
                // Stop still reaches the command that is running.
                case Step::Exit: runner.BeginExit(); break;
                // The argument is the id of one started command, not a command code. In the
                // scenario that uses it, 1 is the finished Erase, and ending it again must leave
                // the running Program as it is.
                case Step::StaleEnd: runner.EndCommand(static_cast<CommandId>(step.arg)); break;
                case Step::Wait: runner.WaitForEnd(-1); break;
                case Step::Current:
                    // A stale end that was wrongly accepted would show here as code -1 or a
                    // cleared flag. The assertion ends the test, and the opener above then frees
                    // the worker.
                    ASSERT_EQ(runner.CurrentCode(), step.arg);
                    ASSERT_TRUE(model.GetBreak());
                    break;
            }
        }
        runner.WaitForEnd(-1);
        // -1 is the code while nothing runs. PendingCode and HasPending are checked apart because
        // the first keeps its value after the command has run.
        EXPECT_EQ(runner.CurrentCode(), -1);
        EXPECT_EQ(runner.PendingCode(), s.pending);
        EXPECT_FALSE(runner.HasPending());
    }
    // Compared after the runner is gone, so nothing can be added to the lists any more.
    EXPECT_EQ(host.Log(), s.log);
    Strings calls;
    for (const std::string& c : model.Calls())
        if (c.rfind("Get", 0) != 0) calls.push_back(c);
    EXPECT_EQ(calls, s.calls);
    if (!s.events.empty()) {
        EXPECT_EQ(host.Events(), s.events);
    }
    EXPECT_FALSE(model.GetBreak());
}

// The scenario names become the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, RunnerScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// Results written as the worker's texts, with the refreshes that go with them.
struct ReportCase {
    const char* name;
    int32_t model;
    // 1 makes the search lines say "Tarvel" without the model, both at the start and on failure; a
    // search that succeeds still names the model found.
    int autoSelect;
    int code;
    // -1 is the start of a command, 0 its failure and 1 its success. With other values an empty
    // line is written.
    int state;
    std::map<std::string, LONG> answers;
    Strings log;
    Strings events;
};

// In FindOkAutomaticTwoUnits the planned count is 2, so the log has a line for serial 100 and one
// for 101, and the lamps are prepared before the title is refreshed. The same count with the
// unknown model 7 gives no unit lines and no lamps. Code 40 has no texts and reads "Unknown ...",
// while CC_SEARCH does have its place and writes an empty line.
const std::vector<ReportCase> kReports = {
    {"FindStartAutomatic", MODEL_TVZ, 1, CC_FIND, -1, {}, {"Find Tarvel ..."}, {}},
    {"FindStartByModel", MODEL_TVN, 0, CC_FIND, -1, {}, {"Find Tarvel-N ..."}, {}},
    {"FindStartUnknownModel", 7, 0, CC_FIND, -1, {}, {""}, {}},
    {"FindFailAutomatic", MODEL_TVW, 1, CC_FIND, 0, {}, {"Find Tarvel Fail."}, {"title+headers"}},
    {"FindOkAutomaticTwoUnits", MODEL_TVZ, 1, CC_FIND, 1, {{"GetDeviceCount", 2}},
     {"Find Tarvel-Z[100] OK.", "Find Tarvel-Z[101] OK."}, {"lamps", "title+headers"}},
    {"FindOkUnknownModelNoUnitLines", 7, 0, CC_FIND, 1, {{"GetDeviceCount", 2}}, {}, {"title+headers"}},
    {"UploadLibraryOk", MODEL_TVW, 0, CC_UPLOAD_LIBRARY, 1, {}, {"Upload Library OK."}, {"free space"}},
    {"SelectDeviceFail", MODEL_TVW, 0, CC_SELECT_DEVICE, 0, {}, {"Select Device Fail."},
     {"title+device", "free space"}},
    {"FileOpenOkWithChecksum", MODEL_TVK, 0, CC_FILE_OPEN, 1, {{"GetCRCSumFileLoad", 1}},
     {"CheckSum : 1A2Bh, CRCSum : 3C4Dh", "File Open OK."},
     {"checksum panel 1A2B", "crc panel 3C4D", "file panel /data/a.bin", "free space", "headers"}},
    {"FileOpenFailShowsTheSumsOfTheBuffer", MODEL_TVW, 0, CC_FILE_OPEN, 0, {{"GetChecksumFileLoad", 1}},
     {"File Open Fail."}, {"checksum panel 1A2B", "crc panel 3C4D"}},
    {"MergeOkWithoutChecksum", MODEL_TVK, 0, CC_FILE_MERGE, 1, {}, {"File Open OK."},
     {"file panel /data/a.bin", "free space", "headers"}},
    {"UploadDataOk", MODEL_TVW, 0, CC_DATA_UPLOAD, 1, {{"GetChecksumFileLoad", 1}},
     {"CheckSum : 1A2Bh, CRCSum : 3C4Dh", "Upload Data OK."}, {"checksum panel 1A2B", "crc panel 3C4D", "headers"}},
    {"ChecksumGuiOk", MODEL_TVW, 0, CC_CHECKSUM_CONTROL, 1, {}, {"CheckSum : 1A2Bh, CRCSum : 3C4Dh", "Checksum GUI OK."},
     {"checksum panel 1A2B", "crc panel 3C4D"}},
    {"ChecksumOk", MODEL_TVW, 0, CC_CHECKSUM, 1, {}, {"CheckSum : 1A2Bh", "Checksum OK."}, {"checksum panel 1A2B"}},
    {"CrcOk", MODEL_TVW, 0, CC_CRC, 1, {}, {"CRCSum : 3C4Dh", "CRCSum OK."}, {"crc panel 3C4D"}},
    {"UnitChecksumFailNamesModel", MODEL_TVP, 0, CC_CHECKSUM_UNITS, 0, {}, {"Checksum Tarvel-P Fail."}, {}},
    {"UnitChecksumOkKeepsPanels", MODEL_TVN, 0, CC_CHECKSUM_UNITS, 1, {},
     {"CheckSum : 5E6Fh, CRCSum : 7A8Bh", "Checksum Tarvel-N OK."}, {}},
    {"SearchCodeWritesEmptyLine", MODEL_TVW, 0, CC_SEARCH, 1, {}, {""}, {}},
    {"CodeAboveTableIsUnknown", MODEL_TVW, 0, 40, -1, {}, {"Unknown ..."}, {}},
    {"OtherStateWritesEmptyLine", MODEL_TVW, 0, CC_READ, 2, {}, {""}, {}},
    {"UsbFirmwareSharesCodeOneTexts", MODEL_TVW, 0, CC_DOWNLOAD_USB_FIRMWARE, 1, {}, {"Download Firmware OK."}, {}},
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class RunnerReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(RunnerReport, WritesTextsAndRefreshes) {
    const ReportCase& c = GetParam();
    FakeModel model;
    model.model = c.model;
    model.autoSelect = c.autoSelect;
    model.answers = c.answers;
    // The buffer's sums and the units' sums differ, so each expected line shows which pair was
    // read. UnitChecksumOkKeepsPanels logs 5E6F and 7A8B and leaves the panels alone, because
    // those show the buffer.
    model.texts = {{"GetCheckSumGUI", "1A2B"}, {"GetCRCSumGUI", "3C4D"},
                   {"GetCheckSumUnits", "5E6F"}, {"GetCRCSumUnits", "7A8B"}};
    FakeHost host;
    CCommandRunner runner(model, host);
    // Set first because the reports of an opened or merged file show this path in the file panel.
    runner.SetDataFilePath("/data/a.bin");
    // Called directly on the test's thread with no command started, so the lists hold what the
    // report alone does: no mask changes, no run flag and no closing empty line.
    runner.ReportCommandResult(c.code, c.state);
    EXPECT_EQ(host.Log(), c.log);
    EXPECT_EQ(host.Events(), c.events);
}

INSTANTIATE_TEST_SUITE_P(Table, RunnerReport, ::testing::ValuesIn(kReports),
                         [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

// What the worker hands the control and keeps of its answers.
TEST(CommandRunnerTest, FirmwareFolderIsHandedInAndKept) {
    FakeModel model;
    model.model = MODEL_TVW;
    // Longer than the settings field, to show that the folder handed back is cut to 259 characters
    // instead of running over the end.
    model.texts["folder.out"] = std::string(300, 'f');
    FakeHost host;
    host_settings::SetField(host.config.FirmwareFolder, "/fw");
    host_settings::SetField(host.config.PackageFolder, "/pkg");
    CCommandRunner runner(model, host);
    ASSERT_TRUE(runner.StartCommand(CC_DOWNLOAD_START_BOOT, FALSE));
    runner.WaitForEnd(-1);
    // Changed only after the first command has ended, since the worker reads this map.
    model.texts["folder.out"] = "/pkg2";
    ASSERT_TRUE(runner.StartCommand(CC_DOWNLOAD_SELECTED_PACKAGE, FALSE));
    runner.WaitForEnd(-1);
    const Strings calls = model.Calls();
    // The four digits are the flags: starting the boot download sets the first two. Each command
    // must use and update its own folder, so the later package command leaves the 259 characters
    // of the firmware folder in place.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "DownloadFW(/fw,1100)"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "DownloadSelPackage(/pkg)"), calls.end());
    EXPECT_EQ(host_settings::FieldText(host.config.FirmwareFolder), std::string(259, 'f'));
    EXPECT_EQ(host_settings::FieldText(host.config.PackageFolder), "/pkg2");
}

TEST(CommandRunnerTest, SelectDeviceAndConfigWriteTheModelRecord) {
    FakeModel model;
    model.model = MODEL_TVK;
    // The selection is planned to fail, yet its filter and its device number must still be kept.
    // The serial number -2 shows that a negative unit number survives on its way to the record.
    model.answers = {{"SelectDevice", 0}, {"GetSelectDevice", 42}, {"GetSerialNO", -2}};
    model.texts["SelectDevice.out"] = "AT29*";
    FakeHost host;
    CCommandRunner runner(model, host);
    runner.SetDeviceFilter("AT*");
    ASSERT_TRUE(runner.StartCommand(CC_SELECT_DEVICE, FALSE));
    runner.WaitForEnd(-1);
    EXPECT_EQ(runner.DeviceFilter(), "AT29*");
    EXPECT_EQ(host.config.SelectedDevice, 42);  // whatever the result
    ASSERT_TRUE(runner.StartCommand(CC_CONFIGURATION, FALSE));
    runner.WaitForEnd(-1);
    EXPECT_EQ(host.config.UnitNumber, -2);
    // The failure appears in the log only; the record was updated all the same.
    const Strings log = host.Log();
    EXPECT_EQ(log, (Strings{"Select Device ...", "Select Device Fail.", "", "Config ...", "Config OK.", ""}));
}

TEST(CommandRunnerTest, FileOpenKeepsThePathAndShowsIt) {
    FakeModel model;
    model.model = MODEL_TVW;
    // Differs from the path set below, so the panel event shows that the path the control handed
    // back replaces the old one before the panel is refreshed.
    model.texts["FileOpen.out"] = "/data/b.hex";
    FakeHost host;
    CCommandRunner runner(model, host);
    runner.SetDataFilePath("/data/a.bin");
    ASSERT_TRUE(runner.StartCommand(CC_FILE_OPEN, FALSE));
    runner.WaitForEnd(-1);
    EXPECT_EQ(runner.DataFilePath(), "/data/b.hex");
    const Strings events = host.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "file panel /data/b.hex"), events.end());
}

// The keys Download Data was given with choose the member.
TEST(CommandRunnerTest, DownloadDataChoosesByKeysAndModel) {
    struct Case {
        int32_t model;
        bool ctrl, left;
        const char* call;  // null: no call, the command fails
    };
    // On Tarvel-W, Tarvel-Z and Tarvel-P the file is chosen with Ctrl and the left button
    // together: Ctrl alone, or the button alone, sends the buffer's data. On Tarvel-K Ctrl is
    // enough, and on Tarvel-N the button without Ctrl still sends data. A model code outside the
    // five reaches no member and the command fails.
    const Case cases[] = {
        {MODEL_TVW, true, false, "DownloadData"}, {MODEL_TVW, true, true, "DownloadFile"},
        {MODEL_TVZ, false, true, "DownloadData"}, {MODEL_TVP, true, true, "DownloadFile"},
        {MODEL_TVK, true, false, "DownloadFile"}, {MODEL_TVN, false, false, "DownloadData"},
        {MODEL_TVN, false, true, "DownloadData"}, {7, true, true, nullptr},
    };
    for (const Case& c : cases) {
        FakeModel model;
        model.model = c.model;
        FakeHost host;
        CCommandRunner runner(model, host);
        runner.OnCommand(ID_CMD_DOWNLOAD_DATA, CommandKeys{c.ctrl, c.left});
        runner.WaitForEnd(-1);
        // The run flag goes up and down even when no member is called.
        const Strings expected = c.call ? Strings{"SetBreak(1)", c.call, "SetBreak(0)"} : Strings{"SetBreak(1)", "SetBreak(0)"};
        EXPECT_EQ(model.Calls(), expected) << c.model << c.ctrl << c.left;
        // Entry 0 is the start line, so entry 1 is the result.
        EXPECT_EQ(host.Log()[1], c.call ? "Download Data OK." : "Download Data Fail.");
    }
}

TEST(CommandRunnerTest, TextTable) {
    EXPECT_EQ(CommandText(CC_FILE_MERGE, -1), "File Open ...");
    EXPECT_EQ(CommandText(CC_DOWNLOAD_SELECTED_PACKAGE, 0), "Download Package Fail.");
    // The table's failure text for this code is the refusal of an SMD header. A cancelled edit
    // logs "Header Fail." instead, as HeaderEditCancelledIsNotOk expects.
    EXPECT_EQ(CommandText(CC_HEADER, 0), "The NOR SMD header editing is impossible.");
    EXPECT_EQ(CommandText(CC_SEARCH, 1), "");
    // A code below the table is treated like one above it, and a state other than -1, 0 and 1
    // gives an empty text for a known code too.
    EXPECT_EQ(CommandText(-3, 1), "Unknown OK.");
    EXPECT_EQ(CommandText(CC_ADD_DEVICE, 1), "Add Device OK.");
    EXPECT_EQ(CommandText(CC_ADD_DEVICE, 7), "");
}

// The runner over the real facade: the worker's calls reach the current
// model's control, and the run flag reaches all five.
class CommandRunnerFacadeTest : public tvtest::IsolatedTest {};

TEST_F(CommandRunnerFacadeTest, ConfigAndSelectDeviceReachTheCurrentControl) {
    // Two models get fake controls, so the test can show both that the current one is called and
    // that the other one is left alone.
    tvtest::FakeModels models(env, {MODEL_TVW, MODEL_TVK});
    models.facade.SetModelCode(MODEL_TVK);
    models.Answer(MODEL_TVK, "GetSerialNO", Variant::I2(-3));
    models.Answer(MODEL_TVK, "GetSelectDevice", Variant::I4(17));
    models.Answer(MODEL_TVK, "SelectDevice", Variant::Bool(true));
    // Each model has a module file of its own, so each control's calls are read through the
    // function found in its own module.
    const std::string path = platform::JoinPath(env.moduleDir(), TarvelKModel().moduleFile);
    auto calls = reinterpret_cast<FakeControlCallsFn>(platform::ModuleSymbol(platform::LoadModule(path), "FakeControlCalls"));
    const std::string pathW = platform::JoinPath(env.moduleDir(), TarvelWModel().moduleFile);
    auto callsW = reinterpret_cast<FakeControlCallsFn>(platform::ModuleSymbol(platform::LoadModule(pathW), "FakeControlCalls"));
    ASSERT_TRUE(calls && callsW);

    CFacadeCommandModel model(models.facade);
    FakeHost host;
    CCommandRunner runner(model, host);
    ASSERT_TRUE(runner.StartCommand(CC_CONFIGURATION, FALSE));
    runner.WaitForEnd(-1);
    ASSERT_TRUE(runner.StartCommand(CC_SELECT_DEVICE, FALSE));
    runner.WaitForEnd(-1);
    EXPECT_EQ(host.config.UnitNumber, -3);
    EXPECT_EQ(host.config.SelectedDevice, 17);
    EXPECT_EQ(host.Log(), (Strings{"Config ...", "Config OK.", "", "Select Device ...", "Select Device OK.", ""}));

    // The fake controls record member ids. Each id is turned back into a name through the wrapper
    // of the control that was called, with the first argument added in parentheses when there is
    // one.
    auto names = [](const std::vector<FakeCall>& seen, CDispatchWrapper& w) {
        Strings out;
        for (const FakeCall& c : seen)
            for (const auto& m : w.members())
                if (m.id == c.id) out.push_back(std::string(m.name) + (c.args.empty() ? std::string() : "(" + c.args[0] + ")"));
        return out;
    };
    // Read only after the last WaitForEnd, when no worker is adding calls.
    const Strings seenK = names(*calls(), models.facade.m_TVK);
    const Strings seenW = names(*callsW(), models.facade.m_TVW);
    auto has = [](const Strings& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    EXPECT_TRUE(has(seenK, "SetConfig"));
    EXPECT_TRUE(has(seenK, "GetSerialNO"));
    EXPECT_TRUE(has(seenK, "GetSelectDevice"));
    EXPECT_FALSE(has(seenW, "SetConfig"));
    EXPECT_FALSE(has(seenW, "GetSerialNO"));
    // The run flag goes to every control, the current one and the others.
    EXPECT_EQ(std::count_if(seenW.begin(), seenW.end(), [](const std::string& n) { return n.rfind("SetBreak", 0) == 0; }), 4);
}

}  // namespace
