// The SMD image merges of a main image with CSC (and modem) images.
#pragma once

#include <string>

#include "control/buffer/merges/pit_merges.h"

namespace tvbuf {

// Each returns TRUE when the image was built and summed; `reportedPath` gets
// what FileMerge hands back (left empty by these merges).
BOOL MergeUnifiedCscSmd(MergeContext& ctx, std::string& reportedPath);     // 268
BOOL MergeUnifiedCscSmd272(MergeContext& ctx, std::string& reportedPath);  // 272
BOOL MergeWp7Smd(MergeContext& ctx, std::string& reportedPath);            // 274
BOOL MergeWp8Smd(MergeContext& ctx, std::string& reportedPath);            // 277
BOOL MergeFactorySmd(MergeContext& ctx, std::string& reportedPath);        // 280

}  // namespace tvbuf
