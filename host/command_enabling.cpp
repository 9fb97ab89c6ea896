/*
 * Works out which commands are disabled and answers for one command at a time. CommandBaseMask
 * gives the mask for a running or an ended command, and ApplyDeviceRules then sets further bits
 * for the current model, its selected device and, on networked models, the menu style. The rules
 * can set bits but not clear them, so a command they disabled comes back only through a fresh
 * base. UpdateCommandMask runs the whole chain, and IsCommandEnabled reads the resulting mask
 * against the command table.
 */
#include "host/command_enabling.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "host/model_facade.h"

namespace {

// The columns are the command identifier, its own bit, whether the busy bit disables it and
// whether the no-unit bit does. Stop has neither flag because it must work during a command. Find
// and General Config have neither as well, so CommandBaseMask sets their own bits while a command
// runs.
constexpr std::array<CommandEnableInfo, 29> kCommands{{
    {608, kBitOpen, true, false},             // Open
    {609, kBitSave, true, false},             // Save
    {607, kBitEditBuffer, true, false},       // Edit Buffer
    {601, kBitDownloadData, true, true},      // Download Data
    {602, kBitUploadData, true, true},        // Upload Data
    {603, kBitStop, false, false},            // Stop
    {604, kBitFind, false, false},            // Find
    {610, kBitSelectCommMode, false, true},   // Select Comm Mode
    {605, kBitUploadLibrary, false, true},    // Upload Library
    {606, kBitUpdateFirmware, false, true},   // Update Firmware
    {611, kBitSelectDevice, true, false},     // Select Device
    {612, kBitDeviceCheck, true, true},       // Device Check
    {613, kBitIdCheck, false, true},          // ID Check
    {614, kBitErase, false, true},            // Erase
    {615, kBitBlank, false, true},            // Blank
    {616, kBitProgram, false, true},          // Program
    {617, kBitVerify, false, true},           // Verify
    {618, kBitRead, false, true},             // Read
    {619, kBitAuto, false, true},             // Auto
    {620, kBitChecksum, true, false},         // Checksum/CRC
    {622, kBitConfigAuto, false, true},       // Config Auto
    {623, kBitGeneralConfig, false, false},   // General Config
    {624, kBitConfigHeader, true, false},     // Config Header
    {647, kBitSectorSetting, true, true},     // Sector Setting
    {648, kBitMerge, true, false},            // Merge
    {629, kBitProgramVerify, false, true},    // Program & Verify
    {637, kBitSelectTarvel, true, false},     // Select Tarvel
    {646, kBitAdapterUseCount, false, true},  // Adapter Use Count
    {649, kBitAddDevice, true, false},        // Add Device
}};

bool OneOf(LONG v, std::initializer_list<LONG> values) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

bool InRange(LONG v, LONG low, LONG high) { return v >= low && v <= high; }

// Image kinds and algorithms that can be merged into.
constexpr std::initializer_list<LONG> kMergeKinds{262, 263, 264, 266, 267, 268, 271, 272,
                                                  273, 274, 277, 279, 280, 290, 400};

EnableMask Set(EnableMask mask, std::initializer_list<int> bits) {
    for (int bit : bits) mask |= MaskBit(bit);
    return mask;
}

// The networked controls say which commands their selected device allows.
bool HasMenuStyle(int32_t code) {
    const HostModel* model = HostModelOf(code);
    return model && model->link == ModelLink::Network;
}

// Adds bits by model and pack index. On MODEL_TVN with index 290, for example, Sector Setting and
// Program & Verify are disabled, while Merge and Add Device stay as they were.
EnableMask ModelRules(EnableMask mask, const DeviceTraits& d) {
    const LONG p = d.packIndex;
    switch (d.model) {
    case MODEL_TVZ:
        mask = Set(mask, {kBitProgramVerify, kBitSectorSetting});
        if (p != 0x8007) mask = Set(mask, {kBitMerge, kBitAddDevice});
        return mask;
    case MODEL_TVW:
        if (p == 259) return Set(mask, {kBitConfigHeader, kBitUploadData, kBitSectorSetting, kBitAddDevice});
        if (p == 300) return Set(mask, {kBitOpen, kBitDownloadData, kBitMerge, kBitAddDevice});
        if (InRange(p, 40, 49) || InRange(p, 250, 258) || p == 270) mask = Set(mask, {kBitConfigHeader});
        mask = Set(mask, {kBitSectorSetting});
        if (p != 208 && !OneOf(p, kMergeKinds)) mask = Set(mask, {kBitMerge});
        return Set(mask, {kBitAddDevice});
    case MODEL_TVP:
        if (InRange(p, 40, 49) || p == 250 || p == 251) mask = Set(mask, {kBitConfigHeader, kBitSectorSetting});
        else if (p == 300) mask = Set(mask, {kBitOpen, kBitDownloadData});
        else mask = Set(mask, {kBitSectorSetting});
        return Set(mask, {kBitAdapterUseCount, kBitMerge, kBitAddDevice});
    case MODEL_TVN:
    case MODEL_TVK:
        if (OneOf(p, {46, 201, 203, 270}) || InRange(p, 250, 258)) mask = Set(mask, {kBitConfigHeader});
        if (p != 119 && p != 259 && !OneOf(p, kMergeKinds)) mask = Set(mask, {kBitMerge});
        if (p != 290 && p != 400) mask = Set(mask, {kBitAddDevice});
        if (p != 300) mask = Set(mask, {kBitSectorSetting});
        return Set(mask, {kBitProgramVerify});
    default:
        return mask;
    }
}

// Menu style bit -> mask bit it clears the command of when the style bit is
// clear.
constexpr std::array<std::pair<int, int>, 10> kMenuStyleBits{{
    {0, kBitBlank},
    {1, kBitProgram},
    {2, kBitRead},
    {3, kBitVerify},
    {5, kBitErase},
    {8, kBitOpen},
    {9, kBitSave},
    {10, kBitDownloadData},
    {11, kBitUploadData},
    {12, kBitConfigHeader},
}};

}  // namespace

std::span<const CommandEnableInfo> CommandEnableTable() { return kCommands; }

// The command's own bit is tested first, then the shared bits its row reacts to. Under a running
// command's base mask, Open (608) is refused through the busy bit while Stop (603) passes.
bool IsCommandEnabled(EnableMask mask, UINT command) {
    for (const CommandEnableInfo& c : kCommands) {
        if (c.command != command) continue;
        if (mask & MaskBit(c.bit)) return false;
        if (c.busy && (mask & MaskBit(kBitBusy))) return false;
        if (c.noUnit && (mask & MaskBit(kBitNoUnit))) return false;
        return true;
    }
    return true;
}

// Except for the kept codes, `current` is dropped whole. A running command gives bits 7, 23, 30
// and 31 (0xC0800080); an ended one gives bit 6 (0x40), plus bit 31 when no unit was found
// (0x80000040).
EnableMask CommandBaseMask(EnableMask current, int commandCode, bool idle, bool unitFound) {
    if (commandCode < 0 || commandCode > 36 || OneOf(commandCode, {16, 17, 28, 29, 30})) return current;
    if (!idle) return Set(0, {kBitFind, kBitGeneralConfig, kBitBusy, kBitNoUnit});
    return unitFound ? Set(0, {kBitStop}) : Set(0, {kBitStop, kBitNoUnit});
}

EnableMask ApplyDeviceRules(EnableMask mask, const DeviceTraits& device) {
    mask = ModelRules(mask, device);
    if (device.manufacturer != "HEADINFO" && device.packIndex != 400 && device.packIndex != 401)
        mask = Set(mask, {kBitConfigHeader});
    if (HasMenuStyle(device.model)) {
        // A set style bit only leaves its command alone; it does not enable it. A style of 0x0002
        // spares Program and disables the other nine commands listed, and 0 disables all ten.
        for (const auto& [style, bit] : kMenuStyleBits)
            if (!(device.menuStyle & (1u << style))) mask = Set(mask, {bit});
    }
    return mask;
}

DeviceTraits ReadDeviceTraits(CModelFacade& facade) {
    DeviceTraits d;
    d.model = facade.GetModelCode();
    d.packIndex = facade.GetPackIndex();
    d.manufacturer = facade.GetManufacture();
    // On other models the style stays 0, which is harmless because ApplyDeviceRules reads it under
    // the same HasMenuStyle test.
    if (HasMenuStyle(d.model)) d.menuStyle = facade.GetMenuStyle();
    return d;
}

EnableMask UpdateCommandMask(EnableMask current, int commandCode, bool idle, CModelFacade& facade) {
    // The same test as in CommandBaseMask, so the control is not asked for a search result that
    // would go unused. The two code lists must stay alike.
    const bool keeps = commandCode < 0 || commandCode > 36 || OneOf(commandCode, {16, 17, 28, 29, 30});
    const bool found = idle && !keeps && facade.GetFindDevice();
    return ApplyDeviceRules(CommandBaseMask(current, commandCode, idle, found), ReadDeviceTraits(facade));
}
