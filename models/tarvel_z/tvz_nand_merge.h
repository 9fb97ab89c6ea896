// The NAND image merge of the Tarvel-Z control: a 1,024-byte geometry and
// partition header built from a configuration text, then the data of a raw
// image file.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/base/config_options.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/images/nand_image.h"
#include "control/buffer/merges/wifi_files.h"
#include "platform/wintypes.h"

namespace tvz {

// The merge dialog's template, its control ids and the name its modal hook
// is asked under; the labels are fixed texts without ids.
inline constexpr wifi_files::DialogIds kNandMergeIds{209, -1, -1, 216, 218, 217, 219, "CWIFIFileMerge"};

using NandHeader = std::array<uint8_t, tvbuf::NandImageLayout::kHeaderBytes>;

// Texts of the merge.
inline constexpr const char* kNandFileOpenError = "File Open Error - %s.";
inline constexpr const char* kNandTooManyPartitions =
    "The NAND configuration holds more than 62 partition lines; nothing is merged - %s.";
inline constexpr const char* kNandNumberTooBig =
    "The NAND configuration line %zu holds a number above 32 bits; nothing is merged - %s.";
inline constexpr const char* kNandConfigReadFailed = "The NAND configuration could not be read - %s.";
inline constexpr const char* kNandNoData = "The image data file holds no data from the file offset 0x%llX on - %s.";
inline constexpr const char* kNandDataIsHex = "The image data file is hexadecimal text, not a binary file - %s.";
inline constexpr const char* kNandNoRoom = "The buffer of %llu bytes has no room for the NAND header and data.";
inline constexpr const char* kNandHeaderWriteFailed = "The NAND header could not be written into the buffer.";
inline constexpr const char* kNandDataReadFailed = "The image data file could not be read into the buffer - %s.";

// The header a configuration text gives, or why it gives none.
struct NandHeaderBuild {
    enum class Status { Built, TooManyPartitions, NumberTooBig, ReadFailed } status = Status::Built;
    NandHeader header{};
    size_t partitions = 0;
    size_t badLine = 0;  // NumberTooBig: the line, counted from 1
};

// Splits a configuration text into the lines a 1,024-byte C line reader of a
// text file gives: CR LF reads as LF; a line keeps its LF; a line longer than
// 1,023 characters comes in pieces of 1,023; a line ends for the matcher at
// its first NUL.
class NandConfigLines {
public:
    explicit NandConfigLines(std::FILE* file) : file_(file) {}
    // False at the end of the text or on a read error (then Failed()).
    bool Next(std::string& line);
    bool Failed() const;

    static constexpr size_t kLineChars = 1023;

private:
    std::FILE* file_;
};

// Reads the lines of `file` against the configuration patterns: the header
// starts as 0 up to byte 31 and 0xFF from 32 on; the first pattern that
// matches a line sets its field or the next partition entry; "CAVHEAD0" and
// its terminating zero go over bytes 0 to 8 last (so the page size reads
// with its low byte 0). Nothing is built from a text with more than 62
// partition lines or a number above 32 bits.
NandHeaderBuild BuildNandHeader(std::FILE* file);

struct NandMergeContext {
    CMemoryMapFile& buf;           // messages go to its owner window
    const ConfigOptions& options;  // clearing, file offset and sums
    int32_t device;                // the selected record of buf.Library()
    const tvbuf::RunFlag* run = nullptr;
    HWND owner = nullptr;          // the dialog's owner window
};

// The merge dialog, the header from its configuration file, then the data
// file from the FileOffset option's position into the buffer from byte 1,024
// on, and the sums over the whole buffer as the options ask. Every reason to
// refuse is found before the buffer is touched: a refused merge leaves it as
// it was. TRUE when the image was built (and summed as asked).
BOOL MergeNandImage(NandMergeContext& ctx);

}  // namespace tvz
