#include "models/tarvel_w/tarvel_w_values.h"

#include "models/tarvel_w/tvw_buffer_model.h"

namespace {

constexpr UsbFirmwareSet kTarvelWFirmware[] = {
    {.startBoot = "tvwst_1.bin", .firmware = "tvw_1.bin", .dataFile = "tvw_1.dat", .calibration = nullptr,
     .upgrade = nullptr},
};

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
    .mergeEquipmentLine = nullptr,
    .drawText = nullptr,
    .checksumTargetLabel = "Tarvel-W",
    .libraryListLabel = "Tarvel-W List",

    .controlClsid = {},
    .controlProgId = nullptr,
    .controlTypeName = nullptr,
    .typeLibId = {},
    .typeLibVersion = nullptr,
    .typeLibName = nullptr,
    .typeLibHelpFile = nullptr,
    .dispatchIid = {},
    .eventsIid = {},
    .propPageClsid = {},
    .propPageProgId = nullptr,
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

    .watchedUsbId = {0x04B4, 0x0015},

    .net = nullptr,
    .usb = &kTarvelWUsb,

    .traits = {},
};

}  // namespace

const ModelValues& TarvelWValues() {
    static const ModelValues row = [] {
        ModelValues v = kTarvelW;
        v.traits.buffer = TarvelWBufferModel();
        v.traits.editor.keepPagePastEnd = true;
        v.traits.holdsDeviceEvents = true;
        return v;
    }();
    return row;
}
