// The device library of the Tarvel-W control: the 164-byte device records a
// unit delivers (older units deliver 140-byte records, converted on load),
// the library file beside the control, the upload of the list from a unit,
// and the shared device catalog filled from the records.
#pragma once

#include <array>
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

namespace tvwlib {

constexpr size_t kRecordSize = 164;
constexpr size_t kV1RecordSize = 140;
constexpr size_t kTrailerSize = tvusb::kListTrailerSize;
constexpr uint32_t kListAddress = tvusb::kListAddress;
constexpr uint16_t kKindV1 = 0;                // unit reply: 140-byte records
constexpr uint16_t kKindV2 = 2;                // unit reply: 164-byte records

}  // namespace tvwlib

#pragma pack(push, 1)

// Fields named uNNN are the unit's own, passed on unread (NNN is the offset).
struct TvwDeviceRecord {
    char Tag[4];               // "VER2", or "VER1" when converted
    uint8_t Reserved[4];       // byte 4 is 0
    char Manufacturer[20];     // NUL-terminated
    char Name[20];
    char Package[8];
    char Adapter[20];
    uint32_t Size;             // in data units
    uint16_t Width;            // bits per data unit, normalised
    uint8_t FileFamily;
    uint8_t CrcKind;           // 1: the old signature CRC
    uint16_t u084;
    uint8_t u086[2];
    uint32_t FamilyId;         // 0: none
    uint32_t MaxSector;
    uint32_t u096;
    uint16_t DeviceNumber;
    uint8_t u102[2];
    uint32_t PackIndex;
    uint32_t u108;
    uint8_t u112[52];

    std::string_view NameView() const { return {Name, strnlen(Name, sizeof Name)}; }
    std::string_view ManufacturerView() const { return {Manufacturer, strnlen(Manufacturer, sizeof Manufacturer)}; }
};

#pragma pack(pop)

static_assert(sizeof(TvwDeviceRecord) == tvwlib::kRecordSize);
static_assert(offsetof(TvwDeviceRecord, Manufacturer) == 8);
static_assert(offsetof(TvwDeviceRecord, Name) == 28);
static_assert(offsetof(TvwDeviceRecord, Package) == 48);
static_assert(offsetof(TvwDeviceRecord, Adapter) == 56);
static_assert(offsetof(TvwDeviceRecord, Size) == 76);
static_assert(offsetof(TvwDeviceRecord, Width) == 80);
static_assert(offsetof(TvwDeviceRecord, FileFamily) == 82);
static_assert(offsetof(TvwDeviceRecord, CrcKind) == 83);
static_assert(offsetof(TvwDeviceRecord, FamilyId) == 88);
static_assert(offsetof(TvwDeviceRecord, MaxSector) == 92);
static_assert(offsetof(TvwDeviceRecord, u096) == 96);
static_assert(offsetof(TvwDeviceRecord, DeviceNumber) == 100);
static_assert(offsetof(TvwDeviceRecord, PackIndex) == 104);
static_assert(offsetof(TvwDeviceRecord, u108) == 108);
static_assert(offsetof(TvwDeviceRecord, u112) == 112);

class CTVWLibrary : public tvusb::UsbDeviceList<TvwDeviceRecord> {
public:
    CTVWLibrary();  // file names of the Tarvel-W model
    explicit CTVWLibrary(const ModelValues& values);

    // Loads the library file of `index`. FALSE leaves one zeroed record,
    // count 0 and the reason in LastError().
    BOOL LoadSelectFile(int32_t index);
    // The 140-byte path of LoadSelectFile: `size` bytes of records, and the
    // trailer when 17 bytes follow them.
    BOOL ConvertV1Records(const uint8_t* bytes, size_t size);

protected:
    size_t UnitRecordSize(uint16_t kind, std::string& why) const override;
    void ModelView(const TvwDeviceRecord& r, DeviceView& view) const override;
};
