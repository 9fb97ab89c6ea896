/*
 * Reads the entry table at the head of an MD5 package, edits it and writes it out as an image.
 * ReadMd5PackageTable fills a byte array, the entry functions decode or change that array in
 * place, and WriteMd5ImageFile pads it with zeros to a fixed length. The array is the sole shared
 * state, so an edit reaches the disk just when the caller writes the image.
 */
#include "control/buffer/packages/md5_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/file_descriptor.h"

namespace tvbuf {

namespace {

// Offset of entry k, or 0 when the entry does not fit the table.
size_t EntryOffset(size_t k) {
    // Dividing gives the limit without multiplying k, which could overflow: (8192 - 8) / 48 is
    // 170, so entry 169 at byte 8120 is the last. Zero can mean "no entry" because the 8-byte head
    // sits there.
    if (k >= (kMd5TableSize - kMd5HeadSize) / kMd5EntrySize) return 0;
    return kMd5HeadSize + kMd5EntrySize * k;
}

// Writes `length` zero bytes at the file's end.
bool WriteZeros(SafeOutputFile& file, uint64_t length) {
    static const std::vector<uint8_t> zeros(64 * 1024, 0);
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, zeros.size()));
        if (!file.Write(zeros.data(), n)) return false;
        length -= n;
    }
    return true;
}

}  // namespace

std::string Md5EntryName(const Md5TableBytes& table, size_t k) {
    size_t at = EntryOffset(k);
    if (at == 0) return {};
    const uint8_t* name = table.data() + at;
    const void* nul = std::memchr(name, 0, kMd5EntryNameSize);
    size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - name) : kMd5EntryNameSize;
    return std::string(reinterpret_cast<const char*>(name), n);
}

int32_t Md5EntryInclude(const Md5TableBytes& table, size_t k) {
    size_t at = EntryOffset(k);
    if (at == 0) return 0;
    // The flag is the last 4 bytes of the 48, low byte first. Building it from bytes makes host
    // byte order and alignment irrelevant.
    const uint8_t* p = table.data() + at + kMd5EntryNameSize;
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void SetMd5EntryInclude(Md5TableBytes& table, size_t k, int32_t include) {
    size_t at = EntryOffset(k);
    if (at == 0) return;
    uint8_t* p = table.data() + at + kMd5EntryNameSize;
    uint32_t v = static_cast<uint32_t>(include);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t FindMd5Eop(const Md5TableBytes& table) {
    for (size_t k = kMd5EopFirst; k < kMd5EditableEntries; ++k) {
        const uint8_t* name = table.data() + EntryOffset(k);
        // The fourth byte compared is the NUL, so "EOPX" does not match.
        if (std::memcmp(name, "EOP", 4) == 0) return static_cast<int32_t>(k);
    }
    return -1;
}

bool IsAllZero(const Md5TableBytes& table) {
    return std::all_of(table.begin(), table.end(), [](uint8_t b) { return b == 0; });
}

bool ReadMd5PackageTable(const std::string& path, Md5TableBytes& table, TarHeaderBytes& tarHeader) {
    Fd fd(OpenInputFile(path));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    uint64_t at = 0;
    if (IsTarPackageName(path)) {
        uint64_t n = std::min<uint64_t>(kTarBlock, fileSize);
        if (!PReadFull(fd.get(), tarHeader.data(), n, 0)) return false;
        at = kTarBlock;
    }
    // A file that ends inside the TAR header gives no table bytes, and the test keeps the
    // subtraction from wrapping. Bytes of the array that are not read keep what the caller put
    // there.
    uint64_t n = at < fileSize ? std::min<uint64_t>(kMd5TableSize, fileSize - at) : 0;
    return PReadFull(fd.get(), table.data(), n, at);
}

Md5WriteStatus WriteMd5ImageFile(const std::string& path, const Md5TableBytes& table,
                                 const TarHeaderBytes& tarHeader, bool asTar) {
    // The TAR form: the package's header as read (its size field is the
    // package's), then the raw form less its last 512 bytes.
    const uint64_t content = asTar ? kMd5ContentSize - kTarBlock : kMd5ContentSize;
    SafeOutputFile file(path);
    if (!file.ok()) return Md5WriteStatus::kNotCreated;
    bool ok = !asTar || file.Write(tarHeader.data(), tarHeader.size());
    // Both forms come to 4,168,704 bytes: raw is 8,192 + 4,160,512 zeros, TAR is 512 + 8,192 +
    // 4,160,000 zeros.
    ok = ok && file.Write(table.data(), table.size()) && WriteZeros(file, content - table.size());
    // The data must be on disk before the rename, or a power cut could leave the final name on an
    // incomplete file. A failed step skips those after it, so Commit is then not reached.
    ok = ok && fsync(file.fd()) == 0 && file.Commit();
    return ok ? Md5WriteStatus::kOk : Md5WriteStatus::kWriteFailed;
}

bool WriteMd5Image(const std::string& path, const Md5TableBytes& table, const TarHeaderBytes& tarHeader, bool asTar) {
    return WriteMd5ImageFile(path, table, tarHeader, asTar) == Md5WriteStatus::kOk;
}

}  // namespace tvbuf
