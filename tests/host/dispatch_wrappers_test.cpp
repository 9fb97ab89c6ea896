// The host's dispatch wrappers: their member tables against the controls'
// interfaces, the calls through a recording fake control, wrappers without a
// control, and the real Tarvel-K control.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "control/core/dispatch_table.h"
#include "control/core/model_values.h"
#include "host/dispatch_wrappers.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "platform/module.h"
#include "platform/server.h"
#include "tests/host/binding_check.h"
#include "tests/host/fixtures/fake_control.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using platform::AType;
using platform::MemberInfo;

// One expected row of a model's member table. The tables below are written out by hand instead of
// being generated from the wrappers' own member lists, so a changed DISPID, name or order in a
// wrapper shows up as a mismatch. Rows are matched by position, so a new member has to go in at
// the same place as in the wrapper's list.
struct Bound {
    // Must rise strictly from row to row within a table. Gaps are fine: in kTarvelZ, 42 is
    // followed by 45.
    DISPID id;
    // Compared by content, and must be unique within its table.
    const char* name;
};

// The members that the host binds of each control, as DISPID and name.
// Tarvel-Z: 102 members.
constexpr Bound kTarvelZ[] = {
    {1, "FindTVZ"}, {2, "ClearBuffer"}, {3, "UploadLibrary"}, {4, "DownloadData"}, {5, "BufferEdit"},
    {6, "ChecksumCRC"}, {7, "ChecksumCRCTVZ"}, {8, "ChecksumCRCGUI"}, {9, "SetupEEPROM"}, {10, "Erase"},
    {11, "Blank"}, {12, "Program"}, {13, "Verify"}, {14, "Read"}, {15, "Auto"}, {16, "PrintDeviceInfo"},
    {17, "USBBreak"}, {18, "GetUSBDeviceCount"}, {19, "GetUSBDeviceSerialNum"}, {20, "GetFindUSBDevice"},
    {21, "SetConfig"}, {22, "UploadData"}, {23, "SetBreak"}, {24, "GetBufferSize"}, {25, "GetSelectDevice"},
    {26, "GetUSBDeviceGangStatus"}, {27, "GetUSBDeviceStartGangStatus"}, {28, "SelectDevice"}, {29, "InitTVZ"},
    {30, "GetDeviceName"}, {31, "GetManufacture"}, {32, "GetAdapterName"}, {33, "GetCRCSumGUI"},
    {34, "GetCheckSumGUI"}, {35, "GetCRCSumTVZ"}, {36, "SetHeader"}, {37, "IDCheck"}, {38, "ReadDevice"},
    {39, "SetAutoMode"}, {40, "SetComMode"}, {41, "DownloadFW"}, {42, "GetBreak"}, {45, "GetClearFileLoad"},
    {46, "SetClearFileLoad"}, {47, "GetClearSelectDevice"}, {48, "SetClearSelectDevice"},
    {49, "GetChecksumFileLoad"}, {50, "SetChecksumFileLoad"}, {51, "GetCRCSumFileLoad"}, {52, "SetCRCSumFileLoad"},
    {61, "GetSerialNO"}, {63, "GetCheckSumTVZ"}, {64, "GetSMHeader"}, {65, "GetSHModel"}, {66, "GetSHCountry"},
    {67, "GetSHCustomer"}, {68, "GetSHDate"}, {69, "GetSHManager"}, {70, "GetSHVersion"}, {71, "GetSHCheckSum"},
    {72, "GetSHCRCSum"}, {73, "GetSHProductNo"}, {74, "GetSHMemory"}, {75, "GetSHSecCode"}, {76, "GetSHEtc"},
    {95, "GetBinaryFileType"}, {96, "GetIntelFileType"}, {97, "GetMotorolaFileType"}, {98, "GetTektronixFileType"},
    {99, "GetASCIIFileType"}, {100, "GetBlueCoreFileType"}, {101, "GetJedecFileType"}, {102, "GetPofFileType"},
    {103, "GetPrgFileType"}, {104, "SetBinaryFileType"}, {105, "SetIntelFileType"}, {106, "SetMotorolaFileType"},
    {107, "SetTektronixFileType"}, {108, "SetASCIIFileType"}, {109, "SetBlueCoreFileType"},
    {110, "SetJedecFileType"}, {111, "SetPofFileType"}, {112, "SetPrgFileType"}, {113, "SerialConfigEnable"},
    {114, "FileOpen"}, {115, "FileSave"}, {118, "SetOverSizeFileLoad"}, {119, "GetOverSizeFileLoad"},
    {120, "GetFlushMMF"}, {121, "SetFlushMMF"}, {122, "GetSMDHeader"}, {123, "GetSMDModel"}, {124, "GetSMDDevice"},
    {125, "GetSMDChecksum"}, {126, "GetSMDCRCSum"}, {127, "DownloadFile"}, {129, "AdapterCheck"},
    {130, "CloseDeviceHandle"}, {131, "GetLibVer"}, {132, "FileMerge"}, {133, "GetPackIndex"},
    {134, "ReleaseBufferFile"},
};

// Tarvel-W: 108 members.
constexpr Bound kTarvelW[] = {
    {1, "FindTVW"}, {2, "ClearBuffer"}, {3, "FileSave"}, {4, "UploadLibrary"}, {5, "DownloadData"},
    {6, "BufferEdit"}, {7, "ChecksumCRC"}, {8, "ChecksumCRCTVW"}, {9, "ChecksumCRCGUI"}, {10, "SetupEEPROM"},
    {11, "Erase"}, {12, "Blank"}, {13, "Program"}, {14, "Verify"}, {15, "Read"}, {16, "Auto"},
    {17, "PrintDeviceInfo"}, {18, "USBBreak"}, {19, "GetUSBDeviceCount"}, {20, "GetUSBDeviceSerialNum"},
    {21, "GetFindUSBDevice"}, {22, "SetConfig"}, {23, "UploadData"}, {24, "SetBreak"}, {25, "GetBufferSize"},
    {26, "GetSelectDevice"}, {27, "GetUSBDeviceGangStatus"}, {28, "GetUSBDeviceStartGangStatus"},
    {29, "SelectDevice"}, {30, "InitTVW"}, {31, "GetDeviceName"}, {32, "GetManufacture"}, {33, "GetAdapterName"},
    {34, "GetCRCSumGUI"}, {35, "GetCheckSumGUI"}, {36, "GetCRCSumTVW"}, {37, "GetCheckSumTVW"}, {38, "IDCheck"},
    {39, "DownloadPackage"}, {40, "DownloadSelPackage"}, {41, "ProgramVerify"}, {42, "ReadDevice"},
    {43, "SetAutoMode"}, {44, "SetComMode"}, {45, "DownloadFW"}, {46, "GetBreak"}, {49, "GetClearFileLoad"},
    {50, "SetClearFileLoad"}, {51, "GetClearSelectDevice"}, {52, "SetClearSelectDevice"},
    {53, "GetChecksumFileLoad"}, {54, "SetChecksumFileLoad"}, {55, "GetCRCSumFileLoad"}, {56, "SetCRCSumFileLoad"},
    {65, "GetSerialNO"}, {70, "FileOpen"}, {73, "GetBinaryFileType"}, {74, "GetIntelFileType"},
    {75, "GetMotorolaFileType"}, {76, "GetTektronixFileType"}, {77, "GetASCIIFileType"},
    {78, "GetBlueCoreFileType"}, {79, "GetJedecFileType"}, {80, "GetPofFileType"}, {81, "GetPrgFileType"},
    {82, "SetBinaryFileType"}, {83, "SetIntelFileType"}, {84, "SetMotorolaFileType"}, {85, "SetTektronixFileType"},
    {86, "SetASCIIFileType"}, {87, "SetBlueCoreFileType"}, {88, "SetJedecFileType"}, {89, "SetPofFileType"},
    {90, "SetPrgFileType"}, {91, "SerialConfigEnable"}, {92, "GetSMHeader"}, {93, "GetSHModel"},
    {94, "GetSHCountry"}, {95, "GetSHCustomer"}, {96, "GetSHDate"}, {97, "GetSHManager"}, {98, "GetSHVersion"},
    {99, "GetSHCheckSum"}, {100, "GetSHCRCSum"}, {101, "GetSHProductNo"}, {102, "GetSHMemory"},
    {103, "GetSHSecCode"}, {104, "GetSHEtc"}, {122, "SetOverSizeFileLoad"}, {123, "GetOverSizeFileLoad"},
    {124, "GetFlushMMF"}, {125, "SetFlushMMF"}, {126, "SetHeader"}, {127, "GetPackIndex"}, {128, "DownloadFile"},
    {129, "DownloadCRCTable"}, {130, "GetSMDHeader"}, {131, "GetSMDModel"}, {132, "GetSMDDevice"},
    {133, "GetSMDChecksum"}, {134, "GetSMDCRCSum"}, {135, "DownloadBigNANDCRCTable"}, {137, "AdapterCheck"},
    {138, "SetSector"}, {139, "CloseDeviceHandle"}, {140, "GetLibVer"}, {141, "FileMerge"},
    {142, "ReleaseBufferFile"},
};

// Tarvel-P: 100 members.
constexpr Bound kTarvelP[] = {
    {1, "FindTVP"}, {2, "ClearBuffer"}, {3, "FileSave"}, {4, "UploadLibrary"}, {5, "DownloadData"},
    {6, "BufferEdit"}, {7, "ChecksumCRC"}, {8, "ChecksumCRCTVP"}, {9, "ChecksumCRCGUI"}, {10, "SetupEEPROM"},
    {11, "Erase"}, {12, "Blank"}, {13, "Program"}, {14, "Verify"}, {15, "Read"}, {16, "Auto"},
    {17, "PrintDeviceInfo"}, {18, "USBBreak"}, {19, "GetUSBDeviceCount"}, {20, "GetUSBDeviceSerialNum"},
    {21, "GetFindUSBDevice"}, {22, "SetConfig"}, {23, "UploadData"}, {24, "SetBreak"}, {25, "GetBufferSize"},
    {26, "GetSelectDevice"}, {27, "GetUSBDeviceGangStatus"}, {28, "GetUSBDeviceStartGangStatus"},
    {29, "SelectDevice"}, {30, "InitTVP"}, {31, "GetDeviceName"}, {32, "GetManufacture"}, {33, "GetAdapterName"},
    {34, "GetCRCSumGUI"}, {35, "GetCheckSumGUI"}, {36, "GetCRCSumTVP"}, {37, "GetCheckSumTVP"}, {38, "IDCheck"},
    {39, "DownloadPackage"}, {40, "DownloadSelPackage"}, {41, "ProgramVerify"}, {42, "ReadDevice"},
    {43, "SetAutoMode"}, {44, "SetComMode"}, {45, "DownloadFW"}, {46, "GetBreak"}, {49, "GetClearFileLoad"},
    {50, "SetClearFileLoad"}, {51, "GetClearSelectDevice"}, {52, "SetClearSelectDevice"},
    {53, "GetChecksumFileLoad"}, {54, "SetChecksumFileLoad"}, {55, "GetCRCSumFileLoad"}, {56, "SetCRCSumFileLoad"},
    {65, "GetSerialNO"}, {70, "FileOpen"}, {73, "GetBinaryFileType"}, {74, "GetIntelFileType"},
    {75, "GetMotorolaFileType"}, {76, "GetTektronixFileType"}, {77, "GetASCIIFileType"},
    {78, "GetBlueCoreFileType"}, {79, "GetJedecFileType"}, {80, "GetPofFileType"}, {81, "GetPrgFileType"},
    {82, "SetBinaryFileType"}, {83, "SetIntelFileType"}, {84, "SetMotorolaFileType"}, {85, "SetTektronixFileType"},
    {86, "SetASCIIFileType"}, {87, "SetBlueCoreFileType"}, {88, "SetJedecFileType"}, {89, "SetPofFileType"},
    {90, "SetPrgFileType"}, {91, "SerialConfigEnable"}, {92, "GetSMHeader"}, {93, "GetSHModel"},
    {94, "GetSHCountry"}, {95, "GetSHCustomer"}, {96, "GetSHDate"}, {97, "GetSHManager"}, {98, "GetSHVersion"},
    {99, "GetSHCheckSum"}, {100, "GetSHCRCSum"}, {101, "GetSHProductNo"}, {102, "GetSHMemory"},
    {103, "GetSHSecCode"}, {104, "GetSHEtc"}, {122, "SetOverSizeFileLoad"}, {123, "GetOverSizeFileLoad"},
    {124, "GetFlushMMF"}, {125, "SetFlushMMF"}, {126, "SetHeader"}, {127, "GetPackIndex"},
    {128, "DownloadCRCTable"}, {129, "DownloadFile"}, {131, "SetSector"}, {132, "CloseDeviceHandle"},
    {133, "GetLibVer"}, {134, "ReleaseBufferFile"},
};

// Tarvel-N: 112 members.
constexpr Bound kTarvelN[] = {
    {1, "ClearBuffer"}, {2, "FileSave"}, {3, "UploadLibrary"}, {4, "DownloadData"}, {5, "BufferEdit"},
    {6, "ChecksumCRC"}, {7, "ChecksumCRCGUI"}, {8, "Erase"}, {9, "Blank"}, {10, "Program"}, {11, "Verify"},
    {12, "Read"}, {13, "Auto"}, {14, "PrintDeviceInfo"}, {15, "SetConfig"}, {16, "UploadData"}, {17, "SetBreak"},
    {18, "GetBufferSize"}, {19, "GetSelectDevice"}, {20, "SelectDevice"}, {21, "GetDeviceName"},
    {22, "GetManufacture"}, {23, "GetAdapterName"}, {24, "GetCRCSumGUI"}, {25, "GetCheckSumGUI"}, {26, "IDCheck"},
    {28, "ReadDevice"}, {29, "SetAutoMode"}, {30, "GetBreak"}, {33, "GetClearFileLoad"}, {34, "SetClearFileLoad"},
    {35, "GetClearSelectDevice"}, {36, "SetClearSelectDevice"}, {37, "GetChecksumFileLoad"},
    {38, "SetChecksumFileLoad"}, {39, "GetCRCSumFileLoad"}, {40, "SetCRCSumFileLoad"}, {49, "GetSerialNO"},
    {51, "FileOpen"}, {52, "GetBinaryFileType"}, {53, "GetIntelFileType"}, {54, "GetMotorolaFileType"},
    {55, "GetTektronixFileType"}, {56, "GetASCIIFileType"}, {57, "GetBlueCoreFileType"}, {58, "GetJedecFileType"},
    {59, "GetPofFileType"}, {60, "GetPrgFileType"}, {61, "SetBinaryFileType"}, {62, "SetIntelFileType"},
    {63, "SetMotorolaFileType"}, {64, "SetTektronixFileType"}, {65, "SetASCIIFileType"},
    {66, "SetBlueCoreFileType"}, {67, "SetJedecFileType"}, {68, "SetPofFileType"}, {69, "SetPrgFileType"},
    {70, "SerialConfigEnable"}, {71, "GetSMHeader"}, {72, "GetSHModel"}, {73, "GetSHCountry"},
    {74, "GetSHCustomer"}, {75, "GetSHDate"}, {76, "GetSHManager"}, {77, "GetSHVersion"}, {78, "GetSHCheckSum"},
    {79, "GetSHCRCSum"}, {80, "GetSHProductNo"}, {81, "GetSHMemory"}, {82, "GetSHSecCode"}, {83, "GetSHEtc"},
    {96, "SetOverSizeFileLoad"}, {97, "GetOverSizeFileLoad"}, {98, "GetFlushMMF"}, {99, "SetFlushMMF"},
    {100, "SetHeader"}, {101, "GetNetIP"}, {102, "SetNetIP"}, {103, "GetNetPort"}, {104, "SetNetPort"},
    {105, "GetNetPW"}, {106, "SetNetPW"}, {107, "InitTVN"}, {108, "FindTVN"}, {109, "GetNETDeviceCount"},
    {110, "GetFindNETDevice"}, {111, "DownloadFW"}, {113, "GetGangStatus"}, {114, "GetStartGangStatus"},
    {115, "UserBreak"}, {116, "ChecksumCRCTVN"}, {117, "GetCRCSumTVN"}, {118, "GetCheckSumTVN"},
    {119, "GetNETDeviceSerialNum"}, {121, "SetComMode"}, {128, "SetCompTrans"}, {129, "GetCompTrans"},
    {130, "AdapterCheck"}, {132, "GetLibVer"}, {133, "GetAlgorithm"}, {134, "GetMenuStyle"}, {135, "GetSMDHeader"},
    {136, "GetSMDModel"}, {137, "GetSMDDevice"}, {138, "GetSMDChecksum"}, {139, "GetSMDCRCSum"}, {140, "FileMerge"},
    {141, "SetSector"}, {143, "DownloadFile"}, {144, "AddDevice"}, {145, "ReleaseBufferFile"},
    {147, "SetUFSHeader"},
};

// Tarvel-K: 112 members.
constexpr Bound kTarvelK[] = {
    {1, "ClearBuffer"}, {2, "FileSave"}, {3, "UploadLibrary"}, {4, "DownloadData"}, {5, "BufferEdit"},
    {6, "ChecksumCRC"}, {7, "ChecksumCRCGUI"}, {8, "Erase"}, {9, "Blank"}, {10, "Program"}, {11, "Verify"},
    {12, "Read"}, {13, "Auto"}, {14, "PrintDeviceInfo"}, {15, "SetConfig"}, {16, "UploadData"}, {17, "SetBreak"},
    {18, "GetBufferSize"}, {19, "GetSelectDevice"}, {20, "SelectDevice"}, {21, "GetDeviceName"},
    {22, "GetManufacture"}, {23, "GetAdapterName"}, {24, "GetCRCSumGUI"}, {25, "GetCheckSumGUI"}, {26, "IDCheck"},
    {28, "ReadDevice"}, {29, "SetAutoMode"}, {30, "GetBreak"}, {33, "GetClearFileLoad"}, {34, "SetClearFileLoad"},
    {35, "GetClearSelectDevice"}, {36, "SetClearSelectDevice"}, {37, "GetChecksumFileLoad"},
    {38, "SetChecksumFileLoad"}, {39, "GetCRCSumFileLoad"}, {40, "SetCRCSumFileLoad"}, {49, "GetSerialNO"},
    {51, "FileOpen"}, {52, "GetBinaryFileType"}, {53, "GetIntelFileType"}, {54, "GetMotorolaFileType"},
    {55, "GetTektronixFileType"}, {56, "GetASCIIFileType"}, {57, "GetBlueCoreFileType"}, {58, "GetJedecFileType"},
    {59, "GetPofFileType"}, {60, "GetPrgFileType"}, {61, "SetBinaryFileType"}, {62, "SetIntelFileType"},
    {63, "SetMotorolaFileType"}, {64, "SetTektronixFileType"}, {65, "SetASCIIFileType"},
    {66, "SetBlueCoreFileType"}, {67, "SetJedecFileType"}, {68, "SetPofFileType"}, {69, "SetPrgFileType"},
    {70, "SerialConfigEnable"}, {71, "GetSMHeader"}, {72, "GetSHModel"}, {73, "GetSHCountry"},
    {74, "GetSHCustomer"}, {75, "GetSHDate"}, {76, "GetSHManager"}, {77, "GetSHVersion"}, {78, "GetSHCheckSum"},
    {79, "GetSHCRCSum"}, {80, "GetSHProductNo"}, {81, "GetSHMemory"}, {82, "GetSHSecCode"}, {83, "GetSHEtc"},
    {96, "SetOverSizeFileLoad"}, {97, "GetOverSizeFileLoad"}, {98, "GetFlushMMF"}, {99, "SetFlushMMF"},
    {100, "SetHeader"}, {101, "GetNetIP"}, {102, "SetNetIP"}, {103, "GetNetPort"}, {104, "SetNetPort"},
    {105, "GetNetPW"}, {106, "SetNetPW"}, {107, "InitTVK"}, {108, "FindTVK"}, {109, "GetNETDeviceCount"},
    {110, "GetFindNETDevice"}, {111, "DownloadFW"}, {113, "GetGangStatus"}, {114, "GetStartGangStatus"},
    {115, "UserBreak"}, {116, "ChecksumCRCTVK"}, {117, "GetCRCSumTVK"}, {118, "GetCheckSumTVK"},
    {119, "GetNETDeviceSerialNum"}, {121, "SetComMode"}, {128, "SetCompTrans"}, {129, "GetCompTrans"},
    {130, "AdapterCheck"}, {132, "GetLibVer"}, {133, "GetAlgorithm"}, {134, "GetMenuStyle"}, {135, "GetSMDHeader"},
    {136, "GetSMDModel"}, {137, "GetSMDDevice"}, {138, "GetSMDChecksum"}, {139, "GetSMDCRCSum"}, {140, "FileMerge"},
    {141, "SetSector"}, {143, "DownloadFile"}, {144, "ReleaseBufferFile"}, {146, "AddDevice"},
    {148, "SetUFSHeader"},
};
// Walks the wrapper's table and the expected one side by side, then checks the wrapper's table for
// duplicates and order by itself. A fatal assertion in here ends just this helper, so the calling
// test still goes on to the next model.
void ExpectBoundList(std::span<const MemberInfo> members, std::span<const Bound> expected, const char* model) {
    // Adds the model's name to each failure reported below, since the entry numbers alone would
    // not tell the five tables apart.
    SCOPED_TRACE(model);
    // Has to be fatal: the loop indexes both spans with one counter and would read past the end of
    // the shorter one.
    ASSERT_EQ(members.size(), expected.size());
    for (size_t i = 0; i < members.size(); ++i) {
        // The DISPID and the name are checked separately, so a swapped pair of rows reports both
        // halves at both positions.
        EXPECT_EQ(members[i].id, expected[i].id) << "entry " << i;
        EXPECT_STREQ(members[i].name, expected[i].name) << "entry " << i;
    }
    // The order check below already rules out a repeated DISPID, but not a name bound twice under
    // two DISPIDs; the set catches that, because insert returns false in its second field for a
    // name already there.
    std::set<std::string> names;
    for (size_t i = 0; i < members.size(); ++i) {
        EXPECT_TRUE(names.insert(members[i].name).second) << members[i].name << " twice";
        // The first entry has no predecessor. From there on the comparison is strict: 42 followed
        // by 45 passes, 45 followed by 45 fails.
        if (i > 0) {
            EXPECT_LT(members[i - 1].id, members[i].id) << members[i].name;
        }
    }
}

// Checks the wrappers' static tables alone; no wrapper object and no control is needed.
TEST(DispatchWrappers, EachWrapperBindsTheListedMembers) {
    struct Case {
        const char* model;
        std::span<const MemberInfo> members;
        std::span<const Bound> expected;
        // Given apart from the expected table on purpose: if a member were dropped from both the
        // wrapper and the table, the two would still agree, and this number is what would fail.
        size_t count;
    };
    // The model name, the wrapper's table, the expected table and the count must belong together
    // in each row. The spans just refer to the tables and copy nothing.
    const Case cases[] = {
        {"Tarvel-Z", CTarvelZActiveX::Members(), kTarvelZ, 102},
        {"Tarvel-W", CTarvelWActiveX::Members(), kTarvelW, 108},
        {"Tarvel-P", CTarvelPActiveX::Members(), kTarvelP, 100},
        {"Tarvel-N", CTarvelNActiveX::Members(), kTarvelN, 112},
        {"Tarvel-K", CTarvelKActiveXA::Members(), kTarvelK, 112},
    };
    for (const auto& c : cases) {
        // Not fatal, so a wrong count is still followed by the detailed comparison.
        EXPECT_EQ(c.members.size(), c.count) << c.model;
        ExpectBoundList(c.members, c.expected, c.model);
    }
}

// Linear search by exact, case-sensitive name. The result points into the table behind the span,
// not into the span itself, so it stays usable after the parameter is gone. The first match is
// enough, because ExpectBoundList holds names to be unique.
const MemberInfo* FindMember(std::span<const MemberInfo> members, std::string_view name) {
    for (const auto& m : members)
        if (name == m.name) return &m;
    // Callers must check for null before reading the entry.
    return nullptr;
}

// Members whose types differ between the models.
TEST(DispatchWrappers, ModelSpecificTypes) {
    // The expected signature of one member in one model: its result type and its parameter types
    // in declared order, with an empty list for no parameters.
    struct Case {
        const char* model;
        std::span<const MemberInfo> members;
        const char* name;
        AType result;
        std::vector<AType> params;
    };
    // Picked where the same name has different types in different models. GetUSBDeviceSerialNum
    // takes and returns I2 in Z but I4 in W; ReleaseBufferFile takes nothing in N but a Bool in K.
    // A signature copied from one model to another would fail here although its DISPID and name
    // were right.
    const Case cases[] = {
        {"Z", CTarvelZActiveX::Members(), "FindTVZ", AType::I2, {}},
        {"Z", CTarvelZActiveX::Members(), "GetUSBDeviceCount", AType::I2, {}},
        {"Z", CTarvelZActiveX::Members(), "GetUSBDeviceSerialNum", AType::I2, {AType::I2}},
        {"Z", CTarvelZActiveX::Members(), "GetUSBDeviceGangStatus", AType::I2, {AType::I2}},
        {"Z", CTarvelZActiveX::Members(), "GetUSBDeviceStartGangStatus", AType::I2, {AType::I2}},
        {"Z", CTarvelZActiveX::Members(), "ChecksumCRC", AType::Bool, {AType::I2Ref}},
        {"Z", CTarvelZActiveX::Members(), "SetHeader", AType::Void, {}},
        {"Z", CTarvelZActiveX::Members(), "DownloadFW", AType::Bool,
         {AType::BstrRef, AType::Bool, AType::Bool, AType::Bool}},
        {"W", CTarvelWActiveX::Members(), "FindTVW", AType::I4, {}},
        {"W", CTarvelWActiveX::Members(), "GetUSBDeviceSerialNum", AType::I4, {AType::I4}},
        {"W", CTarvelWActiveX::Members(), "GetUSBDeviceGangStatus", AType::I2, {AType::I4}},
        {"W", CTarvelWActiveX::Members(), "ChecksumCRC", AType::Bool, {AType::I4Ref}},
        {"W", CTarvelWActiveX::Members(), "InitTVW", AType::Void, {AType::I2, AType::I4}},
        {"W", CTarvelWActiveX::Members(), "GetBufferSize", AType::Cy, {}},
        {"P", CTarvelPActiveX::Members(), "DownloadCRCTable", AType::Bool, {}},
        {"P", CTarvelPActiveX::Members(), "GetLibVer", AType::Bstr, {}},
        {"N", CTarvelNActiveX::Members(), "ReleaseBufferFile", AType::Bool, {}},
        {"N", CTarvelNActiveX::Members(), "SetNetIP", AType::Void, {AType::I4, AType::Bstr}},
        {"N", CTarvelNActiveX::Members(), "GetMenuStyle", AType::UI2, {}},
        {"K", CTarvelKActiveXA::Members(), "ReleaseBufferFile", AType::Bool, {AType::Bool}},
        {"K", CTarvelKActiveXA::Members(), "GetGangStatus", AType::I2, {AType::I4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.name);
        const MemberInfo* m = FindMember(c.members, c.name);
        // Fatal because the entry is read next. This runs in the test body itself, so the cases
        // after a missing member are not checked.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->result, c.result);
        // The count has to match before the loop reads params by index. paramCount is compared as
        // an int, hence the cast of the vector's size.
        ASSERT_EQ(m->paramCount, static_cast<int>(c.params.size()));
        for (size_t i = 0; i < c.params.size(); ++i) EXPECT_EQ(m->params[i].type, c.params[i]) << "parameter " << i;
    }
}

// Each wrapper's model values, with the Tarvel-K ones from the control's own table.
TEST(DispatchWrappers, WrappersUseTheirModelsFromTheHostTable) {
    // The address comparison below works only if this result refers to the host table's own
    // elements. If HostModels handed back a copied container, the addresses would differ even with
    // equal values.
    auto models = HostModels();
    // Fatal, because the loop below indexes the table with 0 to 4.
    ASSERT_EQ(models.size(), 5u);
    CTarvelZActiveX z;
    CTarvelWActiveX w;
    CTarvelPActiveX p;
    CTarvelNActiveX n;
    CTarvelKActiveXA k;
    // Same order as the host table and as names, since one index runs through all three: 0 is
    // Tarvel-Z and 4 is Tarvel-K.
    const CDispatchWrapper* wrappers[] = {&z, &w, &p, &n, &k};
    const char* names[] = {"Tarvel-Z", "Tarvel-W", "Tarvel-P", "Tarvel-N", "Tarvel-K"};
    std::set<std::string> clsids;
    for (size_t i = 0; i < 5; ++i) {
        // Compares addresses, not contents: a wrapper holding its own copy of the values would
        // fail, even if the copy were equal.
        EXPECT_EQ(&wrappers[i]->model(), &models[i]);
        EXPECT_STREQ(models[i].modelName, names[i]);
        // The class id decides which control a wrapper creates, so two models with the same id
        // would end up creating the same control. A repeated id makes insert report false.
        EXPECT_TRUE(clsids.insert(models[i].controlClsid.ToString()).second) << names[i];
    }
    // Ties the host's table to the class id that the control's side defines. The two are kept in
    // separate places, and creation by class id fails if they drift apart.
    EXPECT_EQ(k.model().controlClsid, TarvelKValues().controlClsid);
    EXPECT_STREQ(k.model().controlProgId, "TarvelKActiveXA.TarvelKActiveXACtrl.1");
    EXPECT_EQ(k.model().moduleFile, "TarvelKActiveXA.so");
    EXPECT_STREQ(n.model().controlProgId, "TarvelNActiveX.TarvelNActiveXCtrl.1");
    EXPECT_EQ(z.model().moduleFile, "TarvelZActiveX.so");
}

// A test with its own folders whose program folder holds the modules it links in.
class WrapperTest : public tvtest::IsolatedTest {
protected:
    // Full path of a built module in the folder that the build passes in as TARVEL_BIN_DIR. That
    // is not the test's program folder; a module gets there through Place.
    static std::string BinPath(const std::string& name) { return platform::JoinPath(TARVEL_BIN_DIR, name); }

    // Puts `target` into the program's folder under the name `name`.
    void Place(const std::string& target, const std::string& name) {
        // A link and not a copy, so that several names can lead to one module file, as the fake
        // control needs. create_symlink throws if the name is already taken, so a test can place
        // each name just once.
        fs::create_symlink(target, platform::JoinPath(env.moduleDir(), name));
    }
};

// The fake control module's functions.
struct Fake {
    // These pointers stay null until Load finds the symbol, which is how ok() notices a missing
    // one. This one clears the recorded calls, the count of created controls and the prepared
    // answers.
    FakeControlResetFn reset = nullptr;
    // Prepares the value and the HRESULT that the fake gives for one DISPID.
    FakeControlAnswerFn answer = nullptr;
    // Prepares a value to be written back through a by-reference argument. The index counts from
    // the first declared parameter: index 0 of DownloadFW is its folder text.
    FakeControlSetOutFn setOut = nullptr;
    // Gives access to the fake's list of received calls, each with its DISPID and its arguments as
    // text.
    FakeControlCallsFn calls = nullptr;
    // Returns how many controls were created since the last reset and writes the class id of the
    // latest one to its argument, which may be null if only the count is wanted.
    FakeControlCreatedFn created = nullptr;

    static std::string Path() { return platform::JoinPath(TARVEL_BIN_DIR, "fake_control_module.so"); }
    // Loads the fake from the build folder and looks its functions up by name at run time. Failure
    // is not reported here: the pointers stay null and the caller has to ask ok() before using any
    // of them.
    static Fake Load() {
        Fake f;
        void* module = platform::LoadModule(Path());
        if (!module) return f;
        // The cast checks nothing, so each function type must match what the module exports under
        // that name.
        f.reset = reinterpret_cast<FakeControlResetFn>(platform::ModuleSymbol(module, "FakeControlReset"));
        f.answer = reinterpret_cast<FakeControlAnswerFn>(platform::ModuleSymbol(module, "FakeControlAnswer"));
        f.setOut = reinterpret_cast<FakeControlSetOutFn>(platform::ModuleSymbol(module, "FakeControlSetOut"));
        f.calls = reinterpret_cast<FakeControlCallsFn>(platform::ModuleSymbol(module, "FakeControlCalls"));
        f.created = reinterpret_cast<FakeControlCreatedFn>(platform::ModuleSymbol(module, "FakeControlCreated"));
        return f;
    }
    // True only if all five were found, so a partly resolved module counts as unusable too.
    bool ok() const { return reset && answer && setOut && calls && created; }
};

// Puts the fake in place of each model's module, so the real wrapper code runs unchanged while the
// test prepares the answers and reads back the calls.
class FakeControlTest : public WrapperTest {
protected:
    void SetUp() override {
        fake = Fake::Load();
        // Must come before the first call through a pointer. A fatal failure in SetUp also makes
        // GoogleTest skip the test body.
        ASSERT_TRUE(fake.ok());
        // The module is not unloaded between tests, so calls and answers of an earlier test in the
        // same process could still be there.
        fake.reset();
        // One file under five names. The test reads the log through functions taken from the build
        // folder's path, while the wrappers load the module through these links; both have to
        // reach the same module state, or the recorded calls would not be seen.
        for (const auto& m : HostModels()) Place(Fake::Path(), m.moduleFile);
    }
    Fake fake;
    // Parent window for the controls. As a fixture member it outlives the wrappers, which are
    // locals of the test bodies.
    tvtest::RecordingHost host;
};

// Keeps all five wrappers alive at once and creates them one after the other, so the fake's
// running count can be checked after each step.
TEST_F(FakeControlTest, CreatesEachControlByClassIdAsAChildWindow) {
    CTarvelZActiveX z;
    CTarvelWActiveX w;
    CTarvelPActiveX p;
    CTarvelNActiveX n;
    CTarvelKActiveXA k;
    CDispatchWrapper* wrappers[] = {&z, &w, &p, &n, &k};
    for (size_t i = 0; i < 5; ++i) {
        CDispatchWrapper& wr = *wrappers[i];
        SCOPED_TRACE(wr.model().modelName);
        ASSERT_TRUE(wr.Create(host.hwnd())) << wr.CreateError();
        EXPECT_TRUE(wr.IsCreated());
        CLSID made{};
        // The count goes up across the wrappers: 1 after Tarvel-Z, 5 after Tarvel-K. A Create that
        // made two controls or none would break it.
        EXPECT_EQ(fake.created(&made), static_cast<int>(i + 1));
        // All five module names lead to the same fake, so a successful load does not show that the
        // right control was asked for; the class id does.
        EXPECT_EQ(made, wr.model().controlClsid);
        ASSERT_NE(wr.GetSafeHwnd(), nullptr);
        // The control's window has to be a child of the window handed to Create, not a top-level
        // one.
        EXPECT_EQ(GetParent(wr.GetSafeHwnd()), host.hwnd());
        EXPECT_EQ(wr.GetDlgCtrlID(), CDispatchWrapper::kControlId);
        EXPECT_FALSE(wr.Create(host.hwnd()));  // once only
    }
    // Read before destruction, so that IsWindow can still be asked about the old handle
    // afterwards.
    HWND kWindow = k.GetSafeHwnd();
    k.DestroyControl();
    EXPECT_FALSE(k.IsCreated());
    EXPECT_FALSE(IsWindow(kWindow));
    // Creating, refusing a second Create and destroying must not call any member of the control.
    EXPECT_TRUE(fake.calls()->empty());
}

// One call of every type shape of the binding: what the control receives and
// what the host gets back.
TEST_F(FakeControlTest, CallsByFixedDispidWithTheControlsTypes) {
    // Four wrappers are enough for the type shapes below; Tarvel-P is left out.
    CTarvelZActiveX z;
    CTarvelWActiveX w;
    CTarvelNActiveX n;
    CTarvelKActiveXA k;
    // The list type is spelled out because the pointers have four different types, from which a
    // plain braced list could not deduce a common one.
    for (CDispatchWrapper* wr : std::initializer_list<CDispatchWrapper*>{&z, &w, &n, &k})
        ASSERT_TRUE(wr->Create(host.hwnd())) << wr->CreateError();

    struct Case {
        const char* what;
        // The DISPID expected in the log, and also the one under which the answer is prepared.
        DISPID id;
        // What the fake returns with S_OK; left empty for members without a result.
        Variant answer;
        // Pairs of a parameter's index and the value that the fake writes back through it.
        std::vector<std::pair<unsigned, Variant>> outs;
        // Makes the call and turns its result, followed by any out value, into text, so that
        // members of quite different types fit into one table. Void members give "-".
        std::function<std::string()> call;
        std::vector<std::string> args;  // as the control got them
        std::string result;             // the result, then each out value
    };
    // Small integers and BOOL widen to int before the conversion, so a true answer has to reach
    // the host as 1 and an I2 of -2 keeps its sign.
    auto str = [](auto v) { return std::to_string(v); };
    // Values are chosen so that a wrong conversion shows. 0x123456789 is 4886718345, and cut to 32
    // bits it would come back as 591751049. The UI2 0xFFFF must read 65535, where a signed 16-bit
    // reading would give -1.
    const Case cases[] = {
        {"BOOL", 8, Variant::Bool(true), {}, [&] { return str(k.Erase()); }, {}, "1"},
        {"BOOL false", 26, Variant::Bool(false), {}, [&] { return str(k.IDCheck()); }, {}, "0"},
        {"I2", 1, Variant::I2(-2), {}, [&] { return str(z.FindTVZ()); }, {}, "-2"},
        {"I4", 19, Variant::I4(70000), {}, [&] { return str(k.GetSelectDevice()); }, {}, "70000"},
        {"UI2", 134, Variant::UI2(0xFFFF), {}, [&] { return str(k.GetMenuStyle()); }, {}, "65535"},
        {"CY above 4 GiB", 18, Variant::Cy(0x123456789LL), {}, [&] { return str(k.GetBufferSize()); }, {},
         "4886718345"},
        {"BSTR result", 21, Variant::Bstr("W25Q64"), {}, [&] { return k.GetDeviceName(); }, {}, "W25Q64"},
        {"BSTR argument", 102, Variant(), {}, [&] { n.SetNetIP(2, "127.0.0.5"); return std::string("-"); },
         {"I4 2", "BSTR 127.0.0.5"}, "-"},
        {"PTR(BSTR) in and out", 20, Variant::Bool(true), {{0, Variant::Bstr("AT29C256")}},
         [&] {
             // In-out text: the log must show "AT29", the value on arrival, while the host ends up
             // with "AT29C256". The call is a statement of its own, so find is read only after the
             // control has written to it.
             std::string find = "AT29";
             BOOL r = k.SelectDevice(&find);
             return str(r) + " " + find;
         },
         {"BYREF BSTR AT29"}, "1 AT29C256"},
        {"PTR(I2) out", 6, Variant::Bool(true), {{0, Variant::I2(14)}},
         [&] {
             // Starts at 0, so the 14 can only have come from the control. Tarvel-Z passes a
             // 16-bit value here; Tarvel-K, in the next case, uses a 32-bit one under the same
             // DISPID 6.
             SHORT type = 0;
             BOOL r = z.ChecksumCRC(&type);
             return str(r) + " " + str(type);
         },
         {"BYREF I2 0"}, "1 14"},
        {"PTR(I4) out", 6, Variant::Bool(true), {{0, Variant::I4(15)}},
         [&] {
             LONG type = 0;
             BOOL r = k.ChecksumCRC(&type);
             return str(r) + " " + str(type);
         },
         {"BYREF I4 0"}, "1 15"},
        {"VOID with BOOL", 17, Variant(), {}, [&] { k.SetBreak(TRUE); return std::string("-"); }, {"BOOL TRUE"}, "-"},
        {"VOID", 5, Variant(), {}, [&] { k.BufferEdit(); return std::string("-"); }, {}, "-"},
        {"I2 argument", 26, Variant::I2(0x0F), {}, [&] { return str(z.GetUSBDeviceGangStatus(1)); }, {"I2 1"}, "15"},
        {"I2 and I4 arguments", 107, Variant(), {}, [&] { n.InitTVN(-1, 3); return std::string("-"); },
         {"I2 -1", "I4 3"}, "-"},
        {"four arguments", 45, Variant::Bool(true), {{0, Variant::Bstr("/fw/b")}},
         [&] {
             // Checks the order of mixed arguments. The flags TRUE, FALSE, TRUE must be logged in
             // declared order after the folder, and the written value must land in the folder, the
             // first parameter.
             std::string folder = "/fw/a";
             BOOL r = w.DownloadFW(&folder, TRUE, FALSE, TRUE);
             return str(r) + " " + folder;
         },
         {"BYREF BSTR /fw/a", "BOOL TRUE", "BOOL FALSE", "BOOL TRUE"}, "1 /fw/b"},
        {"own DISPID of the Tarvel-N member", 145, Variant::Bool(true), {},
         [&] { return str(n.ReleaseBufferFile()); }, {}, "1"},
        {"the Tarvel-K member with its argument", 144, Variant::Bool(true), {},
         [&] { return str(k.ReleaseBufferFile(TRUE)); }, {"BOOL TRUE"}, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for each case, since DISPIDs repeat: 6 is used for both Z and K, and 26 is
        // IDCheck in K but GetUSBDeviceGangStatus in Z. Without it an old answer could pass for a
        // new one and the log would grow beyond one entry.
        fake.reset();
        // Answers must be in place before c.call() runs below.
        fake.answer(c.id, &c.answer, S_OK);
        for (const auto& [index, value] : c.outs) fake.setOut(c.id, index, &value);
        EXPECT_EQ(c.call(), c.result);
        // Taken after the call, so it shows what the call just recorded.
        const auto& calls = *fake.calls();
        // Exactly one: the wrapper may neither drop the call nor send it twice, nor look anything
        // up through an extra member call. Fatal, because entry 0 is read next.
        ASSERT_EQ(calls.size(), 1u);
        // The fake stands in for each control, so it would answer a wrong DISPID without
        // complaint. ReleaseBufferFile is 145 in N but 144 in K, and 144 in N is AddDevice.
        EXPECT_EQ(calls[0].id, c.id);
        EXPECT_EQ(calls[0].args, c.args);
    }
}

// A call that fails, or answers a value of another kind, gives the zero value
// and leaves the caller's in-out values alone.
TEST_F(FakeControlTest, FailedOrMismatchedAnswersGiveZero) {
    // The numbers below are Tarvel-K's DISPIDs: 20 is SelectDevice, 21 is GetDeviceName and 18 is
    // GetBufferSize.
    CTarvelKActiveXA k;
    ASSERT_TRUE(k.Create(host.hwnd())) << k.CreateError();
    Variant yes = Variant::Bool(true);
    Variant text = Variant::Bstr("other");
    // Text that cannot be read as a number, for a member whose result is a CY.
    Variant notNumber = Variant::Bstr("abc");
    // A failing HRESULT together with a true result and a new text: the wrapper has to go by the
    // HRESULT and discard both.
    fake.answer(20, &yes, DISP_E_EXCEPTION);
    fake.setOut(20, 0, &text);
    fake.answer(21, &yes, DISP_E_MEMBERNOTFOUND);
    // The call itself succeeds here; what fails is turning its answer into the member's type.
    fake.answer(18, &notNumber, S_OK);

    std::string find = "mine";
    EXPECT_EQ(k.SelectDevice(&find), FALSE);
    // Still the caller's text, not "other", although the fake had a value ready for this argument.
    EXPECT_EQ(find, "mine");
    EXPECT_EQ(k.GetDeviceName(), "");
    EXPECT_EQ(k.GetBufferSize(), 0);
    EXPECT_EQ(k.SelectDevice(nullptr), FALSE);  // no text to hand over: still a call
    // SelectDevice twice, GetDeviceName and GetBufferSize. The zero values therefore come from
    // answered calls, not from a wrapper that gave up before calling.
    EXPECT_EQ(fake.calls()->size(), 4u);
}

// Arguments for calls through a wrapper without a control, with the caller's
// in-out storage.
struct ArgStore {
    // The starting values of this and the two numbers below are neither empty nor zero, so a
    // wrapper that cleared an out value would be noticed as well as one that wrote to it.
    std::string text = "keep";
    SHORT i2 = 7;
    LONG i4 = 9;
    // Handed over for plain text parameters, which are not written back, so it is not checked
    // afterwards.
    std::string in = "in";
};

// Picks a fitting argument for a parameter type at compile time. By-reference types get a pointer
// into the caller's store, so a write by the wrapper would be visible there after the call; the
// remaining types get the number 1.
template <AType T>
HostArg_t<T> ArgFrom(ArgStore& s) {
    // if constexpr is needed because the branches return unrelated types: a discarded branch is
    // not instantiated, where a plain if would have to convert a pointer to text or a number.
    if constexpr (T == AType::BstrRef) return &s.text;
    else if constexpr (T == AType::I2Ref) return &s.i2;
    else if constexpr (T == AType::I4Ref) return &s.i4;
    else if constexpr (T == AType::Bstr) return s.in;
    else return 1;
}

// Runs one member call and compares its result with the value-initialised host type: 0 for
// numbers, an empty string for text.
template <AType R, class F>
void ExpectZero(F&& call, const char* name, int* count) {
    // Counted for void members too, so the total can show that the whole member list was walked.
    ++*count;
    // A void result cannot be compared, so making the call without a crash is the whole check.
    if constexpr (R == AType::Void) {
        call();
    } else {
        EXPECT_EQ(call(), HostResult_t<R>{}) << name;
    }
}

// This and the next four macros handle one entry of a member list each, chosen by its number of
// parameters. They use w, s and count from the place of expansion, so those names must exist
// there. The id is not needed, since no call should get as far as a DISPID.
#define CALL0(id, Name, R) ExpectZero<AType::R>([&] { return w.Name(); }, #Name, &count);
// After the result type, an entry carries a type and a name for each parameter; only the type is
// used.
#define CALL1(id, Name, R, T1, n1) ExpectZero<AType::R>([&] { return w.Name(ArgFrom<AType::T1>(s)); }, #Name, &count);
// Both arguments come from the same store, so two parameters of one by-reference type would share
// a variable. That does no harm here, as nothing may be written.
#define CALL2(id, Name, R, T1, n1, T2, n2) \
    ExpectZero<AType::R>([&] { return w.Name(ArgFrom<AType::T1>(s), ArgFrom<AType::T2>(s)); }, #Name, &count);
// Each parameter is filled by its own type, so the generated call also fails to compile if the
// method's signature does not accept the host type for it.
#define CALL3(id, Name, R, T1, n1, T2, n2, T3, n3)                                                              \
    ExpectZero<AType::R>([&] { return w.Name(ArgFrom<AType::T1>(s), ArgFrom<AType::T2>(s), ArgFrom<AType::T3>(s)); }, \
                         #Name, &count);
// Four is the largest shape handled; a member with five parameters would need another macro and
// another argument to the lists.
#define CALL4(id, Name, R, T1, n1, T2, n2, T3, n3, T4, n4)                                                    \
    ExpectZero<AType::R>(                                                                                      \
        [&] {                                                                                                  \
            return w.Name(ArgFrom<AType::T1>(s), ArgFrom<AType::T2>(s), ArgFrom<AType::T3>(s),                 \
                          ArgFrom<AType::T4>(s));                                                              \
        },                                                                                                     \
        #Name, &count);
// Expands a model's member list into one checked call per member. The braces give each class its
// own w, destroyed before the next one starts. It also expects createFirst and host in the
// surrounding scope; with createFirst set, Create has to fail first, and the wrapper must then
// behave just like one never created.
#define CALL_EVERY_MEMBER(Class, LIST)                  \
    {                                                   \
        Class w;                                        \
        if (createFirst) {                              \
            EXPECT_FALSE(w.Create(host.hwnd()));        \
        }                                               \
        EXPECT_FALSE(w.IsCreated());                    \
        EXPECT_EQ(w.GetSafeHwnd(), nullptr);            \
        LIST(CALL0, CALL1, CALL2, CALL3, CALL4)         \
    }

// Every method of a wrapper whose control was never created, or could not
// be, answers the zero value, makes no call and leaves out values alone.
TEST_F(WrapperTest, WithoutControlEveryMethodAnswersZeroAndCallsNothing) {
    // Loaded from the build folder and not placed in the program's folder, so the wrappers find no
    // module while the test can still ask the fake whether anything reached it.
    Fake fake = Fake::Load();
    ASSERT_TRUE(fake.ok());
    fake.reset();
    tvtest::RecordingHost host;
    // The fake module is loaded, but not from the program's folder: it is not used.
    for (bool createFirst : {false, true}) {
        SCOPED_TRACE(createFirst ? "creation failed" : "never created");
        // Fresh for each pass, so a change made in the first pass cannot hide or cause a failure
        // in the second.
        ArgStore s;
        // Starts again with each pass; the five lists together must bring it to 534.
        int count = 0;
        CALL_EVERY_MEMBER(CTarvelZActiveX, TARVEL_Z_MEMBERS)
        CALL_EVERY_MEMBER(CTarvelWActiveX, TARVEL_W_MEMBERS)
        CALL_EVERY_MEMBER(CTarvelPActiveX, TARVEL_P_MEMBERS)
        CALL_EVERY_MEMBER(CTarvelNActiveX, TARVEL_N_MEMBERS)
        CALL_EVERY_MEMBER(CTarvelKActiveXA, TARVEL_K_MEMBERS)
        EXPECT_EQ(count, 102 + 108 + 100 + 112 + 112);
        // One store served all five wrappers, so these three checks cover each by-reference call
        // made in this pass.
        EXPECT_EQ(s.text, "keep");
        EXPECT_EQ(s.i2, 7);
        EXPECT_EQ(s.i4, 9);
    }
    // Null because only the count matters: no control may have been created, not even during the
    // failed Create calls.
    EXPECT_EQ(fake.created(nullptr), 0);
    EXPECT_TRUE(fake.calls()->empty());
}

// Three ways for creation to fail, each with its own model. The files have different names, so
// what one part puts in the program's folder does not affect the others.
TEST_F(WrapperTest, CreationFailuresSayWhy) {
    tvtest::RecordingHost host;
    // Registered, but its file is not in the program's folder: not loaded
    // from where the registration points.
    ASSERT_EQ(platform::RegisterModuleFile(BinPath("TarvelKActiveXA.so")), S_OK);
    // Makes sure that the class really leads to a registered module. Otherwise the failure below
    // could simply come from a missing registration and would say nothing about where the wrapper
    // looks.
    ASSERT_TRUE(platform::ModulePathOfClass(platform::Registry(), TarvelKModel().controlClsid));
    CTarvelKActiveXA missing;
    EXPECT_FALSE(missing.Create(host.hwnd()));
    // The message has to name the path in the program's folder, the place where the file was
    // expected, and not the registered path.
    EXPECT_NE(missing.CreateError().find(platform::JoinPath(env.moduleDir(), "TarvelKActiveXA.so")), std::string::npos)
        << missing.CreateError();

    // A file of that name that is not a control module.
    tvtest::WriteFile(platform::JoinPath(env.moduleDir(), "TarvelNActiveX.so"), "not a module");
    // The file exists, so this failure comes from loading it, unlike the missing file above.
    CTarvelNActiveX broken;
    EXPECT_FALSE(broken.Create(host.hwnd()));
    EXPECT_FALSE(broken.IsCreated());
    EXPECT_NE(broken.CreateError().find("cannot load"), std::string::npos) << broken.CreateError();

    // A module that does not serve the class.
    Place(BinPath("test_server_module.so"), "TarvelWActiveX.so");
    // Here the module is a real one from the build, but it has no such class. The message is
    // expected to carry the class id that was asked for.
    CTarvelWActiveX other;
    EXPECT_FALSE(other.Create(host.hwnd()));
    EXPECT_NE(other.CreateError().find(TarvelWModel().controlClsid.ToString()), std::string::npos)
        << other.CreateError();
}

// The Tarvel-K wrapper against the real control module: every member's
// DISPID, name and types equal the control's own table, and the control
// answers its name lookup with the same DISPID.
class RealTarvelKTest : public WrapperTest {
protected:
    // Linked under the file name from the host's table, which is the name the wrapper looks for.
    void SetUp() override { Place(BinPath("TarvelKActiveXA.so"), TarvelKModel().moduleFile); }
    tvtest::RecordingHost host;
};

// Create has to come first, because the comparison also asks the live control for its DISPIDs.
// This would catch a binding that agrees with the lists at the top while the control itself has
// changed.
TEST_F(RealTarvelKTest, BindingEqualsTheControlsTable) {
    CTarvelKActiveXA k;
    ASSERT_TRUE(k.Create(host.hwnd())) << k.CreateError();
    tvtest::ExpectBindingEqualsTable(CTarvelKActiveXA::Members(), TarvelKMembers(), k.control());
}

// Sends real values through the wrapper and reads them back, so arguments and results are tested
// against the control's own code and not the fake's prepared answers.
TEST_F(RealTarvelKTest, CreatedAndCalled) {
    CTarvelKActiveXA k;
    ASSERT_TRUE(k.Create(host.hwnd())) << k.CreateError();
    ASSERT_NE(k.GetSafeHwnd(), nullptr);

    // Both addresses are set before either is read: if the index were ignored, the second would
    // overwrite the first and GetNetIP(1) would give 127.0.0.8.
    k.SetNetIP(1, "127.0.0.7");
    k.SetNetIP(2, "127.0.0.8");
    EXPECT_EQ(k.GetNetIP(1), "127.0.0.7");
    EXPECT_EQ(k.GetNetIP(2), "127.0.0.8");
    k.SetNetPort(2, 5001);
    EXPECT_EQ(k.GetNetPort(2), 5001);

    // The separator and the wildcards must come back unchanged.
    k.SetBinaryFileType("*.bin;*.img");
    EXPECT_EQ(k.GetBinaryFileType(), "*.bin;*.img");
    // Switched on and then off, so the check cannot pass on a default value. The on state is
    // compared with FALSE instead of TRUE, which accepts any nonzero BOOL.
    k.SetClearFileLoad(TRUE);
    EXPECT_NE(k.GetClearFileLoad(), FALSE);
    k.SetClearFileLoad(FALSE);
    EXPECT_EQ(k.GetClearFileLoad(), FALSE);
    k.SetBreak(TRUE);
    EXPECT_NE(k.GetBreak(), FALSE);
    k.SetBreak(FALSE);
    EXPECT_EQ(k.GetBreak(), FALSE);
    // The test sets up no device, so the count is 0, the search reports FALSE, and index 0 is
    // already out of range, which gives -1.
    EXPECT_EQ(k.GetNETDeviceCount(), 0);
    EXPECT_EQ(k.GetFindNETDevice(), FALSE);
    EXPECT_EQ(k.GetNETDeviceSerialNum(0), -1);
}

// The same arrangement as for Tarvel-K, with the real Tarvel-N module behind its wrapper.
class RealTarvelNTest : public WrapperTest {
protected:
    void SetUp() override { Place(BinPath("TarvelNActiveX.so"), TarvelNModel().moduleFile); }
    tvtest::RecordingHost host;
};

TEST_F(RealTarvelNTest, BindingEqualsTheControlsTable) {
    CTarvelNActiveX n;
    ASSERT_TRUE(n.Create(host.hwnd())) << n.CreateError();
    // Compares the host's class id with the control's own, as the host table test does for
    // Tarvel-K.
    EXPECT_EQ(n.model().controlClsid, TarvelNValues().controlClsid);
    tvtest::ExpectBindingEqualsTable(CTarvelNActiveX::Members(), TarvelNMembers(), n.control());
}

// A shorter round trip than for Tarvel-K, aimed at the members where the two models' numbering
// differs.
TEST_F(RealTarvelNTest, CreatedAndCalled) {
    CTarvelNActiveX n;
    ASSERT_TRUE(n.Create(host.hwnd())) << n.CreateError();
    ASSERT_NE(n.GetSafeHwnd(), nullptr);

    // Address and port use different indexes, 1 and 2, and are read back after both have been set.
    n.SetNetIP(1, "127.0.0.7");
    n.SetNetPort(2, 5001);
    EXPECT_EQ(n.GetNetIP(1), "127.0.0.7");
    EXPECT_EQ(n.GetNetPort(2), 5001);
    EXPECT_EQ(n.GetNETDeviceCount(), 0);
    // The members from 144 on answer at the model's own DISPIDs.
    EXPECT_EQ(n.ReleaseBufferFile(), TRUE);
    // Repeated on purpose: no file was loaded in this test, and a second release must still answer
    // TRUE.
    EXPECT_EQ(n.ReleaseBufferFile(), TRUE);
}

}  // namespace
