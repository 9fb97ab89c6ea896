#include "models/tarvel_p/tvp_library.h"

#include <optional>

#include "control/link/tvk_library.h"
#include "models/tarvel_p/tarvel_p_values.h"

CTVPLibrary::CTVPLibrary() : CTVPLibrary(TarvelPValues()) {}

CTVPLibrary::CTVPLibrary(const ModelValues& values) : values_(values) { records.assign(1, TvpDeviceRecord{}); }

CTVPLibrary::~CTVPLibrary() = default;

std::string CTVPLibrary::CacheFilePath(int32_t index) const {
    return tvlib::CacheFilePath(values_, index >= 0, index + 1);
}

BOOL CTVPLibrary::Fail(const std::string& why) {
    records.assign(1, TvpDeviceRecord{});
    count = 0;
    std::memset(trailer, 0, sizeof trailer);
    manufacturers_.clear();
    views_.clear();
    lastError_ = why;
    return FALSE;
}

BOOL CTVPLibrary::LoadSelectFile(int32_t index) {
    lastError_.clear();
    const std::string path = CacheFilePath(index);
    auto refuse = [&](const std::string& why) { return Fail(why + " (" + path + ")"); };

    std::vector<uint8_t> bytes;
    std::string why;
    if (!tvusb::ReadDeviceListFile(path, bytes, why)) return refuse(why);
    const size_t n = bytes.size() / tvplib::kRecordSize;
    if (n == 0)
        return refuse("Library file refused: " + std::to_string(bytes.size()) + " bytes, shorter than one record.");
    std::vector<TvpDeviceRecord> loaded(n);
    std::memcpy(static_cast<void*>(loaded.data()), bytes.data(), n * tvplib::kRecordSize);
    if (const std::optional<std::string> wide = tvusb::NormaliseListWidths(loaded)) return refuse(*wide);

    records = std::move(loaded);
    count = static_cast<uint32_t>(n);
    std::memset(trailer, 0, sizeof trailer);
    if (bytes.size() - n * tvplib::kRecordSize >= tvplib::kTrailerSize)
        std::memcpy(trailer, bytes.data() + n * tvplib::kRecordSize, sizeof trailer - 1);
    RefreshViews();
    return TRUE;
}

BOOL CTVPLibrary::ReceiveUnitLibrary(int32_t index, tvusb::CUSBLibrary& units, tvusb::CUSBDevice& unit) {
    lastError_.clear();
    // The units deliver only 140-byte records, whatever kind they report.
    const tvusb::ListRecordSize recordSize = [](uint16_t, std::string&) { return tvplib::kRecordSize; };
    return tvusb::ReceiveDeviceList(units, unit, recordSize, CacheFilePath(index), trailer, lastError_);
}

int32_t CTVPLibrary::FindByPackIndex(uint32_t packIndex, uint32_t deviceNumber) const {
    const uint16_t number = static_cast<uint16_t>(deviceNumber);
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].PackIndex == packIndex && records[i].DeviceNumber == number) return static_cast<int32_t>(i);
    }
    lastError_ = "No device with pack index " + std::to_string(packIndex) + " and device number " +
                 std::to_string(number) + " in the library.";
    return -1;
}

const TvpDeviceRecord* CTVPLibrary::Record(int32_t index) const {
    return index >= 0 && static_cast<uint32_t>(index) < count ? &records[static_cast<size_t>(index)] : nullptr;
}

const DeviceView* CTVPLibrary::View(int32_t index) const {
    return index >= 0 && static_cast<size_t>(index) < views_.size() ? &views_[static_cast<size_t>(index)] : nullptr;
}

const char* CTVPLibrary::ManufacturerName(int32_t index) const {
    return index >= 0 && static_cast<size_t>(index) < manufacturers_.size()
               ? manufacturers_[static_cast<size_t>(index)].c_str()
               : nullptr;
}

int32_t CTVPLibrary::FindDevice(const std::string& manufacturer, const std::string& device) const {
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].NameView() == device && records[i].ManufacturerView() == manufacturer)
            return static_cast<int32_t>(i);
    }
    return -1;
}

void CTVPLibrary::SetChecksumEnd(int32_t index, int64_t end) {
    if (index < 0 || static_cast<size_t>(index) >= views_.size()) return;
    views_[static_cast<size_t>(index)].ChecksumEnd = end;
}

void CTVPLibrary::RefreshViews() {
    manufacturers_.clear();
    views_.clear();
    views_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const TvpDeviceRecord& r = records[i];
        views_.push_back(tvusb::ListRecordView(r, tvusb::ListManufacturerIndex(manufacturers_, r.ManufacturerView())));
    }
}
