// Device operations, device read-back and selection, unit modes, the adapter
// check, the device-list export, the buffer editor and the vendor header.
#include <cstdio>
#include <string>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/files/file_open.h"
#include "control/buffer/base/messages.h"
#include "control/core/device_list_export.h"
#include "control/usb/usb_operations.h"
#include "models/tarvel_z/tvz_control.h"
#include "models/tarvel_z/tvz_package_names.h"
#include "platform/module.h"

namespace {

// Bit-view mode of a record that shows its buffer as bits.
constexpr uint16_t kBitViewMode = 9;
constexpr uint16_t kDefaultBitsPerRow = 32;

// The package text of a record: the type name followed by the pin count;
// empty, with the reason logged, when the library has no name for it.
std::string PackageText(const CTVZLibrary& library, const TvzDeviceRecord& record, int32_t index,
                        tvusb::CUSBLibrary& units) {
    char line[160];
    const TvzPackageRecord* package = library.Package(record.Package);
    if (!package) {
        std::snprintf(line, sizeof line, "Device %04d: package %u is not in the package table.", index + 1,
                      static_cast<unsigned>(record.Package));
        units.Log(line);
        return {};
    }
    const char* type = tvz::PackageTypeName(package->c);
    if (!type) {
        std::snprintf(line, sizeof line, "Device %04d: package type %u has no name.", index + 1,
                      static_cast<unsigned>(package->c));
        units.Log(line);
        return {};
    }
    return std::string(type) + std::to_string(package->Pins);
}

// One line of the device list: number from 1, manufacturer, device, package
// and adapter ("None" without one).
std::string DeviceLine(const CTVZLibrary& library, int32_t index, tvusb::CUSBLibrary& units) {
    const TvzDeviceRecord* record = library.Record(index);
    if (!record) return {};
    std::string adapter = library.GetAdapterName(index);
    if (adapter.empty()) adapter = "None";
    char number[16];
    std::snprintf(number, sizeof number, "%04d", index + 1);
    return std::string(number) + "\t" + library.GetManufacture(index) + "\t" + library.GetDeviceName(index) + "\t" +
           PackageText(library, *record, index, units) + "\t" + adapter + "\r\n";
}

}  // namespace

void CTarvelZActiveXCtrl::BindOperations() {
    using C = CTarvelZActiveXCtrl;
#define TVZ_BIND(name) dispatch_.BindByName<&C::name>(#name);
    TVZ_BIND(ReadDevice)
    TVZ_BIND(SelectDevice)
    TVZ_BIND(SelectDeviceSilentMode)
    TVZ_BIND(AdapterCheck)
    TVZ_BIND(PrintDeviceInfo)
    TVZ_BIND(BufferEdit)
    TVZ_BIND(SetHeader)
#undef TVZ_BIND
}

// Operations on every open unit.

int32_t CTarvelZActiveXCtrl::ReadDevice() {
    const tvusb::DeviceLookup held = [this](uint32_t manufacturer, uint32_t ordinal) -> std::optional<int32_t> {
        const int32_t index = library_->FindByManufacturerOrdinal(manufacturer, static_cast<int32_t>(ordinal));
        if (index >= 0) return index;
        units_->Log("The units have selected device " + std::to_string(ordinal) + " of manufacturer " +
                    std::to_string(manufacturer) + ", which the device library does not hold.");
        return std::nullopt;
    };
    return tvusb::ReadDevice(*units_, LookupInLibrary(*library_, held), SelectedDevice, [this](int32_t device) {
        const TvzDeviceRecord* record = library_->Record(device);
        const BOOL made = record ? CreateBuffer(tvz::BufferBytes(*record)) : FALSE;
        NoteSelectionBuffer(made, library_->GetDeviceName(device));
        return made;
    }) && !clearFailed_;
}

int32_t CTarvelZActiveXCtrl::AdapterCheck() { return tvusb::AdapterCheck(*units_); }

// Device selection.

int32_t CTarvelZActiveXCtrl::SelectDevice(std::string* strFindDevice) {
    const std::optional<int32_t> chosen = ChooseDevice(*library_, strFindDevice);
    if (!chosen) return FALSE;
    return SelectAndSend(*chosen);
}

int32_t CTarvelZActiveXCtrl::SelectDeviceSilentMode(std::string szManufacture, std::string szDevice) {
    const int32_t index = library_->FindDevice(szManufacture, szDevice);
    if (index < 0) {
        SendRequest(MK_LOG, "No device \"" + szDevice + "\" of \"" + szManufacture + "\" in the device library.");
        return FALSE;
    }
    return SelectAndSend(index);
}

BOOL CTarvelZActiveXCtrl::SelectAndSend(int32_t index) {
    const TvzDeviceRecord* record = library_->Record(index);
    if (!record) return FALSE;
    SelectedDevice = index;
    // The units still get the device when no buffer could be made for it,
    // but the selection does not answer TRUE.
    const BOOL made = CreateBuffer(tvz::BufferBytes(*record));
    if (!made) SendRequest(MK_ERROR, tvbuf::kCreateBufferFailed);
    NoteSelectionBuffer(made, library_->GetDeviceName(index));
    const int32_t ordinal = library_->GetManufacturerOrdinal(index);
    return tvusb::SelectInUnits(
        *units_, {record->Manufacturer, static_cast<uint32_t>(ordinal), record->Group}, made && !clearFailed_);
}

// Device list, editor and header.

void CTarvelZActiveXCtrl::PrintDeviceInfo() {
    ExportDeviceList(platform::JoinPath(CMemoryMapFile::Folder(), kDeviceListFile), library_->DeviceCount(),
                     [this](int32_t i) { return DeviceLine(*library_, i, *units_); }, units_->HostWindow());
}

void CTarvelZActiveXCtrl::BufferEdit() {
    const TvzDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record) {
        SendRequest(MK_LOG, "No device is selected.");
        return;
    }
    if (!SelectionHasBuffer()) return;
    if (record->Group == 1 || record->BitView == kBitViewMode)
        ShowBufferEditor(true, record->Size, record->LineLength ? record->LineLength : kDefaultBitsPerRow);
    else
        ShowBufferEditor(false, tvz::BufferBytes(*record));
    buffer_->ReadVendorHeader();
    buffer_->ReadSmdHeader();
}

void CTarvelZActiveXCtrl::SetHeader() {
    RunHeaderCommand(library_->GetDeviceName(SelectedDevice), library_->GetLibVer());
}
