#include "models/tarvel_p/tarvel_p_values.h"

#include "models/tarvel_p/tvp_buffer_model.h"

namespace {

constexpr UsbFirmwareSet kTarvelPFirmware[] = {
    {.startBoot = "tvpst.bin", .firmware = "tvp.bin", .dataFile = "tvp.dat", .calibration = nullptr,
     .upgrade = nullptr},
};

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
    .checksSitesAfterFailedPoll = false,
    .idCheckPauseMs = 0,
    .breakPauseMs = 0,
    .selectParameter = 0,
    .logsPackageFiles = true,
};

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

    // Registration, version block and members come with the control object.
    .controlClsid = {},
    .controlProgId = "TarvelPActiveX.TarvelPActiveXCtrl.1",
    .controlTypeName = nullptr,
    .typeLibId = {},
    .typeLibVersion = nullptr,
    .typeLibName = "TarvelPActiveXLib",
    .typeLibHelpFile = nullptr,
    .dispatchIid = {},
    .eventsIid = {},
    .propPageClsid = {},
    .propPageProgId = "TarvelPActiveX.TarvelPActiveXPropPage.1",
    .propPageTypeName = nullptr,
    .miscStatus = 0,

    .aboutCaption = nullptr,
    .aboutText = nullptr,
    .fileVersion = nullptr,
    .fileDescription = nullptr,
    .internalName = nullptr,
    .originalFilename = nullptr,

    .members = nullptr,
    .remapFrom = 0,
    .remap = {},

    .watchedUsbId = {0x04B4, 0x0016},

    .net = nullptr,
    .usb = &kTarvelPUsb,

    .traits = {},
};

}  // namespace

const ModelValues& TarvelPValues() {
    static const ModelValues row = [] {
        ModelValues v = kTarvelP;
        v.traits.buffer = TarvelPBufferModel();
        v.traits.holdsDeviceEvents = true;
        return v;
    }();
    return row;
}
