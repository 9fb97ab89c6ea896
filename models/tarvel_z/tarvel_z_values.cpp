#include "models/tarvel_z/tarvel_z_values.h"

namespace {

// Set 0 is chosen when its data file is present, set 1 otherwise.
constexpr UsbFirmwareSet kTarvelZFirmware[] = {
    {.startBoot = "tvzst.bin", .firmware = "tvz.bin", .dataFile = "tvz.dat", .calibration = "tvzcal.bin",
     .upgrade = "tvzupg.bin"},
    {.startBoot = "tvz1st.bin", .firmware = "tvz1.bin", .dataFile = "tvz1.dat", .calibration = "tvz1cal.bin",
     .upgrade = "tvz1upg.bin"},
};

constinit const UsbLinkValues kTarvelZUsb{
    .vendorId = 0x04B4,
    .productId = 0x0013,
    .searchMutex = "Tarvel-Z USB",
    .slotMutex = "Tarvel-Z USB%s",
    .chipFirmware = "qlxmaster_tvz.bix",
    .chipFirmwareFallback = "qlxmaster.bix",
    .driverVersionThreshold = 0x03040163,
    .checksBootHeader = false,
    .pauseBeforeEepromMs = 0,
    .resetsPipeBeforeEeprom = true,
    .firmwareSets = kTarvelZFirmware,
    .packageFilePattern = nullptr,

    .commandTimeoutMs = 3000,
    .operationPollMs = 3000,
    .blockTimeoutMs = 10000,
    .eepromTimeoutMs = 2000,

    // A failed frame or poll is reported, as the other USB controls do.
    .textFrameSendFailed = "USB CMD Send Timeout Error.",
    .textFrameReplyFailed = "USB ACK Receive Timeout Error.",
    .textPollSendFailed = "USB CMD Send Timeout Error.",
    .textPollReplyFailed = "USB ACK Receive Timeout Error.",
    .frameFailureSearchesAgain = false,
    // A refused boot frame never counts as a loaded firmware.
    .testsBootState = true,
    .bootRepliesReportFirmware = false,
    .firmwareTag = nullptr,
    .lowestProtectingFirmware = "TVW-1110-18A",
    .replyLayout = UsbReplyLayout::OneLayout,
    .selectCarriesFourValues = true,
    .buildsPartitionFrames = false,
    .pollTimeoutFixed = true,
    .pollLogsOperation = true,
    .pollEndWaitMs = 2000,
    .loadEndWaitMs = 100,
    .reportsDeviceEventsWhileRunning = true,
    .dataSegmentationOption = false,
};

// What the link and the device library read of the model; the control's
// registration identities and member table come with the control object.
constinit const ModelValues kTarvelZ{
    .modelName = "Tarvel-Z",
    .shortForm = "tvz",

    .libraryCacheFile = "select_tvz.dat",
    .libraryCacheFilePerUnit = "select%d_tvz.dat",

    .captionError = "Tarvel-Z Error",
    .captionWarning = "Tarvel-Z Warning",
    .captionInformation = "Tarvel-Z Information",
    .captionQuestion = "Tarvel-Z Question",
    .textNotFound = "Not find Tarvel-Z.",
    .mergeEquipmentLine = nullptr,
    .drawText = nullptr,
    .checksumTargetLabel = "Tarvel-Z",
    .libraryListLabel = "Tarvel-Z List",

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

    .watchedUsbId = {0x04B4, 0x0013},

    .net = nullptr,
    .usb = &kTarvelZUsb,

    .traits = {},
};

}  // namespace

const ModelValues& TarvelZValues() { return kTarvelZ; }
