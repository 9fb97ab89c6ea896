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

#include "control/buffer/device_view.h"
#include "control/link/model_values.h"
#include "models/tarvel_w/usb_device_list.h"
#include "models/tarvel_w/usb_link.h"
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

class CTVWLibrary : public DeviceCatalog {
public:
    CTVWLibrary();  // file names of the Tarvel-W model
    explicit CTVWLibrary(const ModelValues& values);
    virtual ~CTVWLibrary();
    CTVWLibrary(const CTVWLibrary&) = delete;
    CTVWLibrary& operator=(const CTVWLibrary&) = delete;

    // Library file of a unit choice: -1 all units, 0 or 1 one unit.
    std::string CacheFilePath(int32_t index) const;

    // Loads the library file of `index`. FALSE leaves one zeroed record,
    // count 0 and the reason in LastError().
    BOOL LoadSelectFile(int32_t index);
    // The 140-byte path of LoadSelectFile: `size` bytes of records, and the
    // trailer when 17 bytes follow them.
    BOOL ConvertV1Records(const uint8_t* bytes, size_t size);

    // Fetches the list of `unit` into the library file of `index` (written
    // whole or not at all) and takes the unit's firmware identifier as the
    // trailer. The records in memory stay as they are.
    BOOL ReceiveUnitLibrary(int32_t index, tvusb::CUSBLibrary& units, tvusb::CUSBDevice& unit);

    // First record with this pack index and device number; -1 when none
    // (the reason in LastError()).
    int32_t FindByPackIndex(uint32_t packIndex, uint16_t deviceNumber) const;
    // The trailer text: firmware identifier of the unit the list came from.
    std::string GetLibVer() const { return std::string(trailer, strnlen(trailer, sizeof trailer)); }

    // Null outside 0 to count - 1.
    const TvwDeviceRecord* Record(int32_t index) const;

    int32_t DeviceCount() const override { return static_cast<int32_t>(count); }
    const DeviceView* View(int32_t index) const override;
    int32_t ManufacturerCount() const override { return static_cast<int32_t>(manufacturers_.size()); }
    const char* ManufacturerName(int32_t index) const override;
    int32_t FindDevice(const std::string& manufacturer, const std::string& device) const override;
    void SetChecksumEnd(int32_t index, int64_t end) override;
    int SizeDigits() const override { return 8; }
    uint32_t MostReadSectors() const override { return 0x2FFFFF; }

    const std::string& LastError() const { return lastError_; }

    std::vector<TvwDeviceRecord> records;  // at least one after a load
    uint32_t count = 0;                    // valid records
    char trailer[tvwlib::kTrailerSize] = {};

private:
    BOOL Fail(const std::string& why);
    BOOL TakeRecords(std::vector<TvwDeviceRecord> loaded, const uint8_t* trailerBytes);
    void RefreshViews();

    const ModelValues& values_;
    std::vector<std::string> manufacturers_;  // distinct names in record order
    std::vector<DeviceView> views_;           // one per valid record
    mutable std::string lastError_;
};
