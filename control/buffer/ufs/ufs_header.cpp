/*
 * Checks, resets, fills, saves and loads the UFS header block and its partition file names.
 * Loading works on private copies and hands them over at the end, so a failed read leaves the
 * caller's data alone. InitUfsHeader reads the allocation units of units 1 to 7 and the boot LU
 * ids, so these must be in the block before it runs.
 */
#include "control/buffer/ufs/ufs_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/device_view.h"

namespace tvbuf {

namespace {

// Memory maker indexes of the library whose boot units take a fixed memory type.
constexpr uint16_t kMakerType3A = 23;
constexpr uint16_t kMakerType3B = 46;
constexpr uint16_t kMakerType4 = 59;

template <size_t N>
void PutText(char (&field)[N], std::string_view text) {
    // Clearing first leaves no tail of a longer old text. A text of N bytes or more fills the
    // field without a NUL, so readers must bound it by N.
    std::memset(field, 0, N);
    if (!text.empty()) std::memcpy(field, text.data(), std::min(text.size(), N));
}


}  // namespace

std::string UfsPartitionFileNames::Name(size_t slot) const {
    if (slot >= kUfsMaxPartitions) return {};
    // The bound keeps a slot without a NUL from running on into the next one.
    return std::string(Slots[slot], strnlen(Slots[slot], kSlotSize));
}

bool UfsPartitionFileNames::SetName(size_t slot, std::string_view name) {
    if (slot >= kUfsMaxPartitions || name.size() >= kSlotSize) return false;
    PutText(Slots[slot], name);
    return true;
}

void UfsPartitionFileNames::Clear() { std::memset(Slots, 0, sizeof Slots); }

BOOL IsValidUfsHeader(const UfsHeader& block) {
    return std::memcmp(block.Signature, kUfsSignature.data(), kUfsSignature.size()) == 0 &&
           block.Size == kUfsSizeField;
}

BOOL IsValidUfsHeader(const void* data, size_t available) {
    if (!data || available < sizeof(UfsHeader)) return FALSE;
    // The struct is packed and so has alignment 1: `data` may point at any byte.
    return IsValidUfsHeader(*static_cast<const UfsHeader*>(data));
}

void ResetUfsHeader(UfsHeader& block) {
    std::memset(&block, 0, sizeof block);
    std::memcpy(block.Signature, kUfsSignature.data(), kUfsSignature.size());
    std::memcpy(block.Version, kUfsVersion.data(), kUfsVersion.size());
    block.Size = kUfsSizeField;
    block.bLength = 0x90;
    block.bDescriptorType = 0x01;
}

bool WriteUfsHeaderFile(const std::string& path, const UfsHeader& block, const UfsPartitionFileNames& names) {
    SafeOutputFile out(path);
    if (!out.ok()) return false;
    // The gap between the two parts reads back as zeros.
    if (!out.Write(&block, sizeof block) || !out.PWrite(&names, sizeof names, kUfsNamesFileOffset)) return false;
    return out.Commit();
}

bool ReadUfsHeaderFile(const std::string& path, UfsHeader& block, UfsPartitionFileNames& names) {
    const int fd = OpenInputFile(path);
    if (fd < 0) return false;
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto fileSize = static_cast<uint64_t>(st.st_size);
    if (fileSize < sizeof(UfsHeader)) return false;

    // Both copies live on the heap; together they take about 191 KiB.
    auto readBlock = std::make_unique<UfsHeader>();
    if (!PReadFull(fd, readBlock.get(), sizeof(UfsHeader), 0)) return false;
    auto readNames = std::make_unique<UfsPartitionFileNames>();
    readNames->Clear();
    if (!IsValidUfsHeader(*readBlock)) {
        ResetUfsHeader(*readBlock);
    } else if (fileSize > kUfsNamesFileOffset) {
        // Only whole slots count: a file of 256,070 bytes has 70 behind the offset, so 70 / 32 = 2
        // slots are read and 6 bytes ignored.
        const uint64_t slots = std::min<uint64_t>((fileSize - kUfsNamesFileOffset) / UfsPartitionFileNames::kSlotSize,
                                                  kUfsMaxPartitions);
        if (!PReadFull(fd, readNames->Slots, slots * UfsPartitionFileNames::kSlotSize, kUfsNamesFileOffset))
            return false;
        for (auto& slot : readNames->Slots) slot[UfsPartitionFileNames::kSlotSize - 1] = '\0';
    }
    // Nothing can fail from here on, so block and names change together.
    std::memcpy(&block, readBlock.get(), sizeof block);
    std::memcpy(&names, readNames.get(), sizeof names);
    return true;
}

BOOL InitUfsHeader(const DeviceView& device, const char* memoryMaker, UfsHeader& block) {
    // 64 bits wide, so seven 32-bit counts cannot overflow the sum.
    uint64_t others = 0;
    for (size_t n = 1; n < kUfsLogicalUnits; ++n) others += block.Units[n].dNumAllocUnits;
    const uint64_t capacity = device.ManagedCapacity;
    const bool fits = others <= capacity;
    block.Units[0].dNumAllocUnits = fits ? static_cast<uint32_t>(capacity - others) : 0;

    std::string_view product = device.NameView();
    // "ABC(X)" gives "ABC"; without a bracket find returns npos and the whole name stays.
    product = product.substr(0, product.find('('));
    PutText(block.ProductName, product);
    PutText(block.ManufacturerName, memoryMaker ? std::string_view(memoryMaker) : std::string_view());

    block.bBootLunEn = 1;
    block.bConfigDescrLock = 0;
    for (UfsUnitDescriptor& unit : block.Units) {
        // A boot unit of a maker not tested below keeps the memory type the block came with.
        if (unit.bBootLunID != 1 && unit.bBootLunID != 2) {
            unit.bMemoryType = 0;
        } else if (device.MemoryManufacturer == kMakerType3A || device.MemoryManufacturer == kMakerType3B) {
            unit.bMemoryType = 3;
        } else if (device.MemoryManufacturer == kMakerType4) {
            unit.bMemoryType = 4;
        }
    }
    return fits ? TRUE : FALSE;
}

BOOL InitUfsHeader(const CMemoryMapFile& buf, int32_t device, UfsHeader& block) {
    const DeviceView* record = buf.DeviceRecord(device);
    if (!record) return FALSE;
    const char* maker = buf.Library()->ManufacturerName(record->MemoryManufacturer);
    return InitUfsHeader(*record, maker, block);
}

}  // namespace tvbuf
