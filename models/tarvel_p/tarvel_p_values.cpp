/*
 * Supplies the values row of the Tarvel-P control, a model that works over USB and has no network
 * row. The constant part lies in kTarvelP, which points to the USB settings, and those in turn
 * refer to the firmware file set. TarvelPValues completes a copy of that row on its first call
 * with the buffer model and some traits, and returns the same finished copy from then on.
 */
#include "models/tarvel_p/tarvel_p_values.h"

#include "models/tarvel_p/tvp_buffer_model.h"
#include "models/tarvel_p/tvp_dispatch_table.h"

namespace {

// The only firmware set of this model; a null entry means that it names no such file.
constexpr UsbFirmwareSet kTarvelPFirmware[] = {
    {.startBoot = "tvpst.bin", .firmware = "tvp.bin", .dataFile = "tvp.dat", .calibration = nullptr,
     .upgrade = nullptr},
};

// Each model row sets either net or usb and leaves the other null; this is the usb side. The
// fields ending in Ms are milliseconds, so 10000 is ten seconds. slotMutex is a format with one %s
// for a text, while searchMutex is a complete name.
constinit const UsbLinkValues kTarvelPUsb{
    .vendorId = 0x04B4,
    .productId = 0x0016,
    .searchMutex = "Tarvel-P USB",
    .slotMutex = "Tarvel-P USB%s",
    .chipFirmware = "qlxmaster_tvp.bix",
    .chipFirmwareFallback = "qlxmaster.bix",
    .driverVersionThreshold = 0x03040163,
    .checksBootHeader = true,
    // The unit's EEPROM answers only a while after the chip has started.
    .pauseBeforeEepromMs = 1000,
    .resetsPipeBeforeEeprom = true,
    .firmwareSets = kTarvelPFirmware,
    .packageFilePattern = "*.lpf",

    .commandTimeoutMs = 3000,
    .operationPollMs = 10000,
    .blockTimeoutMs = 10000,
    .eepromTimeoutMs = 2000,

    .textFrameSendFailed = "USB CMD Send Timeout Error.",
    .textFrameReplyFailed = "USB ACK Receive Timeout Error.",
    .textPollSendFailed = "USB ChkEvent Send Timeout Error.",
    .textPollReplyFailed = "USB ChkEvent Receive Timeout Error.",
    // The host queues a new unit search; none runs inside the command.
    .frameFailureSearchesAgain = true,
    .testsBootState = true,
    .bootRepliesReportFirmware = false,
    .firmwareTag = nullptr,
    .lowestProtectingFirmware = nullptr,
    .replyLayout = UsbReplyLayout::TwoLayoutsNoCrc,
    .selectCarriesFourValues = false,
    .buildsPartitionFrames = false,
    .pollTimeoutFixed = false,
    .pollLogsOperation = false,
    .pollEndWaitMs = 0,
    .loadEndWaitMs = 0,
    .reportsDeviceEventsWhileRunning = false,
    // The box is kept by the option dialog; no transfer of this model reads it.
    .dataSegmentationOption = true,
    .eepromWriteAnswerTest = false,
    .idCheckPauseMs = 0,
    .breakPauseMs = 0,
    .selectParameter = 0,
    .logsPackageFiles = true,
};

// The unfinished row: its traits are empty here because the buffer model comes from a function
// that runs only at run time. Code outside must get the row through TarvelPValues, or it would see
// default traits. The text "1, 0, 0, 1" is shown as 1.00, since ShownVersion cuts the last part by
// position.
constinit const ModelValues kTarvelP{
    .modelName = "Tarvel-P",
    .shortForm = "tvp",

    .libraryCacheFile = "select_tvp.dat",
    .libraryCacheFilePerUnit = "select%d_tvp.dat",

    .captionError = "Tarvel-P Error",
    .captionWarning = "Tarvel-P Warning",
    .captionInformation = "Tarvel-P Information",
    .captionQuestion = "Tarvel-P Question",
    .textNotFound = "Not find Tarvel-P.",
    .mergeEquipmentLine = nullptr,
    .drawText = "Tarvel-P ActiveX",
    .checksumTargetLabel = "Tarvel-P",
    .libraryListLabel = "Tarvel-P List",

    .controlClsid = MakeGuid("{2D5E0D34-7BA0-4E02-B404-DEB3158063C8}"),
    .controlProgId = "TarvelPActiveX.TarvelPActiveXCtrl.1",
    .controlTypeName = "TarvelPActiveX Control",
    .typeLibId = MakeGuid("{6F3A91C2-4B7E-4D05-9A18-C2E5B07D3F61}"),
    .typeLibVersion = "1.0",
    .typeLibName = "TarvelPActiveXLib",
    .typeLibHelpFile = "TarvelPActiveX.hlp",
    .dispatchIid = MakeGuid("{A4C7E913-2D58-4F6B-8E0A-5B19D3C26E47}"),
    .eventsIid = MakeGuid("{3E8B5F06-91C4-4A7D-B2E3-70F6A1D48C95}"),
    .propPageClsid = MakeGuid("{C1F6D2A8-573B-4E90-8D4F-A2B7E0953C16}"),
    .propPageProgId = "TarvelPActiveX.TarvelPActiveXPropPage.1",
    .propPageTypeName = "TarvelPActiveX Property Page",
    .miscStatus = 0x20191,

    // The version texts are also the module's version block (module_p.cpp).
    .aboutCaption = "About TarvelPActiveX Control",
    .aboutText = "Tarvel-P ActiveX Control, Version 1.1",
    .fileVersion = "1, 0, 0, 1",
    .fileDescription = "Tarvel-P ActiveX Control Module",
    .internalName = "Tarvel-P ActiveX",
    .originalFilename = "TarvelPActiveX.OCX",

    .members = &TarvelPMembers,
    .remapFrom = 0,
    .remap = {},

    .deviceInterfaceClass = MakeGuid("{2F96A3D5-704E-4C1B-8AD2-E57B04C9163F}"),

    .net = nullptr,
    .usb = &kTarvelPUsb,

    .traits = {},
};

}  // namespace

const ModelValues& TarvelPValues() {
    // The lambda runs once, and the language makes other threads wait until it has finished, so no
    // caller sees a half-filled row. The constant kTarvelP itself is not changed.
    static const ModelValues row = [] {
        ModelValues v = kTarvelP;
        v.traits.buffer = TarvelPBufferModel();
        // The editor and the selection dialog are those of the Tarvel-W control.
        v.traits.editor.keepPagePastEnd = true;
        // Set on the copy before it becomes const; a trait added after this point could no longer
        // be stored.
        v.traits.reportsDeviceEventsDuringCommand = true;
        return v;
    }();
    return row;
}
