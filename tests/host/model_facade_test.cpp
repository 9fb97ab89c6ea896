// The model facade over five recording controls (one copy of the fake control
// module per model): which member of which control each operation calls, what
// comes back, and the search across the models.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "host/model_dlg.h"
#include "host/model_facade.h"
#include "platform/module.h"
#include "platform/server.h"
#include "tests/host/fixtures/fake_control.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace {

// These indexes order each per-model array here: codes, wrappers, fakes, expected calls and search
// answers. The order also carries meaning, since comparisons with kN split the USB models (Z, W,
// P) from the networked ones (N, K). kModels is the count and doubles as the index for "no model".
enum : size_t { kZ, kW, kP, kN, kK, kModels };
constexpr int32_t kCodes[kModels] = {MODEL_TVZ, MODEL_TVW, MODEL_TVP, MODEL_TVN, MODEL_TVK};

// Each control class has its own member table, so an id must be looked up in the table of the
// model it is used with. The default branch serves kK.
std::span<const platform::MemberInfo> MembersOf(size_t model) {
    switch (model) {
        case kZ: return CTarvelZActiveX::Members();
        case kW: return CTarvelWActiveX::Members();
        case kP: return CTarvelPActiveX::Members();
        case kN: return CTarvelNActiveX::Members();
        default: return CTarvelKActiveXA::Members();
    }
}

// ADD_FAILURE records the failure without leaving the function, so a value must still be returned;
// -1 then goes on to the caller.
DISPID IdOf(size_t model, const std::string& name) {
    for (const auto& m : MembersOf(model))
        if (name == m.name) return m.id;
    ADD_FAILURE() << "no member " << name << " on model " << model;
    return -1;
}

// An id missing from the table becomes "#" and its number, such as "#12", so an unexpected call
// still shows up in the compared text.
std::string NameOf(size_t model, DISPID id) {
    for (const auto& m : MembersOf(model))
        if (m.id == id) return m.name;
    return "#" + std::to_string(id);
}

// One model's copy of the fake control module.
struct Fake {
    // The pointers are null until Load fills them. Each Fake holds the entry points of its own
    // module copy, which is what keeps one model's recorded calls apart from another's.
    FakeControlResetFn reset = nullptr;
    FakeControlAnswerFn answer = nullptr;
    FakeControlSetOutFn setOut = nullptr;
    FakeControlCallsFn calls = nullptr;

    // Fails when the module cannot be loaded or when one of the four entry points is absent, so
    // after true the pointers can be called without checks.
    bool Load(const std::string& path) {
        void* module = platform::LoadModule(path);
        if (!module) return false;
        reset = reinterpret_cast<FakeControlResetFn>(platform::ModuleSymbol(module, "FakeControlReset"));
        answer = reinterpret_cast<FakeControlAnswerFn>(platform::ModuleSymbol(module, "FakeControlAnswer"));
        setOut = reinterpret_cast<FakeControlSetOutFn>(platform::ModuleSymbol(module, "FakeControlSetOut"));
        calls = reinterpret_cast<FakeControlCallsFn>(platform::ModuleSymbol(module, "FakeControlCalls"));
        return reset && answer && setOut && calls;
    }
};

class ModelFacadeTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        // A file of its own per model, so that each control records apart.
        const std::string source = platform::JoinPath(TARVEL_BIN_DIR, "fake_control_module.so");
        // Listed in the order of the index enum, so that wrappers[i], fakes[i] and kCodes[i] speak
        // of the same model.
        CDispatchWrapper* wrappers[kModels] = {&facade.m_TVZ, &facade.m_TVW, &facade.m_TVP, &facade.m_TVN,
                                               &facade.m_TVK};
        for (size_t i = 0; i < kModels; ++i) {
            const std::string path = platform::JoinPath(env.moduleDir(), wrappers[i]->model().moduleFile);
            // The copy takes the file name the wrapper reports for its model and must be in place
            // before Create. Without options copy_file throws if the target exists, so the five
            // names must differ and the directory must not hold them yet.
            fs::copy_file(source, path);
            ASSERT_TRUE(fakes[i].Load(path)) << path;
            // Resetting comes before Create, and some tests read Seen with no further reset, so
            // they also depend on Create leaving no recorded calls behind.
            fakes[i].reset();
            ASSERT_TRUE(wrappers[i]->Create(host.hwnd())) << wrappers[i]->CreateError();
        }
    }

    // Tests that loop over cases call this first; otherwise calls recorded for one case would
    // appear in the text compared for the next.
    void ResetAll() {
        for (Fake& f : fakes) f.reset();
    }
    // The member is given by name and resolved in that model's own table, so the same name can be
    // answered on several models even where their ids differ.
    void Answer(size_t model, const std::string& member, const Variant& v) {
        fakes[model].answer(IdOf(model, member), &v, S_OK);
    }
    // What model `model`'s control saw: "Name(arg, arg); Name()".
    std::string Seen(size_t model) {
        // Reading does not clear the record, so the text covers everything since the last reset,
        // in call order. Two calls give "GetAlgorithm(); SetHeader()", and an untouched control
        // gives "". Order between different controls cannot be seen here.
        std::string out;
        for (const FakeCall& c : *fakes[model].calls()) {
            if (!out.empty()) out += "; ";
            out += NameOf(model, c.id) + "(";
            for (size_t i = 0; i < c.args.size(); ++i) out += (i ? ", " : "") + c.args[i];
            out += ")";
        }
        return out;
    }

    // Members are destroyed in reverse order, so the facade and its controls go before the host
    // whose window they were created on. Keep host declared ahead of facade.
    tvtest::RecordingHost host;
    CModelFacade facade;
    Fake fakes[kModels];
};

// One operation: what it calls on each model ("" for none), with the answer
// each called member gives and the facade's result then; without a call the
// result is `zero`.
struct Row {
    // Only a label for the trace; the member that gets called is taken from expect, which is why
    // descriptive names such as "site mask" work.
    const char* op;
    std::function<std::string(CModelFacade&)> call;
    Variant answer;
    std::string result, zero;
    // Indexed by the model enum. An empty entry says that the facade must return its zero result
    // for that model without touching the control.
    std::array<std::string, kModels> expect;
};

// For members that carry the same name and arguments on all five controls.
std::array<std::string, kModels> Same(const std::string& call) { return {call, call, call, call, call}; }

// The name is used both as the facade method and, turned into a string, as the control member, so
// this fits only where the two are equal and take no arguments. A TRUE answer must come back as
// "1", and "0" is expected when no model is current.
#define TV_BOOL(Name) \
    Row{#Name, [](CModelFacade& f) { return std::to_string(f.Name()); }, Variant::Bool(true), "1", "0", Same(#Name "()")}
// Like TV_BOOL for methods that return text: the control's string must arrive unchanged, and
// without a model the result is empty.
#define TV_TEXT(Name)                                                                                         \
    Row{#Name, [](CModelFacade& f) { return f.Name(); }, Variant::Bstr("3A5C"), "3A5C", "", Same(#Name "()")}
// There is no result to compare, so such a row proves just that the call reached the right
// control.
#define TV_VOID(Name)                                                                                          \
    Row{#Name, [](CModelFacade& f) {                                                                          \
            f.Name();                                                                                          \
            return std::string();                                                                              \
        },                                                                                                     \
        Variant(), "", "", Same(#Name "()")}

std::vector<Row> ForwardingRows() {
    // Wraps operations that take a text by pointer and puts the return value and the text
    // afterwards into one string. "1 in" means success with the text unchanged, since these rows
    // set no replacement text on the fake; "0 in" means that nothing was called and the caller's
    // string was left alone.
    auto text = [](auto fn) {
        // fn is captured by value because the returned lambda is stored in a Row and runs long
        // after text() has returned.
        return [fn](CModelFacade& f) {
            std::string s = "in";
            const auto r = fn(f, &s);
            return std::to_string(r) + " " + s;
        };
    };
    // Some values are picked to expose wrong conversions. 0x123456789 needs more than 32 bits and
    // must come back as 4886718345, not cut short or divided as a currency. 0x9FFF has its top bit
    // set and must read as 40959, not as a negative number. The serial number index goes to Z as
    // I2 and to the others as I4. In DownloadFW the one FALSE among the flags shows their order: Z
    // gets it first, W and P second, while N and K get the text alone.
    return {
        TV_BOOL(ClearBuffer), TV_BOOL(FileSave), TV_BOOL(UploadLibrary), TV_BOOL(DownloadData),
        TV_BOOL(DownloadFile), TV_VOID(BufferEdit), TV_BOOL(ChecksumCRCGUI), TV_BOOL(Erase), TV_BOOL(Blank),
        TV_BOOL(Program), TV_BOOL(Verify), TV_BOOL(Read), TV_BOOL(Auto), TV_VOID(PrintDeviceInfo),
        TV_VOID(SetConfig), TV_BOOL(UploadData), TV_TEXT(GetDeviceName), TV_TEXT(GetManufacture),
        TV_TEXT(GetAdapterName), TV_TEXT(GetCRCSumGUI), TV_TEXT(GetCheckSumGUI), TV_BOOL(IDCheck),
        TV_BOOL(ReadDevice), TV_BOOL(SetAutoMode), TV_BOOL(SetComMode), TV_BOOL(GetBreak),
        TV_BOOL(GetChecksumFileLoad), TV_BOOL(GetCRCSumFileLoad), TV_BOOL(GetSMHeader), TV_TEXT(GetSHModel),
        TV_TEXT(GetSHCountry), TV_TEXT(GetSHCustomer), TV_TEXT(GetSHDate), TV_TEXT(GetSHManager),
        TV_TEXT(GetSHVersion), TV_TEXT(GetSHCheckSum), TV_TEXT(GetSHCRCSum), TV_TEXT(GetSHProductNo),
        TV_TEXT(GetSHMemory), TV_TEXT(GetSHSecCode), TV_TEXT(GetSHEtc), TV_TEXT(GetLibVer),
        {"GetBufferSize", [](CModelFacade& f) { return std::to_string(f.GetBufferSize()); },
         Variant::Cy(0x123456789LL), "4886718345", "0", Same("GetBufferSize()")},
        // The control's text comes back through the same argument.
        {"SelectDevice", text([](CModelFacade& f, std::string* s) { return f.SelectDevice(s); }),
         Variant::Bool(true), "1 in", "0 in", Same("SelectDevice(BYREF BSTR in)")},
        {"FileOpen", text([](CModelFacade& f, std::string* s) { return f.FileOpen(s); }), Variant::Bool(true),
         "1 in", "0 in", Same("FileOpen(BYREF BSTR in)")},

        // Members that differ by model.
        {"search", [](CModelFacade& f) { return std::to_string(f.FindCurrent()); }, Variant::I4(2), "2", "0",
         {"FindTVZ()", "FindTVW()", "FindTVP()", "FindTVN()", "FindTVK()"}},
        {"initialise", [](CModelFacade& f) { f.InitCurrent(2, 17); return std::string(); }, Variant(), "", "",
         {"InitTVZ(I2 2, I4 17)", "InitTVW(I2 2, I4 17)", "InitTVP(I2 2, I4 17)", "InitTVN(I2 2, I4 17)",
          "InitTVK(I2 2, I4 17)"}},
        {"unit count", [](CModelFacade& f) { return std::to_string(f.GetDeviceCount()); }, Variant::I4(2), "2", "0",
         {"GetUSBDeviceCount()", "GetUSBDeviceCount()", "GetUSBDeviceCount()", "GetNETDeviceCount()",
          "GetNETDeviceCount()"}},
        {"serial number", [](CModelFacade& f) { return std::to_string(f.GetDeviceSerialNum(1)); },
         Variant::I4(1234), "1234", "0",
         {"GetUSBDeviceSerialNum(I2 1)", "GetUSBDeviceSerialNum(I4 1)", "GetUSBDeviceSerialNum(I4 1)",
          "GetNETDeviceSerialNum(I4 1)", "GetNETDeviceSerialNum(I4 1)"}},
        {"units found", [](CModelFacade& f) { return std::to_string(f.GetFindDevice()); }, Variant::Bool(true), "1",
         "0",
         {"GetFindUSBDevice()", "GetFindUSBDevice()", "GetFindUSBDevice()", "GetFindNETDevice()",
          "GetFindNETDevice()"}},
        {"site mask", [](CModelFacade& f) { return std::to_string(f.GetGangStatus(1)); }, Variant::I2(0x0F), "15",
         "0",
         {"GetUSBDeviceGangStatus(I2 1)", "GetUSBDeviceGangStatus(I4 1)", "GetUSBDeviceGangStatus(I4 1)",
          "GetGangStatus(I4 1)", "GetGangStatus(I4 1)"}},
        {"start site mask", [](CModelFacade& f) { return std::to_string(f.GetStartGangStatus(0)); },
         Variant::I2(0x03), "3", "0",
         {"GetUSBDeviceStartGangStatus(I2 0)", "GetUSBDeviceStartGangStatus(I4 0)",
          "GetUSBDeviceStartGangStatus(I4 0)", "GetStartGangStatus(I4 0)", "GetStartGangStatus(I4 0)"}},
        {"checksum on the programmers", [](CModelFacade& f) { return std::to_string(f.ChecksumCRCUnits()); },
         Variant::Bool(true), "1", "0",
         {"ChecksumCRCTVZ()", "ChecksumCRCTVW()", "ChecksumCRCTVP()", "ChecksumCRCTVN()", "ChecksumCRCTVK()"}},
        {"programmers' checksum", [](CModelFacade& f) { return f.GetCheckSumUnits(); }, Variant::Bstr("BEEF"),
         "BEEF", "",
         {"GetCheckSumTVZ()", "GetCheckSumTVW()", "GetCheckSumTVP()", "GetCheckSumTVN()", "GetCheckSumTVK()"}},
        {"programmers' CRC", [](CModelFacade& f) { return f.GetCRCSumUnits(); }, Variant::Bstr("CAFE"), "CAFE", "",
         {"GetCRCSumTVZ()", "GetCRCSumTVW()", "GetCRCSumTVP()", "GetCRCSumTVN()", "GetCRCSumTVK()"}},
        {"break", [](CModelFacade& f) { f.Break(); return std::string(); }, Variant(), "", "",
         {"USBBreak()", "USBBreak()", "USBBreak()", "UserBreak()", "UserBreak()"}},
        {"firmware download", text([](CModelFacade& f, std::string* s) { return f.DownloadFW(s, TRUE, FALSE, TRUE, TRUE); }),
         Variant::Bool(true), "1 in", "0 in",
         {"DownloadFW(BYREF BSTR in, BOOL FALSE, BOOL TRUE, BOOL TRUE)",
          "DownloadFW(BYREF BSTR in, BOOL TRUE, BOOL FALSE, BOOL TRUE)",
          "DownloadFW(BYREF BSTR in, BOOL TRUE, BOOL FALSE, BOOL TRUE)", "DownloadFW(BYREF BSTR in)",
          "DownloadFW(BYREF BSTR in)"}},
        {"SetupEEPROM", [](CModelFacade& f) { f.SetupEEPROM(); return std::string(); }, Variant(), "", "",
         {"SetupEEPROM()", "SetupEEPROM()", "SetupEEPROM()", "", ""}},
        {"DownloadPackage", text([](CModelFacade& f, std::string* s) { return f.DownloadPackage(s); }),
         Variant::Bool(true), "1 in", "0 in", {"", "DownloadPackage(BYREF BSTR in)", "DownloadPackage(BYREF BSTR in)", "", ""}},
        {"DownloadSelPackage", text([](CModelFacade& f, std::string* s) { return f.DownloadSelPackage(s); }),
         Variant::Bool(true), "1 in", "0 in",
         {"", "DownloadSelPackage(BYREF BSTR in)", "DownloadSelPackage(BYREF BSTR in)", "", ""}},
        {"ProgramVerify", [](CModelFacade& f) { return std::to_string(f.ProgramVerify()); }, Variant::Bool(true), "1",
         "0", {"", "ProgramVerify()", "ProgramVerify()", "", ""}},
        {"FileMerge", text([](CModelFacade& f, std::string* s) { return f.FileMerge(s); }), Variant::Bool(true),
         "1 in", "0 in",
         {"FileMerge(BYREF BSTR in)", "FileMerge(BYREF BSTR in)", "", "FileMerge(BYREF BSTR in)",
          "FileMerge(BYREF BSTR in)"}},
        {"GetSMDHeader", [](CModelFacade& f) { return std::to_string(f.GetSMDHeader()); }, Variant::Bool(true), "1",
         "0", {"GetSMDHeader()", "GetSMDHeader()", "", "GetSMDHeader()", "GetSMDHeader()"}},
        {"GetSMDModel", [](CModelFacade& f) { return f.GetSMDModel(); }, Variant::Bstr("M"), "M", "",
         {"GetSMDModel()", "GetSMDModel()", "", "GetSMDModel()", "GetSMDModel()"}},
        {"GetSMDDevice", [](CModelFacade& f) { return f.GetSMDDevice(); }, Variant::Bstr("D"), "D", "",
         {"GetSMDDevice()", "GetSMDDevice()", "", "GetSMDDevice()", "GetSMDDevice()"}},
        {"GetSMDChecksum", [](CModelFacade& f) { return f.GetSMDChecksum(); }, Variant::Bstr("C"), "C", "",
         {"GetSMDChecksum()", "GetSMDChecksum()", "", "GetSMDChecksum()", "GetSMDChecksum()"}},
        {"GetSMDCRCSum", [](CModelFacade& f) { return f.GetSMDCRCSum(); }, Variant::Bstr("R"), "R", "",
         {"GetSMDCRCSum()", "GetSMDCRCSum()", "", "GetSMDCRCSum()", "GetSMDCRCSum()"}},
        {"pack index", [](CModelFacade& f) { return std::to_string(f.GetPackIndex()); }, Variant::I4(249), "249", "0",
         {"GetPackIndex()", "GetPackIndex()", "GetPackIndex()", "GetAlgorithm()", "GetAlgorithm()"}},
        {"DownloadCRCTable", [](CModelFacade& f) { return std::to_string(f.DownloadCRCTable()); },
         Variant::Bool(true), "1", "0", {"", "DownloadCRCTable()", "DownloadCRCTable()", "", ""}},
        {"DownloadBigNANDCRCTable", [](CModelFacade& f) { return std::to_string(f.DownloadBigNANDCRCTable()); },
         Variant::Bool(true), "1", "0", {"", "DownloadBigNANDCRCTable()", "", "", ""}},
        {"AdapterCheck", [](CModelFacade& f) { return std::to_string(f.AdapterCheck()); }, Variant::Bool(true), "1",
         "0", {"AdapterCheck()", "AdapterCheck()", "", "AdapterCheck()", "AdapterCheck()"}},
        {"SetSector", [](CModelFacade& f) { return std::to_string(f.SetSector()); }, Variant::Bool(true), "1", "0",
         {"", "SetSector()", "SetSector()", "SetSector()", "SetSector()"}},
        {"menu style", [](CModelFacade& f) { return std::to_string(f.GetMenuStyle()); }, Variant::UI2(0x9FFF),
         "40959", "0", {"", "", "", "GetMenuStyle()", "GetMenuStyle()"}},
        {"AddDevice", [](CModelFacade& f) { return std::to_string(f.AddDevice()); }, Variant::Bool(true), "1", "0",
         {"", "", "", "AddDevice()", "AddDevice()"}},
    };
}

// Runs each row against the five models and one unknown code. Besides the return value it checks
// the calls seen by all the controls, so an operation that also reaches a model that is not
// current fails.
TEST_F(ModelFacadeTest, EachOperationCallsTheCurrentModelsMember) {
    for (const Row& row : ForwardingRows()) {
        for (size_t current = 0; current <= kModels; ++current) {
            // kModels stands for code 7, which no model has.
            const int32_t code = current < kModels ? kCodes[current] : 7;
            SCOPED_TRACE(std::string(row.op) + " on model code " + std::to_string(code));
            ResetAll();
            // The range test must come first, because current equals kModels in the last round and
            // would index past the end of expect.
            const bool called = current < kModels && !row.expect[current].empty();
            // The member name is the expected call up to its parenthesis, so "InitTVZ(I2 2, I4
            // 17)" sets the answer for InitTVZ. Models without a call get no answer, as there may
            // be no such member to look up.
            if (called) Answer(current, row.expect[current].substr(0, row.expect[current].find('(')), row.answer);
            facade.SetModelCode(code);
            EXPECT_EQ(row.call(facade), called ? row.result : row.zero);
            // In the round for code 7 no m equals current, so all five controls must have stayed
            // silent.
            for (size_t m = 0; m < kModels; ++m) EXPECT_EQ(Seen(m), m == current ? row.expect[m] : "") << m;
        }
    }
}

// Values that the facade does not pass through as they come.
TEST_F(ModelFacadeTest, WidensTheTarvelZSixteenBitValues) {
    // answer is what the member returns; out is what it writes to its first argument, and an empty
    // out means that it writes nothing.
    struct Case {
        size_t model;
        const char* member;
        Variant answer, out;
        std::function<std::string(CModelFacade&)> call;
        std::string result;
    } cases[] = {
        // The chosen command code: widened without sign.
        {kZ, "ChecksumCRC", Variant::Bool(true), Variant::I2(-16),
         [](CModelFacade& f) {
             // 99 marks a value the call did not write: if the out argument were lost, the text
             // would end in 99. On Z the control writes a 16-bit -16, whose bits are 0xFFF0, and
             // the facade must widen that to 65520. W's 32-bit 15 passes through as it is.
             LONG type = 99;
             const BOOL ok = f.ChecksumCRC(&type);
             return std::to_string(ok) + " " + std::to_string(type);
         },
         "1 65520"},
        {kW, "ChecksumCRC", Variant::Bool(true), Variant::I4(15),
         [](CModelFacade& f) {
             LONG type = 99;
             const BOOL ok = f.ChecksumCRC(&type);
             return std::to_string(ok) + " " + std::to_string(type);
         },
         "1 15"},
        // Unit counts and serial numbers: sign-extended.
        {kZ, "FindTVZ", Variant::I2(-1), Variant(), [](CModelFacade& f) { return std::to_string(f.FindCurrent()); },
         "-1"},
        {kZ, "GetUSBDeviceCount", Variant::I2(2), Variant(),
         [](CModelFacade& f) { return std::to_string(f.GetDeviceCount()); }, "2"},
        {kZ, "GetUSBDeviceSerialNum", Variant::I2(-1), Variant(),
         [](CModelFacade& f) { return std::to_string(f.GetDeviceSerialNum(0)); }, "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " on model " + std::to_string(c.model));
        ResetAll();
        Answer(c.model, c.member, c.answer);
        // Argument 0 is the one being replaced. Rows for counts and serial numbers have no out
        // value and must skip this.
        if (!c.out.IsEmpty()) fakes[c.model].setOut(IdOf(c.model, c.member), 0, &c.out);
        facade.SetModelCode(kCodes[c.model]);
        EXPECT_EQ(c.call(facade), c.result);
    }
}

TEST_F(ModelFacadeTest, TextsComeBackFromTheControl) {
    // The fake is told both to succeed and to replace its by-reference text. The old path must
    // reach the control and the new one must reach the caller, so each direction of the argument
    // is checked separately.
    const Variant chosen = Variant::Bstr("/data/image.bin");
    fakes[kK].setOut(IdOf(kK, "FileOpen"), 0, &chosen);
    Answer(kK, "FileOpen", Variant::Bool(true));
    facade.SetModelCode(MODEL_TVK);
    std::string path = "/data/old.bin";
    EXPECT_EQ(facade.FileOpen(&path), TRUE);
    EXPECT_EQ(path, "/data/image.bin");
    EXPECT_EQ(Seen(kK), "FileOpen(BYREF BSTR /data/old.bin)");
}

TEST_F(ModelFacadeTest, HeaderEditByModel) {
    // On N and K the algorithm number picks the member: 400 and 401 go to SetUFSHeader, and the
    // neighbours 399 and 402 go to SetHeader. Those rows answer SetHeader with TRUE and still
    // expect FALSE, so the answer is not passed on. W and P return what the control answered.
    struct Case {
        size_t model;
        LONG algorithm;  // answered by GetAlgorithm
        BOOL answer;     // answered by SetHeader
        std::string seen;
        BOOL result;
    } cases[] = {
        {kZ, 0, FALSE, "SetHeader()", TRUE},  // no result from the control: TRUE
        {kW, 0, FALSE, "SetHeader()", FALSE},
        {kP, 0, TRUE, "SetHeader()", TRUE},
        {kN, 400, TRUE, "GetAlgorithm(); SetUFSHeader()", FALSE},
        {kK, 401, TRUE, "GetAlgorithm(); SetUFSHeader()", FALSE},
        {kK, 402, TRUE, "GetAlgorithm(); SetHeader()", FALSE},  // always FALSE on the networked models
        {kN, 399, TRUE, "GetAlgorithm(); SetHeader()", FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + " algorithm " + std::to_string(c.algorithm));
        ResetAll();
        // Only N and K are asked for the algorithm, and the index order lets one comparison select
        // them.
        if (c.model >= kN) Answer(c.model, "GetAlgorithm", Variant::I4(c.algorithm));
        // Z is left without an answer because its SetHeader gives no result; the facade supplies
        // the TRUE by itself.
        if (c.model != kZ) Answer(c.model, "SetHeader", Variant::Bool(c.answer != FALSE));
        facade.SetModelCode(kCodes[c.model]);
        EXPECT_EQ(facade.SetHeader(), c.result);
        EXPECT_EQ(Seen(c.model), c.seen);
    }
}

TEST_F(ModelFacadeTest, RunFlagGoesToAllFiveAndReleaseToTheGivenModel) {
    // With no current model, a SetBreak that was routed like the other operations would reach
    // nobody; here each control must see it.
    facade.SetModelCode(7);
    facade.SetBreak(TRUE);
    for (size_t m = 0; m < kModels; ++m) EXPECT_EQ(Seen(m), "SetBreak(BOOL TRUE)") << m;

    // K's member takes an argument, which the facade fills in with TRUE.
    const std::string release[kModels] = {"ReleaseBufferFile()", "ReleaseBufferFile()", "ReleaseBufferFile()",
                                          "ReleaseBufferFile()", "ReleaseBufferFile(BOOL TRUE)"};
    for (size_t given = 0; given <= kModels; ++given) {
        const int32_t code = given < kModels ? kCodes[given] : 7;
        SCOPED_TRACE(code);
        ResetAll();
        facade.SetModelCode(MODEL_TVW);  // not the current model's file
        // The code passed in decides, not the current model. For TVP only P's control may see the
        // release although TVW is current, and code 7 must reach no control.
        facade.ReleaseBufferFile(code);
        for (size_t m = 0; m < kModels; ++m) EXPECT_EQ(Seen(m), m == given ? release[m] : "") << m;
    }
}

TEST_F(ModelFacadeTest, ControlWindowOfTheCurrentModel) {
    CDispatchWrapper* wrappers[kModels] = {&facade.m_TVZ, &facade.m_TVW, &facade.m_TVP, &facade.m_TVN,
                                           &facade.m_TVK};
    for (size_t m = 0; m < kModels; ++m) {
        facade.SetModelCode(kCodes[m]);
        // This has to hold first: if the wrapper had no window, the next comparison could pass
        // with null on both sides.
        ASSERT_NE(wrappers[m]->GetSafeHwnd(), nullptr);
        EXPECT_EQ(facade.GetControlWindow(), wrappers[m]->GetSafeHwnd());
    }
    facade.SetModelCode(7);
    EXPECT_EQ(facade.GetControlWindow(), nullptr);
    // A known model whose control is gone must give null just as an unknown code does.
    facade.m_TVK.DestroyControl();
    facade.SetModelCode(MODEL_TVK);
    EXPECT_EQ(facade.GetControlWindow(), nullptr);
}

TEST_F(ModelFacadeTest, SearchAcrossModels) {
    // Z, W and P have their device handles closed in every case, even with a fixed model or none,
    // while N and K see no such call. With auto selection the models are then asked in index order
    // until one answers above zero, and the result is that model's unit count. With a fixed model
    // only that one is asked and its own answer is the result.
    struct Case {
        const char* what;
        int autoSelect;
        int32_t before;
        std::array<LONG, kModels> found;  // what each model's search member answers
        LONG result;
        int32_t after;
        // In the first case Z answers 0 and W answers 1, so the search stops at W and asks it for
        // the count. The model moves from K to W, so K's buffer file is released. A release is
        // expected only where a known model gives way to another one.
        std::array<std::string, kModels> seen;
    } cases[] = {
        {"W and K attached: W, and N and K are not asked", 1, MODEL_TVK, {0, 1, 0, 0, 2}, 3, MODEL_TVW,
         {"CloseDeviceHandle(); FindTVZ()", "CloseDeviceHandle(); FindTVW(); GetUSBDeviceCount()",
          "CloseDeviceHandle()", "", "ReleaseBufferFile(BOOL TRUE)"}},
        {"K to Z releases the K buffer file with TRUE", 1, MODEL_TVK, {1, 0, 0, 0, 0}, 3, MODEL_TVZ,
         {"CloseDeviceHandle(); FindTVZ(); GetUSBDeviceCount()", "CloseDeviceHandle()", "CloseDeviceHandle()", "",
          "ReleaseBufferFile(BOOL TRUE)"}},
        {"nothing found keeps the model and its buffer file", 1, MODEL_TVW, {0, 0, -1, 0, 0}, 0, MODEL_TVW,
         {"CloseDeviceHandle(); FindTVZ()", "CloseDeviceHandle(); FindTVW()", "CloseDeviceHandle(); FindTVP()",
          "FindTVN()", "FindTVK()"}},
        {"the same model found again releases nothing", 1, MODEL_TVN, {0, 0, 0, 2, 0}, 3, MODEL_TVN,
         {"CloseDeviceHandle(); FindTVZ()", "CloseDeviceHandle(); FindTVW()", "CloseDeviceHandle(); FindTVP()",
          "FindTVN(); GetNETDeviceCount()", ""}},
        {"a negative answer is not a find", 1, MODEL_TVZ, {-1, 0, 1, 0, 0}, 3, MODEL_TVP,
         {"CloseDeviceHandle(); FindTVZ(); ReleaseBufferFile()", "CloseDeviceHandle(); FindTVW()",
          "CloseDeviceHandle(); FindTVP(); GetUSBDeviceCount()", "", ""}},
        {"from no model", 1, 7, {0, 0, 0, 0, 5}, 3, MODEL_TVK,
         {"CloseDeviceHandle(); FindTVZ()", "CloseDeviceHandle(); FindTVW()", "CloseDeviceHandle(); FindTVP()",
          "FindTVN()", "FindTVK(); GetNETDeviceCount()"}},
        {"fixed model: its own search result", 0, MODEL_TVK, {1, 1, 1, 1, 2}, 2, MODEL_TVK,
         {"CloseDeviceHandle()", "CloseDeviceHandle()", "CloseDeviceHandle()", "", "FindTVK()"}},
        {"fixed model, none found", 0, MODEL_TVW, {1, 0, 1, 1, 1}, 0, MODEL_TVW,
         {"CloseDeviceHandle()", "CloseDeviceHandle(); FindTVW()", "CloseDeviceHandle()", "", ""}},
        {"fixed, no model", 0, 7, {1, 1, 1, 1, 1}, 0, 7,
         {"CloseDeviceHandle()", "CloseDeviceHandle()", "CloseDeviceHandle()", "", ""}},
    };
    const char* finds[kModels] = {"FindTVZ", "FindTVW", "FindTVP", "FindTVN", "FindTVK"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetAll();
        for (size_t m = 0; m < kModels; ++m) {
            // Z's search member answers in 16 bits, the others in 32, so the fake answers with the
            // matching type.
            Answer(m, finds[m], m == kZ ? Variant::I2(static_cast<int16_t>(c.found[m])) : Variant::I4(c.found[m]));
            // The count 3 appears in no row as a search answer, so a result of 3 can only have
            // come from the count member and a 2 only from the search.
            Answer(m, m < kN ? "GetUSBDeviceCount" : "GetNETDeviceCount", Variant::I4(3));
        }
        facade.SetAutoSelect(c.autoSelect);
        facade.SetModelCode(c.before);
        EXPECT_EQ(facade.FindProgrammer(), c.result);
        EXPECT_EQ(facade.GetModelCode(), c.after);
        // Controls that must not be asked are compared with "" as well, which catches a search
        // that goes on after the first find.
        for (size_t m = 0; m < kModels; ++m) EXPECT_EQ(Seen(m), c.seen[m]) << m;
    }
}

// A confirmed model choice releases the current model's buffer file only when
// the radio choice changed, and always starts a search.
TEST_F(ModelFacadeTest, ModelChoiceReleasesTheBufferFileOnlyWhenTheChoiceChanged) {
    // The choice is compared as radio indexes, not model codes. TVW under Auto Select counts as
    // kAuto, so picking kTVW is a change and releases W's file although the model stays the same.
    // For code 7 the choice changes too, but no control belongs to that code, so nothing is
    // released.
    struct Case {
        int32_t model;
        int autoSelect;
        int chosen;
        size_t released;  // the model whose control sees the release; kModels for none
    } cases[] = {
        {MODEL_TVK, 0, CSelectModelDlg::kTVK, kModels},
        {MODEL_TVK, 0, CSelectModelDlg::kTVZ, kK},
        {MODEL_TVW, 1, CSelectModelDlg::kTVW, kW},  // from Auto Select to the same model
        {MODEL_TVN, 0, CSelectModelDlg::kAuto, kN},
        {MODEL_TVP, 1, CSelectModelDlg::kAuto, kModels},
        {7, 0, CSelectModelDlg::kTVP, kModels},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + " auto " + std::to_string(c.autoSelect) + " -> radio " +
                     std::to_string(c.chosen));
        ResetAll();
        facade.SetModelCode(c.model);
        facade.SetAutoSelect(c.autoSelect);
        std::vector<int> commands;
        // The callback accepts the command, so no queued second attempt follows, and the fourth
        // callback is left out because this path does not need it.
        ModelSelectionFrame frame{nullptr, nullptr, [&](int code, BOOL) {
                                      commands.push_back(code);
                                      return TRUE;
                                  }};
        // The old choice is worked out from the model and auto flag just set, as the dialog's
        // preset would be. The final FALSE asks for no buffer clear, so the search stays the sole
        // command.
        ApplyModelSelection(facade, frame, CSelectModelDlg::RadioOfModel(c.model, c.autoSelect), c.chosen, FALSE);
        for (size_t m = 0; m < kModels; ++m) {
            const std::string release = m == kK ? "ReleaseBufferFile(BOOL TRUE)" : "ReleaseBufferFile()";
            EXPECT_EQ(Seen(m), m == c.released ? release : "") << m;
        }
        // Exactly one search is expected in each row, including those where the choice did not
        // change and nothing was released.
        EXPECT_EQ(commands, std::vector<int>{0});
    }
}

}  // namespace
