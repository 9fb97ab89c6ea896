/*
 * Makes five controls with differing member names and argument types answer as one. A call
 * normally goes through ByModel, which reads the current model code, to ByModelCode, which picks
 * the wrapper, and to Apply, which runs the action or gives a zero value where the model has none.
 * The search is the exception: it addresses wrappers by explicit code and, in automatic mode,
 * moves the current model to the first one that answers, so later calls follow it. While a control
 * searches, m_nSearched holds its code, so that its reports are credited to the right model.
 */
#include "host/model_facade.h"

#include <type_traits>

namespace {

// Stands for a model that lacks an operation.
struct Lacks {};

// Compared in SetHeader with what GetAlgorithm returns on the networked models.
constexpr LONG kUfsAlgorithms[] = {400, 401};

}  // namespace

// The list of codes is repeated in HostModelOf, Wrapper, ByModelCode, FindProgrammer and
// ReleaseBufferFile; a further model has to be added to each, and to SetBreak.
bool IsModelCode(int32_t code) {
    switch (code) {
        case MODEL_TVZ:
        case MODEL_TVW:
        case MODEL_TVP:
        case MODEL_TVN:
        case MODEL_TVK: return true;
        default: return false;
    }
}

// Null for a code outside the five, so the caller has to test the result.
const HostModel* HostModelOf(int32_t code) {
    switch (code) {
        case MODEL_TVZ: return &TarvelZModel();
        case MODEL_TVW: return &TarvelWModel();
        case MODEL_TVP: return &TarvelPModel();
        case MODEL_TVN: return &TarvelNModel();
        case MODEL_TVK: return &TarvelKModel();
        default: return nullptr;
    }
}

namespace {

// Calls the action of the current model's wrapper; a model without one (Lacks)
// or a code outside the five gives R's zero value.
template <class R, class Wrapper, class F>
R Apply(Wrapper& wrapper, F& f) {
    // The constexpr test discards the other branches at compile time; without it the calls below
    // would not compile for Lacks, which has no call operator.
    if constexpr (std::is_same_v<F, Lacks>) {
        (void)wrapper;
        // Gives FALSE, 0 or an empty string according to R, and nothing for void. A caller cannot
        // tell this from a control that returned the same value.
        return R();
    } else if constexpr (std::is_void_v<R>) {
        f(wrapper);
    } else {
        // The cast lets a wrapper's own return type differ from the facade's R.
        return static_cast<R>(f(wrapper));
    }
}

template <class R, class Facade, class Z, class W, class P, class N, class K>
R ByModelCode(Facade& facade, int32_t code, Z z, W w, P p, N n, K k) {
    // The actions are matched to models by position alone: Z, W, P, N, K. Generic lambdas given in
    // the wrong order can still compile and then run on the wrong control.
    switch (code) {
        case MODEL_TVZ: return Apply<R>(facade.m_TVZ, z);
        case MODEL_TVW: return Apply<R>(facade.m_TVW, w);
        case MODEL_TVP: return Apply<R>(facade.m_TVP, p);
        case MODEL_TVN: return Apply<R>(facade.m_TVN, n);
        case MODEL_TVK: return Apply<R>(facade.m_TVK, k);
        default: return R();
    }
}

template <class R, class Facade, class Z, class W, class P, class N, class K>
R ByModel(Facade& facade, Z z, W w, P p, N n, K k) {
    // The model code is read once, as an argument, so a call stays with one wrapper even if the
    // model changes meanwhile.
    return ByModelCode<R>(facade, facade.GetModelCode(), z, w, p, n, k);
}

// The same member on every model.
template <class R, class Facade, class F>
R OnEvery(Facade& facade, F f) {
    return ByModel<R>(facade, f, f, f, f, f);
}

}  // namespace

CDispatchWrapper* CModelFacade::Wrapper(int32_t code) {
    switch (code) {
        case MODEL_TVZ: return &m_TVZ;
        case MODEL_TVW: return &m_TVW;
        case MODEL_TVP: return &m_TVP;
        case MODEL_TVN: return &m_TVN;
        case MODEL_TVK: return &m_TVK;
        default: return nullptr;
    }
}

// Null when the model code has no wrapper.
HWND CModelFacade::GetControlWindow() {
    CDispatchWrapper* wrapper = Wrapper(m_nModel);
    return wrapper ? wrapper->GetSafeHwnd() : nullptr;
}

// With a fixed model, returns what that model's search gives. In automatic mode, tries the models
// in turn and returns the device count of the first that finds a unit, which becomes the current
// model. The USB handles are closed first in both modes, even if the current model is a networked
// one.
LONG CModelFacade::FindProgrammer() {
    // No USB control keeps a unit open across a search.
    m_TVZ.CloseDeviceHandle();
    m_TVW.CloseDeviceHandle();
    m_TVP.CloseDeviceHandle();

    if (m_nAutoSelect != 1) return FindCurrent();

    // The order is a priority: if both a TVW and a TVN unit would answer, TVW is taken and TVN is
    // not searched.
    for (int32_t code : {MODEL_TVZ, MODEL_TVW, MODEL_TVP, MODEL_TVN, MODEL_TVK}) {
        // Searching by code leaves m_nModel alone, so a model that finds nothing does not disturb
        // the current one.
        if (FindOf(code) <= 0) continue;
        const int32_t previous = m_nModel;
        // Has to precede GetDeviceCount, which asks the current model.
        m_nModel = code;
        // Going from TVZ to TVP releases the TVZ buffer file; finding the same model again keeps
        // its buffer.
        if (previous != code) ReleaseBufferFile(previous);
        return GetDeviceCount();
    }
    // Nothing answered: the current model and its buffer file stay as they were.
    return 0;
}

// Defines a facade member that calls the member of the same name on the current wrapper. The
// lambda is generic because the five wrappers are different classes.
#define TV_EVERY(R, Name) \
    R CModelFacade::Name() { return OnEvery<R>(*this, [](auto& w) { return w.Name(); }); }

// A name belongs in this list only if all five wrappers have it without arguments; otherwise it
// needs a ByModel call with Lacks in the gaps.
TV_EVERY(BOOL, ClearBuffer)
TV_EVERY(BOOL, FileSave)
TV_EVERY(BOOL, UploadLibrary)
TV_EVERY(BOOL, DownloadData)
TV_EVERY(BOOL, DownloadFile)
TV_EVERY(void, BufferEdit)
TV_EVERY(BOOL, ChecksumCRCGUI)
TV_EVERY(BOOL, Erase)
TV_EVERY(BOOL, Blank)
TV_EVERY(BOOL, Program)
TV_EVERY(BOOL, Verify)
TV_EVERY(BOOL, Read)
TV_EVERY(BOOL, Auto)
TV_EVERY(void, PrintDeviceInfo)
TV_EVERY(void, SetConfig)
TV_EVERY(BOOL, UploadData)
TV_EVERY(LONGLONG, GetBufferSize)
TV_EVERY(std::string, GetDeviceName)
TV_EVERY(std::string, GetManufacture)
TV_EVERY(std::string, GetAdapterName)
TV_EVERY(std::string, GetCRCSumGUI)
TV_EVERY(std::string, GetCheckSumGUI)
TV_EVERY(BOOL, IDCheck)
TV_EVERY(BOOL, ReadDevice)
TV_EVERY(BOOL, SetAutoMode)
TV_EVERY(BOOL, SetComMode)
TV_EVERY(BOOL, GetBreak)
TV_EVERY(BOOL, GetChecksumFileLoad)
TV_EVERY(BOOL, GetCRCSumFileLoad)
TV_EVERY(BOOL, GetSMHeader)
TV_EVERY(std::string, GetSHModel)
TV_EVERY(std::string, GetSHCountry)
TV_EVERY(std::string, GetSHCustomer)
TV_EVERY(std::string, GetSHDate)
TV_EVERY(std::string, GetSHManager)
TV_EVERY(std::string, GetSHVersion)
TV_EVERY(std::string, GetSHCheckSum)
TV_EVERY(std::string, GetSHCRCSum)
TV_EVERY(std::string, GetSHProductNo)
TV_EVERY(std::string, GetSHMemory)
TV_EVERY(std::string, GetSHSecCode)
TV_EVERY(std::string, GetSHEtc)
TV_EVERY(std::string, GetLibVer)

#undef TV_EVERY

BOOL CModelFacade::SelectDevice(std::string* filter) {
    return OnEvery<BOOL>(*this, [filter](auto& w) { return w.SelectDevice(filter); });
}

BOOL CModelFacade::FileOpen(std::string* path) {
    return OnEvery<BOOL>(*this, [path](auto& w) { return w.FileOpen(path); });
}

BOOL CModelFacade::ChecksumCRC(LONG* type) {
    auto wide = [type](auto& w) { return w.ChecksumCRC(type); };
    // The Tarvel-Z control gives the code as a 16-bit value, widened without sign.
    auto narrow = [type](CTarvelZActiveX& w) {
        SHORT code = 0;
        const BOOL ok = w.ChecksumCRC(&code);
        // Going through USHORT keeps the bits: 0x8001 arrives as 32769, where a direct cast would
        // give -32767. It is stored whether or not the call succeeded, and a null `type` is
        // allowed on this model.
        if (type) *type = static_cast<USHORT>(code);
        return ok;
    };
    return ByModel<BOOL>(*this, narrow, wide, wide, wide, wide);
}

LONG CModelFacade::FindCurrent() { return FindOf(m_nModel); }

int32_t CModelFacade::GetReportingModel() const {
    // Read once into a local: a search ending on another thread between the test and the return
    // could otherwise yield 0. This relies on 0 meaning that no search is running.
    const int32_t searched = m_nSearched;
    return searched != 0 ? searched : m_nModel.load();
}

// Searches with one model whether or not it is current. A code outside the five gives 0, which
// FindProgrammer takes as nothing found.
LONG CModelFacade::FindOf(int32_t code) {
    // What the control reports while it searches is its own model's.
    struct Searching {
        std::atomic<int32_t>& model;
        Searching(std::atomic<int32_t>& m, int32_t code) : model(m) { model = code; }
        // Runs after the search has produced its result, and also if the search throws, so the
        // mark cannot outlive the call.
        ~Searching() { model = 0; }
    } searching(m_nSearched, code);
    return ByModelCode<LONG>(*this, code, [](CTarvelZActiveX& w) { return w.FindTVZ(); },
                         [](CTarvelWActiveX& w) { return w.FindTVW(); },
                         [](CTarvelPActiveX& w) { return w.FindTVP(); },
                         [](CTarvelNActiveX& w) { return w.FindTVN(); },
                         [](CTarvelKActiveXA& w) { return w.FindTVK(); });
}

void CModelFacade::InitCurrent(SHORT serial, LONG device) {
    ByModel<void>(*this, [=](CTarvelZActiveX& w) { w.InitTVZ(serial, device); },
                  [=](CTarvelWActiveX& w) { w.InitTVW(serial, device); },
                  [=](CTarvelPActiveX& w) { w.InitTVP(serial, device); },
                  [=](CTarvelNActiveX& w) { w.InitTVN(serial, device); },
                  [=](CTarvelKActiveXA& w) { w.InitTVK(serial, device); });
}

// The first three models count USB units and the last two network units; the functions below split
// the same way.
LONG CModelFacade::GetDeviceCount() {
    auto usb = [](auto& w) { return w.GetUSBDeviceCount(); };
    auto net = [](auto& w) { return w.GetNETDeviceCount(); };
    return ByModel<LONG>(*this, usb, usb, usb, net, net);
}

LONG CModelFacade::GetDeviceSerialNum(LONG index) {
    auto usb = [index](auto& w) { return w.GetUSBDeviceSerialNum(index); };
    auto net = [index](auto& w) { return w.GetNETDeviceSerialNum(index); };
    // The Tarvel-Z member takes a 16-bit index, so it needs a lambda of its own; only indexes up
    // to 32767 pass unchanged.
    auto z = [index](CTarvelZActiveX& w) { return w.GetUSBDeviceSerialNum(static_cast<SHORT>(index)); };
    return ByModel<LONG>(*this, z, usb, usb, net, net);
}

BOOL CModelFacade::GetFindDevice() {
    auto usb = [](auto& w) { return w.GetFindUSBDevice(); };
    auto net = [](auto& w) { return w.GetFindNETDevice(); };
    return ByModel<BOOL>(*this, usb, usb, usb, net, net);
}

SHORT CModelFacade::GetGangStatus(LONG index) {
    auto usb = [index](auto& w) { return w.GetUSBDeviceGangStatus(index); };
    auto net = [index](auto& w) { return w.GetGangStatus(index); };
    // Narrowed for the same 16-bit index as in GetDeviceSerialNum.
    auto z = [index](CTarvelZActiveX& w) { return w.GetUSBDeviceGangStatus(static_cast<SHORT>(index)); };
    return ByModel<SHORT>(*this, z, usb, usb, net, net);
}

SHORT CModelFacade::GetStartGangStatus(LONG index) {
    auto usb = [index](auto& w) { return w.GetUSBDeviceStartGangStatus(index); };
    auto net = [index](auto& w) { return w.GetStartGangStatus(index); };
    auto z = [index](CTarvelZActiveX& w) { return w.GetUSBDeviceStartGangStatus(static_cast<SHORT>(index)); };
    return ByModel<SHORT>(*this, z, usb, usb, net, net);
}

BOOL CModelFacade::ChecksumCRCUnits() {
    return ByModel<BOOL>(*this, [](CTarvelZActiveX& w) { return w.ChecksumCRCTVZ(); },
                         [](CTarvelWActiveX& w) { return w.ChecksumCRCTVW(); },
                         [](CTarvelPActiveX& w) { return w.ChecksumCRCTVP(); },
                         [](CTarvelNActiveX& w) { return w.ChecksumCRCTVN(); },
                         [](CTarvelKActiveXA& w) { return w.ChecksumCRCTVK(); });
}

std::string CModelFacade::GetCheckSumUnits() {
    return ByModel<std::string>(*this, [](CTarvelZActiveX& w) { return w.GetCheckSumTVZ(); },
                                [](CTarvelWActiveX& w) { return w.GetCheckSumTVW(); },
                                [](CTarvelPActiveX& w) { return w.GetCheckSumTVP(); },
                                [](CTarvelNActiveX& w) { return w.GetCheckSumTVN(); },
                                [](CTarvelKActiveXA& w) { return w.GetCheckSumTVK(); });
}

std::string CModelFacade::GetCRCSumUnits() {
    return ByModel<std::string>(*this, [](CTarvelZActiveX& w) { return w.GetCRCSumTVZ(); },
                                [](CTarvelWActiveX& w) { return w.GetCRCSumTVW(); },
                                [](CTarvelPActiveX& w) { return w.GetCRCSumTVP(); },
                                [](CTarvelNActiveX& w) { return w.GetCRCSumTVN(); },
                                [](CTarvelKActiveXA& w) { return w.GetCRCSumTVK(); });
}

// Reaches the current model only, unlike SetBreak, which sets its flag on all five.
void CModelFacade::Break() {
    auto usb = [](auto& w) { w.USBBreak(); };
    auto net = [](auto& w) { w.UserBreak(); };
    ByModel<void>(*this, usb, usb, usb, net, net);
}

// The four flags do not reach every model: TVZ takes b, c and d, TVW and TVP take a, b and c, and
// the networked models take only the folder. With a=1, b=0, c=0, d=1, TVZ gets 0, 0, 1 and TVW
// gets 1, 0, 0.
BOOL CModelFacade::DownloadFW(std::string* folder, BOOL a, BOOL b, BOOL c, BOOL d) {
    auto z = [=](CTarvelZActiveX& w) { return w.DownloadFW(folder, b, c, d); };
    auto usb = [=](auto& w) { return w.DownloadFW(folder, a, b, c); };
    auto net = [=](auto& w) { return w.DownloadFW(folder); };
    return ByModel<BOOL>(*this, z, usb, usb, net, net);
}

// Does nothing on the networked models.
void CModelFacade::SetupEEPROM() {
    auto f = [](auto& w) { w.SetupEEPROM(); };
    ByModel<void>(*this, f, f, f, Lacks{}, Lacks{});
}

// FALSE on TVZ, TVN and TVK means that the operation does not exist there, not that a download
// failed.
BOOL CModelFacade::DownloadPackage(std::string* folder) {
    auto f = [folder](auto& w) { return w.DownloadPackage(folder); };
    return ByModel<BOOL>(*this, Lacks{}, f, f, Lacks{}, Lacks{});
}

BOOL CModelFacade::DownloadSelPackage(std::string* folder) {
    auto f = [folder](auto& w) { return w.DownloadSelPackage(folder); };
    return ByModel<BOOL>(*this, Lacks{}, f, f, Lacks{}, Lacks{});
}

BOOL CModelFacade::ProgramVerify() {
    auto f = [](auto& w) { return w.ProgramVerify(); };
    return ByModel<BOOL>(*this, Lacks{}, f, f, Lacks{}, Lacks{});
}

BOOL CModelFacade::FileMerge(std::string* path) {
    auto f = [path](auto& w) { return w.FileMerge(path); };
    return ByModel<BOOL>(*this, f, f, Lacks{}, f, f);
}

// As TV_EVERY, but with a gap for TVP. The lambda is never instantiated for that wrapper, so its
// class need not have the member.
#define TV_NOT_P(R, Name)                                        \
    R CModelFacade::Name() {                                     \
        auto f = [](auto& w) { return w.Name(); };               \
        return ByModel<R>(*this, f, f, Lacks{}, f, f);           \
    }

TV_NOT_P(BOOL, GetSMDHeader)
TV_NOT_P(std::string, GetSMDModel)
TV_NOT_P(std::string, GetSMDDevice)
TV_NOT_P(std::string, GetSMDChecksum)
TV_NOT_P(std::string, GetSMDCRCSum)
TV_NOT_P(BOOL, AdapterCheck)

#undef TV_NOT_P

BOOL CModelFacade::SetHeader() {
    // The TRUE is fixed here and says nothing about how the edit ended; TVW and TVP below pass on
    // their control's own answer.
    auto z = [](CTarvelZActiveX& w) {
        w.SetHeader();
        return TRUE;
    };
    auto usb = [](auto& w) { return w.SetHeader(); };
    // The networked models edit the UFS header for the UFS algorithms.
    auto net = [](auto& w) {
        // Asked on each call, so the header kind follows the algorithm in force at that moment.
        const LONG algorithm = w.GetAlgorithm();
        if (algorithm == kUfsAlgorithms[0] || algorithm == kUfsAlgorithms[1]) w.SetUFSHeader();
        else w.SetHeader();
        // FALSE after either header, so the result does not show which one was edited.
        return FALSE;
    };
    return ByModel<BOOL>(*this, z, usb, usb, net, net);
}

// On the networked models the number is the algorithm, the same value SetHeader tests, so its
// meaning depends on the current model.
LONG CModelFacade::GetPackIndex() {
    auto usb = [](auto& w) { return w.GetPackIndex(); };
    auto net = [](auto& w) { return w.GetAlgorithm(); };
    return ByModel<LONG>(*this, usb, usb, usb, net, net);
}

BOOL CModelFacade::DownloadCRCTable() {
    auto f = [](auto& w) { return w.DownloadCRCTable(); };
    return ByModel<BOOL>(*this, Lacks{}, f, f, Lacks{}, Lacks{});
}

// Only TVW has this table; the other models give FALSE.
BOOL CModelFacade::DownloadBigNANDCRCTable() {
    auto f = [](auto& w) { return w.DownloadBigNANDCRCTable(); };
    return ByModel<BOOL>(*this, Lacks{}, f, Lacks{}, Lacks{}, Lacks{});
}

BOOL CModelFacade::SetSector() {
    auto f = [](auto& w) { return w.SetSector(); };
    return ByModel<BOOL>(*this, Lacks{}, f, f, f, f);
}

// Gives 0 on the three USB models, which have no menu style.
USHORT CModelFacade::GetMenuStyle() {
    auto f = [](auto& w) { return w.GetMenuStyle(); };
    return ByModel<USHORT>(*this, Lacks{}, Lacks{}, Lacks{}, f, f);
}

BOOL CModelFacade::AddDevice() {
    auto f = [](auto& w) { return w.AddDevice(); };
    return ByModel<BOOL>(*this, Lacks{}, Lacks{}, Lacks{}, f, f);
}

// Takes a code instead of using the current model because FindProgrammer calls it for the previous
// model after m_nModel has already moved on.
BOOL CModelFacade::ReleaseBufferFile(int32_t code) {
    BOOL released = FALSE;
    switch (code) {
        case MODEL_TVZ: released = m_TVZ.ReleaseBufferFile(); break;
        case MODEL_TVW: released = m_TVW.ReleaseBufferFile(); break;
        case MODEL_TVP: released = m_TVP.ReleaseBufferFile(); break;
        case MODEL_TVN: released = m_TVN.ReleaseBufferFile(); break;
        case MODEL_TVK: released = m_TVK.ReleaseBufferFile(TRUE); break;
        // Returns before the watcher, which therefore hears only of the five known codes.
        default: return FALSE;
    }
    // Called after the control has let go of the file, and also when it returned FALSE; a watcher
    // must not take the call as proof of success.
    if (releaseWatcher_) releaseWatcher_(code);
    return released;
}

// Goes to all five because an automatic search may be running on a control other than the current
// model's, and a flag set only on the current one would miss it.
void CModelFacade::SetBreak(BOOL flag) {
    m_TVZ.SetBreak(flag);
    m_TVW.SetBreak(flag);
    m_TVP.SetBreak(flag);
    m_TVN.SetBreak(flag);
    m_TVK.SetBreak(flag);
}
