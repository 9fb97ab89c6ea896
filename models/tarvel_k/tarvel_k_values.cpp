/*
 * Holds the constant values that make the shared control sources act as the Tarvel-K control: its
 * texts, file names, identifiers, version texts and traits. The main row points to the network row
 * and to the shared member table, and TarvelKValues hands it to the module's application object.
 * Both rows are constinit, so they are complete before any start-up code runs and can be read
 * while other static objects are still being built.
 */
#include "models/tarvel_k/tarvel_k_values.h"

#include "control/core/dispatch_table.h"

namespace {

// unitLabelFormat takes a number and then a text, so a changed format must keep %d before %s.
constinit const NetLinkValues kTarvelKNet{
    .protocolToken = "TV-KAPA",
    .restartDataKey = "TVKDAT",
    .restartExeKey = "TVKEXE",
    .lowestCompressedFirmware = "TVK-1007-22A",
    .connectionMutex = "Tarvel-K NET",
    .packageListFile = "tvka.dat",
    .packageControlFile = "\\tvkActiveXA.ocx",
    .packageControlEntry = "tvkactivexa.ocx",
    .textNotNetworkMode = "Tarvel-K is not the network mode.",
    .textUartMode = "Tarvel-K is the UART mode.",
    .unitLabelFormat = "Tarvel-K #%d(%s)",
    .networkUnit1Label = "Tarvel-K #1",
    .networkUnit2Label = "Tarvel-K #2",
};

constinit const ModelValues kTarvelK{
    .modelName = "Tarvel-K",
    .shortForm = "tvk",

    .libraryCacheFile = "select_tvk.dat",
    .libraryCacheFilePerUnit = "select%d_tvk.dat",

    .captionError = "Tarvel-K Error",
    .captionWarning = "Tarvel-K Warning",
    .captionInformation = "Tarvel-K Information",
    .captionQuestion = "Tarvel-K Question",
    .textNotFound = "Not find Tarvel-K.",
    .mergeEquipmentLine = "Select Equipment : Tarvel K \r\n",
    .drawText = "Tarvel-K ActiveX",
    .checksumTargetLabel = "Tarvel-K",
    .libraryListLabel = "Tarvel-K List",

    .controlClsid = MakeGuid("{8A96417F-C83E-445D-B9D2-AC0FBAC2166C}"),
    .controlProgId = "TarvelKActiveXA.TarvelKActiveXACtrl.1",
    .controlTypeName = "TarvelKActiveXA Control",
    .typeLibId = MakeGuid("{2BFA542F-10F1-4636-B5D1-5B1964C21592}"),
    .typeLibVersion = "1.0",
    .typeLibName = "TarvelKActiveXALib",
    .typeLibHelpFile = "TarvelKActiveXA.hlp",
    .dispatchIid = MakeGuid("{D608A3DD-E5D9-47DD-8E14-3FD2520FFBD9}"),
    .eventsIid = MakeGuid("{05181807-74D7-452F-B213-318366253D5D}"),
    .propPageClsid = MakeGuid("{FE650D39-90C6-4ACD-8B0B-2AF043D29C67}"),
    .propPageProgId = "TarvelKActiveXA.TarvelKActiveXAPropPage.1",
    .propPageTypeName = "TarvelKActiveXA Property Page",
    // Set client site first, activate when visible, inside-out, can't link
    // inside, recompose on resize.
    .miscStatus = 0x20191,

    .aboutCaption = "About TarvelKActiveXA Control",
    .aboutText = "Tarvel-K ActiveX Control, Version 1.1",
    .fileVersion = "1, 1, 7, 0",
    .fileDescription = "Tarvel-K ActiveX Control Module",
    .internalName = "Tarvel-K ActiveX",
    .originalFilename = "TarvelKActiveXA.OCX",

    .members = &TarvelKMembers,
    .remapFrom = 0,
    .remap = {},

    .deviceInterfaceClass = DeviceInterfaceClass,

    .net = &kTarvelKNet,
    .usb = nullptr,

    .traits = {.releaseAlwaysWhole = false, .findReportsUnitCount = true, .buffer = {}},
};

}  // namespace

// The row lives as long as the module, so a caller may keep the reference.
const ModelValues& TarvelKValues() { return kTarvelK; }
