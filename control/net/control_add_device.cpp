// The Add Device command of the control.
#include <cstring>
#include <optional>
#include <string>

#include "control/buffer/formats/binary_files.h"
#include "control/dialogs/add_device_dlg.h"
#include "control/dialogs/config_dlg.h"
#include "control/dialogs/logic/add_device.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "platform/desktop.h"

namespace {

constexpr const char* kMergeFilter = "Merge Binary File(*.*)|*.*||";

// A name that fills all of size without a terminator gives exactly size characters, since strnlen
// stops at the bound, and a null pointer gives an empty string.
std::string Bounded(const char* text, size_t size) { return text ? std::string(text, strnlen(text, size)) : std::string(); }

// The library's devices of the pseudo-manufacturer "COMMON TAR2", in record order.
add_device::LibraryRows CommonTarRows(const CTVKLibrary& lib) {
    add_device::LibraryRows rows;
    for (int32_t i = 0; i < lib.DeviceCount(); ++i) {
        const TVKDeviceRecord& r = *lib.Device(i);
        if (Bounded(lib.GetManufacturerName(r.Manufacturer), tvlib::kManufacturerNameSize) !=
            add_device::kManufacturer)
            continue;
        add_device::LibraryRow row;
        row.device = std::string(r.NameView());
        row.adapter = Bounded(lib.GetAdapterName(r.Adapter), tvlib::kAdapterNameSize);
        // A device whose record leads to no pin information still gets its row; only the package
        // text keeps its default.
        if (const PinInfoRecord* pin = lib.GetPinInfo(r.PinInfo))
            row.package = add_device::PackageText(Bounded(lib.GetPackageName(pin->Package), tvlib::kPackageNameSize),
                                                  pin->PinCount);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

void CTarvelKActiveXACtrl::BindAddDevice() { dispatch_.Bind<&CTarvelKActiveXACtrl::AddDevice>(dispid_k::AddDevice); }

int32_t CTarvelKActiveXACtrl::AddDevice() {
    const add_device::LibraryRows rows = CommonTarRows(*library_);
    // Starts as a cancel, so the command ends with FALSE unless the dialog itself answers IDOK.
    int result = IDCANCEL;
    // The lambda borrows rows and result from this frame and result is read right after, so
    // OnWindowThread has to finish the dialog before it returns.
    OnWindowThread([&] {
        CAddDeviceDlg dlg(DialogOwner());
        dlg.Library = &rows;
        dlg.WarningCaption = values_.captionWarning;
        result = dlg.DoModal();
    });
    if (result != IDOK) return FALSE;

    platform::FileDialogRequest request;
    request.filter = kMergeFilter;
    // The name may be that of a new file; an existing one is replaced only after the prompt.
    request.mustExist = false;
    request.overwritePrompt = true;
    const std::optional<std::string> path = platform::Desktop().ChooseSaveFile(link_->NotifyWindow, request);
    // A cancelled file dialog and an empty path end the same way, before anything is written.
    if (!path || path->empty()) return FALSE;

    const ConfigOptions& options = Config().Options();
    return tvbuf::SaveCommonTarFile(*buffer_, *path, options.BufferStart, options.BufferEnd, &RunFlag);
}
