// The file open and save rows of the Tarvel-Z buffer.
#include "control/buffer/files/open_row.h"
#include "control/buffer/files/save_row.h"
#include "models/tarvel_z/tvz_buffer_model.h"

namespace {

using tvbuf::HexProbeRule;
using tvbuf::OpenFilter;
using tvbuf::OpenReader;

// Binary or hex text by the entry chosen. Only a byte below 32 asks before a
// file larger than the buffer; a byte of 0 probes nothing, not even in the
// hex reader.
constexpr tvbuf::OpenFamily kNoFamily{OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::Never, true,
                                      false};
constexpr tvbuf::OpenFamily kTextFamily{OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::HexEntry, true};
constexpr tvbuf::OpenFamily kWideTextFamily{OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::HexEntry,
                                            false};

// The family byte is a bit set tested in this order: any of bits 0 to 4
// binary or hex text, bit 5 JEDEC, bit 6 POF, bit 7 PRG (read as hex text,
// always probed).
constexpr tvbuf::OpenFamilyRule kOpenFamilies[] = {
    {0xFF, 0x00, kNoFamily},
    {0xE0, 0x00, kTextFamily},
    {0x01, 0x01, kWideTextFamily},
    {0x02, 0x02, kWideTextFamily},
    {0x04, 0x04, kWideTextFamily},
    {0x08, 0x08, kWideTextFamily},
    {0x10, 0x10, kWideTextFamily},
    {0x20, 0x20, {OpenFilter::Jedec, OpenReader::Jedec, HexProbeRule::Never, false}},
    {0x40, 0x40, {OpenFilter::Pof, OpenReader::Pof, HexProbeRule::Never, false}},
    {0x80, 0x80, {OpenFilter::Prg, OpenReader::Hex, HexProbeRule::Always, false}},
};

// Every device loads as a plain memory, but NAND image devices (the record's
// pack index 0x8007) take only files led by "CAVHEAD0", tested before the
// size question. No start report, no ID patterns, no pack the silent open
// refuses; the die swap needs both dies whole and the sums cover the whole
// buffer.
constexpr tvbuf::FileOpenRow kOpenRow{
    .families = kOpenFamilies,
    .otherFamily = kNoFamily,
    .dialogOpens = {},
    .silentRefused = {},
    .cavHeaderPack = tvz::kPackNandImage,
    .cavHeaderPackOf = &DeviceView::PackIndex,
    .cavHeaderFirst = true,
    .idPatterns = false,
    .swapNeedsWholeDies = true,
    .sumsWholeBuffer = true,
    .identities = {},
    .zeroFillPack = 0,
    .packImageKinds = false,
    .reportsStart = false,
    .silentLoadLog = "File Loading ...",
};

// The family byte as in the open; a leading vendor or SMD header offers the
// binary file alone; the silent save logs nothing.
constexpr tvbuf::FileSaveRow kSaveRow{
    .familyByte = &DeviceView::FileFamily,
    .familyCode = tvbuf::SaveFamilyCode::HighBitSet,
    .headerFirst = true,
    .silentLogsPath = false,
};

}  // namespace

const tvbuf::FileOpenRow& TarvelZOpenRow() { return kOpenRow; }
const tvbuf::FileSaveRow& TarvelZSaveRow() { return kSaveRow; }
