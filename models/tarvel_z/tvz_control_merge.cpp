// The NAND image merge member of the control.
#include <string>

#include "control/dialogs/config_dlg.h"
#include "models/tarvel_z/tvz_control.h"
#include "models/tarvel_z/tvz_nand_merge.h"
#include "models/tarvel_z/wifi_file_merge_dlg.h"

namespace {
// The pack index of the devices that take a NAND image.
constexpr long kNandMergePack = 0x8007;
}  // namespace

void CTarvelZActiveXCtrl::BindFileMerge() {
    wifi_merge::InstallDialog();
    dispatch_.BindByName<&CTarvelZActiveXCtrl::FileMerge>("FileMerge");
}

int32_t CTarvelZActiveXCtrl::FileMerge(std::string* szFilePath) {
    if (!HasLibrary()) return FALSE;
    if (!library_->Record(SelectedDevice)) {
        SendRequest(MK_LOG, "File Merge : no device is selected.");
        return FALSE;
    }
    if (library_->GetPackIndex(SelectedDevice) != kNandMergePack) {
        SendRequest(MK_LOG, "The selected device has no file merge.");
        return FALSE;
    }
    tvz::NandMergeContext ctx{*buffer_, Config().Options(), SelectedDevice, &RunFlag, Window()};
    if (!tvz::MergeNandImage(ctx)) return FALSE;
    // The sums the merge computed are the host sums; one it did not compute
    // keeps the earlier value.
    if (buffer_->ChecksumCurrent()) HostChecksum = buffer_->BufferChecksum();
    if (buffer_->CRCCurrent()) HostCRC = buffer_->BufferCRC();
    if (szFilePath) szFilePath->clear();
    return -1;
}
