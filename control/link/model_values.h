// Every text and value by which one networked model differs from another. The
// control sources take them from here; a second model is one more table.
#pragma once

#include <optional>
#include <span>

#include "control/buffer/package_variant.h"
#include "platform/devnotify.h"
#include "platform/dispatch.h"
#include "platform/wintypes.h"

// A member whose DISPID in a model differs from the Tarvel-K control's.
struct DispidRemap {
    DISPID kId;      // the Tarvel-K DISPID the control binds it by
    DISPID modelId;  // the model's own DISPID of it
};

// Driver interface of the USB programmers, watched by every control for
// arrival and removal.
constexpr GUID DeviceInterfaceClass = MakeGuid("{A355ED61-94A6-4B4E-8076-3DFA723B33EE}");

struct ModelValues {
    const char* modelName;  // "Tarvel-K"
    const char* shortForm;  // "tvk", in file names

    // Protocol and firmware update.
    const char* protocolToken;
    const char* restartDataKey;
    const char* restartExeKey;
    const char* lowestCompressedFirmware;  // oldest unit firmware that takes compressed transfers
    const char* connectionMutex;

    // Files.
    const char* libraryCacheFile;
    const char* libraryCacheFilePerUnit;  // "%d": unit number
    const char* packageListFile;
    // Control file of a firmware package folder, with its leading backslash as
    // the package lists spell it; strip it before joining to a folder.
    const char* packageControlFile;
    const char* packageControlEntry;  // its name inside a zip package (lower case)

    // Captions and texts naming the model.
    const char* captionError;
    const char* captionWarning;
    const char* captionInformation;
    const char* captionQuestion;
    const char* textNotFound;
    const char* textNotNetworkMode;
    const char* textUartMode;
    const char* unitLabelFormat;  // "%d": unit number, "%s": address
    const char* mergeEquipmentLine;
    const char* drawText;
    const char* checksumTargetLabel;
    const char* networkUnit1Label;
    const char* networkUnit2Label;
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
    // ReleaseBufferFile takes no argument and always releases the whole file.
    bool releaseAlwaysWhole;
    // The unit search's operation-state message carries the unit count in
    // lParam (0 otherwise).
    bool findReportsUnitCount;

    // USB ids that stand for DeviceInterfaceClass on this system.
    platform::UsbIdFilter watchedUsbId;

    // Where its image-package code differs (all off: the Tarvel-K control's).
    tvbuf::PackageVariant packageVariant{};
};

const ModelValues& TarvelKValues();

// The model's DISPID of the member that the control binds by the Tarvel-K
// DISPID `kId`; nothing when the model has no such member.
std::optional<DISPID> ModelDispid(const ModelValues& values, DISPID kId);
