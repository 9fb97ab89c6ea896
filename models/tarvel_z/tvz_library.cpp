/*
 * Turns a library image into device, adapter, package and manufacturer tables and answers lookups
 * from them. An image comes from a cache file or from memory; LoadImage checks its size, reads the
 * sections into a second set of tables, derives the catalog views and only then swaps that set in.
 * All lookups go through the current set, so a refused image changes nothing they return. Fetching
 * from a unit is a separate path: it writes the cache file and may update the version text, and
 * the tables follow only when that file is loaded. Failures leave their reason in lastError_.
 */
#include "models/tarvel_z/tvz_library.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>

#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "control/usb/usb_command_texts.h"
#include "models/tarvel_z/tarvel_z_values.h"
#include "models/tarvel_z/tvz_package_names.h"
#include "platform/message.h"

namespace {

constexpr WPARAM kProgressBar = 2;

// Stored offset and length of each section in the image's table.
constexpr size_t kSectionTable[tvzlib::kSectionCount] = {0x12, 0x1A, 0x22, 0x4A, 0x52, 0x5A, 0x62};

uint32_t Le32(const uint8_t* p) {
    // The section table is little-endian, while the device entries and the pin counts are
    // big-endian, so the two kinds of reader must not be exchanged.
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return static_cast<uint32_t>(Be16(p)) << 16 | Be16(p + 2); }
uint32_t Be24High(const uint8_t* p) {
    // The three bytes fill the upper end of the word and the low byte stays 0: 12 34 56 becomes
    // 0x12345600.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8;
}

// Copies a name of `n` bytes into a zeroed field, at most as many bytes as
// the field holds; returns the bytes kept.
uint8_t CopyName(char* field, size_t fieldSize, const uint8_t* from, size_t n) {
    // A 25-byte name in a 20-byte field keeps 20 bytes and returns 20. Such a name has no
    // terminating zero, so readers of the field must bound their search by its size.
    const size_t kept = std::min(n, fieldSize);
    std::memcpy(field, from, kept);
    return static_cast<uint8_t>(kept);
}

std::string SlotText(const TvzNameSlot& slot) {
    // Skips the length byte and stops at the first zero or after 20 characters, since a name that
    // fills the slot has no terminator.
    return std::string(slot.data() + 1, strnlen(slot.data() + 1, slot.size() - 1));
}

// Spreads one packed file entry over the wider record. The caller must have checked that the
// entry's name length plus 50 bytes lie inside the image, because nothing is checked here.
TvzDeviceRecord Widen(const uint8_t* entry, uint8_t group) {
    TvzDeviceRecord d{};
    d.Manufacturer = entry[0];
    const uint8_t n = entry[1];
    d.NameLength = CopyName(d.Name, sizeof d.Name, entry + 2, n);
    d.Group = group;
    // Steps over the two leading bytes, the whole stored name and one more byte that is not kept.
    // It uses the full length n and not the shortened NameLength; otherwise every field after a
    // name longer than 20 bytes would be read from the wrong place. With n = 8 the 47-byte record
    // starts at entry + 11 and the entry takes 58 bytes.
    const uint8_t* r = entry + 2 + n + 1;
    d.Algorithm = Be16(r + 0);
    d.u02 = r[2];
    d.Adapter = Be16(r + 3);
    d.BitView = Be16(r + 5);
    d.u07[0] = Be16(r + 7);
    d.u07[1] = Be16(r + 9);
    d.FileFamily = r[11];
    d.PackIndex = Be16(r + 12);
    std::memcpy(d.u14, r + 14, 3);
    d.Package = Be16(r + 17);
    d.Size = Be32(r + 19);
    d.Width = tvzlib::NormalisedWidth(r[23]);
    d.UserFuses = Be16(r + 24);
    d.u26[0] = Be16(r + 26);
    d.u26[1] = Be16(r + 28);
    d.LineLength = Be16(r + 30);
    d.u32 = Be16(r + 32);
    d.UserFuseHigh = Be16(r + 34);
    d.UserFuseLow = Be16(r + 36);
    std::memcpy(d.u38, r + 38, 3);
    d.u41[0] = Be24High(r + 41);
    d.u41[1] = Be24High(r + 44);
    return d;
}

// Reads length-prefixed names from `at` to `end`: false when one passes
// the image.
class NameReader {
public:
    NameReader(const uint8_t* image, size_t at, size_t end) : image_(image), at_(at), end_(end) {}
    // The section end only decides whether another entry begins. An entry that has begun may run
    // past it, and the reads themselves are bounded by the image size.
    bool More() const { return at_ < end_; }
    size_t At() const { return at_; }
    // The next byte; nothing past the image.
    std::optional<uint8_t> Byte() {
        if (at_ >= tvzlib::kImageSize) return std::nullopt;
        return image_[at_++];
    }
    // A length byte and its name into a zeroed field.
    std::optional<uint8_t> Name(char* field, size_t fieldSize) {
        const std::optional<uint8_t> n = Byte();
        // The length byte is already consumed when the name turns out too long, so At() then
        // points behind it.
        if (!n || at_ + *n > tvzlib::kImageSize) return std::nullopt;
        const uint8_t kept = CopyName(field, fieldSize, image_ + at_, *n);
        // Advances by the stored length even when the field kept less, so that the next read
        // starts at the next item.
        at_ += *n;
        return kept;
    }

private:
    const uint8_t* image_;
    size_t at_;
    size_t end_;
};

}  // namespace

uint8_t tvzlib::NormalisedWidth(uint8_t width) {
    if (width < 8) return 8;
    if (width > 8 && width < 16) return 16;
    if (width > 16 && width < 32) return 32;
    return width;
}

CTVZLibrary::CTVZLibrary() : CTVZLibrary(TarvelZValues()) {}

// The model values are held by reference and must outlive the library. Empty tables are created at
// once, so the lookups have a set to read before the first load.
CTVZLibrary::CTVZLibrary(const ModelValues& values) : values_(values), tables_(std::make_unique<Tables>()) {}

CTVZLibrary::~CTVZLibrary() = default;

std::string CTVZLibrary::CacheFilePath(int32_t index) const {
    // Index -1 passes false and 0, index 0 passes true and 1, index 1 passes true and 2.
    return tvlib::CacheFilePath(values_, index >= 0, index + 1);
}

BOOL CTVZLibrary::Fail(const std::string& why) {
    lastError_ = why;
    return FALSE;
}

BOOL CTVZLibrary::LoadSelectFile(int32_t index) {
    lastError_.clear();
    const std::string path = CacheFilePath(index);
    FILE* file = tvbuf::OpenInputStream(path, "rb");
    if (!file) return Fail(std::string("Library file not opened: ") + std::strerror(errno) + ". (" + path + ")");
    // One byte more than an image, so that a longer file is noticed: it reads as 458753 bytes and
    // LoadImage refuses it, where an exact buffer would accept its first 458752.
    std::vector<uint8_t> bytes(tvzlib::kImageSize + 1);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return Fail("Library file refused: read failed. (" + path + ")");
    const BOOL ok = LoadImage(bytes.data(), got);
    // LoadImage has set the reason without knowing the file, so the path is added here.
    if (!ok) lastError_ += " (" + path + ")";
    return ok;
}

BOOL CTVZLibrary::LoadImage(const uint8_t* image, size_t size) {
    lastError_.clear();
    if (size != tvzlib::kImageSize)
        return Fail("Library file refused: " + std::to_string(size) + " bytes, not a library image of " +
                    std::to_string(tvzlib::kImageSize) + " bytes.");
    // The tables of the load before last lend their room to this one; the
    // tables of a load that fails are kept for the next.
    std::unique_ptr<Tables> t = spare_ ? std::move(spare_) : std::make_unique<Tables>();
    // A spare set may hold old tables or the half-read ones of a refused image. ReadTables
    // appends, so anything left over would shift every index.
    t->Clear();
    const BOOL read = ReadTables(image, *t);
    if (read) {
        // The views take their adapter and package texts from the tables just read, so they are
        // filled after reading and before the swap makes the set visible.
        FillViews(*t);
        // Pointers handed out earlier by Record, View, Package or ManufacturerName still refer to
        // the former set, which becomes the spare and is cleared by the next load. Callers should
        // fetch them again after each load.
        std::swap(tables_, t);
        // The version is the last 17 bytes of the image and may fill the field without a
        // terminator, which is why GetLibVer bounds its length.
        std::memcpy(version_, image + tvzlib::kVersionOffset, sizeof version_);
    }
    spare_ = std::move(t);
    return read;
}

void CTVZLibrary::Tables::Clear() {
    deviceCount = adapterCount = packageCount = manufacturerCount = 0;
    sections = {};
    devices.clear();
    adapters.clear();
    packages.clear();
    manufacturers.clear();
    manufacturerNames.clear();
    views.clear();
}

BOOL CTVZLibrary::ReadTables(const uint8_t* image, Tables& t) {
    for (size_t s = 0; s < tvzlib::kSectionCount; ++s) {
        // Added in 64 bits, so a stored offset near the 32-bit limit cannot wrap to a small one. A
        // stored 0x100 gives 0x110.
        const uint64_t offset = static_cast<uint64_t>(Le32(image + kSectionTable[s])) + tvzlib::kSectionBase;
        const uint64_t length = Le32(image + kSectionTable[s] + 4);
        // The offset is tested first, which keeps the subtraction from going below zero. The rule
        // covers sections 0 to 5, the ones read below; section 6 is only recorded for Sections()
        // and its range may pass the image.
        if (s < tvzlib::kSectionCount - 1 && (offset > tvzlib::kImageSize || length > tvzlib::kImageSize - offset))
            return Fail("Library file refused: section " + std::to_string(s) + " at " + std::to_string(offset) +
                        " with " + std::to_string(length) + " bytes passes the image.");
        t.sections[s] = {static_cast<uint32_t>(offset), static_cast<uint32_t>(length)};
    }
    auto passes = [&](size_t s, size_t at) {
        return Fail("Library file refused: an entry of section " + std::to_string(s) + " at " + std::to_string(at) +
                    " passes the image.");
    };

    // Room for as many entries as the device sections can hold.
    const size_t deviceBytes = size_t{t.sections[0].Length} + t.sections[1].Length + t.sections[2].Length;
    t.devices.reserve(std::min<size_t>(tvzlib::kMaxDevices, deviceBytes / tvzlib::kEntryOverhead + 1));
    for (uint8_t s = 0; s < 3; ++s) {
        const size_t end = t.sections[s].Offset + t.sections[s].Length;
        size_t at = t.sections[s].Offset;
        // Entries have no index, so each one is found from the length of the one before. Reading
        // stops quietly at kMaxDevices and the load still succeeds, without the remaining devices.
        while (at < end && t.deviceCount < tvzlib::kMaxDevices) {
            // The first test makes the length byte readable, and the second uses it to bound the
            // whole entry that Widen will read.
            if (at + 2 > tvzlib::kImageSize || at + image[at + 1] + tvzlib::kEntryOverhead > tvzlib::kImageSize)
                return passes(s, at);
            // Devices of all three sections share one index range in file order. Section 0 gives
            // group 0, and sections 1 and 2 give group 1, which IsFuseMap() relies on.
            t.devices.push_back(Widen(image + at, s == 0 ? 0 : 1));
            ++t.deviceCount;
            at += image[at + 1] + tvzlib::kEntryOverhead;
        }
    }

    // Each name takes at least its length byte, a package at least ten bytes.
    t.adapters.reserve(std::min<size_t>(tvzlib::kMaxAdapters, t.sections[3].Length));
    t.packages.reserve(std::min<size_t>(tvzlib::kMaxPackages, t.sections[4].Length / 10 + 1));
    t.manufacturers.reserve(std::min<size_t>(tvzlib::kMaxManufacturers, t.sections[5].Length));
    NameReader adapters(image, t.sections[3].Offset, t.sections[3].Offset + t.sections[3].Length);
    while (adapters.More() && t.adapterCount < tvzlib::kMaxAdapters) {
        // The new slot starts zeroed, so a name shorter than 20 bytes is terminated without
        // further work. The length kept goes into byte 0 afterwards.
        TvzNameSlot& slot = t.adapters.emplace_back();
        const std::optional<uint8_t> n = adapters.Name(slot.data() + 1, slot.size() - 1);
        if (!n) return passes(3, adapters.At());
        slot[0] = static_cast<char>(*n);
        ++t.adapterCount;
    }

    NameReader packages(image, t.sections[4].Offset, t.sections[4].Offset + t.sections[4].Length);
    while (packages.More() && t.packageCount < tvzlib::kMaxPackages) {
        TvzPackageRecord& p = t.packages.emplace_back();
        // Kept for the message, because a failed read can stop anywhere within the package.
        const size_t start = packages.At();
        // The chain reads the parts in file order and stops at the first one missing. Each test
        // asks whether a byte was there, not whether it is nonzero, so a stored 0 does not end it.
        std::optional<uint8_t> a, b, n1, n2, c, pinsHigh, pinsLow, e, n3, n4;
        (a = packages.Byte()) && (b = packages.Byte()) && (n1 = packages.Name(p.Name1, sizeof p.Name1)) &&
            (n2 = packages.Name(p.Name2, sizeof p.Name2)) && (c = packages.Byte()) &&
            (pinsHigh = packages.Byte()) && (pinsLow = packages.Byte()) && (e = packages.Byte()) &&
            (n3 = packages.Name(p.Name3, sizeof p.Name3)) && (n4 = packages.Name(p.Name4, sizeof p.Name4));
        // The last name is present only when every read before it succeeded, so this one test
        // covers all the dereferences below.
        if (!n4) return passes(4, start);
        p.a = *a;
        p.b = *b;
        p.Name1Length = *n1;
        p.Name2Length = *n2;
        p.c = *c;
        // High byte first: 1 and 0 give 256 pins.
        p.Pins = static_cast<uint16_t>(*pinsHigh << 8 | *pinsLow);
        p.e = *e;
        p.Name3Length = *n3;
        p.Name4Length = *n4;
        ++t.packageCount;
    }

    NameReader makers(image, t.sections[5].Offset, t.sections[5].Offset + t.sections[5].Length);
    // One byte stands before the first manufacturer name and is dropped. Without this step it
    // would be taken for a name length and every name after it would be misread. An empty section
    // has no such byte.
    if (makers.More() && !makers.Byte()) return passes(5, makers.At());
    while (makers.More() && t.manufacturerCount < tvzlib::kMaxManufacturers) {
        TvzNameSlot& slot = t.manufacturers.emplace_back();
        const std::optional<uint8_t> n = makers.Name(slot.data() + 1, slot.size() - 1);
        if (!n) return passes(5, makers.At());
        slot[0] = static_cast<char>(*n);
        ++t.manufacturerCount;
    }

    return TRUE;
}

// Collects the whole image in memory before touching the file, so a broken transfer leaves the
// former library file in place. The caller loads the new file with LoadSelectFile to bring the
// tables up to date.
BOOL CTVZLibrary::ReceiveUnitLibrary(int32_t index, tvusb::CUSBLibrary& units, tvusb::CUSBDevice& unit) {
    lastError_.clear();
    const HWND host = units.HostWindow();
    std::vector<uint8_t> image(tvzlib::kImageSize, 0);
    // The range is one more than the block count, and the end position is sent only after the file
    // has been written.
    SendMessage(host, UM_PROGRESS_RANGE, tvzlib::kImageBlocks + 1, kProgressBar);
    if (!units.SendCommandFrame(unit, tvusb::UC_READ_LIBRARY, tvzlib::kImageAddress, tvzlib::kImageBlocks)) {
        Fail(std::string("Library not received: the unit ") +
             (tvusb::RefusedByState(unit) ? "refused" : "gave no usable answer to") + " the library read.");
        return units.EndTransferFrameFailed(unit, false);
    }
    // The unit's own packet size comes first, then the common one, then a whole block, so the
    // chunk is never 0. A unit size of 0 with a common size of 512 gives 512.
    const size_t packet = unit.packetSize ? unit.packetSize : units.PacketSize;
    const size_t chunk = packet ? packet : tvusb::kBlockBytes;
    for (uint32_t b = 0; b < tvzlib::kImageBlocks; ++b) {
        std::span<uint8_t> block(image.data() + size_t{b} * tvusb::kBlockBytes, tvusb::kBlockBytes);
        if (!units.ReceiveBlock(unit, block, chunk)) {
            Fail("Library not received: block " + std::to_string(b) + " did not arrive.");
            return units.EndBrokenTransfer();
        }
        SendMessage(host, UM_PROGRESS_POS, b, kProgressBar);
    }

    // Read after the blocks have arrived. An identification whose first character is zero counts
    // as absent, and the image then keeps the version text it came with.
    const std::array<char, 17> id = unit.Status().firmwareId;
    const bool hasId = id[0] != 0;
    if (hasId) std::memcpy(image.data() + tvzlib::kVersionOffset, id.data(), tvzlib::kVersionSize);
    std::string why;
    // The reason for a failed write goes to the host's log and into lastError_; version_ is still
    // unchanged at this point.
    if (!tvlib::WriteFileReplacing(CacheFilePath(index),
                                   std::string_view(reinterpret_cast<const char*>(image.data()), image.size()), &why)) {
        SendMessageRequest(host, MK_LOG, why.c_str());
        return Fail(why);
    }
    SendMessage(host, UM_PROGRESS_POS, tvzlib::kImageBlocks + 1, kProgressBar);
    if (hasId) {
        std::memcpy(version_, id.data(), sizeof version_);
        // The message carries a pointer to version_ itself, so a receiver that needs the text
        // later must copy it before the next load or fetch overwrites it.
        SendMessage(host, UM_FIRMWARE_VERSION, reinterpret_cast<WPARAM>(version_), 0);
    }
    return TRUE;
}

// Keeps views and names parallel to the records: view i belongs to device i, name m to
// manufacturer m.
void CTVZLibrary::FillViews(Tables& t) const {
    t.manufacturerNames.clear();
    for (uint32_t m = 0; m < t.manufacturerCount; ++m) t.manufacturerNames.push_back(SlotText(t.manufacturers[m]));
    t.views.clear();
    t.views.reserve(t.deviceCount);
    for (uint32_t i = 0; i < t.deviceCount; ++i) {
        const TvzDeviceRecord& r = t.devices[i];
        DeviceView& view = t.views.emplace_back();
        std::memcpy(view.Name, r.Name, sizeof r.Name);
        view.Manufacturer = r.Manufacturer;
        view.Algorithm = r.Algorithm;
        view.PackIndex = r.PackIndex;
        view.FileFamily = r.FileFamily;
        view.CrcVariant = r.BitView == 1 || r.BitView == 8 || r.BitView == 9;
        view.Size = r.Size;
        // A fuse map counts its size in fuses.
        view.Width = r.IsFuseMap() ? 1 : r.Width;
        view.FusesPerLine = r.LineLength;
        view.UserFuseAddress = r.UserFuseAddress();
        view.UserFuseCount = r.UserFuses;
        // Asked only after size and width are set in the view. The ends are inclusive, so 1024
        // bytes give 1023; without a size both ends keep their initial values.
        if (const std::optional<uint64_t> bytes = view.BufferSize()) {
            view.BufferEnd = static_cast<int64_t>(*bytes - 1);
            view.ChecksumEnd = static_cast<int64_t>(*bytes - 1);
        }
        // An adapter index beyond the loaded names is no error; the view then keeps its initial
        // text.
        if (r.Adapter < t.adapterCount) view.Adapter = SlotText(t.adapters[r.Adapter]);
        if (r.Package < t.packageCount) {
            const TvzPackageRecord& p = t.packages[r.Package];
            // Type name and pin count, "TSOP48"; a type past the name table
            // shows no package text.
            if (const char* type = tvz::PackageTypeName(p.c)) view.Package = type + std::to_string(p.Pins);
            // Set for every loaded package, even when its type has no name and no package text is
            // shown.
            view.PinCount = p.Pins;
        }
    }
}

int32_t CTVZLibrary::FindByManufacturerOrdinal(uint32_t manufacturer, int32_t ordinal) const {
    if (ordinal < 0) return -1;
    // Counts only the records of this manufacturer. With manufacturers 3, 5, 3 in the table,
    // ordinal 1 of manufacturer 3 gives index 2.
    int32_t seen = 0;
    for (uint32_t i = 0; i < tables_->deviceCount; ++i) {
        if (tables_->devices[i].Manufacturer != manufacturer) continue;
        if (seen++ == ordinal) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t CTVZLibrary::GetManufacturerOrdinal(int32_t index) const {
    const TvzDeviceRecord* d = Record(index);
    if (!d) return -1;
    int32_t ordinal = 0;
    for (uint32_t i = 0; i < tables_->deviceCount; ++i) {
        const TvzDeviceRecord& r = tables_->devices[i];
        if (r.Manufacturer != d->Manufacturer) continue;
        // Compares name and adapter, not the index, so repeated records share the ordinal of the
        // first. FindByManufacturerOrdinal may therefore return an earlier index than the one
        // given here.
        if (r.NameView() == d->NameView() && r.Adapter == d->Adapter) return ordinal;
        ++ordinal;
    }
    return -1;
}

std::string CTVZLibrary::GetDeviceName(int32_t index) const {
    const TvzDeviceRecord* d = Record(index);
    return d ? std::string(d->NameView()) : std::string();
}

std::string CTVZLibrary::GetManufacture(int32_t index) const {
    const TvzDeviceRecord* d = Record(index);
    return d ? ManufacturerText(d->Manufacturer) : std::string();
}

std::string CTVZLibrary::GetAdapterName(int32_t index) const {
    const TvzDeviceRecord* d = Record(index);
    return d ? AdapterName(d->Adapter) : std::string();
}

long CTVZLibrary::GetPackIndex(int32_t index) const {
    const TvzDeviceRecord* d = Record(index);
    // An invalid index gives 0, which cannot be told from a stored 0.
    return d ? static_cast<long>(d->PackIndex) : 0;
}

const TvzDeviceRecord* CTVZLibrary::Record(int32_t index) const {
    return index >= 0 && static_cast<uint32_t>(index) < tables_->deviceCount ? &tables_->devices[static_cast<size_t>(index)]
                                                                             : nullptr;
}

const TvzPackageRecord* CTVZLibrary::Package(uint32_t index) const {
    static const TvzPackageRecord kUnloaded{};
    // With 200 packages loaded, 199 gives a real record, 200 to 599 give a shared zeroed one and
    // 600 gives null. A non-null result does not prove that the package was loaded.
    if (index >= tvzlib::kMaxPackages) return nullptr;
    return index < tables_->packages.size() ? &tables_->packages[index] : &kUnloaded;
}

std::string CTVZLibrary::AdapterName(uint32_t index) const {
    return index < tables_->adapters.size() ? SlotText(tables_->adapters[index]) : std::string();
}

std::string CTVZLibrary::ManufacturerText(uint32_t index) const {
    return index < tables_->manufacturers.size() ? SlotText(tables_->manufacturers[index]) : std::string();
}

const DeviceView* CTVZLibrary::View(int32_t index) const {
    return index >= 0 && static_cast<size_t>(index) < tables_->views.size() ? &tables_->views[static_cast<size_t>(index)]
                                                                            : nullptr;
}

const char* CTVZLibrary::ManufacturerName(int32_t index) const {
    return index >= 0 && static_cast<size_t>(index) < tables_->manufacturerNames.size()
               ? tables_->manufacturerNames[static_cast<size_t>(index)].c_str()
               : nullptr;
}

int32_t CTVZLibrary::FindDevice(const std::string& manufacturer, const std::string& device) const {
    for (uint32_t i = 0; i < tables_->deviceCount; ++i) {
        const TvzDeviceRecord& r = tables_->devices[i];
        // Both texts must match exactly and the first match wins. Record names are cut to 20
        // characters, so a longer device name finds nothing. The name is compared first because
        // the manufacturer text is built anew for each call.
        if (r.NameView() == device && ManufacturerText(r.Manufacturer) == manufacturer) return static_cast<int32_t>(i);
    }
    return -1;
}

void CTVZLibrary::SetChecksumEnd(int32_t index, int64_t end) {
    // A bad index is ignored. The end is stored unchecked, and it lasts until the next load builds
    // new views.
    if (index < 0 || static_cast<size_t>(index) >= tables_->views.size()) return;
    tables_->views[static_cast<size_t>(index)].ChecksumEnd = end;
}
