// Sector settings of a moviNAND read and the adapter check.
#include <algorithm>
#include <string>
#include <vector>

#include "control/buffer/memory_map_file.h"
#include "control/dialogs/config_dlg.h"
#include "control/dialogs/logic/sector_settings.h"
#include "control/dialogs/sector_dlg.h"
#include "models/tarvel_w/tvw_control.h"
#include "models/tarvel_w/tvw_control_helpers.h"
#include "models/tarvel_w/usb_operations.h"
#include "models/tarvel_w/usb_transfer.h"

namespace {

constexpr uint32_t kMoviNandPack = 300;
constexpr uint32_t kSectorAddress = 0x34000000;
constexpr uint32_t kSectorSendTimeoutMs = 3000;
// A block goes out in transfers of whole packets of about this size.
constexpr size_t kPieceBytes = 8192;

size_t PacketOf(const tvusb::CUSBLibrary& units, const tvusb::CUSBDevice& unit) {
    return unit.packetSize ? unit.packetSize : units.PacketSize;
}

// The sector block on bulk OUT; a failure leaves its reason in the log only.
bool SendSectorBlock(tvusb::CUSBLibrary& units, tvusb::CUSBDevice& unit, const std::vector<uint8_t>& block) {
    if (!unit.device) return false;
    const size_t p = std::max<size_t>(PacketOf(units, unit), 1);
    const size_t piece = std::max(p, kPieceBytes / p * p);
    const tvusb::detail::TransferOutcome out =
        tvusb::detail::SendAll(*unit.device, tvusb::kEpFrameOut, block, piece, kSectorSendTimeoutMs, nullptr);
    if (out.done()) return true;
    units.Log("USB block not sent: " + tvusb::detail::Describe(out, block.size()) + ".");
    return false;
}

}  // namespace

void CTarvelWActiveXCtrl::BindSectorAndAdapter() {
    dispatch_.BindByName<&CTarvelWActiveXCtrl::SetSector>("SetSector");
    dispatch_.BindByName<&CTarvelWActiveXCtrl::AdapterCheck>("AdapterCheck");
}

int32_t CTarvelWActiveXCtrl::SetSector() {
    if (tvw::PackIndexOf(*library_, SelectedDevice) != kMoviNandPack) {
        SendRequest(MK_LOG, "Not supported device.");
        return FALSE;
    }
    if (!units_->found || units_->units.empty()) {
        SendRequest(MK_LOG, values_.textNotFound);
        return FALSE;
    }
    if (HWND host = units_->HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    CSectorSettingDlg& dlg = SectorDlg();
    dlg.Library = library_.get();
    dlg.DeviceIndex = SelectedDevice;
    int result = IDCANCEL;
    OnWindowThread([&] { result = dlg.DoModal(); });
    if (result != IDOK) return FALSE;

    ConfigOptions& options = Config().Options();
    const sector::Settings settings = dlg.Values();
    for (const auto& unit : units_->units) {
        const std::vector<uint8_t> block = sector::BuildBlock(
            settings, static_cast<uint8_t>(options.DefaultData), tvusb::kBlockBytes + PacketOf(*units_, *unit));
        if (!units_->SendCommandFrame(*unit, tvusb::UC_SECTOR_BLOCK, kSectorAddress, 1)) {
            SendRequest(MK_LOG, "Command send fail.");
            return FALSE;
        }
        if (!SendSectorBlock(*units_, *unit, block)) {
            SendRequest(MK_LOG, "Data send fail.");
            return FALSE;
        }
    }

    const uint64_t size = uint64_t{settings.SectorCount} * static_cast<uint32_t>(settings.SectorSize);
    options.BufferEnd = size - 1;
    if (!buffer_->CreateMapping(size)) {
        SendRequest(MK_LOG, "Create buffer failed.");
        return FALSE;
    }
    return TRUE;
}

int32_t CTarvelWActiveXCtrl::AdapterCheck() { return tvusb::AdapterCheck(*units_); }
