#include "models/tarvel_w/tvw_library.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "control/buffer/file_descriptor.h"
#include "control/buffer/messages.h"
#include "control/link/tvk_library.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "platform/message.h"

namespace {

constexpr char kTagV1[4] = {'V', 'E', 'R', '1'};
constexpr char kTagV2[4] = {'V', 'E', 'R', '2'};
constexpr WPARAM kProgressBar = 2;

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

template <size_t N>
void CopyField(char (&to)[N], const char* from, size_t size) {
    std::memcpy(to, from, std::min(N, size));
}

}  // namespace

uint16_t tvwlib::NormalisedWidth(uint16_t width) {
    if (width == 1) return 1;
    if (width <= 8) return 8;
    if (width <= 16) return 16;
    if (width <= 32) return 32;
    return 0;
}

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

    FILE* file = tvbuf::OpenInputStream(path, "rb");
    if (!file) return refuse(std::string("Library file not opened: ") + std::strerror(errno) + ".");
    struct stat st {};
    if (::fstat(fileno(file), &st) != 0 || st.st_size < 0) {
        std::fclose(file);
        return refuse("Library file not readable.");
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > tvlib::kMaxListBytes + tvwlib::kTrailerSize) {
        std::fclose(file);
        return refuse("Library file refused: larger than a device list can be.");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    const bool read = bytes.empty() || std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::fclose(file);
    if (!read) return refuse("Library file refused: read failed.");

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
    for (size_t i = 0; i < loaded.size(); ++i) {
        const uint16_t width = tvwlib::NormalisedWidth(loaded[i].Width);
        if (width == 0)
            return Fail("Library file refused: record " + std::to_string(i) + " has data width " +
                        std::to_string(loaded[i].Width) + ", above 32.");
        loaded[i].Width = width;
    }
    records = std::move(loaded);
    count = static_cast<uint32_t>(records.size());
    std::memset(trailer, 0, sizeof trailer);
    if (trailerBytes) std::memcpy(trailer, trailerBytes, sizeof trailer - 1);
    RefreshViews();
    return TRUE;
}

BOOL CTVWLibrary::ReceiveUnitLibrary(int32_t index, tvusb::CUSBLibrary& units, tvusb::CUSBDevice& unit) {
    lastError_.clear();
    const HWND host = units.HostWindow();
    auto fail = [&](const std::string& why) {
        lastError_ = why;
        SendMessageRequest(host, MK_LOG, why.c_str());
        return FALSE;
    };
    if (!units.SendCommandFrame(unit, tvusb::UC_QUERY_LIBRARY, 0, 1))
        return fail("Device list not received: the unit refused the list query.");
    const tvusb::UsbUnitStatus query = unit.Status();
    const uint32_t n = query.startMask | static_cast<uint32_t>(query.siteMask) << 16;
    const uint16_t kind = query.crc;
    if (n == 0) return fail("Device list not received: the unit holds no device.");
    size_t recordSize = 0;
    if (kind == tvwlib::kKindV1) recordSize = tvwlib::kV1RecordSize;
    else if (kind == tvwlib::kKindV2) recordSize = tvwlib::kRecordSize;
    else return fail("Device list not received: unknown record kind " + std::to_string(kind) + ".");
    const uint64_t size = static_cast<uint64_t>(n) * recordSize;
    if (size > tvlib::kMaxListBytes)
        return fail("Device list not received: " + std::to_string(n) + " records are more than a list can hold.");
    const uint64_t blocks = (size + tvusb::kBlockBytes - 1) / tvusb::kBlockBytes;

    SendMessage(host, UM_PROGRESS_RANGE, static_cast<WPARAM>(blocks + 1), kProgressBar);
    std::vector<uint8_t> list(static_cast<size_t>(blocks) * tvusb::kBlockBytes, 0);
    if (!units.SendCommandFrame(unit, tvusb::UC_READ_LIBRARY, tvwlib::kListAddress, static_cast<uint32_t>(blocks)))
        return fail("Device list not received: the unit refused the list read.");
    const size_t packet = unit.packetSize ? unit.packetSize : units.PacketSize;
    const size_t chunk = packet ? packet : tvusb::kBlockBytes;
    for (uint64_t b = 0; b < blocks; ++b) {
        std::span<uint8_t> block(list.data() + b * tvusb::kBlockBytes, tvusb::kBlockBytes);
        if (!units.ReceiveBlock(unit, block, chunk))
            return fail("Device list not received: block " + std::to_string(b) + " did not arrive.");
        SendMessage(host, UM_PROGRESS_POS, static_cast<WPARAM>(b), kProgressBar);
    }

    const std::array<char, 17> id = unit.Status().firmwareId;
    const size_t idLength = strnlen(id.data(), tvwlib::kTrailerSize - 1);
    std::string file(reinterpret_cast<const char*>(list.data()), static_cast<size_t>(size));
    if (idLength > 0) {
        char bytes[tvwlib::kTrailerSize] = {};
        std::memcpy(bytes, id.data(), idLength);
        file.append(bytes, sizeof bytes);
    }
    std::string why;
    if (!tvlib::WriteFileReplacing(CacheFilePath(index), file, &why)) return fail(why);
    SendMessage(host, UM_PROGRESS_POS, static_cast<WPARAM>(blocks + 1), kProgressBar);

    std::memset(trailer, 0, sizeof trailer);
    if (idLength > 0) {
        std::memcpy(trailer, id.data(), idLength);
        SendMessage(host, UM_FIRMWARE_VERSION, reinterpret_cast<WPARAM>(trailer), 0);
    }
    return TRUE;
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
        DeviceView view;
        const std::string maker(r.ManufacturerView());
        size_t m = 0;
        while (m < manufacturers_.size() && manufacturers_[m] != maker) ++m;
        if (m == manufacturers_.size()) manufacturers_.push_back(maker);
        view.Manufacturer = static_cast<uint16_t>(m);
        CopyField(view.Name, r.Name, sizeof r.Name);
        view.Algorithm = r.PackIndex;
        view.FileFamily = r.FileFamily;
        view.CrcVariant = r.CrcKind == 1;
        view.Size = r.Size;
        view.Width = static_cast<uint8_t>(r.Width);
        view.FamilyId = static_cast<int32_t>(r.FamilyId);
        view.MaxSectorCount = static_cast<int32_t>(r.MaxSector);
        // The whole device is buffered and summed.
        if (const std::optional<uint64_t> bytes = view.ByteSize(); bytes && *bytes > 0) {
            view.BufferEnd = static_cast<int64_t>(*bytes - 1);
            view.ChecksumEnd = static_cast<int64_t>(*bytes - 1);
        }
        view.Adapter.assign(r.Adapter, strnlen(r.Adapter, sizeof r.Adapter));
        view.Package.assign(r.Package, strnlen(r.Package, sizeof r.Package));
        views_.push_back(std::move(view));
    }
}
