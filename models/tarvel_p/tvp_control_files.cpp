// The file open and save of the control and its vendor header command, on
// the buffer's shared roads with this model's rows.
#include <string>
#include <utility>

#include "control/buffer/base/messages.h"
#include "models/tarvel_p/tvp_control.h"

void CTarvelPActiveXCtrl::BindFiles() {
    using C = CTarvelPActiveXCtrl;
    dispatch_.BindByName<&C::FileOpen>("FileOpen");
    dispatch_.BindByName<&C::FileOpenSilentMode>("FileOpenSilentMode");
    dispatch_.BindByName<&C::FileSave>("FileSave");
    dispatch_.BindByName<&C::FileSaveSilentMode>("FileSaveSilentMode");
    dispatch_.BindByName<&C::SetHeader>("SetHeader");
}

bool CTarvelPActiveXCtrl::HasSelectedRecord(const char* what) {
    if (library_->Record(SelectedDevice)) return true;
    SendRequest(MK_LOG, std::string(what) + " : no device is selected.");
    return false;
}

int32_t CTarvelPActiveXCtrl::FileOpen(std::string* szFilePath) {
    return HasLibrary() && HasSelectedRecord("File Open") ? OpenFile(false, {}, 0, szFilePath) : FALSE;
}

int32_t CTarvelPActiveXCtrl::FileOpenSilentMode(std::string szFilePath, int16_t nFileType) {
    return HasLibrary() && HasSelectedRecord("File Open") ? OpenFile(true, std::move(szFilePath), nFileType, nullptr)
                                                          : FALSE;
}

int32_t CTarvelPActiveXCtrl::FileSave() {
    return HasLibrary() && HasSelectedRecord("File Save") && SelectionHasBuffer() ? SaveBuffer(false) : FALSE;
}

int32_t CTarvelPActiveXCtrl::FileSaveSilentMode(std::string szFilePath, int16_t nFileType) {
    return HasLibrary() && HasSelectedRecord("File Save") && SelectionHasBuffer()
               ? SaveBuffer(true, std::move(szFilePath), nFileType)
               : FALSE;
}

// An edited device name stands; a new header offers the host sums and keeps
// them as the dialog left them; the sums afterwards cover the grown buffer,
// its last bytes included, and warn when the header's differ.
int32_t CTarvelPActiveXCtrl::SetHeader() {
    if (!HasLibrary() || !HasSelectedRecord("Set Header")) return FALSE;
    const TvpDeviceRecord* record = library_->Record(SelectedDevice);
    return RunHeaderCommand(std::string(record->NameView()), library_->GetLibVer(),
                            {.askDeviceChange = false,
                             .offerHostSums = true,
                             .sumsAfterWrite = true,
                             .restampKeptSums = false});
}
