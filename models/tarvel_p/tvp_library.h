// The device library of the Tarvel-P control: the 140-byte device records a
// unit delivers, kept unchanged in the library file beside the control with
// the unit's firmware identifier behind them, the upload of the list from a
// unit, and the shared device catalog filled from the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "control/buffer/base/device_view.h"
#include "control/core/model_values.h"
#include "control/usb/usb_device_list.h"
#include "control/usb/usb_link.h"
#include "platform/wintypes.h"

namespace tvplib {

constexpr size_t kRecordSize = 140;
constexpr size_t kTrailerSize = tvusb::kListTrailerSize;
constexpr uint32_t kListAddress = tvusb::kListAddress;

}  // namespace tvplib

#pragma pack(push, 1)

// Fields named uNN are the unit's own, kept as delivered (NN is the offset).
struct TvpDeviceRecord {
    char Manufacturer[20];     // NUL-terminated; "HEADINFO": the image starts with the vendor header
    char Name[20];
    char Package[8];
    char Adapter[20];
    uint32_t Size;             // in data units
    uint16_t Width;            // bits per data unit, normalised
    uint8_t FileFamily;        // bit 0 binary and hex, 1 JEDEC, 2 POF, 3 PRG
    uint8_t CrcKind;           // 1: the old CRC
    uint16_t HeaderSize;       // bytes of the device-image header block; 0: none
    uint16_t DeviceNumber;
    uint32_t PackIndex;
    uint32_t u84;
    uint8_t u88[52];

    std::string_view NameView() const { return {Name, strnlen(Name, sizeof Name)}; }
    std::string_view ManufacturerView() const { return {Manufacturer, strnlen(Manufacturer, sizeof Manufacturer)}; }
};

#pragma pack(pop)

static_assert(sizeof(TvpDeviceRecord) == tvplib::kRecordSize);
static_assert(offsetof(TvpDeviceRecord, Name) == 20);
static_assert(offsetof(TvpDeviceRecord, Package) == 40);
static_assert(offsetof(TvpDeviceRecord, Adapter) == 48);
static_assert(offsetof(TvpDeviceRecord, Size) == 68);
static_assert(offsetof(TvpDeviceRecord, Width) == 72);
static_assert(offsetof(TvpDeviceRecord, FileFamily) == 74);
static_assert(offsetof(TvpDeviceRecord, CrcKind) == 75);
static_assert(offsetof(TvpDeviceRecord, HeaderSize) == 76);
static_assert(offsetof(TvpDeviceRecord, DeviceNumber) == 78);
static_assert(offsetof(TvpDeviceRecord, PackIndex) == 80);
static_assert(offsetof(TvpDeviceRecord, u84) == 84);
static_assert(offsetof(TvpDeviceRecord, u88) == 88);

class CTVPLibrary : public tvusb::UsbDeviceList<TvpDeviceRecord> {
public:
    CTVPLibrary();  // file names of the Tarvel-P model
    explicit CTVPLibrary(const ModelValues& values);

    // Loads the library file of `index`: its records, and the trailer when
    // 17 bytes follow them (else the trailer in use stays, noted in
    // LastError()). A file that cannot be opened leaves the library in use
    // and the reason in LastError(); a file that is refused leaves one zeroed
    // record, count 0, no trailer and the reason.
    BOOL LoadSelectFile(int32_t index);

protected:
    size_t UnitRecordSize(uint16_t kind, std::string& why) const override;
};
