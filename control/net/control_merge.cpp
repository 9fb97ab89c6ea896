// The file merge command of the control: the merge of the selected device's
// image type builds the image, and its path goes back to the caller.
#include <string>

#include "control/buffer/images/nand_image.h"
#include "control/buffer/merges/pit_merges.h"
#include "control/buffer/images/smd_images.h"
#include "control/buffer/merges/smd_merges.h"
#include "control/buffer/merges/smd_table_merges.h"
#include "control/buffer/merges/tar_merges.h"
#include "control/buffer/ufs/ufs_merge.h"
#include "control/dialogs/config_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"

namespace {

using Merge = BOOL (*)(tvbuf::MergeContext& ctx, std::string& reportedPath);

// Builds one image file from several parts, with the merge picked by the image type of the
// selected device. FileMerge looks up the device record, MergeOf turns its Algorithm number into a
// function, and that function gets the buffer, the options and the texts in one MergeContext. The
// merges share one signature so that a plain function pointer can hold them; this wrapper fits one
// that takes just the image part of the context.
BOOL MergeCache(tvbuf::MergeContext& ctx, std::string& reportedPath) {
    return tvbuf::MergeEmmcCacheSmd(ctx.image, reportedPath);
}

// The merge of an image type, or null for a type without one.
Merge MergeOf(uint32_t algorithm) {
    // Neighbouring numbers need not be related: 263 and 264 share a merge, while 265 has no case
    // and gives null.
    switch (algorithm) {
        case 119: return tvbuf::MergeNandImage;
        case 259: return MergeCache;
        case 262: return tvbuf::MergeMainCacheModemSmd;
        case 263:
        case 264: return tvbuf::MergeTarImages;
        case 266:
        case 267: return tvbuf::MergeTarImagesCompact;
        case 268: return tvbuf::MergeUnifiedCscSmd;
        case 271: return tvbuf::MergeMsm7x27aSmd;
        case 272: return tvbuf::MergeUnifiedCscSmd272;
        case 273: return tvbuf::MergePitMd5;
        case 274: return tvbuf::MergeWp7Smd;
        case 277: return tvbuf::MergeWp8Smd;
        case 279: return tvbuf::MergePitMd5Sparse32;
        case 280: return tvbuf::MergeFactorySmd;
        case 290: return tvbuf::MergeUstar;
        case 400: return tvbuf::MergePitUfs;
        default: return nullptr;
    }
}

}  // namespace

void CTarvelKActiveXACtrl::BindMerge() {
    dispatch_.Bind<&CTarvelKActiveXACtrl::FileMerge>(dispid_k::FileMerge);
}

int32_t CTarvelKActiveXACtrl::FileMerge(std::string* szFilePath) {
    if (!HasLibrary()) return FALSE;
    // Sent before the device is looked up, so the window also hears of a start when the type has
    // no merge.
    if (link_->NotifyWindow) SendMessage(link_->NotifyWindow, UM_OPERATION_STATE, kOperationStart, 0);
    const TVKDeviceRecord* record = library_->Device(SelectedDevice);
    // A missing record and a type without a merge are treated alike.
    const Merge merge = record ? MergeOf(record->Algorithm) : nullptr;
    if (!merge) return FALSE;

    ConfigOptions& options = Config().Options();
    // The fill byte is the low byte of DefaultData, so 0x1FF becomes 0xFF.
    tvbuf::ImageCommandContext image{*buffer_, SelectedDevice, options.BufferEnd, &RunFlag,
                                     static_cast<uint8_t>(options.DefaultData & 0xFF)};
    // Either text may be null in the values, and the merge then gets an empty string.
    tvbuf::MergeContext ctx{image, values_.mergeEquipmentLine ? values_.mergeEquipmentLine : "",
                            link_->NotifyWindow, values_.captionError ? values_.captionError : ""};
    // A local string keeps the caller's path unchanged when the merge fails.
    std::string path;
    if (!merge(ctx, path)) return FALSE;
    if (szFilePath) *szFilePath = path;
    return TRUE;
}
