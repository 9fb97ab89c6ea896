/*
 * Supplies the constants that make the shared control, USB link and buffer code act as the
 * Tarvel-W model. Two constant-initialised rows hold the texts, identities and link settings, the
 * model row pointing at the USB row. TarvelWValues() copies the model row on its first call, adds
 * the traits that need run-time work or differ from the defaults, and hands the same finished copy
 * to every caller.
 */
#include "models/tarvel_w/tarvel_w_values.h"

#include "models/tarvel_w/tvw_buffer_model.h"
#include "models/tarvel_w/tvw_dispatch_table.h"

namespace {

// The model has a single set; its null entries name no calibration and no upgrade file.
constexpr UsbFirmwareSet kTarvelWFirmware[] = {
    {.startBoot = "tvwst_1.bin", .firmware = "tvw_1.bin", .dataFile = "tvw_1.dat", .calibration = nullptr,
     .upgrade = nullptr},
};

// Frames and polls share the same two failure texts, so a message tells a failed send from a
// missing reply, but not a frame from a poll. A block may take 10000 ms, against 3000 ms for a
// command.
constinit const UsbLinkValues kTarvelWUsb{
    .vendorId = 0x04B4,
    .productId = 0x0015,
    .searchMutex = "Tarvel-W USB",
    .slotMutex = "Tarvel-W USB%s",
    .chipFirmware = "qlxmaster_tvw.bix",
    .chipFirmwareFallback = "qlxmaster.bix",
    .driverVersionThreshold = 0x03040163,
    .checksBootHeader = true,
    .pauseBeforeEepromMs = 0,
    .resetsPipeBeforeEeprom = false,
    .firmwareSets = kTarvelWFirmware,
    .packageFilePattern = "*.lpf",

    .commandTimeoutMs = 3000,
    .operationPollMs = 3000,
    .blockTimeoutMs = 10000,
    .eepromTimeoutMs = 2000,

    .textFrameSendFailed = "USB CMD Send Timeout Error.",
    .textFrameReplyFailed = "USB ACK Receive Timeout Error.",
    .textPollSendFailed = "USB CMD Send Timeout Error.",
    .textPollReplyFailed = "USB ACK Receive Timeout Error.",
    .frameFailureSearchesAgain = false,
    .testsBootState = true,
    .bootRepliesReportFirmware = true,
    .firmwareTag = "TVW",
    .lowestProtectingFirmware = "TVW-1110-18A",
    .replyLayout = UsbReplyLayout::TwoLayouts,
    .selectCarriesFourValues = false,
    .buildsPartitionFrames = true,
    .pollTimeoutFixed = false,
    .pollLogsOperation = false,
    .pollEndWaitMs = 0,
    .loadEndWaitMs = 0,
    .reportsDeviceEventsWhileRunning = false,
    .dataSegmentationOption = true,
};

// The traits stay empty here because constinit demands a compile-time initialiser, while the
// buffer model comes from a function that builds its row at run time. The version texts are
// repeated in kVersionBlock of module_w.cpp, so a change to one must be made in both.
constinit const ModelValues kTarvelW{
    .modelName = "Tarvel-W",
    .shortForm = "tvw",

    .libraryCacheFile = "select_tvw.dat",
    .libraryCacheFilePerUnit = "select%d_tvw.dat",

    .captionError = "Tarvel-W Error",
    .captionWarning = "Tarvel-W Warning",
    .captionInformation = "Tarvel-W Information",
    .captionQuestion = "Tarvel-W Question",
    .textNotFound = "Not find Tarvel-W.",
    .mergeEquipmentLine = "Select Equipment : Tarvel W \r\n",
    .drawText = "Tarvel-W ActiveX",
    .checksumTargetLabel = "Tarvel-W",
    .libraryListLabel = "Tarvel-W List",

    .controlClsid = MakeGuid("{20479901-BDAD-4408-B2B4-A2F7CEA6F9AA}"),
    .controlProgId = "TARVELWACTIVEX.TarvelWActiveXCtrl.1",
    .controlTypeName = "TarvelWActiveX Control",
    .typeLibId = MakeGuid("{0DADECB1-50B5-48B4-A8CD-3E2C6CB4DACF}"),
    .typeLibVersion = "1.0",
    .typeLibName = "TARVELWACTIVEXLib",
    .typeLibHelpFile = "TarvelWActiveX.hlp",
    .dispatchIid = MakeGuid("{E023306A-31AD-438D-AB7C-F311834C62D6}"),
    .eventsIid = MakeGuid("{046AE968-FDD5-4BE2-820D-00F8DE756570}"),
    .propPageClsid = MakeGuid("{5E1E7BF3-01F9-44C8-96FE-7AEF5AFF5B04}"),
    .propPageProgId = "TARVELWACTIVEX.TarvelWActiveXPropPage.1",
    .propPageTypeName = "TarvelWActiveX Property Page",
    .miscStatus = 0x20191,

    .aboutCaption = "About TarvelWActiveX Control",
    .aboutText = "Tarvel-W ActiveX Control, Version 1.1",
    .fileVersion = "1, 1, 0, 0",
    .fileDescription = "Tarvel-W ActiveX Control Module",
    .internalName = "Tarvel-W ActiveX",
    .originalFilename = "TarvelWActiveX.OCX",

    .members = &TarvelWMembers,
    .remapFrom = 0,
    .remap = {},

    .deviceInterfaceClass = MakeGuid("{5C2D4E81-3B7A-4F06-9E15-A8C07D3F62B4}"),

    .net = nullptr,
    .usb = &kTarvelWUsb,

    .traits = {},
};

}  // namespace

const ModelValues& TarvelWValues() {
    // As a function-local static the row is built once, on the first call, even if several threads
    // arrive together, and it does not depend on the initialisation order of other files.
    static const ModelValues row = [] {
        // kTarvelW is const, so the traits are set in a copy; its usb and members pointers still
        // lead to the same shared tables.
        ModelValues v = kTarvelW;
        v.traits.buffer = TarvelWBufferModel();
        v.traits.editor.keepPagePastEnd = true;
        v.traits.reportsDeviceEventsDuringCommand = true;
        return v;
    }();
    return row;
}
