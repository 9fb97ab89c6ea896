// The control object of the networked models: its unit link, device library
// and the members that use them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QWidget>

#include "control/buffer/formats/binary_files.h"
#include "control/core/control_base.h"
#include "control/net/firmware_update.h"
#include "control/buffer/base/messages.h"
#include "control/core/model_values.h"
#include "control/net/net_library.h"
#include "control/core/tvk_library.h"
#include "platform/automation.h"
#include "platform/devnotify.h"
#include "platform/dispatch.h"

// The control object of a networked model, with one reference owned by the
// caller; may throw.
IUnknown* NewTarvelKControl(const ModelValues& values);

class CTarvelKActiveXACtrl final : public CControlBase {
public:
    // Created with one reference, which the caller owns.
    explicit CTarvelKActiveXACtrl(const ModelValues& values);
    CNETLibrary& Link() { return *link_; }
    CTVKLibrary& Library() { return *library_; }

    // Dispatch members.
    void CloseDeviceHandle();
    int32_t ClearBuffer();
    int32_t UploadLibrary();
    int32_t SelectDevice(std::string* strFindDevice);
    int32_t ReadDevice();
    int32_t SelectDeviceSilentMode(std::string szManufacture, std::string szDevice);
    // The header command (control_header.cpp): edits and writes the vendor
    // header, then checks the sums against it.
    int32_t SetHeader();
    // The file open (control_file.cpp): with the open dialog, or silently
    // with the file and its kind named by the caller.
    int32_t FileOpen(std::string* szFilePath);
    int32_t FileOpenSilentMode(std::string szFilePath, int16_t nFileType);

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
    // Before Program, Verify and Auto: FALSE, with the reason in the log,
    // while a unit holds data other than the buffer's by the link's downloads.
    BOOL UnitsHoldBuffer(const char* operation);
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
    // The selected record and the transfer option (control_accessors.cpp).
    std::string GetDeviceName();
    std::string GetManufacture();
    std::string GetAdapterName();
    int32_t GetAlgorithm();
    uint16_t GetMenuStyle();
    std::string GetLibVer();
    int32_t GetCompTrans();
    void SetCompTrans(int32_t bCompTrans);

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
    // mapping at `size` bytes and the optional clearing. FALSE also when the
    // buffer was made but a write of its clear failed (the fill said why).
    BOOL CreateDeviceBuffer(uint64_t size);
    // Reloads the library of the selected units and sets the buffer up
    // again; FALSE when the library did not load or the clear failed.
    BOOL ReinitUnit();
    // The unit target whose file the buffer is on (the unit index of the
    // file, -2 none yet) and whether the run flag is set (a buffer clear runs
    // only under it).
    struct UnitTarget {
        int32_t bufferUnit = -2;
        bool running = false;
    };
    UnitTarget CurrentUnitTarget();
    // After the buffer moved from one target's file to another's, made anew:
    // a log line of what the buffer holds now and its sums, which stay
    // current for the window.
    void TellUnitTargetBuffer(const UnitTarget& before);
    // Receive time-outs a DEVICE_SELECT reply may take before it fails: the
    // unit answers only once it has loaded the device.
    static constexpr int kDeviceSelectTries = 10;
    // Bytes of the selected device (0 with an empty library).
    uint64_t DeviceSize() const;
    // Byte a cleared buffer holds for the selected device.
    uint8_t FillByte();
    // Fills the whole buffer with the fill byte under the run flag (zero when
    // it stopped). With `unlessFilled`, a buffer that holds only that byte
    // since the last such fill is left as it is: no byte changes, and its
    // sums stay current.
    int32_t FillWholeBuffer(bool unlessFilled);

    uint16_t UnitChecksum = 0;  // agreed by all units at the last unit checksum
    uint16_t UnitCRC = 0;

private:
    ~CTarvelKActiveXACtrl() override;
    HRESULT MemberId(const char* name, DISPID* id) override;
    HRESULT CallMember(DISPID id, Variant* args, unsigned argc, Variant* result) override;
    void OnCreateLink(HWND own, HWND parent) override;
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
    std::unique_ptr<CTVKLibrary> library_;    // owned device library
    std::unique_ptr<CNETLibrary> link_;       // owned network link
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
    // The buffer's change count after its last whole fill, and the byte.
    uint64_t filledAt_ = 0;
    uint8_t filledWith_ = 0;
    bool filled_ = false;
    // The last CreateDeviceBuffer made the buffer but did not clear it.
    bool clearFailed_ = false;
};
