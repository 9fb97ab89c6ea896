// The model facade: the five model controls behind one set of operations that
// go to the current model's control, and the search across the models.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "host/dispatch_wrappers.h"
#include "host/host_models.h"
#include "platform/wintypes.h"

// The programmer models by their code. 7 is not used; any other value makes
// every operation of the facade do nothing.
enum ModelCode : int32_t {
    MODEL_TVZ = 3,
    MODEL_TVW = 4,
    MODEL_TVP = 5,
    MODEL_TVN = 6,
    MODEL_TVK = 8,
};

// Whether `code` is one of the five models.
bool IsModelCode(int32_t code);
// The model of a code; null for a code outside the five.
const HostModel* HostModelOf(int32_t code);

class CModelFacade {
public:
    CModelFacade() = default;
    CModelFacade(const CModelFacade&) = delete;
    CModelFacade& operator=(const CModelFacade&) = delete;

    // The wrappers, in the creation order Tarvel-Z, -W, -P, -N, -K.
    CTarvelZActiveX m_TVZ;
    CTarvelWActiveX m_TVW;
    CTarvelPActiveX m_TVP;
    CTarvelNActiveX m_TVN;
    CTarvelKActiveXA m_TVK;

    int32_t GetModelCode() const { return m_nModel; }
    void SetModelCode(int32_t code) { m_nModel = code; }
    int GetAutoSelect() const { return m_nAutoSelect; }
    void SetAutoSelect(int flag) { m_nAutoSelect = flag; }
    int GetBufferClear() const { return m_nBufferClear; }
    void SetBufferClear(int flag) { m_nBufferClear = flag; }

    // The wrapper of a model code (null for a code outside the five).
    CDispatchWrapper* Wrapper(int32_t code);
    // The current model's control window (null for other codes).
    HWND GetControlWindow();

    // The search across models; the number of units of the model it settles on.
    LONG FindProgrammer();
    // The model whose control speaks now: the one the search across models
    // asks at the moment, else the current model.
    int32_t GetReportingModel() const;

    // Same member on every model.
    BOOL ClearBuffer();
    BOOL FileSave();
    BOOL UploadLibrary();
    BOOL DownloadData();
    BOOL DownloadFile();
    void BufferEdit();
    BOOL ChecksumCRC(LONG* type);  // type: the command code chosen in the dialog
    BOOL ChecksumCRCGUI();
    BOOL Erase();
    BOOL Blank();
    BOOL Program();
    BOOL Verify();
    BOOL Read();
    BOOL Auto();
    void PrintDeviceInfo();
    void SetConfig();
    BOOL UploadData();
    LONGLONG GetBufferSize();
    BOOL SelectDevice(std::string* filter);
    std::string GetDeviceName();
    std::string GetManufacture();
    std::string GetAdapterName();
    std::string GetCRCSumGUI();
    std::string GetCheckSumGUI();
    BOOL IDCheck();
    BOOL ReadDevice();
    BOOL SetAutoMode();
    BOOL SetComMode();
    BOOL GetBreak();
    BOOL GetChecksumFileLoad();
    BOOL GetCRCSumFileLoad();
    BOOL FileOpen(std::string* path);
    BOOL GetSMHeader();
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
    std::string GetLibVer();

    // Members that differ by model.
    LONG FindCurrent();                            // FindTVZ ... FindTVK
    void InitCurrent(SHORT serial, LONG device);   // InitTVZ ... InitTVK
    LONG GetDeviceCount();                         // USB or network unit count
    LONG GetDeviceSerialNum(LONG index);
    BOOL GetFindDevice();
    SHORT GetGangStatus(LONG index);
    SHORT GetStartGangStatus(LONG index);
    BOOL ChecksumCRCUnits();                       // ChecksumCRCTVZ ... ChecksumCRCTVK
    std::string GetCheckSumUnits();                // GetCheckSumTVZ ... GetCheckSumTVK
    std::string GetCRCSumUnits();                  // GetCRCSumTVZ ... GetCRCSumTVK
    void Break();                                  // USBBreak or UserBreak
    // Flags a, b, c, d as the firmware commands give them; each model takes
    // the ones it knows.
    BOOL DownloadFW(std::string* folder, BOOL a, BOOL b, BOOL c, BOOL d);
    void SetupEEPROM();
    BOOL DownloadPackage(std::string* folder);
    BOOL DownloadSelPackage(std::string* folder);
    BOOL ProgramVerify();
    BOOL FileMerge(std::string* path);
    BOOL GetSMDHeader();
    std::string GetSMDModel();
    std::string GetSMDDevice();
    std::string GetSMDChecksum();
    std::string GetSMDCRCSum();
    BOOL SetHeader();                              // the header edit
    LONG GetPackIndex();                           // pack index, or algorithm
    BOOL DownloadCRCTable();
    BOOL DownloadBigNANDCRCTable();
    BOOL AdapterCheck();
    BOOL SetSector();
    USHORT GetMenuStyle();
    BOOL AddDevice();

    // Releases the buffer file of model `code`, whatever the current model,
    // and tells the release watcher (on the calling thread).
    BOOL ReleaseBufferFile(int32_t code);
    // Who hears that a model's buffer file was released; set before any
    // command runs.
    void SetReleaseWatcher(std::function<void(int32_t code)> watcher) { releaseWatcher_ = std::move(watcher); }
    // Sets the run flag of all five controls.
    void SetBreak(BOOL flag);

private:
    LONG FindOf(int32_t code);  // the search member of model `code`

    // Read by the window thread while the worker's search may change them.
    std::atomic<int32_t> m_nModel{MODEL_TVZ};
    std::atomic<int32_t> m_nSearched{0};  // the model FindOf asks; 0 none
    std::atomic<int> m_nAutoSelect{1};
    std::atomic<int> m_nBufferClear{1};
    std::function<void(int32_t code)> releaseWatcher_;
};
