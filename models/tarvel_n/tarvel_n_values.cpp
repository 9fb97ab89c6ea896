/*
 * Supplies the Tarvel-N values row and builds its member table from the Tarvel-K one. BuildMembers
 * copies the Tarvel-K members below 144, puts this model's names on some of them and appends the
 * members that have their own numbers. The row carries the address of TarvelNMembers together with
 * kRemap, which pairs Tarvel-K DISPIDs with Tarvel-N ones. The renamed entries, the own members
 * and the remap therefore have to be kept in step.
 */
#include "models/tarvel_n/tarvel_n_values.h"

#include <cstring>
#include <vector>

#include "control/core/dispatch_table.h"

namespace {

using platform::AType;
using platform::MemberInfo;

// Tarvel-K members named after the model.
struct Rename {
    // A Tarvel-K DISPID, since the match is made against entries of the Tarvel-K table.
    DISPID id;
    const char* name;
};
// Only the name changes: these members keep their Tarvel-K DISPIDs, so a lookup by number is
// unaffected.
constexpr Rename kRenamed[] = {
    {dispid_k::InitTVK, "InitTVN"},
    {dispid_k::FindTVK, "FindTVN"},
    {dispid_k::ChecksumCRCTVK, "ChecksumCRCTVN"},
    {dispid_k::GetCRCSumTVK, "GetCRCSumTVN"},
    {dispid_k::GetCheckSumTVK, "GetCheckSumTVN"},
};
// The unit parameter of the network settings.
constexpr const char* kUnitParameter = "nTVN";

// The members from 144 on, which follow the Tarvel-K ones.
constexpr MemberInfo kOwnMembers[] = {
    {dispid_n::AddDevice, "AddDevice", AType::Bool, 0, {}},
    {dispid_n::ReleaseBufferFile, "ReleaseBufferFile", AType::Bool, 0, {}},
    {dispid_n::DownloadFWZipFileSilentMode, "DownloadFWZipFileSilentMode", AType::Bool, 1,
     {{{"szZipFile", AType::Bstr}}}},
    {dispid_n::SetUFSHeader, "SetUFSHeader", AType::Void, 0, {}},
};

// Left the Tarvel-K DISPID, right the Tarvel-N one. The list must name the same members as
// kOwnMembers; one missing here would stand in the table with no translation from its Tarvel-K
// number.
constexpr DispidRemap kRemap[] = {
    {dispid_k::AddDevice, dispid_n::AddDevice},
    {dispid_k::ReleaseBufferFile, dispid_n::ReleaseBufferFile},
    {dispid_k::DownloadFWZipFileSilentMode, dispid_n::DownloadFWZipFileSilentMode},
    {dispid_k::SetUFSHeader, dispid_n::SetUFSHeader},
};

// Used twice: BuildMembers drops the Tarvel-K members from this number on, and the values row
// gives it as remapFrom. It must stay equal to the lowest number in dispid_n, now AddDevice.
constexpr DISPID kFirstOwnDispid = 144;

std::vector<MemberInfo> BuildMembers() {
    std::vector<MemberInfo> members;
    // Taken by value, so the renaming below leaves the shared Tarvel-K table as it is.
    for (MemberInfo m : TarvelKMembers()) {
        // Number 143 stays and 144 goes: from here on the numbers belong to kOwnMembers, and a
        // Tarvel-K entry kept with one of them would give the table two members under one DISPID.
        if (m.id >= kFirstOwnDispid) continue;
        for (const Rename& r : kRenamed)
            if (r.id == m.id) m.name = r.name;
        // Compares the characters, as equal string literals need not share an address.
        for (int i = 0; i < m.paramCount; ++i)
            if (std::strcmp(m.params[i].name, "nTVK") == 0) m.params[i].name = kUnitParameter;
        members.push_back(m);
    }
    // Appended last, so that 144 to 147 follow the Tarvel-K members, whose order is kept.
    members.insert(members.end(), std::begin(kOwnMembers), std::end(kOwnMembers));
    return members;
}

constinit const NetLinkValues kTarvelNNet{
    .protocolToken = "TV-NU",
    .restartDataKey = "TVNDAT",
    .restartExeKey = "TVNEXE",
    .lowestCompressedFirmware = "TVN-1007-22A",
    .connectionMutex = "Tarvel-N NET",
    .packageListFile = "tvn.dat",
    .packageControlFile = "\\tvnActiveX.ocx",
    .packageControlEntry = "tvnactivex.ocx",
    .textNotNetworkMode = "Tarvel-N is not the network mode.",
    .textUartMode = "Tarvel-N is the UART mode.",
    .unitLabelFormat = "Tarvel-N #%d(%s)",
    .networkUnit1Label = "Tarvel-N #1",
    .networkUnit2Label = "Tarvel-N #2",
};

// The members field holds the address of a function and not the table itself, which lets the row
// be a compile-time constant although the table is built at run time. The version texts must match
// kVersionBlock in module_n.cpp; "1, 6, 8, 0" is shown as 1.68.
constinit const ModelValues kTarvelN{
    .modelName = "Tarvel-N",
    .shortForm = "tvn",

    .libraryCacheFile = "select_tvn.dat",
    .libraryCacheFilePerUnit = "select%d_tvn.dat",

    .captionError = "Tarvel-N Error",
    .captionWarning = "Tarvel-N Warning",
    .captionInformation = "Tarvel-N Information",
    .captionQuestion = "Tarvel-N Question",
    .textNotFound = "Not find Tarvel-N.",
    .mergeEquipmentLine = "Select Equipment : Tarvel N \r\n",
    .drawText = "Tarvel-N ActiveX",
    .checksumTargetLabel = "Tarvel-N",
    .libraryListLabel = "Tarvel-N List",

    .controlClsid = MakeGuid("{FCD57A9E-7BE0-4710-9652-B41E061B7DFB}"),
    .controlProgId = "TarvelNActiveX.TarvelNActiveXCtrl.1",
    .controlTypeName = "TarvelNActiveX Control",
    .typeLibId = MakeGuid("{F470D8C0-6984-4175-9665-92729C30CA92}"),
    .typeLibVersion = "1.0",
    .typeLibName = "TarvelNActiveXLib",
    .typeLibHelpFile = "TarvelNActiveX.hlp",
    .dispatchIid = MakeGuid("{26EADC3B-827B-41EF-A93E-CCEF872D7759}"),
    .eventsIid = MakeGuid("{0D0A165F-C2CF-4FB5-A6D8-367B49A2E2F6}"),
    .propPageClsid = MakeGuid("{D5DDBB74-859C-496C-BEA4-064B1384790A}"),
    .propPageProgId = "TarvelNActiveX.TarvelNActiveXPropPage.1",
    .propPageTypeName = "TarvelNActiveX Property Page",
    .miscStatus = 0x20191,

    .aboutCaption = "About TarvelNActiveX Control",
    .aboutText = "Tarvel-N ActiveX Control, Version 1.1",
    .fileVersion = "1, 6, 8, 0",
    .fileDescription = "Tarvel-N ActiveX Control Module",
    .internalName = "Tarvel-N ActiveX",
    .originalFilename = "TarvelNActiveX.OCX",

    .members = &TarvelNMembers,
    .remapFrom = kFirstOwnDispid,
    .remap = kRemap,

    .deviceInterfaceClass = DeviceInterfaceClass,

    .net = &kTarvelNNet,
    .usb = nullptr,

    .traits = {.releaseAlwaysWhole = true,
               .findReportsUnitCount = false,
               .buffer = {.package = {.fixedPitTable = true, .sparseHeaderLog = true, .ustarCheck = true,
                                      .tarHeaderDetail = true, .sparseRunLog = true}}},
};

}  // namespace

const ModelValues& TarvelNValues() { return kTarvelN; }

std::span<const platform::MemberInfo> TarvelNMembers() {
    // Built once, on the first call, and not changed afterwards. The vector lives until the
    // module's static objects are destroyed, so the returned span stays valid after the call.
    static const std::vector<MemberInfo> members = BuildMembers();
    return members;
}
