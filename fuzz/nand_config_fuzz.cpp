// Reads arbitrary bytes as a NAND configuration text: the header build of the
// Tarvel-Z NAND merge (from the text as a file), its line reader, and the
// buffer's line parser on the first four lines (the item picked by the
// line's first character and its number).
//
// Checks: lines are at most 1,023 characters, end only at a line feed or the
// text's end, and hold no NUL; a built header starts with "CAVHEAD0" and its
// zero, keeps 0xFF in every entry past its partitions and has at most 62; a
// refusal for a number names a line of the text; a parsed value fits its
// 16-byte field.
#include <stdio.h>

#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/buffer/images/nand_image.h"
#include "models/tarvel_z/tvz_nand_merge.h"

namespace {

using L = tvbuf::NandImageLayout;

const tvbuf::NandConfigItem kItems[] = {tvbuf::NandConfigItem::PageSize,      tvbuf::NandConfigItem::OobSize,
                                        tvbuf::NandConfigItem::PagesPerBlock, tvbuf::NandConfigItem::EccPos,
                                        tvbuf::NandConfigItem::Capacity,      tvbuf::NandConfigItem::Partition};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen takes no empty buffer: one spare byte, read as far as `size`.
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    FILE* file = fmemopen(text.data(), size ? size : 1, "r");
    if (!file) std::abort();
    if (size == 0) std::fgetc(file);
    std::vector<std::string> lines;
    {
        tvz::NandConfigLines reader(file);
        for (std::string line; reader.Next(line);) {
            if (line.size() > tvz::NandConfigLines::kLineChars || line.find('\0') != std::string::npos) std::abort();
            const size_t feed = line.find('\n');
            if (feed != std::string::npos && feed + 1 != line.size()) std::abort();
            lines.push_back(line);
        }
        if (reader.Failed()) std::abort();
    }
    std::fclose(file);

    file = fmemopen(text.data(), size ? size : 1, "r");
    if (!file) std::abort();
    if (size == 0) std::fgetc(file);
    const tvz::NandHeaderBuild built = tvz::BuildNandHeader(file);
    std::fclose(file);
    switch (built.status) {
        case tvz::NandHeaderBuild::Status::Built:
            if (built.partitions > L::kEntries) std::abort();
            if (std::memcmp(built.header.data(), "CAVHEAD0", 9) != 0) std::abort();
            for (size_t i = L::kFirstEntry + L::kEntryBytes * built.partitions; i < L::kHeaderBytes; ++i)
                if (built.header[i] != 0xFF) std::abort();
            break;
        case tvz::NandHeaderBuild::Status::NumberTooBig:
            if (built.badLine == 0 || built.badLine > lines.size()) std::abort();
            break;
        case tvz::NandHeaderBuild::Status::TooManyPartitions: break;
        case tvz::NandHeaderBuild::Status::ReadFailed: std::abort();
    }

    // The parser compiles its expression on every call: the first lines
    // only, each against the item its first character picks.
    for (size_t n = 0; n < lines.size() && n < 4; ++n) {
        const auto pick = static_cast<uint8_t>(lines[n].empty() ? 0 : lines[n][0]);
        const tvbuf::NandConfigItem item = kItems[(pick + n) % std::size(kItems)];
        tvbuf::NandValueFields values;
        bool tooLong = false;
        if (tvbuf::ParseNandConfigLine(lines[n], item, values, &tooLong)) {
            if (tooLong) std::abort();
            for (const std::string& v : values)
                if (v.size() > tvbuf::kNandValueChars) std::abort();
        }
    }
    return 0;
}
