// The option values of a control: plain data read and written by the
// dispatch members, the engine and the configuration dialog.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

// Setting defaults. The unit addresses are private LAN addresses; the
// password is a setting like any other and is never logged or shown in clear.
namespace config_defaults {

inline constexpr int32_t kDefaultData = 0xFF;
inline constexpr const char* kUnit1Address = "192.168.0.201";
inline constexpr const char* kUnit2Address = "192.168.0.202";
inline constexpr const char* kPassword = "1A2B3C4D";
inline constexpr int32_t kPort = 8678;

// The nine file-name masks in page order: binary, Intel, Motorola,
// Tektronix, ASCII, BlueCore, JEDEC, POF, PRG.
inline constexpr int kMaskCount = 9;
inline constexpr std::array<const char*, kMaskCount> kFileTypeMasks = {
    "*.*", "*.hex", "*.s0;*.s1;*.s2;*.s19;*.mot", "*.hex;*.tek", "*.asc",
    "*.xdv;*.xpv", "*.jed", "*.pof", "*.prg",
};
// The same patterns as the USB controls set them, separated by ",".
inline constexpr std::array<const char*, kMaskCount> kUsbFileTypeMasks = {
    "*.*", "*.hex", "*.s0,*.s1,*.s2,*.s19,*.mot", "*.hex,*.tek", "*.asc",
    "*.xdv,*.xpv", "*.jed", "*.pof", "*.prg",
};

}  // namespace config_defaults

// The patterns of a file-name mask: a mask lists them separated by ";" or
// "," (both forms occur in the defaults); blanks around a pattern and empty
// patterns are dropped.
std::vector<std::string> SplitFileMask(std::string_view mask);
// The mask with its patterns separated by ";", as file dialog filters take it.
std::string FilterPatterns(std::string_view mask);

// What a unit record keeps of a unit's address and password (char[16] and
// char[15] with their NULs); the dialog and the link share these bounds.
inline constexpr size_t kUnitAddressChars = 15;
inline constexpr size_t kUnitPasswordChars = 14;

// Connection settings of one programmer unit.
struct UnitNetOptions {
    std::string Address;
    int32_t Port = config_defaults::kPort;
    std::string Password = config_defaults::kPassword;

    friend bool operator==(const UnitNetOptions&, const UnitNetOptions&) = default;
};

struct ConfigOptions {
    int32_t DefaultData = config_defaults::kDefaultData;  // low byte used
    BOOL ClearFileLoad = TRUE;
    BOOL ClearSelectDevice = FALSE;
    BOOL CompTrans = TRUE;
    BOOL FlushMMF = TRUE;
    BOOL CRCSumFileLoad = TRUE;
    BOOL ChecksumFileLoad = TRUE;
    BOOL OverSizeFileLoad = FALSE;
    uint64_t FileOffset = 0;
    uint64_t BufferOffset = 0;
    uint64_t BufferStart = 0;
    uint64_t BufferEnd = 0;
    // Network units: 0 both units, 1 unit 1 only, 2 unit 2 only. USB units:
    // 0 all units, 1 unit 0, 2 unit 1.
    int32_t UnitSelection = 0;
    std::string BinaryFileType = config_defaults::kFileTypeMasks[0];
    std::string IntelFileType = config_defaults::kFileTypeMasks[1];
    std::string MotorolaFileType = config_defaults::kFileTypeMasks[2];
    std::string TektronixFileType = config_defaults::kFileTypeMasks[3];
    std::string ASCIIFileType = config_defaults::kFileTypeMasks[4];
    std::string BlueCoreFileType = config_defaults::kFileTypeMasks[5];
    std::string JedecFileType = config_defaults::kFileTypeMasks[6];
    std::string PofFileType = config_defaults::kFileTypeMasks[7];
    std::string PrgFileType = config_defaults::kFileTypeMasks[8];
    UnitNetOptions Unit1{config_defaults::kUnit1Address};
    UnitNetOptions Unit2{config_defaults::kUnit2Address};
    // USB controls: buffers of 800 MB or more are uploaded in parts.
    BOOL UsbDataSegmentation = FALSE;

    // The unit named by a dispatch argument: 1 is unit 1, any other value unit 2.
    UnitNetOptions& NetUnit(int32_t unit) { return unit == 1 ? Unit1 : Unit2; }
    const UnitNetOptions& NetUnit(int32_t unit) const { return unit == 1 ? Unit1 : Unit2; }

    // The nine masks in page order.
    std::array<std::string*, config_defaults::kMaskCount> FileTypeMasks();
    std::array<const std::string*, config_defaults::kMaskCount> FileTypeMasks() const;

    friend bool operator==(const ConfigOptions&, const ConfigOptions&) = default;
};

// The options a control starts with, its masks as given.
ConfigOptions ConfigOptionsWithMasks(const std::array<const char*, config_defaults::kMaskCount>& masks);
