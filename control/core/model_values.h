// Every text and value by which one model differs from another: one row per
// model, with what every control has, the values of its link (network or USB)
// and its traits. The control sources take them from here; another model is
// one more row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "control/buffer/base/buffer_model.h"
#include "control/dialogs/logic/editor_rules.h"
#include "platform/devnotify.h"
#include "platform/dispatch.h"
#include "platform/wintypes.h"

// A member whose DISPID in a model differs from the Tarvel-K control's.
struct DispidRemap {
    DISPID kId;      // the Tarvel-K DISPID the control binds it by
    DISPID modelId;  // the model's own DISPID of it
};

// Driver interface of the USB programmers that the networked controls watch
// for arrival and removal. Each USB model's units come through a driver class
// of the model's own (its row), so a unit is reported once, by its own control.
constexpr GUID DeviceInterfaceClass = MakeGuid("{A355ED61-94A6-4B4E-8076-3DFA723B33EE}");

// What a networked model's link needs: its protocol token and keys, its
// connection mutex, its firmware package and the texts naming its units.
struct NetLinkValues {
    const char* protocolToken;
    const char* restartDataKey;
    const char* restartExeKey;
    const char* lowestCompressedFirmware;  // oldest unit firmware that takes compressed transfers
    const char* connectionMutex;

    const char* packageListFile;
    // Control file of a firmware package folder, with its leading backslash as
    // the package lists spell it; strip it before joining to a folder.
    const char* packageControlFile;
    const char* packageControlEntry;  // its name inside a zip package (lower case)

    const char* textNotNetworkMode;
    const char* textUartMode;
    const char* unitLabelFormat;  // "%d": unit number, "%s": address
    const char* networkUnit1Label;
    const char* networkUnit2Label;
};

// One file set of a USB model's firmware folder or zip; a role the set does
// not have is null.
struct UsbFirmwareSet {
    const char* startBoot;
    const char* firmware;
    // The library package; where a model has two sets, the file whose
    // presence chooses the set.
    const char* dataFile;
    const char* calibration;
    const char* upgrade;
};

// An operation a model's units report in their replies (reply offset 2) while
// they run a command, with the line the poll logs when it starts.
struct UsbReplyOperation {
    uint16_t operation;
    uint32_t command;
    const char* startLine;
};

// How a model's units answer a command frame.
enum class UsbReplyLayout : uint8_t {
    // 0x4001, 0xB001, 0xC001, 0xE001 put a u32 over start and site mask and
    // the u16 at 12 into the CRC; the others fill every field (Tarvel-W).
    TwoLayouts,
    // As TwoLayouts, but the u32 group takes nothing else (the CRC stays 0).
    TwoLayoutsNoCrc,
    // Every code fills every field alike.
    OneLayout,
};

// What a USB model's link needs: the ids of its units' interface chip, its
// mutexes, the chip's firmware, its own firmware sets, its time-outs and the
// points in which its link behaves differently.
struct UsbLinkValues {
    uint16_t vendorId;
    uint16_t productId;
    const char* searchMutex;
    const char* slotMutex;  // "%s": the unit's bus and port path
    const char* chipFirmware;
    const char* chipFirmwareFallback;
    uint32_t driverVersionThreshold;  // an installed driver below it is reinstalled
    bool checksBootHeader;            // a unit's EEPROM must start with the chip's boot header
    uint32_t pauseBeforeEepromMs;     // after the chip firmware load of a slot
    bool resetsPipeBeforeEeprom;      // EEPROM reads and writes clear the endpoint's halt first
    std::span<const UsbFirmwareSet> firmwareSets;
    const char* packageFilePattern;  // library package files; null: none

    uint32_t commandTimeoutMs;    // command frames and their replies
    uint32_t operationPollMs;     // status polls of the device operations
    uint32_t blockTimeoutMs;      // 32 KB data blocks
    uint32_t eepromTimeoutMs;     // unit EEPROM reads and writes

    // Texts of a failed frame and of a failed poll exchange; null: not reported.
    const char* textFrameSendFailed;
    const char* textFrameReplyFailed;
    const char* textPollSendFailed;
    const char* textPollReplyFailed;
    // A failed frame exchange also asks the host to search again.
    bool frameFailureSearchesAgain;
    // Boot commands succeed only with state 0, 1 or 3 (else on any reply).
    bool testsBootState;
    // Boot command replies still report the firmware identifier.
    bool bootRepliesReportFirmware;
    // The firmware identifier must begin with it ("TVW"); null: not tested.
    const char* firmwareTag;
    // Oldest unit firmware that takes the EEPROM protect commands; null: no
    // unit takes them.
    const char* lowestProtectingFirmware;
    UsbReplyLayout replyLayout;
    // The select frame carries four values (else three) and the partitioned
    // transfer frames are built.
    bool selectCarriesFourValues;
    bool buildsPartitionFrames;
    // Polls use commandTimeoutMs whatever the caller asks.
    bool pollTimeoutFixed;
    // The poll logs the operation the slowest unit runs, waits pollEndWaitMs
    // when all are done, polls the rest of a pass after a stop (within a
    // short budget) and takes the start mask only from a site word other
    // than 0 and 0xFFFF.
    bool pollLogsOperation;
    uint32_t pollEndWaitMs;
    // The operations the units report, where the model's units are known to
    // report them (empty: the reply operation is stored, never read). A reply
    // to one of these commands that carries another of them answers another
    // frame.
    std::span<const UsbReplyOperation> replyOperations = {};
    // Pause after the last block of a memory load.
    uint32_t loadEndWaitMs;
    // Unit arrival and removal are reported also while a command runs.
    bool reportsDeviceEventsWhileRunning;
    // The option dialog's USB page has the "USB Data Segmentation" box.
    bool dataSegmentationOption;
    // The EEPROM dialog's write first has the unit answer the query frame.
    bool eepromWriteAnswerTest = true;

    // Device operations: the ID check pauses between its poll and the site
    // check; a break pauses after its frames.
    uint32_t idCheckPauseMs = 0;
    uint32_t breakPauseMs = 0;
    // Parameter of the device selection frame.
    uint32_t selectParameter = 0;
    // Each library package file sent is logged ("<name> Downloading ...").
    bool logsPackageFiles = false;
};

// Where a model behaves differently inside code every control shares.
struct ModelTraits {
    // ReleaseBufferFile takes no argument and always releases the whole file.
    bool releaseAlwaysWhole;
    // The unit search's operation-state message carries the unit count in
    // lParam (0 otherwise).
    bool findReportsUnitCount;
    // Where its buffer differs (all defaults: the Tarvel-K control's).
    tvbuf::BufferModel buffer{};
    // Where its buffer editor differs.
    dialogs::EditorRules editor{};
    // Unit arrival and removal during a command are reported at once, for the
    // log; the host searches when the command has ended (else dropped).
    bool reportsDeviceEventsDuringCommand = false;
};

// One model's row: what every control has, its link's values and its traits.
struct ModelValues {
    const char* modelName;  // "Tarvel-K"
    const char* shortForm;  // "tvk", in file names

    // Files.
    const char* libraryCacheFile;
    const char* libraryCacheFilePerUnit;  // "%d": unit number

    // Captions and texts naming the model.
    const char* captionError;
    const char* captionWarning;
    const char* captionInformation;
    const char* captionQuestion;
    const char* textNotFound;
    const char* mergeEquipmentLine;
    const char* drawText;
    const char* checksumTargetLabel;
    const char* libraryListLabel;

    // Registration identities.
    CLSID controlClsid;
    const char* controlProgId;
    const char* controlTypeName;
    GUID typeLibId;
    const char* typeLibVersion;
    const char* typeLibName;
    const char* typeLibHelpFile;
    IID dispatchIid;
    IID eventsIid;
    CLSID propPageClsid;
    const char* propPageProgId;
    const char* propPageTypeName;
    DWORD miscStatus;

    // About box and version block.
    const char* aboutCaption;
    const char* aboutText;
    const char* fileVersion;
    const char* fileDescription;
    const char* internalName;
    const char* originalFilename;

    // Dispatch members of the control.
    std::span<const platform::MemberInfo> (*members)();
    // The control binds its members by their Tarvel-K DISPIDs. From remapFrom
    // on (0: none) the model's DISPIDs are those of `remap`, and a member the
    // list leaves out is not one of the model's.
    DISPID remapFrom;
    std::span<const DispidRemap> remap;

    // The device-interface class whose arrivals and removals the control
    // reports. A USB model's own unit driver class stands for its units' USB
    // ids (`usb`) on this system; the networked models' class stands for none.
    GUID deviceInterfaceClass;

    // Exactly one of the two: the model's units are networked or on USB.
    const NetLinkValues* net;
    const UsbLinkValues* usb;

    ModelTraits traits;
};

// The model's DISPID of the member that the control binds by the Tarvel-K
// DISPID `kId`; nothing when the model has no such member.
std::optional<DISPID> ModelDispid(const ModelValues& values, DISPID kId);
