// TAR packages: the ustar header fields the merges use and the walk over an
// archive's entries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tvbuf {

constexpr size_t kTarBlock = 512;
constexpr size_t kTarNameSize = 100;
constexpr size_t kTarSizeOffset = 124;
constexpr size_t kTarSizeLength = 12;
constexpr size_t kTarChecksumOffset = 148;
constexpr size_t kTarChecksumLength = 8;
constexpr size_t kTarTypeOffset = 156;
constexpr size_t kTarLinkOffset = 157;  // the link target's name field
constexpr size_t kTarMagicOffset = 257;
// Largest size the 11 octal digits of a written size field hold.
constexpr uint64_t kTarMaxOctalSize = (uint64_t{1} << 33) - 1;

using TarHeaderBytes = std::array<uint8_t, kTarBlock>;

// True when the path's last three characters are "tar" or "TAR".
bool IsTarPackageName(const std::string& path);

// Fills `header` as a ustar header of a regular file `name` (at most 100
// bytes, else false) of `size` bytes, with its checksum.
bool MakeUstarHeader(const std::string& name, uint64_t size, uint8_t (&header)[kTarBlock]);

// The name field up to its NUL (all 100 bytes when it has none).
std::string TarName(const uint8_t* header);
// The size field: octal digits after leading blanks and tabs up to the first
// other character, or a base-256 number (first byte's high bit set). Empty
// for a base-256 size that is negative or does not fit a signed 64-bit number.
std::optional<int64_t> TarSize(const uint8_t* header);
// Writes `size` into the size field as eleven octal digits and a NUL; false
// (the header unchanged) for a size above kTarMaxOctalSize. The checksum
// field is left as it is.
bool SetTarSize(uint8_t* header, uint64_t size);
// SetTarSize, then with `checksum` the checksum field recomputed.
bool RewriteTarSize(uint8_t* header, uint64_t size, bool checksum);
// Recomputes the checksum field ("%06o", NUL, blank).
void SetTarChecksum(uint8_t* header);
// Whether the checksum field matches the header's bytes, summed as unsigned
// or as signed bytes with the field itself counted as blanks.
bool TarChecksumMatches(const uint8_t* header);
// The first 5 bytes of the magic field are "ustar".
bool HasUstarMagic(const uint8_t* header);

// A name field of `width` bytes as a line of a log or report: up to its NUL,
// never past the field, control characters as \xHH.
std::string LogSafeName(const void* field, size_t width);

// One entry of an archive.
struct TarEntry {
    uint64_t headerOffset = 0;
    uint64_t dataOffset = 0;  // headerOffset + 512
    uint64_t size = 0;        // data bytes behind the header
    std::string name;         // the header's name field (TarName)
    char type = 0;            // type flag
    bool regular = false;     // a regular or contiguous file ('0', NUL, '7'): partition data
    bool ustar = false;       // HasUstarMagic
    TarHeaderBytes header{};  // the header block as read
    // A pax extended ('x') or global ('g') header: the keyword of its first
    // record that would rename, retarget or resize the entries behind it
    // ("path", "linkpath", "size", "GNU.sparse.*", "GNU.volume.*"). Empty
    // when its records change none of that (times, owners, comments, ...).
    std::string paxRecord;
};

// Why no merge takes the entry: a pax extended or global header whose
// records would rename, retarget or resize the entries behind it (see
// TarEntry::paxRecord), or a GNU long name or long link name. Each gives the
// entries behind it a name or a size their own headers do not hold, while
// the merges, the partition tables and the units read those headers alone.
// Empty for any other entry, a pax header of other records among them.
std::string TarEntryRefusal(const TarEntry& entry);
// The operator's line of an entry a merge refuses: `<archive>: the entry
// "<name>" is refused: <cause>.`
std::string TarEntryRefusedText(const std::string& path, const TarEntry& entry, const std::string& cause);

enum class TarWalkStatus {
    kEntry,          // an entry was read
    kEnd,            // the archive ended (end block, or the file's end)
    kOpenFailed,     // not a regular file that can be read
    kReadFailed,     // a header could not be read
    kCutHeader,      // the file ends inside a header block or an entry's padding
    kBadChecksum,    // a header block whose checksum does not match
    kBadSize,        // a size field that is no usable size
    kTruncatedData,  // an entry's data runs past the end of the file
    kBadPaxHeader,   // a pax extended or global header whose records cannot be read
    kSparse,         // a GNU sparse entry: packed data no merge can place
};

// A short English text for logs, e.g. "bad header checksum".
const char* TarWalkStatusText(TarWalkStatus status);

class TarWalk;
// Why the walk of `path` stopped on `status`, as a line for the operator: the
// archive, the fault, and for an entry whose data run past the file its name
// and what its size field gives against what the file holds.
std::string TarWalkFaultText(const std::string& path, const TarWalk& walk, TarWalkStatus status,
                             const TarEntry& entry);

// Walks the entries of a package from offset 0, each header read with the
// file-range read. Every entry is reported; only regular ones carry partition
// data. Directories, links and device or FIFO entries have no data; any other
// entry (pax records, GNU long names, ...) is passed over by its size. A pax
// "size" record gives the size of the entry that follows its extended header;
// the records of global headers are read for TarEntry::paxRecord alone.
// GNU sparse entries (type 'S', or led by GNU.sparse pax records) stop the
// walk with kSparse. After kEnd or an error every further Next gives the same
// status. On kTruncatedData the entry holds the header read, its offsets, its
// name and the size it gives; offset() stays at its header.
class TarWalk {
public:
    explicit TarWalk(std::string path);

    TarWalkStatus Next(TarEntry& entry);
    // Offset of the next header.
    uint64_t offset() const { return offset_; }
    // After kEnd: whether an all-zero header block ended the archive (false:
    // the file ended on an entry boundary).
    bool endBlockSeen() const { return endBlock_; }
    uint64_t fileSize() const { return fileSize_; }
    // After kBadPaxHeader, or kBadSize from a pax record: which record could
    // not be read, e.g. "its record at byte 0 of 13 gives a length past
    // the records' end". Empty otherwise.
    const std::string& paxFault() const { return paxFault_; }

private:
    TarWalkStatus Stop(TarWalkStatus status);

    std::string path_;
    uint64_t fileSize_ = 0;
    uint64_t offset_ = 0;
    bool endBlock_ = false;
    std::optional<TarWalkStatus> final_;
    // Pax records of the extended headers since the last other entry.
    std::optional<uint64_t> paxSize_;
    bool paxSparse_ = false;
    std::string paxFault_;
};

}  // namespace tvbuf
