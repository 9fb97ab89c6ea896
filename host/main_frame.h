// The main frame: the five model controls as hidden children, the form, the
// menu bar, the three toolbars and the status bar; the settings records and
// their way to and from the controls; the command runner and the controls'
// messages; and the orderly close.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/command_enabling.h"
#include "host/command_runner.h"
#include "host/control_messages.h"
#include "host/device_panel.h"
#include "host/host_log.h"
#include "host/host_settings.h"
#include "host/model_facade.h"

class QAction;
class QToolBar;

// Frame command ids besides the runner's.
enum FrameCommandId : UINT {
    ID_VIEW_MENUBAR = 130,
    ID_VIEW_DATA_TOOLBAR = 132,
    ID_VIEW_DEVICE_TOOLBAR = 133,
    ID_VIEW_CONFIG_TOOLBAR = 134,
    ID_VIEW_STATUS_BAR = 59393,
    ID_CMD_HELP = 634,
    ID_CMD_SELECT_TARVEL = 637,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_NEXT_PANE = 57680,
    ID_PREV_PANE = 57681,
};

// One item of the frame's menu: popup, id, text, key, prompt and tooltip.
struct FrameMenuItem {
    const char* popup;  // the top popup it belongs to
    const char* sub;    // a nested popup inside it, or null
    UINT id;
    const char* text;
    const char* key;  // a QKeySequence text, or null
    const char* prompt;
    const char* tip;
    bool separatorAfter;
};
std::span<const FrameMenuItem> FrameMenu();

class CSelectModelDlg;
// Leaves the model choice's buttons enabled only for the models in `present`
// (Auto Select always).
void OfferPresentModels(CSelectModelDlg& dlg, const std::vector<int32_t>& present);

// The folder the control modules are loaded from: the program's own.
std::string ControlFolder();

// The frame's code behind each host model, in the creation order.
inline constexpr std::array<int32_t, 5> kFrameModelCodes{MODEL_TVZ, MODEL_TVW, MODEL_TVP, MODEL_TVN, MODEL_TVK};

// Keeps the facade and log alive before the message frame takes them.
struct MainFrameParts {
    explicit MainFrameParts(const std::string& folder) : log(folder) {}
    CModelFacade facade;
    CHostLog log;
};

class CMainFrame : private MainFrameParts, public QMainWindow, public CFormMessageFrame, public ICommandHost {
public:
    // `programFolder` holds the program, its control modules and its logs
    // (empty: the program's own folder).
    explicit CMainFrame(const std::string& programFolder = {});
    ~CMainFrame() override;

    // Creates the message window, the form, the controls whose module files
    // are in the program's folder (each missing or failing one is said in
    // the log by its file name) and the bars. -1 when the message window
    // cannot be made.
    int OnCreate();
    // Loads every settings section; a missing one keeps its defaults.
    void LoadSettings();
    // Shows the frame and gives the form its first layout.
    void ActivateFrame();
    // Hands the settings to every control and starts the first search.
    void ApplySettingsToControls();
    // Reads the settings back from the controls into the records.
    void ReadSettingsFromControls();
    // False when a section could not be stored.
    bool SaveSettings();

    // The exit request: Stop, then a 100 ms wait timer until the command
    // ended and no control member runs (on any thread); the frame then
    // closes (read-back, save). No command starts from here on.
    void OnClose();
    // One step of the exit wait: true when the frame closed.
    bool OnExitTimer(int waitMs = 100);
    bool Closed() const { return closed_; }

    // A menu, toolbar or key command.
    void OnCommand(UINT id);

    CModelFacade& Facade() { return facade; }
    CHostLog& Log() { return log; }
    CCommandRunner& Runner() { return runner_; }
    CChildView* Form() { return View(); }
    HWND MessageWindow() const { return hwnd_; }
    QAction* Action(UINT id) const;
    QToolBar* ToolBar(UINT id) const;
    EnableMask Mask() const { return mask_.load(); }
    CSettingsRecord& MainRecord() { return main_; }
    // The record of a model code (null: none).
    CSettingsRecord* ModelRecord(int32_t code);
    // Models the program serves (those whose control was created).
    const std::vector<int32_t>& PresentModels() const { return present_; }

    // IControlMessageFrame / CFormMessageFrame
    std::string HostVersion() override;
    void SetTitle(const std::string& title) override;
    BOOL StartCommand(int code, BOOL queue) override;
    BOOL StartCommand(int code, BOOL queue, const std::string& cause) override;
    void ReportCommandResult(int code, int state) override;
    HWND BoxOwner() override { return hwnd_; }
    int RunningCommand() override { return runner_.CurrentCode(); }

    // ICommandHost
    void AppendLogLine(const std::string& text) override;
    void WriteLogFile(const std::string& text) override;
    void UpdateEnableMask(int code, bool idle) override;
    ConfigSettings* ModelConfig(int32_t code) override;
    void StartPendingTimer() override;
    void KillPendingTimer() override;
    void RefreshTitleAndHeaders() override;
    void RefreshHeaderPanels() override;
    void RefreshTitleAndDevicePanel() override;
    void RefreshFreeSpace() override;
    void ShowFilePanel(const std::string& path) override;
    void ForgetBufferFile() override;
    void SetChecksumPanel(const std::string& text) override;
    void SetCRCPanel(const std::string& text) override;
    void PrepareGangLamps() override;

    // The title, the mask's model rules and the device panel.
    void UpdateTitleAndStatus();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Notes the keys and mouse button of each key press, key combination and
    // click of the program: the act that a command given now comes from.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    template <class F>
    void OnGui(F&& f);
    void CreateMenu();
    void CreateToolBars();
    void UpdateActions();
    void SelectModel();
    void DestroyFrame();
    // Control members running now, on any thread.
    int MembersInFlight();
    // The focus to the next (+1) or previous (-1) pane of the frame.
    void MovePane(int step);
    // The act now being delivered; forgotten once the event loop takes over.
    void NoteAct(CommandKeys keys);
    // The file panel from the current model's entry of files_ (window thread).
    void ShowModelFile();
    // The sum panels of a buffer whose sums are not known (window thread).
    void ShowNoSums();
    // The device the current control's buffer is made for.
    BufferDevice CurrentDevice();

    std::string folder_;
    CFacadeCommandModel model_;
    CCommandRunner runner_;
    CControlMessages messages_;
    HWND hwnd_ = nullptr;
    QString lastLogLine_;  // what the status bar shows between menu prompts

    CSettingsRecord main_;
    std::array<CSettingsRecord, 5> models_;
    std::vector<int32_t> present_;
    // The file loaded into a control's buffer and the device the buffer was
    // made for then.
    struct BufferFile {
        FilePanelTexts panel;
        BufferDevice device;
    };
    // By model code; forgotten when that buffer is released, cleared or made
    // anew (window thread only).
    std::map<int32_t, BufferFile> files_;

    std::atomic<EnableMask> mask_{kInitialEnableMask};
    std::map<UINT, QAction*> actions_;
    std::map<UINT, QToolBar*> bars_;
    QTimer pendingTimer_;
    QTimer exitTimer_;
    std::optional<CommandKeys> act_;
    bool exitRequested_ = false;
    bool closed_ = false;
};
