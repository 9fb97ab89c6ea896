// The dispatch interface and registration identities of the Tarvel-W
// control: the member table against the type-library listing, its DISPID
// layout, the host's wrapper list, and the values row.
#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control/core/model_values.h"
#include "host/dispatch_members.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_w/tvw_dispatch_table.h"

namespace {

using platform::AType;
using platform::MemberInfo;

// The interface as listed for the type library, one member a line.
constexpr const char* kGolden = R"(
1 FindTVW() -> long
2 ClearBuffer() -> BOOL
3 FileSave() -> BOOL
4 UploadLibrary() -> BOOL
5 DownloadData() -> BOOL
6 BufferEdit() -> void
7 ChecksumCRC(long* nType) -> BOOL
8 ChecksumCRCTVW() -> BOOL
9 ChecksumCRCGUI() -> BOOL
10 SetupEEPROM() -> void
11 Erase() -> BOOL
12 Blank() -> BOOL
13 Program() -> BOOL
14 Verify() -> BOOL
15 Read() -> BOOL
16 Auto() -> BOOL
17 PrintDeviceInfo() -> void
18 USBBreak() -> void
19 GetUSBDeviceCount() -> long
20 GetUSBDeviceSerialNum(long nUSBDevice) -> long
21 GetFindUSBDevice() -> BOOL
22 SetConfig() -> void
23 UploadData() -> BOOL
24 SetBreak(BOOL bBreak) -> void
25 GetBufferSize() -> currency
26 GetSelectDevice() -> long
27 GetUSBDeviceGangStatus(long nUSBDevice) -> short
28 GetUSBDeviceStartGangStatus(long nUSBDevice) -> short
29 SelectDevice(string* strFindDevice) -> BOOL
30 InitTVW(short nSerial, long nDevice) -> void
31 GetDeviceName() -> string
32 GetManufacture() -> string
33 GetAdapterName() -> string
34 GetCRCSumGUI() -> string
35 GetCheckSumGUI() -> string
36 GetCRCSumTVW() -> string
37 GetCheckSumTVW() -> string
38 IDCheck() -> BOOL
39 DownloadPackage(string* szFolder) -> BOOL
40 DownloadSelPackage(string* szFolder) -> BOOL
41 ProgramVerify() -> BOOL
42 ReadDevice() -> BOOL
43 SetAutoMode() -> BOOL
44 SetComMode() -> BOOL
45 DownloadFW(string* szFolder, BOOL bPackage, BOOL bStartBoot, BOOL bDebugBoot) -> BOOL
46 GetBreak() -> BOOL
47 GetDefaultData() -> short
48 SetDefaultData(short nData) -> void
49 GetClearFileLoad() -> BOOL
50 SetClearFileLoad(BOOL bClear) -> void
51 GetClearSelectDevice() -> BOOL
52 SetClearSelectDevice(BOOL bClear) -> void
53 GetChecksumFileLoad() -> BOOL
54 SetChecksumFileLoad(BOOL bChecksum) -> void
55 GetCRCSumFileLoad() -> BOOL
56 SetCRCSumFileLoad(BOOL bCRCSum) -> void
57 GetFileOffset() -> currency
58 SetFileOffset(currency qwFileOffset) -> void
59 GetBufferOffset() -> currency
60 SetBufferOffset(currency qwBufferOffset) -> void
61 GetBufferStart() -> currency
62 SetBufferStart(currency qwBufferStart) -> void
63 GetBufferEnd() -> currency
64 SetBufferEnd(currency qwBufferEnd) -> void
65 GetSerialNO() -> short
66 SetSerialNO(short nSerialNO) -> void
67 DownloadFWSilentMode(string szFolder, BOOL bPackage, BOOL bStartBoot, BOOL bDebugBoot) -> BOOL
68 DownloadPackageSilentMode(string szFolder) -> BOOL
69 DownloadSelPackageSilentMode(string szLibraryFile) -> BOOL
70 FileOpen(string* szFilePath) -> BOOL
71 FileOpenSilentMode(string szFilePath, short nFileType) -> BOOL
72 FileSaveSilentMode(string szFilePath, short nFileType) -> BOOL
73 GetBinaryFileType() -> string
74 GetIntelFileType() -> string
75 GetMotorolaFileType() -> string
76 GetTektronixFileType() -> string
77 GetASCIIFileType() -> string
78 GetBlueCoreFileType() -> string
79 GetJedecFileType() -> string
80 GetPofFileType() -> string
81 GetPrgFileType() -> string
82 SetBinaryFileType(string szFileType) -> void
83 SetIntelFileType(string szFileType) -> void
84 SetMotorolaFileType(string szFileType) -> void
85 SetTektronixFileType(string szFileType) -> void
86 SetASCIIFileType(string szFileType) -> void
87 SetBlueCoreFileType(string szFileType) -> void
88 SetJedecFileType(string szFileType) -> void
89 SetPofFileType(string szFileType) -> void
90 SetPrgFileType(string szFileType) -> void
91 SerialConfigEnable(BOOL bEnable) -> void
92 GetSMHeader() -> BOOL
93 GetSHModel() -> string
94 GetSHCountry() -> string
95 GetSHCustomer() -> string
96 GetSHDate() -> string
97 GetSHManager() -> string
98 GetSHVersion() -> string
99 GetSHCheckSum() -> string
100 GetSHCRCSum() -> string
101 GetSHProductNo() -> string
102 GetSHMemory() -> string
103 GetSHSecCode() -> string
104 GetSHEtc() -> string
105 SetSHModle(string szModel) -> void
106 SetSHCountry(string szCountry) -> void
107 SetSHCustomer(string szCustomer) -> void
108 SetSHDate(string szDate) -> void
109 SetSHManager(string szManager) -> void
110 SetSHVersion(string szVersion) -> void
111 SetSHCheckSum(string szCheckSum) -> void
112 SetSHCRCSum(string szCRCSum) -> void
113 SetSHProductNo(string szProductNo) -> void
114 SetSHMemory(string szMemory) -> void
115 SetSHSecCode(string szSecCode) -> void
116 SetSHEtc(string szEtc) -> void
117 ReadEEPROM(short nUSBDevice) -> short
118 SelectDeviceSilentMode(string szManufacture, string szDevice) -> BOOL
119 SetAutoModeSilentMode(short nAutoMode) -> BOOL
120 SetComModeSilentMode(short nComMode) -> BOOL
121 WriteEEPROM(short nUSBDevice, short nSerialNO) -> BOOL
122 SetOverSizeFileLoad(BOOL bOverSize) -> void
123 GetOverSizeFileLoad() -> BOOL
124 GetFlushMMF() -> BOOL
125 SetFlushMMF(BOOL bFlushMMF) -> void
126 SetHeader() -> BOOL
127 GetPackIndex() -> long
128 DownloadFile() -> BOOL
129 DownloadCRCTable() -> BOOL
130 GetSMDHeader() -> BOOL
131 GetSMDModel() -> string
132 GetSMDDevice() -> string
133 GetSMDChecksum() -> string
134 GetSMDCRCSum() -> string
135 DownloadBigNANDCRCTable() -> BOOL
136 DownloadFWZipFile(string* szZipFile, BOOL bPackage, BOOL bStartBoot, BOOL bDebugBoot) -> BOOL
137 AdapterCheck() -> BOOL
138 SetSector() -> BOOL
-552 AboutBox() -> void
139 CloseDeviceHandle() -> void
140 GetLibVer() -> string
141 FileMerge(string* szFilePath) -> BOOL
142 ReleaseBufferFile() -> BOOL
)";

// Splits a text into its lines and drops the empty ones. The golden text starts with a line break
// right after its opening parenthesis, so keeping empty lines would shift every member by one
// against the table.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Writes a member in the form of the golden lines, for example "24 SetBreak(BOOL bBreak) -> void".
// Comparing two such texts covers the DISPID, name, result and the order, types and names of the
// parameters at once, and a failure prints both sides in readable form.
std::string Listing(const MemberInfo& m) {
    std::string s = std::to_string(m.id) + " " + m.name + "(";
    for (int i = 0; i < m.paramCount; ++i) {
        // The separator goes before each parameter but the first, so a member without parameters
        // gives "()".
        if (i) s += ", ";
        s += std::string(platform::ATypeName(m.params[i].type)) + " " + m.params[i].name;
    }
    return s + ") -> " + platform::ATypeName(m.result);
}

// Compares position by position, so a member moved within the table fails even if its own entry is
// unchanged. A new member needs its line in the golden text at the same place, and the counts of
// 143 here and in the layout test raised.
TEST(TarvelWDispatchTable, MatchesGoldenListing) {
    const std::vector<std::string> golden = Lines(kGolden);
    const auto members = TarvelWMembers();
    ASSERT_EQ(golden.size(), 143u);
    // Has to stop the test on a mismatch, because the loop below indexes the golden lines with the
    // table's positions.
    ASSERT_EQ(members.size(), golden.size());
    for (size_t i = 0; i < members.size(); ++i) EXPECT_EQ(Listing(members[i]), golden[i]) << "member " << i;
}

// 1 to 138 in table order, AboutBox at the stock DISPID, then 139 to 142;
// no two members share a DISPID or a name (names are matched without case).
TEST(TarvelWDispatchTable, DispidLayoutAndUniqueNames) {
    const auto members = TarvelWMembers();
    // Stops here on another count, since the expected list built below has exactly 143 entries and
    // is read by the same index.
    ASSERT_EQ(members.size(), 143u);
    // The expected DISPIDs by position: indexes 0 to 137 hold 1 to 138, index 138 holds AboutBox,
    // and from index 139 on the DISPID equals the index, up to 142.
    std::vector<DISPID> expected;
    for (DISPID id = 1; id <= 138; ++id) expected.push_back(id);
    expected.push_back(DISPID_ABOUTBOX);
    for (DISPID id = 139; id <= 142; ++id) expected.push_back(id);
    std::set<DISPID> ids;
    std::set<std::string> names;
    for (size_t i = 0; i < members.size(); ++i) {
        const MemberInfo& m = members[i];
        EXPECT_EQ(m.id, expected[i]) << m.name;
        // The insert reports false for a value already in the set, which is how a duplicate shows
        // up.
        EXPECT_TRUE(ids.insert(m.id).second) << m.id;
        std::string lower = m.name;
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, which a signed char could yield.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(names.insert(lower).second) << m.name;
        EXPECT_GE(m.paramCount, 0);
        EXPECT_LE(m.paramCount, platform::kMaxParams);
        // Only the first paramCount entries are in use, so only these must have a name.
        for (int p = 0; p < m.paramCount; ++p) EXPECT_NE(m.params[p].name, nullptr) << m.name;
    }
    // Checks the named constant against the literal number, independently of the DISPID_ABOUTBOX
    // macro used for the table above.
    EXPECT_EQ(dispid_w::AboutBox, -552);
}

// Looks up a sample of the named constants, among them the first and last DISPID and the ones on
// both sides of AboutBox. This catches a constant whose number belongs to another member, which
// the listing test cannot see because it reads only the table.
TEST(TarvelWDispatchTable, NamedConstantsFindTheirMembers) {
    platform::MemberTable table(TarvelWMembers());
    const struct {
        DISPID id;
        const char* name;
    } cases[] = {
        {dispid_w::FindTVW, "FindTVW"},
        {dispid_w::InitTVW, "InitTVW"},
        {dispid_w::DownloadSelPackageSilentMode, "DownloadSelPackageSilentMode"},
        {dispid_w::SetSHModle, "SetSHModle"},
        {dispid_w::ReadEEPROM, "ReadEEPROM"},
        {dispid_w::GetPackIndex, "GetPackIndex"},
        {dispid_w::SetSector, "SetSector"},
        {dispid_w::AboutBox, "AboutBox"},
        {dispid_w::CloseDeviceHandle, "CloseDeviceHandle"},
        {dispid_w::ReleaseBufferFile, "ReleaseBufferFile"},
    };
    for (const auto& c : cases) {
        const MemberInfo* m = table.Find(c.id);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_STREQ(m->name, c.name);
        // The same pointer is expected, not just an equal entry: both lookups must lead to the one
        // member in the table.
        EXPECT_EQ(table.FindByName(c.name), m);
    }
    // The neighbours of the valid ranges: 0 and 143 lie just outside 1 to 142, and -553 lies next
    // to AboutBox at -552. An unknown DISPID must give a null pointer, not the nearest member.
    for (DISPID id : {0, 143, -1, -553}) EXPECT_EQ(table.Find(id), nullptr) << id;
}

// The host's wrapper binds a subset of the members by DISPID; each must be
// the control's member with the same name, types and parameter names.
#define W_M0(id, name, r) MemberInfo{id, #name, AType::r, 0, {}},
// The digit in the macro's name is the parameter count and must match the number of type and name
// pairs. The # operator turns the bare words of the list into texts, and AType:: is put before
// each type word, so a type unknown to AType does not compile.
#define W_M1(id, name, r, t1, n1) MemberInfo{id, #name, AType::r, 1, {{{#n1, AType::t1}}}},
#define W_M2(id, name, r, t1, n1, t2, n2) MemberInfo{id, #name, AType::r, 2, {{{#n1, AType::t1}, {#n2, AType::t2}}}},
// Each pair becomes one entry of the parameter array in the order given, so swapped parameters in
// the host's list show up in the comparison.
#define W_M3(id, name, r, t1, n1, t2, n2, t3, n3) \
    MemberInfo{id, #name, AType::r, 3, {{{#n1, AType::t1}, {#n2, AType::t2}, {#n3, AType::t3}}}},
// The longest form, for members such as DownloadFW with its folder and three flags.
#define W_M4(id, name, r, t1, n1, t2, n2, t3, n3, t4, n4) \
    MemberInfo{id, #name, AType::r, 4, {{{#n1, AType::t1}, {#n2, AType::t2}, {#n3, AType::t3}, {#n4, AType::t4}}}},
// The host's list is expanded with the macros above into an array of the same type as the
// control's table. Each macro ends in a comma, which is what separates the elements here.
const MemberInfo kHostMembers[] = {TARVEL_W_MEMBERS(W_M0, W_M1, W_M2, W_M3, W_M4)};
#undef W_M0
#undef W_M1
#undef W_M2
#undef W_M3
#undef W_M4

// Walks the host's list and not the control's, so a member the host does not bind is no failure,
// while one the control lacks is.
TEST(TarvelWDispatchTable, AgreesWithTheHostsWrapperList) {
    platform::MemberTable table(TarvelWMembers());
    // Without this an empty host list would pass, as the loop would compare nothing.
    ASSERT_GT(std::size(kHostMembers), 0u);
    for (const MemberInfo& host : kHostMembers) {
        // The lookup goes by DISPID because that is what the wrapper calls by; a right name under
        // a wrong number is then found as another member and fails in the listing comparison.
        const MemberInfo* m = table.Find(host.id);
        ASSERT_NE(m, nullptr) << host.id << " " << host.name;
        EXPECT_EQ(Listing(*m), Listing(host));
    }
}

// Pins the values under which the control is registered. COM clients find a control by its CLSID
// or ProgID, so a change to either cuts off programs and registrations that use the present ones.
TEST(TarvelWRow, RegistrationIdentities) {
    const ModelValues& w = TarvelWValues();
    EXPECT_EQ(w.controlClsid.ToString(), "{20479901-BDAD-4408-B2B4-A2F7CEA6F9AA}");
    EXPECT_STREQ(w.controlProgId, "TARVELWACTIVEX.TarvelWActiveXCtrl.1");
    EXPECT_STREQ(w.propPageProgId, "TARVELWACTIVEX.TarvelWActiveXPropPage.1");
    EXPECT_STREQ(w.typeLibName, "TARVELWACTIVEXLib");
    EXPECT_STREQ(w.typeLibVersion, "1.0");
    EXPECT_EQ(w.miscStatus, 0x20191u);
    EXPECT_STREQ(w.originalFilename, "TarvelWActiveX.OCX");
    EXPECT_STREQ(w.drawText, "Tarvel-W ActiveX");
    // Only this part of the about text is fixed; the wording around it may change without failing
    // the test.
    EXPECT_NE(std::string(w.aboutText).find("Version 1.1"), std::string::npos);
    // Compares the address of the function, not the members it returns: the row must refer to the
    // very table checked by the tests above.
    EXPECT_EQ(w.members, &TarvelWMembers);
    EXPECT_EQ(w.remapFrom, 0);

    // Each identity is set and no two of them, nor any of the Tarvel-K
    // control's, are the same.
    const ModelValues& k = TarvelKValues();
    // Five identities of each control, ten in all, go through one check, so a GUID copied from one
    // row to the other is caught as well as a repeat within a row.
    const GUID ids[] = {w.controlClsid, w.typeLibId,        w.dispatchIid, w.eventsIid,  w.propPageClsid,
                        k.controlClsid, k.typeLibId,        k.dispatchIid, k.eventsIid,  k.propPageClsid};
    std::set<std::string> seen;
    for (const GUID& g : ids) {
        // A GUID left at its default is all zeros; this check reports even a single one, which the
        // uniqueness check alone would let through.
        EXPECT_NE(g, GUID{});
        EXPECT_TRUE(seen.insert(g.ToString()).second) << g.ToString();
    }
}

}  // namespace
