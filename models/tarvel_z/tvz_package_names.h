// Names of the package types of the Tarvel-Z library (byte c of a package
// record), as the device list and the selection dialog show them.
#pragma once

#include <array>
#include <cstdint>

namespace tvz {

inline constexpr std::array<const char*, 41> kPackageTypeNames = {
    "DIP",   "PLCC",  "QFP",   "SOP",   "TSOP", "SSOP",  "CIC",   "BGA",   "sTSOP", "SOIC", "SDIP",
    "EBGA",  "TQFP",  "VQFP",  "LAP",   "TSSOP", "MSOP", "MLP",   "MLF",   "WFBGA", "PQFP", "MQFP",
    "LQFP",  "CASON", "DFN",   "MAP",   "QFN",  "CBGA",  "LFBGA", "TFBGA", "TBGA",  "FBGA", "dBGA",
    "SCM",   "EDIP",  "CSP",   "TSSOP", "LCC",  "VDFN",  "TDFN",  "SOT-23"};

// The name of a package type; null past the table.
inline const char* PackageTypeName(uint32_t type) {
    return type < kPackageTypeNames.size() ? kPackageTypeNames[type] : nullptr;
}

}  // namespace tvz
