/*
 * Decodes PIT files, whose numbers are stored low byte first, and words the results for logs and
 * operators. ReadMergePit calls ReadPitFile, which calls ParsePitTable, and each adds checks to
 * the one below. PitFileFacts carries what was seen of the file past a failed parse, and
 * PitFaultText turns it into a message. The two listing functions bypass that path and read
 * identifiers and names themselves, so they tolerate short files and check no magic number.
 */
#include "control/buffer/packages/pit_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/packages/tar_package.h"

namespace tvbuf {

namespace {

uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

std::string Text(const char (&field)[kPitTextSize]) {
    const void* nul = std::memchr(field, 0, kPitTextSize);
    return std::string(field, nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : kPitTextSize);
}

}  // namespace

std::string PitEntry::Name() const { return Text(N); }
std::string PitEntry::FileName() const { return Text(M); }
std::string PitEntry::OText() const { return Text(O); }
// The 11 bytes compared include the NUL, so a longer text that merely begins with REMAIN_ALL does
// not count.
bool PitEntry::IsRemainAll() const { return std::memcmp(O, "REMAIN_ALL", 11) == 0; }

const char* PitStatusText(PitStatus status) {
    switch (status) {
        case PitStatus::kOk:
            return "ok";
        case PitStatus::kOpenFailed:
            return "cannot read the file";
        case PitStatus::kTooShort:
            return "shorter than the PIT head";
        case PitStatus::kCountTooBig:
            return "more entries counted than the file holds";
        case PitStatus::kBadMagic:
            return "not a PIT magic number";
        case PitStatus::kNoPartition:
            return "no partition counted";
    }
    return "unknown";
}

// The magic number is stored but not judged here. On failure `out` is left empty and does not keep
// its earlier contents.
PitStatus ParsePitTable(const uint8_t* data, size_t size, PitTable& out) {
    out = PitTable{};
    if (size < kPitHeadSize) return PitStatus::kTooShort;
    const uint32_t count = U32(data + 4);
    // Trailing bytes are allowed, missing ones are not. Dividing avoids an overflow of count *
    // 132, and testing before the resize bounds the allocation by the input: 8,192 bytes allow
    // (8192 - 28) / 132 = 61 entries.
    if (count > (size - kPitHeadSize) / kPitEntrySize) return PitStatus::kCountTooBig;
    out.magic = U32(data);
    out.C = count;
    out.entries.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = data + kPitHeadSize + size_t{i} * kPitEntrySize;
        PitEntry& e = out.entries[i];
        // Offsets count from the entry's start; bytes 0 to 3, 12 to 15 and 29 to 35 are not kept.
        // The last text ends at 100 + 32 = 132, the entry size.
        e.D = U32(p + 4);
        e.I = U32(p + 8);
        e.F = U32(p + 16);
        e.S = U32(p + 20);
        e.L = U32(p + 24);
        e.I2 = static_cast<int8_t>(p[28]);
        std::memcpy(e.N, p + 36, kPitTextSize);
        std::memcpy(e.M, p + 68, kPitTextSize);
        std::memcpy(e.O, p + 100, kPitTextSize);
    }
    return PitStatus::kOk;
}

PitStatus ReadPitFile(const std::string& path, size_t maxBytes, PitTable& out, PitFileFacts* facts) {
    out = PitTable{};
    if (facts) *facts = PitFileFacts{};
    Fd fd(OpenInputFile(path));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return PitStatus::kOpenFailed;
    std::vector<uint8_t> bytes(std::min<uint64_t>(maxBytes, static_cast<uint64_t>(st.st_size)));
    // The facts are filled step by step before the parse, since ParsePitTable leaves `out` empty
    // on failure and the count would be lost for the message.
    if (facts) facts->fileSize = static_cast<uint64_t>(st.st_size);
    if (!PReadFull(fd.get(), bytes.data(), bytes.size(), 0)) return PitStatus::kOpenFailed;
    if (facts) {
        facts->bytesRead = bytes.size();
        if (bytes.size() >= 8) facts->count = U32(bytes.data() + 4);
        if (bytes.size() >= 4) facts->magic = U32(bytes.data());
    }
    return ParsePitTable(bytes.data(), bytes.size(), out);
}

PitStatus ReadMergePit(const std::string& path, size_t maxBytes, PitTable& out, PitFileFacts* facts) {
    const PitStatus status = ReadPitFile(path, maxBytes, out, facts);
    if (status != PitStatus::kOk) return status;
    // On this refusal and the next, `out` keeps what was parsed, so callers must go by the status.
    // A count too large is reported ahead of a wrong magic number, because the parse comes first.
    if (out.magic != kPitMagic) return PitStatus::kBadMagic;
    if (out.C == 0) return PitStatus::kNoPartition;
    return PitStatus::kOk;
}

std::string PitFaultText(PitStatus status, const std::string& path, const PitFileFacts& facts) {
    const std::string file = LogSafeName(path.data(), path.size()) + ": the PIT file";
    const auto n = [](uint64_t v) { return std::to_string(v); };
    switch (status) {
        case PitStatus::kOk:
            return {};
        case PitStatus::kOpenFailed:
            return file + " cannot be read.";
        case PitStatus::kTooShort:
            return file + " holds " + n(facts.fileSize) + " bytes, fewer than the " + n(kPitHeadSize) +
                   " of its head.";
        case PitStatus::kCountTooBig: {
            // kCountTooBig is returned after the head's length was checked, so bytesRead is at
            // least 28 and this cannot wrap. A read limited to 7,816 bytes gives (7816 - 28) / 132
            // = 59.
            const uint64_t held = (facts.bytesRead - kPitHeadSize) / kPitEntrySize;
            // A file longer than the read was cut by the caller's limit, so the message names what
            // the merge reads and not what the file holds.
            if (facts.fileSize > facts.bytesRead)
                return file + " counts " + n(facts.count) + " partitions, more than the " + n(held) +
                       " the merge reads (the file holds " + n(facts.fileSize) + " bytes).";
            return file + " counts " + n(facts.count) + " partitions, but its " + n(facts.fileSize) +
                   " bytes hold " + n(held) + ".";
        }
        case PitStatus::kBadMagic: {
            char magic[96];
            std::snprintf(magic, sizeof magic, " starts with 0x%08X, not with the PIT magic number 0x%08X.",
                          facts.magic, kPitMagic);
            return file + magic;
        }
        case PitStatus::kNoPartition:
            return file + " counts no partition.";
    }
    return {};
}

std::vector<std::string> PitDumpLines(const PitTable& pit, const std::string& path, bool* remainAll) {
    if (remainAll) *remainAll = false;
    std::vector<std::string> lines;
    lines.push_back("// PIT File Path : " + LogSafeName(path.data(), path.size()) + "\n");
    // Printed as signed, so a count from 0x80000000 up shows as negative.
    lines.push_back(FormatText("C = %d\n", static_cast<int32_t>(pit.C)));
    for (size_t i = 0; i < pit.entries.size(); ++i) {
        const PitEntry& e = pit.entries[i];
        lines.push_back(FormatText("########  PIT Partition %d  ############\n", static_cast<int>(i)));
        lines.push_back(FormatText("D = 0x%x\n", e.D));
        lines.push_back(FormatText("I = %d\n", static_cast<int32_t>(e.I)));
        lines.push_back(FormatText("F = 0x%x\n", e.F));
        lines.push_back(FormatText("S = 0x%x\n", e.S));
        lines.push_back(FormatText("L = 0x%x\n", e.L));
        lines.push_back(FormatText("I2 = %d\n", static_cast<int>(e.I2)));
        lines.push_back("N = " + LogSafeName(e.N, kPitTextSize) + "\n");
        lines.push_back("M = " + LogSafeName(e.M, kPitTextSize) + "\n");
        lines.push_back("O = " + LogSafeName(e.O, kPitTextSize) + "\n");
        // Tested after the entry's own lines are added, so the REMAIN_ALL entry is the last one
        // shown, whatever C says.
        if (e.IsRemainAll()) {
            if (remainAll) *remainAll = true;
            break;
        }
    }
    return lines;
}

bool ListPitPartitions(const std::string& path, std::vector<PitListItem>& out) {
    out.clear();
    Fd fd(OpenInputFile(path));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    uint8_t countBytes[4];
    // A file too short to hold the count, or a failed read of it, gives an empty list and true;
    // false is kept for a path that cannot be opened as a regular file.
    if (fileSize < 8 || !PReadFull(fd.get(), countBytes, 4, 4)) return true;
    const uint32_t count = U32(countBytes);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = kPitHeadSize + uint64_t{i} * kPitEntrySize;
        // An entry needs its first 68 bytes here, so one cut later is still listed: entry 0 starts
        // at 28 and asks for a file of 96 bytes. The test also ends the loop early when the count
        // is far too high.
        if (at + 36 + kPitTextSize > fileSize) break;  // identifier and name past the end
        uint8_t id[4];
        char name[kPitTextSize];
        if (!PReadFull(fd.get(), id, 4, at + 8) || !PReadFull(fd.get(), name, kPitTextSize, at + 36)) break;
        const void* nul = std::memchr(name, 0, kPitTextSize);
        size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - name) : kPitTextSize;
        out.push_back({static_cast<int32_t>(U32(id)), std::string(name, n)});
    }
    return true;
}

bool ListPitTable(const std::string& path, std::vector<PitListItem>& out) {
    out.clear();
    Fd fd(OpenInputFile(path));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::vector<uint8_t> table(kPitTableSize, 0);
    const size_t held = static_cast<size_t>(std::min<uint64_t>(kPitTableSize, static_cast<uint64_t>(st.st_size)));
    if (!PReadFull(fd.get(), table.data(), held, 0)) return false;
    // The table has its full size even for a short file, so a missing count reads as 0. With a
    // 160-byte file and a count of 3, entry 0 comes from the file, and entries 1 and 2 are listed
    // with identifier 0 and no name.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(U32(table.data() + 4), kPitTableEntries));
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = table.data() + kPitHeadSize + size_t{i} * kPitEntrySize;
        const char* name = reinterpret_cast<const char*>(entry + 36);
        out.push_back({static_cast<int32_t>(U32(entry + 8)), std::string(name, strnlen(name, kPitTextSize))});
    }
    return true;
}

}  // namespace tvbuf
