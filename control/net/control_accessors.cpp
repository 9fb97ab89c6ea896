// Members of the networked controls that read or write one value: the
// selected record and the transfer option.
#include <cstring>
#include <string>

#include "control/dialogs/config_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"

namespace {

// The size bounds the search for the NUL, so a name that fills its whole field is read to the
// field's end and no further. A null pointer gives an empty text.
std::string NameText(const char* name, size_t size) {
    return name ? std::string(name, strnlen(name, size)) : std::string();
}

BOOL Flag(int32_t value) { return value != 0 ? TRUE : FALSE; }

}  // namespace

// Ties each accessor to its Tarvel-K DISPID; an accessor added here without a Bind line is not
// reachable through dispatch_.
void CTarvelKActiveXACtrl::BindAccessors() {
    using C = CTarvelKActiveXACtrl;
    dispatch_.Bind<&C::GetDeviceName>(dispid_k::GetDeviceName);
    dispatch_.Bind<&C::GetManufacture>(dispid_k::GetManufacture);
    dispatch_.Bind<&C::GetAdapterName>(dispid_k::GetAdapterName);
    dispatch_.Bind<&C::GetAlgorithm>(dispid_k::GetAlgorithm);
    dispatch_.Bind<&C::GetMenuStyle>(dispid_k::GetMenuStyle);
    dispatch_.Bind<&C::GetLibVer>(dispid_k::GetLibVer);
    dispatch_.Bind<&C::GetCompTrans>(dispid_k::GetCompTrans);
    dispatch_.Bind<&C::SetCompTrans>(dispid_k::SetCompTrans);
}

// The selected record. Without a loaded library the getters answer an empty
// text or 0.

std::string CTarvelKActiveXACtrl::GetDeviceName() {
    // Looked up anew on each call, so the answer follows SelectedDevice. The null check also
    // covers a selection for which the library has no record.
    const TVKDeviceRecord* record = library_->Device(SelectedDevice);
    return record ? std::string(record->NameView()) : std::string();
}

std::string CTarvelKActiveXACtrl::GetManufacture() {
    const TVKDeviceRecord* record = library_->Device(SelectedDevice);
    // The record holds only a manufacturer number; the name comes from the library's own table,
    // and a null from that lookup ends as an empty text.
    return record ? NameText(library_->GetManufacturerName(record->Manufacturer), tvlib::kManufacturerNameSize)
                  : std::string();
}

std::string CTarvelKActiveXACtrl::GetAdapterName() {
    const TVKDeviceRecord* record = library_->Device(SelectedDevice);
    return record ? NameText(library_->GetAdapterName(record->Adapter), tvlib::kAdapterNameSize) : std::string();
}

int32_t CTarvelKActiveXACtrl::GetAlgorithm() {
    const TVKDeviceRecord* record = library_->Device(SelectedDevice);
    return record ? static_cast<int32_t>(record->Algorithm) : 0;
}

uint16_t CTarvelKActiveXACtrl::GetMenuStyle() {
    const TVKDeviceRecord* record = library_->Device(SelectedDevice);
    return record ? record->MenuStyle : 0;
}

// Independent of the selected record: the version belongs to the library as a whole.
std::string CTarvelKActiveXACtrl::GetLibVer() {
    return NameText(library_->LibraryVersion, sizeof library_->LibraryVersion);
}

// Options only the networked controls have.

int32_t CTarvelKActiveXACtrl::GetCompTrans() { return Config().Options().CompTrans; }
// Any nonzero value is stored as TRUE, so after setting 5 or -1 GetCompTrans answers TRUE, not the
// number passed in.
void CTarvelKActiveXACtrl::SetCompTrans(int32_t bCompTrans) { Config().Options().CompTrans = Flag(bCompTrans); }
