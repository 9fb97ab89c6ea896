// The merges of up to three TAR archives into one stream with the sparse
// members expanded and a table of partition descriptions in front.
#pragma once

#include <string>

#include "control/buffer/merges/pit_merges.h"

namespace tvbuf {

// Each returns TRUE when the image was built and summed; `reportedPath` gets
// the path of archive 1.
BOOL MergeTarImages(MergeContext& ctx, std::string& reportedPath);         // 263, 264
BOOL MergeTarImagesCompact(MergeContext& ctx, std::string& reportedPath);  // 266, 267

}  // namespace tvbuf
