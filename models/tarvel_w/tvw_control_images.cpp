// The eMMC SMD image loaders of the control: the shared loaders over this
// control's buffer, selection, options and run flag. The sums a finished
// load leaves are the control's host sums.
#include <cstdint>
#include <string>

#include "control/buffer/messages.h"
#include "control/buffer/pit_merges.h"
#include "control/buffer/smd_images.h"
#include "control/buffer/smd_table_merges.h"
#include "control/dialogs/config_dlg.h"
#include "models/tarvel_w/tvw_control.h"

namespace {

// Runs `command` with the context of `ctrl`, as the file commands hand it on.
template <class Command>
BOOL RunImageCommand(CTarvelWActiveXCtrl& ctrl, const Command& command) {
    if (ctrl.Library().DeviceCount() == 0) {
        SendMessageRequest(ctrl.Units().HostWindow(), MK_LOG, kNoLibraryText);
        return FALSE;
    }
    ConfigOptions& options = ctrl.Config().Options();
    CMemoryMapFile& buffer = ctrl.Buffer();
    tvbuf::ImageCommandContext image{buffer, ctrl.SelectedDevice, options.BufferEnd, &ctrl.RunFlag,
                                     static_cast<uint8_t>(options.DefaultData & 0xFF)};
    const ModelValues& values = ctrl.Values();
    tvbuf::MergeContext ctx{image, values.mergeEquipmentLine ? values.mergeEquipmentLine : "",
                            ctrl.Units().HostWindow(), values.captionError ? values.captionError : ""};
    if (!command(ctx)) return FALSE;
    ctrl.HostChecksum = buffer.BufferChecksum();
    ctrl.HostCRC = buffer.BufferCRC();
    return TRUE;
}

}  // namespace

BOOL CTarvelWActiveXCtrl::OpenEmmcSmdImage(std::string& path) {
    return RunImageCommand(*this, [&](tvbuf::MergeContext& ctx) { return tvbuf::OpenEmmcSmdImage(ctx.image, path); });
}

BOOL CTarvelWActiveXCtrl::OpenEmmcSmdImage2(std::string& path) {
    return RunImageCommand(*this, [&](tvbuf::MergeContext& ctx) { return tvbuf::OpenEmmcSmdImage2(ctx.image, path); });
}

BOOL CTarvelWActiveXCtrl::MergeEmmcCacheSmd(std::string& path) {
    return RunImageCommand(*this, [&](tvbuf::MergeContext& ctx) { return tvbuf::MergeEmmcCacheSmd(ctx.image, path); });
}

BOOL CTarvelWActiveXCtrl::MergeMainCacheModemSmd(std::string& path) {
    return RunImageCommand(*this, [&](tvbuf::MergeContext& ctx) { return tvbuf::MergeMainCacheModemSmd(ctx, path); });
}
