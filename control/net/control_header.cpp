// The header command: the vendor header dialog, the header written in front
// of the buffer data, and the sums checked against it.
#include <cstring>
#include <string>

#include "control/net/control_ctrl.h"
#include "control/core/control_header_command.h"

// Collects what the vendor header command needs from the selected device, the library and the
// control, then runs it. Without a library or a record for the selected device it returns FALSE
// and shows no dialog. The name and version fields are fixed arrays that may be full with no
// terminator, so strnlen stops at their size.
int32_t CTarvelKActiveXACtrl::SetHeader() {
    if (!HasLibrary()) return FALSE;
    const TVKDeviceRecord* device = library_->Device(SelectedDevice);
    if (!device) return FALSE;
    VendorHeaderCommand command{
        .buffer = *buffer_,
        .deviceName = std::string(device->Name, strnlen(device->Name, sizeof device->Name)),
        .libraryText = std::string(library_->LibraryVersion,
                                   strnlen(library_->LibraryVersion, sizeof library_->LibraryVersion)),
        .sumStart = static_cast<uint64_t>(device->ChecksumStart),
        .sumEnd = static_cast<uint64_t>(device->ChecksumEnd),
        .device = SelectedDevice,
        .run = &RunFlag,
        .dialog = [this](tvbuf::VendorHeaderFields& fields) { return ShowHeaderDialog(fields); },
        .report = [this](MessageKind kind, const char* text) -> LRESULT {
            // With no window there is nobody to ask, so the answer is IDNO.
            return link_->NotifyWindow ? SendMessageRequest(link_->NotifyWindow, kind, text) : IDNO;
        },
    };
    return RunVendorHeaderCommand(command);
}
