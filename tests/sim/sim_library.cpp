#include "sim_library.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tvksim {

namespace {

// Algorithm codes of the built-in devices:
//   1    serial NOR flash, plain image
//   2    parallel NOR flash, 16-bit words, plain image
//   30   fuse-map logic device (JEDEC)
//   259  eMMC, SMD image
//   290  COMMON TAR2 eMMC image
//   400  COMMON TAR2 UFS image
//   401  UFS image, common block optional
//   200  disk image with an MBR or a boot record
//   251, 253, 254  eMMC image containers
//   260, 276  eMMC SMD images, 289 EXT4-compressed image, 282 zero-filled image
//   119, 262 to 280  the images the file merge builds (NAND, SMD, TAR, PIT)
// The two older record layouts hold the code in one byte and VER1.0 the size
// in 32 bits; such values are cut to the field, as an old unit would have them.

// File families: 1 hex or binary, 2 binary, 5 JEDEC. Save families: 0 any
// format, 1 binary, 6 JEDEC.
constexpr uint16_t kMenuMemory = 0x0F2F;  // blank, program, read, verify, erase, files, transfers
constexpr uint16_t kMenuImage = 0x1F2F;   // the same and vendor header editing
constexpr uint16_t kCrcVariant = 0x2000;

struct Device {
    uint8_t manufacturer;
    std::string_view name;
    uint16_t adapter;
    int16_t pinInfo;
    uint16_t algorithm;
    int64_t size;  // data units
    uint8_t width;  // bits
    uint16_t menu;
    uint8_t fileFamily;
    uint8_t saveFamily;
    int64_t bufferStart = 0;
    int64_t sumStart = 0;
    uint16_t memoryMaker = 0;  // managed devices: manufacturer of the memory inside
    uint16_t capacity4M = 0;   // managed devices: capacity in 4 MiB units
    int32_t family = 0;
    int32_t sectors = 0;
    std::string_view text = {};
};

constexpr std::string_view kFullManufacturer = "NORTHWIND SEMICONDUCTOR LTD";
constexpr std::string_view kFullAdapter = "TVA-BGA169 EMMC 11.5X13MM SOCKET REV.B-2";
constexpr std::string_view kFullPackage = "WLCSP-XL";
constexpr std::string_view kFullDevice = "NW25Q128JVSIQ-EXTENDED-TEMP-RNG";
static_assert(kFullManufacturer.size() == 27 && kFullAdapter.size() == 40 && kFullPackage.size() == 8 &&
              kFullDevice.size() == 31, "these names fill their whole field, without a NUL");

const std::vector<std::string_view> kManufacturers = {
    "MACRONIX", "SAMSUNG", "ATMEL", "COMMON TAR2", "KIOXIA", kFullManufacturer,
};

const std::vector<std::string_view> kAdapters = {
    "", "TVA-SOP8", "TVA-TSOP48", "TVA-PLCC20", "TVA-BGA153 EMMC", "TVA-BGA153 UFS", kFullAdapter,
};

const std::vector<std::string_view> kPackages = {"SOP", "TSOP", "PLCC", "FBGA", "DIP", kFullPackage};

struct PinInfo {
    uint8_t package;
    uint16_t pins;
};
const std::vector<PinInfo> kPinInfos = {{0, 8}, {1, 48}, {2, 20}, {3, 153}, {5, 169}, {4, 20}};

const std::vector<Device> kDevices = {
    {0, "MX25L6433F", 1, 0, 1, 0x800000, 8, kMenuMemory, 1, 0, 0, 0, 0, 0, 0, 0, "SPI NOR"},
    {0, "MX29LV160DB", 2, 1, 2, 0x100000, 16, kMenuMemory, 1, 0, 0, 0, 0, 0, 0, 0, "x16 NOR"},
    {2, "ATF16V8B", 3, 2, 30, 2194, 1, kMenuMemory, 5, 6, 0, 0, 0, 0, 0, 0, "GAL"},
    {1, "KLMAG1JETD-B041", 4, 3, 259, 0x3A3E00000, 8, kMenuImage | kCrcVariant, 2, 1, 0, 0, 1, 0, 7, 4,
     "eMMC 5.1"},
    {4, "THGJFGT1E45BAIP", 5, 3, 401, 0x1DC0000000, 8, kMenuImage, 2, 1, 0, 0, 4, 0x7700, 0, 8, "UFS 3.1"},
    {3, "TAR2 EMMC 8GB", 6, 4, 290, 0x1D1F00000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "TAR2"},
    {3, "TAR2 UFS 64GB", 5, 3, 400, 0xEE0000000, 8, kMenuImage, 2, 1, 0, 0, 4, 0x3B80, 0, 8, "TAR2"},
    {5, kFullDevice, 0, 5, 1, 0x1000000, 8, kMenuMemory, 1, 0, 0x100, 0x100, 0, 0, 0, 0, "NOR"},
    // Small image devices, one of each kind the file commands treat apart.
    {0, "MX DISK 1M", 1, 0, 200, 0x100000, 8, kMenuImage, 2, 1, 0, 0, 0, 0, 0, 0, "disk image"},
    {1, "KLM ZERO 1M", 4, 3, 282, 0x100000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "zero fill"},
    {1, "KLM EXT4C 8M", 4, 3, 289, 0x800000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "EXT4 comp"},
    {1, "KLM GPTEXTFAT 16M", 4, 3, 251, 0x1000000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "GPTEXTFAT"},
    {1, "KLM BOOTGPT 16M", 4, 3, 253, 0x1000000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "EMMCBOOTGPT"},
    {1, "KLM NVIDIA 16M", 4, 3, 254, 0x1000000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "EMMCNVIDIA"},
    {1, "KLM SMD 4M", 4, 3, 259, 0x400000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "SMD"},
    {1, "KLM SMD OWN 4M", 4, 3, 260, 0x400000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "SMD"},
    {1, "KLM SMD2 4M", 4, 3, 276, 0x400000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "SMD2"},
    {3, "TAR2 EMMC 4M", 6, 4, 290, 0x400000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "TAR2"},
    {3, "TAR2 UFS 4M", 5, 3, 400, 0x400000, 8, kMenuImage, 2, 1, 0, 0, 4, 0x3B80, 0, 8, "TAR2"},
    {4, "THG UFS 4M", 5, 3, 401, 0x400000, 8, kMenuImage, 2, 1, 0, 0, 4, 0x7700, 0, 8, "UFS"},
    // One device of each image type the file merge builds, apart from 259.
    {1, "NAND 1M", 4, 3, 119, 0x100000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "NAND"},
    {1, "KLM SMD CM 4M", 4, 3, 262, 0x400000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "SMD"},
    {1, "KLM TAR 16M", 4, 3, 263, 0x1000000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "TAR"},
    {1, "KLM TAR C 16M", 4, 3, 266, 0x1000000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "TAR"},
    {1, "KLM CSC 4M", 4, 3, 268, 0x400000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "SMD"},
    {1, "KLM MSM 4M", 4, 3, 271, 0x400000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "SMD"},
    {1, "KLM CSC2 4M", 4, 3, 272, 0x400000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "SMD"},
    {1, "KLM PIT 256M", 4, 3, 273, 0x10000000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "PIT"},
    {1, "KLM WP7 4M", 4, 3, 274, 0x400000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "SMD"},
    {1, "KLM WP8 4M", 4, 3, 277, 0x400000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "SMD"},
    {1, "KLM PIT32 256M", 4, 3, 279, 0x10000000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "PIT"},
    {1, "KLM FACTORY 4M", 4, 3, 280, 0x400000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "SMD"},
    {3, "TAR2 EMMC 256M", 6, 4, 290, 0x10000000, 8, kMenuImage, 2, 1, 0, 0, 1, 0, 7, 4, "TAR2"},
    {1, "KLUDG4UHDB-B2D1", 5, 3, 400, 0x10000000, 8, kMenuImage, 2, 1, 0, 0, 1, 64, 0, 8, "TAR2 UFS"},
};

// A zeroed record filled little-endian at fixed offsets.
class Record {
public:
    explicit Record(size_t size) : bytes_(size, '\0') {}
    void U8(size_t at, uint64_t v) { Put(at, v, 1); }
    void U16(size_t at, uint64_t v) { Put(at, v, 2); }
    void U32(size_t at, uint64_t v) { Put(at, v, 4); }
    void U64(size_t at, uint64_t v) { Put(at, v, 8); }
    // Text cut to the field; the rest of the field stays NUL.
    void Text(size_t at, std::string_view text, size_t field) {
        bytes_.replace(at, std::min(text.size(), field), text.substr(0, field));
    }
    const std::string& bytes() const { return bytes_; }

private:
    void Put(size_t at, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    std::string bytes_;
};

// A value the unit keeps in a field the control never reads; it lets a reader
// tell the records apart and see that the field was carried.
uint32_t UnitTag(size_t index) { return 0x54560000u + static_cast<uint32_t>(index); }

std::string CurrentRecord(const Device& d, size_t index) {
    Record r(344);
    r.U8(0, 3);
    r.U8(6, d.manufacturer);
    r.Text(7, d.name, 31);
    r.U16(42, d.adapter);
    r.U16(54, d.menu);
    r.U8(56, d.fileFamily);
    r.U8(57, d.saveFamily);
    r.U64(80, static_cast<uint64_t>(d.bufferStart));
    r.U64(88, static_cast<uint64_t>(int64_t{-1}));  // buffer end: computed by the control
    r.U64(96, static_cast<uint64_t>(d.sumStart));
    r.U64(104, static_cast<uint64_t>(int64_t{-1}));  // checksum end: computed by the control
    r.U16(264, d.algorithm);
    r.U16(266, static_cast<uint16_t>(d.pinInfo));
    r.U64(272, static_cast<uint64_t>(d.size));
    r.U8(280, d.width);
    r.U16(290, d.memoryMaker);
    r.U16(298, d.capacity4M);
    r.U32(312, UnitTag(index));
    r.U32(316, static_cast<uint32_t>(d.family));
    r.U32(320, static_cast<uint32_t>(d.sectors));
    r.Text(324, d.text, 19);
    return r.bytes();
}

// VER1.0 (128 bytes) and VER2.0 (136 bytes) share the head of the record; from
// offset 64 on the size, width and text sit at other places.
std::string OlderRecord(const Device& d, size_t index, LibVersion v) {
    const bool v2 = v == LibVersion::V2;
    Record r(v2 ? 136 : 128);
    r.U32(4, UnitTag(index));
    r.U8(8, d.manufacturer);
    r.Text(9, d.name, 31);
    r.U16(44, d.adapter);
    r.U16(50, d.menu);
    r.U8(58, d.algorithm & 0xFF);
    r.U16(60, static_cast<uint16_t>(d.pinInfo));
    if (v2) {
        r.U64(64, static_cast<uint64_t>(d.size));
        r.U8(72, d.width);
        r.U16(88, d.memoryMaker);
        r.Text(122, d.text, 13);
    } else {
        r.U32(64, static_cast<uint64_t>(d.size) & 0xFFFFFFFFu);
        r.U8(68, d.width);
        r.U16(84, d.memoryMaker);
        r.Text(114, d.text, 13);
    }
    return r.bytes();
}

std::string NameTable(const std::vector<std::string_view>& names, size_t field) {
    std::string out;
    for (auto name : names) {
        Record r(field);
        r.Text(0, name, field);
        out += r.bytes();
    }
    return out;
}

}  // namespace

std::optional<LibVersion> ParseLibVersion(const std::string& word) {
    std::string w;
    for (char c : word) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (w == "3") return LibVersion::V3;
    if (w == "2") return LibVersion::V2;
    if (w == "1") return LibVersion::V1;
    if (w == "unk") return LibVersion::Unknown;
    return std::nullopt;
}

std::string LibVersionText(LibVersion v) {
    switch (v) {
    case LibVersion::V3: return "VER3.0";
    case LibVersion::V2: return "VER2.0";
    case LibVersion::V1: return "VER1.0";
    default: return {};
    }
}

size_t DeviceRecordSize(LibVersion v) {
    return v == LibVersion::V3 ? 344 : v == LibVersion::V2 ? 136 : 128;
}

std::optional<ListKind> ListForCommand(const std::string& name) {
    if (name == "DEVICE_LIST_REQUEST") return ListKind::Devices;
    if (name == "MANUFACTURER_LIST_REQUEST") return ListKind::Manufacturers;
    if (name == "ADAPTER_LIST_REQUEST") return ListKind::Adapters;
    if (name == "PACKAGE_LIST_REQUEST") return ListKind::Packages;
    if (name == "PININFO_LIST_REQUEST") return ListKind::PinInfos;
    return std::nullopt;
}

const char* CountKey(ListKind kind) {
    switch (kind) {
    case ListKind::Devices: return "DEVICES";
    case ListKind::Manufacturers: return "MANUFACTURERS";
    case ListKind::Adapters: return "ADAPTERS";
    case ListKind::Packages: return "PACKAGES";
    default: return "PININFOS";
    }
}

ListBytes BuildList(ListKind kind, LibVersion v) {
    ListBytes list;
    switch (kind) {
    case ListKind::Devices:
        for (size_t i = 0; i < kDevices.size(); ++i)
            list.bytes += v == LibVersion::V3 ? CurrentRecord(kDevices[i], i) : OlderRecord(kDevices[i], i, v);
        list.count = static_cast<int>(kDevices.size());
        break;
    case ListKind::Manufacturers:
        list.bytes = NameTable(kManufacturers, 27);
        list.count = static_cast<int>(kManufacturers.size());
        break;
    case ListKind::Adapters:
        list.bytes = NameTable(kAdapters, 40);
        list.count = static_cast<int>(kAdapters.size());
        break;
    case ListKind::Packages:
        list.bytes = NameTable(kPackages, 8);
        list.count = static_cast<int>(kPackages.size());
        break;
    case ListKind::PinInfos:
        for (const auto& p : kPinInfos) {
            Record r(24);
            r.U8(12, p.package);
            r.U16(14, p.pins);
            list.bytes += r.bytes();
        }
        list.count = static_cast<int>(kPinInfos.size());
        break;
    }
    return list;
}

SumRule DeviceSumRule(int device) {
    if (device < 0 || static_cast<size_t>(device) >= kDevices.size()) return {};
    const Device& d = kDevices[static_cast<size_t>(device)];
    SumRule rule;
    rule.start = static_cast<uint64_t>(d.sumStart);
    rule.deviceBytes = static_cast<uint64_t>(d.width / 8) * static_cast<uint64_t>(d.size);
    rule.bitWide = d.width == 1;
    rule.oldCrc = (d.menu & kCrcVariant) != 0;
    rule.erasedBefore = d.algorithm >= 259;
    return rule;
}

}  // namespace tvksim
