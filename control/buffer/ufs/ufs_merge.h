// The merge that builds a UFS image in the buffer from a PIT file, an MD5
// package and up to sixteen TAR packages chosen in the Binary Merge dialog:
// the provisioning header from the packages' "UFS_Header.bin", a partition
// table derived from the PIT and from where each partition image lands, and
// every image on a 4,096-byte boundary without its TAR header.
#pragma once

#include <string>

#include "control/buffer/merges/pit_merges.h"
#include "platform/wintypes.h"

namespace tvbuf {

// Type 400. TRUE when the image was built and summed; `reportedPath` is left
// empty. Besides "Merge.txt" it writes "MemoryMap_<time>.txt", the partition
// map, beside the PIT file.
BOOL MergePitUfs(MergeContext& ctx, std::string& reportedPath);

}  // namespace tvbuf
