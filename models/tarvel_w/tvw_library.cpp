/*
 * Turns stored device lists into the 164-byte records that the shared list class keeps.
 * LoadSelectFile supplies the test of the file's bytes: tagged records are taken as they are,
 * 140-byte ones go through ConvertV1Records and FromV1 first, and both end in the shared class.
 * The two overrides tell that class the record size for a unit's record kind and add this model's
 * fields to a record's view.
 */
#include "models/tarvel_w/tvw_library.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "models/tarvel_w/tarvel_w_values.h"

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

// FamilyId, MaxSector and u096 have no source in the 140 bytes and stay zero from the
// initialisation, which also ends the copied texts.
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

CTVWLibrary::CTVWLibrary(const ModelValues& values) : UsbDeviceList(values) {}

BOOL CTVWLibrary::LoadSelectFile(int32_t index) {
    return LoadListFile(index, [this](const std::vector<uint8_t>& bytes) {
        // The tag is tested before the sizes because a length can fit both layouts: 5740 bytes are
        // 35 records of 164 or 41 of 140.
        if (bytes.size() >= tvwlib::kRecordSize && std::memcmp(bytes.data(), kTagV2, 4) == 0 && bytes[4] == 0)
            return TakeStoredRecords(bytes.data(), bytes.size());
        const size_t rest = bytes.size() % tvwlib::kV1RecordSize;
        if (bytes.size() >= tvwlib::kV1RecordSize && (rest == 0 || rest == tvwlib::kTrailerSize))
            return ConvertV1Records(bytes.data(), bytes.size());
        return Fail("Library file refused: not a device list.");
    });
}

BOOL CTVWLibrary::ConvertV1Records(const uint8_t* bytes, size_t size) {
    const size_t n = size / tvwlib::kV1RecordSize;
    if (n == 0) return Fail("Library file refused: shorter than one record.");
    std::vector<TvwDeviceRecord> loaded(n);
    for (size_t i = 0; i < n; ++i) loaded[i] = FromV1(bytes + i * tvwlib::kV1RecordSize);
    // LoadSelectFile lets through a remainder of 0 or 17 only; 297 bytes, for example, give two
    // records and the trailer at offset 280.
    const size_t rest = size - n * tvwlib::kV1RecordSize;
    return TakeRecords(std::move(loaded), rest >= tvwlib::kTrailerSize ? bytes + n * tvwlib::kV1RecordSize : nullptr);
}

size_t CTVWLibrary::UnitRecordSize(uint16_t kind, std::string& why) const {
    if (kind == tvwlib::kKindV1) return tvwlib::kV1RecordSize;
    if (kind == tvwlib::kKindV2) return tvwlib::kRecordSize;
    why = "unknown record kind " + std::to_string(kind) + ".";
    return 0;
}

void CTVWLibrary::ModelView(const TvwDeviceRecord& r, DeviceView& view) const {
    view.FamilyId = static_cast<int32_t>(r.FamilyId);
    view.MaxSectorCount = static_cast<int32_t>(r.MaxSector);
}
