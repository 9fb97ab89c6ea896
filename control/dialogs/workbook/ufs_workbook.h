// The UFS header block and its partition file names as a spreadsheet
// workbook (.xlsx) with the sheets UFSHeader, DeviceDescriptor,
// UnitDescriptor and PartitionTable.
#pragma once

#include <string>

#include "control/buffer/ufs/ufs_header.h"
#include "platform/wintypes.h"

namespace tvbuf {

// Writes the workbook under a temporary name and renames it over `path`.
// Errors go to an error box captioned with the path; FALSE then, and an old
// workbook at `path` stays as it was.
BOOL SaveUfsWorkbook(const std::string& path, const UfsHeader& block, const UfsPartitionFileNames& names);

// Reads a workbook: when it opens, the block and the names are cleared and
// filled from its sheets. Errors go to an error box captioned with the path;
// FALSE then, with what was read so far kept.
BOOL LoadUfsWorkbook(const std::string& path, UfsHeader& block, UfsPartitionFileNames& names);

}  // namespace tvbuf
