/*
 * Downloads firmware into all open units, from a folder or from a zip. Both ways first look for
 * the data file of the model's first two firmware sets, and the one found decides which set is
 * used. That set and the mode give a list of files with load addresses, and every file is gathered
 * before the first command goes out. Send then runs the fixed sequence of boot command, wait,
 * loads and run command. The same data-file test tells the folder dialog which paths can be
 * picked.
 */
#include "models/tarvel_z/tvz_firmware.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "control/core/package_reader.h"
#include "control/usb/usb_command_texts.h"
#include "control/usb/usb_firmware.h"

namespace tvz {

using tvusb::CUSBLibrary;
using tvusb::FirmwareFile;

namespace {

constexpr uint32_t kStartBootLoad = 0x34000000;
constexpr uint32_t kFirmwareLoad = 0x34040000;
constexpr uint32_t kDebugLoad = 0x30000000;  // debug firmware and calibration image
constexpr uint32_t kUpgradeLoad = 0x31000000;
// Data file of set 0 / set 1: normal and start boot, debug and calibration.
constexpr uint32_t kDataLoad[2] = {0x34200000, 0x34400000};
// Indexed by the set number like kDataLoad, so an index above 1 must be turned away before either
// table is read.
constexpr uint32_t kDataDebugLoad[2] = {0x30200000, 0x30400000};

// Calibration counts as debugging, so it shares the debug boot and run commands and the debug data
// addresses.
bool Debugging(FirmwareMode mode) { return mode == FirmwareMode::DebugBoot || mode == FirmwareMode::Calibration; }

// Sends the frame to every open unit in list order; the first failure ends
// it (the frame layer has said what came back, if anything).
BOOL SendToAllUnits(CUSBLibrary& units, uint32_t code) {
    // A failure is not rolled back: when the second of three units refuses, the first has already
    // taken the command and the third never gets it.
    for (const auto& unit : units.units) {
        if (!units.SendCommandFrame(*unit, code, 0, 0)) {
            units.Log(units.UnitName(*unit) +
                      (tvusb::RefusedByState(*unit) ? " refused " : " gave no usable answer to ") +
                      tvusb::CommandText(code) + " of the firmware download.");
            return FALSE;
        }
    }
    return TRUE;
}

// Expects `files` to hold an entry for each name in `loads`, because files.at throws on a missing
// one; both download functions fill it that way. The first failure ends the sequence, so the run
// command goes out only after every file is loaded.
BOOL Send(CUSBLibrary& units, FirmwareMode mode, const std::vector<FirmwareLoad>& loads,
          const std::map<std::string, FirmwareFile>& files) {
    if (!SendToAllUnits(units, Debugging(mode) ? tvusb::UC_DEBUG_BOOT : tvusb::UC_START_BOOT)) return FALSE;
    // The wait separates the boot command from the first load, which otherwise would follow at
    // once.
    units.Wait(kPrepareWaitMs);
    for (const FirmwareLoad& load : loads)
        if (!tvusb::LoadFirmwareFile(units, load.address, files.at(load.name))) return FALSE;
    return SendToAllUnits(units, Debugging(mode) ? tvusb::UC_RUN_DEBUG : tvusb::UC_RUN);
}

// The pointer leads into link.firmwareSets and stays valid only while that list is unchanged. An
// index past the end gives null.
const UsbFirmwareSet* SetAt(const UsbLinkValues& link, size_t index) {
    return index < link.firmwareSets.size() ? &link.firmwareSets[index] : nullptr;
}

// The data file of the first two sets that `holds` says is there.
std::optional<size_t> SetOf(const UsbLinkValues& link, const std::function<bool(const char*)>& holds) {
    const UsbFirmwareSet* set0 = SetAt(link, 0);
    const UsbFirmwareSet* set1 = SetAt(link, 1);
    // The && chain keeps `holds` from being called with a null name. Both sets are tested before
    // the choice, even when set 0 already matches.
    return ChooseFirmwareSet(set0 && set0->dataFile && holds(set0->dataFile),
                             set1 && set1->dataFile && holds(set1->dataFile));
}

// Whether the model's set has a file for every load of the mode.
bool AllNamed(CUSBLibrary& units, const std::vector<FirmwareLoad>& loads) {
    // all_of is true for an empty list, so emptiness is tested separately; FirmwareLoadsOf returns
    // an empty list for a set it cannot serve.
    const bool named =
        !loads.empty() && std::all_of(loads.begin(), loads.end(), [](const FirmwareLoad& l) { return l.name; });
    if (!named) units.Log("The firmware set has no file for this download mode.");
    return named;
}

// The zip entries named `names` in memory; false with the reason logged when
// the zip cannot be read or an entry is too large.
bool ReadEntries(CUSBLibrary& units, const std::string& zipPath, const std::vector<std::string>& names,
                 std::map<std::string, std::string>& out) {
    // NoFiles still counts as a successful read. The callers find out what is missing by looking
    // the names up in `out`.
    switch (tvfw::ReadZipEntries(zipPath, names, tvusb::kMaxFirmwareFileBytes, out)) {
        case tvfw::PackageStatus::Ok:
        case tvfw::PackageStatus::NoFiles: return true;
        case tvfw::PackageStatus::TooLarge:
            units.Log("A firmware file in " + zipPath + " is larger than " +
                      std::to_string(tvusb::kMaxFirmwareFileBytes) + " bytes.");
            return false;
        default: units.Log("Cannot read zip file " + zipPath + "."); return false;
    }
}

}  // namespace

// When several flags are set, the first in this order wins: start boot and debug boot together
// give StartBoot. No flag gives Normal.
FirmwareMode FirmwareModeOf(bool startBoot, bool debugBoot, bool calibration) {
    if (startBoot) return FirmwareMode::StartBoot;
    if (debugBoot) return FirmwareMode::DebugBoot;
    if (calibration) return FirmwareMode::Calibration;
    return FirmwareMode::Normal;
}

// Set 0 wins when the data files of both sets are there.
std::optional<size_t> ChooseFirmwareSet(bool hasSet0Data, bool hasSet1Data) {
    if (hasSet0Data) return 0;
    if (hasSet1Data) return 1;
    return std::nullopt;
}

// The order of the list is the order of loading. Normal mode with set 1 gives the firmware at
// 0x34040000, the data at 0x34400000 and the upgrade at 0x31000000. Calibration with set 0 gives
// the calibration image at 0x30000000 and the data at 0x30200000. A name may be null here, which
// AllNamed catches later.
std::vector<FirmwareLoad> FirmwareLoadsOf(const UsbLinkValues& link, size_t setIndex, FirmwareMode mode) {
    const UsbFirmwareSet* set = SetAt(link, setIndex);
    if (!set || setIndex > 1) return {};
    const FirmwareLoad data{set->dataFile, Debugging(mode) ? kDataDebugLoad[setIndex] : kDataLoad[setIndex]};
    switch (mode) {
        case FirmwareMode::DebugBoot: return {{set->firmware, kDebugLoad}, data};
        case FirmwareMode::Calibration: return {{set->calibration, kDebugLoad}, data};
        case FirmwareMode::StartBoot:
            return {{set->startBoot, kStartBootLoad}, {set->firmware, kFirmwareLoad}, data,
                    {set->upgrade, kUpgradeLoad}};
        case FirmwareMode::Normal: break;
    }
    return {{set->firmware, kFirmwareLoad}, data, {set->upgrade, kUpgradeLoad}};
}

// Only the data file is looked for, so a path that can be picked may still fail in the download
// when another file of the set is absent.
bool FirmwareSourceSelectable(const UsbLinkValues& link, const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return SetOf(link, [&](const char* name) { return tvfw::FindFolderFile(path, name).has_value(); })
            .has_value();
    return SetOf(link, [&](const char* name) { return tvfw::ZipHoldsEntry(path, name); }).has_value();
}

BOOL DownloadFirmwareFolder(CUSBLibrary& units, const std::string& folder, FirmwareMode mode) {
    const UsbLinkValues& link = units.Link();
    const std::optional<size_t> set = SetOf(link, [&](const char* name) {
        const std::optional<std::string> path = tvfw::FindFolderFile(folder, name);
        std::error_code ec;
        // The name must belong to a regular file; a subfolder with the data file's name does not
        // select the set.
        return path && std::filesystem::is_regular_file(*path, ec);
    });
    if (!set) {
        units.Log("No firmware data file in " + folder + ".");
        return FALSE;
    }
    const std::vector<FirmwareLoad> loads = FirmwareLoadsOf(link, *set, mode);
    std::map<std::string, FirmwareFile> files;
    if (!AllNamed(units, loads)) return FALSE;
    // All files are taken before Send, so a missing one ends the download before any unit has been
    // told to boot.
    for (const FirmwareLoad& load : loads)
        if (!tvusb::TakeFolderFile(units, folder, load.name, tvusb::kMaxFirmwareFileBytes, files[load.name]))
            return FALSE;
    return Send(units, mode, loads, files);
}

// Reads the zip twice: first for the data files alone, to choose the set, then for all the files
// that the set and mode need.
BOOL DownloadFirmwareZip(CUSBLibrary& units, const std::string& zipPath, FirmwareMode mode) {
    const UsbLinkValues& link = units.Link();
    std::vector<std::string> dataNames;
    for (size_t i = 0; i < 2; ++i)
        if (const UsbFirmwareSet* s = SetAt(link, i); s && s->dataFile) dataNames.emplace_back(s->dataFile);
    std::map<std::string, std::string> found;
    if (!ReadEntries(units, zipPath, dataNames, found)) return FALSE;
    const std::optional<size_t> set = SetOf(link, [&](const char* name) { return found.count(name) > 0; });
    if (!set) {
        units.Log("No firmware data file in " + zipPath + ".");
        return FALSE;
    }
    const std::vector<FirmwareLoad> loads = FirmwareLoadsOf(link, *set, mode);
    // Must come before the names are copied, since building a std::string from a null name is
    // undefined.
    if (!AllNamed(units, loads)) return FALSE;
    std::vector<std::string> names;
    for (const FirmwareLoad& load : loads) names.emplace_back(load.name);
    std::map<std::string, std::string> entries;
    if (!ReadEntries(units, zipPath, names, entries)) return FALSE;
    std::map<std::string, FirmwareFile> files;
    for (const std::string& name : names) {
        auto it = entries.find(name);
        // ReadEntries does not fail for an absent entry, so each name is checked here, still ahead
        // of the first command to the units.
        if (it == entries.end()) {
            units.Log("Firmware file " + name + " is not in " + zipPath + ".");
            return FALSE;
        }
        files[name] = FirmwareFile{.name = name, .path = {}, .data = std::move(it->second)};
    }
    return Send(units, mode, loads, files);
}

}  // namespace tvz
