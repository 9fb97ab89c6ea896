// The TAR, MD5 and PIT package merges of the control: the shared merges over
// this control's buffer, selection, options and run flag. The sums a finished
// merge leaves are the control's host sums.
#include <string>

#include "control/buffer/merges/pit_merges.h"
#include "control/buffer/merges/tar_merges.h"
#include "models/tarvel_w/tvw_control.h"

BOOL CTarvelWActiveXCtrl::MergeTarImages(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext& ctx) { return tvbuf::MergeTarImages(ctx, path); });
}

BOOL CTarvelWActiveXCtrl::MergeTarImagesWithTrailer(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext& ctx) { return tvbuf::MergeTarImagesCompact(ctx, path); });
}

// The PIT merges hand back no path: the caller's text stays as it is.
BOOL CTarvelWActiveXCtrl::MergePitMd5(std::string& path) {
    (void)path;
    return RunImageCommand([](tvbuf::MergeContext& ctx) {
        std::string none;
        return tvbuf::MergePitMd5(ctx, none);
    });
}

BOOL CTarvelWActiveXCtrl::MergePitMd5Sparse32(std::string& path) {
    (void)path;
    return RunImageCommand([](tvbuf::MergeContext& ctx) {
        std::string none;
        return tvbuf::MergePitMd5Sparse32(ctx, none);
    });
}
