// moviNAND, NAND and NAND-with-configuration loaders of the control.
#include <string>

#include "control/buffer/nand_image.h"
#include "control/dialogs/config_dlg.h"
#include "models/tarvel_w/tvw_control.h"

namespace {

// The buffer's sums become the control's while they still describe it: those
// of the load, or 0 from a merge that did not finish.
void TakeBufferSums(CTarvelWActiveXCtrl& ctrl) {
    const CMemoryMapFile& buf = ctrl.Buffer();
    if (buf.ChecksumCurrent()) ctrl.HostChecksum = buf.BufferChecksum();
    if (buf.CRCCurrent()) ctrl.HostCRC = buf.BufferCRC();
}

}  // namespace

BOOL CTarvelWActiveXCtrl::OpenMoviNandImages(std::string& path) {
    if (!HasLibrary()) return FALSE;
    tvbuf::MoviNandContext ctx{*buffer_, Config().Options(), SelectedDevice, &RunFlag, units_->HostWindow(),
                               values_.captionWarning ? values_.captionWarning : ""};
    const BOOL ok = tvbuf::OpenMoviNandImages(ctx, path);
    TakeBufferSums(*this);
    return ok;
}

BOOL CTarvelWActiveXCtrl::MergeNandImage(std::string& path) {
    if (!HasLibrary()) return FALSE;
    ConfigOptions& options = Config().Options();
    tvbuf::ImageCommandContext image{*buffer_, SelectedDevice, options.BufferEnd, &RunFlag,
                                     static_cast<uint8_t>(options.DefaultData & 0xFF)};
    tvbuf::MergeContext ctx{image, values_.mergeEquipmentLine ? values_.mergeEquipmentLine : "", units_->HostWindow(),
                            values_.captionError ? values_.captionError : ""};
    const BOOL ok = tvbuf::MergeNandImage(ctx, path);
    TakeBufferSums(*this);
    return ok;
}

