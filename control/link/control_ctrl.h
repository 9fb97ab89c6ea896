// The control object: dispatch interface, control window and its handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QPointer>
#include <QWidget>

#include "control/buffer/binary_files.h"
#include "control/buffer/memory_map_file.h"
#include "control/link/firmware_update.h"
#include "control/buffer/messages.h"
#include "control/link/model_values.h"
#include "control/link/net_library.h"
#include "control/link/tvk_library.h"
#include "platform/automation.h"
#include "platform/devnotify.h"
#include "platform/dispatch.h"

class QPainter;
class QRect;
class CConfigDlg;
class CSectorSettingDlg;

class CTarvelKActiveXACtrl final : public IDispatch, public IControlWindow {
public:
    // Created with one reference, which the caller owns.
    explicit CTarvelKActiveXACtrl(const ModelValues& values);
    CTarvelKActiveXACtrl(const CTarvelKActiveXACtrl&) = delete;
    CTarvelKActiveXACtrl& operator=(const CTarvelKActiveXACtrl&) = delete;

    // IUnknown
    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDispatch
    HRESULT GetIDsOfNames(const char* name, DISPID* id) override;
    HRESULT Invoke(DISPID id, Variant* args, unsigned argc, Variant* result) override;

    // IControlWindow. CreateControlWindow runs on the GUI thread (E_UNEXPECTED
    // elsewhere, or when a window exists already).
    HRESULT CreateControlWindow(HWND parent, void* parentWidget, HWND* out) override;
    // The window and its widget go on the GUI thread; called elsewhere, this
    // waits until that thread has done it. The release of the last reference,
    // on any thread, destroys the window and the dialogs the same way.
    HRESULT DestroyControlWindow() override;
    void* GetWidget() override;

    const ModelValues& Values() const { return values_; }
    CMemoryMapFile& Buffer() { return *buffer_; }
    HWND Window() const { return hwnd_; }
    CNETLibrary& Link() { return *link_; }
    CTVKLibrary& Library() { return *library_; }
    // The option dialog, which holds the options. It exists from the window's
    // creation to the control's destruction; before that this throws.
    CConfigDlg& Config();
    // The sector dialog, kept with its values from the window's creation to
    // the control's destruction; before that this throws.
    CSectorSettingDlg& SectorDlg();

    // Dispatch members.
    void AboutBox();
    void CloseDeviceHandle();
    int32_t ClearBuffer();
    int32_t UploadLibrary();
    int32_t SelectDevice(std::string* strFindDevice);
    int32_t ReadDevice();
    int32_t SelectDeviceSilentMode(std::string szManufacture, std::string szDevice);
    // Headers at the buffer start: the vendor header and the SMD header with
    // the texts of its copy.
    int32_t GetSMHeader();
    int32_t GetSMDHeader();
    std::string GetSMDModel();
    std::string GetSMDDevice();
    std::string GetSMDChecksum();
    std::string GetSMDCRCSum();
    // The header command (control_header.cpp): edits and writes the vendor
    // header, then checks the sums against it.
    int32_t SetHeader();
    // The file open (control_file.cpp): with the open dialog, or silently
    // with the file and its kind named by the caller.
    int32_t FileOpen(std::string* szFilePath);
    int32_t FileOpenSilentMode(std::string szFilePath, int16_t nFileType);
    // The buffer's sums of the last computation as "%04X".
    std::string GetCRCSumGUI();
    std::string GetCheckSumGUI();

    // Device operations on the units (control_operations.cpp): each polls
    // the units until they end or RunFlag reads 0.
    int32_t Erase();
    int32_t Blank();
    int32_t Program();
    int32_t Verify();
    int32_t Read();
    int32_t Auto();
    int32_t IDCheck();
    int32_t ProgramVerify();
    int32_t ChecksumCRCTVK();
    // Stop request from the host's window thread while an operation polls.
    void UserBreak();
    void SetBreak(int32_t bBreak);
    int32_t GetBreak();
    // Masks of the last status poll of the unit at list position nDevice.
    int16_t GetGangStatus(int32_t nDevice);
    int16_t GetStartGangStatus(int32_t nDevice);
    std::string GetCheckSumTVK();
    std::string GetCRCSumTVK();
    int32_t GetNETDeviceCount();
    int32_t GetFindNETDevice();
    int32_t GetNETDeviceSerialNum(int32_t nNETDevice);

    // Unit search, unit selection, modes and sector setting.
    int32_t FindTVK();
    void InitTVK(int16_t nSerial, int32_t nDevice);
    void SetSerialNO(int16_t nSerialNO);
    void SetConfig();
    int32_t SetAutoMode();
    int32_t SetAutoModeSilentMode(int16_t nAutoMode);
    int32_t UARTModeOn();
    int32_t SetComMode();
    int32_t SetComModeSilentMode(int16_t nComMode);
    int32_t SetSector();
    // The dialog and network half of SetSector.
    BOOL SendSectorSetting();
    // Network settings of the units (1 unit 1, any other value unit 2) and
    // the unit selection.
    std::string GetNetIP(int32_t nTVK);
    void SetNetIP(int32_t nTVK, std::string pIP);
    int32_t GetNetPort(int32_t nTVK);
    void SetNetPort(int32_t nTVK, int32_t nPort);
    std::string GetNetPW(int32_t nTVK);
    void SetNetPW(int32_t nTVK, std::string pPW);
    int16_t GetSerialNO();
    void SaveSerialNO(int16_t nSerialNO);
    void SerialConfigEnable(int32_t bEnable);

    // Data download, file download (control_download.cpp).
    int32_t DownloadData();
    int32_t DownloadFile();
    int32_t DownloadFileSilentMode(std::string szFilePath);
    // FALSE when the file holds hexadecimal text or cannot be read.
    BOOL IsBinaryFile(const std::string& path) const;
    SendTimings DownloadTimings;  // waits of the data sending; tests shorten them
    // Data upload (control_upload.cpp).
    // What the first unit holds comes into the buffer: the whole command, its
    // header pre-read, the raw and the deflated upload (each with the checks
    // after it).
    int32_t UploadData();
    BOOL UploadImageHeader();
    BOOL UploadPlain();
    BOOL UploadCompressed();
    // File save (control_file.cpp).
    // The buffer range of the options saved in a format the selected
    // device allows: chosen in the save dialog, or named by the caller.
    int32_t FileSave();
    int32_t FileSaveSilentMode(std::string szFilePath, int16_t nFileType);
    // Accessors of options, unit settings, record and header fields
    // (control_accessors.cpp).
    CY GetBufferSize();
    int32_t GetSelectDevice();
    std::string GetDeviceName();
    std::string GetManufacture();
    std::string GetAdapterName();
    int32_t GetAlgorithm();
    uint16_t GetMenuStyle();
    std::string GetLibVer();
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
    int32_t GetCompTrans();
    void SetCompTrans(int32_t bCompTrans);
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
    // Vendor header fields of the buffer's copy (GetSMHeader fills it).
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

    // Firmware and package update (control_firmware.cpp).
    int32_t DownloadFW(std::string* szFolder);
    int32_t DownloadFWZipFile(std::string* szZipFile);
    int32_t DownloadFWSilentMode(std::string szFolder);
    int32_t DownloadFWZipFileSilentMode(std::string szZipFile);
    tvfw::UpdateTimings FirmwareTimings;  // reconnection waits; tests shorten them

    // Buffer editor command (control_buffer_edit.cpp).
    // The bit view for a device of data width 1, else the buffer editor;
    // modal, over no owner. Nothing without a device table.
    void BufferEdit();

    // Add Device command (control_add_device.cpp).
    // Edits the common TAR block's device list, then saves the block and the
    // buffer range of the options into a chosen file.
    int32_t AddDevice();

    // File merge (control_merge.cpp).
    // The merge of the selected device's image type; on TRUE the path it
    // reports (empty for most types) goes to *szFilePath.
    int32_t FileMerge(std::string* szFilePath);

    // Buffer and service commands (control_service.cpp).
    // The checksum target dialog: *nType becomes the host's command code of
    // the chosen target (14 the units, 15 the buffer); FALSE on Cancel.
    int32_t ChecksumCRC(int32_t* nType);
    // Checksum and CRC of the buffer over the selected device's range; FALSE
    // when stopped or without a selected record.
    int32_t ChecksumCRCGUI();
    // Drops the buffer's mapping; with bInit 1 also closes and deletes the
    // buffer file.
    int32_t ReleaseBufferFile(int32_t bInit);
    // The member of the models whose release always takes the file too.
    int32_t ReleaseWholeBufferFile();
    // Writes the device list beside the module, replacing the old one whole.
    void PrintDeviceInfo();
    // Adapter counters of every unit to the log; sockets without an adapter
    // leave the units' gang masks.
    int32_t AdapterCheck();
    static constexpr size_t kAdapterBlockBytes = 128;
    int AdapterBlockTimeouts = 3;  // receive time-outs of the adapter block that end the command

    // UFS header command (control_ufs_header.cpp).
    void SetUFSHeader();

    // Buffer set-up for the selected device: options from its record, the
    // mapping at `size` bytes and the optional clearing.
    BOOL CreateDeviceBuffer(uint64_t size);
    // Reloads the library of the selected units and sets the buffer up again.
    BOOL ReinitUnit();
    // Receive time-outs a DEVICE_SELECT reply may take before it fails: the
    // unit answers only once it has loaded the device.
    static constexpr int kDeviceSelectTries = 10;
    // Bytes of the selected device (0 with an empty library).
    uint64_t DeviceSize() const;
    // Byte a cleared buffer holds for the selected device.
    uint8_t FillByte();

    // Window handlers.
    int OnCreate(HWND hwnd);
    void OnDestroy();
    LRESULT OnDeviceChange(WPARAM event, LPARAM data);
    LRESULT OnMessageRequest(WPARAM wParam, LPARAM lParam);
    void OnDraw(QPainter& painter, const QRect& bounds);

    // Busy and stop flag of the whole system: non-zero while an operation may
    // go on. Written by the host's window thread while a worker polls it.
    std::atomic<int32_t> RunFlag{0};
    uint16_t UnitChecksum = 0;  // agreed by all units at the last unit checksum
    uint16_t UnitCRC = 0;
    int32_t SelectedDevice = 0;  // index into the device library

private:
    ~CTarvelKActiveXACtrl();
    LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void ReleaseDeviceNotification();
    void SendRequest(MessageKind kind, const char* text);
    // False, with the reason as a log line to the host, while the library
    // was not uploaded yet.
    bool HasLibrary();
    void BindOperations();
    void BindFileCommands();
    void BindDownload();
    void BindUpload();
    void BindAccessors();
    void BindFirmware();
    void BindBufferEdit();
    void BindAddDevice();
    void BindMerge();
    void BindService();
    void BindUfsHeader();
    CNETDevice* UnitAt(int32_t position) const;
    // Tells every unit SelectedDevice; `told` counts the units that took it.
    BOOL TellUnitsDevice(size_t* told = nullptr);
    // What a device selection changes, so that one that fails is undone.
    struct SelectionState {
        int32_t device = 0;
        bool mapped = false;
        uint64_t bufferSize = 0;
        uint64_t fileOffset = 0, bufferOffset = 0, bufferStart = 0, bufferEnd = 0;
        tvbuf::CommonTarBlock block{};
    };
    SelectionState SavedSelection();
    // Puts the selection, the options and the buffer size back as saved and
    // tells the first `unitsTold` units the saved device again.
    void RestoreSelection(const SelectionState& saved, size_t unitsTold);
    // Warns and answers false when no unit was found; otherwise tells the host
    // an operation starts and answers whether there is a unit to run it on.
    bool StartUnitOperation();
    BOOL SendDeviceSelect(CNETDevice& unit);
    // Runs `body`, which builds, runs, reads and drops a dialog, on the thread
    // of the control window (the GUI thread), waiting for it as SendMessage
    // waits; without a window it runs here. False when the window went.
    bool OnWindowThread(const std::function<void()>& body);
    // The widget the control's dialogs open over (on the GUI thread).
    QWidget* DialogOwner() const { return widget_ ? widget_->parentWidget() : nullptr; }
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
    std::atomic<ULONG> refs_{1};
    std::unique_ptr<CMemoryMapFile> buffer_;  // owned data buffer
    std::unique_ptr<CTVKLibrary> library_;    // owned device library
    std::unique_ptr<CNETLibrary> link_;       // owned network link
    std::unique_ptr<CConfigDlg> config_;      // created with the window
    std::unique_ptr<CSectorSettingDlg> sectorDlg_;  // created with the window, after config_
    // Binds by Tarvel-K DISPIDs, each turned into the model's own first; a
    // member the model lacks stays unbound.
    class ModelDispatchMap : public platform::DispatchMap<CTarvelKActiveXACtrl> {
    public:
        explicit ModelDispatchMap(const ModelValues& values)
            : DispatchMap(values.members ? values.members() : std::span<const platform::MemberInfo>{}),
              values_(values) {}
        template <auto Fn>
        bool Bind(DISPID kId) {
            const std::optional<DISPID> id = ModelDispid(values_, kId);
            return id && DispatchMap::Bind<Fn>(*id);
        }

    private:
        const ModelValues& values_;
    };
    ModelDispatchMap dispatch_;
    HWND hwnd_ = nullptr;
    platform::HDEVNOTIFY devNotify_ = nullptr;
    QPointer<QWidget> widget_;  // tracks deletion by a parent widget
};
