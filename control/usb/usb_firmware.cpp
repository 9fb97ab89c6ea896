/*
 * Finds the firmware of the USB units in a folder or a zip file and loads it into them.
 * ReadFirmwareFolder and ReadFirmwareZip fill the same FirmwareFiles, the first with paths and the
 * second with the bytes themselves, and LoadFirmwareFile chooses the way of sending by which of
 * the two is there. RunBootSequence puts the units into boot, loads the optional start boot and
 * then the firmware, and starts them. FirmwareSelectable judges a path beforehand, and
 * AllUnitsRunModelFirmware compares the identifiers the units report.
 */
#include "control/usb/usb_firmware.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <map>

#include "control/core/package_reader.h"
#include "control/usb/usb_command_texts.h"

namespace tvusb {

namespace fs = std::filesystem;

// Looks for the main firmware only. A path that passes can still fail in the read functions when a
// start boot is wanted and is not there.
bool FirmwareSelectable(const std::string& path, const UsbFirmwareSet& set) {
    if (path.empty() || !set.firmware) return false;
    std::error_code ec;
    // With the error code a path that does not exist gives false instead of throwing, and is then
    // tried as a zip file.
    if (fs::is_directory(path, ec)) return tvfw::FindFolderFile(path, set.firmware).has_value();
    return tvfw::ZipHoldsEntry(path, set.firmware);
}

BOOL TakeFolderFile(CUSBLibrary& units, const std::string& folder, const char* name, uint64_t maxBytes,
                    FirmwareFile& out) {
    const std::optional<std::string> path = tvfw::FindFolderFile(folder, name);
    if (!path) {
        units.Log(std::string("Firmware file ") + name + " is not in " + folder + ".");
        return FALSE;
    }
    std::error_code ec;
    const bool regular = fs::is_regular_file(*path, ec);
    // The size is asked only of a regular file. Both calls report through the same ec, so the test
    // below catches a failure of either.
    const uintmax_t size = regular ? fs::file_size(*path, ec) : 0;
    if (!regular || ec) {
        units.Log("Firmware file " + *path + " cannot be read.");
        return FALSE;
    }
    if (size > maxBytes) {
        units.Log("Firmware file " + *path + " is larger than " + std::to_string(maxBytes) + " bytes.");
        return FALSE;
    }
    // Only the path is kept; the empty data and the set path make LoadFirmwareFile send from the
    // file.
    out = FirmwareFile{.name = *path, .path = *path, .data = {}};
    return TRUE;
}

BOOL ReadFirmwareFolder(CUSBLibrary& units, const std::string& folder, const UsbFirmwareSet& set, bool startBoot,
                        FirmwareFiles& out, uint64_t maxBytes) {
    // Cleared before any check, so nothing of an earlier choice remains. A failure further down
    // can leave it partly filled, so it counts only when the result is TRUE.
    out = FirmwareFiles{};
    if (!set.firmware || (startBoot && !set.startBoot)) return FALSE;
    if (startBoot) {
        out.startBoot.emplace();
        if (!TakeFolderFile(units, folder, set.startBoot, maxBytes, *out.startBoot)) return FALSE;
    }
    return TakeFolderFile(units, folder, set.firmware, maxBytes, out.firmware);
}

BOOL ReadFirmwareZip(CUSBLibrary& units, const std::string& zipPath, const UsbFirmwareSet& set, bool startBoot,
                     FirmwareFiles& out, uint64_t maxBytes) {
    out = FirmwareFiles{};
    if (!set.firmware || (startBoot && !set.startBoot)) return FALSE;
    // Without a start boot the firmware name stands in both places, which keeps the array at its
    // fixed size; the lookups below then find the same entry twice.
    std::array<std::string, 2> names{set.firmware, startBoot ? set.startBoot : set.firmware};
    std::map<std::string, std::string> entries;
    switch (tvfw::ReadZipEntries(zipPath, names, maxBytes, entries)) {
        case tvfw::PackageStatus::Ok:
        // Not reported here, since the loop below names the file that is not in the zip.
        case tvfw::PackageStatus::NoFiles: break;
        case tvfw::PackageStatus::TooLarge:
            units.Log("A firmware file in " + zipPath + " is larger than " + std::to_string(maxBytes) + " bytes.");
            return FALSE;
        default: units.Log("Cannot read zip file " + zipPath + "."); return FALSE;
    }
    for (const std::string& name : names) {
        if (!entries.count(name)) {
            units.Log("Firmware file " + name + " is not in " + zipPath + ".");
            return FALSE;
        }
    }
    // Copied, and before the firmware is moved out: if both names are the same, they share one map
    // entry, and moving first could leave the start boot without its bytes.
    if (startBoot) out.startBoot = FirmwareFile{.name = set.startBoot, .path = {}, .data = entries[set.startBoot]};
    out.firmware = FirmwareFile{.name = set.firmware, .path = {}, .data = std::move(entries[set.firmware])};
    return TRUE;
}

BOOL LoadFirmwareFile(CUSBLibrary& units, uint32_t address, const FirmwareFile& file,
                      const std::atomic<int32_t>* runFlag) {
    // A set path decides for the file; otherwise the bytes are sent from memory and the name goes
    // along with them.
    if (!file.path.empty()) return units.SendFileToUnits(address, file.path, runFlag);
    return units.SendBufferToUnits(address, file.name, reinterpret_cast<const uint8_t*>(file.data.data()),
                                   file.data.size(), runFlag);
}

BOOL RunBootSequence(CUSBLibrary& units, const FirmwareFiles& files, bool debugBoot,
                     const std::atomic<int32_t>* runFlag) {
    const uint32_t bootCode = debugBoot ? UC_DEBUG_BOOT : UC_START_BOOT;
    const uint32_t runCode = debugBoot ? UC_RUN_DEBUG : UC_RUN;
    // All units must enter boot before anything is loaded, so the first one that does not ends the
    // sequence.
    for (size_t i = 0; i < units.units.size(); ++i) {
        if (units.SendCommandFrame(*units.units[i], bootCode, 0, 0)) continue;
        // The frame layer has said what came back, if anything.
        const std::string what = RefusedByState(*units.units[i]) ? " refused the boot loader"
                                                                  : " gave no usable answer to " + CommandText(bootCode);
        units.Log(units.UnitName(*units.units[i]) + what + "; the firmware is not loaded.");
        // The units before the failing one have already entered boot, so they are told to run
        // again. If the third of three fails, i is 2 and units 0 and 1 get the command. Its
        // results are ignored, as the sequence has failed anyway.
        for (size_t j = 0; j < i; ++j) units.SendCommandFrame(*units.units[j], runCode, 0, 0);
        return FALSE;
    }
    // One wait serves all units, after the last boot command and before the first load.
    units.Wait(kBootEnterWaitMs);
    if (files.startBoot && !LoadFirmwareFile(units, kStartBootAddress, *files.startBoot, runFlag)) return FALSE;
    // The debug boot differs from the normal one in this address and in the two command codes
    // chosen above; the start boot address is the same for both.
    if (!LoadFirmwareFile(units, debugBoot ? kDebugFirmwareAddress : kFirmwareAddress, files.firmware, runFlag)) return FALSE;
    for (const auto& unit : units.units)
        if (!units.SendCommandFrame(*unit, runCode, 0, 0)) return FALSE;
    return TRUE;
}

bool AllUnitsRunModelFirmware(CUSBLibrary& units) {
    const char* tag = units.Link().firmwareTag;
    // A model without a tag passes without any unit being asked. An empty unit list also gives
    // true.
    if (!tag) return true;
    for (const auto& unit : units.units) {
        // Its reply carries the identifier; the state does not matter here.
        if (unit->Status().firmwareId[0] == '\0') units.SendCommandFrame(*unit, UC_POLL, 0, 0xFFFFFFFF);
        // Fetched after the poll, so that an identifier it brought is seen. A unit that still has
        // none fails against any tag that is not empty.
        const UsbUnitStatus s = unit->Status();
        // Only as many characters as the tag has are compared, so whatever follows it in the
        // identifier makes no difference.
        if (std::strncmp(s.firmwareId.data(), tag, std::strlen(tag)) != 0) return false;
    }
    return true;
}

}  // namespace tvusb
