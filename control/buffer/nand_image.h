// The NAND image of type 119: a 1,024-byte geometry and partition header
// built from a configuration text, then the image data.
#pragma once

#include <string>

#include "control/buffer/pit_merges.h"

namespace tvbuf {

// TRUE when the image was built and summed; `reportedPath` stays empty.
BOOL MergeNandImage(MergeContext& ctx, std::string& reportedPath);  // 119

}  // namespace tvbuf
