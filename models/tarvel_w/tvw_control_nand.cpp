// moviNAND, NAND and NAND-with-configuration loaders of the control.
#include <string>

#include "control/buffer/images/nand_image.h"
#include "control/dialogs/config_dlg.h"
#include "models/tarvel_w/tvw_control.h"

// The merge context goes unused because this loader takes a context of its own, with the options
// and the warning caption. RunImageCommand still refuses without a library and copies the buffer's
// current sums to the host sums.
BOOL CTarvelWActiveXCtrl::OpenMoviNandImages(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext&) {
        tvbuf::MoviNandContext ctx{*buffer_, Config().Options(), SelectedDevice, &RunFlag, units_->HostWindow(),
                                   values_.captionWarning ? values_.captionWarning : ""};
        return tvbuf::OpenMoviNandImages(ctx, path);
    });
}

BOOL CTarvelWActiveXCtrl::MergeNandImage(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext& ctx) { return tvbuf::MergeNandImage(ctx, path); });
}
