// The data and file downloads of the control.
#include "control/dialogs/config_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/net/data_download.h"
#include "control/core/dispatch_table.h"

// Hands the control's buffer or a chosen file to the programmer units. The commands do no transfer
// work here: they build a DownloadContext from the control's state and pass it to the tvdl
// functions. The three download commands return FALSE without a library, while UnitsHoldBuffer and
// IsBinaryFile have no such gate.
void CTarvelKActiveXACtrl::BindDownload() {
    dispatch_.Bind<&CTarvelKActiveXACtrl::DownloadData>(dispid_k::DownloadData);
    dispatch_.Bind<&CTarvelKActiveXACtrl::DownloadFile>(dispid_k::DownloadFile);
    dispatch_.Bind<&CTarvelKActiveXACtrl::DownloadFileSilentMode>(dispid_k::DownloadFileSilentMode);
}

namespace {

// The initialisers are positional, so their order must follow the members of DownloadContext.
tvdl::DownloadContext Context(CTarvelKActiveXACtrl& ctrl) {
    return tvdl::DownloadContext{ctrl.Link(),    ctrl.Buffer(),          ctrl.Library(), ctrl.SelectedDevice,
                                 ctrl.Config().Options(), ctrl.RunFlag, ctrl.DownloadTimings};
}

}  // namespace

int32_t CTarvelKActiveXACtrl::DownloadData() {
    if (!HasLibrary()) return FALSE;
    tvdl::DownloadContext c = Context(*this);
    return tvdl::DownloadData(c);
}

BOOL CTarvelKActiveXACtrl::UnitsHoldBuffer(const char* operation) {
    tvdl::DownloadContext c = Context(*this);
    return tvdl::UnitsHoldBuffer(c, operation);
}

// The null path sets this command apart from the silent one, which passes the address of its own
// argument.
int32_t CTarvelKActiveXACtrl::DownloadFile() {
    if (!HasLibrary()) return FALSE;
    tvdl::DownloadContext c = Context(*this);
    return tvdl::SendFileToProgrammers(c, nullptr);
}

int32_t CTarvelKActiveXACtrl::DownloadFileSilentMode(std::string szFilePath) {
    if (!HasLibrary()) return FALSE;
    tvdl::DownloadContext c = Context(*this);
    return tvdl::SendFileToProgrammers(c, &szFilePath);
}

BOOL CTarvelKActiveXACtrl::IsBinaryFile(const std::string& path) const { return tvdl::IsBinaryFile(path); }
