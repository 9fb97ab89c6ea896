/*
 * Reads a unit's library cache file into record tables, serves lookups from them and writes tables
 * back in the newest format. LoadSelectFile checks the header and its counts against the file size
 * before it reads the body, then converts older device records, fills in computed range ends and
 * rebuilds the views. Views copy device fields and resolve adapter and package indexes to text, so
 * the name tables must be in place before RefreshViews runs. Writing goes through a temporary file
 * that replaces the old one, and the order of tables there must match the order in which loading
 * reads them.
 */
#include "control/core/tvk_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/core/model_values.h"
#include "platform/module.h"

namespace {

// The Rd helpers assemble little-endian values byte by byte, so they work at unaligned offsets.
// The bytes 34 12 give 0x1234.
uint16_t Rd16(const uint8_t* p, size_t at) { return static_cast<uint16_t>(p[at] | p[at + 1] << 8); }
uint32_t Rd32(const uint8_t* p, size_t at) {
    return static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
           static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}
uint64_t Rd64(const uint8_t* p, size_t at) { return Rd32(p, at) | static_cast<uint64_t>(Rd32(p, at + 4)) << 32; }

// Copies the text at `from` (at most `available` bytes, up to its NUL) into a
// zeroed field of `size` bytes; a text as long as the field fills it.
void CopyText(char* field, size_t size, const uint8_t* from, size_t available) {
    size_t n = 0;
    while (n < available && n < size && from[n] != 0) ++n;
    // Adds no NUL itself: the field must already be zeroed, and a text that fills it is left
    // without one, so readers need a length limit such as strnlen.
    std::memcpy(field, from, n);
}

// Where the two older layouts differ.
struct OldLayout {
    // Members are byte offsets within one old record, except recordSize and the two flags. Offsets
    // that both layouts share are written directly in ConvertOld.
    size_t recordSize;
    size_t u048, u050, u052;
    // True when Size takes eight bytes at offset 64 instead of four, which is why Width sits at 72
    // rather than 68.
    bool size64;
    size_t width;
    size_t u282;
    size_t u288;
    size_t memoryManufacturer;
    bool hasU294;
    size_t u304;
    size_t text;
};

constexpr OldLayout kV1Layout{tvlib::kV1DeviceRecordSize, 76, 104, 112, false, 68, 70, 88, 84, false, 96, 114};
constexpr OldLayout kV2Layout{tvlib::kV2DeviceRecordSize, 80, 112, 120, true, 72, 74, 96, 88, true, 104, 122};

// Builds a current record from one old one. Resetting the whole record first matters, because
// fields with no old counterpart stay zero and CopyText relies on zeroed text fields.
void ConvertOld(const OldLayout& l, const uint8_t* s, TVKDeviceRecord& d) {
    d = TVKDeviceRecord{};
    d.Marker = 3;
    d.u002 = Rd16(s, 0);
    d.u004 = Rd16(s, 2);
    d.Manufacturer = s[8];
    // The limit of 31 bytes keeps the copy within offsets 9 to 39, just before the value at 40.
    CopyText(d.Name, sizeof d.Name, s + 9, l.recordSize - 9 < 31 ? l.recordSize - 9 : 31);
    d.u038 = Rd16(s, 40);
    d.u040 = s[42];
    d.Adapter = Rd16(s, 44);
    // The value 6 is stored as 0; other values pass through unchanged.
    d.u044 = Rd16(s, 46) == 6 ? 0 : Rd16(s, 46);
    d.u046 = Rd16(s, 48);
    d.u048 = Rd16(s, l.u048);
    d.u050 = Rd16(s, l.u050);
    d.u052 = Rd16(s, l.u052);
    // Old records get the file open, file save, data download and data upload bits (0x0F00) in
    // addition to their own. Manufacturer index 100 also gets MS_HEADER_EDIT, so 0x0007 becomes
    // 0x1F07 there and 0x0F07 elsewhere.
    d.MenuStyle = static_cast<uint16_t>(Rd16(s, 50) | 0x0F00 | (s[8] == 100 ? MS_HEADER_EDIT : 0));
    // -1 marks both ends as not yet computed. ApplyComputedDefaults replaces them once Size and
    // Width are known.
    d.BufferEnd = -1;
    d.ChecksumEnd = -1;
    d.u256 = Rd16(s, 54);
    d.u260 = s[56];
    d.u261 = s[57];
    d.Algorithm = s[58];
    d.PinInfo = static_cast<int16_t>(Rd16(s, 60));
    // The four-byte form is sign-extended, so FF FF FF FF becomes -1 and not 4294967295; a
    // negative size then yields no byte count.
    d.Size = l.size64 ? static_cast<int64_t>(Rd64(s, 64)) : static_cast<int64_t>(static_cast<int32_t>(Rd32(s, 64)));
    d.Width = s[l.width];
    d.u282 = Rd16(s, l.u282);
    d.u284 = Rd16(s, l.u282 + 2);
    d.u286 = Rd16(s, l.u282 + 4);
    d.u288 = s[l.u288];
    d.MemoryManufacturer = Rd16(s, l.memoryManufacturer);
    d.u292 = Rd16(s, l.memoryManufacturer + 2);
    if (l.hasU294) {
        d.u294 = Rd16(s, 92);
        d.u296 = Rd16(s, 94);
    }
    d.u304 = Rd32(s, l.u304);
    d.u308 = Rd32(s, l.u304 + 4);
    d.u312 = Rd32(s, 4);
    // Both layouts leave 14 bytes for the text (128 - 114 and 136 - 122), so the 20-byte field
    // keeps trailing NULs.
    CopyText(d.Text, sizeof d.Text, s + l.text, l.recordSize - l.text);
}

template <size_t N>
void Terminate(char (&field)[N]) {
    field[N - 1] = '\0';
}

// Tests for a negative count before the cast to unsigned, where -1 would turn into a huge number.
// The product is formed in 64 bits, so it cannot overflow; with 27-byte manufacturer names the
// largest accepted count is 2485513.
template <typename Record>
bool CountFits(int32_t count, const char* what, std::string& error) {
    if (count < 0) {
        error = std::string("Library file refused: negative ") + what + " count.";
        return false;
    }
    if (static_cast<uint64_t>(count) * Record::kWireSize > tvlib::kMaxListBytes) {
        error = std::string("Library file refused: ") + what + " count too large.";
        return false;
    }
    return true;
}

// Moves the caller's cursor past the table just read, so successive calls walk the body in file
// order. The step uses kWireSize, not sizeof, because name records are one byte longer in memory.
// The count must already have passed CountFits.
template <typename Record>
void ReadTable(const uint8_t*& p, std::vector<Record>& table, int32_t count) {
    tvlib::TableFromWire(p, static_cast<size_t>(count), table);
    p += table.size() * Record::kWireSize;
}

// write may take fewer bytes than asked, so the loop continues from where it stopped. An
// interrupted call is repeated; a return of 0 counts as failure, which keeps the loop from
// spinning.
bool WriteAllFd(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}



}  // namespace

// An unknown text falls back to the 128-byte size here, whereas LoadSelectFile refuses a file with
// an unknown version.
size_t tvlib::DeviceRecordSizeFor(const std::string& libraryVersion) {
    if (libraryVersion == kVer3) return kDeviceRecordSize;
    if (libraryVersion == kVer2) return kV2DeviceRecordSize;
    return kV1DeviceRecordSize;
}

void ConvertV1Devices(const uint8_t* source, TVKDeviceRecord* destination, size_t count) {
    for (size_t i = 0; i < count; ++i) ConvertOld(kV1Layout, source + i * kV1Layout.recordSize, destination[i]);
}

void ConvertV2Devices(const uint8_t* source, TVKDeviceRecord* destination, size_t count) {
    for (size_t i = 0; i < count; ++i) ConvertOld(kV2Layout, source + i * kV2Layout.recordSize, destination[i]);
}

// Ends other than -1 are kept, so calling this again changes nothing already computed. With Width
// 8, Size 1024 and a start of 0, an end of -1 becomes 1023, the last byte of the device.
void ApplyComputedDefaults(TVKDeviceRecord& record) {
    const std::optional<uint64_t> bytes = record.ByteSize();
    if (!bytes) return;
    // Unsigned: a start beyond the device wraps instead of overflowing.
    if (record.BufferEnd == -1)
        record.BufferEnd = static_cast<int64_t>(*bytes - static_cast<uint64_t>(record.BufferStart) - 1);
    if (record.ChecksumEnd == -1)
        record.ChecksumEnd = static_cast<int64_t>(*bytes - static_cast<uint64_t>(record.ChecksumStart) - 1);
}

// Copies the fields that stand in the record itself. The Adapter and Package texts need the other
// tables, so RefreshViews adds them afterwards.
DeviceView tvlib::ViewOf(const TVKDeviceRecord& record) {
    DeviceView view;
    static_assert(sizeof view.Name == sizeof record.Name && sizeof view.Text == sizeof record.Text);
    std::memcpy(view.Name, record.Name, sizeof view.Name);
    std::memcpy(view.Text, record.Text, sizeof view.Text);
    std::memcpy(static_cast<void*>(view.Id), record.Id, sizeof view.Id);
    view.Manufacturer = record.Manufacturer;
    view.MemoryManufacturer = record.MemoryManufacturer;
    view.Algorithm = record.Algorithm;
    view.FileFamily = record.FileFamily;
    view.SaveFamily = record.SaveFamily;
    // Reduces the MS_CRC_VARIANT bit (0x2000) to a bool; the other menu style bits are not carried
    // into the view.
    view.CrcVariant = (record.MenuStyle & MS_CRC_VARIANT) != 0;
    view.FileOffset = record.FileOffset;
    view.BufferOffset = record.BufferOffset;
    view.BufferStart = record.BufferStart;
    view.BufferEnd = record.BufferEnd;
    view.ChecksumStart = record.ChecksumStart;
    view.ChecksumEnd = record.ChecksumEnd;
    view.Size = record.Size;
    view.Width = record.Width;
    view.ManagedCapacity = record.ManagedCapacity;
    view.FamilyId = record.FamilyId;
    view.MaxSectorCount = record.MaxSectorCount;
    return view;
}

// The per-unit name from the model values is itself the format string and must take one int:
// selection 2 is formatted as 1. The shared name goes through "%s", so a percent sign in it stays
// literal. snprintf cuts a name at 63 characters.
std::string tvlib::CacheFilePath(const ModelValues& values, bool perUnitFiles, int32_t unitSelection) {
    char name[64];
    if (perUnitFiles)
        std::snprintf(name, sizeof name, values.libraryCacheFilePerUnit, unitSelection - 1);
    else
        std::snprintf(name, sizeof name, "%s", values.libraryCacheFile);
    return platform::JoinPath(CMemoryMapFile::Folder(), name);
}

bool tvlib::WriteFileReplacing(const std::string& path, std::string_view bytes, std::string* error) {
    std::string temp = path + ".XXXXXX";
    // mkstemp replaces the X's in place, so temp holds the real name afterwards. The file sits
    // beside its target because rename cannot cross file systems. It is created for the owner
    // alone, hence the fchmod to 0644 below.
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        if (error) *error = "Library file not written: " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = bytes.empty() || WriteAllFd(fd, bytes.data(), bytes.size());
    int savedErrno = errno;
    // Flushing before the rename puts the data on disk before the final name refers to it;
    // otherwise a power loss could leave a renamed but incomplete file.
    ok = ok && ::fsync(fd) == 0;
    if (!ok && savedErrno == 0) savedErrno = errno;
    ::fchmod(fd, 0644);
    // close can report a late write error, so its failure also prevents the rename.
    if (::close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        if (error)
            *error = "Library file not written: " + path + ": " + std::strerror(savedErrno ? savedErrno : EIO);
        return false;
    }
    return true;
}

bool tvlib::WriteCacheFile(const std::string& path, const TVKLibraryTables& tables,
                           const std::string& libraryVersion, std::string* error) {
    // The header stores counts as int32_t, so a larger table could not be announced correctly.
    const uint64_t limit = 0x7FFFFFFF;
    if (tables.Devices.size() > limit || tables.Manufacturers.size() > limit || tables.Adapters.size() > limit ||
        tables.Packages.size() > limit || tables.PinInfos.size() > limit) {
        if (error) *error = "Library file not written: a table is too large.";
        return false;
    }

    // Zeroing the header first supplies the NUL padding after the six characters of the version,
    // which loading needs for its exact comparison.
    TVKLibraryHeader header{};
    std::memcpy(header.Version, kVer3, std::strlen(kVer3));
    header.DeviceCount = static_cast<int32_t>(tables.Devices.size());
    header.ManufacturerCount = static_cast<int32_t>(tables.Manufacturers.size());
    header.AdapterCount = static_cast<int32_t>(tables.Adapters.size());
    header.PackageCount = static_cast<int32_t>(tables.Packages.size());
    header.PinInfoCount = static_cast<int32_t>(tables.PinInfos.size());

    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    // Device records are written in their current 344-byte form, whatever format they were loaded
    // from. The sequence of the five tables is part of the file format, since nothing in the body
    // marks where one ends.
    bytes += TableToWire(tables.Devices);
    bytes += TableToWire(tables.Manufacturers);
    bytes += TableToWire(tables.Adapters);
    bytes += TableToWire(tables.Packages);
    bytes += TableToWire(tables.PinInfos);
    // The version takes exactly 20 bytes, cut or NUL-padded. An empty one adds nothing, and
    // loading tells the two cases apart by the file length.
    if (!libraryVersion.empty()) {
        char version[kLibraryVersionSize] = {};
        std::memcpy(version, libraryVersion.data(), std::min(libraryVersion.size(), kLibraryVersionSize));
        bytes.append(version, sizeof version);
    }
    return WriteFileReplacing(path, bytes, error);
}

// Keeps a reference to the model values, which must therefore outlive the library.
CTVKLibrary::CTVKLibrary(const ModelValues& values) : values_(values) {}

CTVKLibrary::~CTVKLibrary() = default;

std::string CTVKLibrary::CacheFilePath(int32_t unitSelection) const {
    return tvlib::CacheFilePath(values_, PerUnitFiles != FALSE, unitSelection);
}

// Pointers handed out earlier by Device, View and the name getters become invalid here.
// PerUnitFiles, LibraryVersion and the last error are left alone.
void CTVKLibrary::Clear() {
    tables_ = TVKLibraryTables{};
    views_.clear();
    header_ = TVKLibraryHeader{};
}

// The caller's names may fill their wire size, and the getters return them as C strings, so the
// NULs go in before RefreshViews reads them. Range ends of -1 stay as they are, unlike after
// loading from a file.
void CTVKLibrary::SetTables(TVKLibraryTables tables) {
    tables_ = std::move(tables);
    for (auto& m : tables_.Manufacturers) Terminate(m.Name);
    for (auto& a : tables_.Adapters) Terminate(a.Name);
    for (auto& k : tables_.Packages) Terminate(k.Name);
    RefreshViews();
}

BOOL CTVKLibrary::LoadSelectFile(int32_t unitSelection) {
    Clear();
    lastError_.clear();
    const std::string path = CacheFilePath(unitSelection);
    // Clears again because a refusal can come after tables and header have been stored, as with a
    // file that holds no device.
    auto refuse = [&](const std::string& why) {
        Clear();
        lastError_ = why + " (" + path + ")";
        return FALSE;
    };

    FILE* file = tvbuf::OpenInputStream(path, "rb");
    if (!file) return refuse(std::string("Library file not opened: ") + std::strerror(errno));
    std::vector<uint8_t> bytes;
    {
        struct stat st{};
        // Only a regular file has a size that the length checks below can rely on.
        if (::fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fclose(file);
            return refuse("Library file not readable.");
        }
        TVKLibraryHeader header{};
        if (std::fread(&header, 1, sizeof header, file) != sizeof header) {
            std::fclose(file);
            return refuse("Library file refused: header cut short.");
        }
        // One byte longer than the field, so a version text filling all 12 bytes still ends in a
        // NUL for strcmp.
        char version[tvlib::kVersionTextSize + 1] = {};
        std::memcpy(version, header.Version, tvlib::kVersionTextSize);
        size_t recordSize = 0;
        if (std::strcmp(version, tvlib::kVer3) == 0) recordSize = tvlib::kDeviceRecordSize;
        else if (std::strcmp(version, tvlib::kVer2) == 0) recordSize = tvlib::kV2DeviceRecordSize;
        else if (std::strcmp(version, tvlib::kVer1) == 0) recordSize = tvlib::kV1DeviceRecordSize;
        if (recordSize == 0) {
            std::fclose(file);
            return refuse("Library file refused: unknown version.");
        }
        std::string why;
        // Measured with the 344-byte record even for older files, since that is the size each
        // device takes in memory after conversion. The limit works out at 195083 devices.
        bool fits = header.DeviceCount >= 0 &&
                    static_cast<uint64_t>(header.DeviceCount) * tvlib::kDeviceRecordSize <= tvlib::kMaxListBytes;
        if (!fits) why = "Library file refused: device count out of range.";
        // The chain stops at the first count that fails, so the reason names that table.
        fits = fits && CountFits<ManufacturerRecord>(header.ManufacturerCount, "manufacturer", why) &&
               CountFits<AdapterRecord>(header.AdapterCount, "adapter", why) &&
               CountFits<PackageRecord>(header.PackageCount, "package", why) &&
               CountFits<PinInfoRecord>(header.PinInfoCount, "pin-information", why);
        if (!fits) {
            std::fclose(file);
            return refuse(why);
        }
        // Ten VER2.0 devices, two manufacturers and one each of adapter, package and pin record
        // give 1360 + 54 + 40 + 8 + 24 = 1486 bytes. Each list is already limited to 64 MiB, so
        // the sum cannot overflow.
        const uint64_t body = static_cast<uint64_t>(header.DeviceCount) * recordSize +
                              static_cast<uint64_t>(header.ManufacturerCount) * tvlib::kManufacturerNameSize +
                              static_cast<uint64_t>(header.AdapterCount) * tvlib::kAdapterNameSize +
                              static_cast<uint64_t>(header.PackageCount) * tvlib::kPackageNameSize +
                              static_cast<uint64_t>(header.PinInfoCount) * tvlib::kPinInfoSize;
        // The subtraction wraps if the size is below the header's, which is why the next condition
        // tests the size first.
        const uint64_t rest = static_cast<uint64_t>(st.st_size) - sizeof header;
        if (static_cast<uint64_t>(st.st_size) < sizeof header || rest < body) {
            std::fclose(file);
            return refuse("Library file refused: shorter than its counts announce.");
        }
        // Bytes after the tables hold the library version: none means no version, 1 to 19 are
        // refused, and of 20 or more the first 20 are read.
        const uint64_t trailer = rest - body;
        if (trailer != 0 && trailer < tvlib::kLibraryVersionSize) {
            std::fclose(file);
            return refuse("Library file refused: library version cut short.");
        }
        bytes.resize(static_cast<size_t>(body + (trailer ? tvlib::kLibraryVersionSize : 0)));
        if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
            std::fclose(file);
            return refuse("Library file refused: read failed.");
        }
        std::fclose(file);
        header_ = header;

        const uint8_t* p = bytes.data();
        const size_t devices = static_cast<size_t>(header.DeviceCount);
        tables_.Devices.assign(devices, TVKDeviceRecord{});
        // Current records match their file bytes and are copied as a block; older ones are
        // converted one at a time.
        if (devices > 0) {
            if (recordSize == tvlib::kDeviceRecordSize)
                std::memcpy(static_cast<void*>(tables_.Devices.data()), p, devices * recordSize);
            else if (recordSize == tvlib::kV2DeviceRecordSize)
                ConvertV2Devices(p, tables_.Devices.data(), devices);
            else
                ConvertV1Devices(p, tables_.Devices.data(), devices);
        }
        p += devices * recordSize;
        ReadTable(p, tables_.Manufacturers, header.ManufacturerCount);
        ReadTable(p, tables_.Adapters, header.AdapterCount);
        ReadTable(p, tables_.Packages, header.PackageCount);
        ReadTable(p, tables_.PinInfos, header.PinInfoCount);
        // Clears all 21 bytes, so a version filling its 20 still ends in a NUL and a file without
        // one leaves an empty text.
        std::memset(LibraryVersion, 0, sizeof LibraryVersion);
        if (trailer) std::memcpy(LibraryVersion, p, tvlib::kLibraryVersionSize);
    }

    // Must come before RefreshViews, because the views take copies of the range ends.
    for (auto& d : tables_.Devices) ApplyComputedDefaults(d);
    if (tables_.Devices.empty()) return refuse("Library file holds no device.");
    RefreshViews();
    return TRUE;
}

// Can be const because lastError_ is mutable; it is emptied first, so a text there afterwards
// belongs to this write.
BOOL CTVKLibrary::WriteSelectFile(int32_t unitSelection, const TVKLibraryTables& tables,
                                  const std::string& libraryVersion) const {
    lastError_.clear();
    return tvlib::WriteCacheFile(CacheFilePath(unitSelection), tables, libraryVersion, &lastError_) ? TRUE : FALSE;
}

// The pointer leads into the table and holds until the tables are next loaded, set or cleared.
const TVKDeviceRecord* CTVKLibrary::Device(int32_t index) const {
    return index >= 0 && index < DeviceCount() ? &tables_.Devices[static_cast<size_t>(index)] : nullptr;
}

const DeviceView* CTVKLibrary::View(int32_t index) const {
    return index >= 0 && static_cast<size_t>(index) < views_.size() ? &views_[static_cast<size_t>(index)] : nullptr;
}

// Record and view each hold the value, so both are changed to keep them in step. This affects
// memory alone; the cache file is not rewritten.
void CTVKLibrary::SetChecksumEnd(int32_t index, int64_t end) {
    if (index < 0 || index >= DeviceCount()) return;
    tables_.Devices[static_cast<size_t>(index)].ChecksumEnd = end;
    views_[static_cast<size_t>(index)].ChecksumEnd = end;
}

// Adds one view per record in the same order, so an index means the same device in both lists.
void CTVKLibrary::RefreshViews() {
    views_.clear();
    views_.reserve(tables_.Devices.size());
    for (const TVKDeviceRecord& record : tables_.Devices) {
        DeviceView view = tvlib::ViewOf(record);
        if (const char* adapter = GetAdapterName(record.Adapter)) view.Adapter = adapter;
        // The package text joins name and pin count: "TSOP" with 48 pins gives "TSOP48". A package
        // index outside its table leaves just "48", and a PinInfo outside its table, such as -1,
        // leaves Package as it was.
        if (const PinInfoRecord* pin = GetPinInfo(record.PinInfo)) {
            const char* package = GetPackageName(pin->Package);
            view.Package = std::string(package ? package : "") + std::to_string(pin->PinCount);
        }
        views_.push_back(std::move(view));
    }
}

const PinInfoRecord* CTVKLibrary::GetPinInfo(int32_t index) const {
    return index >= 0 && index < PinInfoCount() ? &tables_.PinInfos[static_cast<size_t>(index)] : nullptr;
}

const char* CTVKLibrary::GetManufacturerName(int32_t index) const {
    return index >= 0 && index < ManufacturerCount() ? tables_.Manufacturers[static_cast<size_t>(index)].Name
                                                     : nullptr;
}

const char* CTVKLibrary::GetAdapterName(int32_t index) const {
    return index >= 0 && index < AdapterCount() ? tables_.Adapters[static_cast<size_t>(index)].Name : nullptr;
}

const char* CTVKLibrary::GetPackageName(int32_t index) const {
    return index >= 0 && index < PackageCount() ? tables_.Packages[static_cast<size_t>(index)].Name : nullptr;
}

// Linear search with case-sensitive comparison. A record whose manufacturer index lies outside the
// table is skipped, so it cannot be found under any name.
int32_t CTVKLibrary::FindDevice(const std::string& manufacturer, const std::string& device) const {
    for (int32_t i = 0; i < DeviceCount(); ++i) {
        const TVKDeviceRecord& d = tables_.Devices[static_cast<size_t>(i)];
        const char* maker = GetManufacturerName(d.Manufacturer);
        if (!maker) continue;
        if (device == d.NameView() && manufacturer == maker) return i;
    }
    return -1;
}
