// PIT partition tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvbuf {

// The PIT's first four bytes.
constexpr uint32_t kPitMagic = 0x12349876;
constexpr size_t kPitHeadSize = 28;
constexpr size_t kPitEntrySize = 132;
constexpr size_t kPitTextSize = 32;
// What the buffer images hold of a PIT file, and what the UFS merge reads
// of it (the head and at most 59 entries).
constexpr size_t kPitAreaSize = 8192;
constexpr size_t kPitUfsReadSize = kPitHeadSize + 59 * kPitEntrySize;

// One entry, its fields named by their labels in the dump.
struct PitEntry {
    uint32_t D = 0;
    uint32_t I = 0;  // partition identifier
    uint32_t F = 0;
    uint32_t S = 0;  // start, in 4,096-byte blocks
    uint32_t L = 0;  // length, in 4,096-byte blocks
    int8_t I2 = 0;   // logical unit
    char N[kPitTextSize] = {};  // partition name
    char M[kPitTextSize] = {};  // image file name (a TAR entry name)
    char O[kPitTextSize] = {};

    uint64_t StartSector() const { return uint64_t{S} * 8; }
    uint64_t Sectors() const { return uint64_t{L} * 8; }
    uint64_t Bytes() const { return uint64_t{L} * 4096; }
    // The texts up to their NUL (all 32 bytes when they have none).
    std::string Name() const;
    std::string FileName() const;
    std::string OText() const;
    bool IsRemainAll() const;  // O is "REMAIN_ALL"
};

struct PitTable {
    uint32_t magic = 0;
    uint32_t C = 0;
    std::vector<PitEntry> entries;  // C entries
};

enum class PitStatus {
    kOk,
    kOpenFailed,   // the file cannot be opened or read
    kTooShort,     // fewer bytes than the 28-byte head
    kCountTooBig,  // more entries counted than the bytes hold
    kBadMagic,     // a merge's read: the first four bytes are not kPitMagic
    kNoPartition,  // a merge's read: the head counts no entry
};

const char* PitStatusText(PitStatus status);

// Parses a PIT held in memory.
PitStatus ParsePitTable(const uint8_t* data, size_t size, PitTable& out);
// What a read of a PIT file found of it, for the operator's line.
struct PitFileFacts {
    uint64_t fileSize = 0;   // the file's length in bytes
    uint64_t bytesRead = 0;  // the bytes parsed (at most the reader's limit)
    uint32_t count = 0;      // the partition count of its head
    uint32_t magic = 0;      // its first four bytes
};
// Reads at most `maxBytes` of the file at `path` and parses what it holds;
// `facts`, when given, gets the file's length, the bytes read and the count.
PitStatus ReadPitFile(const std::string& path, size_t maxBytes, PitTable& out, PitFileFacts* facts = nullptr);
// The PIT file as every merge reads it: ReadPitFile, then refused with
// kBadMagic or kNoPartition when it does not start with kPitMagic or counts
// no partition.
PitStatus ReadMergePit(const std::string& path, size_t maxBytes, PitTable& out, PitFileFacts* facts = nullptr);
// Why a read of the PIT file `path` failed, naming its count and length:
// "<path>: the PIT file ...".
std::string PitFaultText(PitStatus status, const std::string& path, const PitFileFacts& facts);

// The log lines of the PIT dump, each with its own "\n". Stops after the
// first entry whose O is "REMAIN_ALL" and sets *remainAll then.
std::vector<std::string> PitDumpLines(const PitTable& pit, const std::string& path, bool* remainAll);

// A partition as the MD5 edit list shows it.
struct PitListItem {
    int32_t id;        // I
    std::string name;  // N, up to its NUL
};

// Lists identifier and name of each entry of the PIT file at `path`, stopping
// at the end of the file. False (and nothing listed) when it cannot be opened.
bool ListPitPartitions(const std::string& path, std::vector<PitListItem>& out);

// The fixed PIT table: the head and 128 entries, 16,924 bytes.
constexpr size_t kPitTableEntries = 128;
constexpr size_t kPitTableSize = kPitHeadSize + kPitTableEntries * kPitEntrySize;

// The same listing over the PIT file read into one cleared fixed table:
// entries the file is too short for read as zero (identifier 0, empty name);
// bytes past the table are not read, and a count above the entries the table
// holds lists those entries only. False (and nothing listed) when the file
// cannot be opened.
bool ListPitTable(const std::string& path, std::vector<PitListItem>& out);

}  // namespace tvbuf
