// The eMMC SMD image loaders of the control: the shared loaders over this
// control's buffer, selection, options and run flag. The sums a finished
// load leaves are the control's host sums.
#include <cstdint>
#include <string>

#include "control/buffer/merges/pit_merges.h"
#include "control/buffer/images/smd_images.h"
#include "control/buffer/merges/smd_table_merges.h"
#include "control/dialogs/config_dlg.h"
#include "models/tarvel_w/tvw_control.h"

BOOL CTarvelWActiveXCtrl::RunImageCommand(const std::function<BOOL(tvbuf::MergeContext&)>& command) {
    imageCommandCancelled_ = false;
    if (!HasLibrary()) return FALSE;
    ConfigOptions& options = Config().Options();
    tvbuf::ImageCommandContext image{*buffer_, SelectedDevice, options.BufferEnd, &RunFlag,
                                     static_cast<uint8_t>(options.DefaultData & 0xFF)};
    tvbuf::MergeContext ctx{image, values_.mergeEquipmentLine ? values_.mergeEquipmentLine : "", units_->HostWindow(),
                            values_.captionError ? values_.captionError : ""};
    const BOOL ok = command(ctx);
    imageCommandCancelled_ = image.cancelled;
    // A merge that did not finish leaves sums of 0, which say so.
    if (buffer_->ChecksumCurrent()) HostChecksum = buffer_->BufferChecksum();
    if (buffer_->CRCCurrent()) HostCRC = buffer_->BufferCRC();
    return ok;
}

BOOL CTarvelWActiveXCtrl::OpenEmmcSmdImage(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext& ctx) { return tvbuf::OpenEmmcSmdImage(ctx.image, path); });
}

BOOL CTarvelWActiveXCtrl::OpenEmmcSmdImage2(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext& ctx) { return tvbuf::OpenEmmcSmdImage2(ctx.image, path); });
}

BOOL CTarvelWActiveXCtrl::MergeEmmcCacheSmd(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext& ctx) { return tvbuf::MergeEmmcCacheSmd(ctx.image, path); });
}

BOOL CTarvelWActiveXCtrl::MergeMainCacheModemSmd(std::string& path) {
    return RunImageCommand([&](tvbuf::MergeContext& ctx) { return tvbuf::MergeMainCacheModemSmd(ctx, path); });
}
