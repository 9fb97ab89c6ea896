// The file open and save rows of the Tarvel-P buffer.
#include "control/buffer/files/open_row.h"
#include "control/buffer/files/save_row.h"
#include "models/tarvel_p/tvp_buffer_model.h"

namespace {

using tvbuf::HexProbeRule;
using tvbuf::OpenFilter;
using tvbuf::OpenReader;

// Binary or hex text by the entry chosen; no file is asked whether it holds
// hex text, neither before nor in the reader. Only a device without any of
// bits 1 to 3 asks before a binary file larger than the device is loaded.
constexpr tvbuf::OpenFamily kText{OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::Never, true, false};
constexpr tvbuf::OpenFamily kTextNoSizeQuestion{OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::Never,
                                                false, false};

// The family byte is a bit set tested bit 0 first: binary or hex text,
// JEDEC, POF, PRG (read as hex text); none of bits 0 to 3 counts as bit 0.
constexpr tvbuf::OpenFamilyRule kOpenFamilies[] = {
    {0x0F, 0x00, kText},
    {0x0F, 0x01, kText},
    {0x01, 0x01, kTextNoSizeQuestion},
    {0x02, 0x02, {OpenFilter::Jedec, OpenReader::Jedec, HexProbeRule::Never, false, false}},
    {0x04, 0x04, {OpenFilter::Pof, OpenReader::Pof, HexProbeRule::Never, false, false}},
    {0x08, 0x08, {OpenFilter::Prg, OpenReader::Hex, HexProbeRule::Never, false, false}},
};

// moviNAND and NAND images open through their own dialog, never silently.
constexpr tvbuf::DialogOpenRow kDialogOpens[] = {{56, tvbuf::DialogOpen::MoviNand}};
constexpr uint32_t kSilentRefused[] = {56};

// The pack index names only the vendor-header images (40 to 50, whose files
// must not bring a header of their own), the FAT images of the buffer's
// header row and the moviNAND pair; every other pack loads as a plain
// memory. No ID patterns, no identities; a header loaded from hex text
// stands. The sums cover the whole buffer, and the silent open shows the
// warnings after loading as boxes too. The records carry no family id, so a
// header's device name must be the selected one.
constexpr tvbuf::FileOpenRow kOpenRow{
    .families = kOpenFamilies,
    .otherFamily = kText,
    .dialogOpens = kDialogOpens,
    .silentRefused = kSilentRefused,
    .noVendorHeader = {40, 50},
    .idPatterns = false,
    .sumsWholeBuffer = true,
    .identities = {},
    .zeroFillPack = 0,
    .sharedImageKinds = false,
    .headerNeedsBinaryLoad = false,
    .silentLoadWarningBoxes = true,
};

// Packs 40 to 50 are saved only without a vendor header, the FAT images only
// with their FAT header; both refusals are warnings.
constexpr uint32_t kVendorTypes[] = {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50};
constexpr uint32_t kFatTypes[] = {43, 44, 45, 47, 48, 49};

using tvbuf::SaveHeaderTest;
constexpr tvbuf::SaveRefusal kRefusals[] = {
    {kVendorTypes, SaveHeaderTest::NoVendorHeader, MK_WARNING, tvbuf::kSaveHasVendorHeader},
    {kFatTypes, SaveHeaderTest::FatHeader, MK_WARNING, tvbuf::kSaveNoFatHeader},
};

// The moviNAND pair is saved as one binary file over the save range.
constexpr uint32_t kMergedTypes[] = {56};

// The family byte as in the open; a vendor header changes no filter; the
// silent save logs nothing.
constexpr tvbuf::FileSaveRow kSaveRow{
    .refusals = kRefusals,
    .mergedTypes = kMergedTypes,
    .familyByte = &DeviceView::FileFamily,
    .familyCode = tvbuf::SaveFamilyCode::BitSet,
    .headerFirst = false,
    .mergedSavedWhole = false,
    .silentLogsPath = false,
};

}  // namespace

const tvbuf::FileOpenRow& TarvelPOpenRow() { return kOpenRow; }
const tvbuf::FileSaveRow& TarvelPSaveRow() { return kSaveRow; }
