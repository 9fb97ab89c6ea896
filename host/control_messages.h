// The main frame's handling of the six messages a model control sends it:
// firmware version, operation state (gang lamps), progress range and
// position, device change and message requests (boxes, log lines, command
// notices). The handlers change the frame through IControlMessageFrame, so
// the frame's window procedure only hands the messages on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "platform/message.h"

class CChildView;
class CHostLog;
class CModelFacade;

// What the handlers change in the main frame.
class IControlMessageFrame {
public:
    virtual ~IControlMessageFrame() = default;

    // The current model code (one of the five, or another value).
    virtual int32_t ModelCode() = 0;
    // Parts of the window title: the host program's version and the current
    // control's library version.
    virtual std::string HostVersion() = 0;
    virtual std::string LibVersion() = 0;
    // The frame's window text, its non-client area redrawn.
    virtual void SetTitle(const std::string& title) = 0;

    // A line to the day's log file only; the text is outside text and is
    // written escaped.
    virtual void WriteLogFile(const std::string& text) = 0;
    // A line to the log pane, the status bar and the log file.
    virtual void AppendLogLine(const std::string& text) = 0;

    // The status bar's progress bar (nothing while it does not exist).
    virtual void SetProgressRange(uint64_t range) = 0;
    virtual void SetProgressPos(uint64_t position) = 0;

    // The gang-site lamps: start state by the unit count, running state and
    // final state from the current control's site masks.
    virtual void PrepareGangLamps() = 0;
    virtual void RefreshGangStatus() = 0;
    virtual void ShowGangResult() = 0;

    // Whether `sender` is the window of a model's control other than the
    // shown model's; false for a window the frame does not know.
    virtual bool IsHiddenControl(HWND /*sender*/) { return false; }
    // Whether the search chooses the model (automatic model choice on).
    virtual bool ChoosesModel() { return false; }
    // The model whose control reports now: the one a search across models
    // asks, else the current model.
    virtual int32_t ReportingModel() { return ModelCode(); }

    // The command runner.
    virtual BOOL StartCommand(int code, BOOL queue) = 0;
    // The same with why it runs (the runner hands a search's cause on to the
    // Clear Buffer after it).
    virtual BOOL StartCommand(int code, BOOL queue, const std::string& /*cause*/) { return StartCommand(code, queue); }
    virtual void ReportCommandResult(int code, int state) = 0;

    // Owner window of the message boxes.
    virtual HWND BoxOwner() = 0;
};

// Captions of the message boxes by model code: "Tarvel-K Error" and so on;
// empty for a code that is none of the five models.
std::string MessageBoxCaption(int32_t modelCode, platform::BoxKind kind);

// The handlers. They run on the frame's window thread; the control that sent
// the message waits for the result.
class CControlMessages {
public:
    // Texts longer than this are cut when they are read from a message.
    static constexpr size_t kMaxText = 4096;

    explicit CControlMessages(IControlMessageFrame& frame) : frame_(frame) {}

    // One of the six messages; nothing for any other message, which the
    // window procedure then handles itself.
    std::optional<LRESULT> Handle(UINT message, WPARAM wParam, LPARAM lParam);

    LRESULT OnFirmwareVersion(WPARAM wParam, LPARAM lParam);
    LRESULT OnOperationState(WPARAM wParam, LPARAM lParam);
    LRESULT OnProgressRange(WPARAM wParam, LPARAM lParam);
    LRESULT OnProgressPos(WPARAM wParam, LPARAM lParam);
    LRESULT OnDeviceChange(WPARAM wParam, LPARAM lParam);
    LRESULT OnMessageRequest(WPARAM wParam, LPARAM lParam);

    // The firmware version of the current model's units, from the last
    // report of its control; a model chosen in Select Tarvel clears it.
    std::string FirmwareVersion();
    void ClearFirmwareVersion() { firmwareByModel_.clear(); }

    // While quiet, the controls' log lines and command notices are dropped
    // (the set-up of every model at the program's start: only the search
    // after it, which sets the model in use up again, speaks). Boxes stay.
    void SetQuiet(bool quiet) { quiet_ = quiet; }

private:
    IControlMessageFrame& frame_;
    // By model code: a search across models hears the controls it asks, and
    // the model it settles on shows its own units' version, no other's.
    std::map<int32_t, std::string> firmwareByModel_;
    bool quiet_ = false;
};

// The frame's form-side parts wired to the model facade, the log and the
// form: model code, library version, log, progress bar and gang lamps. The
// frame supplies the rest (title, runner, host version, box owner) and the
// code of the command it runs.
class CFormMessageFrame : public IControlMessageFrame {
public:
    CFormMessageFrame(CModelFacade& facade, CHostLog& log) : facade_(facade), log_(log) {}

    // The form, once it exists (null: none).
    void SetView(CChildView* view) { view_ = view; }
    CChildView* View() const { return view_; }

    // The code of the running command (-1: none); the lamps depend on it.
    virtual int RunningCommand() = 0;

    int32_t ModelCode() override;
    std::string LibVersion() override;
    void WriteLogFile(const std::string& text) override;
    void AppendLogLine(const std::string& text) override;
    void SetProgressRange(uint64_t range) override;
    void SetProgressPos(uint64_t position) override;
    void PrepareGangLamps() override;
    void RefreshGangStatus() override;
    void ShowGangResult() override;
    bool IsHiddenControl(HWND sender) override;
    bool ChoosesModel() override;
    int32_t ReportingModel() override;

private:
    int UnitCount();

    CModelFacade& facade_;
    CHostLog& log_;
    CChildView* view_ = nullptr;
};
