// The merges that build an eMMC image in the buffer from a PIT file, an MD5
// package and up to sixteen TAR packages of partition images, chosen in the
// Binary Merge dialog.
#pragma once

#include <memory>
#include <string>

#include "control/buffer/images/smd_images.h"
#include "platform/wintypes.h"

namespace binary_merge {
class MergeFiles;
}

namespace tvbuf {

struct MergeContext {
    ImageCommandContext& image;  // buffer, selected device, BufferEnd option, run flag
    std::string equipmentLine;   // the model's "Select Equipment : ..." report line
    HWND owner = nullptr;        // the dialog's owner window
    std::string errorCaption = {};  // the model's error-box title; empty: the dialog's own
};

// The Binary Merge form of a merge: its owner, the buffer's variant set with
// the model's dialog row (the plain dialogs when it names none), and the
// context's error caption when it gives one.
std::unique_ptr<binary_merge::MergeFiles> MakeMergeForm(MergeContext& ctx);

// Each returns TRUE when the image was built and summed; `reportedPath` is
// left empty. Type 273: sparse entries with 28-byte file headers, "meta-data/"
// entries not placed.
BOOL MergePitMd5(MergeContext& ctx, std::string& reportedPath);
// Type 279: sparse entries with 32-byte file headers, "meta-data/" entries
// placed like any other.
BOOL MergePitMd5Sparse32(MergeContext& ctx, std::string& reportedPath);
// Type 290: every header must be ustar, sparse entries of either form,
// "meta-data/" entries take no room, and the common TAR block names the
// selected device.
BOOL MergeUstar(MergeContext& ctx, std::string& reportedPath);

}  // namespace tvbuf
