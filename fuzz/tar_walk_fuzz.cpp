// Walks arbitrary bytes as a TAR package, and reads them as an MD5 package.
//
// Input: a flags byte, then the package. With flag bit 0 every header the
// walk refuses for its checksum gets a correct one and the walk starts
// again, so that mutated headers reach the size and type rules.
//
// Checks after each run: the walk ends (end, or an error it keeps giving);
// every entry's header lies on a 512-byte boundary after the one before, its
// data lies inside the file, and its fields agree with its header (the size
// of an entry that pax records lead may come from them); names printed for
// logs hold no control characters.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/buffer/packages/md5_table.h"
#include "control/buffer/packages/tar_package.h"
#include "fuzz/fuzz_support.h"

using fuzz::g_input;

namespace {

void CheckLogSafe(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("input.tar");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
    if (inputSize < 1) return 0;
    const bool repair = input[0] & 1;
    std::string bytes(reinterpret_cast<const char*>(input) + 1, inputSize - 1);
    fuzz::WriteInput(bytes);
    for (size_t round = 0; repair && round <= bytes.size() / tvbuf::kTarBlock; ++round) {
        tvbuf::TarWalk walk(g_input);
        tvbuf::TarEntry entry;
        tvbuf::TarWalkStatus status;
        while ((status = walk.Next(entry)) == tvbuf::TarWalkStatus::kEntry) {
        }
        if (status != tvbuf::TarWalkStatus::kBadChecksum) break;
        tvbuf::SetTarChecksum(reinterpret_cast<uint8_t*>(bytes.data()) + walk.offset());
        fuzz::WriteInput(bytes);
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t size = bytes.size();

    tvbuf::TarWalk walk(g_input);
    if (walk.fileSize() != size) std::abort();
    tvbuf::TarEntry entry;
    tvbuf::TarWalkStatus status;
    uint64_t next = 0;
    size_t entries = 0;
    bool paxBefore = false;  // extended headers whose records change the entry lead it
    while ((status = walk.Next(entry)) == tvbuf::TarWalkStatus::kEntry) {
        if (++entries > size / tvbuf::kTarBlock) std::abort();  // each entry takes a block
        if (entry.headerOffset != next || entry.headerOffset % tvbuf::kTarBlock != 0) std::abort();
        if (entry.dataOffset != entry.headerOffset + tvbuf::kTarBlock) std::abort();
        if (entry.dataOffset > size || entry.size > size - entry.dataOffset) std::abort();
        if (std::memcmp(entry.header.data(), data + entry.headerOffset, tvbuf::kTarBlock) != 0) std::abort();
        if (!tvbuf::TarChecksumMatches(entry.header.data())) std::abort();
        if (entry.regular && !paxBefore && static_cast<int64_t>(entry.size) != tvbuf::TarSize(entry.header.data()))
            std::abort();
        if (entry.type == 'S') std::abort();  // sparse entries end the walk
        // Only a header the merges refuse may give the next entry a size.
        const bool pax = entry.type == 'x' || entry.type == 'g';
        if (pax && entry.paxRecord.empty() != tvbuf::TarEntryRefusal(entry).empty()) std::abort();
        paxBefore = (entry.type == 'x' && !entry.paxRecord.empty()) || (paxBefore && pax);
        if (entry.name != tvbuf::TarName(entry.header.data()) || entry.name.size() > tvbuf::kTarNameSize)
            std::abort();
        CheckLogSafe(tvbuf::LogSafeName(entry.header.data(), tvbuf::kTarNameSize));
        next = walk.offset();
        if (next <= entry.headerOffset) std::abort();

        // The size field written back reads as written.
        tvbuf::TarHeaderBytes copy = entry.header;
        if (tvbuf::SetTarSize(copy.data(), entry.size)) {
            if (tvbuf::TarSize(copy.data()) != static_cast<int64_t>(entry.size)) std::abort();
            tvbuf::SetTarChecksum(copy.data());
            if (!tvbuf::TarChecksumMatches(copy.data())) std::abort();
        }
    }
    if (status == tvbuf::TarWalkStatus::kOpenFailed || status == tvbuf::TarWalkStatus::kReadFailed) std::abort();
    if (status == tvbuf::TarWalkStatus::kEnd && !walk.endBlockSeen() && walk.offset() != size) std::abort();
    if (walk.Next(entry) != status) std::abort();
    (void)tvbuf::TarWalkStatusText(status);
    if (status != tvbuf::TarWalkStatus::kEnd) CheckLogSafe(tvbuf::TarWalkFaultText("input.tar", walk, status, entry));

    tvbuf::Md5TableBytes table{};
    tvbuf::TarHeaderBytes header{};
    if (!tvbuf::ReadMd5PackageTable(g_input, table, header)) std::abort();
    const size_t tableBytes = size > tvbuf::kTarBlock ? size - tvbuf::kTarBlock : 0;
    if (tableBytes > 0 &&
        std::memcmp(table.data(), data + tvbuf::kTarBlock, std::min(tableBytes, table.size())) != 0)
        std::abort();
    const int32_t eop = tvbuf::FindMd5Eop(table);
    if (eop != -1 && (eop < 3 || eop > 127 || tvbuf::Md5EntryName(table, static_cast<size_t>(eop)) != "EOP"))
        std::abort();
    return 0;
}
