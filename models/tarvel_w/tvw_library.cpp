#include "models/tarvel_w/tvw_library.h"

#include <cstring>
#include <optional>

#include "control/link/tvk_library.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_w/usb_device_list.h"

namespace {

constexpr char kTagV1[4] = {'V', 'E', 'R', '1'};
constexpr char kTagV2[4] = {'V', 'E', 'R', '2'};

uint16_t Rd16(const uint8_t* p, size_t at) { return static_cast<uint16_t>(p[at] | p[at + 1] << 8); }
uint32_t Rd32(const uint8_t* p, size_t at) { return Rd16(p, at) | static_cast<uint32_t>(Rd16(p, at + 2)) << 16; }

// Copies the text at `from` up to its NUL into the zeroed field; a text as
// long as the field fills it.
template <size_t N>
void CopyText(char (&field)[N], const uint8_t* from) {
    size_t n = 0;
    while (n < N && from[n] != 0) ++n;
    std::memcpy(field, from, n);
}

TvwDeviceRecord FromV1(const uint8_t* s) {
    TvwDeviceRecord d{};
    std::memcpy(d.Tag, kTagV1, sizeof d.Tag);
    CopyText(d.Manufacturer, s + 0);
    CopyText(d.Name, s + 20);
    CopyText(d.Package, s + 40);
    CopyText(d.Adapter, s + 48);
    d.Size = Rd32(s, 68);
    d.Width = Rd16(s, 72);
    d.FileFamily = s[74];
    d.CrcKind = s[75];
    d.u084 = Rd16(s, 76);
    d.DeviceNumber = Rd16(s, 78);
    d.PackIndex = Rd32(s, 80);
    d.u108 = Rd32(s, 84);
    std::memcpy(d.u112, s + 88, sizeof d.u112);
    return d;
}

}  // namespace

CTVWLibrary::CTVWLibrary() : CTVWLibrary(TarvelWValues()) {}

CTVWLibrary::CTVWLibrary(const ModelValues& values) : values_(values) { records.assign(1, TvwDeviceRecord{}); }

CTVWLibrary::~CTVWLibrary() = default;

std::string CTVWLibrary::CacheFilePath(int32_t index) const {
    return tvlib::CacheFilePath(values_, index >= 0, index + 1);
}

BOOL CTVWLibrary::Fail(const std::string& why) {
    records.assign(1, TvwDeviceRecord{});
    count = 0;
    std::memset(trailer, 0, sizeof trailer);
    manufacturers_.clear();
    views_.clear();
    lastError_ = why;
    return FALSE;
}

BOOL CTVWLibrary::LoadSelectFile(int32_t index) {
    lastError_.clear();
    const std::string path = CacheFilePath(index);
    auto refuse = [&](const std::string& why) { return Fail(why + " (" + path + ")"); };

    std::vector<uint8_t> bytes;
    std::string why;
    if (!tvusb::ReadDeviceListFile(path, bytes, why)) return refuse(why);

    if (bytes.size() >= tvwlib::kRecordSize && std::memcmp(bytes.data(), kTagV2, 4) == 0 && bytes[4] == 0) {
        const size_t n = bytes.size() / tvwlib::kRecordSize;
        std::vector<TvwDeviceRecord> loaded(n);
        std::memcpy(static_cast<void*>(loaded.data()), bytes.data(), n * tvwlib::kRecordSize);
        const size_t rest = bytes.size() - n * tvwlib::kRecordSize;
        const BOOL ok = TakeRecords(std::move(loaded),
                                    rest >= tvwlib::kTrailerSize ? bytes.data() + n * tvwlib::kRecordSize : nullptr);
        if (!ok) lastError_ += " (" + path + ")";
        return ok;
    }
    const size_t rest = bytes.size() % tvwlib::kV1RecordSize;
    if (bytes.size() >= tvwlib::kV1RecordSize && (rest == 0 || rest == tvwlib::kTrailerSize)) {
        const BOOL ok = ConvertV1Records(bytes.data(), bytes.size());
        if (!ok) lastError_ += " (" + path + ")";
        return ok;
    }
    return refuse("Library file refused: not a device list.");
}

BOOL CTVWLibrary::ConvertV1Records(const uint8_t* bytes, size_t size) {
    const size_t n = size / tvwlib::kV1RecordSize;
    if (n == 0) return Fail("Library file refused: shorter than one record.");
    std::vector<TvwDeviceRecord> loaded(n);
    for (size_t i = 0; i < n; ++i) loaded[i] = FromV1(bytes + i * tvwlib::kV1RecordSize);
    const size_t rest = size - n * tvwlib::kV1RecordSize;
    return TakeRecords(std::move(loaded), rest >= tvwlib::kTrailerSize ? bytes + n * tvwlib::kV1RecordSize : nullptr);
}

BOOL CTVWLibrary::TakeRecords(std::vector<TvwDeviceRecord> loaded, const uint8_t* trailerBytes) {
    if (const std::optional<std::string> why = tvusb::NormaliseListWidths(loaded)) return Fail(*why);
    records = std::move(loaded);
    count = static_cast<uint32_t>(records.size());
    std::memset(trailer, 0, sizeof trailer);
    if (trailerBytes) std::memcpy(trailer, trailerBytes, sizeof trailer - 1);
    RefreshViews();
    return TRUE;
}

BOOL CTVWLibrary::ReceiveUnitLibrary(int32_t index, tvusb::CUSBLibrary& units, tvusb::CUSBDevice& unit) {
    lastError_.clear();
    const tvusb::ListRecordSize recordSize = [](uint16_t kind, std::string& why) -> size_t {
        if (kind == tvwlib::kKindV1) return tvwlib::kV1RecordSize;
        if (kind == tvwlib::kKindV2) return tvwlib::kRecordSize;
        why = "unknown record kind " + std::to_string(kind) + ".";
        return 0;
    };
    return tvusb::ReceiveDeviceList(units, unit, recordSize, CacheFilePath(index), trailer, lastError_);
}

int32_t CTVWLibrary::FindByPackIndex(uint32_t packIndex, uint16_t deviceNumber) const {
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].PackIndex == packIndex && records[i].DeviceNumber == deviceNumber)
            return static_cast<int32_t>(i);
    }
    lastError_ = "No device with pack index " + std::to_string(packIndex) + " and device number " +
                 std::to_string(deviceNumber) + " in the library.";
    return -1;
}

const TvwDeviceRecord* CTVWLibrary::Record(int32_t index) const {
    return index >= 0 && static_cast<uint32_t>(index) < count ? &records[static_cast<size_t>(index)] : nullptr;
}

const DeviceView* CTVWLibrary::View(int32_t index) const {
    return index >= 0 && static_cast<size_t>(index) < views_.size() ? &views_[static_cast<size_t>(index)] : nullptr;
}

const char* CTVWLibrary::ManufacturerName(int32_t index) const {
    return index >= 0 && static_cast<size_t>(index) < manufacturers_.size()
               ? manufacturers_[static_cast<size_t>(index)].c_str()
               : nullptr;
}

int32_t CTVWLibrary::FindDevice(const std::string& manufacturer, const std::string& device) const {
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].NameView() == device && records[i].ManufacturerView() == manufacturer)
            return static_cast<int32_t>(i);
    }
    return -1;
}

void CTVWLibrary::SetChecksumEnd(int32_t index, int64_t end) {
    if (index < 0 || static_cast<size_t>(index) >= views_.size()) return;
    views_[static_cast<size_t>(index)].ChecksumEnd = end;
}

void CTVWLibrary::RefreshViews() {
    manufacturers_.clear();
    views_.clear();
    views_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const TvwDeviceRecord& r = records[i];
        DeviceView view = tvusb::ListRecordView(r, tvusb::ListManufacturerIndex(manufacturers_, r.ManufacturerView()));
        view.FamilyId = static_cast<int32_t>(r.FamilyId);
        view.MaxSectorCount = static_cast<int32_t>(r.MaxSector);
        views_.push_back(std::move(view));
    }
}
