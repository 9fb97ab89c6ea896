/*
 * Implements the core of a control that hosts reach through COM-style interfaces: its lifetime,
 * its message window, its drawing widget and the dialogs it opens over one buffer.
 * CreateControlWindow makes the widget and the window; WM_CREATE then runs OnCreate, which builds
 * the option and sector dialogs and registers for device notifications. WindowProc passes device
 * changes and message requests on to the parent window. The dialog methods run their body through
 * OnWindowThread and read its results afterwards. Methods that use the options need the window to
 * have been created once, and the buffer lasts until TearDown.
 */
#include "control/core/control_base.h"

#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

#include "control/buffer/files/file_save.h"
#include "control/buffer/files/load_checks.h"
#include "control/dialogs/binary_merge_dlg.h"
#include "control/dialogs/checksum_target_dlg.h"
#include "control/dialogs/config_dlg.h"
#include "control/dialogs/device_select_dlg.h"
#include "control/dialogs/logic/device_filter.h"
#include "control/dialogs/dialog_base.h"
#include "control/dialogs/emmc_file_dlg.h"
#include "control/dialogs/header_info_dlg.h"
#include "control/dialogs/movinand_file_dlg.h"
#include "control/dialogs/sector_dlg.h"
#include "control/dialogs/view_bits_dlg.h"
#include "control/dialogs/view_buffer_dlg.h"
#include "control/dialogs/wifi_file_dlg.h"
#include "control/core/control_module.h"
#include "platform/desktop.h"
#include "platform/qt_binding.h"

namespace {

// Runs `fn` on the GUI thread, where the control's widgets live, and waits for
// it to end, so that nothing of the control goes while the GUI thread still
// uses it. On the GUI thread itself, or without an application, it runs at once.
template <class F>
void RunOnGuiThread(F fn) {
    QCoreApplication* app = QCoreApplication::instance();
    // A blocking queued call made from the GUI thread would wait for itself forever, hence the
    // direct call.
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::BlockingQueuedConnection);
}

// The control's drawing surface.
class ControlWidget final : public QWidget {
public:
    // Keeps a reference to the control, so the widget has to be gone before the control is;
    // DestroyControlWindow sees to that.
    ControlWidget(CControlBase& ctrl, QWidget* parent) : QWidget(parent), ctrl_(ctrl) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        ctrl_.OnDraw(painter, rect());
    }

private:
    CControlBase& ctrl_;
};

void ShowAboutDialog(const ModelValues& values, QWidget* parent) {
    QDialog dlg(parent);
    dlg.setWindowTitle(QString::fromUtf8(values.aboutCaption));
    auto* icon = new QLabel(&dlg);
    icon->setPixmap(dlg.style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
    auto* text = new QLabel(QString::fromUtf8(values.aboutText), &dlg);
    // Stays empty and fills the second text row beside the icon, which spans both rows.
    auto* second = new QLabel(&dlg);
    auto* ok = new QPushButton(QStringLiteral("OK"), &dlg);
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);

    auto* grid = new QGridLayout(&dlg);
    grid->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    grid->addWidget(text, 0, 1);
    grid->addWidget(second, 1, 1);
    grid->addWidget(ok, 0, 2, Qt::AlignTop);
    dlg.exec();
}

// The option dialog of the model's units: the USB page, or the network page
// with the units' labels.
std::unique_ptr<CConfigDlg> MakeConfigDlg(const ModelValues& values, QWidget* owner) {
    // A std::string must not be built from a null pointer, so a text the model leaves out becomes
    // "".
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    // A model without usb must have net set, as the network page below reads it untested.
    if (values.usb)
        return std::make_unique<CConfigDlg>(
            UsbConfigDlgRow(text(values.modelName), text(values.captionWarning), values.usb->dataSegmentationOption),
            owner);
    return std::make_unique<CConfigDlg>(
        ConfigDlgTexts{text(values.captionWarning),
                       {text(values.net->networkUnit1Label), text(values.net->networkUnit2Label)}},
        owner);
}

}  // namespace

CControlBase::CControlBase(const ModelValues& values)
    : values_(values), buffer_(std::make_unique<CMemoryMapFile>()) {
    buffer_->SetModel(values.traits.buffer);
    // Paired with the Unlock at the end of the destructor, so the module stays locked for as long
    // as a control exists.
    platform::ModuleLock::Lock();
}

CControlBase::~CControlBase() {
    // The window goes first, because its handlers use the buffer and OnCreate fills in the dialogs
    // that are released next.
    TearDown();
    // The dialogs are widgets of the GUI thread whichever thread let the
    // control go.
    if (config_ || sectorDlg_) {
        RunOnGuiThread([this] {
            config_.reset();
            sectorDlg_.reset();
        });
    }
    platform::ModuleLock::Unlock();
}

// The window is closed before the buffer goes, since OnCreate reaches into it. A second call finds
// nothing left to do. Methods that read the buffer must not be called afterwards, as buffer_ is
// then null.
void CControlBase::TearDown() {
    DestroyControlWindow();
    buffer_.reset();
}

HRESULT CControlBase::QueryInterface(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    // IUnknown is answered with the IDispatch pointer, so a caller gets the same address each time
    // it asks for it; COM compares objects by that address.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == values_.dispatchIid) {
        *out = static_cast<IDispatch*>(this);
    } else if (iid == IID_IControlWindow) {
        *out = static_cast<IControlWindow*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The reference taken here belongs to the caller, who gives it back with Release.
    AddRef();
    return S_OK;
}

ULONG CControlBase::AddRef() { return ++refs_; }

HRESULT CControlBase::GetIDsOfNames(const char* name, DISPID* id) {
    return GuardHResult([&] { return MemberId(name, id); });
}

HRESULT CControlBase::Invoke(DISPID id, Variant* args, unsigned argc, Variant* result) {
    return GuardHResult([&] { return CallMember(id, args, argc, result); });
}

ULONG CControlBase::Release() {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

HRESULT CControlBase::CreateControlWindow(HWND parent, void* parentWidget, HWND* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // One window at a time, and only from the GUI thread, where widgets may be created. The
    // caller's handle was set to null before this, so a failure leaves no stale value in it.
    if (hwnd_ || !dialogs::OnGuiThread()) return E_UNEXPECTED;
    return GuardHResult([&] {
        platform::qt::BindThread();
        dialogs::InstallEmmcFileDialogs();
        dialogs::InstallBinaryMergeDialog();
        dialogs::InstallWifiFileDialog();
        dialogs::InstallMoviNandFileDialog();
        std::unique_ptr<ControlWidget> widget(new ControlWidget(*this, static_cast<QWidget*>(parentWidget)));
        widget->hide();
        // Set before the window exists, because OnCreate runs inside CreateMessageWindow and the
        // control must already know its widget by then.
        widget_ = widget.get();
        HWND hwnd = CreateMessageWindow(
            [this](HWND h, UINT msg, WPARAM wParam, LPARAM lParam) { return WindowProc(h, msg, wParam, lParam); },
            parent);
        if (!hwnd) {
            // OnCreate may have stored the handle and registered for notifications before the
            // creation failed, so both are undone here. The unique_ptr deletes the widget on
            // return.
            hwnd_ = nullptr;
            ReleaseDeviceNotification();
            return E_FAIL;
        }
        widget.release();  // owned by its parent widget, or by DestroyControlWindow
        hwnd_ = hwnd;
        *out = hwnd;
        return S_OK;
    });
}

HRESULT CControlBase::DestroyControlWindow() {
    // Makes repeated calls harmless, for example an explicit one by the host followed by that of
    // TearDown.
    if (!hwnd_ && !widget_) return S_OK;
    return GuardHResult([this] {
        // The window and the widget belong to the GUI thread.
        RunOnGuiThread([this] {
            if (hwnd_) {
                // hwnd_ stays set while the window is being destroyed and is cleared only
                // afterwards.
                HWND hwnd = hwnd_;
                DestroyWindow(hwnd);  // WM_DESTROY releases the notification
                hwnd_ = nullptr;
            }
            // Does nothing when WM_DESTROY has already released the notification, since the handle
            // is null by then. It covers a widget left without a window.
            ReleaseDeviceNotification();
            if (widget_) delete widget_.data();
        });
        return S_OK;
    });
}

void* CControlBase::GetWidget() { return widget_.data(); }

CSectorSettingDlg& CControlBase::SectorDlg() {
    // OnCreate makes the dialog, and it then outlives the window: closing the window doesn't bring
    // this exception back.
    if (!sectorDlg_) throw std::logic_error("the sector dialog exists only once the control window was created");
    return *sectorDlg_;
}

CConfigDlg& CControlBase::Config() {
    if (!config_) throw std::logic_error("the option dialog exists only once the control window was created");
    return *config_;
}

LRESULT CControlBase::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Nothing thrown by a handler reaches the message layer: a window that
    // cannot be set up is not created, any other message answers 0.
    try {
        switch (msg) {
            case WM_CREATE: return OnCreate(hwnd);
            case WM_DESTROY: OnDestroy(); return 0;
            case WM_DEVICECHANGE: return OnDeviceChange(wParam, lParam);
            case UM_MESSAGE_REQUEST: return OnMessageRequest(wParam, lParam);
            default: return 0;
        }
    } catch (...) {
        return msg == WM_CREATE ? -1 : 0;
    }
}

int CControlBase::OnCreate(HWND hwnd) {
    hwnd_ = hwnd;
    buffer_->SetOwnerWindow(GetParent(hwnd));
    OnCreateLink(hwnd, GetParent(hwnd));
    // The options keep their values if the window is ever created again.
    if (!config_) config_ = MakeConfigDlg(values_, DialogOwner());
    if (!sectorDlg_) {
        // Its boxes carry the module's name as their caption.
        std::string title = values_.originalFilename ? values_.originalFilename : "";
        // Drops the extension from the last dot on: "Tool.ocx" gives "Tool" and "a.b.ocx" gives
        // "a.b". Without a dot rfind returns npos and the whole name stays.
        title = title.substr(0, title.rfind('.'));
        sectorDlg_ = std::make_unique<CSectorSettingDlg>(title, DialogOwner());
    }
    // A USB model's units stand for its own driver class.
    if (values_.usb)
        platform::MapInterfaceClass(values_.deviceInterfaceClass, {{values_.usb->vendorId, values_.usb->productId}});
    // Without notifications the control simply reports no device changes.
    devNotify_ = platform::RegisterDeviceNotification(hwnd, values_.deviceInterfaceClass);
    // Zero lets the creation go on; WindowProc answers -1 for WM_CREATE when something above has
    // thrown.
    return 0;
}

void CControlBase::OnDestroy() { ReleaseDeviceNotification(); }

void CControlBase::ReleaseDeviceNotification() {
    if (devNotify_) platform::UnregisterDeviceNotification(devNotify_);
    // Nulling the handle lets this run from OnDestroy, DestroyControlWindow and a failed creation
    // without unregistering twice.
    devNotify_ = nullptr;
}

LRESULT CControlBase::OnDeviceChange(WPARAM event, LPARAM data) {
    // Tested before data is touched, because other events need not carry a DEV_BROADCAST_HDR
    // there.
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return 0;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return 0;
    // The record has to reach up to dbcc_name, so that the class GUID read next lies inside it.
    // The name itself isn't used, so a record that ends right before it is accepted.
    if (header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE, dbcc_name)) return 0;
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE*>(data);
    if (!(record->dbcc_classguid == values_.deviceInterfaceClass)) return 0;
    // The host logs a change at once and searches when the command has ended;
    // waiting here for that end would keep it from the log.
    if (RunFlag.load() != 0 && !(values_.usb && values_.usb->reportsDeviceEventsWhileRunning) &&
        !values_.traits.reportsDeviceEventsDuringCommand)
        return 0;
    // The host gets the event code along with this control's window, which tells it which control
    // reports.
    SendMessage(GetParent(hwnd_), UM_DEVICE_CHANGE, event, reinterpret_cast<LPARAM>(hwnd_));
    return 0;
}

LRESULT CControlBase::OnMessageRequest(WPARAM wParam, LPARAM lParam) {
    return RelayMessageRequest(GetParent(hwnd_), wParam, lParam);
}

void CControlBase::OnDraw(QPainter& painter, const QRect& bounds) {
    painter.fillRect(bounds, Qt::white);
    // Top-left of the text at (0, 0).
    painter.drawText(QPoint(0, painter.fontMetrics().ascent()), QString::fromUtf8(values_.drawText));
}

void CControlBase::AboutBox() {
    // The test is whether a hook answered, not what it answered: even a cancel from the hook keeps
    // the built-in dialog from opening.
    if (platform::RunModalHook("AboutBox")) return;
    OnWindowThread([this] {
        if (dialogs::OnGuiThread()) ShowAboutDialog(values_, widget_.data());
    });
}

// The dialog methods below capture locals by reference and read them straight after this call.
// They preset IDCANCEL, so a body that didn't run counts as a cancelled dialog.
bool CControlBase::OnWindowThread(const std::function<void()>& body) {
    return platform::CallOnWindowThread(hwnd_, body) != FALSE;
}

int32_t CControlBase::GetSMHeader() { return buffer_->ReadVendorHeader(); }
int32_t CControlBase::GetSMDHeader() { return buffer_->ReadSmdHeader(); }
std::string CControlBase::GetSMDModel() { return std::string(buffer_->SmdHeaderCopy().ModelText()); }
std::string CControlBase::GetSMDDevice() { return std::string(buffer_->SmdHeaderCopy().DeviceText()); }
std::string CControlBase::GetSMDChecksum() { return std::string(buffer_->SmdHeaderCopy().ChecksumText()); }
std::string CControlBase::GetSMDCRCSum() { return std::string(buffer_->SmdHeaderCopy().CRCText()); }

// RunFlag is shared: OnDeviceChange takes a value other than 0 as a running command and may hold
// back its report, and SaveBuffer hands the flag to the file save.
void CControlBase::SetBreak(int32_t bBreak) { RunFlag = bBreak; }
int32_t CControlBase::GetBreak() { return RunFlag.load(); }
std::string CControlBase::GetCRCSumGUI() { return tvbuf::SumText(buffer_->BufferCRC()); }
std::string CControlBase::GetCheckSumGUI() { return tvbuf::SumText(buffer_->BufferChecksum()); }

// bits and bitsPerRow matter in the bit view alone, where bits is narrowed to 32 bits; the byte
// view takes its size from the buffer.
void CControlBase::ShowBufferEditor(bool bitView, uint64_t bits, uint16_t bitsPerRow) {
    OnWindowThread([&] {
        // The dialogs are widgets: they live on the GUI thread only.
        if (!dialogs::OnGuiThread()) return;
        if (bitView) {
            CViewBitsBufferDlg dlg(buffer_.get(), static_cast<uint32_t>(bits), bitsPerRow);
            dlg.DoModal();
            return;
        }
        CViewBufferDlg dlg(buffer_.get(), buffer_->BufferSize(), values_.traits.editor);
        dlg.ErrorCaption = values_.captionError;
        dlg.InformationCaption = values_.captionInformation;
        dlg.DoModal();
    });
}

void CControlBase::ChooseUnit(int16_t serial) {
    // serial counts from 0 and UnitSelection from 1, so serial 0 stores 1 and opens buffer file 0.
    // RunConfigDialog converts the other way. Before the first window Config throws, and the
    // buffer file stays as it was.
    Config().Options().UnitSelection = serial + 1;
    buffer_->OpenBufferFile(serial);
}

// Returns true only when OK was pressed and the unit changed. Going from unit 1 to 3 notifies the
// host, opens buffer file 2 and returns true.
bool CControlBase::RunConfigDialog() {
    ConfigOptions& options = Config().Options();
    // Copied now, because options refers to the dialog's own values, which the dialog may change.
    const int32_t before = options.UnitSelection;
    int result = IDCANCEL;
    OnWindowThread([&] { result = Config().DoModal(); });
    if (result != IDOK) return false;
    // Applied on every OK, also when the unit stays the same and the method returns false.
    buffer_->SetFlushMMF(options.FlushMMF);
    if (options.UnitSelection == before) return false;
    // Event 0 differs from the two codes OnDeviceChange forwards. The host handles it while the
    // previous unit's buffer file is still the one in use, as the switch follows below.
    if (hwnd_) SendMessage(GetParent(hwnd_), UM_DEVICE_CHANGE, 0, reinterpret_cast<LPARAM>(hwnd_));
    buffer_->OpenBufferFile(options.UnitSelection - 1);
    return true;
}

std::optional<int32_t> CControlBase::ChooseDevice(const DeviceCatalog& library, std::string* findText) {
    // The dialog gets a pointer to this local, so it must outlive the dialog.
    const devsel::DeviceCatalog catalog = devsel::EntriesOf(library);
    int result = IDCANCEL;
    int32_t chosen = -1;
    std::string text = findText ? *findText : std::string();
    OnWindowThread([&] {
        CSelectDeviceDlg dlg(DialogOwner());
        dlg.Columns = values_.traits.editor.selectColumns;
        dlg.Library = &catalog;
        dlg.FindText = text;
        result = dlg.DoModal();
        chosen = dlg.SelectedDevice;
        text = dlg.FindText;
    });
    // Checks the index against the library the caller passed, so a returned value lies between 0
    // and DeviceCount() - 1.
    if (result != IDOK || chosen < 0 || chosen >= library.DeviceCount()) return std::nullopt;
    // The caller's search text changes only with a valid choice; a cancel leaves it alone.
    if (findText) *findText = text;
    return chosen;
}

int32_t CControlBase::ChecksumCRC(int32_t* nType) {
    int result = IDCANCEL;
    int choice = 0;
    OnWindowThread([&] {
        CChecksumDlg dlg(values_.checksumTargetLabel, DialogOwner());
        result = dlg.DoModal();
        choice = dlg.Choice;
    });
    if (result != IDOK) return FALSE;
    // Choice 1 means the control computes the sum, and any other value means the units do. A
    // cancel returns FALSE above and leaves nType unwritten.
    if (nType) *nType = choice == 1 ? CC_CHECKSUM_CONTROL : CC_CHECKSUM_UNITS;
    return TRUE;
}

int CControlBase::ShowHeaderDialog(tvbuf::VendorHeaderFields& fields) {
    int result = IDCANCEL;
    OnWindowThread([&] {
        CHeaderInfo dlg(DialogOwner());
        dlg.WarningCaption = values_.captionWarning;
        dlg.DotsForEmptyNotes = values_.traits.editor.headerDotsForEmptyNotes;
        dlg.Fields = fields;
        result = dlg.DoModal();
        // Copied back whatever button closed the dialog, so the caller has to look at the result
        // before using the fields.
        fields = dlg.Fields;
    });
    return result;
}

// Needs the window to have been created once, because Config throws before that.
BOOL CControlBase::SaveBuffer(bool silent, std::string path, int16_t fileType) {
    tvbuf::FileSaveRequest request;
    request.device = SelectedDevice;
    request.reporting = silent ? tvbuf::LoadReporting::Silent : tvbuf::LoadReporting::Boxes;
    request.path = std::move(path);
    request.fileType = fileType;
    // The flag's address is passed, so the save works with the live flag and not with a value
    // taken at the start.
    return tvbuf::RunFileSave(*buffer_, Config().Options(), request, &RunFlag).ok;
}

void SendClearEnded(HWND hwnd, bool cleared) {
    // Without a window there is nobody to tell, and the end of the clearing goes unreported.
    if (!hwnd) return;
    // Sent to a control's own window, the notice goes through WindowProc and OnMessageRequest to
    // the parent window.
    SendMessage(hwnd, UM_MESSAGE_REQUEST, MK_COMMAND_STATE,
                MakeCommandNotice(CC_CLEAR_BUFFER, cleared ? CommandState::Succeeded : CommandState::Failed));
}
