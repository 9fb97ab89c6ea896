// The firmware set of a USB unit (start boot loader and firmware image) from
// a folder or a zip file, and the boot sequence that loads it into every open
// unit.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "control/core/model_values.h"
#include "control/usb/usb_link.h"

namespace tvusb {

// Load and run addresses of the boot sequence.
constexpr uint32_t kStartBootAddress = 0x34000000;
constexpr uint32_t kFirmwareAddress = 0x34040000;
constexpr uint32_t kDebugFirmwareAddress = 0x30000000;
// The wait after the boot-loader frames.
constexpr uint32_t kBootEnterWaitMs = 1000;
// Largest firmware file taken, from a folder or a zip file.
constexpr uint64_t kMaxFirmwareFileBytes = 0x7FFFFFFF;

// One file of the set: a file on disk (path) or a zip entry read in memory.
struct FirmwareFile {
    std::string name;  // as the load logs it
    std::string path;  // empty: `data` holds the bytes
    std::string data;
};

// The files of a set, checked before anything goes to a unit.
struct FirmwareFiles {
    std::optional<FirmwareFile> startBoot;
    FirmwareFile firmware;
};

// The file `name` of a folder (matched ignoring case): there, regular and at
// most maxBytes. FALSE with the reason logged.
BOOL TakeFolderFile(CUSBLibrary& units, const std::string& folder, const char* name, uint64_t maxBytes,
                    FirmwareFile& out);
// Sends a file of a set to every open unit with the load frame at `address`.
BOOL LoadFirmwareFile(CUSBLibrary& units, uint32_t address, const FirmwareFile& file,
                      const std::atomic<int32_t>* runFlag = nullptr);

// Whether a folder (its file names matched ignoring case) or a zip file holds
// the set's firmware image: the folder chooser's check.
bool FirmwareSelectable(const std::string& path, const UsbFirmwareSet& set);

// The set's files of a folder: the firmware image and, with startBoot, the
// start boot loader must be there, regular and at most maxBytes. FALSE with
// the reason logged.
BOOL ReadFirmwareFolder(CUSBLibrary& units, const std::string& folder, const UsbFirmwareSet& set, bool startBoot,
                        FirmwareFiles& out, uint64_t maxBytes = kMaxFirmwareFileBytes);
// The same from the entries of a zip file, read in memory.
BOOL ReadFirmwareZip(CUSBLibrary& units, const std::string& zipPath, const UsbFirmwareSet& set, bool startBoot,
                     FirmwareFiles& out, uint64_t maxBytes = kMaxFirmwareFileBytes);

// The boot sequence on every open unit in list order: the boot-loader frame
// (0x7001, or 0xAA55AA55 in debug boot), the wait, the start boot loader
// when there is one, the firmware image, the run frame (0x31000000, or
// 0x30000000 in debug boot). A unit refusing the boot-loader frame sends the
// units that took it back to their firmware with the run frame, so none is
// left in its boot loader; a failed load sends no run frame.
BOOL RunBootSequence(CUSBLibrary& units, const FirmwareFiles& files, bool debugBoot,
                     const std::atomic<int32_t>* runFlag = nullptr);

// Whether every open unit runs firmware of the model (its identifier begins
// with the model's tag); a package failure stops a firmware download only
// then. A unit that has not told its identifier since the search opened it
// is asked with a status frame first.
bool AllUnitsRunModelFirmware(CUSBLibrary& units);

}  // namespace tvusb
