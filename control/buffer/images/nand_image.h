// The NAND image of type 119: a 1,024-byte geometry and partition header
// built from a configuration text, then the image data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/buffer/base/config_options.h"
#include "control/buffer/merges/pit_merges.h"

namespace tvbuf {

// The header at buffer offset 0: "CAVHEAD0", five geometry values, the
// partition count, then 16-byte partition entries (start, size, number,
// flags); every byte no line sets stays 0xFF.
struct NandImageLayout {
    static constexpr size_t kHeaderBytes = 1024;
    static constexpr const char* kTag = "CAVHEAD0";
    static constexpr size_t kTagBytes = 8;
    static constexpr size_t kPageSizeAt = 8;
    static constexpr size_t kOobSizeAt = 12;
    static constexpr size_t kPagesPerBlockAt = 16;
    static constexpr size_t kEccPosAt = 20;
    static constexpr size_t kCapacityAt = 24;
    static constexpr size_t kCountAt = 28;
    static constexpr size_t kFirstEntry = 32;
    static constexpr size_t kEntryBytes = 16;
    static constexpr size_t kEntries = (kHeaderBytes - kFirstEntry) / kEntryBytes;  // 62
};

enum class NandConfigItem { PageSize, OobSize, PagesPerBlock, EccPos, Capacity, Partition };

// A captured value is at most this long (16-byte fields).
constexpr size_t kNandValueChars = 15;
using NandValueFields = std::array<std::string, 5>;

// Searches `line` for the item's expression. On a match the geometry items
// set values[0], a partition line values[1] to values[4] (start, size,
// number, flags; an empty number stays empty). The item may stand anywhere in
// the line, behind a comment mark too. FALSE for no match, an unknown item,
// and a match with a value longer than kNandValueChars (then `*tooLong` is set).
BOOL ParseNandConfigLine(const std::string& line, NandConfigItem item, NandValueFields& values,
                         bool* tooLong = nullptr);

// TRUE when the image was built and summed; `reportedPath` stays empty.
BOOL MergeNandImage(MergeContext& ctx, std::string& reportedPath);  // 119

// ---- moviNAND and NAND images ------------------------------------------------

// The two halves of a moviNAND device's buffer: the moviNAND image at 0, the
// NAND image from kNandAt to the buffer's end.
struct MoviNandLayout {
    static constexpr uint64_t kNandAt = 0x25800000;
};

inline constexpr const char* kMoviNandHasVendorHeader =
    "Can not open the moviNAND file because the samsung header contains.";
inline constexpr const char* kNandHasVendorHeader = "Can not open the NAND file because the samsung header contains.";
inline constexpr const char* kMoviNandTooBig =
    "The moviNAND file is bigger than its part of the buffer (0x25800000 bytes).";
inline constexpr const char* kNandBiggerQuestion = "The NAND file size is bigger the buffer. Continues?";

struct MoviNandContext {
    CMemoryMapFile& buf;           // messages go to its owner window
    const ConfigOptions& options;  // sizes, clearing, offsets and sums of a load
    int32_t device;                // the selected record of buf.Library()
    const RunFlag* run = nullptr;
    HWND owner = nullptr;          // the dialog's owner window
    std::string boxCaption = {};   // caption of the dialog's own box
};

// The moviNAND dialog, then either the moviNAND file at 0 and the NAND file
// at kNandAt (`path` := both paths joined by " + "), or one merge file at the
// BufferOffset option (`path` := its path). The buffer keeps its size. Sums
// run over the whole buffer as the options ask (with a vendor header of a
// merge file always, its sums and device then compared with warnings).
// TRUE when the files were read and the sums asked for were computed.
BOOL OpenMoviNandImages(MoviNandContext& ctx, std::string& path);

}  // namespace tvbuf
