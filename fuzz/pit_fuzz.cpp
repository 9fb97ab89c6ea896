// Reads arbitrary bytes as a PIT: parsed from memory, from the file as the
// UFS merge reads it, dumped, and listed as the MD5 edit list does.
//
// Checks after each run: a parsed table holds exactly the entries its bytes
// hold; the dump has the count line and ten lines per entry, ending early only
// at "REMAIN_ALL", with no control character but each line's last; the list
// agrees with the parsed entries.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/buffer/packages/pit_table.h"
#include "fuzz/fuzz_support.h"

using fuzz::g_input;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("input.pit");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::WriteInput(std::string(reinterpret_cast<const char*>(data), size));

    tvbuf::PitTable pit;
    const tvbuf::PitStatus status = tvbuf::ParsePitTable(data, size, pit);
    if (status == tvbuf::PitStatus::kOk) {
        if (pit.entries.size() != pit.C || tvbuf::kPitHeadSize + pit.C * tvbuf::kPitEntrySize > size) std::abort();
    } else if (!pit.entries.empty() || pit.C != 0) {
        std::abort();
    }

    // The file read as the UFS merge does: the same as parsing its first bytes.
    tvbuf::PitTable fromFile;
    const tvbuf::PitStatus fileStatus = tvbuf::ReadPitFile(g_input, tvbuf::kPitUfsReadSize, fromFile);
    tvbuf::PitTable head;
    if (fileStatus != tvbuf::ParsePitTable(data, std::min(size, tvbuf::kPitUfsReadSize), head) ||
        fromFile.entries.size() != head.entries.size())
        std::abort();

    bool remainAll = false;
    const std::vector<std::string> lines = tvbuf::PitDumpLines(pit, g_input, &remainAll);
    size_t dumped = (lines.size() - 2) / 10;
    if (lines.size() < 2 || (lines.size() - 2) % 10 != 0 || dumped > pit.entries.size()) std::abort();
    if (remainAll != (dumped > 0 && pit.entries[dumped - 1].IsRemainAll())) std::abort();
    if (!remainAll && dumped != pit.entries.size()) std::abort();
    for (const std::string& line : lines) {
        if (line.empty() || line.back() != '\n') std::abort();
        for (size_t i = 0; i + 1 < line.size(); ++i)
            if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7F) std::abort();
    }

    std::vector<tvbuf::PitListItem> items;
    if (!tvbuf::ListPitPartitions(g_input, items)) std::abort();
    if (status == tvbuf::PitStatus::kOk) {
        if (items.size() != pit.entries.size()) std::abort();
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].id != static_cast<int32_t>(pit.entries[i].I) || items[i].name != pit.entries[i].Name())
                std::abort();
    } else if (size >= tvbuf::kPitHeadSize && items.size() > (size - tvbuf::kPitHeadSize) / tvbuf::kPitEntrySize + 1) {
        std::abort();
    }
    return 0;
}
