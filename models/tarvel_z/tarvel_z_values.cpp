/*
 * Supplies the description of one control model that the shared control code runs on: names,
 * identifiers, texts, USB timing and firmware files. The tables feed kTarvelZUsb, kTarvelZ points
 * to that row, and TarvelZValues hands out a copy of kTarvelZ completed with the buffer model and
 * editor settings. Other files can reach the data only through that function, because the rows
 * have internal linkage, and kTarvelZ alone still has empty traits.
 */
#include "models/tarvel_z/tarvel_z_values.h"

#include "models/tarvel_z/tvz_buffer_model.h"
#include "models/tarvel_z/tvz_dispatch_table.h"

namespace {

// Set 0 is chosen when its data file is present, set 1 otherwise.
constexpr UsbFirmwareSet kTarvelZFirmware[] = {
    {.startBoot = "tvzst.bin", .firmware = "tvz.bin", .dataFile = "tvz.dat", .calibration = "tvzcal.bin",
     .upgrade = "tvzupg.bin"},
    {.startBoot = "tvz1st.bin", .firmware = "tvz1.bin", .dataFile = "tvz1.dat", .calibration = "tvz1cal.bin",
     .upgrade = "tvz1upg.bin"},
};

// What the units report at reply offset 2 while they run a command.
constexpr UsbReplyOperation kTarvelZOperations[] = {
    {128, 0x10001, "Blank Start ..."},   {129, 0x10002, "Program Start ..."},
    {130, 0x10003, "Read Start ..."},    {131, 0x10004, "Verify Start ..."},
    {133, 0x10005, "Erase Start ..."},   {139, 0x10020, "IDCheck Start ..."},
    {140, 0x10010, "ReadDevice Start ..."}, {144, 0x10011, "Checksum/CRC Start ..."},
};

// Initialised as a constant, so kTarvelZ can hold its address without depending on start-up order.
// Through replyOperations a unit reply of 128, for example, stands for code 0x10001 and "Blank
// Start ...". Designated initialisers have to keep the member order of UsbLinkValues.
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
    .lowestProtectingFirmware = nullptr,
    .replyLayout = UsbReplyLayout::OneLayout,
    .selectCarriesFourValues = true,
    .buildsPartitionFrames = false,
    .pollTimeoutFixed = true,
    .pollLogsOperation = true,
    .pollEndWaitMs = 2000,
    .replyOperations = kTarvelZOperations,
    .loadEndWaitMs = 100,
    .reportsDeviceEventsWhileRunning = true,
    .dataSegmentationOption = false,
    .eepromWriteAnswerTest = false,
    .idCheckPauseMs = 2000,
    .breakPauseMs = 2000,
    .selectParameter = 0x34200000,
};

// constinit demands a constant expression, and TarvelZBufferModel() is an ordinary function, so
// traits stays empty here and is filled in TarvelZValues. The file version, description, internal
// name and original filename also stand in kVersionBlock of module_z.cpp; a change in one place
// has to be made in the other too.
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
    .drawText = "Tarvel-Z ActiveX",
    .checksumTargetLabel = "Tarvel-Z",
    .libraryListLabel = "Tarvel-Z List",

    .controlClsid = MakeGuid("{9AF43F9B-421E-408B-9941-5122A177CFD9}"),
    .controlProgId = "TARVELZACTIVEX.TarvelZActiveXCtrl.1",
    .controlTypeName = "TarvelZActiveX Control",
    .typeLibId = MakeGuid("{4C1B6E52-7A0D-4F33-9E8B-2D5A61C70F14}"),
    .typeLibVersion = "1.0",
    .typeLibName = "TARVELZACTIVEXLib",
    .typeLibHelpFile = "TarvelZActiveX.hlp",
    .dispatchIid = MakeGuid("{B83E0F27-5C64-4D19-A2F1-6E07D94B3A58}"),
    .eventsIid = MakeGuid("{71D2C5A9-0E3B-4B86-8F4D-C9A1B26E5F03}"),
    .propPageClsid = MakeGuid("{E5A08D3C-91F7-4A2E-B64C-3F8D0172AB96}"),
    .propPageProgId = "TARVELZACTIVEX.TarvelZActiveXPropPage.1",
    .propPageTypeName = "TarvelZActiveX Property Page",
    .miscStatus = 0x20191,

    .aboutCaption = "About TarvelZActiveX Control",
    .aboutText = "Tarvel-Z ActiveX Control, Version 1.1",
    .fileVersion = "2, 5, 3, 0",
    .fileDescription = "Tarvel-Z ActiveX Control Module",
    .internalName = "Tarvel-Z ActiveX",
    .originalFilename = "TarvelZActiveX.OCX",

    .members = &TarvelZMembers,
    .remapFrom = 0,
    .remap = {},

    .deviceInterfaceClass = MakeGuid("{8E41B07C-D52F-4A93-B6E8-1F3C92A5D047}"),

    .net = nullptr,
    .usb = &kTarvelZUsb,

    .traits = {},
};

}  // namespace

const ModelValues& TarvelZValues() {
    // The lambda runs once, on the first call, and lets the row be const although it is built in
    // steps. Initialisation of a local static is thread-safe, and later calls return the same
    // object.
    static const ModelValues row = [] {
        ModelValues v = kTarvelZ;
        // The buffer row is itself a local static built on first use, so asking for it here works
        // whatever order the files are initialised in.
        v.traits.buffer = TarvelZBufferModel();
        v.traits.editor.keepPagePastEnd = true;
        v.traits.editor.closeButton = "Close";
        v.traits.editor.addressLabel = "Current Address(h) : ";
        v.traits.editor.hexFieldLabels = true;
        v.traits.editor.selectColumns = {{{"Device", 3}, {"Package", 5}, {"Adapter / Module", 2}}};
        v.traits.editor.headerDotsForEmptyNotes = true;
        // Separate from reportsDeviceEventsWhileRunning in kTarvelZUsb, which is also true;
        // changing one flag leaves the other as it is.
        v.traits.reportsDeviceEventsDuringCommand = true;
        return v;
    }();
    return row;
}
