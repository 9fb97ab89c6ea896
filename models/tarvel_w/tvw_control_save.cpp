// The file save, its silent twin and the file merge of the control: the
// save road of the buffer with this model's row, and the merge of the
// selected pack index.
#include <cstdint>
#include <string>

#include "control/dialogs/config_dlg.h"
#include "models/tarvel_w/tvw_control.h"
#include "models/tarvel_w/tvw_control_helpers.h"

namespace {

using C = CTarvelWActiveXCtrl;
using Merge = BOOL (C::*)(std::string&);

// Ties one pack index to the member function that merges files for it.
struct MergeRow {
    uint32_t pack;
    Merge merge;
};

// Packs may share a merge, as 263 and 264 do. A pack without a row has no file merge, so a new one
// needs its row here before FileMerge will run it.
constexpr MergeRow kMerges[] = {
    {208, &C::MergeNandImage},
    {259, &C::MergeEmmcCacheSmd},
    {262, &C::MergeMainCacheModemSmd},
    {263, &C::MergeTarImages},
    {264, &C::MergeTarImages},
    {266, &C::MergeTarImagesWithTrailer},
    {267, &C::MergeTarImagesWithTrailer},
    {268, &C::MergeUnifiedCscSmd},
    {271, &C::MergeMsm7x27aSmd},
    {272, &C::MergeUnifiedCscSmd2},
    {273, &C::MergePitMd5},
    {274, &C::MergeWp7Smd},
    {277, &C::MergeWp8Smd},
    {279, &C::MergePitMd5Sparse32},
    {280, &C::MergeFacSmd},
};

// Linear search where the first row wins; nullptr means that the pack has no merge, and the caller
// must test for it.
Merge MergeOf(uint32_t pack) {
    for (const MergeRow& row : kMerges)
        if (row.pack == pack) return row.merge;
    return nullptr;
}

}  // namespace

void CTarvelWActiveXCtrl::BindFileSave() {
    dispatch_.BindByName<&C::FileSave>("FileSave");
    dispatch_.BindByName<&C::FileSaveSilentMode>("FileSaveSilentMode");
    dispatch_.BindByName<&C::FileMerge>("FileMerge");
}

int32_t CTarvelWActiveXCtrl::FileSave() {
    // The && binds tighter than the conditional, so SaveBuffer runs when both the library and the
    // selection's buffer are there.
    return HasLibrary() && SelectionHasBuffer() ? SaveBuffer(false) : FALSE;
}

int32_t CTarvelWActiveXCtrl::FileSaveSilentMode(std::string szFilePath, int16_t nFileType) {
    return HasLibrary() && SelectionHasBuffer() ? SaveBuffer(true, std::move(szFilePath), nFileType) : FALSE;
}

int32_t CTarvelWActiveXCtrl::FileMerge(std::string* szFilePath) {
    if (!HasLibrary()) return FALSE;
    // Sent before the pack is looked up, so the host sees an operation start even when the device
    // turns out to have no merge.
    if (HWND host = units_->HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    const std::optional<uint32_t> pack = tvw::PackIndexOf(*library_, SelectedDevice);
    // A selection outside the library and a pack without a row both end as nullptr and share the
    // message below.
    const Merge merge = pack ? MergeOf(*pack) : nullptr;
    if (!merge) {
        SendRequest(MK_LOG, "The selected device has no file merge.");
        return FALSE;
    }
    // The merges report their own failures; a cancel is said here.
    std::string path;
    if (!(this->*merge)(path)) {
        if (ImageCommandCancelled()) SendRequest(MK_LOG, "File Merge : cancelled.");
        return FALSE;
    }
    // The merge works on a local path, so the caller's string is written after a success and keeps
    // its text on a failure or a cancel.
    if (szFilePath) *szFilePath = path;
    return TRUE;
}
