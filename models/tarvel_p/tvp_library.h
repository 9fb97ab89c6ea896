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

#include "control/buffer/device_view.h"
#include "control/link/model_values.h"
#include "models/tarvel_w/usb_device_list.h"
#include "models/tarvel_w/usb_link.h"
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

class CTVPLibrary : public DeviceCatalog {
public:
    CTVPLibrary();  // file names of the Tarvel-P model
    explicit CTVPLibrary(const ModelValues& values);
    virtual ~CTVPLibrary();
    CTVPLibrary(const CTVPLibrary&) = delete;
    CTVPLibrary& operator=(const CTVPLibrary&) = delete;

    // Library file of a unit choice: -1 all units, 0 or 1 one unit.
    std::string CacheFilePath(int32_t index) const;

    // Loads the library file of `index`: its records, and the trailer when
    // 17 bytes follow them. FALSE (a file that cannot be opened included)
    // leaves one zeroed record, count 0, no trailer and the reason in
    // LastError(), so nothing of an earlier list stays in use.
    BOOL LoadSelectFile(int32_t index);

    // Fetches the list of `unit` into the library file of `index` (written
    // whole or not at all) and takes the unit's firmware identifier as the
    // trailer. The records in memory stay as they are.
    BOOL ReceiveUnitLibrary(int32_t index, tvusb::CUSBLibrary& units, tvusb::CUSBDevice& unit);

    // First record with this pack index and the low 16 bits of `deviceNumber`;
    // -1 when none (the reason in LastError()).
    int32_t FindByPackIndex(uint32_t packIndex, uint32_t deviceNumber) const;
    // The trailer text: firmware identifier of the unit the list came from.
    std::string GetLibVer() const { return std::string(trailer, strnlen(trailer, sizeof trailer)); }

    // Null outside 0 to count - 1.
    const TvpDeviceRecord* Record(int32_t index) const;

    int32_t DeviceCount() const override { return static_cast<int32_t>(count); }
    const DeviceView* View(int32_t index) const override;
    int32_t ManufacturerCount() const override { return static_cast<int32_t>(manufacturers_.size()); }
    const char* ManufacturerName(int32_t index) const override;
    int32_t FindDevice(const std::string& manufacturer, const std::string& device) const override;
    void SetChecksumEnd(int32_t index, int64_t end) override;
    int SizeDigits() const override { return 8; }
    uint32_t MostReadSectors() const override { return 0x2FFFFF; }

    const std::string& LastError() const { return lastError_; }

    std::vector<TvpDeviceRecord> records;  // at least one
    uint32_t count = 0;                    // valid records
    char trailer[tvplib::kTrailerSize] = {};

private:
    BOOL Fail(const std::string& why);
    void RefreshViews();

    const ModelValues& values_;
    std::vector<std::string> manufacturers_;  // distinct names in record order
    std::vector<DeviceView> views_;           // one per valid record
    mutable std::string lastError_;
};
