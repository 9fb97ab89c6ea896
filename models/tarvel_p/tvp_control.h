// The control object of the Tarvel-P model: its device library, its unit
// list on USB and the members that use them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "control/buffer/files/file_open.h"
#include "models/tarvel_p/tvp_library.h"
#include "control/usb/usb_control_base.h"
#include "control/usb/usb_data_transfer.h"
#include "platform/dispatch.h"

namespace tvp {
// Buffer size of a device by the rule of every model: (data width / 8) x
// device size, one byte per fuse for a device of data width 1; 0 when the
// device gets no buffer.
uint64_t BufferBytes(const TvpDeviceRecord& record);
}  // namespace tvp

// The Tarvel-P control object, with one reference owned by the caller; may
// throw.
IUnknown* NewTarvelPControl(const ModelValues& values);

class CTarvelPActiveXCtrl final : public CUsbControl {
public:
    // Created with one reference, which the caller owns.
    explicit CTarvelPActiveXCtrl(const ModelValues& values);

    CTVPLibrary& Library() { return *library_; }
    // Whether the member of that name is bound to its command.
    bool IsBound(const char* name) const;

    // Units, unit choice, options, the selected record and the buffer
    // (tvp_control.cpp).
    // -- core members --
    int32_t FindTVP();
    void InitTVP(int16_t nSerial, int32_t nDevice);
    int32_t GetUSBDeviceCount();
    int32_t GetUSBDeviceSerialNum(int32_t nUSBDevice);
    int16_t GetUSBDeviceGangStatus(int32_t nUSBDevice);
    int16_t GetUSBDeviceStartGangStatus(int32_t nUSBDevice);
    // The selected record's texts and pack index; empty or 0 before any
    // library was loaded.
    std::string GetDeviceName();
    std::string GetManufacture();
    std::string GetAdapterName();
    std::string GetLibVer();
    int32_t GetPackIndex();
    // The whole buffer filled with the DefaultData byte under the run flag;
    // FALSE, with the reason logged, while there is no buffer.
    int32_t ClearBuffer() override;
    // The bit view or the buffer editor over the buffer, then the vendor
    // header read again.
    void BufferEdit();

    // The buffer mapped at `size` bytes with BufferEnd size - 1, then cleared
    // or its vendor header read; FALSE when it cannot be mapped.
    BOOL CreateBuffer(uint64_t size);
    // The library of the unit choice, the selection kept where it exists and
    // the buffer sized for it. FALSE when no library could be loaded.
    BOOL ReloadLibrary() override;

    // Device operations, selection, device list and firmware
    // (tvp_control_operations.cpp).
    // -- operation members --
    int32_t ProgramVerify();
    // The device the units have selected (pack index and device number)
    // becomes the selected device.
    int32_t ReadDevice();
    // The selection dialog over the library; the chosen device sizes the
    // buffer and goes to every open unit.
    int32_t SelectDevice(std::string* strFindDevice);
    int32_t SelectDeviceSilentMode(std::string szManufacture, std::string szDevice);
    // Device `index` becomes the selected one, sizes the buffer and goes to
    // every open unit; FALSE when a unit failed.
    BOOL SelectAndSend(int32_t index);
    // "SupportDevice.txt" with one line per library record.
    void PrintDeviceInfo();
    int32_t DownloadFW(std::string* szFolder, int32_t bPackage, int32_t bStartBoot, int32_t bDebugBoot);
    int32_t DownloadFWSilentMode(std::string szFolder, int32_t bPackage, int32_t bStartBoot, int32_t bDebugBoot);
    int32_t DownloadFWZipFile(std::string* szZipFile, int32_t bPackage, int32_t bStartBoot, int32_t bDebugBoot);
    int32_t DownloadPackage(std::string* szFolder);
    int32_t DownloadPackageSilentMode(std::string szFolder);
    int32_t DownloadSelPackage(std::string* szFolder);
    int32_t DownloadSelPackageSilentMode(std::string szLibraryFile);

    // Data transfers, header-device blocks, sums, CRC table and sector
    // settings (tvp_control_transfer.cpp, tvp_control_tables.cpp).
    // -- transfer members --
    int32_t UploadData();
    int32_t DownloadData();
    int32_t DownloadFile();
    int32_t ChecksumCRCTVP();
    int32_t ChecksumCRCGUI();
    std::string GetCheckSumTVP();
    std::string GetCRCSumTVP();
    int32_t DownloadCRCTable();
    // The sector dialog of a moviNAND read; the sector block to every unit
    // and the buffer re-made at the sectors' size.
    int32_t SetSector();

private:
    // -- transfer helpers --
    // What the block transfers of the shared USB code work with.
    tvusb::DataTransfer Transfer();
    // The bodies of the transfers that DownloadData, DownloadFile and
    // DownloadCRCTable run.
    BOOL SendDownloadData();
    BOOL SendDownloadFile();
    BOOL SendLaneCRCTable();
    // The file of a file download: the dialog and the checks of the selected
    // device. `sendBytes` gets the bytes its blocks are counted from: the
    // buffer size, or the image size of a FAT or MBR file.
    BOOL ChooseDownloadFile(std::string& path, uint64_t& sendBytes);
    // A device whose record carries a header size and whose pack index is not
    // the moviNAND one moves its header as a block of its own.
    bool IsHeaderDevice() const;
    // The header size of the selected record when the header paths take it
    // (1 to 32767), else "Header Size Error." and nothing.
    std::optional<uint32_t> HeaderSizeOrError();
    BOOL ReceiveBufferData();
    BOOL ReceiveHeaderDeviceData();
    // The last steps of both uploads: the headers read, the sums and their
    // warnings.
    void CheckUpload();
    BOOL DownloadBufferData();
    BOOL DownloadHeaderDeviceData();
    BOOL DownloadFileData(const std::string& path, uint64_t sendBytes);
    BOOL DownloadHeaderDeviceFile(const std::string& path, uint64_t sendBytes);
    // The header block (the first bytes of `head`, DefaultData behind them)
    // announced by 0xF001 to every unit, the pause, then the data frame and
    // the `blocks` blocks that `read` gives; the units confirm the data.
    BOOL SendHeaderDevice(std::span<const uint8_t> head, uint64_t blocks, uint16_t checksum, uint16_t crc,
                          const tvusb::DownloadBlockSource& read);

public:

    // File open and save and the vendor header (tvp_control_files.cpp).
    // -- file members --
    int32_t FileOpen(std::string* szFilePath);
    int32_t FileOpenSilentMode(std::string szFilePath, int16_t nFileType);
    int32_t FileSave();
    int32_t FileSaveSilentMode(std::string szFilePath, int16_t nFileType);
    // The vendor header dialog over the buffer's header, or over a new one
    // for the data, which then move up behind it (the buffer grows by it).
    int32_t SetHeader();

private:
    // False, with the reason as a log line, while no record is selected.
    bool HasSelectedRecord(const char* what);

private:
    ~CTarvelPActiveXCtrl() override;
    HRESULT MemberId(const char* name, DISPID* id) override;
    BOOL ReceiveUnitLibrary(int32_t index, tvusb::CUSBDevice& unit) override;
    HRESULT CallMember(DISPID id, Variant* args, unsigned argc, Variant* result) override;
    // False, with the reason as a log line, while the library holds no record.
    bool HasLibrary();
    void BindCore();
    void BindOperations();
    void BindTransfers();
    void BindFiles();

    std::unique_ptr<CTVPLibrary> library_;  // owned device library
    platform::DispatchMap<CTarvelPActiveXCtrl> dispatch_;
};
