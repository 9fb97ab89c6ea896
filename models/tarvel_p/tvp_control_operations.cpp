// Device operations, device read-back and selection, the device-list export,
// firmware and library packages and the buffer file release.
#include "control/buffer/files/file_open.h"
#include "control/buffer/base/messages.h"
#include "models/tarvel_p/tvp_control.h"
#include "control/usb/usb_firmware_commands.h"
#include "control/usb/usb_operations.h"
#include "control/usb/usb_packages.h"

// Binds the host's device commands by name and carries them out by joining the device library, the
// buffer and the open units. Both select commands resolve a device to a library index and meet in
// SelectAndSend, which sets the shared SelectedDevice, makes the buffer and passes the device to
// the units. ReadDevice gets to the same buffer step through a callback. ProgramVerify needs a
// buffer for the selection before it runs. The firmware and package commands hand the units and
// RunFlag to the tvusb functions and return their answer.
void CTarvelPActiveXCtrl::BindOperations() {
    using C = CTarvelPActiveXCtrl;
// One token gives both the member pointer and the text, so the name a host calls cannot drift from
// the method: TVP_BIND(ReadDevice) binds &C::ReadDevice as "ReadDevice".
#define TVP_BIND(name) dispatch_.BindByName<&C::name>(#name);
    TVP_BIND(ProgramVerify)
    TVP_BIND(ReadDevice)
    TVP_BIND(SelectDevice)
    TVP_BIND(SelectDeviceSilentMode)
    TVP_BIND(PrintDeviceInfo)
    TVP_BIND(DownloadFW)
    TVP_BIND(DownloadFWSilentMode)
    TVP_BIND(DownloadFWZipFile)
    TVP_BIND(DownloadPackage)
    TVP_BIND(DownloadPackageSilentMode)
    TVP_BIND(DownloadSelPackage)
    TVP_BIND(DownloadSelPackageSilentMode)
#undef TVP_BIND
}

// Operations on every open unit.

int32_t CTarvelPActiveXCtrl::ProgramVerify() {
    if (!SelectionHasBuffer()) return FALSE;
    return RunOperation(tvusb::DeviceOperation::ProgramVerify);
}

// TRUE needs both a successful read and a clear clearFailed_. The flag is tested after the read
// has returned, so it also reflects what the callback's buffer step left in it.
int32_t CTarvelPActiveXCtrl::ReadDevice() {
    const tvusb::DeviceLookup lookup = LookupInLibrary(*library_, tvusb::PackIndexLookup(*units_, *library_));
    return tvusb::ReadDevice(*units_, lookup, SelectedDevice, [this](int32_t device) {
        // An index without a record makes no buffer, and that failure is still noted for the
        // selection before it goes back to the caller.
        const TvpDeviceRecord* record = library_->Record(device);
        const BOOL made = record ? CreateBuffer(tvp::BufferBytes(*record)) : FALSE;
        NoteSelectionBuffer(made, GetDeviceName());
        return made;
    }) && !clearFailed_;
}

// Device selection.

int32_t CTarvelPActiveXCtrl::SelectDevice(std::string* strFindDevice) {
    if (!HasLibrary()) return FALSE;
    // An empty choice ends the command with the old selection and its buffer untouched.
    const std::optional<int32_t> chosen = ChooseDevice(*library_, strFindDevice);
    if (!chosen) return FALSE;
    return SelectAndSend(*chosen);
}

int32_t CTarvelPActiveXCtrl::SelectDeviceSilentMode(std::string szManufacture, std::string szDevice) {
    if (!HasLibrary()) return FALSE;
    const int32_t index = library_->FindDevice(szManufacture, szDevice);
    // Index 0 is a valid device; a negative index alone means that no entry matched.
    if (index < 0) {
        SendRequest(MK_LOG, "No device \"" + szDevice + "\" of \"" + szManufacture + "\" in the device library.");
        return FALSE;
    }
    return SelectAndSend(index);
}

BOOL CTarvelPActiveXCtrl::SelectAndSend(int32_t index) {
    const TvpDeviceRecord* record = library_->Record(index);
    // The record is tested before SelectedDevice changes, so a bad index leaves the earlier
    // selection standing.
    if (!record) return FALSE;
    SelectedDevice = index;
    // The units still get the device when no buffer could be made for it,
    // but the selection does not answer TRUE.
    const BOOL made = CreateBuffer(tvp::BufferBytes(*record));
    if (!made) SendRequest(MK_ERROR, tvbuf::kCreateBufferFailed);
    // GetDeviceName is asked after SelectedDevice was set, so the note goes with the new device.
    NoteSelectionBuffer(made, GetDeviceName());
    return tvusb::SelectInUnits(*units_, {record->PackIndex, record->DeviceNumber, 0}, made && !clearFailed_);
}

// Device list.

void CTarvelPActiveXCtrl::PrintDeviceInfo() { tvusb::ExportListDevices(*library_, units_->HostWindow()); }

// Firmware and library packages.

int32_t CTarvelPActiveXCtrl::DownloadFW(std::string* szFolder, int32_t bPackage, int32_t bStartBoot,
                                        int32_t bDebugBoot) {
    // RunFlag goes by address, so the running download can see it change.
    return tvusb::DownloadFW(*units_, tvusb::DefaultPackageSenders(*units_, &RunFlag), szFolder, bPackage,
                             bStartBoot, bDebugBoot);
}

int32_t CTarvelPActiveXCtrl::DownloadFWSilentMode(std::string szFolder, int32_t bPackage, int32_t bStartBoot,
                                                  int32_t bDebugBoot) {
    return tvusb::DownloadFWSilentMode(*units_, tvusb::DefaultPackageSenders(*units_, &RunFlag), szFolder, bPackage,
                                       bStartBoot, bDebugBoot);
}

int32_t CTarvelPActiveXCtrl::DownloadFWZipFile(std::string* szZipFile, int32_t bPackage, int32_t bStartBoot,
                                               int32_t bDebugBoot) {
    return tvusb::DownloadFWZipFile(*units_, tvusb::DefaultPackageSenders(*units_, &RunFlag), szZipFile, bPackage,
                                    bStartBoot, bDebugBoot);
}

int32_t CTarvelPActiveXCtrl::DownloadPackage(std::string* szFolder) {
    return tvusb::DownloadPackage(*units_, tvusb::DefaultPackageSenders(*units_, &RunFlag), szFolder);
}

int32_t CTarvelPActiveXCtrl::DownloadPackageSilentMode(std::string szFolder) {
    return tvusb::DownloadPackageSilentMode(*units_, tvusb::DefaultPackageSenders(*units_, &RunFlag), szFolder);
}

int32_t CTarvelPActiveXCtrl::DownloadSelPackage(std::string* szFolder) {
    // The two DownloadSel commands pass no sender set, unlike the other package commands.
    return tvusb::DownloadSelPackage(*units_, &RunFlag, szFolder);
}

int32_t CTarvelPActiveXCtrl::DownloadSelPackageSilentMode(std::string szLibraryFile) {
    return tvusb::DownloadSelPackageSilentMode(*units_, &RunFlag, szLibraryFile);
}
