/*
 * Pins the control's dispatch interface to a listing held here as text, so that a changed id,
 * name, parameter or result type fails a test. The listing is split into lines and compared,
 * position by position, with text rendered from the member table. Further tests check the rules a
 * lookup by id or name depends on, and the answers for ids at the edges of the range. The last one
 * creates a control and sends a deliberately wrong argument count through Invoke, which tells
 * bound members from unbound ones without running them.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "control/core/model_values.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/support/test_env.h"

namespace {

// The interface as listed for the type library, one member a line.
constexpr const char* kGolden = R"(
1 ClearBuffer() -> BOOL
2 FileSave() -> BOOL
3 UploadLibrary() -> BOOL
4 DownloadData() -> BOOL
5 BufferEdit() -> void
6 ChecksumCRC(long* nType) -> BOOL
7 ChecksumCRCGUI() -> BOOL
8 Erase() -> BOOL
9 Blank() -> BOOL
10 Program() -> BOOL
11 Verify() -> BOOL
12 Read() -> BOOL
13 Auto() -> BOOL
14 PrintDeviceInfo() -> void
15 SetConfig() -> void
16 UploadData() -> BOOL
17 SetBreak(BOOL bBreak) -> void
18 GetBufferSize() -> currency
19 GetSelectDevice() -> long
20 SelectDevice(string* strFindDevice) -> BOOL
21 GetDeviceName() -> string
22 GetManufacture() -> string
23 GetAdapterName() -> string
24 GetCRCSumGUI() -> string
25 GetCheckSumGUI() -> string
26 IDCheck() -> BOOL
27 ProgramVerify() -> BOOL
28 ReadDevice() -> BOOL
29 SetAutoMode() -> BOOL
30 GetBreak() -> BOOL
31 GetDefaultData() -> short
32 SetDefaultData(short nData) -> void
33 GetClearFileLoad() -> BOOL
34 SetClearFileLoad(BOOL bClear) -> void
35 GetClearSelectDevice() -> BOOL
36 SetClearSelectDevice(BOOL bClear) -> void
37 GetChecksumFileLoad() -> BOOL
38 SetChecksumFileLoad(BOOL bChecksum) -> void
39 GetCRCSumFileLoad() -> BOOL
40 SetCRCSumFileLoad(BOOL bCRCSum) -> void
41 GetFileOffset() -> currency
42 SetFileOffset(currency qwFileOffset) -> void
43 GetBufferOffset() -> currency
44 SetBufferOffset(currency qwBufferOffset) -> void
45 GetBufferStart() -> currency
46 SetBufferStart(currency qwBufferStart) -> void
47 GetBufferEnd() -> currency
48 SetBufferEnd(currency qwBufferEnd) -> void
49 GetSerialNO() -> short
50 SetSerialNO(short nSerialNO) -> void
51 FileOpen(string* szFilePath) -> BOOL
52 GetBinaryFileType() -> string
53 GetIntelFileType() -> string
54 GetMotorolaFileType() -> string
55 GetTektronixFileType() -> string
56 GetASCIIFileType() -> string
57 GetBlueCoreFileType() -> string
58 GetJedecFileType() -> string
59 GetPofFileType() -> string
60 GetPrgFileType() -> string
61 SetBinaryFileType(string szFileType) -> void
62 SetIntelFileType(string szFileType) -> void
63 SetMotorolaFileType(string szFileType) -> void
64 SetTektronixFileType(string szFileType) -> void
65 SetASCIIFileType(string szFileType) -> void
66 SetBlueCoreFileType(string szFileType) -> void
67 SetJedecFileType(string szFileType) -> void
68 SetPofFileType(string szFileType) -> void
69 SetPrgFileType(string szFileType) -> void
70 SerialConfigEnable(BOOL bEnable) -> void
71 GetSMHeader() -> BOOL
72 GetSHModel() -> string
73 GetSHCountry() -> string
74 GetSHCustomer() -> string
75 GetSHDate() -> string
76 GetSHManager() -> string
77 GetSHVersion() -> string
78 GetSHCheckSum() -> string
79 GetSHCRCSum() -> string
80 GetSHProductNo() -> string
81 GetSHMemory() -> string
82 GetSHSecCode() -> string
83 GetSHEtc() -> string
84 SetSHModle(string szModel) -> void
85 SetSHCountry(string szCountry) -> void
86 SetSHCustomer(string szCustomer) -> void
87 SetSHDate(string szDate) -> void
88 SetSHManager(string szManager) -> void
89 SetSHVersion(string szVersion) -> void
90 SetSHCheckSum(string szCheckSum) -> void
91 SetSHCRCSum(string szCRCSum) -> void
92 SetSHProductNo(string szProductNo) -> void
93 SetSHMemory(string szMemory) -> void
94 SetSHSecCode(string szSecCode) -> void
95 SetSHEtc(string szEtc) -> void
96 SetOverSizeFileLoad(BOOL bOverSize) -> void
97 GetOverSizeFileLoad() -> BOOL
98 GetFlushMMF() -> BOOL
99 SetFlushMMF(BOOL bFlushMMF) -> void
100 SetHeader() -> BOOL
101 GetNetIP(long nTVK) -> string
102 SetNetIP(long nTVK, string pIP) -> void
103 GetNetPort(long nTVK) -> long
104 SetNetPort(long nTVK, long nPort) -> void
105 GetNetPW(long nTVK) -> string
106 SetNetPW(long nTVK, string pPW) -> void
107 InitTVK(short nSerial, long nDevice) -> void
108 FindTVK() -> long
109 GetNETDeviceCount() -> long
110 GetFindNETDevice() -> BOOL
111 DownloadFW(string* szFolder) -> BOOL
112 DownloadFWZipFile(string* szZipFile) -> BOOL
113 GetGangStatus(long nDevice) -> short
114 GetStartGangStatus(long nDevice) -> short
115 UserBreak() -> void
116 ChecksumCRCTVK() -> BOOL
117 GetCRCSumTVK() -> string
118 GetCheckSumTVK() -> string
119 GetNETDeviceSerialNum(long nNETDevice) -> long
120 UARTModeOn() -> BOOL
121 SetComMode() -> BOOL
122 SetComModeSilentMode(short nComMode) -> BOOL
123 SetAutoModeSilentMode(short nAutoMode) -> BOOL
124 SelectDeviceSilentMode(string szManufacture, string szDevice) -> BOOL
125 DownloadFWSilentMode(string szFolder) -> BOOL
126 FileOpenSilentMode(string szFilePath, short nFileType) -> BOOL
127 FileSaveSilentMode(string szFilePath, short nFileType) -> BOOL
128 SetCompTrans(BOOL bCompTrans) -> void
129 GetCompTrans() -> BOOL
130 AdapterCheck() -> BOOL
131 CloseDeviceHandle() -> void
132 GetLibVer() -> string
-552 AboutBox() -> void
133 GetAlgorithm() -> long
134 GetMenuStyle() -> unsigned short
135 GetSMDHeader() -> BOOL
136 GetSMDModel() -> string
137 GetSMDDevice() -> string
138 GetSMDChecksum() -> string
139 GetSMDCRCSum() -> string
140 FileMerge(string* szFilePath) -> BOOL
141 SetSector() -> BOOL
142 DownloadFileSilentMode(string szFilePath) -> BOOL
143 DownloadFile() -> BOOL
144 ReleaseBufferFile(BOOL bInit) -> BOOL
145 SaveSerialNO(short nSerialNO) -> void
146 AddDevice() -> BOOL
147 DownloadFWZipFileSilentMode(string szZipFile) -> BOOL
148 SetUFSHeader() -> void
)";

// Splits the listing into one string a member. The raw string starts with a line break right after
// its opening parenthesis, which gives an empty first line; dropping empty lines keeps index 0 on
// ClearBuffer. Nothing is trimmed, so a stray space in the listing makes that member's comparison
// fail.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Renders a member in exactly the listing's form, so spacing and punctuation here must change
// together with kGolden. For id 102 it builds "102 SetNetIP(", then "long nTVK", then ", string
// pIP", then ") -> void". The star of a type such as "long*" has to come from ATypeName, as
// nothing here adds it.
std::string Listing(const platform::MemberInfo& m) {
    std::string s = std::to_string(m.id) + " " + m.name + "(";
    for (int i = 0; i < m.paramCount; ++i) {
        // The separator goes before each parameter but the first, so a member without parameters
        // gives "()".
        if (i) s += ", ";
        s += std::string(platform::ATypeName(m.params[i].type)) + " " + m.params[i].name;
    }
    return s + ") -> " + platform::ATypeName(m.result);
}

// Compares by position, so the order of the table counts as well as its content: AboutBox, with id
// -552, has to stand between 132 and 133.
TEST(TarvelKDispatchTable, MatchesGoldenListing) {
    std::vector<std::string> golden = Lines(kGolden);
    auto members = TarvelKMembers();
    // Ids 1 to 148 and AboutBox make 149. The fixed number also catches a member removed from the
    // listing and the table alike. A new member with id 149 needs this count, kGolden and kBound
    // changed, and also the two places below that expect 149 to be unknown.
    ASSERT_EQ(golden.size(), 149u);
    // Fatal, because the loop indexes golden by the table's size and would read past its end if
    // the table were longer.
    ASSERT_EQ(members.size(), golden.size());
    for (size_t i = 0; i < members.size(); ++i) EXPECT_EQ(Listing(members[i]), golden[i]) << "member " << i;
}

// Relies on insert reporting false in its second value when the key is already in the set. Ids and
// names are checked apart, since a member can be looked up by either one.
TEST(TarvelKDispatchTable, IdsAndNamesAreUnique) {
    std::set<DISPID> ids;
    std::set<std::string> names;
    for (const auto& m : TarvelKMembers()) {
        EXPECT_TRUE(ids.insert(m.id).second) << m.id;
        // Automation clients may write member names in any case, so two names that differ only in
        // case would be ambiguous. Both are folded to lower case before the insert and so collide
        // here.
        std::string lower = m.name;
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, which a plain char can hold.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(names.insert(lower).second) << m.name;
        EXPECT_GE(m.paramCount, 0);
        // The upper bound also protects the Invoke test below: its argument array has kMaxParams +
        // 1 elements and it passes paramCount + 1 of them.
        EXPECT_LE(m.paramCount, platform::kMaxParams);
    }
}

// Looks up ids from the start, the middle and the end of the range, the negative AboutBox id, and
// the unused neighbours 0 and 149.
TEST(TarvelKDispatchTable, LookupByFixedIdentifiers) {
    platform::MemberTable table(TarvelKMembers());
    struct Case {
        DISPID id;
        const char* name;  // null: no member
    };
    const Case cases[] = {
        {1, "ClearBuffer"},   {132, "GetLibVer"},    {DISPID_ABOUTBOX, "AboutBox"},
        {133, "GetAlgorithm"}, {148, "SetUFSHeader"}, {149, nullptr},
        {0, nullptr},
    };
    for (const auto& c : cases) {
        const platform::MemberInfo* m = table.Find(c.id);
        if (!c.name) {
            EXPECT_EQ(m, nullptr) << c.id;
            continue;
        }
        // Fatal, since the next line reads through the pointer.
        ASSERT_NE(m, nullptr) << c.id;
        EXPECT_STREQ(m->name, c.name);
        // Compares pointers, not contents: both lookups must lead to the same record of this
        // table.
        EXPECT_EQ(table.FindByName(c.name), m);
    }
    // Ties the named constants to literal numbers, as the listing covers only the table. Callers
    // may have the ids compiled in, so a shifted constant would reach another member. SetSHModle
    // is spelled as in the listing; the name is part of the interface.
    EXPECT_EQ(dispid_k::AboutBox, -552);
    EXPECT_EQ(dispid_k::GetAlgorithm, 133);
    EXPECT_EQ(dispid_k::SetSHModle, 84);
    EXPECT_EQ(dispid_k::SetUFSHeader, 148);
}

// The members the control answers; every other member of the table is not
// built yet and must answer "member not found".
const std::set<std::string> kBound = {
    // module and control object
    "AboutBox",
    // device library and device selection
    "ClearBuffer", "UploadLibrary", "SelectDevice", "ReadDevice", "SelectDeviceSilentMode",
    // device operations and their status
    "Erase", "Blank", "Program", "Verify", "Read", "Auto", "IDCheck", "ProgramVerify", "ChecksumCRCTVK",
    "UserBreak", "SetBreak", "GetBreak", "GetGangStatus", "GetStartGangStatus", "GetCheckSumTVK",
    "GetCRCSumTVK", "GetNETDeviceCount", "GetFindNETDevice", "GetNETDeviceSerialNum",
    // unit search, unit selection, modes and sector setting
    "CloseDeviceHandle", "FindTVK", "InitTVK", "SetSerialNO", "SetConfig", "SetAutoMode",
    "SetAutoModeSilentMode", "UARTModeOn", "SetComMode", "SetComModeSilentMode", "SetSector",
    "GetNetIP", "SetNetIP", "GetNetPort", "SetNetPort", "GetNetPW", "SetNetPW", "GetSerialNO",
    "SaveSerialNO", "SerialConfigEnable",
    // headers at the buffer start and the header command
    "GetSMHeader", "GetSMDHeader", "GetSMDModel", "GetSMDDevice", "GetSMDChecksum", "GetSMDCRCSum",
    "SetHeader",
    // file commands
    "FileOpen", "FileOpenSilentMode", "GetCRCSumGUI", "GetCheckSumGUI",
    // data download and file download
    "DownloadData", "DownloadFile", "DownloadFileSilentMode",
    // data upload
    "UploadData",
    // file save
    "FileSave", "FileSaveSilentMode",
    // firmware update
    "DownloadFW", "DownloadFWZipFile", "DownloadFWSilentMode", "DownloadFWZipFileSilentMode",
    // accessors
    "GetBufferSize", "GetSelectDevice", "GetDeviceName", "GetManufacture", "GetAdapterName", "GetAlgorithm",
    "GetMenuStyle", "GetLibVer", "GetDefaultData", "SetDefaultData", "GetClearFileLoad", "SetClearFileLoad",
    "GetClearSelectDevice", "SetClearSelectDevice", "GetChecksumFileLoad", "SetChecksumFileLoad",
    "GetCRCSumFileLoad", "SetCRCSumFileLoad", "GetOverSizeFileLoad", "SetOverSizeFileLoad", "GetFlushMMF",
    "SetFlushMMF", "GetCompTrans", "SetCompTrans", "GetFileOffset", "SetFileOffset", "GetBufferOffset",
    "SetBufferOffset", "GetBufferStart", "SetBufferStart", "GetBufferEnd", "SetBufferEnd",
    "GetBinaryFileType", "GetIntelFileType", "GetMotorolaFileType", "GetTektronixFileType", "GetASCIIFileType",
    "GetBlueCoreFileType", "GetJedecFileType", "GetPofFileType", "GetPrgFileType", "SetBinaryFileType",
    "SetIntelFileType", "SetMotorolaFileType", "SetTektronixFileType", "SetASCIIFileType", "SetBlueCoreFileType",
    "SetJedecFileType", "SetPofFileType", "SetPrgFileType",
    "GetSHModel", "GetSHCountry", "GetSHCustomer", "GetSHDate", "GetSHManager", "GetSHVersion", "GetSHCheckSum",
    "GetSHCRCSum", "GetSHProductNo", "GetSHMemory", "GetSHSecCode", "GetSHEtc", "SetSHModle", "SetSHCountry",
    "SetSHCustomer", "SetSHDate", "SetSHManager", "SetSHVersion", "SetSHCheckSum", "SetSHCRCSum",
    "SetSHProductNo", "SetSHMemory", "SetSHSecCode", "SetSHEtc",
    // buffer editor
    "BufferEdit",
    // add device
    "AddDevice",
    // file merge
    "FileMerge",
    // buffer and service commands
    "ChecksumCRC", "ChecksumCRCGUI", "ReleaseBufferFile", "PrintDeviceInfo", "AdapterCheck",
    // UFS header command
    "SetUFSHeader",
};

// Probes every member through Invoke with one argument too many: a bound
// member refuses the count without running, an unbound one is not found.
class TarvelKDispatchBinding : public tvtest::IsolatedTest {};

// Needs no control window, units or device library, because no member gets as far as running.
TEST_F(TarvelKDispatchBinding, BoundMembersThroughInvoke) {
    platform::MemberTable table(TarvelKMembers());
    // The loop below walks the table and would never notice a name in kBound that the table lacks,
    // so such names are caught here.
    for (const std::string& name : kBound) EXPECT_NE(table.FindByName(name), nullptr) << name;

    auto* ctrl = new CTarvelKActiveXACtrl(TarvelKValues());
    // One more than the largest parameter count, so that even a member with kMaxParams parameters
    // can be given one too many from valid storage.
    std::vector<Variant> args(platform::kMaxParams + 1, Variant::I4(0));
    for (const auto& m : TarvelKMembers()) {
        const bool bound = kBound.count(m.name) != 0;
        Variant result;
        // The count has to be refused before the member's code starts: SetUFSHeader, for one,
        // would otherwise go on to its command. It takes no parameters and is sent one. kBound
        // currently names all 149 members, so each is expected to answer DISP_E_BADPARAMCOUNT, and
        // the not-found answer comes from the ids after the loop.
        EXPECT_EQ(ctrl->Invoke(m.id, args.data(), static_cast<unsigned>(m.paramCount + 1), &result),
                  bound ? DISP_E_BADPARAMCOUNT : DISP_E_MEMBERNOTFOUND)
            << m.id << " " << m.name << (bound ? " should be bound" : " should not be bound yet");
        // A refused call must leave the result untouched. The Variant is new for each member, so a
        // value found here was written by this call.
        EXPECT_TRUE(result.IsEmpty()) << m.name;
    }
    // 0 and 149 lie just outside 1 to 148, and -553 lies next to AboutBox. The null result pointer
    // stands for a caller that wants no return value.
    for (DISPID id : {0, 149, -1, -553}) {
        EXPECT_EQ(ctrl->Invoke(id, args.data(), 1, nullptr), DISP_E_MEMBERNOTFOUND) << id;
    }
    // Gives up the reference held since the new above, in place of a delete. The checks on the
    // control are all non-fatal, so a failed one does not skip this line.
    ctrl->Release();
}

}  // namespace
