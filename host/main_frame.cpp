/*
 * Runs the main window: it loads the device controls, turns menu items, toolbar buttons and keys
 * into commands for the runner, and carries settings between the stored records and the controls.
 * OnCreate comes first, as it makes the message window, the view and the controls; LoadSettings
 * then fills the records, and ApplySettingsToControls hands them over and starts the first search.
 * Updates that may come from another thread pass through OnGui, which moves them to the window
 * thread. Closing goes in stages: OnClose asks the runner to stop, a timer polls until the worker
 * and the control calls have ended, and DestroyFrame saves the settings and takes the controls
 * down.
 */
#include "host/main_frame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QMouseEvent>
#include <QRadioButton>
#include <QShortcutEvent>
#include <QShowEvent>
#include <QStatusBar>
#include <QThread>
#include <QToolBar>
#include <algorithm>
#include <filesystem>

#include "host/about_dlg.h"
#include "host/device_panel.h"
#include "host/form_view.h"
#include "host/host_help.h"
#include "host/model_dlg.h"
#include "host/toolbar_captions.h"
#include "host/version_block.h"
#include "platform/desktop.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/registry.h"

namespace {

using host_settings::FieldText;
using host_settings::SetField;
using host_settings::kRegistryKey;

// The order of the rows is the order on screen. CreateMenu makes a popup at the first row that
// names it, and rows with the same popup and sub text share one menu, so those texts must match to
// the letter. A null key leaves the item without a shortcut, and true in the last field puts a
// separator below it.
constexpr FrameMenuItem kMenu[] = {
    {"File(&F)", nullptr, ID_CMD_OPEN, "Open(&O)", "F3", "Open an existing binary.", "Open\t[F3]", false},
    {"File(&F)", nullptr, ID_CMD_MERGE, "Merge(&M)", "F7", "Merge an existing binary.", "Merge\tF7", false},
    {"File(&F)", nullptr, ID_CMD_SAVE, "Save(&S)", "F2", "Saves the binary.", "Save\t[F2]", true},
    {"File(&F)", nullptr, ID_APP_EXIT, "Exit(&X)", "Ctrl+X", "Quits the application.", "Exit\t[Ctrl+X]", false},
    {"View(&V)", nullptr, ID_VIEW_MENUBAR, "Menu Bar(&M)", nullptr, "Show or hide the menubar.", "Toggle MenuBar",
     false},
    {"View(&V)", "ToolBar(&T)", ID_VIEW_DATA_TOOLBAR, "Data ToolBar", nullptr, "Show or hide the data toolbar.",
     "Toggle Data ToolBar", false},
    {"View(&V)", "ToolBar(&T)", ID_VIEW_DEVICE_TOOLBAR, "Device ToolBar", nullptr,
     "Show or hide the device toolbar.", "Toggle Device ToolBar", false},
    {"View(&V)", "ToolBar(&T)", ID_VIEW_CONFIG_TOOLBAR, "Config ToolBar", nullptr,
     "Show or hide the config toolbar.", "Toggle Config ToolBar", false},
    {"Edit(&E)", nullptr, ID_CMD_EDIT_BUFFER, "Edit Buffer(&E)", "Ctrl+T", "View or edit data in current buffer.",
     "Edit Buffer\t[Ctrl+T]", false},
    {"Transfer(&T)", nullptr, ID_CMD_DOWNLOAD_DATA, "Download Data(&D)", "Ctrl+W", "Download data to Tarvel.",
     "Download Data\t[Ctrl+W]", false},
    {"Transfer(&T)", nullptr, ID_CMD_UPLOAD_DATA, "Upload Data(&U)", "Ctrl+U", "Upload data from Tarvel.",
     "Upload Data\t[Ctrl+U]", true},
    {"Transfer(&T)", nullptr, ID_CMD_STOP, "Stop(&Z)", "Ctrl+Z", "Stop process.", "Stop\t[Ctrl+Z]", false},
    {"Transfer(&T)", nullptr, ID_CMD_FIND, "Find(&F)", "Ctrl+F", "Find Tarvel.", "Find\t[Ctrl+F]", false},
    {"Transfer(&T)", nullptr, ID_CMD_SELECT_COMM_MODE, "Select Comm Mode(&I)", "Ctrl+I", "USB Mode.",
     "USB Mode\t[Ctrl+I]", true},
    {"Transfer(&T)", nullptr, ID_CMD_UPLOAD_LIBRARY, "Upload Library(&L)", "Ctrl+L", "Upload library from Tarvel.",
     "Upload Library\t[Ctrl+L]", false},
    {"Transfer(&T)", nullptr, ID_CMD_UPDATE_FIRMWARE, "Update Firmware(&M)", "Ctrl+M", "Update firmware to Tarvel.",
     "Update Firmware\t[Ctrl+M]", false},
    {"Device(&D)", nullptr, ID_CMD_SELECT_DEVICE, "Select Device(&S)", "Ctrl+S", "Select device to Tarvel.",
     "Select Device\t[Ctrl+S]", false},
    {"Device(&D)", nullptr, ID_CMD_DEVICE_CHECK, "Device Check(&C)", "Ctrl+J", "Device check from Tarvel.",
     "Device Check\t[Ctrl+J]", false},
    {"Device(&D)", nullptr, ID_CMD_ID_CHECK, "ID Check(&I)", "Ctrl+K", "ID check to Tarvel.", "ID Check\t[Ctrl+K]",
     true},
    {"Device(&D)", nullptr, ID_CMD_ERASE, "Erase(&E)", "Ctrl+E", "Erase selected device.", "Erase\t[Ctrl+E]", false},
    {"Device(&D)", nullptr, ID_CMD_BLANK, "Blank(&B)", "Ctrl+B", "Device blank check.", "Blank\t[Ctrl+B]", false},
    {"Device(&D)", nullptr, ID_CMD_PROGRAM, "Program(&P)", "Ctrl+P", "Programming selected device by data from buffer.",
     "Program\t[Ctrl+P]", false},
    {"Device(&D)", nullptr, ID_CMD_VERIFY, "Verify(&V)", "Ctrl+V", "Verifying data from device with buffer.",
     "Verify\t[Ctrl+V]", false},
    {"Device(&D)", nullptr, ID_CMD_PROGRAM_VERIFY, "Program && Verify(&N)", "Shift+P",
     "Program & Verifying data from device with buffer.", "Program&&Verify\t[Shift+P]", false},
    {"Device(&D)", nullptr, ID_CMD_READ, "Read(&R)", "Ctrl+R", "Read data from device to buffer.", "Read\t[Ctrl+R]",
     false},
    {"Device(&D)", nullptr, ID_CMD_AUTO, "Auto(&A)", "Ctrl+A", "EBPV selected device.", "Auto\t[Ctrl+A]", true},
    {"Device(&D)", nullptr, ID_CMD_CHECKSUM, "Checksum/CRC(&K)", "Ctrl+N", "Buffer data Checksum & CRC check.",
     "Checksum/CRC\t[Ctrl+N]", false},
    {"Device(&D)", nullptr, ID_CMD_CONFIG_AUTO, "Config Auto(&P)", "Ctrl+Q", "Config Auto.", "Config Auto\t[Ctrl+Q]",
     false},
    {"Device(&D)", nullptr, ID_CMD_ADAPTER_USE_COUNT, "Adapter Use Count(&U)", "F4", "Adapter Use Count.",
     "Adapter Use Count\t(F4)", false},
    {"Option(&C)", nullptr, ID_CMD_GENERAL_CONFIG, "General Config(&C)", "Ctrl+C", "Set general options in program.",
     "General Option\t[Ctrl+C]", false},
    {"Option(&C)", nullptr, ID_CMD_CONFIG_HEADER, "Config Header(&S)", "Ctrl+G", "Set config header in program.",
     "Config Header\t[Ctrl+G]", false},
    {"Option(&C)", nullptr, ID_CMD_ADD_DEVICE, "Add Device(&A)", "F8", "Add Device.", "Add Device\t[F8]", false},
    {"Option(&C)", nullptr, ID_CMD_SELECT_TARVEL, "Select Tarvel(&M)", "Ctrl+O", "Select the control Tarvel.",
     "Select Tarvel\t(Ctrl+O)", false},
    {"Option(&C)", nullptr, ID_CMD_SECTOR_SETTING, "Sector Setting (&E)", "F5", "Sector Setting.",
     "Sector Setting\t(F5)", false},
    {"Help(&H)", nullptr, ID_CMD_HELP, "Tarvel Help(&H)", "F1", "Tarvel Help.", "Help\t[F1]", false},
    {"Help(&H)", nullptr, ID_APP_ABOUT, "Tarvel Info(&A)", nullptr, "Display program information, version number and copyright.", "About", false},
};

// Keys without a menu item; the runner decides per model what they do.
struct HiddenKey {
    UINT id;
    const char* key;
};
// CreateMenu hangs these on the frame itself, so the keys work although nothing shows them. The
// two pane ids are handled by OnCommand in the frame and do not reach the runner.
constexpr HiddenKey kHiddenKeys[] = {
    {ID_CMD_DEBUG_BOOT, "Ctrl+D"},        {ID_CMD_START_BOOT, "Ctrl+Shift+F1"},
    {ID_CMD_PACKAGE, "Ctrl+H"},           {ID_CMD_USB_FIRMWARE, "Ctrl+Y"},
    {ID_CMD_SELECTED_PACKAGE, "Ctrl+Shift+H"}, {ID_CMD_CRC_TABLE, "Ctrl+F1"},
    {ID_CMD_CALIBRATION_BOOT, "Ctrl+Alt+D"}, {ID_CMD_SETUP_EEPROM, "Ctrl+Shift+F11"},
    {ID_CMD_PRINT_DEVICE, "Alt+P"},       {ID_CMD_NOTHING, "Shift+F2"},
    {ID_NEXT_PANE, "F6"},                 {ID_PREV_PANE, "Shift+F6"},
};

// Where the frame keeps its bar layout and window position.
constexpr const char* kFrameStateKey = "Software\\VORNSKA\\Tarvel\\Frame";
// How long the teardown waits for the worker between two turns of serving
// what it sends to the window thread.
constexpr int kExitServeSliceMs = 10;

// The length comes from size() and not from a terminator, so zero bytes inside a saved window
// state are kept.
platform::RegBinary BytesOf(const QByteArray& a) {
    return platform::RegBinary(reinterpret_cast<const uint8_t*>(a.constData()),
                               reinterpret_cast<const uint8_t*>(a.constData()) + a.size());
}

// The QByteArray constructor that takes a size makes a deep copy, so the result does not depend on
// b staying alive.
QByteArray ArrayOf(const platform::RegBinary& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// An unknown code gives the table's size, one past the last index, so a caller must test the
// result before indexing with it. The index is also used for models_, which therefore has to keep
// the order of kFrameModelCodes.
size_t ModelIndex(int32_t code) {
    for (size_t i = 0; i < kFrameModelCodes.size(); ++i)
        if (kFrameModelCodes[i] == code) return i;
    return kFrameModelCodes.size();
}

// A menu text as Qt reads it: "&&" is a plain "&", "(&X)" marks the key.
QString MenuText(const char* text) { return QString::fromUtf8(text); }

// The tooltip: the part after the tab is the key, shown in brackets already.
QString TipText(const char* tip) {
    // "Program&&Verify\t[Shift+P]" becomes "Program&Verify [Shift+P]": a tooltip has no key marks,
    // so the doubled "&" of a menu text would show as two characters.
    QString t = QString::fromUtf8(tip);
    t.replace("&&", "&");
    t.replace('\t', ' ');
    return t;
}

// The model dialog with only the models the program serves.
class CPresentModelDlg : public CSelectModelDlg {
public:
    CPresentModelDlg(QWidget* owner, std::vector<int32_t> present)
        : CSelectModelDlg(owner), present_(std::move(present)) {}

protected:
    // The base class handles the event first, so the choice of enabled radio buttons made here
    // comes after whatever it does on showing.
    void showEvent(QShowEvent* event) override {
        CSelectModelDlg::showEvent(event);
        OfferPresentModels(*this, present_);
    }

private:
    std::vector<int32_t> present_;
};

// Settings handed to and read from one control; the wrappers share the names.
template <class W>
void ApplyConfig(W& w, const ConfigSettings& c) {
    // The setters are looked up by name at compile time, so a wrapper that lacks one of them does
    // not build. The selected device and unit number are not set here: they reach the control
    // through its Init call.
    w.SetClearFileLoad(c.ClearFileLoad);
    w.SetClearSelectDevice(c.ClearSelectDevice);
    w.SetChecksumFileLoad(c.ChecksumFileLoad);
    w.SetCRCSumFileLoad(c.CRCSumFileLoad);
    w.SetOverSizeFileLoad(c.OverSizeFileLoad);
    w.SetFlushMMF(c.FlushMMF);
    // The index in FileTypeMasks stands for the file format, from 0 for binary to 8 for Prg.
    // ReadConfig uses the same indexes; if only one of the two changed, masks would move to
    // another format at the next save.
    w.SetBinaryFileType(FieldText(c.FileTypeMasks[0]));
    w.SetIntelFileType(FieldText(c.FileTypeMasks[1]));
    w.SetMotorolaFileType(FieldText(c.FileTypeMasks[2]));
    w.SetTektronixFileType(FieldText(c.FileTypeMasks[3]));
    w.SetASCIIFileType(FieldText(c.FileTypeMasks[4]));
    w.SetBlueCoreFileType(FieldText(c.FileTypeMasks[5]));
    w.SetJedecFileType(FieldText(c.FileTypeMasks[6]));
    w.SetPofFileType(FieldText(c.FileTypeMasks[7]));
    w.SetPrgFileType(FieldText(c.FileTypeMasks[8]));
}

template <class W>
void ApplyNet(W& w, const CSettingsRecord& r) {
    // Only the models with network units, TVN and TVK, are passed here; the setters need not exist
    // on the other wrappers.
    w.SetCompTrans(r.Config.CompTrans);
    // The control counts units from 1 and the record from 0, so unit 2 is kept in Unit[1].
    for (LONG unit = 1; unit <= 2; ++unit) w.SetNetIP(unit, FieldText(r.Net.Unit[unit - 1].IPAddress));
    for (LONG unit = 1; unit <= 2; ++unit) w.SetNetPort(unit, r.Net.Unit[unit - 1].Port);
    for (LONG unit = 1; unit <= 2; ++unit) w.SetNetPW(unit, FieldText(r.Net.Unit[unit - 1].Password));
}

template <class W>
void ReadConfig(W& w, ConfigSettings& c) {
    // The reverse of ApplyConfig, with two fields more: the device and the unit number are read
    // back as well, so that the next start can give them to the Init calls.
    c.SelectedDevice = w.GetSelectDevice();
    c.UnitNumber = static_cast<int32_t>(w.GetSerialNO());
    c.ClearFileLoad = w.GetClearFileLoad();
    c.ClearSelectDevice = w.GetClearSelectDevice();
    c.CRCSumFileLoad = w.GetCRCSumFileLoad();
    c.ChecksumFileLoad = w.GetChecksumFileLoad();
    c.OverSizeFileLoad = w.GetOverSizeFileLoad();
    c.FlushMMF = w.GetFlushMMF();
    SetField(c.FileTypeMasks[0], w.GetBinaryFileType());
    SetField(c.FileTypeMasks[1], w.GetIntelFileType());
    SetField(c.FileTypeMasks[2], w.GetMotorolaFileType());
    SetField(c.FileTypeMasks[3], w.GetTektronixFileType());
    SetField(c.FileTypeMasks[4], w.GetASCIIFileType());
    SetField(c.FileTypeMasks[5], w.GetBlueCoreFileType());
    SetField(c.FileTypeMasks[6], w.GetJedecFileType());
    SetField(c.FileTypeMasks[7], w.GetPofFileType());
    SetField(c.FileTypeMasks[8], w.GetPrgFileType());
}

template <class W>
void ReadNet(W& w, CSettingsRecord& r) {
    // Mirrors ApplyNet with the same shift between unit number and index. A field added to one of
    // them has to be added to the other, or it is lost between two runs.
    r.Config.CompTrans = w.GetCompTrans();
    for (LONG unit = 1; unit <= 2; ++unit) {
        NetUnitSettings& u = r.Net.Unit[unit - 1];
        SetField(u.IPAddress, w.GetNetIP(unit));
        u.Port = w.GetNetPort(unit);
        SetField(u.Password, w.GetNetPW(unit));
    }
}

}  // namespace

std::span<const FrameMenuItem> FrameMenu() { return kMenu; }

// A radio button is enabled exactly when its model is in present, so an empty list leaves only
// Auto Select untouched and greys out the others. A button that was disabled earlier is enabled
// again if its model is now there.
void OfferPresentModels(CSelectModelDlg& dlg, const std::vector<int32_t>& present) {
    for (int radio = 0; radio < CSelectModelDlg::kRadioCount; ++radio) {
        const int code = CSelectModelDlg::ModelOfRadio(radio);
        if (code == 0) continue;  // Auto Select
        const bool here = std::find(present.begin(), present.end(), code) != present.end();
        if (QRadioButton* b = dlg.RadioButton(radio)) b->setEnabled(here);
    }
}

// OnCreate looks for the models' module files here. This folder is found separately from folder_,
// which the caller passes in, so the two need not be the same.
std::string ControlFolder() { return platform::ModuleFolder(version_block::HostBlockAddress()); }

// The second base takes the facade and the log out of MainFrameParts, so the class has to declare
// MainFrameParts first: C++ builds bases and members in the order of their declaration, not of
// this list. In the same way model_ must exist before runner_ uses it. The view and the controls
// are made later, in OnCreate.
CMainFrame::CMainFrame(const std::string& programFolder)
    : MainFrameParts(programFolder),
      CFormMessageFrame(MainFrameParts::facade, MainFrameParts::log),
      folder_(programFolder),
      model_(MainFrameParts::facade),
      runner_(model_, *this),
      messages_(*this) {
    // A filter on the application sees an event before its target does, whichever widget that is.
    // So eventFilter has noted the keys and buttons by the time an action fires and OnCommand asks
    // for them.
    qApp->installEventFilter(this);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle("Tarvel");
    // The status bar exists before the view's first update puts its progress
    // and percent panes into it, whatever the log holds by then.
    auto* status = new QStatusBar(this);
    status->setObjectName(QString::number(ID_VIEW_STATUS_BAR));
    setStatusBar(status);
    // Only prepared here; StartPendingTimer and KillPendingTimer switch it on and off.
    pendingTimer_.setInterval(100);
    QObject::connect(&pendingTimer_, &QTimer::timeout, this, [this] { runner_.OnPendingTimer(0); });
    exitTimer_.setInterval(100);
    QObject::connect(&exitTimer_, &QTimer::timeout, this, [this] { OnExitTimer(0); });
    // Entry i of models_ belongs to entry i of HostModels(), here and in LoadSettings and
    // SaveSettings. A model whose netSection is null has one section instead of two.
    for (size_t i = 0; i < models_.size(); ++i) {
        const std::string profile = HostModels()[i].modelName;
        models_[i].SetDefaults(profile, host_settings::kConfigSection);
        if (HostModels()[i].netSection) models_[i].SetDefaults(profile, HostModels()[i].netSection);
    }
    main_.SetDefaults(host_settings::kMainProfile, host_settings::kMainSection);
    // A section that cannot be read or stored is said in the log.
    auto report = [this](const std::string& line) { AppendLogLine(line); };
    main_.Log = report;
    for (CSettingsRecord& record : models_) record.Log = report;
    // A released buffer holds no file and none of its sums.
    facade.SetReleaseWatcher([this](int32_t code) {
        // The release may be reported from another thread, while files_ is changed on the window
        // thread. The model in use is compared only when the posted call runs, as it can change in
        // between: the entry of the released model goes in either case, but the panels are cleared
        // only if they show that model.
        OnGui([this, code] {
            files_.erase(code);
            if (code != facade.GetModelCode()) return;
            ShowModelFile();
            ShowNoSums();
        });
    });
}

// The filter goes first, so that no event is passed to a frame being taken apart. If the exit
// timer has not closed the frame already, the whole teardown happens here, while the members it
// needs still exist.
CMainFrame::~CMainFrame() {
    qApp->removeEventFilter(this);
    if (!closed_) DestroyFrame();
    pendingTimer_.stop();
    exitTimer_.stop();
}

// On the window thread f runs before OnGui returns; from another thread it is queued and runs
// later. A caller must therefore not count on its effect, and f must capture by value whatever it
// needs. Qt drops calls still queued when the frame is destroyed.
template <class F>
void CMainFrame::OnGui(F&& f) {
    if (QThread::currentThread() == thread())
        f();
    else
        QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::QueuedConnection);
}

// Gives -1 if the message window cannot be made and 0 otherwise. A control that is missing or does
// not load is no failure: it is logged and left out of present_. The window comes first because
// each control is created with hwnd_, and the log pane is attached before the controls load, so
// that their complaints are shown.
int CMainFrame::OnCreate() {
    hwnd_ = ::CreateMessageWindow([this](HWND, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        // An empty result means that messages_ does not handle the message, which is then answered
        // with 0.
        if (std::optional<LRESULT> r = messages_.Handle(msg, wParam, lParam)) return *r;
        return 0;
    });
    if (!hwnd_) return -1;

    auto* view = new CChildView(facade, this);
    // The main window takes ownership of its central widget, so the view is not deleted by hand.
    setCentralWidget(view);
    SetView(view);
    log.AttachPane(view->LogPane());
    log.SetStatusSink([this](const QString& text) {
        lastLogLine_ = text;
        statusBar()->showMessage(text);
    });
    // A menu's prompts pass through the status bar; when they go, the last
    // log line comes back.
    connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString& shown) {
        // Showing the line again raises messageChanged once more, this time with a text; the test
        // for an empty one ends the chain there.
        if (shown.isEmpty() && !lastLogLine_.isEmpty()) statusBar()->showMessage(lastLogLine_);
    });

    present_.clear();
    const std::string folder = ControlFolder();
    for (int32_t code : kFrameModelCodes) {
        CDispatchWrapper* w = facade.Wrapper(code);
        const std::string& file = w->model().moduleFile;
        // With an error code passed in, the test does not throw: a path that cannot be examined
        // counts as missing and is logged as such.
        std::error_code ec;
        if (!std::filesystem::exists(platform::JoinPath(folder, file), ec)) {
            AppendLogLine(file + " is missing: " + w->model().modelName + " is not served.");
            continue;
        }
        if (!w->Create(hwnd_, static_cast<QWidget*>(this))) {
            AppendLogLine(file + " cannot be loaded: " + w->CreateError());
            continue;
        }
        // Only models whose control was created get here. SelectModel hands the list to the
        // dialog, which enables the radio buttons by it.
        present_.push_back(code);
    }

    // The menu comes first because the toolbars look up their actions in the map it fills, and
    // UpdateActions goes last so that it reaches all of them.
    CreateMenu();
    CreateToolBars();
    UpdateActions();
    return 0;
}

void CMainFrame::CreateMenu() {
    QMenuBar* bar = menuBar();
    std::map<std::string, QMenu*> popups;
    for (const FrameMenuItem& item : kMenu) {
        // A new key starts as a null pointer, which tells that the popup has still to be made.
        // References into a std::map survive later inserts, so top is still good after the
        // submenu's entry is added. The toolbar rows, for example, use the keys "View(&V)" and
        // "View(&V)/ToolBar(&T)".
        QMenu*& top = popups[item.popup];
        if (!top) top = bar->addMenu(MenuText(item.popup));
        QMenu* menu = top;
        if (item.sub) {
            QMenu*& sub = popups[std::string(item.popup) + "/" + item.sub];
            if (!sub) sub = top->addMenu(MenuText(item.sub));
            menu = sub;
        }
        QAction* a = menu->addAction(MenuText(item.text));
        if (item.key) a->setShortcut(QKeySequence(QString::fromLatin1(item.key)));
        a->setStatusTip(QString::fromUtf8(item.prompt));
        a->setToolTip(TipText(item.tip));
        const UINT id = item.id;
        QObject::connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
        // Toolbars and UpdateActions find the action under its id. Ids must be unique across kMenu
        // and kHiddenKeys: a second row with the same id would replace the first, which would then
        // no longer be enabled or disabled.
        actions_[id] = a;
        if (item.separatorAfter) menu->addSeparator();
    }
    for (const HiddenKey& k : kHiddenKeys) {
        auto* a = new QAction(this);
        a->setShortcut(QKeySequence(QString::fromLatin1(k.key)));
        a->setShortcutContext(Qt::WindowShortcut);
        const UINT id = k.id;
        QObject::connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
        // A shortcut works only once its action belongs to a widget, and no menu holds this one,
        // so the frame does.
        addAction(a);
        actions_[id] = a;
    }
    // These items carry a mark that shows whether their bar is visible. The marks of the toolbars
    // are set when the bars are made and again after a saved layout is restored.
    for (UINT id : {ID_VIEW_MENUBAR, ID_VIEW_DATA_TOOLBAR, ID_VIEW_DEVICE_TOOLBAR, ID_VIEW_CONFIG_TOOLBAR})
        actions_[id]->setCheckable(true);
    actions_[ID_VIEW_MENUBAR]->setChecked(true);
}

void CMainFrame::CreateToolBars() {
    for (const ToolbarInfo& info : HostToolbars()) {
        // The frame is too narrow for two bars side by side: one a row.
        if (!bars_.empty()) addToolBarBreak();
        QToolBar* bar = addToolBar(QString::fromUtf8(info.title));
        // Qt's saveState and restoreState recognise a toolbar by its object name. The id must
        // therefore stay the same from run to run, or a saved layout no longer finds its bar.
        bar->setObjectName(QString::number(info.id));
        bar->setMovable(false);
        // Tight, so that the widest bar's buttons all fit the frame's width.
        bar->setStyleSheet("QToolBar { spacing: 0px; padding: 0px; margin: 0px; }");
        PopulateToolBar(*bar, info.id, [this](UINT command) { return Action(command); });
        bars_[info.id] = bar;
        QAction* toggle = Action(info.id);
        // Without a saved layout the device toolbar starts hidden and the others shown;
        // ActivateFrame may change this afterwards.
        const bool shown = info.id != ID_VIEW_DEVICE_TOOLBAR;
        bar->setVisible(shown);
        if (toggle) toggle->setChecked(shown);
    }
}

// Uses find and not the index operator, which would insert a null action for an unknown id, and
// UpdateActions would then call through it. Callers have to expect null.
QAction* CMainFrame::Action(UINT id) const {
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

QToolBar* CMainFrame::ToolBar(UINT id) const {
    auto it = bars_.find(id);
    return it == bars_.end() ? nullptr : it->second;
}

// Points into models_, so changes through it are what SaveSettings stores. A code that is not in
// the model table gives null.
CSettingsRecord* CMainFrame::ModelRecord(int32_t code) {
    const size_t i = ModelIndex(code);
    return i < models_.size() ? &models_[i] : nullptr;
}

// Touches Qt actions, so it belongs on the window thread. The mask is read once, so that all
// actions are judged by the same state even if a worker stores a new one meanwhile.
void CMainFrame::UpdateActions() {
    const EnableMask mask = mask_.load();
    for (auto& [id, action] : actions_) action->setEnabled(IsCommandEnabled(mask, id));
}

// Fills only the records; the controls learn of the values in ApplySettingsToControls. A model
// with network units is read in two steps into the same record.
void CMainFrame::LoadSettings() {
    main_.LoadSection(kRegistryKey, host_settings::kMainProfile, host_settings::kMainProfile,
                      host_settings::kMainSection);
    for (size_t i = 0; i < models_.size(); ++i) {
        const HostModel& m = HostModels()[i];
        models_[i].LoadSection(kRegistryKey, m.modelName, m.modelName, host_settings::kConfigSection);
        if (m.netSection) models_[i].LoadSection(kRegistryKey, m.modelName, m.modelName, m.netSection);
    }
}

bool CMainFrame::SaveSettings() {
    bool ok = main_.SaveSection(kRegistryKey, host_settings::kMainProfile, host_settings::kMainProfile,
                                host_settings::kMainSection) != FALSE;
    for (size_t i = 0; i < models_.size(); ++i) {
        const HostModel& m = HostModels()[i];
        // The save stands to the left of "&& ok" on purpose: the other way round, the first
        // failure would skip the sections that follow. So each section is tried, and the result is
        // true only if all were stored.
        ok = models_[i].SaveSection(kRegistryKey, m.modelName, m.modelName, host_settings::kConfigSection) && ok;
        if (m.netSection) ok = models_[i].SaveSection(kRegistryKey, m.modelName, m.modelName, m.netSection) && ok;
    }
    return ok;
}

void CMainFrame::ActivateFrame() {
    // A saved layout and position; the size is set again with the settings.
    const auto bars = platform::Registry().GetBinary(kFrameStateKey, "Bars");
    const auto place = platform::Registry().GetBinary(kFrameStateKey, "Placement");
    if (bars) restoreState(ArrayOf(*bars));
    if (place) restoreGeometry(ArrayOf(*place));
    // The restored layout may have shown or hidden bars, so the marks are set anew. isHidden is
    // asked because the frame is not on screen yet, and isVisible would be false for all bars
    // until it is.
    for (auto& [id, bar] : bars_)
        if (QAction* toggle = Action(id)) toggle->setChecked(!bar->isHidden());
    show();
    // The view is initialised once; activating the frame again leaves it as it is.
    if (CChildView* view = View(); view && !view->IsInitialised()) view->OnInitialUpdate();
}

void CMainFrame::ApplySettingsToControls() {
    // No sizing border: the form's header display changes the height only.
    setFixedSize(566, 685);
    // Every model is set up here, the model in use too, which the first
    // search sets up again: what a model says about itself (a library file it
    // lacks, say) is logged when that search, or the one after the model is
    // chosen, sets it up.
    messages_.SetQuiet(true);
    facade.m_TVZ.SerialConfigEnable(TRUE);
    facade.m_TVW.SerialConfigEnable(TRUE);
    facade.m_TVP.SerialConfigEnable(TRUE);
    facade.m_TVN.SerialConfigEnable(TRUE);
    facade.m_TVK.SerialConfigEnable(TRUE);

    // The indexes below tie each control to its record: 0 for TVZ, 1 for TVW, 2 for TVP, 3 for TVN
    // and 4 for TVK. The unit number is narrowed to SHORT, so it arrives unchanged only up to
    // 32767.
    auto unit = [this](size_t i) { return static_cast<SHORT>(models_[i].Config.UnitNumber); };
    auto device = [this](size_t i) { return static_cast<LONG>(models_[i].Config.SelectedDevice); };
    facade.m_TVZ.InitTVZ(unit(0), device(0));
    facade.ReleaseBufferFile(MODEL_TVZ);
    facade.m_TVW.InitTVW(unit(1), device(1));
    facade.ReleaseBufferFile(MODEL_TVW);
    facade.m_TVP.InitTVP(unit(2), device(2));
    facade.ReleaseBufferFile(MODEL_TVP);
    facade.m_TVN.InitTVN(unit(3), device(3));
    facade.ReleaseBufferFile(MODEL_TVN);
    facade.m_TVK.InitTVK(unit(4), device(4));
    facade.ReleaseBufferFile(MODEL_TVK);

    facade.SetModelCode(main_.Main.ModelCode);
    facade.SetAutoSelect(main_.Main.AutoSelect);
    facade.SetBufferClear(main_.Main.BufferClear);

    ApplyConfig(facade.m_TVZ, models_[0].Config);
    ApplyConfig(facade.m_TVW, models_[1].Config);
    ApplyConfig(facade.m_TVP, models_[2].Config);
    ApplyConfig(facade.m_TVN, models_[3].Config);
    ApplyNet(facade.m_TVN, models_[3]);
    ApplyConfig(facade.m_TVK, models_[4].Config);
    ApplyNet(facade.m_TVK, models_[4]);

    // The code is read back from the facade and checked, since a stored code outside the model
    // table has no record to take a unit and device from.
    const size_t current = ModelIndex(facade.GetModelCode());
    if (current < models_.size()) facade.InitCurrent(unit(current), device(current));
    messages_.SetQuiet(false);

    // Started only after quiet mode has ended and all settings are with the controls, so that this
    // search works with them and its messages are logged.
    runner_.StartCommand(CC_FIND, FALSE, "the program's start");

    UpdateTitleAndStatus();
    ShowFreeDiskSpace(View(), folder_);
    log.PurgeOldLogs();
}

// The counterpart of ApplySettingsToControls. It asks the controls themselves, so DestroyFrame
// calls it before it destroys them and before the records are saved.
void CMainFrame::ReadSettingsFromControls() {
    ReadConfig(facade.m_TVZ, models_[0].Config);
    ReadConfig(facade.m_TVW, models_[1].Config);
    ReadConfig(facade.m_TVP, models_[2].Config);
    ReadConfig(facade.m_TVN, models_[3].Config);
    ReadNet(facade.m_TVN, models_[3]);
    ReadConfig(facade.m_TVK, models_[4].Config);
    ReadNet(facade.m_TVK, models_[4]);
    main_.Main.ModelCode = facade.GetModelCode();
    main_.Main.AutoSelect = facade.GetAutoSelect();
    main_.Main.BufferClear = facade.GetBufferClear();
}

// Only begins the exit and returns, since a running command may need a while to stop; OnExitTimer
// does the rest. It may be called repeatedly: the timer is started only if it is not running, as a
// new start would put off its next tick.
void CMainFrame::OnClose() {
    if (closed_) return;
    exitRequested_ = true;
    runner_.BeginExit();
    runner_.Stop();
    if (!exitTimer_.isActive()) exitTimer_.start();
}

// True means that the frame is closed, false that the caller has to try again. The timer passes 0,
// so the window thread is not held up between ticks.
bool CMainFrame::OnExitTimer(int waitMs) {
    if (closed_) return true;
    if (!runner_.WaitForEnd(waitMs)) return false;
    // A control member still running, lower on this thread's stack (a
    // Tarvel-Z break serves the window's messages in its pause) or on another
    // thread: the frame closes at a later tick, once it has returned.
    if (MembersInFlight() > 0) return false;
    // Stopped before DestroyFrame, whose loop delivers events and could otherwise bring in another
    // tick.
    exitTimer_.stop();
    log.WriteLogFile("Exit.");
    DestroyFrame();
    // closed_ is set by now, so closeEvent accepts this close instead of starting the exit again.
    close();
    return true;
}

void CMainFrame::DestroyFrame() {
    if (closed_) return;
    // Set before anything else, because events served in the loop below may lead back here; the
    // second call then returns at once.
    closed_ = true;
    runner_.BeginExit();
    runner_.Stop();
    // The stopped worker may be sending to this thread (a control's report,
    // a panel or lamp update): serve those while it ends, or it never would.
    // So for a member another thread still runs; one lower on this thread's
    // stack cannot end before this does (the exit timer waits for it).
    for (;;) {
        const bool workerEnded = runner_.WaitForEnd(kExitServeSliceMs);
        // Calls lower on this thread's own stack are left out of the wait. With three calls in
        // flight and one of them on this thread, 3 > 1 keeps the loop going; once only that one is
        // left, 1 > 1 is false and the loop can end.
        const bool othersRun = MembersInFlight() > CDispatchWrapper::CallsOnThisThread();
        if (workerEnded && !othersRun) break;
        // While the worker runs, WaitForEnd provides the pause. Once it has ended, this wait takes
        // over, so that the loop does not spin while another thread finishes its call.
        if (workerEnded) WaitMessage(kExitServeSliceMs);
        while (platform::PumpQueuedMessage()) {
        }
        // Clicks and keys are held back, so the operator cannot set off anything new during the
        // teardown.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    pendingTimer_.stop();
    // The layout is taken while the bars still exist. As in SaveSettings, each later save is
    // called before the earlier result is looked at, so one failure does not prevent the others.
    bool saved = platform::Registry().SetBinary(kFrameStateKey, "Bars", BytesOf(saveState()));
    saved = platform::Registry().SetBinary(kFrameStateKey, "Placement", BytesOf(saveGeometry())) && saved;
    ReadSettingsFromControls();
    saved = SaveSettings() && saved;
    if (!saved) {
        // Said before the program ends: the settings of this run are lost.
        const std::string text = "The settings could not be saved to " + platform::Registry().path() + ".";
        log.WriteLogFile("%s", text.c_str());
        platform::Desktop().MessageBox(BoxOwner(), platform::BoxKind::Error, "Tarvel", text);
    }
    CloseHelpWindow();
    // The pane belongs to the view and goes with the frame, so the log must let go of it first.
    log.AttachPane(nullptr);
    log.Flush();  // the last lines are in the file when the frame has closed
    // The controls were created with hwnd_, so they go before that window does. The test of hwnd_
    // covers a frame whose OnCreate failed or was not called.
    for (int32_t code : kFrameModelCodes)
        if (CDispatchWrapper* w = facade.Wrapper(code)) w->DestroyControl();
    if (hwnd_) ::DestroyWindow(hwnd_);
    hwnd_ = nullptr;
}

// Adds up the calls running inside all controls, on whichever thread. OnExitTimer asks for zero,
// while DestroyFrame allows for those on its own thread.
int CMainFrame::MembersInFlight() {
    int calls = 0;
    for (int32_t code : kFrameModelCodes)
        if (const CDispatchWrapper* w = facade.Wrapper(code)) calls += w->CallsInFlight();
    return calls;
}

// A close is seen twice. The operator's is refused and turned into OnClose; the one OnExitTimer
// sends after the teardown is accepted.
void CMainFrame::closeEvent(QCloseEvent* event) {
    if (closed_) {
        event->accept();
        return;
    }
    event->ignore();
    OnClose();
}

// Commands of the frame itself are dealt with in the switch and return there. The others go to the
// runner, unless the program is already on its way out.
void CMainFrame::OnCommand(UINT id) {
    switch (id) {
        case ID_APP_EXIT: OnClose(); return;
        case ID_APP_ABOUT: {
            CAboutDlg dlg(folder_, this);
            dlg.DoModal();
            return;
        }
        case ID_CMD_HELP:
            // A model code without an entry in the host's table opens no help.
            if (const HostModel* m = HostModelOf(facade.GetModelCode())) OpenModelHelp(*m, folder_);
            return;
        case ID_CMD_SELECT_TARVEL: SelectModel(); return;
        case ID_NEXT_PANE: MovePane(1); return;
        case ID_PREV_PANE: MovePane(-1); return;
        case ID_VIEW_MENUBAR: menuBar()->setVisible(!menuBar()->isVisible()); return;
        case ID_VIEW_STATUS_BAR: statusBar()->setVisible(!statusBar()->isVisible()); return;
        case ID_VIEW_DATA_TOOLBAR:
        case ID_VIEW_DEVICE_TOOLBAR:
        case ID_VIEW_CONFIG_TOOLBAR:
            if (QToolBar* bar = ToolBar(id)) {
                bar->setVisible(!bar->isVisible());
                // Clicking a checkable action already flips its mark; setting it from the bar
                // keeps both in step, however the command was given.
                if (QAction* a = Action(id)) a->setChecked(bar->isVisible());
            }
            return;
        default: break;
    }
    if (runner_.Exiting()) return;
    // Keys and buttons count only if the command comes from an act of the operator. One given by
    // the program finds act_ empty and goes out with the default CommandKeys.
    runner_.OnCommand(id, act_.value_or(CommandKeys{}));
}

// The frame has one view and no splitter: the form is its only pane. A pane
// that gets the focus gives it to its first control that takes the Tab key.
void CMainFrame::MovePane(int step) {
    const std::vector<QWidget*> panes{View()};
    QWidget* const focus = QApplication::focusWidget();
    int at = -1;
    for (int i = 0; i < static_cast<int>(panes.size()); ++i)
        if (panes[i] && focus && (panes[i] == focus || panes[i]->isAncestorOf(focus))) at = i;
    const int n = static_cast<int>(panes.size());
    // The double remainder keeps a step backwards in range: with three panes, going back from 0
    // gives (-1 % 3 + 3) % 3 = 2. With the single pane, focus inside the form gives next == at and
    // nothing moves, while focus on a toolbar gives at = -1 and moves to the form.
    const int next = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
    QWidget* pane = panes[static_cast<size_t>(next)];
    if (!pane || next == at) return;
    QWidget* target = pane;
    // The focus chain is a ring through the whole window, so the walk ends when it comes back to
    // the pane. If no control qualifies, the pane itself gets the focus.
    for (QWidget* w = pane->nextInFocusChain(); w && w != pane; w = w->nextInFocusChain())
        if (pane->isAncestorOf(w) && w->isVisibleTo(pane) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
            target = w;
            break;
        }
    target->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

void CMainFrame::SelectModel() {
    if (runner_.Exiting()) return;
    ModelSelectionFrame frame{
        [this] { messages_.ClearFirmwareVersion(); },
        [this] { UpdateTitleAndStatus(); },
        [this](int code, BOOL queue) {
            // Looked up when the callback runs and not when the dialog opens, so the cause names
            // the model the facade holds at that moment.
            const HostModel* model = HostModelOf(facade.GetModelCode());
            const std::string cause = code == CC_CLEAR_BUFFER
                                          ? "\"Buffer Clear\" is ticked in Select Tarvel"
                                          : std::string("the model was chosen (") +
                                                (facade.GetAutoSelect() || !model ? "automatic" : model->modelName) + ")";
            return runner_.StartCommand(code, queue, cause);
        },
        [this] { runner_.ClearAfterQueuedSearch("\"Buffer Clear\" is ticked in Select Tarvel"); },
    };
    CPresentModelDlg dlg(this, present_);
    // The radio button shown at the start is kept and handed over with the final choice, so that
    // the two can be compared. Leaving the dialog by anything but OK changes nothing.
    const int preset = CSelectModelDlg::RadioOfModel(facade.GetModelCode(), facade.GetAutoSelect());
    dlg.m_nSelect = preset;
    dlg.m_bBufferClear = facade.GetBufferClear() ? TRUE : FALSE;
    if (dlg.DoModal() == IDOK) ApplyModelSelection(facade, frame, preset, dlg.m_nSelect, dlg.m_bBufferClear);
}

std::string CMainFrame::HostVersion() { return HostVersionText(folder_); }

void CMainFrame::SetTitle(const std::string& title) {
    const QString t = QString::fromStdString(title);
    OnGui([this, t] { setWindowTitle(t); });
}

BOOL CMainFrame::StartCommand(int code, BOOL queue) { return runner_.StartCommand(code, queue); }
BOOL CMainFrame::StartCommand(int code, BOOL queue, const std::string& cause) {
    return runner_.StartCommand(code, queue, cause);
}

void CMainFrame::ReportCommandResult(int code, int state) { runner_.ReportCommandResult(code, state); }

// The base class has to be named: an unqualified call would find this method again and never
// return.
void CMainFrame::AppendLogLine(const std::string& text) { CFormMessageFrame::AppendLogLine(text); }

void CMainFrame::WriteLogFile(const std::string& text) { CFormMessageFrame::WriteLogFile(text); }

void CMainFrame::UpdateEnableMask(int code, bool idle) {
    // Stored at once on the calling thread, while the actions follow on the window thread.
    // UpdateActions reads the mask when it runs, so of several queued updates the last one shows
    // the newest state.
    mask_.store(UpdateCommandMask(mask_.load(), code, idle, facade));
    OnGui([this] { UpdateActions(); });
}

ConfigSettings* CMainFrame::ModelConfig(int32_t code) {
    CSettingsRecord* r = ModelRecord(code);
    return r ? &r->Config : nullptr;
}

void CMainFrame::StartPendingTimer() {
    // A QTimer may be started and stopped only from the thread it lives in, and the runner's calls
    // may come from the worker.
    OnGui([this] { pendingTimer_.start(); });
}

void CMainFrame::KillPendingTimer() {
    OnGui([this] { pendingTimer_.stop(); });
}

void CMainFrame::UpdateTitleAndStatus() {
    TitleFrame frame{
        [this] {
            mask_.store(ApplyDeviceRules(mask_.load(), ReadDeviceTraits(facade)));
            UpdateActions();
        },
        [this](const std::string& title) { SetTitle(title); },
    };
    ::UpdateTitleAndStatus(facade, frame, View(), messages_.FirmwareVersion(), folder_);
    // The file panel shows the file in the current control's buffer: none
    // once the buffer was made for another device or unit target.
    auto it = files_.find(facade.GetModelCode());
    // The entry is erased and not just hidden: going back to the earlier device does not bring the
    // file name back until a file is shown again.
    if (it != files_.end() && it->second.device != CurrentDevice()) files_.erase(it);
    ShowModelFile();
    // An open help window shows the page of the model now shown.
    FollowModelHelp(HostModelOf(facade.GetModelCode()), folder_);
}

void CMainFrame::RefreshTitleAndHeaders() {
    OnGui([this] {
        UpdateTitleAndStatus();
        if (CChildView* v = View()) v->RefreshHeaderPanels();
    });
}

void CMainFrame::RefreshHeaderPanels() {
    OnGui([this] {
        if (CChildView* v = View()) v->RefreshHeaderPanels();
    });
}

void CMainFrame::RefreshTitleAndDevicePanel() {
    // Unlike RefreshTitleAndHeaders, this makes no call to refresh the view's header panels.
    OnGui([this] { UpdateTitleAndStatus(); });
}

void CMainFrame::RefreshFreeSpace() {
    OnGui([this] { ShowFreeDiskSpace(View(), folder_); });
}

void CMainFrame::ShowFilePanel(const std::string& path) {
    // The model is fixed here, on the calling thread. If the operator has chosen another by the
    // time the posted call runs, the file is still entered under the model it was loaded for, and
    // ShowModelFile shows that of the model now in use.
    const int32_t model = facade.GetModelCode();
    // Read while the calling worker still holds the control. The sums are
    // those the load took, or none when it took none.
    BufferFile file{FilePanelOf(path), CurrentDevice()};
    SetChecksumPanel(facade.GetCheckSumGUI());
    SetCRCPanel(facade.GetCRCSumGUI());
    OnGui([this, model, file = std::move(file)] {
        files_[model] = file;
        ShowModelFile();
    });
}

void CMainFrame::ForgetBufferFile() {
    const int32_t model = facade.GetModelCode();
    OnGui([this, model] {
        files_.erase(model);
        // Another model may have come into use since the call was posted; its file and sums must
        // stay on screen.
        if (model != facade.GetModelCode()) return;
        ShowModelFile();
        ShowNoSums();
    });
}

// Without a view there is nothing to fill. A model with no entry gets empty texts, which clears
// what the previous one showed.
void CMainFrame::ShowModelFile() {
    CChildView* v = View();
    if (!v) return;
    auto it = files_.find(facade.GetModelCode());
    ShowFilePanelTexts(*v, it != files_.end() ? it->second.panel : FilePanelTexts{});
}

void CMainFrame::ShowNoSums() {
    SetChecksumPanel(form_id::kNoSumText);
    SetCRCPanel(form_id::kNoSumText);
}

// ShowFilePanel stores this with a file, and UpdateTitleAndStatus compares it later to see whether
// the buffer still belongs to the same device. Without a record the unit number counts as 0.
BufferDevice CMainFrame::CurrentDevice() {
    const CSettingsRecord* record = ModelRecord(facade.GetModelCode());
    return CurrentBufferDevice(facade, record ? record->Config.UnitNumber : 0);
}

void CMainFrame::SetChecksumPanel(const std::string& text) {
    if (CChildView* v = View()) v->SetValue(form_id::kCheckSum, QString::fromStdString(text));
}

void CMainFrame::SetCRCPanel(const std::string& text) {
    if (CChildView* v = View()) v->SetValue(form_id::kCRCSum, QString::fromStdString(text));
}

// Only takes notes: each event goes on to the base class, whose answer decides whether it is
// delivered.
bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    const bool left = QGuiApplication::mouseButtons().testFlag(Qt::LeftButton);
    switch (event->type()) {
        case QEvent::Shortcut: {
            // A key combination: its own keys, with the buttons held as it
            // was pressed.
            const QKeySequence& keys = static_cast<QShortcutEvent*>(event)->key();
            // The last combination of the sequence counts, as it completed the shortcut. The test
            // for an empty sequence keeps the index from becoming -1.
            const bool ctrl = !keys.isEmpty() &&
                              keys[keys.count() - 1].keyboardModifiers().testFlag(Qt::ControlModifier);
            NoteAct({ctrl, left});
            break;
        }
        case QEvent::KeyPress:
            NoteAct({static_cast<QKeyEvent*>(event)->modifiers().testFlag(Qt::ControlModifier), left});
            break;
        case QEvent::MouseButtonRelease: {
            // A click (a menu item or button acts as it is let go): the
            // button it was made with counts as held.
            const auto* mouse = static_cast<QMouseEvent*>(event);
            NoteAct({mouse->modifiers().testFlag(Qt::ControlModifier),
                     ((mouse->buttons() | mouse->button()) & Qt::LeftButton) != 0});
            break;
        }
        default: break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void CMainFrame::NoteAct(CommandKeys keys) {
    // Every command an act gives is given while its event is delivered; a
    // command given later from the program comes from no act.
    if (!act_) QMetaObject::invokeMethod(this, [this] { act_.reset(); }, Qt::QueuedConnection);
    act_ = keys;
}

void CMainFrame::PrepareGangLamps() {
    // The base class is named because a plain call would come back to this method without end.
    OnGui([this] { CFormMessageFrame::PrepareGangLamps(); });
}
