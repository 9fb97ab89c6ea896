// Loads arbitrary bytes as a Tarvel-Z library image into one library kept
// from run to run, as the control reloads its file.
//
// The first byte: bit 0 puts the rest of the input at the image's end as well
// as at its start (so entries that pass the end are reached), bit 1 hands the
// image over one byte short. The rest is the head of the image; every other
// byte is 0.
//
// Checks after each run: a refusal has its reason and leaves the tables as
// they were; a load holds no more entries than the tables take, a view and a
// record for each device looked at (the first 64 and the last), and lookups
// that agree with the records.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "models/tarvel_z/tvz_library.h"

namespace {

CTVZLibrary* g_library = nullptr;
std::vector<uint8_t>* g_image = nullptr;
size_t g_dirtyHead = 0;  // bytes of the image the last run set, at each end
size_t g_dirtyTail = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_library = new CTVZLibrary();
    g_image = new std::vector<uint8_t>(tvzlib::kImageSize, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const size_t n = std::min(size - 1, tvzlib::kImageSize);
    std::vector<uint8_t>& image = *g_image;
    std::fill(image.begin(), image.begin() + static_cast<long>(g_dirtyHead), 0);
    std::fill(image.end() - static_cast<long>(g_dirtyTail), image.end(), 0);
    std::memcpy(image.data(), data + 1, n);
    g_dirtyHead = n;
    g_dirtyTail = 0;
    if (flags & 1) {
        std::memcpy(image.data() + image.size() - n, data + 1, n);
        g_dirtyTail = n;
    }

    CTVZLibrary& lib = *g_library;
    const int32_t devicesBefore = lib.DeviceCount();
    const uint32_t adaptersBefore = lib.AdapterCount();
    const std::string versionBefore = lib.GetLibVer();
    const size_t handed = (flags & 2) ? image.size() - 1 : image.size();
    if (!lib.LoadImage(image.data(), handed)) {
        if (lib.LastError().empty()) std::abort();
        if (lib.DeviceCount() != devicesBefore || lib.AdapterCount() != adaptersBefore ||
            lib.GetLibVer() != versionBefore)
            std::abort();
        return 0;
    }
    if (flags & 2) std::abort();

    const int32_t count = lib.DeviceCount();
    if (count < 0 || static_cast<uint32_t>(count) > tvzlib::kMaxDevices) std::abort();
    if (lib.AdapterCount() > tvzlib::kMaxAdapters || lib.PackageCount() > tvzlib::kMaxPackages ||
        lib.ManufacturerCount() < 0 || static_cast<uint32_t>(lib.ManufacturerCount()) > tvzlib::kMaxManufacturers)
        std::abort();
    if (lib.Record(count) || lib.View(count) || lib.Record(-1)) std::abort();
    if (lib.GetLibVer().size() > tvzlib::kVersionSize) std::abort();
    // The first devices and the last (a library may hold thousands).
    for (int32_t i = 0; i < count; i = i + 1 < 64 || i + 1 == count ? i + 1 : count - 1) {
        const TvzDeviceRecord* r = lib.Record(i);
        const DeviceView* v = lib.View(i);
        if (!r || !v) std::abort();
        if (r->NameLength > sizeof r->Name) std::abort();
        if (lib.GetDeviceName(i) != std::string(r->NameView())) std::abort();
        if (lib.GetAdapterName(i) != lib.AdapterName(r->Adapter)) std::abort();
        if (r->Adapter < lib.AdapterCount() && v->Adapter != lib.AdapterName(r->Adapter)) std::abort();
        const TvzPackageRecord* p = lib.Package(r->Package);
        if ((p == nullptr) != (r->Package >= tvzlib::kMaxPackages)) std::abort();
        if (p && (p->Name1Length > sizeof p->Name1 || p->Name4Length > sizeof p->Name4)) std::abort();
        const std::string maker = lib.GetManufacture(i);
        if (maker.size() >= tvzlib::kNameSlot) std::abort();
        if (i < 4) {
            const int32_t found = lib.FindDevice(maker, lib.GetDeviceName(i));
            if (found < 0 || found > i) std::abort();
            const int32_t ordinal = lib.GetManufacturerOrdinal(i);
            if (ordinal < 0) std::abort();
            const int32_t back = lib.FindByManufacturerOrdinal(r->Manufacturer, ordinal);
            if (back < 0 || back > i || lib.GetDeviceName(back) != lib.GetDeviceName(i)) std::abort();
        }
    }
    for (int32_t m = 0; m < lib.ManufacturerCount(); ++m)
        if (!lib.ManufacturerName(m) || lib.ManufacturerName(m) != lib.ManufacturerText(static_cast<uint32_t>(m)))
            std::abort();
    return 0;
}
