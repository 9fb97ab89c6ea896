// The file open and save of the control, on the buffer's shared roads with
// this model's rows.
#include <string>
#include <utility>

#include "control/buffer/base/messages.h"
#include "models/tarvel_z/tvz_control.h"

// Each string is the name under which dispatch_ finds the member. It is written separately from
// the member, so renaming a member in C++ leaves the name that callers use unchanged.
void CTarvelZActiveXCtrl::BindFiles() {
    using C = CTarvelZActiveXCtrl;
    dispatch_.BindByName<&C::FileOpen>("FileOpen");
    dispatch_.BindByName<&C::FileOpenSilentMode>("FileOpenSilentMode");
    dispatch_.BindByName<&C::FileSave>("FileSave");
    dispatch_.BindByName<&C::FileSaveSilentMode>("FileSaveSilentMode");
}

// An index in SelectedDevice for which the library holds no record counts as no selection. It
// reads through library_, so the callers test HasLibrary() first.
bool CTarvelZActiveXCtrl::HasSelectedDevice(const char* what) {
    if (library_->Record(SelectedDevice)) return true;
    SendRequest(MK_LOG, std::string(what) + " : no device is selected.");
    return false;
}

int32_t CTarvelZActiveXCtrl::FileOpen(std::string* szFilePath) {
    // && stops at the first false, so OpenFile runs only with a library and a device record.
    return HasLibrary() && HasSelectedDevice("File Open") ? OpenFile(false, {}, 0, szFilePath) : FALSE;
}

int32_t CTarvelZActiveXCtrl::FileOpenSilentMode(std::string szFilePath, int16_t nFileType) {
    return HasLibrary() && HasSelectedDevice("File Open") ? OpenFile(true, std::move(szFilePath), nFileType, nullptr)
                                                          : FALSE;
}

int32_t CTarvelZActiveXCtrl::FileSave() {
    // Saving also needs SelectionHasBuffer(), which opening does not ask for.
    return HasLibrary() && HasSelectedDevice("File Save") && SelectionHasBuffer() ? SaveBuffer(false) : FALSE;
}

int32_t CTarvelZActiveXCtrl::FileSaveSilentMode(std::string szFilePath, int16_t nFileType) {
    return HasLibrary() && HasSelectedDevice("File Save") && SelectionHasBuffer()
               ? SaveBuffer(true, std::move(szFilePath), nFileType)
               : FALSE;
}
