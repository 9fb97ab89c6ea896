// The control object of the Tarvel-Z model: its device library, its unit
// list on USB and the members that use them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "control/buffer/files/file_open.h"
#include "control/usb/usb_control_base.h"
#include "models/tarvel_z/tvz_library.h"
#include "platform/dispatch.h"

namespace tvz {
// Buffer size of a device: (data width / 8) x device size.
uint64_t BufferBytes(const TvzDeviceRecord& record);
// Device bytes of the data transfers; nothing for a data width other than 8,
// 16 or 32.
std::optional<uint64_t> TransferBytes(const TvzDeviceRecord& record);
}  // namespace tvz

// The Tarvel-Z control object, with one reference owned by the caller; may
// throw.
IUnknown* NewTarvelZControl(const ModelValues& values);

class CTarvelZActiveXCtrl final : public CUsbControl {
public:
    // Created with one reference, which the caller owns.
    explicit CTarvelZActiveXCtrl(const ModelValues& values);

    CTVZLibrary& Library() { return *library_; }
    // Whether the member of that name is bound to its command.
    bool IsBound(const char* name) const;

    // Units, unit choice, options and the selected record (tvz_control.cpp).
    // -- core members --
    int16_t FindTVZ();
    void InitTVZ(int16_t nSerial, int32_t nDevice);
    int16_t GetUSBDeviceCount();
    int16_t GetUSBDeviceSerialNum(int16_t nUSBDevice);
    int16_t GetUSBDeviceGangStatus(int16_t nUSBDevice);
    int16_t GetUSBDeviceStartGangStatus(int16_t nUSBDevice);
    std::string GetDeviceName();
    std::string GetManufacture();
    std::string GetAdapterName();
    std::string GetLibVer();
    int32_t GetPackIndex();
    // The whole buffer filled with the DefaultData byte under the run flag.
    int32_t ClearBuffer() override;
    // The checksum target dialog: *nType 14 the units, 15 the host.
    int32_t ChecksumCRC(int16_t* nType);

    // The buffer mapped at `size` bytes with BufferEnd size - 1, then cleared
    // or its headers read; FALSE when it cannot be mapped.
    BOOL CreateBuffer(uint64_t size);
    // The library of the unit choice, the selection kept where it exists and
    // the buffer sized for it. FALSE when no library could be loaded.
    BOOL ReloadLibrary() override;

    // Firmware download and unit EEPROM (tvz_control_firmware.cpp).
    // -- firmware members --
    // The firmware of a folder or zip file chosen in the folder browser; on
    // success *szFolder is the folder, or the folder of the zip file.
    int32_t DownloadFW(std::string* szFolder, int32_t bStartBoot, int32_t bDebugBoot, int32_t bCalibration);
    // The same from the folder given, without a dialog.
    int32_t DownloadFWSilentMode(std::string szFolder, int32_t bStartBoot, int32_t bDebugBoot, int32_t bCalibration);
    // The same from the zip file *szFolder names, which stays as it is.
    int32_t DownloadFWZipFile(std::string* szFolder, int32_t bStartBoot, int32_t bDebugBoot, int32_t bCalibration);

    // Device operations, selection and modes (tvz_control_operations.cpp).
    // -- operation members --
    // The device the units have selected (manufacturer index and ordinal)
    // becomes the selected device.
    int32_t ReadDevice();
    // The selection dialog over the library; the chosen device sizes the
    // buffer and goes to every open unit.
    int32_t SelectDevice(std::string* strFindDevice);
    int32_t SelectDeviceSilentMode(std::string szManufacture, std::string szDevice);
    int32_t AdapterCheck();
    // "SupportDevice.txt" with one line per library record.
    void PrintDeviceInfo();
    void BufferEdit();
    void SetHeader();
    // Device `index` becomes the selected one, sizes the buffer and goes to
    // every open unit; FALSE when the buffer or a unit failed.
    BOOL SelectAndSend(int32_t index);

    // Data transfers and sums (tvz_control_transfer.cpp).
    // -- transfer members --
    // The device data of the first unit into the buffer, then the sums and
    // the header checks.
    int32_t UploadData();
    // The buffer to every unit after its header checks, confirmed by the
    // units.
    int32_t DownloadData();
    // A chosen binary file to every unit in the buffer's place, confirmed by
    // the units; the buffer is not touched.
    int32_t DownloadFile();
    int32_t ChecksumCRCTVZ();
    int32_t ChecksumCRCGUI();
    std::string GetCheckSumTVZ();
    std::string GetCRCSumTVZ();
    // Blocks of a transfer of the selected device, counted from the mapped
    // buffer; nothing (the reason logged under `what`) for a data width
    // other than 8, 16 or 32 or without a buffer mapping.
    std::optional<uint64_t> TransferBlocks(const char* what);
    // The file of a file download: the family test, the dialog, the
    // oversize question and the binary-file probe; FALSE when none was
    // chosen or it is refused.
    BOOL ChooseDownloadFile(std::string& path);

    // NAND image merge (tvz_control_merge.cpp).
    // -- file merge --
    // The NAND image merge, only for a device of pack index 0x8007: on
    // success *szFilePath becomes "" and the result is -1; 0 otherwise, with
    // the reason in the log.
    int32_t FileMerge(std::string* szFilePath);

    // File open and save (tvz_control_files.cpp).
    // -- file members --
    // The file chosen in the open dialog into the buffer; on success
    // *szFilePath is its path.
    int32_t FileOpen(std::string* szFilePath);
    // The file given into the buffer without a dialog; nFileType 1 binary,
    // else hexadecimal text.
    int32_t FileOpenSilentMode(std::string szFilePath, int16_t nFileType);
    // The buffer to the file and format chosen in the save dialog.
    int32_t FileSave();
    // The buffer to the file given; nFileType 1 to 6 the format of the
    // binary and hex families.
    int32_t FileSaveSilentMode(std::string szFilePath, int16_t nFileType);

private:
    ~CTarvelZActiveXCtrl() override;
    HRESULT MemberId(const char* name, DISPID* id) override;
    BOOL ReceiveUnitLibrary(int32_t index, tvusb::CUSBDevice& unit) override;
    HRESULT CallMember(DISPID id, Variant* args, unsigned argc, Variant* result) override;
    // False, with the reason as a log line, while the library holds no record.
    bool HasLibrary();
    void BindCore();
    void BindFirmware();
    void BindOperations();
    void BindTransfers();
    void BindFileMerge();
    void BindFiles();
    // The bodies of the transfers that DownloadData and DownloadFile run.
    BOOL SendDownloadData();
    BOOL SendDownloadFile();
    // False, with the reason under `what` as a log line, while no record is
    // selected.
    bool HasSelectedDevice(const char* what);

    std::unique_ptr<CTVZLibrary> library_;       // owned device library
    platform::DispatchMap<CTarvelZActiveXCtrl> dispatch_;
};
