// Names of the UFS header block's fields, shared by the provisioning grid and
// the workbook's columns, and the choice texts of the provisioning grid.
#pragma once

#include <array>
#include <string_view>

namespace tvbuf {

// The header proper, in block order.
inline constexpr std::array<std::string_view, 13> kUfsHeaderFields{
    "Signature",  "Version",          "Reserved1",   "Reserved2", "bBootLunEn", "bConfigDescrLock", "Size",
    "Provisioning", "bRefClkFreq", "ManufacturerName", "ProductName", "BlankData", "Partitions"};

// The device descriptor parameters.
inline constexpr std::array<std::string_view, 11> kDeviceDescriptorFields{
    "bLength",          "bDescriptorType",    "Reserved1",           "bBootEnable",
    "bDescrAccessEn",   "bInitPowerMode",     "bHighPriorityLUN",    "bSecureRemovalType",
    "bInitActiveICCLevel", "wPeriodicRTCUpdate", "Reserved2"};

// One unit descriptor's parameters.
inline constexpr std::array<std::string_view, 10> kUnitDescriptorFields{
    "bLUEnable",        "bBootLunID",        "bLUWriteProtect",   "bMemoryType",       "dNumAllocUnits",
    "bDataReliability", "bLogicalBlockSize", "bProvisioningType", "wContextCapabilities", "Reserved"};

// A partition file name that stays inside the folder it is joined to: not
// empty, not "." or "..", without path separators or NUL.
constexpr bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

}  // namespace tvbuf
