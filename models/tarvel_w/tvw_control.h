// The control object of the Tarvel-W model: its device library, its unit
// list on USB and the members that use them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/files/file_open.h"
#include "control/buffer/merges/pit_merges.h"
#include "models/tarvel_w/tvw_library.h"
#include "control/usb/usb_control_base.h"
#include "control/usb/usb_data_transfer.h"
#include "control/usb/usb_link.h"
#include "platform/dispatch.h"

// The control object of a USB model, with one reference owned by the caller;
// may throw.
IUnknown* NewTarvelWControl(const ModelValues& values);

class CTarvelWActiveXCtrl final : public CUsbControl {
public:
    // Created with one reference, which the caller owns.
    explicit CTarvelWActiveXCtrl(const ModelValues& values);

    CTVWLibrary& Library() { return *library_; }
    // Whether the member of that name is bound to its command.
    bool IsBound(const char* name) const;

    // Unit search, unit choice and the operations on every open unit.
    int32_t FindTVW();
    void InitTVW(int16_t nSerial, int32_t nDevice);
    int32_t GetUSBDeviceCount();
    int32_t GetUSBDeviceSerialNum(int32_t nUSBDevice);
    int16_t GetUSBDeviceGangStatus(int32_t nUSBDevice);
    int16_t GetUSBDeviceStartGangStatus(int32_t nUSBDevice);
    int32_t ProgramVerify();
    int32_t ReadDevice();

    // The device selection dialog over the library; the chosen device sizes
    // the buffer and goes to every open unit.
    int32_t SelectDevice(std::string* strFindDevice);

    // The selected record; without one an empty text or 0 (the pack index
    // also logs why).
    std::string GetDeviceName();
    std::string GetManufacture();
    std::string GetAdapterName();
    std::string GetLibVer();
    int32_t GetPackIndex();
    // The whole buffer filled with the DefaultData byte under the run flag.
    int32_t ClearBuffer() override;
    // The bit view or the buffer editor over the buffer, then the headers at
    // its start read again.
    void BufferEdit();

    // Data transfers, unit and host sums, vendor header (tvw_control_transfer.cpp).
    // -- transfer members --
    // The device data of the first unit into the buffer (sized to the image
    // for image kinds), then the sums and the header checks.
    int32_t UploadData();
    // The buffer (or the image a mass or mango header describes) to every
    // unit; the data-download command sends through it.
    BOOL DownloadBufferData();
    int32_t ChecksumCRCTVW();
    int32_t ChecksumCRCGUI();
    std::string GetCheckSumTVW();
    std::string GetCRCSumTVW();
    // The vendor header dialog and the header written in front of the data.
    int32_t SetHeader();
    // The first 32 KB of the first unit's device into a block of its own and
    // the image header of the selected pack index read from it: the image
    // length, or nothing when the block holds no such header. The buffer is
    // not touched.
    std::optional<uint64_t> ReceiveImageHeaderBlock();
    // The whole buffer from the first unit, in one run of blocks or in
    // partitions of 64 MB.
    BOOL ReceiveBufferData();
    BOOL ReceivePartitionedData();
    // What the block transfers of the shared USB code work with.
    tvusb::DataTransfer Transfer();
    // A block transfer the run flag ended: the units are searched again
    // after a wait; FALSE.
    BOOL EndStoppedTransfer();

    // Sector settings and adapter check (tvw_control_sector.cpp).
    // -- sector members --
    // The sector dialog for a moviNAND read; the sector block to every unit
    // and the buffer re-made at the sectors' size.
    int32_t SetSector();
    // The adapter counters of every unit into the log; sites without an
    // adapter leave the unit's masks.
    int32_t AdapterCheck();

    // CRC tables and library packages (tvw_control_tables.cpp).
    // -- table members --
    int32_t DownloadCRCTable();
    int32_t DownloadBigNANDCRCTable();
    int32_t DownloadSelPackage(std::string* szFolder);
    int32_t DownloadSelPackageSilentMode(std::string szLibraryFile);
    // Fills `out` with the table entries from `entry` on; FALSE when they
    // cannot be built.
    using CrcTablePart = tvusb::CrcTablePart;
    // A CRC table of `entries` u16 values to every open unit (0xF002), built
    // and sent block by block.
    BOOL SendCrcTable(uint64_t entries, const CrcTablePart& part);
    // Library packages ("LiBpAcK" record chains) to every open unit: a file,
    // the "*.lpf" files of a folder in name order, the "tvw_1.dat" entry of a
    // zip file, and a folder ("tvw_1.dat" when it holds one, else its "*.lpf"
    // files).
    BOOL SendLibraryPackageFile(const std::string& path);
    BOOL SendFolderLpfFiles(const std::string& folder);
    BOOL DownloadPackageFile(const std::string& zipPath);
    BOOL DownloadFolderPackage(const std::string& folder);

    // Firmware, packages, device list and buffer file release (tvw_control_firmware.cpp).
    // -- firmware members --
    int32_t DownloadFW(std::string* szFolder, int32_t bPackage, int32_t bStartBoot, int32_t bDebugBoot);
    int32_t DownloadFWSilentMode(std::string szFolder, int32_t bPackage, int32_t bStartBoot, int32_t bDebugBoot);
    int32_t DownloadFWZipFile(std::string* szZipFile, int32_t bPackage, int32_t bStartBoot, int32_t bDebugBoot);
    int32_t DownloadPackage(std::string* szFolder);
    int32_t DownloadPackageSilentMode(std::string szFolder);
    // "SupportDevice.txt" beside the module, one line per library record.
    void PrintDeviceInfo();
    // Senders of a library package from a folder and from a zip file; the
    // package commands and the package step of the firmware download use them.
    std::function<BOOL(const std::string&)> FolderPackageSender;
    std::function<BOOL(const std::string&)> ZipPackageSender;

    // eMMC SMD image loaders (tvw_control_images.cpp).
    // -- image members --
    // Each shows its dialog, loads the image into the buffer sized to it and
    // keeps its sums as the host sums; `path` gets the chosen (main) file.
    BOOL OpenEmmcSmdImage(std::string& path);        // 260
    BOOL OpenEmmcSmdImage2(std::string& path);       // 276
    BOOL MergeEmmcCacheSmd(std::string& path);       // 259
    BOOL MergeMainCacheModemSmd(std::string& path);  // 262
    // Runs an image loader or merge with this control's buffer, selection,
    // options and run flag; the buffer's sums, where they describe it, become
    // the host sums. FALSE without a library (the reason is logged).
    BOOL RunImageCommand(const std::function<BOOL(tvbuf::MergeContext&)>& command);
    // Whether the operator cancelled the file dialog of the last image command.
    bool ImageCommandCancelled() const { return imageCommandCancelled_; }

    // moviNAND, NAND and NAND-with-configuration loaders (tvw_control_nand.cpp).
    // -- nand members --
    // Pack 56: the moviNAND dialog, then a moviNAND file and a NAND file into
    // the two parts of the buffer, or one merge file; `path` receives the
    // paths. The sums go to HostChecksum and HostCRC.
    BOOL OpenMoviNandImages(std::string& path);
    // Pack 208: the NAND image with its configuration header from the WIFI
    // Display dialog's two files; `path` is left empty.
    BOOL MergeNandImage(std::string& path);

    // TAR, MD5 and PIT package merges (tvw_control_packages.cpp).
    // -- package members --
    // Each shows its dialog, assembles the package into the buffer sized to
    // it and keeps its sums as the host sums. The TAR merges put the first
    // archive's path into `path`; the PIT merges leave it as it is and write
    // "Merge.txt" beside the PIT file.
    BOOL MergeTarImages(std::string& path);             // 263, 264
    BOOL MergeTarImagesWithTrailer(std::string& path);  // 266, 267
    BOOL MergePitMd5(std::string& path);                // 273
    BOOL MergePitMd5Sparse32(std::string& path);        // 279

    // SMD image merges with CSC, modem and WP7/WP8 images (tvw_control_smd_merges.cpp).
    // -- smd merge members --
    BOOL MergeMsm7x27aSmd(std::string& path);     // 271
    BOOL MergeWp7Smd(std::string& path);          // 274
    BOOL MergeUnifiedCscSmd(std::string& path);   // 268
    BOOL MergeUnifiedCscSmd2(std::string& path);  // 272
    BOOL MergeWp8Smd(std::string& path);          // 277
    BOOL MergeFacSmd(std::string& path);          // 280

    // File open and device selection by names (tvw_control_open.cpp).
    // -- file open members --
    // The open dialog (or a loader's own for its pack index), the checks and
    // the load; the path goes back once the file was read.
    int32_t FileOpen(std::string* szFilePath);
    // The same for a named file, `nFileType` 1 binary, else hex text.
    int32_t FileOpenSilentMode(std::string szFilePath, int16_t nFileType);
    // Selects the device of these names, sizes the buffer for it and sends
    // it to every open unit; FALSE when it is not found, the buffer cannot
    // be made or a unit refuses.
    int32_t SelectDeviceSilentMode(std::string szManufacture, std::string szDevice);

    // File save and file merge (tvw_control_save.cpp).
    // -- file save members --
    // The buffer to a file through the save road with this model's row: the
    // dialog save and the silent save with the caller's path and format.
    int32_t FileSave();
    int32_t FileSaveSilentMode(std::string szFilePath, int16_t nFileType);
    // The merge of the selected pack index; its first source file's path
    // goes back through `szFilePath`.
    int32_t FileMerge(std::string* szFilePath);

    // Data and file download (tvw_control_download.cpp).
    // -- download members --
    // The buffer to every unit after its header checks, confirmed by the
    // units, then the CRC table its pack index needs.
    int32_t DownloadData();
    // A chosen binary file to every unit in the buffer's place, confirmed by
    // the units; the buffer is not touched.
    int32_t DownloadFile();
    // The file of a file download: the dialog and the checks of the selected
    // device's pack index; FALSE when none was chosen or it is refused.
    BOOL ChooseDownloadFile(std::string& path);

    // Helpers of the commands.
    // The buffer mapped at `size` bytes with BufferEnd size - 1, then cleared
    // or its headers read; FALSE when it cannot be mapped.
    BOOL CreateBuffer(uint64_t size);
    // The library of the unit choice, the selection kept where it exists and
    // the buffer sized for it. FALSE when no library could be loaded (the
    // reason is logged); a buffer that cannot be made is reported.
    BOOL ReloadLibrary() override;
    BOOL IsSameDeviceFamily(const char name[20]) const;
    BOOL ParseNandConfigLine(const std::string& line, int item, std::string* out) const;

private:
    ~CTarvelWActiveXCtrl() override;
    HRESULT MemberId(const char* name, DISPID* id) override;
    BOOL ReceiveUnitLibrary(int32_t index, tvusb::CUSBDevice& unit) override;
    HRESULT CallMember(DISPID id, Variant* args, unsigned argc, Variant* result) override;
    // False, with the reason as a log line, while the library holds no record.
    bool HasLibrary();
    BOOL CreateBufferFor(int32_t device);
    void BindTransfers();
    void BindSectorAndAdapter();
    void BindTablesAndPackages();
    void BindFirmware();
    void BindFileOpen();
    // Makes record `index` the selected device, its buffer and the select
    // frame to every open unit.
    BOOL SelectAndSend(int32_t index);
    void BindFileSave();
    void BindDownloads();
    // The bodies of the transfers that DownloadData, DownloadFile,
    // DownloadCRCTable and DownloadBigNANDCRCTable run.
    BOOL SendDownloadData();
    BOOL SendDownloadFile();
    BOOL SendLaneCRCTable();
    BOOL SendPageCRCTable();

    std::unique_ptr<CTVWLibrary> library_;       // owned device library
    bool imageCommandCancelled_ = false;
    platform::DispatchMap<CTarvelWActiveXCtrl> dispatch_;
};
