// The Tarvel-Z firmware download: the two file sets of a folder or zip file,
// the files each mode sends with their load addresses, and the sequence that
// loads them into every open unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/usb/usb_link.h"

namespace tvz {

enum class FirmwareMode { Normal, StartBoot, DebugBoot, Calibration };

// The first flag set decides the mode; none set is a normal download.
FirmwareMode FirmwareModeOf(bool startBoot, bool debugBoot, bool calibration);

// One file a download sends: its name in the set and its load address.
struct FirmwareLoad {
    const char* name;
    uint32_t address;
};

// The index of the set chosen by the data files present (set 0 wins when
// both are); nothing when neither is.
std::optional<size_t> ChooseFirmwareSet(bool hasSet0Data, bool hasSet1Data);

// The files of the mode in the order they are sent, from the set `setIndex`
// of the model's sets.
std::vector<FirmwareLoad> FirmwareLoadsOf(const UsbLinkValues& link, size_t setIndex, FirmwareMode mode);

// Whether a folder or a zip file holds the data file of either set: the
// folder chooser's check.
bool FirmwareSourceSelectable(const UsbLinkValues& link, const std::string& path);

// The download from a folder or from the entries of a zip file: every file of
// the mode must be there before anything is sent; then the prepare frame to
// every unit, the wait, the files, the run frame. FALSE at the first failure,
// with the reason logged.
BOOL DownloadFirmwareFolder(tvusb::CUSBLibrary& units, const std::string& folder, FirmwareMode mode);
BOOL DownloadFirmwareZip(tvusb::CUSBLibrary& units, const std::string& zipPath, FirmwareMode mode);

// Wait between the prepare frames and the first file.
constexpr uint32_t kPrepareWaitMs = 500;

}  // namespace tvz
