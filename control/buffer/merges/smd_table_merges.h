// The SMD image merges that append the partition tables of a cache and a
// modem image to the main image's table.
#pragma once

#include <string>

#include "control/buffer/merges/pit_merges.h"

namespace tvbuf {

// Each returns TRUE when the image was built and summed; `reportedPath` gets
// the main image's path.
BOOL MergeMainCacheModemSmd(MergeContext& ctx, std::string& reportedPath);  // 262
BOOL MergeMsm7x27aSmd(MergeContext& ctx, std::string& reportedPath);        // 271

}  // namespace tvbuf
