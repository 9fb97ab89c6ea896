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
    // These tests compare the whole name, so dots inside a longer name do no harm to it: "..." and
    // "a..b" pass here, while "." and ".." are refused because a path join reads them as the
    // folder itself and its parent. An empty name is refused since joining it would give the
    // folder, not a file in it.
    if (name.empty() || name == "." || name == "..") return false;
    // A string_view carries its length, so a NUL can sit inside it. The four characters "..\0x"
    // get past the comparison above, yet a C file function would stop at the NUL and see "..".
    // Both slashes are refused whatever the platform's own separator is, so a name gives the same
    // answer everywhere.
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

// The choice texts of the provisioning grid: field, value, text. A field's
// entries follow one another in the order its drop list shows them.
struct UfsChoiceText {
    // Must be spelled exactly as in the three name arrays above, since the name is what ties an
    // entry to a field. Close names are different fields: "bBootLunEn" belongs to the header,
    // "bBootEnable" to the device descriptor and "bBootLunID" to a unit. A unit field's entries
    // are listed once and hold for every logical unit.
    std::string_view Field;
    // The byte of the field, not the entry's place in the list. The two differ where a field's
    // values don't start at 0 or leave gaps: the first entry of bLogicalBlockSize is 0x0C,
    // bProvisioningType goes from 0x00 to 0x02, and bHighPriorityLUN jumps from 0x07 to 0x7F.
    // Place 1 of bProvisioningType, counted from 0, thus means the value 0x02.
    unsigned char Value;
    // Starts with the value in hexadecimal, written out by hand. Nothing ties that prefix to
    // Value, so a change to one has to be made to the other as well.
    std::string_view Text;
};

// The 54 has to follow the rows: one row more fails to compile, while a larger number without new
// rows adds entries with an empty Field and Value 0 at the end. A new value goes next to its
// field's other entries, because its position there is its position in the drop list. Values
// without an entry, such as 0x01 of bProvisioningType, have no text.
inline constexpr std::array<UfsChoiceText, 54> kUfsChoiceTexts{{
    {"bBootLunEn", 0x00, "0x00 : Boot disabled"},
    {"bBootLunEn", 0x01, "0x01 : Enabled boot from Boot LU A (Default)"},
    {"bBootLunEn", 0x02, "0x02 : Enabled boot from Boot LU B"},
    {"bConfigDescrLock", 0x00, "0x00 : Configuration Descriptor not locked (Default)"},
    {"bConfigDescrLock", 0x01, "0x01 : Configuration Descriptor locked"},
    {"Provisioning", 0x00, "0x00 : Provisioning Disabled (Dump)"},
    {"Provisioning", 0x01, "0x01 : Provisioning Enabled (Default)"},
    {"bRefClkFreq", 0x00, "0x00 : 19.2Mhz (Default)"},
    {"bRefClkFreq", 0x01, "0x01 : 26Mhz"},
    {"bRefClkFreq", 0x02, "0x02 : 38.4Mhz"},
    {"bRefClkFreq", 0x03, "0x03 : 52Mhz"},
    {"bBootEnable", 0x00, "0x00 : Boot feature disabled"},
    {"bBootEnable", 0x01, "0x01 : Bootable feature enabled (Default)"},
    {"bDescrAccessEn", 0x00, "0x00 : Device Descriptor access disabled"},
    {"bDescrAccessEn", 0x01, "0x01 : Device Descriptor access enabled"},
    {"bInitPowerMode", 0x00, "0x00 : UFS-Sleep Mode"},
    {"bInitPowerMode", 0x01, "0x01 : Active Mode (Default)"},
    {"bHighPriorityLUN", 0x00, "0x00 : Configured LU0 has high priority"},
    {"bHighPriorityLUN", 0x01, "0x01 : Configured LU1 has high priority"},
    {"bHighPriorityLUN", 0x02, "0x02 : Configured LU2 has high priority"},
    {"bHighPriorityLUN", 0x03, "0x03 : Configured LU3 has high priority"},
    {"bHighPriorityLUN", 0x04, "0x04 : Configured LU4 has high priority"},
    {"bHighPriorityLUN", 0x05, "0x05 : Configured LU5 has high priority"},
    {"bHighPriorityLUN", 0x06, "0x06 : Configured LU6 has high priority"},
    {"bHighPriorityLUN", 0x07, "0x07 : Configured LU7 has high priority"},
    {"bHighPriorityLUN", 0x7F, "0x7F : All logical units have the same priority (Default)"},
    {"bSecureRemovalType", 0x00, "0x00 : Erase (Default)"},
    {"bSecureRemovalType", 0x01, "0x01 : Erase & overwriting with a single character"},
    {"bSecureRemovalType", 0x02, "0x02 : Overwriting with a random character"},
    {"bSecureRemovalType", 0x03, "0x03 : Vendor define"},
    {"bLUEnable", 0x00, "0x00 : Logical Unit disabled"},
    {"bLUEnable", 0x01, "0x01 : Logical Unit enabled (Default)"},
    {"bBootLunID", 0x00, "0x00 : Not bootable (Default)"},
    {"bBootLunID", 0x01, "0x01 : Boot LU A"},
    {"bBootLunID", 0x02, "0x02 : Boot LU B"},
    {"bLUWriteProtect", 0x00, "0x00 : LU not write protected (Default)"},
    {"bLUWriteProtect", 0x01, "0x01 : LU write protected when fPowerOnWPEn =1"},
    {"bLUWriteProtect", 0x02, "0x02 : LU permanently write protected when fPermanentWPEn =1"},
    {"bMemoryType", 0x00, "0x00 : Normal Memory (Default)"},
    {"bMemoryType", 0x01, "0x01 : System code memory type"},
    {"bMemoryType", 0x02, "0x02 : Non-Persistent memory type"},
    {"bMemoryType", 0x03, "0x03 : Enhanced memory type 1 (VIZUVUV Boot LU)"},
    {"bMemoryType", 0x04, "0x04 : Enhanced memory type 2 (TOSHIBA Boot LU)"},
    {"bMemoryType", 0x05, "0x05 : Enhanced memory type 3"},
    {"bMemoryType", 0x06, "0x06 : Enhanced memory type 4"},
    {"bDataReliability", 0x00, "0x00 : the logical unit is not protected (Default)"},
    {"bDataReliability", 0x01, "0x01 : the logical unit is protected"},
    {"bLogicalBlockSize", 0x0C, "0x0C : Logical Block Size is 4KByte (Default)"},
    {"bLogicalBlockSize", 0x0D, "0x0D : Logical Block Size is 8KByte"},
    {"bLogicalBlockSize", 0x0E, "0x0E : Logical Block Size is 16KByte"},
    {"bLogicalBlockSize", 0x0F, "0x0F : Logical Block Size is 32KByte"},
    {"bProvisioningType", 0x00, "0x00 : Thin Provisioning is disabled"},
    {"bProvisioningType", 0x02, "0x02 : Thin Provisioning is enabled and TPRZ = 0 (Default)"},
    {"bProvisioningType", 0x03, "0x03 : Thin Provisioning is enabled and TPRZ = 1"},
}};

}  // namespace tvbuf
