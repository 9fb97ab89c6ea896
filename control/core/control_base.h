// What every model's control object has whatever its units: the COM
// identity, the control window with its widget and device notifications, the
// buffer, the option and sector dialogs, the run flag, and the members that
// only read or write an option, a header field or the buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/core/model_values.h"
#include "platform/automation.h"
#include "platform/devnotify.h"
#include "platform/dispatch.h"

class QPainter;
class QRect;
class CConfigDlg;
class CSectorSettingDlg;

// Why a command that needs the device library does nothing.
inline constexpr const char* kNoLibraryText = "No device library: run Upload Library first.";
// Why a Clear Buffer that had a buffer answers FALSE: the run flag went down
// before the last window was filled.
inline constexpr const char* kClearStoppedText = "Clear Buffer : stopped before the whole buffer was cleared.";

// Ends a clear that the control began on its own with the start notice of
// CC_CLEAR_BUFFER: the host says why the buffer was cleared only once it was.
void SendClearEnded(HWND hwnd, bool cleared);

class CControlBase : public IDispatch, public IControlWindow {
public:
    CControlBase(const CControlBase&) = delete;
    CControlBase& operator=(const CControlBase&) = delete;

    // IUnknown
    HRESULT QueryInterface(const IID& iid, void** out) final;
    ULONG AddRef() final;
    ULONG Release() final;

    // IDispatch. Once the outermost call ends with the run flag clear, device
    // changes held during a command are reported.
    HRESULT GetIDsOfNames(const char* name, DISPID* id) final;
    HRESULT Invoke(DISPID id, Variant* args, unsigned argc, Variant* result) final;

    // IControlWindow. CreateControlWindow runs on the GUI thread (E_UNEXPECTED
    // elsewhere, or when a window exists already).
    HRESULT CreateControlWindow(HWND parent, void* parentWidget, HWND* out) final;
    // The window and its widget go on the GUI thread; called elsewhere, this
    // waits until that thread has done it. The release of the last reference,
    // on any thread, destroys the window and the dialogs the same way.
    HRESULT DestroyControlWindow() final;
    void* GetWidget() final;

    const ModelValues& Values() const { return values_; }
    CMemoryMapFile& Buffer() { return *buffer_; }
    HWND Window() const { return hwnd_; }
    // The option dialog, which holds the options. It exists from the window's
    // creation to the control's destruction; before that this throws.
    CConfigDlg& Config();
    // The sector dialog, kept with its values from the window's creation to
    // the control's destruction; before that this throws.
    CSectorSettingDlg& SectorDlg();

    // Members every model has alike, bound by name into `map` (a model
    // without one of them leaves it out of its table).
    template <class Map>
    static void BindSharedMembers(Map& map);

    void AboutBox();
    void SetBreak(int32_t bBreak);
    int32_t GetBreak();
    CY GetBufferSize();
    int32_t GetSelectDevice();
    // Headers at the buffer start: the vendor header and the SMD header with
    // the texts of its copy.
    int32_t GetSMHeader();
    int32_t GetSMDHeader();
    std::string GetSMDModel();
    std::string GetSMDDevice();
    std::string GetSMDChecksum();
    std::string GetSMDCRCSum();
    // The checksum target dialog: *nType becomes the host's command code of
    // the chosen target (14 the units, 15 the host); FALSE on Cancel.
    int32_t ChecksumCRC(int32_t* nType);
    // The buffer's sums of the last computation as "%04X".
    std::string GetCRCSumGUI();
    std::string GetCheckSumGUI();
    int16_t GetDefaultData();
    void SetDefaultData(int16_t nData);
    int32_t GetClearFileLoad();
    void SetClearFileLoad(int32_t bClear);
    int32_t GetClearSelectDevice();
    void SetClearSelectDevice(int32_t bClear);
    int32_t GetChecksumFileLoad();
    void SetChecksumFileLoad(int32_t bChecksum);
    int32_t GetCRCSumFileLoad();
    void SetCRCSumFileLoad(int32_t bCRCSum);
    int32_t GetOverSizeFileLoad();
    void SetOverSizeFileLoad(int32_t bOverSize);
    int32_t GetFlushMMF();
    void SetFlushMMF(int32_t bFlushMMF);
    CY GetFileOffset();
    void SetFileOffset(CY qwFileOffset);
    CY GetBufferOffset();
    void SetBufferOffset(CY qwBufferOffset);
    CY GetBufferStart();
    void SetBufferStart(CY qwBufferStart);
    CY GetBufferEnd();
    void SetBufferEnd(CY qwBufferEnd);
    std::string GetBinaryFileType();
    std::string GetIntelFileType();
    std::string GetMotorolaFileType();
    std::string GetTektronixFileType();
    std::string GetASCIIFileType();
    std::string GetBlueCoreFileType();
    std::string GetJedecFileType();
    std::string GetPofFileType();
    std::string GetPrgFileType();
    void SetBinaryFileType(std::string szFileType);
    void SetIntelFileType(std::string szFileType);
    void SetMotorolaFileType(std::string szFileType);
    void SetTektronixFileType(std::string szFileType);
    void SetASCIIFileType(std::string szFileType);
    void SetBlueCoreFileType(std::string szFileType);
    void SetJedecFileType(std::string szFileType);
    void SetPofFileType(std::string szFileType);
    void SetPrgFileType(std::string szFileType);
    // Vendor header fields of the buffer's copy (GetSMHeader fills it); a
    // text longer than its field is cut to the field.
    std::string GetSHModel();
    std::string GetSHCountry();
    std::string GetSHCustomer();
    std::string GetSHDate();
    std::string GetSHManager();
    std::string GetSHVersion();
    std::string GetSHCheckSum();
    std::string GetSHCRCSum();
    std::string GetSHProductNo();
    std::string GetSHMemory();
    std::string GetSHSecCode();
    std::string GetSHEtc();
    void SetSHModle(std::string szModel);
    void SetSHCountry(std::string szCountry);
    void SetSHCustomer(std::string szCustomer);
    void SetSHDate(std::string szDate);
    void SetSHManager(std::string szManager);
    void SetSHVersion(std::string szVersion);
    void SetSHCheckSum(std::string szCheckSum);
    void SetSHCRCSum(std::string szCRCSum);
    void SetSHProductNo(std::string szProductNo);
    void SetSHMemory(std::string szMemory);
    void SetSHSecCode(std::string szSecCode);
    void SetSHEtc(std::string szEtc);

    // Window handlers.
    int OnCreate(HWND hwnd);
    void OnDestroy();
    // Arrival and removal of a unit tell the host, which searches again. While
    // a command runs they are reported at once, held until it ends, or
    // dropped, as the model's row says.
    LRESULT OnDeviceChange(WPARAM event, LPARAM data);
    LRESULT OnMessageRequest(WPARAM wParam, LPARAM lParam);
    void OnDraw(QPainter& painter, const QRect& bounds);

    // Busy and stop flag of the whole system: non-zero while an operation may
    // go on. Written by the host's window thread while a worker polls it.
    std::atomic<int32_t> RunFlag{0};
    int32_t SelectedDevice = 0;  // index into the device library

protected:
    // Created with one reference, which the caller owns.
    explicit CControlBase(const ModelValues& values);
    virtual ~CControlBase();
    // First thing of a model's destructor: the window goes, then the buffer,
    // so that neither outlives what the model tears down after.
    void TearDown();

    // The buffer saved for the selected device on the save road with the
    // model's row: the dialog save, or with `silent` the caller's path and
    // file type.
    BOOL SaveBuffer(bool silent, std::string path = {}, int16_t fileType = 0);

    // The model's dispatch map.
    virtual HRESULT MemberId(const char* name, DISPID* id) = 0;
    virtual HRESULT CallMember(DISPID id, Variant* args, unsigned argc, Variant* result) = 0;
    // Hands the windows to the model's unit link once the window exists.
    virtual void OnCreateLink(HWND own, HWND parent) = 0;

    // Runs `body`, which builds, runs, reads and drops a dialog, on the thread
    // of the control window (the GUI thread), waiting for it as SendMessage
    // waits; without a window it runs here. False when the window went.
    bool OnWindowThread(const std::function<void()>& body);
    // The widget the control's dialogs open over (on the GUI thread).
    QWidget* DialogOwner() const { return widget_ ? widget_->parentWidget() : nullptr; }
    // The vendor header dialog over `fields` on the window thread; IDOK or
    // IDCANCEL.
    int ShowHeaderDialog(tvbuf::VendorHeaderFields& fields);
    // The unit choice becomes serial + 1 and the buffer takes that unit's file.
    void ChooseUnit(int16_t serial);
    // The option dialog on the window thread. After OK the buffer takes the
    // FlushMMF option; a changed unit choice has the host search again and
    // the buffer take the new unit's file, and answers true.
    bool RunConfigDialog();
    // The device selection dialog over `library` on the window thread, with
    // *findText as its find text (the dialog's one comes back). The chosen
    // index on OK, else nothing.
    std::optional<int32_t> ChooseDevice(const DeviceCatalog& library, std::string* findText);
    // The bit view (`bitsPerRow` bits a row over `bits` bits) or the buffer
    // editor over the whole buffer, modal on the window thread.
    void ShowBufferEditor(bool bitView, uint64_t bits, uint16_t bitsPerRow = 32);
    // A choice dialog run on the window thread: TRUE with its choice on OK.
    template <class Dialog>
    bool ChooseOnWindowThread(int* choice) {
        int result = IDCANCEL;
        OnWindowThread([&] {
            Dialog dlg(DialogOwner());
            result = dlg.DoModal();
            *choice = dlg.Choice;
        });
        return result == IDOK;
    }

    const ModelValues& values_;
    std::unique_ptr<CMemoryMapFile> buffer_;  // owned data buffer
    std::unique_ptr<CConfigDlg> config_;      // created with the window
    std::unique_ptr<CSectorSettingDlg> sectorDlg_;  // created with the window, after config_
    HWND hwnd_ = nullptr;

private:
    LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void ReleaseDeviceNotification();

    std::atomic<ULONG> refs_{1};
    platform::HDEVNOTIFY devNotify_ = nullptr;
    QPointer<QWidget> widget_;  // tracks deletion by a parent widget
};

template <class Map>
void CControlBase::BindSharedMembers(Map& map) {
    using C = CControlBase;
#define TARVEL_BIND_SHARED(name) map.template BindByName<&C::name>(#name);
    TARVEL_BIND_SHARED(AboutBox)
    TARVEL_BIND_SHARED(SetBreak)
    TARVEL_BIND_SHARED(GetBreak)
    TARVEL_BIND_SHARED(GetBufferSize)
    TARVEL_BIND_SHARED(GetSelectDevice)
    TARVEL_BIND_SHARED(GetSMHeader)
    TARVEL_BIND_SHARED(GetSMDHeader)
    TARVEL_BIND_SHARED(GetSMDModel)
    TARVEL_BIND_SHARED(GetSMDDevice)
    TARVEL_BIND_SHARED(GetSMDChecksum)
    TARVEL_BIND_SHARED(GetSMDCRCSum)
    TARVEL_BIND_SHARED(ChecksumCRC)
    TARVEL_BIND_SHARED(GetCRCSumGUI)
    TARVEL_BIND_SHARED(GetCheckSumGUI)
    TARVEL_BIND_SHARED(GetDefaultData)
    TARVEL_BIND_SHARED(SetDefaultData)
    TARVEL_BIND_SHARED(GetClearFileLoad)
    TARVEL_BIND_SHARED(SetClearFileLoad)
    TARVEL_BIND_SHARED(GetClearSelectDevice)
    TARVEL_BIND_SHARED(SetClearSelectDevice)
    TARVEL_BIND_SHARED(GetChecksumFileLoad)
    TARVEL_BIND_SHARED(SetChecksumFileLoad)
    TARVEL_BIND_SHARED(GetCRCSumFileLoad)
    TARVEL_BIND_SHARED(SetCRCSumFileLoad)
    TARVEL_BIND_SHARED(GetOverSizeFileLoad)
    TARVEL_BIND_SHARED(SetOverSizeFileLoad)
    TARVEL_BIND_SHARED(GetFlushMMF)
    TARVEL_BIND_SHARED(SetFlushMMF)
    TARVEL_BIND_SHARED(GetFileOffset)
    TARVEL_BIND_SHARED(SetFileOffset)
    TARVEL_BIND_SHARED(GetBufferOffset)
    TARVEL_BIND_SHARED(SetBufferOffset)
    TARVEL_BIND_SHARED(GetBufferStart)
    TARVEL_BIND_SHARED(SetBufferStart)
    TARVEL_BIND_SHARED(GetBufferEnd)
    TARVEL_BIND_SHARED(SetBufferEnd)
    TARVEL_BIND_SHARED(GetBinaryFileType)
    TARVEL_BIND_SHARED(GetIntelFileType)
    TARVEL_BIND_SHARED(GetMotorolaFileType)
    TARVEL_BIND_SHARED(GetTektronixFileType)
    TARVEL_BIND_SHARED(GetASCIIFileType)
    TARVEL_BIND_SHARED(GetBlueCoreFileType)
    TARVEL_BIND_SHARED(GetJedecFileType)
    TARVEL_BIND_SHARED(GetPofFileType)
    TARVEL_BIND_SHARED(GetPrgFileType)
    TARVEL_BIND_SHARED(SetBinaryFileType)
    TARVEL_BIND_SHARED(SetIntelFileType)
    TARVEL_BIND_SHARED(SetMotorolaFileType)
    TARVEL_BIND_SHARED(SetTektronixFileType)
    TARVEL_BIND_SHARED(SetASCIIFileType)
    TARVEL_BIND_SHARED(SetBlueCoreFileType)
    TARVEL_BIND_SHARED(SetJedecFileType)
    TARVEL_BIND_SHARED(SetPofFileType)
    TARVEL_BIND_SHARED(SetPrgFileType)
    TARVEL_BIND_SHARED(GetSHModel)
    TARVEL_BIND_SHARED(GetSHCountry)
    TARVEL_BIND_SHARED(GetSHCustomer)
    TARVEL_BIND_SHARED(GetSHDate)
    TARVEL_BIND_SHARED(GetSHManager)
    TARVEL_BIND_SHARED(GetSHVersion)
    TARVEL_BIND_SHARED(GetSHCheckSum)
    TARVEL_BIND_SHARED(GetSHCRCSum)
    TARVEL_BIND_SHARED(GetSHProductNo)
    TARVEL_BIND_SHARED(GetSHMemory)
    TARVEL_BIND_SHARED(GetSHSecCode)
    TARVEL_BIND_SHARED(GetSHEtc)
    TARVEL_BIND_SHARED(SetSHModle)
    TARVEL_BIND_SHARED(SetSHCountry)
    TARVEL_BIND_SHARED(SetSHCustomer)
    TARVEL_BIND_SHARED(SetSHDate)
    TARVEL_BIND_SHARED(SetSHManager)
    TARVEL_BIND_SHARED(SetSHVersion)
    TARVEL_BIND_SHARED(SetSHCheckSum)
    TARVEL_BIND_SHARED(SetSHCRCSum)
    TARVEL_BIND_SHARED(SetSHProductNo)
    TARVEL_BIND_SHARED(SetSHMemory)
    TARVEL_BIND_SHARED(SetSHSecCode)
    TARVEL_BIND_SHARED(SetSHEtc)
#undef TARVEL_BIND_SHARED
}
