// Sector settings of a moviNAND read and the adapter check.
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/dialogs/config_dlg.h"
#include "control/dialogs/logic/sector_settings.h"
#include "control/dialogs/sector_dlg.h"
#include "models/tarvel_w/tvw_control.h"
#include "models/tarvel_w/tvw_control_helpers.h"
#include "control/usb/usb_operations.h"
#include "control/usb/usb_data_transfer.h"

namespace {

// The pack index that SetSector accepts.
constexpr uint32_t kMoviNandPack = 300;

}  // namespace

void CTarvelWActiveXCtrl::BindSectorAndAdapter() {
    dispatch_.BindByName<&CTarvelWActiveXCtrl::SetSector>("SetSector");
    dispatch_.BindByName<&CTarvelWActiveXCtrl::AdapterCheck>("AdapterCheck");
}

int32_t CTarvelWActiveXCtrl::SetSector() {
    // An empty optional compares unequal to any number, so a selection outside the library is
    // refused here together with the wrong packs.
    if (tvw::PackIndexOf(*library_, SelectedDevice) != kMoviNandPack) {
        SendRequest(MK_LOG, "Not supported device.");
        return FALSE;
    }
    if (!units_->found || units_->units.empty()) {
        SendRequest(MK_LOG, values_.textNotFound);
        return FALSE;
    }
    // Comes after the refusals above, so a rejected command announces no operation start.
    if (HWND host = units_->HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    CSectorSettingDlg& dlg = SectorDlg();
    dlg.Library = library_.get();
    dlg.DeviceIndex = SelectedDevice;
    // Preset to IDCANCEL, so the command counts as cancelled unless the dialog itself returns
    // IDOK.
    int result = IDCANCEL;
    OnWindowThread([&] { result = dlg.DoModal(); });
    if (result != IDOK) return FALSE;

    ConfigOptions& options = Config().Options();
    const sector::Settings settings = dlg.Values();
    const auto fill = static_cast<uint8_t>(options.DefaultData);
    // The sender names the block size and the lambda builds a block of that size from the
    // settings. Both failures return before the buffer or its end address is touched.
    switch (tvusb::SendSectorBlocks(*units_, [&](size_t size) { return sector::BuildBlock(settings, fill, size); })) {
        case tvusb::SectorSend::FrameFailed: SendRequest(MK_LOG, "Command send fail."); return FALSE;
        case tvusb::SectorSend::BlockFailed: SendRequest(MK_LOG, "Data send fail."); return FALSE;
        case tvusb::SectorSend::Sent: break;
    }

    // Widened before multiplying: 8388608 sectors of 512 bytes give 4294967296, which a 32-bit
    // product would wrap to 0.
    const uint64_t size = uint64_t{settings.SectorCount} * static_cast<uint32_t>(settings.SectorSize);
    // An inclusive end address: 1000 sectors of 512 bytes make 512000 bytes and an end of 511999.
    options.BufferEnd = size - 1;
    const bool made = buffer_->CreateMapping(size) != FALSE;
    // Noted for success and failure alike, so the state kept for the selection follows the outcome
    // of this mapping.
    NoteSelectionBuffer(made, GetDeviceName());
    if (!made) {
        SendRequest(MK_LOG, "Create buffer failed.");
        return FALSE;
    }
    return TRUE;
}

int32_t CTarvelWActiveXCtrl::AdapterCheck() { return tvusb::AdapterCheck(*units_); }
