// Which commands the operator may use: one 64-bit enable mask in which a set
// bit disables, rebuilt when a command starts and ends and restricted again
// by the model rules whenever the title is refreshed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/wintypes.h"

class CModelFacade;

using EnableMask = uint64_t;

constexpr EnableMask MaskBit(int bit) { return EnableMask{1} << bit; }

// Bits of the mask.
enum EnableBit : int {
    kBitOpen = 0,
    kBitSave = 1,
    kBitEditBuffer = 3,
    kBitDownloadData = 4,
    kBitUploadData = 5,
    kBitStop = 6,
    kBitFind = 7,
    kBitSelectCommMode = 8,
    kBitUploadLibrary = 9,
    kBitUpdateFirmware = 10,
    kBitSelectDevice = 11,
    kBitDeviceCheck = 12,
    kBitIdCheck = 13,
    kBitErase = 14,
    kBitBlank = 15,
    kBitProgram = 16,
    kBitVerify = 17,
    kBitRead = 18,
    kBitAuto = 19,
    kBitChecksum = 20,
    kBitConfigAuto = 22,
    kBitGeneralConfig = 23,
    kBitConfigHeader = 24,
    kBitSectorSetting = 25,
    kBitMerge = 26,
    kBitProgramVerify = 27,
    kBitSelectTarvel = 28,
    kBitAdapterUseCount = 29,
    kBitBusy = 30,     // a command runs
    kBitNoUnit = 31,   // no unit found, or a command runs
    kBitAddDevice = 32,
};

// Stop disabled, everything else enabled.
inline constexpr EnableMask kInitialEnableMask = MaskBit(kBitStop);

// A command under the mask: its own bit and whether the busy bit and the
// no-unit bit disable it too.
struct CommandEnableInfo {
    UINT command;
    int bit;
    bool busy;
    bool noUnit;
};
std::span<const CommandEnableInfo> CommandEnableTable();

// Whether `command` is enabled under `mask`; a command outside the table
// always is.
bool IsCommandEnabled(EnableMask mask, UINT command);

// Base of the mask when command `commandCode` starts (`idle` false) or ends
// (`idle` true); `unitFound` is the current control's last search result,
// asked only at the end. Some codes keep the mask as it is.
EnableMask CommandBaseMask(EnableMask current, int commandCode, bool idle, bool unitFound);

// What the model rules read of the current model and its selected device.
struct DeviceTraits {
    int32_t model = 0;       // ModelCode
    LONG packIndex = 0;      // pack index, or the algorithm on Tarvel-N and Tarvel-K
    std::string manufacturer;
    USHORT menuStyle = 0;    // Tarvel-N and Tarvel-K only
};

// Adds the model rules, the header rule and the menu-style rule.
EnableMask ApplyDeviceRules(EnableMask mask, const DeviceTraits& device);

// Reads the traits of the current model through the facade.
DeviceTraits ReadDeviceTraits(CModelFacade& facade);

// The whole rebuild at a command's start or end: base, then the rules.
EnableMask UpdateCommandMask(EnableMask current, int commandCode, bool idle, CModelFacade& facade);
