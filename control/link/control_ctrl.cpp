/*
 * Ties a dispatch object to its control window. The constructor builds the buffer, the device
 * library and the network link and fills the dispatch table through which Invoke reaches a member.
 * CreateControlWindow makes a drawing widget and a message window, whose WM_CREATE also creates
 * the option and sector dialogs, so Config and SectorDlg throw before that. Device changes and
 * message requests are passed on to the parent window. Window, widget and dialogs belong to the
 * GUI thread, so their destruction is carried out there while the caller waits.
 */
#include "control/link/control_ctrl.h"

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

#include "control/dialogs/binary_merge_dlg.h"
#include "control/dialogs/config_dlg.h"
#include "control/dialogs/dialog_base.h"
#include "control/dialogs/emmc_file_dlg.h"
#include "control/dialogs/sector_dlg.h"
#include "control/dialogs/wifi_file_dlg.h"
#include "control/link/control_module.h"
#include "control/link/dispatch_table.h"
#include "control/buffer/messages.h"
#include "platform/desktop.h"
#include "platform/qt_binding.h"

namespace {

// Runs `fn` on the GUI thread, where the control's widgets live, and waits for
// it to end, so that nothing of the control goes while the GUI thread still
// uses it. On the GUI thread itself, or without an application, it runs at once.
template <class F>
void RunOnGuiThread(F fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    // The blocking connection returns only after fn has ended, so the application's thread must be
    // processing events. Used from that same thread it would deadlock, which is why the check
    // above calls fn directly there.
    QMetaObject::invokeMethod(app, std::move(fn), Qt::BlockingQueuedConnection);
}

// The control's drawing surface.
class ControlWidget final : public QWidget {
public:
    ControlWidget(CTarvelKActiveXACtrl& ctrl, QWidget* parent) : QWidget(parent), ctrl_(ctrl) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        ctrl_.OnDraw(painter, rect());
    }

private:
    // A plain reference that does not count in refs_, so the widget must go before the control.
    // The control's destructor sees to it by calling DestroyControlWindow first.
    CTarvelKActiveXACtrl& ctrl_;
};

void ShowAboutDialog(const ModelValues& values, QWidget* parent) {
    QDialog dlg(parent);
    dlg.setWindowTitle(QString::fromUtf8(values.aboutCaption));
    // The labels, the button and the layout are children of dlg and are deleted with it when the
    // function returns.
    auto* icon = new QLabel(&dlg);
    icon->setPixmap(dlg.style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
    auto* text = new QLabel(QString::fromUtf8(values.aboutText), &dlg);
    // This label has no text; it takes the second row, which the icon beside it spans as well.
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

}  // namespace

CTarvelKActiveXACtrl::CTarvelKActiveXACtrl(const ModelValues& values)
    : values_(values),
      buffer_(std::make_unique<CMemoryMapFile>()),
      library_(std::make_unique<CTVKLibrary>(values)),
      link_(std::make_unique<CNETLibrary>(values)),
      dispatch_(values) {
    // The buffer and the link get plain pointers to the library; the control remains its owner.
    buffer_->SetLibrary(library_.get());
    buffer_->SetModel(values.traits.buffer);
    link_->Library = library_.get();
    // For a member the model lacks, Bind returns false. The result is ignored, so the same list of
    // calls serves models with different sets of members.
    dispatch_.Bind<&CTarvelKActiveXACtrl::AboutBox>(DISPID_ABOUTBOX);
    dispatch_.Bind<&CTarvelKActiveXACtrl::CloseDeviceHandle>(dispid_k::CloseDeviceHandle);
    dispatch_.Bind<&CTarvelKActiveXACtrl::ClearBuffer>(dispid_k::ClearBuffer);
    dispatch_.Bind<&CTarvelKActiveXACtrl::UploadLibrary>(dispid_k::UploadLibrary);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SelectDevice>(dispid_k::SelectDevice);
    dispatch_.Bind<&CTarvelKActiveXACtrl::ReadDevice>(dispid_k::ReadDevice);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SelectDeviceSilentMode>(dispid_k::SelectDeviceSilentMode);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetSMHeader>(dispid_k::GetSMHeader);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetSMDHeader>(dispid_k::GetSMDHeader);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetSMDModel>(dispid_k::GetSMDModel);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetSMDDevice>(dispid_k::GetSMDDevice);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetSMDChecksum>(dispid_k::GetSMDChecksum);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetSMDCRCSum>(dispid_k::GetSMDCRCSum);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetHeader>(dispid_k::SetHeader);
    BindOperations();
    BindFileCommands();
    BindDownload();
    BindUpload();
    BindAccessors();
    BindFirmware();
    BindBufferEdit();
    BindAddDevice();
    BindMerge();
    BindService();
    BindUfsHeader();
    dispatch_.Bind<&CTarvelKActiveXACtrl::FindTVK>(dispid_k::FindTVK);
    dispatch_.Bind<&CTarvelKActiveXACtrl::InitTVK>(dispid_k::InitTVK);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetSerialNO>(dispid_k::SetSerialNO);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetConfig>(dispid_k::SetConfig);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetAutoMode>(dispid_k::SetAutoMode);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetAutoModeSilentMode>(dispid_k::SetAutoModeSilentMode);
    dispatch_.Bind<&CTarvelKActiveXACtrl::UARTModeOn>(dispid_k::UARTModeOn);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetComMode>(dispid_k::SetComMode);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetComModeSilentMode>(dispid_k::SetComModeSilentMode);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetSector>(dispid_k::SetSector);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetNetIP>(dispid_k::GetNetIP);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetNetIP>(dispid_k::SetNetIP);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetNetPort>(dispid_k::GetNetPort);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetNetPort>(dispid_k::SetNetPort);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetNetPW>(dispid_k::GetNetPW);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SetNetPW>(dispid_k::SetNetPW);
    dispatch_.Bind<&CTarvelKActiveXACtrl::GetSerialNO>(dispid_k::GetSerialNO);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SaveSerialNO>(dispid_k::SaveSerialNO);
    dispatch_.Bind<&CTarvelKActiveXACtrl::SerialConfigEnable>(dispid_k::SerialConfigEnable);
    // Comes last because a constructor that throws never gets its destructor run: a lock taken
    // earlier would then have no matching Unlock.
    platform::ModuleLock::Lock();
}

CTarvelKActiveXACtrl::~CTarvelKActiveXACtrl() {
    // The window and the widget go first, since their handlers still use the members released
    // below.
    DestroyControlWindow();
    // Buffer, library, link (which closes every unit first), then the dialogs,
    // which are widgets of the GUI thread whichever thread let the control go.
    buffer_.reset();
    library_.reset();
    link_.reset();
    // Both are null if no window was ever set up, and the GUI thread is then not needed here.
    if (config_ || sectorDlg_) {
        RunOnGuiThread([this] {
            config_.reset();
            sectorDlg_.reset();
        });
    }
    platform::ModuleLock::Unlock();
}

HRESULT CTarvelKActiveXACtrl::QueryInterface(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    // The model's own dispatch interface is served by the same IDispatch pointer. IUnknown gets
    // that pointer too, so a host comparing IUnknown pointers to tell objects apart sees one
    // identity.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == values_.dispatchIid) {
        *out = static_cast<IDispatch*>(this);
    } else if (iid == IID_IControlWindow) {
        *out = static_cast<IControlWindow*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Each successful query hands out a reference that the caller has to give back with Release.
    AddRef();
    return S_OK;
}

ULONG CTarvelKActiveXACtrl::AddRef() { return ++refs_; }

ULONG CTarvelKActiveXACtrl::Release() {
    // The new count is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

HRESULT CTarvelKActiveXACtrl::GetIDsOfNames(const char* name, DISPID* id) {
    return GuardHResult([&] { return dispatch_.GetIDsOfNames(name, id); });
}

HRESULT CTarvelKActiveXACtrl::Invoke(DISPID id, Variant* args, unsigned argc, Variant* result) {
    // The table was bound to member functions without an object, so the control passes itself with
    // each call.
    return GuardHResult([&] { return dispatch_.Invoke(*this, id, args, argc, result); });
}

HRESULT CTarvelKActiveXACtrl::CreateControlWindow(HWND parent, void* parentWidget, HWND* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (hwnd_ || !dialogs::OnGuiThread()) return E_UNEXPECTED;
    return GuardHResult([&] {
        platform::qt::BindThread();
        dialogs::InstallEmmcFileDialogs();
        dialogs::InstallBinaryMergeDialog();
        dialogs::InstallWifiFileDialog();
        // The unique_ptr holds the widget until the window exists, so that an error return or an
        // exception on the way deletes it.
        std::unique_ptr<ControlWidget> widget(new ControlWidget(*this, static_cast<QWidget*>(parentWidget)));
        widget->hide();
        // Set before the window is created, because OnCreate opens its dialogs over DialogOwner,
        // which takes the parent from widget_.
        widget_ = widget.get();
        HWND hwnd = CreateMessageWindow(
            [this](HWND h, UINT msg, WPARAM wParam, LPARAM lParam) { return WindowProc(h, msg, wParam, lParam); },
            parent);
        // OnCreate may already have stored hwnd_ and registered for notifications when the
        // creation fails, so both are undone here. The widget is deleted by its unique_ptr, and
        // the QPointer widget_ then becomes null by itself.
        if (!hwnd) {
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

HRESULT CTarvelKActiveXACtrl::DestroyControlWindow() {
    // Makes a repeated call harmless, such as the destructor's call after the host has already
    // destroyed the window.
    if (!hwnd_ && !widget_) return S_OK;
    return GuardHResult([this] {
        // The window and the widget belong to the GUI thread.
        RunOnGuiThread([this] {
            if (hwnd_) {
                HWND hwnd = hwnd_;
                DestroyWindow(hwnd);  // WM_DESTROY releases the notification
                hwnd_ = nullptr;
            }
            // Also covers a notification that is left when there is no window to destroy; after
            // WM_DESTROY has released it, this does nothing.
            ReleaseDeviceNotification();
            // The QPointer is null if a parent widget has already deleted the widget, so it is not
            // deleted twice.
            if (widget_) delete widget_.data();
        });
        return S_OK;
    });
}

void* CTarvelKActiveXACtrl::GetWidget() { return widget_.data(); }

CSectorSettingDlg& CTarvelKActiveXACtrl::SectorDlg() {
    if (!sectorDlg_) throw std::logic_error("the sector dialog exists only once the control window was created");
    return *sectorDlg_;
}

CConfigDlg& CTarvelKActiveXACtrl::Config() {
    if (!config_) throw std::logic_error("the option dialog exists only once the control window was created");
    return *config_;
}

LRESULT CTarvelKActiveXACtrl::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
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

int CTarvelKActiveXACtrl::OnCreate(HWND hwnd) {
    // Stored here and not only after CreateMessageWindow returns, since OnDeviceChange and
    // OnMessageRequest find the host's window through hwnd_.
    hwnd_ = hwnd;
    buffer_->SetOwnerWindow(GetParent(hwnd));
    link_->NotifyWindow = GetParent(hwnd);
    link_->OwnWindow = hwnd;
    // The options keep their values if the window is ever created again.
    if (!config_) {
        // A std::string must not be built from a null pointer, so a text the model leaves null
        // becomes an empty one.
        auto text = [](const char* s) { return std::string(s ? s : ""); };
        ConfigDlgTexts texts{text(values_.captionWarning),
                             {text(values_.net->networkUnit1Label), text(values_.net->networkUnit2Label)}};
        config_ = std::make_unique<CConfigDlg>(std::move(texts), DialogOwner());
    }
    if (!sectorDlg_) {
        // Its boxes carry the module's name as their caption.
        std::string title = values_.originalFilename ? values_.originalFilename : "";
        // Cuts the name at its last dot: "a.b.ocx" gives "a.b". Without a dot rfind returns npos,
        // and substr keeps the whole name, which also holds for an empty one.
        title = title.substr(0, title.rfind('.'));
        sectorDlg_ = std::make_unique<CSectorSettingDlg>(title, DialogOwner());
    }
    platform::MapInterfaceClass(DeviceInterfaceClass, {values_.watchedUsbId});
    // Without notifications the control simply reports no device changes.
    devNotify_ = platform::RegisterDeviceNotification(hwnd, DeviceInterfaceClass);
    return 0;
}

void CTarvelKActiveXACtrl::OnDestroy() { ReleaseDeviceNotification(); }

// Reached from WM_DESTROY, from a failed creation and from DestroyControlWindow. Clearing the
// handle lets these calls follow one another without unregistering twice.
void CTarvelKActiveXACtrl::ReleaseDeviceNotification() {
    if (devNotify_) platform::UnregisterDeviceNotification(devNotify_);
    devNotify_ = nullptr;
}

// Passes on arrivals and completed removals of the watched interface class. The event is checked
// first, because data is read as a device header only for these two.
LRESULT CTarvelKActiveXACtrl::OnDeviceChange(WPARAM event, LPARAM data) {
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return 0;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return 0;
    // The record must reach at least to dbcc_name, so that the class GUID in front of it lies
    // within the size the sender declared. The name itself is not read.
    if (header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE, dbcc_name)) return 0;
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE*>(data);
    if (!(record->dbcc_classguid == DeviceInterfaceClass)) return 0;
    // While an operation runs, the change is dropped and not kept for later, so the host hears
    // nothing of it afterwards.
    if (RunFlag.load() != 0) return 0;
    // The host gets the event code as wParam, which tells arrival from removal, but no device
    // data. SendMessage returns only once the host has handled it.
    SendMessage(GetParent(hwnd_), UM_DEVICE_CHANGE, event, 0);
    return 0;
}

LRESULT CTarvelKActiveXACtrl::OnMessageRequest(WPARAM wParam, LPARAM lParam) {
    return RelayMessageRequest(GetParent(hwnd_), wParam, lParam);
}

// QPainter places text by its baseline, so y is the font's ascent: with an ascent of 12 the
// baseline lies at y 12 and the text starts at the top edge.
void CTarvelKActiveXACtrl::OnDraw(QPainter& painter, const QRect& bounds) {
    painter.fillRect(bounds, Qt::white);
    // Top-left of the text at (0, 0).
    painter.drawText(QPoint(0, painter.fontMetrics().ascent()), QString::fromUtf8(values_.drawText));
}

void CTarvelKActiveXACtrl::CloseDeviceHandle() { link_->DisconnectAll(); }

void CTarvelKActiveXACtrl::AboutBox() {
    // When the hook answers true, it has taken the place of the dialog and nothing is shown.
    if (platform::RunModalHook("AboutBox")) return;
    OnWindowThread([this] {
        // Without a window OnWindowThread runs the body on the calling thread. If that is not the
        // GUI thread, no box appears, since widgets may not be made there.
        if (dialogs::OnGuiThread()) ShowAboutDialog(values_, widget_.data());
    });
}

bool CTarvelKActiveXACtrl::OnWindowThread(const std::function<void()>& body) {
    return platform::CallOnWindowThread(hwnd_, body) != FALSE;
}

int32_t CTarvelKActiveXACtrl::GetSMHeader() { return buffer_->ReadVendorHeader(); }
int32_t CTarvelKActiveXACtrl::GetSMDHeader() { return buffer_->ReadSmdHeader(); }
// This and the three getters below take their text from the buffer's header copy and do not call
// ReadSmdHeader themselves, so they answer with what the copy holds at that moment.
std::string CTarvelKActiveXACtrl::GetSMDModel() { return std::string(buffer_->SmdHeaderCopy().ModelText()); }
std::string CTarvelKActiveXACtrl::GetSMDDevice() { return std::string(buffer_->SmdHeaderCopy().DeviceText()); }
std::string CTarvelKActiveXACtrl::GetSMDChecksum() { return std::string(buffer_->SmdHeaderCopy().ChecksumText()); }
std::string CTarvelKActiveXACtrl::GetSMDCRCSum() { return std::string(buffer_->SmdHeaderCopy().CRCText()); }
